// Command-line processing: sanitising, recording, dispatch, expansion and the
// variable check.
#include "wisp_fixture.h"

namespace wisp::testing {
namespace {

// Adds no members, so every test here runs on WispTest's cfg, home, work and shell helpers as they
// are.
class LineTest : public WispTest {};

TEST_F(LineTest, ParseArgs) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"echo a b", {"echo", "a", "b"}},
      {"echo 'x y'", {"echo", "x y"}},
      {"echo \"it's\"", {"echo", "it's"}},
      {"a\"\"b", {"ab"}},
      {"\"\"", {}},
      {"echo 'unclosed quote", {"echo", "unclosed quote"}},
      {"a\tb", {"a", "b"}},
      {"echo a\\ b", {"echo", "a\\", "b"}},
  };
  // Quotes group words and then vanish, so a pair of empty quotes yields no argument at all. An
  // unclosed quote runs to the end of the line, a tab splits like a space, and a backslash stays
  // in the word instead of escaping the space after it.
  for (const auto& c : cases) EXPECT_EQ(parseArgs(c.line), c.args) << c.line;
}

TEST_F(LineTest, ProcessInputTable) {
  struct Case {
    const char* name;
    std::string line;
    std::string output_has;            // expected in the output ("" = not checked)
    // Lines refused for length or bytes, blank lines, comments, empty quotes and blocked shells
    // all leave the history empty. A normalised line is recorded with single spaces, even inside
    // quotes, and unknown or disallowed commands are still recorded.
    std::vector<std::string> history;  // history afterwards
  } cases[] = {
      {"too long",
       std::string(8193, 'a'),
       "Invalid input: invalid command input: too long (max 8192 characters)\r\n",
       {}},
      {"non-printable from history",
       "echo caf\xc3\xa9",
       "Invalid input: invalid command input: contains non-printable characters\r\n",
       {}},
      {"spaces only", "    ", "", {}},
      {"comment", "# note", "", {}},
      {"blocked shell", "bash", "Cannot run bash directly in WISP shell.", {}},
      {"blocked shell with args", "zsh -l", "Cannot run zsh directly in WISP shell.", {}},
      {"normalised", "echo   a    b", "a b\r\n", {"echo a b"}},
      {"normalised inside quotes", "echo 'x    y'", "x y\r\n", {"echo 'x y'"}},
      {"unknown internal", "@foo", "Unknown internal command: @foo. Try @help\r\n", {"@foo"}},
      {"not a builtin", "ECHO hi", "Command not allowed: ECHO\r\n", {"ECHO hi"}},
      {"empty quotes", "\"\"", "", {}},
  };
  for (const auto& c : cases) {
    // History persists through the history file, so each case clears it first; otherwise a line
    // recorded by an earlier case would load into the next shell and break the exact history
    // comparison.
    ForgetHistory();
    FakeSession fs;
    auto sh = NewShell(fs);
    ShellPeer p(*sh);
    p.Input(c.line);
    if (!std::string(c.output_has).empty()) {
      EXPECT_NE(fs.Output().find(c.output_has), std::string::npos) << c.name << ": " << fs.Output();
    }
    EXPECT_EQ(p.History(), c.history) << c.name;
  }
}

TEST_F(LineTest, EmptyLineGivesFreshPrompt) {
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  std::string prompt = p.Prompt();
  fs.ClearWrites();
  p.Input("   ");
  // An all-space line produces exactly two writes, a line break and a fresh prompt, with no error
  // text in between.
  EXPECT_EQ(fs.Writes(), (std::vector<std::string>{"\r\n", prompt}));
}

TEST_F(LineTest, ExitAloneEndsTheSessionExitWithWordsIsTheBuiltin) {
  for (std::string line : {"exit", "exit now"}) {
    FakeSession fs;
    auto sh = NewShell(fs);
    ShellPeer p(*sh);
    p.Input(line);
    EXPECT_TRUE(p.ShouldExit()) << line;
    EXPECT_NE(fs.Output().find("Goodbye!\r\n"), std::string::npos);
    // Both forms print Goodbye and ask to exit, but only "exit now" goes through the builtin path
    // and is recorded; a bare "exit" leaves no entry.
    EXPECT_EQ(p.History().size(), line == "exit" ? 0u : 1u);
  }
}

TEST_F(LineTest, DuplicatesAndTheCap) {
  cfg.wisp.history_max_entries = 3;
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  for (const char* l : {"pwd", "pwd", "echo 1", "pwd", "echo 2"}) p.Input(l);
  // Five inputs end as three entries, oldest first. The earliest pwd is gone and "pwd" appears
  // only once, so the cap of 3 bounds the list.
  EXPECT_EQ(p.History(), (std::vector<std::string>{"echo 1", "pwd", "echo 2"}));
}

TEST_F(LineTest, AtClockReflectsThePauseOfTypingAt) {
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  // Typing '@' key by key pauses the clock, so the command reports the pause that its own typing
  // caused.
  p.Bytes("@clock\r");
  EXPECT_NE(fs.Output().find("Clock: paused\r\n"), std::string::npos);
  fs.ClearWrites();
  p.Bytes("\x1b[A\r");  // recalled: the real state
  EXPECT_NE(fs.Output().find("Clock: running\r\n"), std::string::npos);
  p.Input("@clock off");
  EXPECT_TRUE(p.ClockPaused());
  p.Input("@clock on");
  EXPECT_FALSE(p.ClockPaused());
  p.Input("@scroll");
  // @scroll pauses the clock as well, and running an ordinary command such as pwd unpauses it
  // again.
  EXPECT_TRUE(p.ClockPaused());
  p.Input("pwd");
  EXPECT_FALSE(p.ClockPaused());
  p.Input("@scroll");
  p.Input("@resume");
  EXPECT_FALSE(p.ClockPaused());
}

TEST_F(LineTest, OnePromptAfterOutput) {
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  std::string prompt = p.Prompt();
  fs.ClearWrites();
  p.Input("@foo");
  std::string out = fs.Output();
  // The last prompt redraw erases the line first, so the screen shows one.
  EXPECT_TRUE(out.ends_with("\r\033[2K" + prompt)) << out;
}

TEST_F(LineTest, ExpandPath) {
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  struct Case {
    const char* in;
    // A nullopt entry means the path must be refused, always with the same ".." error text checked
    // below.
    std::optional<std::string> out;  // nullopt: refused
  } cases[] = {
      {"", ""},
      {"~", home},
      {"~/x/", home + "/x"},
      {"~//x", home + "/x"},
      {"/tmp/a", "/tmp/a"},
      {"rel/a", "rel/a"},
      {"~alice.smith", home},
      {"~alice.smith/d", home + "/d"},
      {"~nosuchuser-wisp/x", "~nosuchuser-wisp/x"},
      {"~-s", "~-s"},
      {"~root/x", "/root/x"},
      {"../etc", std::nullopt},
      {"/tmp/../etc", std::nullopt},
      {"~/..", std::nullopt},
  };
  // The cases show the following behaviour. Trailing and doubled slashes are collapsed. "~"
  // followed by the session's own user name gives the session home, while "~root" resolves through
  // the system's home for root. An unknown user name or a leading "-" is returned unchanged. Any
  // ".." component is refused, even after "~".
  for (const auto& c : cases) {
    auto r = p.ExpandPath(c.in);
    if (c.out) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, *c.out) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Text(), "contains forbidden pattern: \"..\"");
    }
  }
}

TEST_F(LineTest, ExpandPathWithoutHome) {
  FakeSession fs;
  auto o = MakeOptions();
  o.home = "";
  auto r = NewWispShell(*conn_a(), fs, "bob.jones", std::chrono::minutes(1), cfg, o);
  ASSERT_TRUE(r);
  ShellPeer p(**r);
  // With no home in the options, "~" falls back to /home/ followed by the session user name.
  EXPECT_EQ(*p.ExpandPath("~"), "/home/bob.jones");
}

TEST_F(LineTest, ExpandVars) {
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  p.Input("export USERNAME=long");
  EXPECT_EQ(p.ExpandVars("$HOME/x"), home + "/x");
  // "USERb" is not defined, but "USER" is, so the expansion takes the defined name and leaves "b"
  // as text. "$USERNAME" then shows that the longest defined name is preferred. Unknown names and
  // a lone "$" stay literal.
  EXPECT_EQ(p.ExpandVars("a$USERb"), "aalice.smithb");
  EXPECT_EQ(p.ExpandVars("$USERNAME"), "long");  // the longer name wins
  EXPECT_EQ(p.ExpandVars("$NOPE $"), "$NOPE $");
}

TEST_F(LineTest, ValidateEnvVar) {
  struct Case {
    const char* name;
    const char* value;
    const char* err;  // nullptr: valid
  } cases[] = {
      {"ABC", "1", nullptr},
      {"_a1", "", nullptr},
      {"1ABC", "x", "invalid variable name format: 1ABC"},
      {"A-B", "x", "invalid variable name: invalid variable name: contains invalid character: '-'"},
      {"A", "x;y",
       "invalid variable value: invalid variable value: contains forbidden pattern: \";\""},
      {"A", "$(id)",
       "invalid variable value: invalid variable value: contains forbidden pattern: \"$\""},
      {"A\x01", "x", "variable name contained invalid characters"},
  };
  for (const auto& c : cases) {
    auto st = validateEnvVar(c.name, c.value);
    if (c.err == nullptr) {
      // An invalid character produces a nested message with two prefixes, while a control
      // character in the name gets its own short message.
      EXPECT_TRUE(st.has_value()) << c.name << " " << (st ? "" : st.error().Text());
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Text(), c.err);
    }
  }
}

}  // namespace
}  // namespace wisp::testing
