// External commands: argument checks, the allowed list, the blocked shells,
// hand-over of full-screen programs, and plain programs whose standard output
// and error are streamed to the client as they come.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/gofmt.h"
#include "common/log.h"
#include "common/spawn.h"
#include "common/syserror.h"
#include "validation/validation.h"
#include "wisp/hooks.h"
#include "wisp/internal.h"
#include "wisp/wisp.h"

namespace wisp {

namespace {

constexpr size_t kCopyChunk = 32768;

// Output the copiers have forwarded, shared between the two of them: they
// write under one lock so that the line-end flag always describes the chunk
// that reached the client last.
struct CopyState {
  std::mutex mu;
  bool endsWithNewline = true;  // the last forwarded chunk ended in LF
  bool clientLost = false;      // a write failed; output is drained, not sent
};

// Strips a leading "stdout pipe: " style context from a spawn error so the
// pipe failures read like the shell's own.
std::string afterPrefix(const std::string& text, std::string_view prefix) {
  return text.substr(prefix.size());
}

}  // namespace

bool isCommandAllowed(std::string_view name, const std::vector<std::string>& allowed) {
  if (allowed.empty()) return true;
  return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
}

bool isInteractiveProgram(std::string_view name) { return isInteractiveCommand(name); }

common::Status WispShell::executeExternal(const std::vector<std::string>& args) {
  if (args.empty()) return {};

  std::vector<std::string> argv;
  argv.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string field = common::Sprintf("arg[%zu]", i);
    auto clean = validation::Sanitize(args[i], validation::CommandArgOptions, field);
    if (!clean) {
      writeCmdOutput("Invalid command argument: " + clean.error().Error() + "\r\n");
      return {};
    }
    argv.push_back(std::move(*clean));
  }
  for (size_t i = 0; i < argv.size(); ++i) {
    // expandPath refuses "..": a command never acts on a directory other
    // than the one the user named.
    auto expanded = expandPath(argv[i]);
    if (!expanded) {
      writeCmdOutput(common::Sprintf("Invalid command argument: invalid arg[%zu]: %s\r\n", i,
                                     expanded.error().Text().c_str()));
      return {};
    }
    argv[i] = std::move(*expanded);
  }

  std::string name = argv[0];
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (!isCommandAllowed(name, settings.wisp.allowed_commands)) {
    writeCmdOutput(common::Sprintf("Command not allowed: %s\r\n", name.c_str()));
    return {};
  }
  if (isShellBlocked(name)) {
    writeCmdOutput(FormatBlockedShellError(name));
    return {};
  }

  common::SpawnOptions cmd;
  cmd.program = argv[0];
  cmd.args = argv;
  auto wd = workingDir();
  cmd.dir = wd ? *wd : homeDir();
  cmd.env = childEnv();
  cmd.stdin_mode = common::StdioMode::kNull;
  cmd.stdout_mode = common::StdioMode::kPipe;
  cmd.stderr_mode = common::StdioMode::kPipe;

  if (isInteractiveProgram(name)) return runInteractiveCommand(cmd);

  write("\r\033[2K");
  auto spawned = common::Spawn(cmd);
  if (!spawned) {
    const std::string& text = spawned.error().Text();
    for (std::string_view pipe : {"stdout pipe: ", "stderr pipe: "}) {
      if (text.starts_with(pipe)) {
        return common::Fail(common::Sprintf("failed to create %.*s: %s",
                                            static_cast<int>(pipe.size() - 2), pipe.data(),
                                            afterPrefix(text, pipe).c_str()));
      }
    }
    return common::Fail("failed to start command: " + text);
  }
  common::Child& child = **spawned;

  // The clock stays quiet while the program's output streams: the session
  // lock is held throughout, and the ticker is stopped.
  clockPaused = true;
  if (promptTicker) promptTicker->Stop();

  CopyState state;
  std::atomic<bool> exited{false};
  auto copier = [&](int fd, const char* writeErr, const char* readErr) {
    std::string buf(kCopyChunk, '\0');
    // Reads are tried first and wait in poll only when the pipe is empty.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EAGAIN) {
        // Once the child has been reaped, stop as soon as the pipe is idle:
        // everything it wrote is already buffered, and a program it left
        // running must not keep the session waiting.
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, exited.load() ? 0 : 50);
        if (ready == 0 && exited.load()) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return;
      if (n < 0) {
        if (errno != EBADF) common::Logf(readErr, common::SysErrorText(errno).c_str());
        return;
      }
      std::lock_guard lk(state.mu);
      if (state.clientLost) continue;  // keep draining so the child never blocks
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      auto w = session.WriteStream(
          conn,
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
      if (!w) {
        common::Logf(writeErr, w.error().Text().c_str());
        state.clientLost = true;
        // Nobody can see the output any more: end the program.
        (void)child.KillGroup(SIGKILL);
        continue;
      }
      state.endsWithNewline = chunk.back() == '\n';
    }
  };

  common::Result<common::ExitStatus> status = common::Fail("wait: not started");
  // A copier that cannot be started ends the command: without it the
  // program could block on a full pipe, and the other copier would wait for
  // it for ever.
  auto start = [&](auto fn) {
    try {
      return std::jthread(common::CarryLogSilence(std::move(fn)));
    } catch (...) {
      (void)child.KillGroup(SIGKILL);
      exited.store(true);
      throw;
    }
  };
  try {
    std::jthread out = start([&] {
      copier(child.stdout_fd(), "Error writing to client: %s", "Error reading from stdout: %s");
    });
    std::jthread err = start([&] {
      copier(child.stderr_fd(), "Error writing stderr to client: %s",
             "Error reading from stderr: %s");
    });
    status = child.Wait();
    exited.store(true);
  } catch (const std::exception& e) {  // the copier that started has stopped
    (void)child.Wait();
    clockPaused = false;
    if (promptTicker) promptTicker->Reset(liveClockPeriod());
    return common::Fail(std::string("failed to start command: ") + e.what());
  }  // both copiers have forwarded everything and stopped

  if (!state.endsWithNewline) write("\r\n");
  if (!status) {
    common::Logf("Command completed with error: %s", status.error().Text().c_str());
  } else if (!status->Success()) {
    common::Logf("Command completed with error: %s", status->String().c_str());
  }
  clockPaused = false;
  if (promptTicker) promptTicker->Reset(liveClockPeriod());
  cachedPrompt.clear();
  return {};
}

}  // namespace wisp
