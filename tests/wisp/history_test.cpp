// History files, "!" references and reverse search.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "wisp_fixture.h"

namespace wisp::testing {
namespace {

class HistoryTest : public WispTest {
 protected:
  std::string HistoryPath(const std::string& user = "alice.smith") {
    return cfg.wisp.history_dir + "/.wisp_history_" + user;
  }
};

mode_t FileMode(const std::string& path) {
  struct stat sb {};
  EXPECT_EQ(stat(path.c_str(), &sb), 0) << path;
  return sb.st_mode & 07777;
}

TEST_F(HistoryTest, LoadTrimsAndSkipsEmptyLines) {
  ASSERT_TRUE(common::MkdirAll(cfg.wisp.history_dir, 0700));
  ASSERT_TRUE(common::WriteFileAtomic(HistoryPath(), "ls\n\n  pwd  \n", 0600));
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  EXPECT_EQ(p.History(), (std::vector<std::string>{"ls", "pwd"}));
}

TEST_F(HistoryTest, LongFileLoadsWholeAndShrinksByOnePerLine) {
  ASSERT_TRUE(common::MkdirAll(cfg.wisp.history_dir, 0700));
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "echo " + std::to_string(i) + "\n";
  ASSERT_TRUE(common::WriteFileAtomic(HistoryPath(), text, 0600));
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  EXPECT_EQ(p.History().size(), 5000u);
  p.Input("pwd");
  EXPECT_EQ(p.History().size(), 5000u);
  EXPECT_EQ(p.History().front(), "echo 1");
}

TEST_F(HistoryTest, SavedFileBytesAndModes) {
  struct Case {
    const char* perms;
    mode_t want;
  } cases[] = {{"0600", 0600}, {"0640", 0640}, {"644", 0644},        {"rw-r--r--", 0600},
               {"0999", 0600}, {"", 0600},     {"77777777777", 0600}};
  for (const auto& c : cases) {
    EXPECT_EQ(HistoryFileMode(c.perms), c.want) << c.perms;
  }
  cfg.wisp.history_permissions = "0640";
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  p.Input("echo a");
  p.Input("echo b");
  p.FlushHistory();
  EXPECT_EQ(*common::ReadFile(HistoryPath()), "echo a\necho b");
  EXPECT_EQ(FileMode(HistoryPath()), 0640u);
  // An existing file keeps its mode.
  ASSERT_EQ(chmod(HistoryPath().c_str(), 0604), 0);
  p.Input("echo c");
  p.FlushHistory();
  EXPECT_EQ(FileMode(HistoryPath()), 0604u);
  EXPECT_EQ(*common::ReadFile(HistoryPath()), "echo a\necho b\necho c");
}

TEST_F(HistoryTest, ClearWinsOverTheQueuedSave) {
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  p.Input("echo a");
  p.Input("history -c");
  p.FlushHistory();
  EXPECT_TRUE(p.History().empty());
  EXPECT_EQ(*common::ReadFile(HistoryPath()), "");
}

TEST_F(HistoryTest, UserNameNeverFormsAPath) {
  FakeSession fs;
  for (std::string bad : {"../x", "a/b", "", ".."}) {
    auto r = NewWispShell(*conn_a(), fs, bad, std::chrono::minutes(1), cfg, MakeOptions());
    EXPECT_FALSE(r.has_value()) << bad;
  }
}

TEST_F(HistoryTest, HistoryDirectoryFailure) {
  cfg.wisp.history_dir = "/proc/wisp-cannot-exist/history";
  FakeSession fs;
  auto r = NewWispShell(*conn_a(), fs, "alice.smith", std::chrono::minutes(1), cfg, MakeOptions());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("failed to create history directory: "))
      << r.error().Text();
}

// ".wisp_history_" (14 bytes), the name and the atomic writer's
// ".tmp-XXXXXXXX" (13 bytes) must fit in one 255-byte file name. Longer names
// keep their history in memory, with one log line and no failing saves.
TEST_F(HistoryTest, UserNameTooLongForTheFileKeepsHistoryInMemory) {
  struct Case {
    size_t length;
    const char* want_log;  // nullptr: the file is written
  } cases[] = {
      {228, nullptr},
      {229, ": file name too long for its temporary copy"},
      {250, "[ERROR] History not saved for this session: stat "},
  };
  for (const auto& c : cases) {
    ForgetHistory();
    const std::string user(c.length, 'u');
    std::mutex mu;
    std::vector<std::string> lines;
    {
      common::ScopedLogCapture capture([&](std::string_view l) {
        std::lock_guard lk(mu);
        lines.emplace_back(l);
      });
      FakeSession fs;
      auto sh = NewShell(fs, user);
      ASSERT_NE(sh, nullptr);
      ShellPeer p(*sh);
      p.Input("echo a");
      p.Input("echo b");
      p.FlushHistory();
      EXPECT_EQ(p.History(), (std::vector<std::string>{"echo a", "echo b"})) << c.length;
    }
    std::vector<std::string> history_lines;
    for (const auto& l : lines) {
      if (l.find("istory") != std::string::npos) history_lines.push_back(l);
    }
    if (c.want_log == nullptr) {
      EXPECT_TRUE(history_lines.empty()) << c.length << ": " << history_lines.front();
      EXPECT_EQ(common::ReadFile(HistoryPath(user)).value_or(""), "echo a\necho b");
      continue;
    }
    ASSERT_EQ(history_lines.size(), 1u) << c.length;
    EXPECT_NE(history_lines[0].find(c.want_log), std::string::npos) << history_lines[0];
    EXPECT_TRUE(history_lines[0].starts_with("[ERROR] History not saved for this session: "))
        << history_lines[0];
    if (c.length == 250) {
      EXPECT_TRUE(history_lines[0].ends_with(": file name too long"));
    }
    EXPECT_TRUE(std::filesystem::is_empty(cfg.wisp.history_dir)) << c.length;
  }
}

// A history file the shell must not read whole (larger than the cap, a link
// to a device that never ends, a FIFO nobody writes) is refused with one
// log line naming it and the cap; the session starts with an empty history
// and never writes over the file.
TEST_F(HistoryTest, OversizedOrIrregularFileIsRefusedAndNeverOverwritten) {
  const std::string big(kMaxHistoryFileBytes + 1, 'x');
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> make;
    std::string want_log;
  } cases[] = {
      {"one byte over the cap",
       [&](const std::string& p) { return common::WriteFileAtomic(p, big, 0600).has_value(); },
       ": larger than the cap of 8388608 bytes; not read"},
      {"link to /dev/zero",
       [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()) == 0; },
       ": not a regular file; not read"},
      {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
       ": not a regular file; not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetHistory();
    ASSERT_TRUE(common::MkdirAll(cfg.wisp.history_dir, 0700));
    ASSERT_TRUE(c.make(HistoryPath()));
    std::vector<std::string> lines;
    std::mutex mu;
    {
      common::ScopedLogCapture capture([&](std::string_view l) {
        std::lock_guard lk(mu);
        lines.emplace_back(l);
      });
      FakeSession fs;
      auto sh = NewShell(fs);
      ASSERT_NE(sh, nullptr);
      ShellPeer p(*sh);
      EXPECT_TRUE(p.History().empty());
      p.Input("echo a");
      p.FlushHistory();
      EXPECT_EQ(p.History(), std::vector<std::string>{"echo a"});
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(
        lines[0].find("[ERROR] History not saved for this session: " + HistoryPath() + c.want_log),
        std::string::npos)
        << lines[0];
    struct stat st {};
    ASSERT_EQ(::lstat(HistoryPath().c_str(), &st), 0);
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(common::ReadFile(HistoryPath()).value_or(""), big);
    } else {
      EXPECT_TRUE(S_ISLNK(st.st_mode) || S_ISFIFO(st.st_mode));
    }
  }
}

// The shell never writes a history file it would refuse at the next start:
// a history larger than the cap is saved as the newest entries that fit.
TEST_F(HistoryTest, SavedHistoryStaysUnderTheCap) {
  cfg.wisp.history_max_entries = 5000;
  const std::string entry(8000, 'e');
  const size_t loaded = kMaxHistoryFileBytes / (entry.size() + 1);  // just fits
  std::string text;
  for (size_t i = 0; i < loaded; ++i) text += entry + "\n";
  ASSERT_TRUE(common::MkdirAll(cfg.wisp.history_dir, 0700));
  ASSERT_TRUE(common::WriteFileAtomic(HistoryPath(), text, 0600));
  {
    FakeSession fs;
    auto sh = NewShell(fs);
    ShellPeer p(*sh);
    ASSERT_EQ(p.History().size(), loaded);
    for (int i = 0; i < 10; ++i) p.Input("echo " + std::to_string(i) + std::string(7000, 'n'));
    p.FlushHistory();
  }
  auto saved = common::ReadFile(HistoryPath());
  ASSERT_TRUE(saved);
  EXPECT_LE(saved->size(), kMaxHistoryFileBytes);
  EXPECT_TRUE(saved->ends_with("echo 9" + std::string(7000, 'n')));
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  EXPECT_EQ(p.History().back(), "echo 9" + std::string(7000, 'n'));
  EXPECT_GT(p.History().size(), loaded - 10);
}

TEST_F(HistoryTest, ExpandHistoryTable) {
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  EXPECT_EQ(p.ExpandHistory("!!"), "!!");  // empty history
  p.SetHistory({"ls -la", "git status"});
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"!!", "git status"}, {"!l", "ls -la"},       {"!x", "!x"},
      {"!:0", "git"},       {"!$", "status"},       {"!^", "status"},
      {"!:1", "status"},    {"!1", "ls -la"},       {"!+2", "git status"},
      {"!3", "!3"},         {"echo !!", "echo !!"}, {"!:", "!:"},
      {"!", "!"},           {"!g", "git status"},   {"!-1", "!-1"},
      {"!--1", "!--1"},     {"!+-2", "!+-2"},  // one sign at most, as Go's Atoi
  };
  for (const auto& c : cases) EXPECT_EQ(p.ExpandHistory(c.in), c.out) << c.in;
  p.SetHistory({"single"});
  EXPECT_EQ(p.ExpandHistory("!:1"), "!:1");
  EXPECT_EQ(p.ExpandHistory("!$"), "single");
}

TEST_F(HistoryTest, ReverseSearchScripts) {
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  p.SetHistory({"git log", "ls", "git status", "git status"});

  // Case-insensitive; the first match is the newest.
  p.Bytes("\x12GIT");
  EXPECT_TRUE(p.SearchMode());
  // Each recomputation moves one match on: G -> 0, I -> 1, T -> 0.
  EXPECT_EQ(p.Line(), "git status");
  std::string out = fs.Output();
  EXPECT_NE(out.find("(reverse-i-search)`GIT': git status"), std::string::npos);
  // Up and Down cycle through the matches.
  p.Bytes("\x1b[B");
  EXPECT_EQ(p.Line(), "git log");
  p.Bytes("\x1b[A");
  EXPECT_EQ(p.Line(), "git status");
  // No match: failing prompt, empty line.
  p.Bytes("zz");
  EXPECT_EQ(p.Line(), "");
  EXPECT_NE(fs.Output().find("(failed reverse-i-search)`GITzz': "), std::string::npos);
  // Backspace down to the empty query shows the empty-query prompt.
  fs.ClearWrites();
  p.Bytes("\x7f\x7f\x7f\x7f\x7f");
  EXPECT_EQ(p.Line(), "");
  EXPECT_NE(fs.Output().find("(reverse-i-search)`': "), std::string::npos);
  EXPECT_TRUE(p.SearchMode());
  p.Bytes("\x7f");  // backspace on the empty query leaves search mode
  EXPECT_FALSE(p.SearchMode());
}

// A long history where every entry matches and half are repeats: the
// matches are the distinct entries, newest first, and the last one wraps
// round to the first.
TEST_F(HistoryTest, ReverseSearchOverALongHistoryKeepsDistinctMatchesNewestFirst) {
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  constexpr int kDistinct = 20000;
  std::vector<std::string> h;
  for (int i = 0; i < 2 * kDistinct; ++i) h.push_back("Run " + std::to_string(i % kDistinct));
  p.SetHistory(h);
  p.Bytes("\x12r");
  EXPECT_EQ(p.Line(), "Run 19999");
  p.Bytes("\x1b[B");
  EXPECT_EQ(p.Line(), "Run 19998");
  p.Bytes("\x1b[A\x1b[A");
  EXPECT_EQ(p.Line(), "Run 0");  // the oldest distinct match, reached by wrapping
}

TEST_F(HistoryTest, CtrlCRestoresTheLineEnterKeepsTheMatch) {
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  p.SetHistory({"ls -la", "pwd"});
  p.Bytes("cd /tmp\x12ls");
  EXPECT_EQ(p.Line(), "ls -la");
  p.Bytes("\x03");
  EXPECT_FALSE(p.SearchMode());
  EXPECT_EQ(p.Line(), "cd /tmp");

  p.Bytes("\x03\x12pw\r");
  EXPECT_FALSE(p.SearchMode());
  EXPECT_EQ(p.Line(), "pwd");  // not run yet
  EXPECT_EQ(fs.Output().find(work + "\r\n"), std::string::npos);
  p.Bytes("\r");
  EXPECT_NE(fs.Output().find(work + "\r\n"), std::string::npos);
}

TEST_F(HistoryTest, HomeAndEndDuringSearchUseTheOrdinaryPrompt) {
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  p.SetHistory({"pwd"});
  std::string prompt = p.Prompt();
  p.Bytes("\x12pw");
  fs.ClearWrites();
  p.Bytes("\x1b[H");
  EXPECT_TRUE(p.SearchMode());
  EXPECT_EQ(fs.Writes(), (std::vector<std::string>{"\r\033[2K" + prompt + "pwd"}));
}

}  // namespace
}  // namespace wisp::testing
