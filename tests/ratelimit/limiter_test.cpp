#include "ratelimit/limiter.h"

#include <gtest/gtest.h>

namespace ratelimit {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Passes over empty tables find nothing and keep the task going: an idle
// entry that appears later is still removed on time.
TEST(Limiter, FreshLimiterStartsEmptyAndKeepsCleaning) {
  common::FakeClock clock;
  auto l = Limiter::NewLimiter(clock);
  EXPECT_EQ(l->IPEntriesForTesting(), 0u);
  EXPECT_EQ(l->UserEntriesForTesting(), 0u);
  clock.Advance(minutes(5));
  clock.Advance(minutes(5));
  EXPECT_EQ(l->IPEntriesForTesting(), 0u);
  EXPECT_EQ(l->UserEntriesForTesting(), 0u);
  l->SetIPStateForTesting("late", {.lastAttempt = clock.Now()});
  l->SetUserStateForTesting("late.user", {.lastAttempt = clock.Now(), .lastIP = "late"});
  clock.Advance(minutes(5));  // not idle for 5 minutes before this pass
  EXPECT_EQ(l->IPEntriesForTesting(), 1u);
  clock.Advance(minutes(5));
  EXPECT_EQ(l->IPEntriesForTesting(), 0u);
  EXPECT_EQ(l->UserEntriesForTesting(), 0u);
  l->Stop();
}

TEST(Limiter, PassDropsIdleEntriesButKeepsLockedOnes) {
  common::FakeClock clock;
  auto l = Limiter::NewLimiter(clock);
  const auto t0 = clock.Now();
  l->SetIPStateForTesting("idle", {.lastAttempt = t0, .attemptCount = 2});
  l->SetIPStateForTesting("locked", {.lastAttempt = t0, .lockoutUntil = t0 + minutes(30)});
  l->SetUserStateForTesting("idle.user", {.lastAttempt = t0, .lastIP = "idle"});
  clock.Advance(minutes(5) - seconds(1));
  l->SetIPStateForTesting("recent", {.lastAttempt = clock.Now()});
  // First pass at 5 min: nothing is older than 5 minutes yet.
  clock.Advance(seconds(1));
  EXPECT_EQ(l->IPEntriesForTesting(), 3u);
  EXPECT_EQ(l->UserEntriesForTesting(), 1u);
  // Second pass at 10 min: idle entries go, the locked one stays.
  clock.Advance(minutes(5));
  EXPECT_EQ(l->IPEntriesForTesting(), 1u);
  EXPECT_EQ(l->UserEntriesForTesting(), 0u);
  // Once its lock-out has ended, the next pass removes it too.
  clock.Advance(minutes(20));
  clock.Advance(minutes(5));
  EXPECT_EQ(l->IPEntriesForTesting(), 0u);
}

TEST(Limiter, NoPassAfterStop) {
  common::FakeClock clock;
  auto l = Limiter::NewLimiter(clock);
  l->SetIPStateForTesting("idle", {.lastAttempt = clock.Now()});
  l->Stop();
  l->Stop();  // a second call does nothing
  clock.Advance(minutes(30));
  EXPECT_EQ(l->IPEntriesForTesting(), 1u);
}

}  // namespace
}  // namespace ratelimit
