// The line editor: key table, escape sequences, history browsing and the
// screen routines.
#include <string>
#include <vector>

#include "common/log.h"
#include "wisp_fixture.h"

namespace wisp::testing {
namespace {

class EditorTest : public WispTest {};

struct KeyCase {
  const char* name;
  std::string bytes;
  std::string line;  // edit line afterwards
};

TEST_F(EditorTest, KeyTable) {
  const KeyCase cases[] = {
      {"printable", "ab", "ab"},
      {"backspace DEL", "abc\x7f", "ab"},
      {"backspace BS", "abc\x08", "ab"},
      {"backspace on empty", "\x7f", ""},
      {"delete key: ESC [ 3 dropped, tilde typed", "a\x1b[3~", "a~"},
      {"ESC and two printables are lost", "a\x1bxyb", "ab"},
      {"high bytes dropped", "a\xc3\xa9z", "az"},
      {"control bytes dropped", std::string("a\x00\x02\x0b\x0c\x1f", 6) + "b", "ab"},
      {"ctrl-g and ctrl-s do nothing", "a\x07\x13", "a"},
      {"left, right, home, end only redraw", "ab\x1b[D\x1b[C\x1b[H\x1b[Fc", "abc"},
      {"ctrl-a and ctrl-e only redraw", "ab\x01\x05", "ab"},
      {"tab never enters the line", "a\tb", "ab"},
      {"ctrl-c empties the line", "abc\x03", ""},
  };
  for (const auto& c : cases) {
    FakeSession fs;
    auto sh = NewShell(fs);
    ASSERT_TRUE(sh);
    ShellPeer p(*sh);
    p.Bytes(c.bytes);
    EXPECT_EQ(p.Line(), c.line) << c.name;
  }
}

// The edit line and the reverse-search query are capped, like the bash
// bridge's input: keys past the cap are dropped and ring the bell once per
// chunk read from the client (not once per key), with one log line per line
// (or search), however many keys follow.
TEST_F(EditorTest, LineAndSearchQueryAreCapped) {
  struct Case {
    const char* name;
    std::string start;  // keys before the flood
    size_t cap;
    std::string log;
  } cases[] = {
      {"edit line", "", 65536,
       "Invalid input rejected: invalid command input: too long (max 65536 characters)"},
      {"search query", "\x12", 1024,
       "Invalid input rejected: invalid search query: too long (max 1024 characters)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession fs;
    auto sh = NewShell(fs);
    ShellPeer p(*sh);
    p.SetHistory({"echo " + std::string(2000, 'q')});
    std::vector<std::string> lines;
    {
      common::ScopedLogCapture capture([&](std::string_view l) { lines.emplace_back(l); });
      p.Bytes(c.start);
      p.Bytes(std::string(c.cap, 'q'));
      fs.ClearWrites();
      // Five chunks of 100 keys past the cap: five bells.
      for (int i = 0; i < 5; ++i) p.Bytes(std::string(100, 'q'));
    }
    EXPECT_EQ(fs.Writes(), std::vector<std::string>(5, "\x07"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.log), std::string::npos) << lines[0];
    if (c.start.empty()) {
      EXPECT_EQ(p.Line(), std::string(c.cap, 'q'));
      // Erasing one key makes room for one more; the keys after it in the
      // same chunk ring the bell once.
      fs.ClearWrites();
      p.Bytes("\x7fzqq");
      EXPECT_EQ(p.Line(), std::string(c.cap - 1, 'q') + "z");
      EXPECT_EQ(fs.Writes(), (std::vector<std::string>{"\b \b", "z", "\x07"}));
      // A cap reached in the middle of a chunk rings once, at the first key
      // refused, in order with the echo of the keys taken before it.
      fs.ClearWrites();
      p.Bytes(
          "\x7f\x7f"
          "abcd");
      EXPECT_EQ(p.Line(), std::string(c.cap - 2, 'q') + "ab");
      EXPECT_EQ(fs.Writes(), (std::vector<std::string>{"\b \b", "\b \b", "a", "b", "\x07"}));
    } else {
      EXPECT_TRUE(p.SearchMode());
      // The query of 1024 q's still matches the entry.
      EXPECT_EQ(p.Line(), "echo " + std::string(2000, 'q'));
    }
  }
}

TEST_F(EditorTest, EchoAndErase) {
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  p.Bytes("ab\x7f");
  EXPECT_EQ(fs.Writes(), (std::vector<std::string>{"a", "b", "\b \b"}));
}

TEST_F(EditorTest, CtrlCWritesCaretAndFreshPrompt) {
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  std::string prompt = p.Prompt();
  p.Bytes("ab");
  fs.ClearWrites();
  p.Bytes("\x03");
  EXPECT_EQ(fs.Writes(), (std::vector<std::string>{"\r\033[K", "^C\r\n", "\r\033[2K" + prompt}));
}

TEST_F(EditorTest, CtrlDAndCtrlXEndTheSessionOnAnyLine) {
  for (std::string key : {"\x04", "\x18"}) {
    FakeSession fs;
    auto sh = NewShell(fs);
    ShellPeer p(*sh);
    std::string prompt = p.Prompt();
    p.Bytes("half typed");
    fs.ClearWrites();
    p.Bytes(key);
    EXPECT_TRUE(p.ShouldExit());
    EXPECT_EQ(fs.Writes(),
              (std::vector<std::string>{"\r\033[K", "\r\n", "\r\033[2K", "Goodbye!\r\n", prompt}));
  }
}

TEST_F(EditorTest, AtOnEmptyLinePausesClockUntilErased) {
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  p.Bytes("@");
  EXPECT_TRUE(p.ClockPaused());
  p.Bytes("c");
  EXPECT_TRUE(p.ClockPaused());
  p.Bytes("\x7f");
  EXPECT_TRUE(p.ClockPaused());  // still begins with '@'
  p.Bytes("\x7f");
  EXPECT_FALSE(p.ClockPaused());  // empty again
  p.Bytes("x@");
  EXPECT_FALSE(p.ClockPaused());  // '@' not first
  p.Bytes("\x03@");
  EXPECT_TRUE(p.ClockPaused());
  p.Bytes("\x03");
  EXPECT_FALSE(p.ClockPaused());
}

TEST_F(EditorTest, HistoryBrowsing) {
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  p.SetHistory({"one", "two", "three"});
  p.Bytes("typed");
  p.Bytes("\x1b[A");
  EXPECT_EQ(p.Line(), "three");
  p.Bytes("\x1b[A\x1b[A");
  EXPECT_EQ(p.Line(), "one");
  p.Bytes("\x1b[A");  // oldest: nothing more
  EXPECT_EQ(p.Line(), "one");
  p.Bytes("\x1b[B");
  EXPECT_EQ(p.Line(), "two");
  p.Bytes("\x1b[B\x1b[B");
  EXPECT_EQ(p.Line(), "typed");  // back to the saved line
  fs.ClearWrites();
  p.Bytes("\x1b[B");  // not browsing: nothing
  EXPECT_EQ(p.Line(), "typed");
  EXPECT_TRUE(fs.Writes().empty());
}

TEST_F(EditorTest, CommandOutputIsSplitAndEndsWithPrompt) {
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  std::string prompt = p.Prompt();
  fs.ClearWrites();
  p.CmdOutput(std::string(2500, 'x'));
  auto w = fs.Writes();
  ASSERT_EQ(w.size(), 6u);
  EXPECT_EQ(w[0], "\r\033[2K");
  EXPECT_EQ(w[1].size(), 1024u);
  EXPECT_EQ(w[2].size(), 1024u);
  EXPECT_EQ(w[3].size(), 452u);
  EXPECT_EQ(w[4], "\r\n");
  EXPECT_EQ(w[5], prompt);

  fs.ClearWrites();
  p.CmdOutput("");
  EXPECT_EQ(fs.Writes(), (std::vector<std::string>{"\r\033[2K", "\r\n", prompt}));
  fs.ClearWrites();
  p.CmdOutput("done\r\n");
  EXPECT_EQ(fs.Writes(), (std::vector<std::string>{"\r\033[2K", "done\r\n", prompt}));
}

TEST_F(EditorTest, EnterEchoesAHistoryExpansion) {
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  p.SetHistory({"pwd"});
  fs.ClearWrites();
  p.Bytes("!!\r");
  auto w = fs.Writes();
  ASSERT_GE(w.size(), 3u);
  EXPECT_EQ(w[0], "!");
  EXPECT_EQ(w[1], "!");
  EXPECT_EQ(w[2], "\r\n");
  EXPECT_EQ(w[3], "\r\npwd\r\n");
  EXPECT_NE(fs.Output().find(work + "\r\n"), std::string::npos);
}

}  // namespace
}  // namespace wisp::testing
