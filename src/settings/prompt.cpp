/*
 * Reads one secret line from a terminal descriptor with echo off. ReadPassword saves the terminal
 * attributes and installs a copy without ECHO. A TermiosGuard then puts the saved copy back when
 * the function returns, on any path. Bytes are read one at a time until a line feed or end of
 * input.
 */
#include "settings/prompt.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/secret.h"
#include "common/syserror.h"

namespace settings {
namespace {

// Restores the saved terminal state when the read ends, on every path.
class TermiosGuard {
 public:
  TermiosGuard(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  ~TermiosGuard() { ::tcsetattr(fd_, TCSANOW, &saved_); }
  TermiosGuard(const TermiosGuard&) = delete;
  TermiosGuard& operator=(const TermiosGuard&) = delete;

 private:
  int fd_;
  termios saved_;
};

}  // namespace

common::Result<std::string> ReadPassword(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return common::Fail(common::SysErrorText(errno));
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  raw.c_lflag |= ICANON | ISIG;
  raw.c_iflag |= ICRNL;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return common::Fail(common::SysErrorText(errno));
  // The guard is created only after the new mode is in place, so an early failure above returns
  // with nothing changed to undo.
  TermiosGuard guard(fd, saved);

  std::string line;
  line.reserve(1024);  // growth would leave copies of the secret behind
  for (;;) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      common::SecureWipe(line);
      return common::Fail(common::SysErrorText(err));
    }
    // End of input with text pending counts as the end of the line.
    if (n == 0) {
      if (!line.empty()) return line;
      return common::Fail("EOF", common::ErrorCode::kEndOfStream);
    }
    switch (c) {
      case '\b':
        if (!line.empty()) {
          // The byte is zeroed before it is dropped, so the erased secret character does not stay
          // in the buffer past the string's end.
          line.back() = 0;
          line.pop_back();
        }
        break;
      case '\n':
        return line;
      case '\r':
        break;
      default:
        line.push_back(c);
    }
  }
}

}  // namespace settings
