#include "common/winch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

namespace common {
namespace {

// Whether `fd` is readable right now, without waiting.
bool ReadableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Waits for `fd` to become readable. A signal raised with kill() on this
// process is normally handled before kill() returns; the bound only keeps a
// broken handler from hanging the suite.
bool BecomesReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 10'000) == 1 && (p.revents & POLLIN) != 0;
}

std::atomic<int> g_own_handler_calls{0};
void OwnHandler(int) { g_own_handler_calls.fetch_add(1); }

// Puts a handler of the test's own in place for SIGWINCH and puts the
// original disposition back afterwards.
class WinchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OwnHandler;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(SIGWINCH, &sa, &original_), 0);
    g_own_handler_calls = 0;
  }
  void TearDown() override { ::sigaction(SIGWINCH, &original_, nullptr); }

  static void (*CurrentHandler())(int) {
    struct sigaction now;
    ::sigaction(SIGWINCH, nullptr, &now);
    return now.sa_handler;
  }

  struct sigaction original_;
};

TEST_F(WinchTest, SignalReachesEverySubscriberUntilDrained) {
  auto a = WinchSubscription::Subscribe();
  auto b = WinchSubscription::Subscribe();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a->fd(), b->fd());
  EXPECT_FALSE(ReadableNow(a->fd()));
  EXPECT_FALSE(ReadableNow(b->fd()));

  ASSERT_EQ(::kill(::getpid(), SIGWINCH), 0);
  EXPECT_TRUE(BecomesReadable(a->fd()));
  EXPECT_TRUE(BecomesReadable(b->fd()));
  EXPECT_EQ(g_own_handler_calls.load(), 0);  // the subscription's handler ran instead

  a->Drain();
  EXPECT_FALSE(ReadableNow(a->fd()));
  EXPECT_TRUE(ReadableNow(b->fd()));  // draining one leaves the others alone
  b->Drain();
  EXPECT_FALSE(ReadableNow(b->fd()));

  ASSERT_EQ(::kill(::getpid(), SIGWINCH), 0);  // a drained fd wakes up again
  EXPECT_TRUE(BecomesReadable(a->fd()));
}

TEST_F(WinchTest, LastUnsubscribeRestoresThePreviousDisposition) {
  auto a = WinchSubscription::Subscribe();
  ASSERT_NE(a, nullptr);
  EXPECT_NE(CurrentHandler(), &OwnHandler);
  auto b = WinchSubscription::Subscribe();
  ASSERT_NE(b, nullptr);
  a.reset();
  EXPECT_NE(CurrentHandler(), &OwnHandler);  // b still listens
  b.reset();
  EXPECT_EQ(CurrentHandler(), &OwnHandler);

  ASSERT_EQ(::kill(::getpid(), SIGWINCH), 0);
  EXPECT_EQ(g_own_handler_calls.load(), 1);
}

TEST_F(WinchTest, ANewSubscriptionStartsDrained) {
  auto a = WinchSubscription::Subscribe();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(::kill(::getpid(), SIGWINCH), 0);
  ASSERT_TRUE(BecomesReadable(a->fd()));
  a.reset();
  // The slot and its eventfd are reused; the old wake-up must not leak over.
  auto again = WinchSubscription::Subscribe();
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(ReadableNow(again->fd()));
}

}  // namespace
}  // namespace common
