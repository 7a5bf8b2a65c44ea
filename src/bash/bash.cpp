#include "bash/bash.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <future>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "bash/internal.h"
#include "common/event_fd.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/screen_line.h"
#include "common/spawn.h"
#include "common/syserror.h"
#include "common/winch.h"
#include "network/network.h"
#include "validation/validation.h"

namespace bash {
namespace {

using common::EventFd;
using common::WinchSubscription;

using namespace std::chrono_literals;

constexpr size_t kBufSize = 4096;
constexpr unsigned short kRows = 24;
constexpr unsigned short kCols = 80;
// How long Ctrl-D has to reach bash before the terminal is closed.
constexpr auto kCtrlDGrace = 100ms;
// How long bash (and whatever it runs) gets to leave before the process
// group is killed.
constexpr auto kReapGrace = 2s;
// How long the input pump gets to notice the end of the session before the
// connection is shut down under it (a frame arriving half-way keeps a read
// waiting past its deadline).
constexpr auto kInputStopGrace = 1s;

constexpr std::string_view kSpace = " \t\n\v\f\r";

// The running part of one session: the two pumps between the client's
// stream and the pseudo-terminal. The terminal itself stays with the Child,
// which outlives both pumps; "closing the terminal" from a pump is a hang-up
// request that the owner carries out once both pumps have stopped.
class Bridge {
 public:
  Bridge(common::Conn& conn, StreamSession& session, const std::string& username,
         const std::string& clientAddr, std::chrono::nanoseconds idle,
         std::chrono::nanoseconds warning, const settings::Settings& settings, int pty, pid_t shell)
      : conn_(conn),
        session_(session),
        username_(username),
        clientAddr_(clientAddr),
        idle_(idle),
        warning_(warning),
        settings_(settings),
        pty_(pty),
        shell_(shell) {}

  bool ok() const { return hangup_.ok(); }

  void OutputPump();
  void InputPump();

  // Ends the input pump once the output side is done: the stop flag is set
  // before the deadline moves, and the pump checks the flag after setting
  // its own deadline, so one of the two always sees the other.
  void StopInput() {
    stopInput_.store(true);
    hangup_.Signal();
    conn_.SetReadDeadline(std::chrono::steady_clock::now());
  }

  // The output pump stopped because the terminal had ended on its own
  // (every process on it gone), not because a pump asked for a hang-up.
  bool TerminalEnded() const { return terminalEnded_.load(); }

 private:
  void writeClient(std::string_view data) {
    std::lock_guard lk(screenMu_);
    (void)writeScreen(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // One write to the client, with the screen line following it; needs
  // screenMu_.
  common::Result<size_t> writeScreen(std::span<const uint8_t> data) {
    auto w = session_.WriteStream(conn_, data);
    line_.Feed(data);
    return w;
  }
  void refuse(const std::string& name);
  void writeTerminal(std::string_view data);

  common::Conn& conn_;
  StreamSession& session_;
  const std::string& username_;
  const std::string& clientAddr_;
  const std::chrono::nanoseconds idle_;
  const std::chrono::nanoseconds warning_;
  const settings::Settings& settings_;
  const int pty_;      // master side, non-blocking; owned by the Child
  const pid_t shell_;  // bash, the leader of its own process group

  // Both pumps write to the client; the line its screen shows last is kept
  // with each write, under screenMu_, so a refusal is placed by the bytes
  // that really went before it.
  std::mutex screenMu_;
  common::ScreenLine line_;

  EventFd hangup_;                      // the session is ending: pumps stop
  std::atomic<bool> stopInput_{false};  // the owner has stopped the input pump
  std::atomic<bool> terminalEnded_{false};
};

// Errors are ignored, as bash would not see the bytes anyway; a hang-up
// abandons a write that waits for room.
void Bridge::writeTerminal(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(pty_, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p[2] = {{pty_, POLLOUT, 0}, {hangup_.fd(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (hangup_.IsSignalled()) return;
      continue;
    }
    return;
  }
}

void Bridge::OutputPump() {
  uint8_t buf[kBufSize];
  // Reads are tried first and wait in poll only when the terminal has
  // nothing to give.
  bool wait = false;
  for (;;) {
    if (wait) {
      pollfd p[2] = {{pty_, POLLIN, 0}, {hangup_.fd(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        common::Logf("Error reading from PTY: %s", common::SysErrorText(errno).c_str());
        break;
      }
      if (hangup_.IsSignalled()) break;
      if (p[0].revents == 0) continue;
    }
    if (hangup_.IsSignalled()) break;
    ssize_t n = ::read(pty_, buf, sizeof buf);
    wait = n < 0 && errno == EAGAIN;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // EIO is how a pseudo-terminal master reports that no process holds
      // the other side any more: the end of the terminal's output.
      if (errno == EIO) {
        terminalEnded_.store(true);
      } else {
        common::Logf("Error reading from PTY: %s", common::SysErrorText(errno).c_str());
      }
      break;
    }
    if (n == 0) {
      terminalEnded_.store(true);
      break;
    }
    std::unique_lock lk(screenMu_);
    auto w = writeScreen(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
    lk.unlock();
    if (!w) {
      common::Logf("Error writing to client: %s", w.error().Text().c_str());
      break;
    }
  }
  // Leave the client's cursor at the start of a line.
  bool midLine = false;
  {
    std::lock_guard lk(screenMu_);
    midLine = !line_.Text().empty();
  }
  if (midLine) writeClient("\r\n");
}

// The refusal goes to the client alone: bash never sees the line, so its
// line editor still believes its cursor stands where it was. At bash's own
// prompt (bash holds the terminal) the message takes the place of the screen
// line, which is then drawn again under it, cursor and all, so the prompt
// and whatever was typed before the refused keys stand on a fresh line
// where bash's next redraws land. Under a program that holds the terminal
// (a full-screen one draws anywhere on it) the message alone is written, as
// it comes. Each part is a write of its own: the message stays one write.
void Bridge::refuse(const std::string& name) {
  const std::string message = common::Sprintf("Command not allowed: %s\r\n", name.c_str());
  const auto bytes = [](std::string_view text) {
    return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  };
  std::lock_guard lk(screenMu_);
  const std::string line = line_.Text();
  const bool atPrompt = !line.empty() && ::tcgetpgrp(pty_) == shell_;
  if (atPrompt) (void)writeScreen(bytes("\r\x1b[K"));
  (void)writeScreen(bytes(message));
  if (atPrompt) (void)writeScreen(bytes(line));
}

void Bridge::InputPump() {
  bool warned = false;
  uint8_t buf[kBufSize];
  const int64_t idleMinutes = settings_.server.idle_timeout_minutes;
  const int64_t warnSeconds = settings_.timeouts.warning_period_seconds;
  // The DEBUG lines come once per chunk read, so without debug they would
  // show when and how many keys a user types (a password's length in sudo).
  const bool debug = settings_.debug;
  while (!stopInput_.load()) {
    const auto wait = warned ? warning_ : idle_;
    if (debug) {
      const std::string shown = common::FormatTime(std::chrono::system_clock::now() + wait);
      if (warned) {
        common::Logf("🔍 DEBUG - Warning mode - setting read deadline to: %s", shown.c_str());
      } else {
        common::Logf("🔍 DEBUG - Setting read deadline to: %s", shown.c_str());
      }
    }
    conn_.SetReadDeadline(std::chrono::steady_clock::now() + wait);
    if (stopInput_.load()) break;
    auto r = session_.ReadStream(conn_, std::span<uint8_t>(buf, sizeof buf));
    conn_.ClearReadDeadline();
    if (stopInput_.load()) break;

    if (!r) {
      const common::Error& err = r.error();
      if (debug) common::Logf("🔍 DEBUG - Read error: %s", err.Text().c_str());
      if (network::ClassifyReadError(err) == network::ReadFailure::kTimeout) {
        if (debug) {
          common::Logf("🔍 DEBUG - Timeout detected! warningGiven: %s", warned ? "true" : "false");
        }
        if (!warned) {
          if (debug) common::Log("🔍 DEBUG - Entering warning mode");
          common::Logf("[TIMEOUT] %lldm idle timeout triggered for bash user %s (%s)",
                       static_cast<long long>(idleMinutes), username_.c_str(), clientAddr_.c_str());
          writeClient("\r\n" + settings::TimeoutWarningText(settings_) + "\r\n");
          warned = true;
          continue;
        }
        if (debug) common::Log("🔍 DEBUG - Timeout after warning, terminating session");
        common::Logf("[TIMEOUT] Bash session terminated for %s (%s) after %lldm+%llds inactivity",
                     username_.c_str(), clientAddr_.c_str(), static_cast<long long>(idleMinutes),
                     static_cast<long long>(warnSeconds));
        writeClient("\r\n" + settings_.ui.session_terminated + "\r\n");
        hangup_.Signal();
        return;
      }
      // Nothing else is retried: a broken stream would fail the same way at
      // every later read.
      if (!err.Is(common::ErrorCode::kEndOfStream) && !err.Is(common::ErrorCode::kClosed)) {
        common::Logf("[SHELL] Error reading from client: %s", err.Text().c_str());
      }
      hangup_.Signal();
      return;
    }

    if (warned && debug) common::Log("🔍 DEBUG - Activity detected, clearing warning mode");
    warned = false;
    const size_t n = *r;
    if (n == 0) continue;
    if (debug) common::Logf("🔍 DEBUG - Read %zu bytes from client", n);

    auto clean = validation::Sanitize(std::string_view(reinterpret_cast<const char*>(buf), n),
                                      validation::BashInputOptions, "bash input");
    if (!clean) {
      common::Logf("Invalid input rejected: %s", clean.error().Error().c_str());
      writeClient("\x07");
      continue;
    }
    const std::string& chunk = *clean;

    if (chunk.size() == 1) {
      switch (static_cast<uint8_t>(chunk[0])) {
        case 0x03:
          writeClient("^C\n");
          writeTerminal("\x03");
          continue;
        case 0x04:
          writeTerminal("\x04");
          std::this_thread::sleep_for(kCtrlDGrace);
          hangup_.Signal();
          return;
        case 0x08:
        case 0x7F:
          writeTerminal("\x08");
          continue;
        case 0x0A:
        case 0x0D:
          writeTerminal("\r");
          continue;
        case 0x0C:
          writeTerminal("\x0c");
          continue;
        default:
          break;
      }
    }

    if (auto name = pastedCommand(chunk);
        name && !name->empty() && !settings_.bash.allowed_commands.empty() &&
        !isCommandAllowed(*name, settings_.bash.allowed_commands)) {
      refuse(*name);
      continue;
    }
    writeTerminal(chunk);
  }
}

// Removes the rc file on every way out of the session.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() { ::unlink(path_.c_str()); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

void WriteText(common::Conn& conn, StreamSession& session, const std::string& text) {
  (void)session.WriteStream(conn,
                            std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Keeps the terminal at 24x80 whenever the daemon is told of a window change;
// no window size ever comes from the client.
void WatchWindowSize(WinchSubscription& winch, const EventFd& stop, common::Child& child) {
  for (;;) {
    pollfd p[2] = {{winch.fd(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stop.IsSignalled()) return;
    if (p[0].revents != 0) {
      winch.Drain();
      (void)child.SetWindowSize(kRows, kCols);
    }
  }
}

// Ends bash and everything in its process group: a hang-up first (what
// closing the terminal would send; bash passes it on to its jobs), then,
// after a grace period, SIGKILL.
void Reap(common::Child& child, bool terminalEnded) {
  if (terminalEnded) {
    auto st = child.WaitFor(kReapGrace);
    if (!st || st->has_value()) return;
  }
  (void)child.KillGroup(SIGHUP);
  auto st = child.WaitFor(kReapGrace);
  if (!st || st->has_value()) return;
  (void)child.KillGroup(SIGKILL);
  (void)child.Wait();
}

}  // namespace

bool isCommandAllowed(std::string_view name, const std::vector<std::string>& allowed) {
  for (const auto& a : allowed) {
    if (a == name) return true;
  }
  return false;
}

std::optional<std::string> pastedCommand(std::string_view chunk) {
  if (chunk.find_first_of("\r\n") == std::string_view::npos) return std::nullopt;
  size_t start = chunk.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return std::string();
  size_t end = chunk.find_first_of(kSpace, start);
  std::string_view word = chunk.substr(start, end == std::string_view::npos ? end : end - start);
  if (auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  return std::string(word);
}

common::Status RunBashShell(common::Conn& conn, StreamSession& session, const std::string& username,
                            const std::string& clientAddr, std::chrono::nanoseconds idleTimeout,
                            const std::string& protocolMode, const settings::Settings& settings,
                            const Options& opts) {
  if (settings.debug) {
    common::Logf("🔍 DEBUG - RunBashShell started with idleTimeout: %s",
                 common::FormatDuration(idleTimeout).c_str());
  }

  // Every way bash can fail to start: the client is told what the bridge's
  // texts say, the operator gets one line naming the user and the reason,
  // and the caller gets the reason for the session's record.
  const auto notStarted = [&](const std::string& shownUser, const std::string& reason,
                              const std::string& clientText) -> common::Status {
    common::Logf("[SHELL] Bash session not started for user %s (%s): %s", shownUser.c_str(),
                 clientAddr.c_str(), reason.c_str());
    WriteText(conn, session, clientText);
    return common::Fail(reason);
  };

  // The name becomes a path component, a quoted word of the rc file and part
  // of log lines; the main port has checked it, this keeps the bridge safe on
  // its own (and the log shows it quoted, control bytes escaped).
  if (!validation::ValidateUsername(username)) {
    return notStarted(common::Quote(username), "invalid username",
                      "Error setting up shell environment: invalid username\r\n");
  }

  const std::vector<std::string> daemonEnv = opts.environ ? *opts.environ : DaemonEnviron();
  auto homeDir = getUserHomeDir(username, EnvValue(daemonEnv, "HOME"));
  if (!homeDir) {
    const std::string& why = homeDir.error().Text();
    return notStarted(username, why,
                      common::Sprintf("Error setting up shell environment: %s\r\n", why.c_str()));
  }
  const std::string home = *homeDir;
  const std::string host = shortHostName();
  std::string tempDir = opts.temp_dir ? *opts.temp_dir : EnvValue(daemonEnv, "TMPDIR");
  if (tempDir.empty()) tempDir = "/tmp";

  auto rc = createTempBashrc(username, home, host, settings, tempDir);
  if (!rc) {
    const std::string& why = rc.error().Text();
    return notStarted(username, why,
                      common::Sprintf("Error setting up shell environment: %s\r\n", why.c_str()));
  }
  RemoveOnExit removeRc(*rc);

  BannerTexts texts;
  if (auto b = BashBanner(protocolMode)) {
    texts = *b;
  } else {
    common::Logf("Warning: Failed to get bash banner: %s", b.error().Text().c_str());
    texts = FallbackBannerTexts(protocolMode);
  }
  WriteText(conn, session, welcomeText(settings.ui.bash_welcome_header, username, host, texts));

  common::SpawnOptions so;
  so.program = "/bin/bash";
  so.args = {"/bin/bash", "--rcfile", *rc, "-i"};
  so.env = childEnv(username, home, clientAddr, conn.LocalAddr(), protocolMode, daemonEnv);
  so.dir = home;
  so.pty = true;
  so.rows = kRows;
  so.cols = kCols;
  auto spawned = common::Spawn(so);
  if (!spawned) {
    const std::string& why = spawned.error().Text();
    return notStarted(username, "start PTY: " + why,
                      common::Sprintf("Error starting PTY: %s\r\n", why.c_str()));
  }
  // Spawn sets the size before bash starts; no second ioctl that could undo
  // a size the rc file or the shell set meanwhile.
  std::unique_ptr<common::Child> child = std::move(*spawned);
  const int pty = child->pty_fd();
  ::fcntl(pty, F_SETFL, ::fcntl(pty, F_GETFL) | O_NONBLOCK);

  const std::chrono::nanoseconds warning =
      opts.warning_period ? *opts.warning_period
                          : std::chrono::seconds(settings.timeouts.warning_period_seconds);
  Bridge bridge(conn, session, username, clientAddr, idleTimeout, warning, settings, pty,
                child->pid());
  if (!bridge.ok()) {
    Reap(*child, false);
    return notStarted(username, "start PTY: cannot create event descriptor",
                      "Error starting PTY: cannot create event descriptor\r\n");
  }

  common::Status failure;  // the pumps could not be started
  try {
    auto winch = WinchSubscription::Subscribe();
    EventFd watcherStop;
    // A thread that cannot be started ends the session: the ones already
    // running are told to stop, so every join returns.
    auto start = [&](auto fn) {
      try {
        return std::jthread(common::CarryLogSilence(std::move(fn)));
      } catch (...) {
        bridge.StopInput();
        watcherStop.Signal();
        throw;
      }
    };
    std::jthread watcher;
    if (winch && watcherStop.ok()) {
      watcher = start([&] { WatchWindowSize(*winch, watcherStop, *child); });
    }

    std::promise<void> inputDone;
    auto inputStopped = inputDone.get_future();
    std::jthread output = start([&] { bridge.OutputPump(); });
    std::jthread input = start([&] {
      bridge.InputPump();
      inputDone.set_value();
    });

    output.join();
    bridge.StopInput();
    if (inputStopped.wait_for(kInputStopGrace) != std::future_status::ready) conn.Shutdown();
    input.join();
    conn.ClearReadDeadline();  // the wake-up deadline is no business of the caller's

    watcherStop.Signal();
    if (watcher.joinable()) watcher.join();
  } catch (const std::exception& e) {  // the threads that started have stopped
    conn.ClearReadDeadline();
    common::Logf("[SHELL] Bash session for %s (%s) cannot run: %s", username.c_str(),
                 clientAddr.c_str(), e.what());
    failure = common::Fail(std::string("cannot run: ") + e.what());
  }

  Reap(*child, bridge.TerminalEnded());
  child.reset();  // closes the terminal
  common::Logf("[SHELL] Bash session ended for user %s (%s)", username.c_str(), clientAddr.c_str());
  return failure;
}

}  // namespace bash
