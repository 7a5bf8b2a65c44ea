/*
 * Checks how Spawn starts child processes and how the parent handles them. It covers the pipes or
 * pty the child gets, its environment, working directory, open descriptors, signal mask and
 * descriptor limit, and that a failed start is reported as an error rather than an exit status. It
 * also covers waiting on, signalling, killing and reaping a child, both directly and when its
 * parent dies. Most tests run `sh -c` scripts built by Sh and read the output back from the
 * child's descriptors or through CaptureOutput.
 */
#include "common/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace common {
namespace {

using namespace std::chrono_literals;

// Children get only the entries listed in `env`, so each test passes this PATH for the commands
// its scripts run, such as cat, ls, grep and sleep.
const std::string kPath = "PATH=/usr/local/bin:/usr/bin:/bin";

// Reads a descriptor until EOF (or EIO, which a pty master reports once the
// slave side is gone).
std::string ReadAll(int fd) {
  // Blocks until the writer side closes, so every process holding it must end or close it first.
  // Only EINTR is retried; EOF and any other error return what has been read.
  std::string out;
  char buf[1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return out;
    }
  }
}

// Reads from a pty master until `want` appears or 10 s pass.
std::string ReadUntil(int fd, const std::string& want) {
  // Polls in 100 ms steps so the deadline is checked at least that often. It stops early on EOF or
  // a read error and returns whatever it gathered, so a failed assertion can print the output.
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (out.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// `args` is the whole argv, so argv[0] "sh" is given explicitly.
SpawnOptions Sh(const std::string& script) {
  SpawnOptions o;
  o.program = "sh";
  o.args = {"sh", "-c", script};
  o.env = {kPath};
  return o;
}

TEST(SpawnTest, PipesCarryStdoutAndStderrSeparately) {
  auto c = Spawn(Sh("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(ReadAll((*c)->stdout_fd()), "out\n");
  EXPECT_EQ(ReadAll((*c)->stderr_fd()), "err\n");
  auto st = (*c)->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Exited());
  EXPECT_EQ(st->Code(), 3);
  EXPECT_EQ(st->String(), "exit status 3");
  EXPECT_EQ((*c)->pty_fd(), -1);
}

// CloseStdin lets cat see EOF and exit, which closes its stdout; without it ReadAll would block
// forever.
TEST(SpawnTest, StdinPipeAndEmptyDefaultStdin) {
  SpawnOptions o = Sh("cat");
  o.stdin_mode = StdioMode::kPipe;
  auto c = Spawn(o);
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(write((*c)->stdin_fd(), "abc", 3), 3);
  (*c)->CloseStdin();
  EXPECT_EQ(ReadAll((*c)->stdout_fd()), "abc");
  // Without a pipe, stdin is /dev/null: a reader sees the end at once.
  auto out = CaptureOutput(Sh("cat; echo done"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "done\n");
}

// A per-process directory name keeps parallel test runs apart. pwd prints a path without symlinks,
// so the expected path is canonicalized.
TEST(SpawnTest, EnvironmentAndDirectoryReachOnlyTheChild) {
  auto tmp = std::filesystem::temp_directory_path() / ("spawn-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(tmp);
  std::string before = std::filesystem::current_path();
  SpawnOptions o = Sh("echo \"$FOO\"; echo \"$BAR\"; pwd");
  o.env = {kPath, "FOO=one", "BAR=x", "FOO=two"};  // the last FOO wins
  o.dir = tmp.string();
  auto out = CaptureOutput(o);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, "two\nx\n" + std::filesystem::canonical(tmp).string() + "\n");
  // chdir and the environment reach only the child: this process's directory is unchanged and it
  // has no FOO.
  EXPECT_EQ(std::filesystem::current_path().string(), before);
  EXPECT_EQ(getenv("FOO"), nullptr);
  // A child without an environment gets an empty one.
  o.env.clear();
  // With an empty environment the program is named by its absolute path rather than looked up
  // through PATH.
  o.program = "/bin/sh";
  o.args = {"sh", "-c", "echo \"[$FOO]\""};
  out = CaptureOutput(o);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "[]\n");
  std::filesystem::remove_all(tmp);
}

// One way for a start to fail, with the error text and ErrorCode that Spawn is expected to return.
struct FailCase {
  const char* name;
  std::string program;
  std::string dir;
  std::string want;
  ErrorCode code;
};

TEST(SpawnTest, StartFailuresAreErrorsNotExitCodes) {
  auto tmp = std::filesystem::temp_directory_path() / ("spawn-noexec-" + std::to_string(getpid()));
  {
    // The file is created with mode 0644 and no execute bit, which gives the "permission denied"
    // case. O_CLOEXEC keeps this descriptor out of any child.
    int fd = open(tmp.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  const FailCase cases[] = {
      {"missing path", "/nonexistent/prog", "",
       "fork/exec /nonexistent/prog: no such file or directory", ErrorCode::kNotFound},
      {"not in PATH", "no-such-program-xyz", "",
       "exec: \"no-such-program-xyz\": executable file not found in $PATH", ErrorCode::kNotFound},
      {"not executable", tmp.string(), "", "fork/exec " + tmp.string() + ": permission denied",
       ErrorCode::kGeneric},
      {"missing directory", "/bin/true", "/nonexistent-dir",
       "chdir /nonexistent-dir: no such file or directory", ErrorCode::kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions o;
    o.program = c.program;
    o.env = {kPath};
    o.dir = c.dir;
    auto r = Spawn(o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_EQ(r.error().Code(), c.code);
  }
  std::filesystem::remove(tmp);
}

// `leaky` is opened without O_CLOEXEC, so only Spawn's own handling can keep it from the child.
// `$$` is the shell, so ls lists the shell's descriptors, not its own.
TEST(SpawnTest, ChildSeesOnlyStandardDescriptors) {
  // A descriptor the daemon left inheritable must still not reach the child.
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  auto out = CaptureOutput(Sh("ls /proc/$$/fd"));
  close(leaky);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, "0\n1\n2\n");
}

// The daemon blocks its stop signals and ignores SIGPIPE; a child gets
// neither.
TEST(SpawnTest, SignalMaskAndDispositionsAreReset) {
  // Blocks three stop signals and ignores SIGPIPE just for the spawn, then puts both back so later
  // tests run with the usual signal state. grep reads its own status after two execs, so zero
  // masks mean the mask and ignore set were reset for the child.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  auto out = CaptureOutput(Sh("grep -E '^Sig(Blk|Ign)' /proc/self/status"));
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// In pty mode stdout_fd is -1 because output comes through the pty master. The pty turns "\n" into
// "\r\n", hence "33 101\r\n". Opening /dev/tty works only if the pty is the controlling terminal.
// `read line` holds the script until the newline written after SetWindowSize, so the second `stty
// size` shows the new 24 80.
TEST(SpawnTest, PtyIsControllingTerminalWithWindowSize) {
  SpawnOptions o = Sh("stty size; exec 3</dev/tty && echo has-tty; read line; stty size");
  o.pty = true;
  o.rows = 33;
  o.cols = 101;
  auto c = Spawn(o);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ASSERT_GE((*c)->pty_fd(), 0);
  EXPECT_EQ((*c)->stdout_fd(), -1);
  std::string first = ReadUntil((*c)->pty_fd(), "has-tty");
  EXPECT_NE(first.find("33 101\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("has-tty"), std::string::npos) << first;
  ASSERT_TRUE((*c)->SetWindowSize(24, 80));
  ASSERT_EQ(write((*c)->pty_fd(), "\n", 1), 1);
  std::string second = ReadUntil((*c)->pty_fd(), "24 80");
  EXPECT_NE(second.find("24 80"), std::string::npos) << second;
  auto st = (*c)->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Success());
}

// The background sleep stays in the shell's process group and keeps stdout open. WaitFor returns
// an expected holding an optional that is empty while the child runs and holds the status once it
// has ended.
TEST(SpawnTest, KillGroupEndsTheWholeGroup) {
  auto c = Spawn(Sh("sleep 100 & sleep 100; wait"));
  ASSERT_TRUE(c.has_value());
  auto early = (*c)->WaitFor(10ms);
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->has_value());  // still running
  ASSERT_TRUE((*c)->KillGroup(SIGKILL));
  auto st = (*c)->WaitFor(20s);
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->has_value());
  EXPECT_TRUE((*st)->Signaled());
  EXPECT_EQ((*st)->Signal(), SIGKILL);
  EXPECT_EQ((*st)->String(), "signal: killed");
  // Every member got the signal, so the stdout pipe reaches EOF.
  EXPECT_EQ(ReadAll((*c)->stdout_fd()), "");
  // A reaped child is never signalled again.
  auto again = (*c)->Signal(SIGTERM);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "process already finished");
}

// Destroying the Spawn result at the end of this block kills and reaps the child. waitpid then
// fails with ECHILD instead of finding a zombie.
TEST(SpawnTest, DestructorKillsAndReapsARunningChild) {
  pid_t pid;
  {
    auto c = Spawn(Sh("sleep 100"));
    ASSERT_TRUE(c.has_value());
    pid = (*c)->pid();
  }
  // Reaped: the pid no longer names our child.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A process that spawns a long sleep, with or without die_with_parent, and
// is then killed as a crashed daemon would be. This test process adopts the
// orphan (as a subreaper) and sees how it ended: killed with its parent, or
// still running under its new parent.
TEST(SpawnTest, DieWithParentEndsTheChildWithTheProcessThatStartedIt) {
  // As a subreaper, this process adopts the orphaned sleeper and can wait on it. Reset clears the
  // flag even when an ASSERT leaves the test early.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Reset {
    ~Reset() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } reset;
  for (const bool die : {true, false}) {
    SCOPED_TRACE(die ? "die_with_parent" : "without die_with_parent");
    int report[2];
    // O_CLOEXEC: the forked spawner keeps the write end but the exec'd sleep does not, so it
    // cannot hold the pipe open.
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t spawner = fork();
    ASSERT_GE(spawner, 0);
    if (spawner == 0) {
      SpawnOptions o;
      o.program = "sleep";
      o.args = {"sleep", "600"};
      o.env = {kPath};
      o.die_with_parent = die;
      auto c = Spawn(o);
      // -1 tells the test that Spawn failed. pause keeps the spawner alive until the test kills
      // it.
      pid_t pid = c ? (*c)->pid() : -1;
      [[maybe_unused]] ssize_t n = write(report[1], &pid, sizeof pid);
      for (;;) pause();  // killed by the test
    }
    // Closing the write end here lets read return 0 if the spawner dies without writing, instead
    // of blocking.
    close(report[1]);
    pid_t sleeper = -1;
    const ssize_t got = read(report[0], &sleeper, sizeof sleeper);
    close(report[0]);
    // The spawner is killed and reaped before `got` is checked, so a failed ASSERT does not leave
    // it behind.
    ASSERT_EQ(kill(spawner, SIGKILL), 0);
    int st = 0;
    ASSERT_EQ(waitpid(spawner, &st, 0), spawner);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof sleeper));
    ASSERT_GT(sleeper, 0) << "spawn failed";
    if (die) {
      // Adopted by this process; the signal came as its parent died.
      ASSERT_EQ(waitpid(sleeper, &st, 0), sleeper);
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
    } else {
      // WNOHANG returning 0 means the sleeper is still running. It is then killed and reaped so it
      // does not outlive the test.
      EXPECT_EQ(waitpid(sleeper, &st, WNOHANG), 0) << "the orphan should still run";
      kill(sleeper, SIGKILL);
      EXPECT_EQ(waitpid(sleeper, &st, 0), sleeper);
    }
  }
}

// On a non-zero exit CaptureOutput returns only an error with the status text; the "partial"
// output is not returned.
TEST(CaptureOutputTest, ReportsFailureStatus) {
  auto ok = CaptureOutput(Sh("printf abc"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "abc");
  auto bad = CaptureOutput(Sh("echo partial; exit 2"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "exit status 2");
}

// The soft limit is lowered to 256 and then raised to the hard limit, yet the child must still see
// 256. The test is skipped when the hard limit is 256 or less, since the raise could not then be
// told apart.
TEST(SpawnTest, RaisedDescriptorLimitIsNotPassedToChildren) {
  struct rlimit lim {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max <= 256) GTEST_SKIP() << "hard descriptor limit too low";
  lim.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);

  RaiseOpenFileLimit();
  struct rlimit now {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, lim.rlim_max);
  auto out = CaptureOutput(Sh("ulimit -n"));
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, "256\n");
}

}  // namespace
}  // namespace common
