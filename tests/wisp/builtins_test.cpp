// The builtins, and the isolation of each session's directory and variables.
#include <unistd.h>

#include <thread>

#include "wisp_fixture.h"

namespace wisp::testing {
namespace {

class BuiltinsTest : public WispTest {};

// Each case runs on a fresh shell. output_has is searched for as a substring after @work or @home
// is expanded. In cwd, "" means the work directory unchanged, "~" means home and "sub" means
// work/sub. Extra arguments to cd are ignored, a bare cd goes home, and any refused or failed cd
// leaves the directory where it was.
TEST_F(BuiltinsTest, Table) {
  ASSERT_TRUE(common::MkdirAll(work + "/sub", 0700));
  ASSERT_TRUE(common::WriteFileAtomic(work + "/file", "x", 0600));
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string output_has;  // "" = checked elsewhere
    std::string cwd;         // "" = unchanged
  } cases[] = {
      {"cd ..", {"cd .."}, "cd: invalid path: contains forbidden pattern: \"..\"\r\n", ""},
      {"cd ~", {"cd ~"}, "cd: invalid path: contains invalid character: '~'\r\n", ""},
      {"cd /tmp extra", {"cd /tmp extra"}, "", "/tmp"},
      {"cd relative", {"cd sub"}, "", "sub"},
      {"cd home", {"cd /tmp", "cd"}, "", "~"},
      {"cd missing", {"cd nope"}, "cd: chdir nope: no such file or directory\r\n", ""},
      {"cd file", {"cd file"}, "cd: chdir file: not a directory\r\n", ""},
      {"pwd", {"pwd"}, "@work\r\n", ""},
      {"export usage", {"export"}, "export: usage: export VAR=value\r\n", ""},
      {"export bad name", {"export 9X=1"}, "export: invalid variable name format: 9X\r\n", ""},
      {"export bad value",
       {"export A=x;y"},
       "export: invalid variable value: contains forbidden pattern: \";\"\r\n",
       ""},
      {"unset usage", {"unset"}, "unset: usage: unset VAR\r\n", ""},
      {"unset bad",
       {"unset A-B"},
       "unset: invalid variable name: contains invalid character: '-'\r\n",
       ""},
      {"echo home", {"echo $HOME"}, "@home\r\n", ""},
      {"echo quoted", {"echo \"a  b\" c"}, "a b c\r\n", ""},
      {"theme usage",
       {"theme"},
       "Current theme loaded. Use 'theme export' to save, 'theme reload' to reload\r\n",
       ""},
      {"theme bad",
       {"theme Export"},
       "theme: invalid theme subcommand: contains invalid character: 'E'\r\n",
       ""},
      {"theme other", {"theme foo"}, "Usage: theme [export|reload]\r\n", ""},
      {"theme reload", {"theme reload"}, "Theme reloaded\r\n", ""},
      {"help fallback",
       {"help"},
       "Error loading help. Please check config/nirv-server/help.json\r\n",
       ""},
      {"shell bad",
       {"shell Zsh"},
       "shell: invalid shell name: contains invalid character: 'Z'\r\n",
       ""},
      {"history list", {"echo a", "history"}, "1  echo a\r\n", ""},
      {"exit with words", {"exit now"}, "Goodbye!\r\n", ""},
      {"clear", {"clear"}, "\033[2J\033[H", ""},
  };
  for (const auto& c : cases) {
    // History is cleared before each case so that "history list" numbers its one entry from 1.
    ForgetHistory();
    FakeSession fs;
    auto sh = NewShell(fs);
    ShellPeer p(*sh);
    for (const auto& l : c.lines) p.Input(l);
    std::string want = c.output_has;
    // substr(5) drops the five characters of the "@work" marker and keeps the rest of the expected
    // text.
    if (want.starts_with("@work")) want = work + want.substr(5);
    if (want.starts_with("@home")) want = home + want.substr(5);
    if (!want.empty()) {
      EXPECT_NE(fs.Output().find(want), std::string::npos) << c.name << ":\n" << fs.Output();
    }
    std::string cwd = c.cwd.empty()    ? work
                      : c.cwd == "~"   ? home
                      : c.cwd == "sub" ? work + "/sub"
                                       : c.cwd;
    EXPECT_EQ(p.Cwd(), cwd) << c.name;
  }
}

// The `shell` builtin names the client command that reaches a shell; each
// text is the help golden made from the layout rules by
// tests/data/help/make_goldens.py.
TEST_F(BuiltinsTest, ShellShowsHowTheClientAsksForAShell) {
  // The help file is pointed at the root config, and the help cache is reset both before and after
  // the test, so neither the fallback case above nor later tests see this file.
  cfg.wisp.help_file = root + "/config/help.json";
  help::testing::ResetForTesting();
  const struct {
    const char* line;
    const char* golden;
  } cases[] = {
      {"shell", "shell_bash_90.txt"},
      {"shell bash", "shell_bash_90.txt"},
      {"shell wisp", "shell_wisp_90.txt"},
      {"shell zsh", "shell_zsh_90.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto want = common::ReadFile(std::string(NIRV_TEST_DATA_DIR) + "/help/" + c.golden);
    ASSERT_TRUE(want);
    FakeSession fs;
    auto sh = NewShell(fs);
    ShellPeer p(*sh);
    p.Input(c.line);
    const std::string out = fs.Output();
    EXPECT_NE(out.find(*want), std::string::npos) << out;
    EXPECT_EQ(out.find("nirv -shell"), std::string::npos) << out;
  }
  help::testing::ResetForTesting();
}

// After cd the prompt is redrawn in place: a carriage return and erase-to-end-of-line, then the
// new prompt, which contains the new directory.
TEST_F(BuiltinsTest, CdRedrawsThePromptInPlace) {
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  p.Input("cd /tmp");
  std::string prompt = p.Prompt();
  EXPECT_NE(prompt.find(" /tmp "), std::string::npos);
  EXPECT_TRUE(fs.Output().ends_with("\r\033[K" + prompt));
}

// PWD names the session's directory from the start, whatever the daemon
// inherited, and cd keeps PWD and OLDPWD as a POSIX shell's cd does: for
// `env`, for `echo $PWD` and for the programs the session runs.
TEST_F(BuiltinsTest, PwdFollowsTheSessionsDirectory) {
  // The session sets PWD to its work directory even though the inherited environment says
  // otherwise. OLDPWD keeps its inherited value until the first successful cd, and a failed or
  // refused cd changes neither variable.
  ASSERT_TRUE(common::MkdirAll(work + "/sub", 0700));
  cfg.wisp.allowed_commands = {"printenv"};
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string pwd;
    std::string oldpwd;  // "" = not set
  } cases[] = {
      {"at the start", {}, "@work", ""},
      {"cd absolute", {"cd /tmp"}, "/tmp", "@work"},
      {"cd relative", {"cd sub"}, "@work/sub", "@work"},
      {"cd twice", {"cd sub", "cd /"}, "/", "@work/sub"},
      {"cd home", {"cd /tmp", "cd"}, "@home", "/tmp"},
      {"a failed cd changes neither", {"cd /tmp", "cd nope"}, "/tmp", "@work"},
      {"a refused cd changes neither", {"cd /tmp", "cd .."}, "/tmp", "@work"},
  };
  // Expands the @work and @home markers the same way as the table test above.
  auto expand = [&](std::string v) {
    if (v.starts_with("@work")) return work + v.substr(5);
    if (v.starts_with("@home")) return home + v.substr(5);
    return v;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetHistory();
    FakeSession fs;
    Options o = MakeOptions();
    // The inherited values are placed in the session's options so the test can show PWD being
    // replaced and OLDPWD surviving until a cd.
    o.environ->push_back("PWD=/where/the/daemon/started");
    o.environ->push_back("OLDPWD=/before/that");
    auto r = NewWispShell(*conn_a(), fs, "alice.smith", std::chrono::minutes(15), cfg, o);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ShellPeer p(**r);
    for (const auto& l : c.lines) p.Input(l);
    const std::string pwd = expand(c.pwd);
    const std::string oldpwd = c.oldpwd.empty() ? "/before/that" : expand(c.oldpwd);
    EXPECT_EQ(p.Env()["PWD"], pwd);
    EXPECT_EQ(p.Env()["OLDPWD"], oldpwd);
    fs.ClearWrites();
    p.Input("echo $PWD");
    // Builtin output lines start with the ESC[2K clear-line sequence and end with \r\n.
    EXPECT_NE(fs.Output().find("\033[2K" + pwd + "\r\n"), std::string::npos) << fs.Output();
    fs.ClearWrites();
    p.Input("env");
    EXPECT_NE(fs.Output().find("\033[2KPWD=" + pwd + "\r\n"), std::string::npos) << fs.Output();
    EXPECT_NE(fs.Output().find("\033[2KOLDPWD=" + oldpwd + "\r\n"), std::string::npos)
        << fs.Output();
    fs.ClearWrites();
    // printenv runs as an allowed external program. Its plain \n output shows that the child
    // process received the same PWD and OLDPWD.
    p.Input("printenv PWD OLDPWD");
    EXPECT_NE(fs.Output().find(pwd + "\n" + oldpwd + "\n"), std::string::npos) << fs.Output();
  }
}

TEST_F(BuiltinsTest, ExportAndUnset) {
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  // B has no '=', so it is skipped without error, and A and C on either side are still set.
  p.Input("export A=1 B C=2");
  auto env = p.Env();
  EXPECT_EQ(env["A"], "1");
  EXPECT_EQ(env["C"], "2");
  EXPECT_EQ(env.count("B"), 0u);
  // Unsetting an unknown name is silent and does not stop A from being removed.
  p.Input("unset A NOPE");
  env = p.Env();
  EXPECT_EQ(env.count("A"), 0u);
  EXPECT_EQ(env["C"], "2");
}

TEST_F(BuiltinsTest, SessionVariablesAtStart) {
  FakeSession fs;
  // The session mode given here becomes NIRV_PROTOCOL_MODE in the shell's environment.
  fs.mode = "NIRV/2.0-PQ-ONLY";
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  auto env = p.Env();
  EXPECT_EQ(env["USER"], "alice.smith");
  EXPECT_EQ(env["QUANTUM_RESISTANT"], "true");
  EXPECT_EQ(env["NIRV_PROTOCOL_MODE"], "NIRV/2.0-PQ-ONLY");
  EXPECT_EQ(env["HOME"], home);
  EXPECT_EQ(env.count("ZRK41_TOKEN"), 0u);
  EXPECT_EQ(env.count("NOEQUALS"), 0u);
  p.Input("env");
  // The env output must not contain ZRK41_TOKEN either, only the session's own variables.
  EXPECT_EQ(fs.Output().find("ZRK41_TOKEN"), std::string::npos);
  EXPECT_NE(fs.Output().find("USER=alice.smith\r\n"), std::string::npos);
}

// theme export writes home/.wisp_theme.json with mode 0644 and no trailing newline. Its text
// equals MarshalTheme(ParseTheme(text)), so it is already in marshalled form. Reloading a theme
// with no blocks gives an empty prompt, which shows that reload replaces the theme in use.
TEST_F(BuiltinsTest, ThemeExportWritesTheThemeFileAndReloadReadsIt) {
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  p.Input("theme export");
  std::string path = home + "/.wisp_theme.json";
  EXPECT_NE(fs.Output().find("Theme exported to " + path + "\r\n"), std::string::npos);
  auto text = common::ReadFile(path);
  ASSERT_TRUE(text);
  auto parsed = ParseTheme(*text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(MarshalTheme(*parsed), *text);
  EXPECT_FALSE(text->ends_with("\n"));
  struct stat sb {};
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);

  ASSERT_TRUE(common::WriteFileAtomic(path, "{\"blocks\": []}", 0644));
  p.Input("theme reload");
  EXPECT_EQ(p.Prompt(), "");
}

// Two sessions run side by side; neither one's cd or export reaches the
// other, and the daemon's own directory and environment never change.
TEST_F(BuiltinsTest, ConcurrentSessionsDoNotShareDirectoryOrVariables) {
  // The process's working directory is read before the sessions run and compared after them.
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  FakeSession fa, fb;
  auto a = NewShell(fa, "alice.smith");
  auto b = NewShell(fb, "bob.jones");
  ShellPeer pa(*a), pb(*b);
  // The two threads interleave their inputs. Afterwards a holds only its own last export (i = 49)
  // and b alone has lost HOME. The process directory and environment are unchanged, so each cd and
  // export stayed inside its own session.
  std::thread ta([&] {
    for (int i = 0; i < 50; ++i) {
      pa.Input("cd /tmp");
      pa.Input("export ONLY_A=" + std::to_string(i));
    }
  });
  std::thread tb([&] {
    for (int i = 0; i < 50; ++i) {
      pb.Input("cd /");
      pb.Input("unset HOME");
    }
  });
  ta.join();
  tb.join();
  EXPECT_EQ(pa.Cwd(), "/tmp");
  EXPECT_EQ(pb.Cwd(), "/");
  EXPECT_EQ(pa.Env()["ONLY_A"], "49");
  EXPECT_EQ(pb.Env().count("ONLY_A"), 0u);
  EXPECT_EQ(pa.Env()["HOME"], home);
  EXPECT_EQ(pb.Env().count("HOME"), 0u);
  char after[4096];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after);
  EXPECT_EQ(getenv("ONLY_A"), nullptr);
}

}  // namespace
}  // namespace wisp::testing
