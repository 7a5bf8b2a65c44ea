// nirv-client in terminal mode on a pseudo-terminal of its own, typed at like
// a person at a keyboard; for the e2e suites that watch what a terminal shows.
//
// Every wait is bounded (kGenerous unless given) and ends early when the
// client has gone. One thread uses a TerminalClient.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/spawn.h"
#include "e2e/daemon.h"

namespace e2e {

// The bound of every wait for the client or the daemon: far above what a
// session start (one memory-hard derivation on each side) needs anywhere.
inline constexpr auto kGenerous = std::chrono::seconds(180);

// The arguments that reach a suite's daemon as `user_index`, from the
// loopback address `from`.
inline std::vector<std::string> SessionArgs(int knock_port, int ssh_port, int user_index,
                                            const std::string& mnemonic_file,
                                            const std::string& from) {
  return {"--host",          "127.0.0.1",
          "--knock-port",    std::to_string(knock_port),
          "--port",          std::to_string(ssh_port),
          "--server-index",  std::to_string(kServerIndex),
          "--user-index",    std::to_string(user_index),
          "--mnemonic-file", mnemonic_file,
          "--bind",          from};
}

class TerminalClient {
 public:
  TerminalClient(const std::string& dir, const std::vector<std::string>& args) {
    common::SpawnOptions o;
    o.program = ClientBinary();
    o.args = {ClientBinary()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {"PATH=/usr/bin:/bin", "HOME=" + dir, "TERM=dumb"};
    o.pty = true;
    auto child = common::Spawn(o);
    if (child) child_ = std::move(*child);
  }
  bool started() const { return child_ != nullptr; }

  // Reads the terminal until `needle` (or one of `needles`) has appeared
  // after `from` (an offset into everything shown so far), the client has
  // gone or `limit` passed.
  bool WaitFor(const std::string& needle, size_t from = 0, std::chrono::seconds limit = kGenerous) {
    return WaitForAny({needle}, from, limit);
  }
  bool WaitForAny(const std::vector<std::string>& needles, size_t from = 0,
                  std::chrono::seconds limit = kGenerous) {
    const auto end = std::chrono::steady_clock::now() + limit;
    const auto found = [&] {
      return std::any_of(needles.begin(), needles.end(), [&](const std::string& n) {
        return shown_.find(n, from) != std::string::npos;
      });
    };
    while (!found()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  // Writes the keys at once; false when they could not all be written.
  bool Type(const std::string& keys) {
    return ::write(child_->pty_fd(), keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
  }
  // Types each key alone and waits for the shell's echo of it before the
  // next, so that every key reaches the server as a chunk of its own.
  bool TypeKeyByKey(const std::string& keys) {
    for (char key : keys) {
      const size_t from = shown_.size();
      if (::write(child_->pty_fd(), &key, 1) != 1) return false;
      if (!WaitFor(key == '\r' ? std::string("\n") : std::string(1, key), from)) return false;
    }
    return true;
  }
  // The exit status once the client has ended, reading what it still shows;
  // nullopt if it runs on after `limit`.
  std::optional<common::ExitStatus> Wait(std::chrono::seconds limit = kGenerous) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!ReadSome(100)) {
        auto st = child_->WaitFor(end - std::chrono::steady_clock::now());
        if (st && *st) return **st;
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
  const std::string& shown() const { return shown_; }

 private:
  // False once the terminal has no writer left (the client ended).
  bool ReadSome(int timeout_ms) {
    pollfd p{child_->pty_fd(), POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r <= 0) return r == 0;
    char buf[4096];
    ssize_t n = ::read(child_->pty_fd(), buf, sizeof buf);
    if (n <= 0) return false;
    shown_.append(buf, static_cast<size_t>(n));
    return true;
  }

  std::unique_ptr<common::Child> child_;
  std::string shown_;  // everything the terminal showed
};

}  // namespace e2e
