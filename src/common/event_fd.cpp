/*
 * Backs a wake-up flag with a non-blocking eventfd: Signal adds one to its counter, keeping it
 * readable, and Clear drains it.
 */
#include "common/event_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace common {

EventFd::EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

EventFd::~EventFd() {
  if (fd_ >= 0) ::close(fd_);
}

void EventFd::Signal() {
  signalled_.store(true);
  if (fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }
}

void EventFd::Clear() {
  signalled_.store(false);
  if (fd_ >= 0) {
    uint64_t v;
    // One read zeroes the counter; on an empty counter it fails with EAGAIN rather than blocking.
    [[maybe_unused]] ssize_t n = ::read(fd_, &v, sizeof v);
  }
}

}  // namespace common
