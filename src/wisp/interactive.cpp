// Full-screen programs (editors, pagers, monitors) on a pseudo-terminal of
// 24 rows and 80 columns, pumped to and from the client's stream until the
// program ends, the user presses Ctrl-C or Ctrl-D, or the client goes away.
//
// The session task holds the shell lock for the whole run and only waits;
// four helper threads do the work: the two pumps, a waiter for the program's
// exit and a window-size watcher. All of them are joined before the run
// returns. The run is over once the "done" signal is raised (by either pump
// or by the program's exit); raising it also moves the client connection's
// read deadline into the past, which wakes the client pump without taking a
// byte of input that is meant for the shell.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/event_fd.h"
#include "common/log.h"
#include "common/spawn.h"
#include "common/syserror.h"
#include "common/winch.h"
#include "network/network.h"
#include "wisp/internal.h"
#include "wisp/wisp.h"

namespace wisp {

namespace {

constexpr unsigned short kRows = 24;
constexpr unsigned short kCols = 80;
constexpr size_t kTerminalChunk = 32768;
constexpr size_t kClientChunk = 4096;
constexpr auto kCtrlDGrace = std::chrono::milliseconds(100);
constexpr auto kReturnPause = std::chrono::milliseconds(100);
// A program killed in mid-run never switches off the terminal modes it set:
// the client would stay on the alternate screen, the cursor would stay
// hidden, the arrow keys would send ESC O sequences the editor does not know,
// and mouse reports and bracketed-paste markers would arrive as typed text.
// Each of these resets is harmless when the mode is off.
constexpr std::string_view kResetTerminalModes =
    "\033[?1049l\033[?25h\033[?1l\033>\033[?1000l\033[?1002l\033[?1003l\033[?1006l"
    "\033[?2004l";

// One run's shared state.
struct PtyRun {
  PtyRun(common::Conn& c, common::Child& ch) : conn(c), child(ch) {}

  common::Conn& conn;
  common::Child& child;
  common::EventFd doneFd;  // readable once the run is over

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;    // guarded by mu
  bool exited = false;  // the program has ended, not yet reaped; guarded by mu

  // Raises the done signal once.
  void Finish() {
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
    }
    doneFd.Signal();
    // Wake the client pump: a read whose deadline has passed fails at once
    // and leaves unread input where it is.
    conn.SetReadDeadline(std::chrono::steady_clock::now());
    cv.notify_all();
  }
  bool IsDone() {
    std::lock_guard lk(mu);
    return done;
  }
};

bool isClosedText(const std::string& text) {
  return text.find("input/output error") != std::string::npos ||
         text.find("file already closed") != std::string::npos;
}

// Writes all of data to the terminal; fails with the errno text.
common::Status writeTerminal(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        if (errno == EAGAIN) {
          pollfd p{fd, POLLOUT, 0};
          ::poll(&p, 1, 100);
        }
        continue;
      }
      return common::Fail(common::SysErrorText(errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

common::Status WispShell::runInteractiveCommand(const common::SpawnOptions& prepared) {
  inInteractive = true;
  justReturnedFromInteractive = true;
  tabCount = 0;
  if (promptTicker) promptTicker->Stop();

  common::SpawnOptions cmd = prepared;
  cmd.pty = true;
  cmd.rows = kRows;
  cmd.cols = kCols;
  auto spawned = common::Spawn(cmd);
  if (!spawned) {
    inInteractive = false;
    return common::Fail("failed to start PTY: " + spawned.error().Text());
  }
  // The size is set on the terminal before the program starts; setting it
  // again here would race with a program that sets its own size at start-up.
  common::Child& child = **spawned;

  PtyRun run(conn, child);
  bool killed = false;
  auto winch = common::WinchSubscription::Subscribe();

  write("\r\033[K");

  // A helper thread that cannot be started ends the run at once: the ones
  // already running see the done signal and the program is killed, so every
  // join below returns.
  auto start = [&](auto fn) {
    try {
      return std::jthread(common::CarryLogSilence(std::move(fn)));
    } catch (...) {
      run.Finish();
      (void)child.KillGroup(SIGKILL);
      throw;
    }
  };

  try {
    // Terminal to client. After the done signal whatever the program wrote
    // before it ended is still forwarded, then the pump stops.
    std::jthread toClient = start([&] {
      std::string buf(kTerminalChunk, '\0');
      const int fd = child.pty_fd();
      for (;;) {
        const bool finishing = run.IsDone();
        pollfd p[2] = {{fd, POLLIN, 0}, {run.doneFd.fd(), POLLIN, 0}};
        int ready = ::poll(p, finishing ? 1 : 2, finishing ? 0 : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;  // finishing and nothing left (or poll failed)
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;  // done: drain next round
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          std::string text = n == 0 ? "EOF" : common::SysErrorText(errno);
          if (n < 0 && !isClosedText(text)) {
            common::Logf("Error reading from PTY: %s", text.c_str());
          }
          return;  // the program's side of the terminal is closed
        }
        auto w = session.WriteStream(
            conn, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()),
                                           static_cast<size_t>(n)));
        if (!w) {
          run.Finish();  // nobody can see the program any more
          return;
        }
      }
    });

    // Client to terminal.
    std::jthread toTerminal = start([&] {
      std::array<uint8_t, kClientChunk> buf{};
      for (;;) {
        if (run.IsDone()) return;
        auto r = session.ReadStream(conn, buf);
        if (!r) {
          const common::Error& e = r.error();
          const network::ReadFailure failure = network::ClassifyReadError(e);
          if (failure == network::ReadFailure::kTimeout) {
            if (run.IsDone()) return;
            conn.ClearReadDeadline();  // a stray deadline; keep reading
            continue;
          }
          if (!e.Is(common::ErrorCode::kEndOfStream) && !e.Is(common::ErrorCode::kClosed)) {
            common::Logf("Error reading from client: %s", e.Text().c_str());
          }
          run.Finish();  // the client is gone: end the program too
          return;
        }
        if (*r == 0) continue;
        if (*r == 1) {
          if (buf[0] == 0x03) {
            // Done first, so that the program's reaction to SIGINT never
            // passes for an ordinary exit: its group is killed either way.
            run.Finish();
            if (!child.KillGroup(SIGINT)) (void)child.Signal(SIGINT);
            write("^C\r\n");
            return;
          }
          if (buf[0] == 0x04) {
            (void)writeTerminal(child.pty_fd(), buf.data(), 1);
            std::this_thread::sleep_for(kCtrlDGrace);
            run.Finish();
            return;
          }
          if (buf[0] == 0x1a) continue;
        }
        if (auto st = writeTerminal(child.pty_fd(), buf.data(), *r); !st) {
          if (!isClosedText(st.error().Text())) {
            common::Logf("Error writing to PTY: %s", st.error().Text().c_str());
          }
          run.Finish();
          return;
        }
      }
    });

    // Waits for the end without reaping, so that the process group can
    // still be killed as a whole afterwards.
    std::jthread waiter = start([&] {
      (void)child.WaitExited();
      std::lock_guard lk(run.mu);
      run.exited = true;
      run.cv.notify_all();
    });

    // The client's window size is never used: every SIGWINCH of the daemon
    // sets 24 by 80 again.
    std::jthread watcher;
    if (winch) {
      watcher = start([&] {
        for (;;) {
          pollfd p[2] = {{winch->fd(), POLLIN, 0}, {run.doneFd.fd(), POLLIN, 0}};
          if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
          if (p[1].revents & POLLIN) return;
          if (p[0].revents & POLLIN) {
            winch->Drain();
            (void)child.SetWindowSize(kRows, kCols);
          }
        }
      });
    }

    std::unique_lock lk(run.mu);
    run.cv.wait(lk, [&] { return run.done || run.exited; });
    if (run.done) {
      // Ctrl-C, Ctrl-D or a lost client: end the program and everything it
      // started in its group.
      lk.unlock();
      killed = true;
      (void)child.KillGroup(SIGKILL);
      lk.lock();
      run.cv.wait(lk, [&] { return run.exited; });
      lk.unlock();
      (void)child.Wait();
    } else {
      lk.unlock();
      auto status = child.Wait();
      if (status && status->Exited() && status->Code() == 130) {
        common::Log("Command interrupted by user");
      }
      run.Finish();
    }
  } catch (const std::exception& e) {  // whatever had started is joined
    (void)child.Wait();
    conn.ClearReadDeadline();
    inInteractive = false;
    return common::Fail(std::string("failed to start PTY: ") + e.what());
  }  // pumps, waiter and watcher joined

  inInteractive = false;
  conn.ClearReadDeadline();
  flushInput();
  std::this_thread::sleep_for(kReturnPause);
  if (killed) write(kResetTerminalModes);
  write("\r\n");

  resetEditor(false);
  tabCount = 0;
  inputBuffer.clear();
  exitSearchMode();

  refreshLine();
  cachedPrompt.clear();
  lastTimeValue.clear();
  if (promptTicker) promptTicker->Reset(liveClockPeriod());
  return {};
}

}  // namespace wisp
