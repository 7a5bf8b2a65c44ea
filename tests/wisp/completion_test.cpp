// Tab completion: candidates, common prefix, bell and listing, on a scratch
// directory tree, then the bytes a session sees for Tab bursts.
#include "wisp/completion.h"

#include <fstream>

#include "wisp_fixture.h"

namespace wisp::testing {
namespace {

// Builds a scratch tree in `work` with an upper-case directory, hidden entries and a nested file,
// plus `home/Documents`, so the cases below can check ordering, case folding, dot entries and the
// "~" form.
class CompletionTest : public WispTest {
 protected:
  void SetUp() override {
    WispTest::SetUp();
    for (const char* d : {"src", "Docs", "src/lib", ".git"}) {
      ASSERT_TRUE(common::MkdirAll(work + "/" + d, 0755));
    }
    for (const char* f : {"a.txt", "ab.txt", "notes.md", ".hidden", "src/main.c"}) {
      std::ofstream(work + "/" + f) << "x";
    }
    ASSERT_TRUE(common::MkdirAll(home + "/Documents", 0755));
    ctx.cwd = work;
    ctx.home = home;
    // Any path containing ".." fails, which is why "ls ../" gets no candidates. "~" maps to home,
    // and "~/Doc" becomes home + "/Doc"; every other path is returned unchanged.
    ctx.expand = [this](std::string_view p) -> common::Result<std::string> {
      if (p.find("..") != std::string_view::npos) return common::Fail("contains \"..\"");
      if (p == "~") return home;
      if (p.starts_with("~/")) return home + std::string(p.substr(1));
      return std::string(p);
    };
  }
  CompletionContext ctx;
};

using Strings = std::vector<std::string>;

// Directories carry a trailing slash and come before files. "  cd  " shows that surrounding blanks
// are dropped and a finished command name gains one blank. "./src/m" is reported without its "./".
TEST_F(CompletionTest, Candidates) {
  const struct {
    const char* line;
    Strings want;
  } cases[] = {
      {"his", {"history"}},
      {"e", {"echo", "export", "env", "exit"}},
      {"  cd  ", {"cd "}},
      {"zz", {}},
      {"cat ", {"Docs/", "src/", "a.txt", "ab.txt", "notes.md"}},  // directories first
      {"cat a", {"a.txt", "ab.txt"}},
      {"cat A", {"a.txt", "ab.txt"}},  // the prefix matches in any case
      {"ls .", {".git/", ".hidden"}},
      {"ls src", {"src/lib/", "src/main.c"}},
      {"ls ./src/m", {"src/main.c"}},
      {"ls ~/Doc", {"~/Documents/"}},
      {"ls /nonexistent-dir/x", {}},
      {"ls ../", {}},  // never completes in another directory
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(getCompletions(ctx, c.line), c.want);
  }
  // An empty line offers the whole command list of 17 names. listDirectoriesOnly returns bare
  // names with no slash.
  EXPECT_EQ(getCompletions(ctx, ""), completionCommands());
  EXPECT_EQ(completionCommands().size(), 17u);
  EXPECT_EQ(listDirectoriesOnly(ctx, "."), (Strings{"Docs", "src"}));
}

// Matching ignores case, but the result keeps the first candidate's spelling: "Abcd" and "abXY"
// agree on two letters, so the result is "Ab".
TEST_F(CompletionTest, CommonPrefix) {
  EXPECT_EQ(findCommonPrefix({}), "");
  EXPECT_EQ(findCommonPrefix({"abc"}), "abc");
  EXPECT_EQ(findCommonPrefix({"Abcd", "abXY"}), "Ab");  // spelling of the first
  EXPECT_EQ(findCommonPrefix({"abc", "xyz"}), "");
}

// `tab` is the Tab count in the burst: 1 completes or rings the bell, 2 lists. "e" rings although
// its four commands share "e", while "cat a" is a replace that leaves the line as it was. "cat
// NOT" folds both the blanks and the case into "cat notes.md ". For cd the listing holds
// directories only, unfiltered by "src"; the ls listing shows names without slashes.
TEST_F(CompletionTest, TabDecisions) {
  using K = TabAction::Kind;
  const struct {
    const char* line;
    int64_t tab;
    K kind;
    std::string line_after;  // kReplaceLine
    Strings listing;         // kList
  } cases[] = {
      {"", 1, K::kBell, "", {}},
      {"his", 1, K::kReplaceLine, "history ", {}},
      {"cd", 1, K::kReplaceLine, "cd ", {}},
      {"e", 1, K::kBell, "", {}},
      {"e", 2, K::kList, "", {"echo", "export", "env", "exit"}},
      {"cd ", 2, K::kList, "", {"Docs/", "src/"}},
      {"cd src", 2, K::kList, "", {"Docs/", "src/"}},
      {"cat ", 1, K::kBell, "", {}},  // "Docs/", "src/", ... share nothing
      {"cat a", 1, K::kReplaceLine, "cat a", {}},
      {"cat not", 1, K::kReplaceLine, "cat notes.md ", {}},
      {"cat   NOT", 1, K::kReplaceLine, "cat notes.md ", {}},
      {"ls ~/Doc", 1, K::kReplaceLine, "ls ~/Documents/", {}},
      {"ls src", 2, K::kList, "", {"src/lib/", "src/main.c"}},
      {"ls ", 2, K::kList, "", {"Docs", "src", "a.txt", "ab.txt", "notes.md"}},
      {"ls zz", 1, K::kBell, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " tab " + std::to_string(c.tab));
    TabAction a = decideTab(ctx, c.line, c.tab);
    EXPECT_EQ(a.kind, c.kind);
    if (c.kind == K::kReplaceLine) {
      EXPECT_EQ(a.line, c.line_after);
    }
    if (c.kind == K::kList) {
      EXPECT_EQ(a.listing, c.listing);
    }
  }
}

// With one entry in the directory, a first Tab on "cat " writes the full name plus a blank. The
// same line in `work` rings the bell instead.
TEST_F(CompletionTest, OnlyEntryCompletesWithABlank) {
  std::string dir = root + "/single";
  ASSERT_TRUE(common::MkdirAll(dir, 0755));
  std::ofstream(dir + "/notes.txt") << "x";
  ctx.cwd = dir;
  TabAction a = decideTab(ctx, "cat ", 1);
  EXPECT_EQ(a.kind, TabAction::kReplaceLine);
  EXPECT_EQ(a.line, "cat notes.txt ");
}

TEST_F(CompletionTest, SessionBytesForTabBursts) {
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  const std::string prompt = p.Prompt();

  // Two quick Tabs on an empty line: the bell, then the 17 names.
  fs.ClearWrites();
  // One chunk, two Tabs: the first writes a bell; the second writes the listing, one name per CRLF
  // line, and the prompt in the same write.
  p.Bytes("\t\t");
  std::string listing = "\r\n";
  for (const auto& c : completionCommands()) listing += c + "\r\n";
  EXPECT_EQ(fs.Writes(), (Strings{"\a", listing + prompt}));

  // "his" completes and redraws the line.
  fs.ClearWrites();
  p.Bytes("his\t");
  EXPECT_EQ(p.Line(), "history ");
  // "\r\033[2K" returns to column 0 and clears the row before the prompt and the completed line
  // are drawn again.
  EXPECT_EQ(fs.Writes().back(), "\r\033[2K" + prompt + "history ");

  // Tabs more than 500 ms apart are two first Tabs: two bells, no listing.
  p.Bytes("\x03");
  fs.ClearWrites();
  p.Bytes("e\t");
  // Moves the fixture clock 600 ms forward, past the 500 ms window, so the next Tab counts as a
  // first Tab again.
  steady_ms += 600;
  p.Bytes("\t");
  EXPECT_EQ(fs.Writes(), (Strings{"e", "\a", "\a"}));
  EXPECT_EQ(p.Line(), "e");
}

TEST_F(CompletionTest, SessionCompletesPathsInItsOwnDirectory) {
  FakeSession fs;
  auto sh = NewShell(fs);  // starts in `work`, not in the daemon's directory
  ShellPeer p(*sh);
  p.Bytes("cat not\t");
  EXPECT_EQ(p.Line(), "cat notes.md ");
}

}  // namespace
}  // namespace wisp::testing
