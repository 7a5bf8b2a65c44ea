// Child processes: the one way the daemon starts programs.
//
// Everything the child needs (argument vector, environment, working
// directory, program path) is built in the parent and handed to the child
// explicitly; the daemon itself never calls chdir or setenv, so sessions with
// different directories and environments do not disturb each other.
//
// The child runs in a new session (setsid), so it and everything it starts
// form one process group that KillGroup() ends together. It sees only
// descriptors 0-2: standard input, output and error come from /dev/null,
// pipes to the parent, the parent's own descriptors, or a new
// pseudo-terminal that also becomes its controlling terminal. Signal
// dispositions and the signal mask are reset in the child, so a daemon that
// blocks SIGINT/SIGTERM for its own signal wait does not pass that on.
//
// A failure to start (program not found, exec or chdir refused) is reported
// by Spawn as an Error; it never shows up as a child that exits with 127.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace common {

enum class StdioMode {
  kNull,     // /dev/null
  kPipe,     // a pipe whose other end the Child holds
  kInherit,  // the daemon's own descriptor
};

// Raises the daemon's soft limit on open descriptors to its hard limit (as
// Go's runtime does at start): every connection holds one, and the
// connection caps allow more than the usual 1024. Children started by Spawn
// get the limit back that the daemon started with, so programs that still use
// select() see what they expect. Call once, before the first thread starts.
void RaiseOpenFileLimit();

struct SpawnOptions {
  // The program. A name without "/" is looked up in the PATH entry of `env`
  // (relative and empty PATH elements are skipped, so a program is never
  // picked up from the working directory by accident); without a PATH entry
  // the search path is "/usr/local/bin:/usr/bin:/bin".
  std::string program;
  // argv, argv[0] included; empty means { program }.
  std::vector<std::string> args;
  // The child's whole environment as "NAME=value" entries. When a name occurs
  // more than once the child gets only its last value.
  std::vector<std::string> env;
  // Working directory of the child; empty means the daemon's own.
  std::string dir;

  // With a pseudo-terminal, standard input, output and error are its slave
  // side (the modes below are ignored) and the Child holds the master.
  bool pty = false;
  unsigned short rows = 24;
  unsigned short cols = 80;

  StdioMode stdin_mode = StdioMode::kNull;
  StdioMode stdout_mode = StdioMode::kPipe;
  StdioMode stderr_mode = StdioMode::kPipe;

  // The child is killed (SIGKILL) when the daemon dies, whatever way it
  // dies (a crash, SIGKILL), instead of running on under init. For helpers
  // whose answer only the daemon wants. The kernel sends the signal when the
  // thread that called Spawn ends, so set it only where that thread owns
  // the Child until the child is reaped. A set-user-ID program loses it at
  // exec.
  bool die_with_parent = false;
};

// How a child ended (a waitpid status).
struct ExitStatus {
  int raw = 0;

  bool Exited() const;
  // Exit code, or -1 when the child was killed by a signal.
  int Code() const;
  bool Signaled() const;
  int Signal() const;  // 0 unless Signaled()
  bool Success() const { return Exited() && Code() == 0; }
  // "exit status 1", "signal: killed" (the texts the daemon logs).
  std::string String() const;
};

// A started child process. Owns the pid until it is reaped and every
// parent-side descriptor (pty master, pipe ends), closing them on
// destruction. If the child has not been reaped when the Child is destroyed,
// its whole process group is killed with SIGKILL and the child reaped, so no
// program outlives the session that started it and no zombie is left.
//
// Thread safety: Wait, WaitFor, Signal, KillGroup and SetWindowSize may be
// called from several threads at once; the pid is never signalled after it
// has been reaped (it could belong to another process by then). The
// descriptors may be read and written by other threads while the Child
// lives; they are closed only by CloseStdin() and the destructor.
class Child {
 public:
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Parent-side descriptors; -1 when not in use.
  int pty_fd() const { return pty_fd_; }
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }

  // Closes the write end of the stdin pipe (the child then reads EOF).
  // Must not race with writers of stdin_fd().
  void CloseStdin();

  // Blocks until the child has ended and returns how it ended.
  Result<ExitStatus> Wait();
  // Blocks until the child has ended without reaping it: until Wait reaps
  // it, its pid stays reserved, so KillGroup can still end programs it left
  // behind in its process group. Must not race with Wait/WaitFor.
  Status WaitExited();
  // Like Wait, but gives up after `timeout` and returns nullopt then.
  Result<std::optional<ExitStatus>> WaitFor(std::chrono::nanoseconds timeout);

  // Sends sig to the child alone / to its whole process group. Both fail
  // with "process already finished" once the child has been reaped.
  Status Signal(int sig);
  Status KillGroup(int sig);

  // Sets the pseudo-terminal's window size (pixel sizes 0).
  Status SetWindowSize(unsigned short rows, unsigned short cols);

 private:
  friend Result<std::unique_ptr<Child>> Spawn(const SpawnOptions& opts);
  Child() = default;
  // Reaps without blocking when the child has ended; needs mu_.
  bool TryReapLocked();

  pid_t pid_ = -1;       // the child; also its process group id
  int pidfd_ = -1;       // readable once the child has ended; -1 if unavailable
  int pty_fd_ = -1;      // pseudo-terminal master
  int stdin_fd_ = -1;    // write end of the child's stdin pipe
  int stdout_fd_ = -1;   // read end of the child's stdout pipe
  int stderr_fd_ = -1;   // read end of the child's stderr pipe
  std::mutex mu_;        // guards reaped_, status_, wait_error_ and every use of pid_ for signals
  bool reaped_ = false;  // waitpid has collected the child
  ExitStatus status_;    // valid once reaped_ and !wait_error_
  std::optional<Error> wait_error_;  // set when the child could not be waited for
};

// Starts a child as described by opts.
Result<std::unique_ptr<Child>> Spawn(const SpawnOptions& opts);

// Runs a child with stdout to a pipe and stdin/stderr from/to /dev/null
// (whatever opts says about them), collects its standard output and waits for
// it. A child that does not exit with status 0 fails with the status text
// ("exit status 2").
Result<std::string> CaptureOutput(SpawnOptions opts);

// Resolves a program name the way Spawn does; fails with kNotFound and
// `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(const std::string& name, const std::vector<std::string>& env);

}  // namespace common
