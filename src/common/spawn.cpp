/*
 * Starts child processes with fork and execve. A child's stdio comes from a pseudo-terminal,
 * pipes, /dev/null or the daemon's own descriptors. Spawn builds argv, envp and every descriptor
 * before fork. The child then runs ChildExec, which uses only async-signal-safe calls and reports
 * a failure as (stage, errno) on a close-on-exec pipe. The parent reads that pipe and takes EOF as
 * a successful exec. A Child then owns the pid and the parent-side descriptors; it waits through a
 * pidfd or by polling, signals under mu_ until reaped, and kills and reaps its group on
 * destruction. RaiseOpenFileLimit must run before any thread starts.
 */
#include "common/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <thread>

#include "common/gofmt.h"
#include "common/syserror.h"

namespace common {
namespace {

// Used when the environment has no PATH= entry.
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
// Sleep step for waits when no pidfd could be opened.
constexpr auto kReapPollSlice = std::chrono::milliseconds(10);

// Stages the child reports through the exec-error pipe.
enum : int { kStageSetup = 1, kStageChdir = 2, kStageExec = 3 };

// Closes a descriptor when it goes out of scope unless released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  // Closes the held descriptor before taking over the other's.
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// Moves a descriptor above 0-2 so that the child's dup2 onto 0-2 cannot
// clobber another source descriptor (possible when the daemon runs with a
// standard descriptor closed).
Result<Fd> AboveStdio(int fd, const char* what) {
  // Callers pass the raw result of open or pipe, so a negative value reports that call's errno.
  if (fd < 0) return Fail(Sprintf("%s: %s", what, SysErrorText(errno).c_str()));
  if (fd > 2) return Fd(fd);
  // Gives the lowest free descriptor at 3 or above, close-on-exec. The original is closed either
  // way, and errno is saved first because close may change it.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) return Fail(Sprintf("%s: %s", what, SysErrorText(err).c_str()));
  return Fd(moved);
}

struct Pipe {
  Fd read, write;
};

Result<Pipe> MakePipe(const char* what) {
  int p[2];
  // O_CLOEXEC keeps both ends out of every exec'd program. Both ends go through AboveStdio before
  // either is checked, so one failing still leaves the other closed by its Fd.
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(Sprintf("%s: %s", what, SysErrorText(errno).c_str()));
  Pipe out;
  auto r = AboveStdio(p[0], what);
  auto w = AboveStdio(p[1], what);
  if (!r) return Fail(r.error());
  if (!w) return Fail(w.error());
  out.read = std::move(*r);
  out.write = std::move(*w);
  return out;
}

// execve takes C strings, so an embedded NUL would silently cut the value.
bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Keeps the last entry for every name, at the position of that last entry.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  // Walks backwards so the first sighting of a name is its last entry. {"A=1","B=2","A=3"} keeps
  // A=3 and B=2, which are reversed back to {"B=2","A=3"}. An entry without '=' uses the whole
  // text as its name.
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    auto eq = it->find('=');
    std::string name = eq == std::string::npos ? *it : it->substr(0, eq);
    bool dup = false;
    for (const auto& s : seen) {
      if (s == name) {
        dup = true;
        break;
      }
    }
    if (dup) continue;
    seen.push_back(name);
    out.push_back(*it);
  }
  return {out.rbegin(), out.rend()};
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  // Requires a regular file that access() finds executable.
  return ::access(path.c_str(), X_OK) == 0;
}

// The soft descriptor limit the daemon started with; children get it back.
// Written once before the first thread starts, read only after fork.
struct rlimit g_original_nofile {};
bool g_nofile_raised = false;

// The child side between fork and exec: only async-signal-safe calls, no
// allocation. Reports (stage, errno) through report_fd and exits on failure.
// parent_pid > 0 asks for SIGKILL when the parent dies.
[[noreturn]] void ChildExec(const char* path, char* const* argv, char* const* envp, const char* dir,
                            int slave_fd, const int stdio_src[3], int report_fd, pid_t parent_pid) {
  // Writes the stage and the current errno, then exits with 127. A short write is ignored, because
  // the parent only checks that something arrived.
  auto fail = [&](int stage) {
    int msg[2] = {stage, errno};
    [[maybe_unused]] ssize_t n = ::write(report_fd, msg, sizeof msg);
    ::_exit(127);
  };

  // Fresh signal state: nothing blocked, everything at its default action.
  sigset_t none;
  sigemptyset(&none);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  // Ignored dispositions and the blocked mask survive execve, so both are reset for the new
  // program.
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // PR_SET_PDEATHSIG has effect only if the parent is still alive. The getppid check catches the
  // case where it died between fork and prctl.
  if (parent_pid > 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(kStageSetup);
    // A parent that died before the prctl sends nothing: we have been
    // handed to another process already.
    if (::getppid() != parent_pid) {
      errno = ESRCH;
      fail(kStageSetup);
    }
  }
  // Gives the child back the soft limit the daemon had before RaiseOpenFileLimit.
  if (g_nofile_raised) (void)::setrlimit(RLIMIT_NOFILE, &g_original_nofile);
  // setsid makes the child leader of a new session and process group, so its pid doubles as the
  // group id for kill(-pid). It is also needed before TIOCSCTTY can adopt the slave as controlling
  // terminal.
  if (::setsid() < 0) fail(kStageSetup);
  if (slave_fd >= 0) {
    if (::ioctl(slave_fd, TIOCSCTTY, 0) != 0) fail(kStageSetup);
  }
  // Every source is above 2, so no dup2 overwrites another source. dup2 leaves the new 0-2 without
  // close-on-exec, so they survive exec. A source of -1 keeps the inherited descriptor.
  for (int i = 0; i < 3; i++) {
    if (stdio_src[i] >= 0 && ::dup2(stdio_src[i], i) < 0) fail(kStageSetup);
  }
  // Only 0-2 survive exec; the report pipe must stay open until exec itself.
  if (report_fd > 3) ::close_range(3, static_cast<unsigned>(report_fd - 1), 0);
  ::close_range(static_cast<unsigned>(report_fd + 1), ~0U, 0);
  if (dir != nullptr && ::chdir(dir) != 0) fail(kStageChdir);
  ::execve(path, argv, envp);
  // execve returns only on failure.
  fail(kStageExec);
  ::_exit(127);  // not reached
}

}  // namespace

// Only a soft limit below the hard one is raised; the saved original and the flag are what
// ChildExec restores from.
void RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  g_original_nofile = lim;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) == 0) g_nofile_raised = true;
}

// ---------------------------------------------------------------------------
// ExitStatus

bool ExitStatus::Exited() const { return WIFEXITED(raw); }
// -1 when the process did not exit normally.
int ExitStatus::Code() const { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }
bool ExitStatus::Signaled() const { return WIFSIGNALED(raw); }
int ExitStatus::Signal() const { return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0; }

// A killed process reads "signal: killed" from glibc's "Killed", with its first letter lowered.
// States other than exit or signal show the raw value.
std::string ExitStatus::String() const {
  if (Exited()) return Sprintf("exit status %d", Code());
  if (Signaled()) {
    const char* d = ::sigdescr_np(Signal());
    std::string s = d != nullptr ? d : Sprintf("signal %d", Signal());
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return "signal: " + s + (WCOREDUMP(raw) ? " (core dumped)" : "");
  }
  return Sprintf("exit status unknown (%d)", raw);
}

// ---------------------------------------------------------------------------
// LookPath

Result<std::string> LookPath(const std::string& name, const std::vector<std::string>& env) {
  auto not_found = [&] {
    return Fail("exec: " + Quote(name) + ": executable file not found in $PATH",
                ErrorCode::kNotFound);
  };
  if (name.empty()) return not_found();
  // A name containing '/' is returned as given, without any check.
  if (name.find('/') != std::string::npos) return name;
  std::string path = kDefaultPath;
  for (const auto& e : env) {
    // The last PATH= wins, matching DedupEnv, which keeps the last entry for the child.
    if (e.rfind("PATH=", 0) == 0) path = e.substr(5);  // last one wins, as in the child
  }
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string elem =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Empty and relative elements are skipped. With PATH "/opt/bin::bin:/usr/bin/" and name "ls",
    // it tries "/opt/bin/ls", then "/usr/bin/ls" with no doubled slash.
    if (!elem.empty() && elem[0] == '/') {
      std::string cand = elem + (elem.back() == '/' ? "" : "/") + name;
      if (IsExecutableFile(cand)) return cand;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return not_found();
}

// ---------------------------------------------------------------------------
// Spawn

Result<std::unique_ptr<Child>> Spawn(const SpawnOptions& opts) {
  // Everything the child needs is built here, before fork.
  std::vector<std::string> args =
      opts.args.empty() ? std::vector<std::string>{opts.program} : opts.args;
  // Deduplicated before lookup, so the PATH searched is the one the child receives.
  std::vector<std::string> env = DedupEnv(opts.env);
  for (const auto& a : args) {
    if (HasNul(a)) return Fail("exec: argument contains NUL", ErrorCode::kInvalid);
  }
  for (const auto& e : env) {
    if (HasNul(e)) return Fail("exec: environment variable contains NUL", ErrorCode::kInvalid);
  }
  if (HasNul(opts.dir)) return Fail("exec: directory contains NUL", ErrorCode::kInvalid);
  auto path = LookPath(opts.program, env);
  if (!path) return Fail(path.error());

  // Pointers into args and env, which outlive fork. The child must not allocate, so these arrays
  // are built here.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  Fd master, slave, null_fd;
  Pipe in_pipe, out_pipe, err_pipe;
  int stdio_src[3] = {-1, -1, -1};

  if (opts.pty) {
    // O_NOCTTY keeps the daemon from taking the terminal as its own controlling terminal.
    auto m = AboveStdio(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), "open pty");
    if (!m) return Fail(m.error());
    master = std::move(*m);
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
      return Fail("open pty: " + SysErrorText(errno));
    }
    char name[128];
    if (::ptsname_r(master.get(), name, sizeof name) != 0) {
      return Fail("open pty: " + SysErrorText(errno));
    }
    auto s = AboveStdio(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC), "open pty slave");
    if (!s) return Fail(s.error());
    slave = std::move(*s);
    winsize ws{};
    ws.ws_row = opts.rows;
    ws.ws_col = opts.cols;
    // The size is set on the master before the child starts, so its first read of the window size
    // is already right.
    if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) {
      return Fail("set window size: " + SysErrorText(errno));
    }
    stdio_src[0] = stdio_src[1] = stdio_src[2] = slave.get();
  } else {
    StdioMode modes[3] = {opts.stdin_mode, opts.stdout_mode, opts.stderr_mode};
    Pipe* pipes[3] = {&in_pipe, &out_pipe, &err_pipe};
    const char* names[3] = {"stdin pipe", "stdout pipe", "stderr pipe"};
    for (int i = 0; i < 3; i++) {
      switch (modes[i]) {
        case StdioMode::kNull:
          // One /dev/null descriptor serves every stream set to kNull.
          if (null_fd.get() < 0) {
            auto n = AboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC), "open /dev/null");
            if (!n) return Fail(n.error());
            null_fd = std::move(*n);
          }
          stdio_src[i] = null_fd.get();
          break;
        case StdioMode::kPipe: {
          auto p = MakePipe(names[i]);
          if (!p) return Fail(p.error());
          *pipes[i] = std::move(*p);
          // The child reads the stdin pipe's read end and writes the stdout and stderr pipes'
          // write ends.
          stdio_src[i] = i == 0 ? pipes[i]->read.get() : pipes[i]->write.get();
          break;
        }
        case StdioMode::kInherit:
          stdio_src[i] = -1;  // the child keeps the daemon's descriptor i
          break;
      }
    }
  }

  auto report = MakePipe("exec report pipe");
  if (!report) return Fail(report.error());
  const char* dir = opts.dir.empty() ? nullptr : opts.dir.c_str();
  // Taken before fork so the child can compare it with getppid.
  const pid_t parent_pid = opts.die_with_parent ? ::getpid() : 0;

  pid_t pid = ::fork();
  if (pid < 0) return Fail("fork/exec " + *path + ": " + SysErrorText(errno));
  if (pid == 0) {
    ChildExec(path->c_str(), argv.data(), envp.data(), dir, slave.get(), stdio_src,
              report->write.get(), parent_pid);
  }

  // Parent. Drop the child's ends so that EOF arrives when the child is done.
  report->write = Fd();
  slave = Fd();
  null_fd = Fd();
  in_pipe.read = Fd();
  out_pipe.write = Fd();
  err_pipe.write = Fd();

  // This read ends either when the child writes a report or when exec closes the last write end.
  // That is why the parent's own write end had to be dropped first. A result of 0 means exec
  // succeeded.
  int msg[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(report->read.get(), msg, sizeof msg);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    // The child failed before or at exec and has exited; reap it here.
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    std::string text = SysErrorText(msg[1]);
    // ENOENT from chdir or exec maps to kNotFound, and other errors to kGeneric. Setup failures
    // carry the default code.
    switch (msg[0]) {
      case kStageChdir:
        return Fail("chdir " + opts.dir + ": " + text,
                    msg[1] == ENOENT ? ErrorCode::kNotFound : ErrorCode::kGeneric);
      case kStageExec:
        return Fail("fork/exec " + *path + ": " + text,
                    msg[1] == ENOENT ? ErrorCode::kNotFound : ErrorCode::kGeneric);
      default:
        return Fail("fork/exec " + *path + ": child setup: " + text);
    }
  }

  std::unique_ptr<Child> child(new Child());
  child->pid_ = pid;
  // -1 on old kernels: waits fall back to polling. (glibc 2.36 declares
  // pidfd_open without C linkage, hence the raw system call.)
  child->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // A pidfd landing on 0-2 is moved above them, as with every other descriptor here.
  if (child->pidfd_ >= 0 && child->pidfd_ <= 2) {
    int moved = ::fcntl(child->pidfd_, F_DUPFD_CLOEXEC, 3);
    ::close(child->pidfd_);
    child->pidfd_ = moved;
  }
  if (child->pidfd_ >= 0) ::fcntl(child->pidfd_, F_SETFD, FD_CLOEXEC);
  // Ownership passes to the Child; a stream that was not used stays -1.
  child->pty_fd_ = master.release();
  child->stdin_fd_ = in_pipe.write.release();
  child->stdout_fd_ = out_pipe.read.release();
  child->stderr_fd_ = err_pipe.read.release();
  return child;
}

// ---------------------------------------------------------------------------
// Child

Child::~Child() {
  {
    // Kills the whole process group made by setsid, then blocks until the pid is reaped, so no
    // zombie remains.
    std::lock_guard lk(mu_);
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      int st;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
  }
  for (int fd : {pidfd_, pty_fd_, stdin_fd_, stdout_fd_, stderr_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

// Safe to call again; later calls do nothing.
void Child::CloseStdin() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

// The caller holds mu_. Once reaped_ is set, waitpid is never called again for this pid, whether
// it yielded a status or an error.
bool Child::TryReapLocked() {
  if (reaped_) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  reaped_ = true;
  if (r < 0) {
    // ECHILD: someone else reaped it (SIGCHLD ignored, or a stray waitpid).
    wait_error_ = Error("wait: " + SysErrorText(errno));
  } else {
    status_.raw = st;
  }
  return true;
}

// Returns nullopt on timeout and a failure only when waiting itself failed.
Result<std::optional<ExitStatus>> Child::WaitFor(std::chrono::nanoseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (TryReapLocked()) {
        if (wait_error_) return Fail(*wait_error_);
        return std::optional<ExitStatus>(status_);
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<ExitStatus>();
    // One millisecond is added because the cast truncates: 2.5 ms left becomes 3 ms, so poll does
    // not wake just before the deadline and spin. After any wake-up the loop tries to reap again.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                std::chrono::milliseconds(1);
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      int ms = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
      ::poll(&p, 1, ms);
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, kReapPollSlice));
    }
  }
}

// Like WaitFor without a deadline. With a pidfd it blocks in poll; otherwise it polls every
// kReapPollSlice.
Result<ExitStatus> Child::Wait() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (TryReapLocked()) {
        if (wait_error_) return Fail(*wait_error_);
        return status_;
      }
    }
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, -1);
    } else {
      std::this_thread::sleep_for(kReapPollSlice);
    }
  }
}

Status Child::WaitExited() {
  {
    std::lock_guard lk(mu_);
    if (reaped_) return {};
  }
  siginfo_t info;
  for (;;) {
    // WNOWAIT leaves the child a zombie, so its status stays available to Wait, and its pid cannot
    // be reused before that.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) return {};
    if (errno == EINTR) continue;
    if (errno == ECHILD) return {};  // reaped meanwhile
    return Fail("wait: " + SysErrorText(errno));
  }
}

Status Child::Signal(int sig) {
  // mu_ and the reaped_ check run the same lock as every waitpid here, so no signal is sent to a
  // pid after it has been reaped.
  std::lock_guard lk(mu_);
  if (reaped_) return Fail("process already finished");
  if (::kill(pid_, sig) != 0) return Fail("kill: " + SysErrorText(errno));
  return {};
}

Status Child::KillGroup(int sig) {
  std::lock_guard lk(mu_);
  if (reaped_) return Fail("process already finished");
  // The negative pid reaches the process group that setsid created in the child.
  if (::kill(-pid_, sig) != 0) return Fail("kill: " + SysErrorText(errno));
  return {};
}

Status Child::SetWindowSize(unsigned short rows, unsigned short cols) {
  // Only a child spawned with a pty has a master to resize.
  if (pty_fd_ < 0) return Fail("set window size: no pseudo-terminal");
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(pty_fd_, TIOCSWINSZ, &ws) != 0) {
    return Fail("set window size: " + SysErrorText(errno));
  }
  return {};
}

// ---------------------------------------------------------------------------
// CaptureOutput

Result<std::string> CaptureOutput(SpawnOptions opts) {
  // Stdout is forced to a pipe, stdin and stderr to /dev/null, with no pty.
  opts.pty = false;
  opts.stdin_mode = StdioMode::kNull;
  opts.stdout_mode = StdioMode::kPipe;
  opts.stderr_mode = StdioMode::kNull;
  auto child = Spawn(opts);
  if (!child) return Fail(child.error());
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read((*child)->stdout_fd(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read output: " + SysErrorText(errno));
    // EOF arrives once every holder of the write end has closed it, including any descendants that
    // inherited stdout.
    break;
  }
  auto st = (*child)->Wait();
  if (!st) return Fail(st.error());
  // A non-zero exit or a signal fails with the status text, such as "exit status 1", and the
  // output is dropped.
  if (!st->Success()) return Fail(st->String());
  return out;
}

}  // namespace common
