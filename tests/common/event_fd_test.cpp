#include "common/event_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

namespace common {
namespace {

// Whether `fd` is readable right now, without waiting.
bool ReadableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(EventFdTest, StartsUnsignalledAndNotReadable) {
  EventFd ev;
  ASSERT_TRUE(ev.ok());
  EXPECT_FALSE(ev.IsSignalled());
  EXPECT_FALSE(ReadableNow(ev.fd()));
  EXPECT_NE(::fcntl(ev.fd(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(EventFdTest, SignalMakesTheFdReadableForGood) {
  EventFd ev;
  ASSERT_TRUE(ev.ok());
  ev.Signal();
  EXPECT_TRUE(ev.IsSignalled());
  // Waiting on it does not consume the wake-up: every later poll sees it too.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ReadableNow(ev.fd())) << "poll " << i;
  ev.Signal();  // a second signal is harmless
  EXPECT_TRUE(ev.IsSignalled());
  EXPECT_TRUE(ReadableNow(ev.fd()));
}

}  // namespace
}  // namespace common
