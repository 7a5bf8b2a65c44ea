/*
 * Checks the timing and threading helpers. FakeClock moves monotonic and wall time together, and
 * TimerService's ordering, merging of periodic ticks, cancelling and re-entrant callbacks are
 * driven through FakeClock::Advance, which runs due timers before it returns. It also covers
 * WaitGroup and SleepFor waits, and StartThread reporting refused thread starts as errors,
 * including a TimerService whose thread was refused. ThreadStartLimit bounds thread starts for one
 * test and lifts the bound again however the test ends.
 */
#include "common/tasks.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
  // The fake wall clock starts at a fixed count of seconds, so every run sees the same wall time.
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
  // Ticks at 60 s and 120 s, then a single tick for the ten periods up to 720 s, and the next one
  // follows a full period later at 780 s.
  clock.Advance(10min);  // ten periods at once: one tick, not a burst
  EXPECT_EQ(ticks, 3);
  clock.Advance(60s);
  EXPECT_EQ(ticks, 4);
}

// Cancel returns false for a one-shot timer that has fired and for an id never issued, and true
// for a pending periodic timer.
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
  // `self` is assigned before any Advance, so the callback reads the real id when it cancels
  // itself. The 0 s timer it adds runs in the same Advance; the 5 s one runs at the next.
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

// Uses the real clock. The WaitGroup counts two events: the one-shot firing, and the periodic
// timer reaching its third tick, when fetch_add returns 2.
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
  // An unchanged tick count shows that no callback runs once Stop has returned.
  EXPECT_EQ(ticks.load(), after_stop);
}

// A deadline that is already due makes WaitUntil return at once, true when nothing is pending and
// false while Add'ed tasks remain.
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

// SleepFor returns false when stopped early and true after the full time. A default stop_token can
// never be stopped, so the 1 ms sleep runs out.
TEST(SleepForTest, ReturnsEarlyWhenStopped) {
  std::atomic<bool> result{true};
  std::jthread t([&](std::stop_token st) { result = SleepFor(st, 1h); });
  t.request_stop();
  t.join();
  EXPECT_FALSE(result.load());
  EXPECT_TRUE(SleepFor(std::stop_token{}, 1ms));
}

// Undoes a test's thread-start limit however the test ends.
struct ThreadStartLimit {
  // `n` is the number of thread starts allowed; -1 lifts the limit.
  explicit ThreadStartLimit(int n) { LimitThreadStartsForTesting(n); }
  ~ThreadStartLimit() { LimitThreadStartsForTesting(-1); }
};

TEST(StartThreadTest, RunsTheBodyWithItsArguments) {
  std::atomic<int> got{0};
  auto t = StartThread(
      "adder", [&](std::stop_token, int a, int b) { got = a + b; }, 2, 3);
  ASSERT_TRUE(t) << t.error().Text();
  t->join();
  EXPECT_EQ(got.load(), 5);
}

// With a limit of 1 the first start runs and the next two are refused, each error naming its
// thread, and no refused body runs.
TEST(StartThreadTest, RefusedStartsNameTheThreadAndRunNothing) {
  std::atomic<int> runs{0};
  {
    ThreadStartLimit limit(1);
    auto first = StartThread("first", [&] { ++runs; });
    ASSERT_TRUE(first);
    first->join();
    for (const char* name : {"second", "third"}) {
      auto t = StartThread(name, [&] { ++runs; });
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Text(), std::string("cannot start the ") + name +
                                      " thread: Resource temporarily unavailable");
    }
  }
  EXPECT_EQ(runs.load(), 1);
  auto lifted = StartThread("lifted", [&] { ++runs; });
  ASSERT_TRUE(lifted);
  lifted->join();
  EXPECT_EQ(runs.load(), 2);
}

// The system's own refusal: a child process (which the thread limit alone
// binds) whose user may run no more processes than it has.
TEST(StartThreadTest, TheSystemsRefusalBecomesAnError) {
  // The forked child takes the uid change and the RLIMIT_NPROC of zero, so this process is
  // unaffected. Root gives up its id first, as the limit may not bind for it. Exit 77 and 3 mean
  // the test cannot run here and lead to a skip; 2 means the wrong error text; _exit keeps the
  // child from running this process's exit handlers.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(77);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(77);
    auto t = StartThread("refused", [] {});
    if (t) ::_exit(3);  // the limit does not bind here (a capability)
    ::_exit(t.error().Text() == "cannot start the refused thread: Resource temporarily unavailable"
                ? 0
                : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 3) {
    GTEST_SKIP() << "the process limit cannot be set here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A timer service without its thread: the owner learns why, nothing is
// scheduled, and neither a clock move nor the stop waits for it.
TEST(TimerServiceTest, AServiceWhoseThreadIsRefusedSaysSoAndNeverBlocks) {
  // With a limit of 0 the service's own thread is refused. Started reports why, After and Every
  // return id 0, and neither Advance nor Stop waits for the missing thread. A service made after
  // the limit is lifted runs timers as usual.
  FakeClock clock;
  std::atomic<int> fired{0};
  {
    ThreadStartLimit limit(0);
    TimerService timers(clock, "sweep timer");
    auto st = timers.Started();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "cannot start the sweep timer thread: Resource temporarily unavailable");
    EXPECT_EQ(timers.After(1s, [&] { ++fired; }), 0u);
    EXPECT_EQ(timers.Every(1s, [&] { ++fired; }), 0u);
    clock.Advance(1h);
    EXPECT_FALSE(timers.Cancel(1));
    timers.Stop();
  }
  EXPECT_EQ(fired.load(), 0);
  TimerService running(clock);
  EXPECT_TRUE(running.Started());
  running.After(1s, [&] { ++fired; });
  clock.Advance(1s);
  EXPECT_EQ(fired.load(), 1);
}

}  // namespace
}  // namespace common
