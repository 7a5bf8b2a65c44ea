// The line editor: key table, escape sequences, history browsing and the
// screen routines.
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
