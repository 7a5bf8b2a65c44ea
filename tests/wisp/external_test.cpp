// External commands and full-screen programs: refusals, streamed output,
// the child's environment and descriptors, lost clients, programs on a
// pseudo-terminal, and the help box through a running session.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "help/help.h"
#include "wisp_fixture.h"

namespace wisp::testing {
namespace {

class ExternalTest : public WispTest {
 protected:
  void SetUp() override {
    WispTest::SetUp();
    bin = root + "/bin";
    ASSERT_TRUE(common::MkdirAll(bin, 0755));
  }
  // An executable script in the test's bin directory; returns its path.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = bin + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::vector<std::string> Logged(const std::function<void()>& f) {
    std::vector<std::string> lines;
    std::mutex m;
    {
      common::ScopedLogCapture cap([&](std::string_view l) {
        std::lock_guard lk(m);
        lines.emplace_back(l);
      });
      f();
    }
    return lines;
  }
  static bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string bin;
};

TEST_F(ExternalTest, RefusalsRunNothing) {
  cfg.wisp.allowed_commands = {"ls", "touch", "bash"};
  const struct {
    const char* line;
    std::string shown;
  } cases[] = {
      {"ls > out",
       "Invalid command argument: invalid arg[1]: contains forbidden pattern: \">\"\r\n"},
      {"ls $HOME",
       "Invalid command argument: invalid arg[1]: contains forbidden pattern: \"$\"\r\n"},
      {"touch a;b",
       "Invalid command argument: invalid arg[1]: contains forbidden pattern: \";\"\r\n"},
      {"touch ../escaped",
       "Invalid command argument: invalid arg[1]: contains forbidden pattern: \"..\"\r\n"},
      {"/bin/bash -c id", "\r\nCannot run bash directly in WISP shell.\r\n"},
      {"vi x", "Command not allowed: vi\r\n"},
      {"/usr/bin/id", "Command not allowed: id\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    FakeSession fs;
    auto sh = NewShell(fs);
    ShellPeer p(*sh);
    fs.ClearWrites();
    p.Input(c.line);
    const std::string out = fs.Output();
    EXPECT_NE(out.find("\r\033[2K" + c.shown), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(work + "/out"));
    EXPECT_FALSE(std::filesystem::exists(home + "/escaped"));
  }
}

TEST_F(ExternalTest, OutputIsForwardedWithALineEndOnlyWhenMissing) {
  cfg.wisp.allowed_commands = {"emit"};
  const struct {
    const char* body;
    std::string after_erase;  // what follows the erased prompt line
  } cases[] = {
      {"printf a", "a\r\n"},
      {"printf 'a\\n'", "a\n"},
      {"printf x >&2", "x\r\n"},  // standard error counts the same
      {"true", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string path = Script("emit", c.body);
    FakeSession fs;
    auto sh = NewShell(fs);
    ShellPeer p(*sh);
    const std::string prompt = p.Prompt();
    fs.ClearWrites();
    p.Input(path);
    // processInput redraws the line, the runner erases it, the output
    // follows, then the prompt comes back.
    const std::string out = fs.Output();
    const std::string expected = "\r\033[2K" + c.after_erase + "\r\033[2K" + prompt;
    ASSERT_GE(out.size(), expected.size()) << out;
    EXPECT_EQ(out.substr(out.size() - expected.size()), expected) << out;
  }
}

TEST_F(ExternalTest, OneMebibyteArrivesInFullInBoundedChunks) {
  cfg.wisp.allowed_commands = {"head"};
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  fs.ClearWrites();
  p.Input("head -c 1048576 /dev/zero");
  size_t zeros = 0;
  for (const auto& w : fs.Writes()) {
    EXPECT_LE(w.size(), 32768u);
    zeros += static_cast<size_t>(std::count(w.begin(), w.end(), '\0'));
  }
  EXPECT_EQ(zeros, 1048576u);
}

TEST_F(ExternalTest, StartFailuresAndExitStatus) {
  cfg.wisp.allowed_commands = {"nosuchprogram", "fails", "less"};
  const std::string fails = Script("fails", "echo out; exit 3");
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  fs.ClearWrites();
  p.Input("nosuchprogram");
  EXPECT_NE(fs.Output().find("error: failed to start command: exec: \"nosuchprogram\": executable "
                             "file not found in $PATH\r\n"),
            std::string::npos)
      << fs.Output();

  // A full-screen program that cannot start leaves the editor working.
  fs.ClearWrites();
  p.Input("/nonexistent/less notes");
  EXPECT_NE(fs.Output().find("error: failed to start PTY: fork/exec /nonexistent/less: no such "
                             "file or directory\r\n"),
            std::string::npos)
      << fs.Output();
  p.Bytes("x");
  EXPECT_EQ(p.Line(), "x");
  p.Bytes("\x03");

  fs.ClearWrites();
  auto logged = Logged([&] { p.Input(fails); });
  EXPECT_TRUE(Contains(logged, "Command completed with error: exit status 3"));
  EXPECT_NE(fs.Output().find("out\n"), std::string::npos);
  EXPECT_EQ(fs.Output().find("error"), std::string::npos);
}

TEST_F(ExternalTest, ChildGetsSessionStateAndOnlyTheStandardDescriptors) {
  cfg.wisp.allowed_commands = {"probe"};
  // A descriptor of the daemon without close-on-exec must not reach the child.
  int leak = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 50);
  ASSERT_GE(leak, 50);
  const std::string probe =
      Script("probe",
             "echo \"var=$MARK token=${ZRK41_TOKEN:-none} pwd=$(pwd)\"\n"
             "for fd in 3 4 5 6 7 8 9 " +
                 std::to_string(leak) +
                 "; do [ -e /proc/$$/fd/$fd ] && [ \"$fd\" != 10 ] && echo open:$fd; done\n"
                 "read x || echo stdin-empty");
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  p.Input("export MARK=session-value");
  p.Input("cd " + root);
  fs.ClearWrites();
  p.Input(probe);
  ::close(leak);
  const std::string out = fs.Output();
  EXPECT_NE(out.find("var=session-value token=none pwd=" + root + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("open:"), std::string::npos) << out;
  EXPECT_NE(out.find("stdin-empty\n"), std::string::npos) << out;
}

TEST_F(ExternalTest, LostClientEndsTheCommand) {
  cfg.wisp.allowed_commands = {"yes"};
  PipeSession ps;
  auto sh = NewShell(ps);
  ShellPeer p(*sh);
  conn_b()->Close();                              // the client is gone before the output starts
  auto logged = Logged([&] { p.Input("yes"); });  // returns instead of running forever
  EXPECT_TRUE(Contains(logged, "Error writing to client: "));
  EXPECT_TRUE(Contains(logged, "Command completed with error: signal: killed"));
}

TEST_F(ExternalTest, ProgramsLeftRunningDoNotHoldTheShell) {
  cfg.wisp.allowed_commands = {"spawner"};
  const std::string marker = root + "/sleeper-pid";
  const std::string spawner =
      Script("spawner", "sleep 600 &\necho $! > " + marker + "\necho started");
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  p.Input(spawner);  // returns although the sleep keeps the pipes open
  EXPECT_NE(fs.Output().find("started\n"), std::string::npos);
  std::ifstream in(marker);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, SIGKILL), 0);  // it was still running
}

// True once no live (non-zombie) process is left in process group `pgid`;
// waits (up to a minute) for the killed members to die.
bool GroupGone(pid_t pgid) {
  for (int attempt = 0; attempt < 6000; ++attempt) {
    bool alive = false;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::ifstream in(e.path() / "stat");
      std::string line;
      if (!std::getline(in, line)) continue;
      // pid (comm) state ppid pgrp ...
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      long ppid = 0, pgrp = 0;
      rest >> state >> ppid >> pgrp;
      if (pgrp == pgid && state != 'Z') alive = true;
    }
    if (!alive) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// ---- Through the stream interface --------------------------------------------

class StreamTest : public ExternalTest {
 protected:
  // Starts the shell's session loop over the socket pair.
  void Start() {
    auto r =
        NewWispShell(*conn_a(), ps, "alice.smith", std::chrono::minutes(5), cfg, MakeOptions());
    ASSERT_TRUE(r);
    sh = std::move(*r);
    prompt = ShellPeer(*sh).Prompt();
    run = std::jthread([this] { sh->Run(); });
    client = std::make_unique<Client>(*conn_b());
    ASSERT_TRUE(client->WaitFor("embedded WISP shell"));
    ASSERT_TRUE(client->WaitFor(prompt));
  }
  void TearDown() override {
    if (run.joinable()) {
      conn_b()->Close();
      run.join();
    }
    ExternalTest::TearDown();
  }
  // Sends a line and checks that the shell answers with `reply` and is back
  // at a prompt that takes the next key: "pwd" must work right after.
  void ExpectBackAtPrompt() {
    ASSERT_TRUE(client->WaitFor(prompt)) << client->Seen();
    client->Send("pwd\r");
    ASSERT_TRUE(client->WaitFor(work + "\r\n")) << client->Seen();
  }

  PipeSession ps;
  std::unique_ptr<WispShell> sh;
  std::string prompt;
  std::jthread run;
  std::unique_ptr<Client> client;
};

TEST_F(StreamTest, TabCompletesAndAllowedCommandOutputReachesTheClient) {
  std::ofstream(work + "/visible-file.txt") << "x";
  Start();
  client->Send("l\t");  // Tab completes the command name
  ASSERT_TRUE(client->WaitFor("\r\033[2K" + prompt + "ls ")) << client->Seen();
  client->Send("\r");
  ASSERT_TRUE(client->WaitFor("visible-file.txt\n")) << client->Seen();
  ExpectBackAtPrompt();
}

TEST_F(StreamTest, FullScreenProgramSeesA24By80TerminalAndReturnsWhenItExits) {
  // Stands in for an editor: shows its terminal size, takes one line, exits.
  const std::string vim = Script("vim", "stty size; echo READY; read line; echo \"GOT:$line\"");
  Start();
  client->Send(vim + " notes.txt\r");
  ASSERT_TRUE(client->WaitFor("\r\033[K")) << client->Seen();
  ASSERT_TRUE(client->WaitFor("24 80\r\nREADY\r\n")) << client->Seen();
  client->Send("hello\r");
  ASSERT_TRUE(client->WaitFor("GOT:hello\r\n")) << client->Seen();
  ExpectBackAtPrompt();
}

TEST_F(StreamTest, SigwinchOfTheDaemonSetsTheTerminalBackTo24By80) {
  const std::string nano =
      Script("nano", "stty rows 30 cols 100; stty size; while read x; do stty size; done");
  Start();
  client->Send(nano + "\r");
  ASSERT_TRUE(client->WaitFor("30 100\r\n")) << client->Seen();
  bool restored = false;
  // Each Enter makes the program print its size again; the daemon's
  // SIGWINCH must bring it back to 24 by 80.
  for (int attempt = 0; attempt < 50 && !restored; ++attempt) {
    ::kill(::getpid(), SIGWINCH);
    client->Send("\r");
    restored = client->WaitFor("24 80\r\n", std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(restored) << client->Seen();
  client->Send("\x03");
  ExpectBackAtPrompt();
}

TEST_F(StreamTest, CtrlCInterruptsTheProgramGroup) {
  const std::string marker = root + "/child-pid";
  const std::string less = Script("less", "echo $$ > " + marker + "; echo READY; sleep 600 & wait");
  Start();
  client->Send(less + "\r");
  ASSERT_TRUE(client->WaitFor("READY\r\n")) << client->Seen();
  client->Send("\x03");
  ASSERT_TRUE(client->WaitFor("^C\r\n")) << client->Seen();
  ExpectBackAtPrompt();
  std::ifstream in(marker);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(GroupGone(pid));
}

// A program killed by Ctrl-C cannot undo its terminal modes; the shell does,
// so the client leaves the alternate screen, the cursor shows again and the
// arrow keys send what the editor reads. A program that ends on its own has
// undone them itself.
TEST_F(StreamTest, ModesOfAKilledProgramAreResetBeforeThePrompt) {
  const std::string reset =
      "\033[?1049l\033[?25h\033[?1l\033>\033[?1000l\033[?1002l\033[?1003l\033[?1006l"
      "\033[?2004l";
  const std::string vim = Script(
      "vim", "printf '\\033[?1049h\\033[?1h\\033=\\033[?25l\\033[?2004h'; echo READY; sleep 600");
  Start();
  client->Send(vim + "\r");
  ASSERT_TRUE(client->WaitFor("READY\r\n")) << client->Seen();
  client->Send("\x03");
  ASSERT_TRUE(client->WaitFor("^C\r\n" + reset + "\r\n\r\033[2K")) << client->Seen();
  ExpectBackAtPrompt();

  const std::string less = Script("less", "echo DONE");
  client->Send(less + "\r");
  ASSERT_TRUE(client->WaitFor("DONE\r\n")) << client->Seen();
  ExpectBackAtPrompt();
  const std::string seen = client->Seen();
  EXPECT_EQ(seen.find(reset), seen.rfind(reset)) << "reset sent after an ordinary exit";
}

// Ctrl-D that the program ignores ends the run by killing it: the same reset.
TEST_F(StreamTest, ModesOfAProgramKilledAfterCtrlDAreReset) {
  const std::string vim = Script("vim", "printf '\\033[?1049h\\033[?25l'; echo READY; sleep 600");
  Start();
  client->Send(vim + "\r");
  ASSERT_TRUE(client->WaitFor("READY\r\n")) << client->Seen();
  client->Send("\x04");
  ASSERT_TRUE(client->WaitFor("\033[?1049l\033[?25h")) << client->Seen();
  ExpectBackAtPrompt();
}

TEST_F(StreamTest, CtrlDReachesTheProgramAndCtrlZIsDropped) {
  const std::string more = Script("more", "echo READY; cat; echo CAT-DONE");
  Start();
  client->Send(more + "\r");
  ASSERT_TRUE(client->WaitFor("READY\r\n")) << client->Seen();
  client->Send("\x1a");  // would stop the program if it reached the terminal
  client->Send("typed\r");
  ASSERT_TRUE(client->WaitFor("typed\r\n")) << client->Seen();  // cat's echo of the line
  client->Send("\x04");
  ASSERT_TRUE(client->WaitFor(prompt)) << client->Seen();
  client->Send("pwd\r");
  ASSERT_TRUE(client->WaitFor(work + "\r\n")) << client->Seen();
}

TEST_F(StreamTest, ExitStatus130IsLogged) {
  const std::string top = Script("top", "echo READY; exit 130");
  std::vector<std::string> lines;
  std::mutex m;
  common::ScopedLogCapture cap([&](std::string_view l) {
    std::lock_guard lk(m);
    lines.emplace_back(l);
  });
  Start();
  client->Send(top + "\r");
  ASSERT_TRUE(client->WaitFor("READY\r\n")) << client->Seen();
  ExpectBackAtPrompt();
  std::lock_guard lk(m);
  EXPECT_TRUE(Contains(lines, "Command interrupted by user"));
}

TEST_F(StreamTest, ClientEndOfInputEndsTheProgramAndTheSession) {
  const std::string marker = root + "/child-pid";
  const std::string tail = Script("tail", "echo $$ > " + marker + "; echo READY; sleep 600");
  Start();
  client->Send(tail + "\r");
  ASSERT_TRUE(client->WaitFor("READY\r\n")) << client->Seen();
  conn_b()->Close();
  run.join();  // the session ends instead of waiting for the program
  std::ifstream in(marker);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(GroupGone(pid));
}

TEST_F(StreamTest, HelpShowsTheBoxFromAFreshlyCreatedHelpFile) {
  cfg.wisp.help_file = root + "/config/help.json";
  help::testing::ResetForTesting();
  Start();
  client->Send("help cd\r");
  const std::string box = "┃ Usage: cd [dir]" + std::string(90 - 4 - 15, ' ') + " ┃\n";
  ASSERT_TRUE(client->WaitFor(box)) << client->Seen();
  EXPECT_TRUE(std::filesystem::exists(cfg.wisp.help_file));
  help::testing::ResetForTesting();
}

}  // namespace
}  // namespace wisp::testing
