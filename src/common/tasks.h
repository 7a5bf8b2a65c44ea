// Clocks, timers and task counting: the one place where the daemon's
// periodic work (cache wipes, session sweeps, canary checks, retention) and
// one-shot removals are scheduled, and where its tasks are counted.
//
// Clock is injectable so that tests move time by hand (FakeClock) instead of
// sleeping for minutes. StartThread is the one way a thread is started where
// the system may refuse one. TimerService owns one thread (std::jthread) that runs
// every callback in deadline order; callbacks must be short and must not block
// for long, because they delay the timers behind them. WaitGroup counts tasks
// so that shutdown can wait for them with a deadline.
//
// Thread safety: every public member of every class here may be called from
// any thread, except where a comment says otherwise.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <queue>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"

namespace common {

namespace internal {
// False when a test has used up the thread starts it allows.
bool TakeThreadStart();
Error ThreadStartError(std::string_view name, std::string_view reason);
}  // namespace internal

// Starts fn on a new thread (fn may take a std::stop_token first, as with
// std::jthread). When the system has no thread to give (EAGAIN under a
// thread or memory limit) the result is the error "cannot start the <name>
// thread: <reason>" instead of an exception, so that every caller can stop
// what it was starting in order. This is the only place that turns that
// failure into a value; every thread a start-up creates goes through it.
template <typename F, typename... Args>
Result<std::jthread> StartThread(std::string_view name, F&& fn, Args&&... args) {
  if (!internal::TakeThreadStart()) {
    return std::unexpected(internal::ThreadStartError(name, "Resource temporarily unavailable"));
  }
  try {
    return std::jthread(std::forward<F>(fn), std::forward<Args>(args)...);
  } catch (const std::system_error& e) {
    return std::unexpected(internal::ThreadStartError(name, e.code().message()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(internal::ThreadStartError(name, "Cannot allocate memory"));
  }
}

// For tests of start-up paths: after `n` more successful StartThread calls
// every later one fails as if the system had no thread left; a negative `n`
// lifts the limit again. Process-wide.
void LimitThreadStartsForTesting(int n);

using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time: deadlines and intervals are measured with this.
  virtual SteadyTime Now() const = 0;
  // Wall-clock time: timestamps shown to people and written to files.
  virtual SystemTime SystemNow() const = 0;

  // Manual clocks only move when told to and report each move to their
  // listeners (TimerService uses this instead of sleeping). The listener runs
  // on the thread that moves the clock; the id removes it again.
  virtual bool IsManual() const { return false; }
  virtual uint64_t AddListener(std::function<void()> /*on_advance*/) { return 0; }
  virtual void RemoveListener(uint64_t /*id*/) {}

  // Waits d on this clock. The real clock sleeps; a manual clock moves only
  // when told to, so there the sleeper moves it by d itself (for one-thread
  // flows such as the registration, whose waits then take no real time).
  virtual void Sleep(std::chrono::nanoseconds d);

  // The process-wide real clock.
  static Clock& Real();
};

// A clock for tests: starts at a fixed point and moves only through Advance.
class FakeClock : public Clock {
 public:
  // Wall-clock start: 2026-01-01T00:00:00Z unless given.
  explicit FakeClock(SystemTime system_start = SystemTime(std::chrono::seconds(1767225600)));

  SteadyTime Now() const override;
  SystemTime SystemNow() const override;
  bool IsManual() const override { return true; }
  uint64_t AddListener(std::function<void()> on_advance) override;
  void RemoveListener(uint64_t id) override;
  // Advance(d): the sleeper is the one who moves a fake clock.
  void Sleep(std::chrono::nanoseconds d) override { Advance(d); }

  // Moves both times forward by d and returns once every TimerService on this
  // clock has run the callbacks that became due (so tests can check at once).
  // Must not be called from a timer callback of a service on this clock.
  void Advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex time_mu_;         // guards offset_
  std::chrono::nanoseconds offset_{};  // total advance so far
  const SteadyTime steady_start_;      // arbitrary fixed origin
  const SystemTime system_start_;
  std::mutex listeners_mu_;  // guards listeners_; held while they run
  std::map<uint64_t, std::function<void()>> listeners_;
  uint64_t next_listener_ = 1;
};

// One thread that runs timer callbacks in deadline order.
//
// The constructor starts the thread through StartThread. When that fails the
// service is stopped from the outset (nothing is scheduled or run) and
// Started() names the failure: an owner checks it before it relies on its
// timers and passes the error on.
//
// Callbacks run on the service thread, never concurrently with each other.
// Cancel() from another thread waits until a callback of that timer that is
// running has returned, so its captures may be destroyed afterwards; Cancel()
// from inside a callback does not wait.
class TimerService {
 public:
  using Id = uint64_t;  // 0 is never a valid id
  using Duration = std::chrono::nanoseconds;

  // `name` says what the thread is for in the error of a failed start
  // ("cannot start the <name> thread: ...").
  explicit TimerService(Clock& clock = Clock::Real(), std::string_view name = "timer");
  ~TimerService();  // Stop()
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Empty when the service thread runs; otherwise why it could not start.
  Status Started() const;

  // Runs fn once, d from now (at once when d <= 0). Returns 0, scheduling
  // nothing, when the service is stopped or never started.
  Id After(Duration d, std::function<void()> fn);
  // Runs fn every period, the first time one period from now. Ticks that
  // fall due while the service is busy (or while a fake clock jumps several
  // periods) are merged into one, like a ticker that drops missed ticks.
  // Periods below 1 ms are raised to 1 ms so that a timer cannot spin; longer
  // minimums are the caller's business.
  Id Every(Duration period, std::function<void()> fn);
  // Removes a timer; true when it was still scheduled. See the class note.
  bool Cancel(Id id);
  // Stops the thread and joins it; pending timers never run. Idempotent.
  // Must not be called from a callback.
  void Stop();

 private:
  struct Timer {
    std::function<void()> fn;
    Duration period;  // zero for one-shot timers
    SteadyTime when;  // current due time; heap entries with another time are stale
  };
  struct HeapEntry {
    SteadyTime when;
    uint64_t seq;  // insertion order breaks ties, so equal deadlines run FIFO
    Id id;
    bool operator>(const HeapEntry& o) const {
      return when != o.when ? when > o.when : seq > o.seq;
    }
  };

  Id Schedule(Duration first, Duration period, std::function<void()> fn);
  void Run(std::stop_token st);
  void OnClockAdvance();

  Clock& clock_;
  std::mutex mu_;                    // guards everything below
  std::condition_variable_any cv_;   // wakes the service thread
  std::condition_variable done_cv_;  // signals running_ or processed_ changes
  std::map<Id, Timer> timers_;       // scheduled timers by id
  std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<>> heap_;
  Id next_id_ = 1;
  uint64_t next_seq_ = 0;
  Id running_ = 0;                    // id of the callback now running, 0 if none
  uint64_t changes_ = 0;              // timers added; wakes the thread to re-plan
  uint64_t advances_ = 0;             // manual clock moves seen
  uint64_t processed_ = 0;            // moves whose due timers have all run
  bool stopped_ = false;              // Stop() has begun
  uint64_t listener_ = 0;             // registration on a manual clock
  std::thread::id thread_id_;         // the service thread
  std::optional<Error> start_error_;  // set once by the constructor when the start failed
  std::jthread thread_;               // last member: starts after the rest exists
};

// Counts running tasks (Go's sync.WaitGroup): Add before starting a task,
// Done when it ends, Wait or WaitUntil to wait for the count to reach zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  // A Done without a matching Add is a programming error; the count never
  // goes below zero.
  void Done();
  void Wait();
  // True when the count reached zero before the (real, monotonic) deadline.
  bool WaitUntil(SteadyTime deadline);

 private:
  std::mutex mu_;               // guards count_
  std::condition_variable cv_;  // notified when count_ reaches zero
  int count_ = 0;
};

// Sleeps for d unless stop is requested first; false when stopped. For task
// loops that must stay responsive to their owner's stop request.
bool SleepFor(std::stop_token st, std::chrono::nanoseconds d);

}  // namespace common
