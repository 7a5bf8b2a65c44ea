// Themes, prompt goldens and the live clock's redraw.
#include <cstdlib>

#include "wisp_fixture.h"

namespace wisp::testing {
namespace {

class PromptTest : public WispTest {};

// Built by hand from the built-in theme's table: colours 93/27/35/37 as
// backgrounds, white (15) text, separators U+E0B0, glyphs U+F007, U+F07C,
// U+E0A0, U+F017 and the plain ellipsis U+22EF in colour 141.
std::string BuiltinPrompt(const std::string& user, const std::string& path,
                          const std::string& branch, const std::string& time) {
  std::string s;
  s += "\033[48;5;93m\033[38;5;15m\033[1m \uF007 " + user + " ";
  s += "\033[0m\033[48;5;27m\033[38;5;93m\uE0B0";
  std::string after_path_bg = branch.empty() ? "37" : "35";
  s += "\033[48;5;27m\033[38;5;15m\033[1m \uF07C " + path + " ";
  s += "\033[0m\033[48;5;" + after_path_bg + "m\033[38;5;27m\uE0B0";
  if (!branch.empty()) {
    s += "\033[48;5;35m\033[38;5;15m\033[1m \uE0A0 " + branch + " ";
    s += "\033[0m\033[48;5;37m\033[38;5;35m\uE0B0";
  }
  s += "\033[48;5;37m\033[38;5;15m\033[1m \uF017 " + time + " ";
  s += "\033[38;5;141m\033[1m \u22EF \033[0m";
  s += "\033[0m\033[38;5;37m\uE0B0";
  s += "\033[0m";
  return s;
}

TEST_F(PromptTest, BuiltinPromptOutsideARepository) {
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  EXPECT_EQ(p.Prompt(), BuiltinPrompt("alice.smith", "~/proj", "", "12:34:56"));
}

TEST_F(PromptTest, UserNameForms) {
  FakeSession fs;
  auto sh = NewShell(fs, "first.last:apple-river.kivo");
  ShellPeer p(*sh);
  EXPECT_EQ(p.Prompt(), BuiltinPrompt("first.last", "~/proj", "", "12:34:56"));
  p.Input("unset USER");
  EXPECT_EQ(p.Prompt(), BuiltinPrompt("user", "~/proj", "", "12:34:56"));
}

TEST_F(PromptTest, PathShortening) {
  std::string deep = "/tmp/wisp-prompt-test/lib/service/cache/objects/by-date/today";
  ASSERT_TRUE(common::MkdirAll(deep, 0700));
  std::string wide = "/tmp/wisp-prompt-test-" + std::string(30, 'w');
  ASSERT_TRUE(common::MkdirAll(wide, 0700));
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  p.Input("cd " + deep);
  EXPECT_NE(p.Prompt().find(" /.../today "), std::string::npos);
  p.Input("cd " + wide);  // long but only two parts: shown whole
  EXPECT_NE(p.Prompt().find(" " + wide + " "), std::string::npos);
  std::filesystem::remove_all("/tmp/wisp-prompt-test");
  std::filesystem::remove_all(wide);
  // A sibling whose name merely starts like the home directory is not "~".
  ASSERT_TRUE(common::MkdirAll(home + "2", 0700));
  p.Input("cd " + home + "2");
  EXPECT_NE(p.Prompt().find(" " + home + "2 "), std::string::npos);
}

TEST_F(PromptTest, ThemeFiles) {
  struct Case {
    const char* name;
    std::string file;  // "" = no file
    bool builtin;
  } cases[] = {
      {"no file", "", true},
      {"not json", "{nope", true},
      {"wrong type", "{\"blocks\": 3}", true},
      {"empty blocks", "{\"blocks\": []}", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(home + "/.wisp_theme.json");
    if (!c.file.empty()) {
      ASSERT_TRUE(common::WriteFileAtomic(home + "/.wisp_theme.json", c.file, 0644));
    }
    FakeSession fs;
    auto sh = NewShell(fs);
    ShellPeer p(*sh);
    EXPECT_EQ(p.Prompt(), c.builtin ? BuiltinPrompt("alice.smith", "~/proj", "", "12:34:56") : "")
        << c.name;
  }
}

TEST_F(PromptTest, ThemeTextLosesControlCharacters) {
  auto t = ParseTheme(
      R"({"blocks":[{"type":"prompt","style":"plain","segments":[{"type":"text","style":"plain",)"
      R"("foreground":"#FFFFFF","template":"a\u001b[31mb\u0007c\u009bd"}]}]})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->blocks[0].segments[0].template_, "a[31mbcd");
}

TEST_F(PromptTest, StripANSI) {
  EXPECT_EQ(stripANSI("\033[48;5;93mab\033[0mc"), "abc");
  EXPECT_EQ(stripANSI("x\033[12"), "x");
}

TEST_F(PromptTest, ClockRedrawsTheTimeInPlace) {
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  p.Prompt();
  fs.ClearWrites();
  p.UpdateClock();
  // Session " X alice.smith " (15) + separator, path " X ~/proj " (10) +
  // separator: the time starts in column 28; the whole prompt is 43 wide.
  // The redraw is one write (one frame on the wire).
  EXPECT_EQ(fs.Writes(),
            (std::vector<std::string>{
                "\033[28G\033[48;5;37m\033[38;5;15m\033[1m \uF017 12:34:56 \033[0m\033[44G"}));
  fs.ClearWrites();
  p.UpdateClock();  // same second: nothing
  EXPECT_TRUE(fs.Writes().empty());
  clock_seconds = 1;
  p.SetTypingActive(true);
  p.UpdateClock();
  EXPECT_TRUE(fs.Writes().empty());
  p.Bytes("x");
  p.SetTypingActive(false);  // as if the keys were typed long ago
  fs.ClearWrites();
  p.UpdateClock();  // a non-empty line
  EXPECT_TRUE(fs.Writes().empty());
  p.Bytes("\x7f@");
  p.SetTypingActive(false);
  fs.ClearWrites();
  p.UpdateClock();  // paused by '@'
  EXPECT_TRUE(fs.Writes().empty());
  p.Bytes("\x7f");
  p.SetTypingActive(false);
  fs.ClearWrites();
  p.UpdateClock();
  EXPECT_EQ(fs.Writes().size(), 1u);
  EXPECT_NE(fs.Output().find("12:34:57"), std::string::npos);
}

TEST_F(PromptTest, ClockWithoutTimeSegmentOnlyMovesTheCursor) {
  ASSERT_TRUE(common::WriteFileAtomic(
      home + "/.wisp_theme.json",
      R"({"blocks":[{"type":"prompt","style":"plain","segments":[{"type":"text","style":"plain","foreground":"#FFFFFF","template":"abc"}]}]})",
      0644));
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  EXPECT_EQ(p.Prompt(), "\033[38;5;15m\033[1mabc\033[0m\033[0m");
  fs.ClearWrites();
  p.UpdateClock();
  EXPECT_EQ(fs.Writes(), (std::vector<std::string>{"\033[4G\033[4G"}));
}

}  // namespace
}  // namespace wisp::testing

namespace wisp::testing {
namespace {

std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, f) != nullptr) out += buf;
  pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST_F(PromptTest, BuiltinPromptInsideARepository) {
  std::string repo = work + "/repo";
  ASSERT_TRUE(common::MkdirAll(repo + "/deeper", 0700));
  std::string git = "git -C " + repo + " -c user.name=t -c user.email=t@example.org ";
  ASSERT_EQ(system((git + "init -q -b main").c_str()), 0);
  ASSERT_EQ(system((git + "commit -q --allow-empty -m one").c_str()), 0);

  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  p.Input("cd " + repo + "/deeper");  // found through a parent
  EXPECT_EQ(p.Prompt(), BuiltinPrompt("alice.smith", "~/proj/repo/deeper", "main", "12:34:56"));
  // The clock column now includes the git segment: 15+1 + 22+1 + 8+1.
  p.Prompt();
  p.SetTypingActive(false);  // as if the command was typed long ago
  fs.ClearWrites();
  p.UpdateClock();
  ASSERT_EQ(fs.Writes().size(), 1u);
  EXPECT_TRUE(fs.Writes()[0].starts_with("\033[49G")) << fs.Writes()[0];

  // A detached head shows the short hash, as git itself reports it.
  ASSERT_EQ(system((git + "checkout -q --detach").c_str()), 0);
  std::string hash = Sh(git + "rev-parse --short HEAD");
  ASSERT_FALSE(hash.empty());
  EXPECT_EQ(p.Prompt(), BuiltinPrompt("alice.smith", "~/proj/repo/deeper", hash, "12:34:56"));

  // git runs with the session's variables: pointing GIT_DIR elsewhere hides it.
  p.Input("export GIT_DIR=/nonexistent-wisp");
  EXPECT_EQ(p.Prompt(), BuiltinPrompt("alice.smith", "~/proj/repo/deeper", "", "12:34:56"));
}

}  // namespace
}  // namespace wisp::testing
