#include "common/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace common {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, MovesBothTimesTogether) {
  FakeClock clock;
  auto s0 = clock.Now();
  auto w0 = clock.SystemNow();
  EXPECT_EQ(w0.time_since_epoch(), std::chrono::seconds(1767225600));
  clock.Advance(90s);
  EXPECT_EQ(clock.Now() - s0, 90s);
  EXPECT_EQ(clock.SystemNow() - w0, 90s);
}

TEST(TimerServiceTest, OneShotTimersFireInDeadlineOrderWhenDue) {
  FakeClock clock;
  TimerService timers(clock);
  std::vector<std::string> fired;  // only touched by callbacks and after Advance
  timers.After(300s, [&] { fired.push_back("c"); });
  timers.After(30s, [&] { fired.push_back("a"); });
  timers.After(30s, [&] { fired.push_back("b"); });  // same deadline: FIFO
  clock.Advance(29s);
  EXPECT_TRUE(fired.empty());
  clock.Advance(1s);
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "b"}));
  clock.Advance(1h);
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "b", "c"}));
  clock.Advance(1h);
  EXPECT_EQ(fired.size(), 3u);  // one-shot timers do not repeat
}

TEST(TimerServiceTest, PeriodicTimerFiresOncePerPeriodAndMergesMissedTicks) {
  FakeClock clock;
  TimerService timers(clock);
  int ticks = 0;
  timers.Every(60s, [&] { ticks++; });
  clock.Advance(59s);
  EXPECT_EQ(ticks, 0);
  clock.Advance(1s);
  EXPECT_EQ(ticks, 1);
  clock.Advance(60s);
  EXPECT_EQ(ticks, 2);
  clock.Advance(10min);  // ten periods at once: one tick, not a burst
  EXPECT_EQ(ticks, 3);
  clock.Advance(60s);
  EXPECT_EQ(ticks, 4);
}

TEST(TimerServiceTest, CancelStopsTimersAndReportsWhetherScheduled) {
  FakeClock clock;
  TimerService timers(clock);
  int once = 0, every = 0;
  auto a = timers.After(10s, [&] { once++; });
  auto b = timers.Every(10s, [&] { every++; });
  clock.Advance(10s);
  EXPECT_EQ(once, 1);
  EXPECT_EQ(every, 1);
  EXPECT_FALSE(timers.Cancel(a));  // already fired
  EXPECT_TRUE(timers.Cancel(b));
  clock.Advance(1min);
  EXPECT_EQ(every, 1);
  EXPECT_FALSE(timers.Cancel(12345));
}

TEST(TimerServiceTest, CallbacksMayScheduleAndCancelTimers) {
  FakeClock clock;
  TimerService timers(clock);
  std::vector<int> fired;
  TimerService::Id self = 0;
  self = timers.Every(5s, [&] {
    fired.push_back(1);
    timers.Cancel(self);                            // cancelling itself does not deadlock
    timers.After(0s, [&] { fired.push_back(2); });  // due now: runs in the same pass
    timers.After(5s, [&] { fired.push_back(3); });
  });
  clock.Advance(5s);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  clock.Advance(5s);
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
}

TEST(TimerServiceTest, RealClockRunsShortTimersAndStopJoins) {
  TimerService timers;
  WaitGroup wg;
  wg.Add(2);
  std::atomic<int> ticks{0};
  timers.After(1ms, [&] { wg.Done(); });
  timers.Every(1ms, [&] {
    if (ticks.fetch_add(1) == 2) wg.Done();
  });
  EXPECT_TRUE(wg.WaitUntil(std::chrono::steady_clock::now() + 20s));
  timers.Stop();
  int after_stop = ticks.load();
  EXPECT_EQ(timers.After(0s, [] {}), 0u);  // nothing is scheduled after Stop
  timers.Stop();                           // idempotent
  EXPECT_EQ(ticks.load(), after_stop);
}

TEST(WaitGroupTest, WaitUntilReportsWhetherAllTasksEnded) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitUntil(std::chrono::steady_clock::now()));  // nothing to wait for
  wg.Add(2);
  EXPECT_FALSE(wg.WaitUntil(std::chrono::steady_clock::now() + 10ms));
  std::jthread t1([&] { wg.Done(); });
  std::jthread t2([&] { wg.Done(); });
  wg.Wait();
  EXPECT_TRUE(wg.WaitUntil(std::chrono::steady_clock::now()));
}

TEST(SleepForTest, ReturnsEarlyWhenStopped) {
  std::atomic<bool> result{true};
  std::jthread t([&](std::stop_token st) { result = SleepFor(st, 1h); });
  t.request_stop();
  t.join();
  EXPECT_FALSE(result.load());
  EXPECT_TRUE(SleepFor(std::stop_token{}, 1ms));
}

}  // namespace
}  // namespace common
