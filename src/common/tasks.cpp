/*
 * Implements the real and fake clocks, the timer thread, the task counter and a stoppable sleep.
 * TimerService keeps each timer in a map by id plus a min-heap of (due time, sequence, id)
 * entries. Schedule and Cancel change the map under mu_, while the service thread in Run pops due
 * entries, runs their callbacks without the lock and re-queues periodic ones. With a FakeClock,
 * Advance calls each service's OnClockAdvance listener, which counts the move and blocks until Run
 * reports that nothing is due at the new time. A process-wide counter lets tests make StartThread
 * fail after a set number of starts.
 */
#include "common/tasks.h"

#include <atomic>
#include <cassert>

namespace common {

namespace internal {
namespace {
std::atomic<int> g_thread_starts_left{-1};  // -1: no test limit
}  // namespace

bool TakeThreadStart() {
  // The loop is skipped when the counter is -1 (no limit), or left when another thread sets -1
  // meanwhile. A failed compare_exchange_weak reloads left and retries, so concurrent callers each
  // take one start. Example: with 2 left, two calls return true and the third returns false.
  int left = g_thread_starts_left.load();
  while (left >= 0) {
    if (left == 0) return false;
    if (g_thread_starts_left.compare_exchange_weak(left, left - 1)) return true;
  }
  return true;
}

Error ThreadStartError(std::string_view name, std::string_view reason) {
  return Error("cannot start the " + std::string(name) + " thread: " + std::string(reason));
}
}  // namespace internal

void LimitThreadStartsForTesting(int n) { internal::g_thread_starts_left.store(n < 0 ? -1 : n); }

namespace {

class RealClock : public Clock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
  SystemTime SystemNow() const override { return std::chrono::system_clock::now(); }
};

constexpr std::chrono::nanoseconds kMinPeriod = std::chrono::milliseconds(1);

}  // namespace

void Clock::Sleep(std::chrono::nanoseconds d) {
  // Zero or negative durations return at once without sleeping.
  if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
}

Clock& Clock::Real() {
  static RealClock clock;
  return clock;
}

// ---------------------------------------------------------------------------
// FakeClock

FakeClock::FakeClock(SystemTime system_start)
    : steady_start_(SteadyTime(std::chrono::hours(1))), system_start_(system_start) {}

SteadyTime FakeClock::Now() const {
  std::lock_guard lk(time_mu_);
  return steady_start_ + std::chrono::duration_cast<SteadyTime::duration>(offset_);
}

SystemTime FakeClock::SystemNow() const {
  std::lock_guard lk(time_mu_);
  return system_start_ + std::chrono::duration_cast<SystemTime::duration>(offset_);
}

uint64_t FakeClock::AddListener(std::function<void()> on_advance) {
  std::lock_guard lk(listeners_mu_);
  uint64_t id = next_listener_++;
  listeners_.emplace(id, std::move(on_advance));
  return id;
}

void FakeClock::RemoveListener(uint64_t id) {
  std::lock_guard lk(listeners_mu_);
  listeners_.erase(id);
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lk(time_mu_);
    offset_ += d;
  }
  // The time is published before any listener hears of the move, so a
  // service that wakes for it sees the new time.
  std::lock_guard lk(listeners_mu_);
  // listeners_mu_ stays held while each listener blocks in its service's OnClockAdvance, so
  // Advance returns only after every registered service has caught up, and AddListener or
  // RemoveListener wait until then.
  for (auto& [id, fn] : listeners_) fn();
}

// ---------------------------------------------------------------------------
// TimerService

TimerService::TimerService(Clock& clock, std::string_view name) : clock_(clock) {
  if (clock_.IsManual()) listener_ = clock_.AddListener([this] { OnClockAdvance(); });
  auto started = StartThread(name, [this](std::stop_token st) { Run(st); });
  if (!started) {
    // Stopped from the outset: nothing is scheduled, Stop() has nothing to
    // join, and a manual clock no longer waits for this service.
    start_error_ = started.error();
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      done_cv_.notify_all();
    }
    // Removing the listener means the clock no longer calls into this object after it is gone.
    if (listener_ != 0) clock_.RemoveListener(listener_);
    listener_ = 0;
    return;
  }
  thread_ = std::move(*started);
  // thread_id_ lets Cancel and OnClockAdvance tell a call made from inside a callback, which must
  // not wait on the thread that is running it.
  thread_id_ = thread_.get_id();
}

Status TimerService::Started() const {
  if (start_error_) return Fail(*start_error_);
  return {};
}

TimerService::~TimerService() { Stop(); }

TimerService::Id TimerService::After(Duration d, std::function<void()> fn) {
  return Schedule(d < Duration::zero() ? Duration::zero() : d, Duration::zero(), std::move(fn));
}

TimerService::Id TimerService::Every(Duration period, std::function<void()> fn) {
  // Example: Every(0, fn) schedules fn every 1 ms, first due 1 ms from now.
  if (period < kMinPeriod) period = kMinPeriod;
  return Schedule(period, period, std::move(fn));
}

TimerService::Id TimerService::Schedule(Duration first, Duration period, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (stopped_) return 0;
  Id id = next_id_++;
  SteadyTime when = clock_.Now() + std::chrono::duration_cast<SteadyTime::duration>(first);
  timers_.emplace(id, Timer{std::move(fn), period, when});
  heap_.push(HeapEntry{when, next_seq_++, id});
  // Bumping changes_ tells Run that its planned wait is out of date, for instance when the new
  // timer is due before the one it sleeps toward.
  changes_++;
  cv_.notify_all();
  return id;
}

bool TimerService::Cancel(Id id) {
  std::unique_lock lk(mu_);
  bool found = timers_.erase(id) > 0;  // its heap entry goes stale and is skipped
  if (std::this_thread::get_id() != thread_id_) {
    // Waits only while this timer's callback runs on the service thread; waiting from inside the
    // callback would deadlock.
    done_cv_.wait(lk, [&] { return running_ != id; });
  }
  return found;
}

void TimerService::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    done_cv_.notify_all();  // releases a clock advance waiting on us
  }
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  if (listener_ != 0) clock_.RemoveListener(listener_);
}

void TimerService::OnClockAdvance() {
  std::unique_lock lk(mu_);
  if (stopped_) return;
  uint64_t gen = ++advances_;
  cv_.notify_all();
  if (std::this_thread::get_id() == thread_id_) return;
  // Blocks until Run has handled every timer due at the new time (processed_ reaches gen) or the
  // service stops. The service thread returns early instead, since it is the only one that
  // advances processed_.
  done_cv_.wait(lk, [&] { return processed_ >= gen || stopped_; });
}

void TimerService::Run(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    uint64_t seen_advances = advances_;
    uint64_t seen_changes = changes_;
    SteadyTime now = clock_.Now();
    // Entries whose timer was cancelled, or whose due time no longer matches the timer's when, are
    // dropped until a live entry is on top.
    while (!heap_.empty()) {
      auto it = timers_.find(heap_.top().id);
      if (it != timers_.end() && it->second.when == heap_.top().when) break;
      heap_.pop();  // cancelled or rescheduled
    }
    if (!heap_.empty() && heap_.top().when <= now) {
      HeapEntry e = heap_.top();
      heap_.pop();
      auto it = timers_.find(e.id);
      std::function<void()> fn;
      if (it->second.period > Duration::zero()) {
        auto period = std::chrono::duration_cast<SteadyTime::duration>(it->second.period);
        SteadyTime next = e.when + period;
        // Example: period 10 ms, due at 100 ms, now 135 ms: next would be 110, already past, so it
        // becomes 145 and the missed ticks are skipped.
        if (next <= now) next = now + period;  // drop missed ticks
        it->second.when = next;
        heap_.push(HeapEntry{next, next_seq_++, e.id});
        fn = it->second.fn;
      } else {
        fn = std::move(it->second.fn);
        timers_.erase(it);
      }
      running_ = e.id;
      lk.unlock();
      fn();
      fn = nullptr;  // captures die outside the lock, before Cancel returns
      lk.lock();
      running_ = 0;
      done_cv_.notify_all();
      continue;
    }
    // Reached only when nothing is due at now, so every advance counted before now was read has
    // had its due timers run.
    processed_ = seen_advances;
    done_cv_.notify_all();
    auto changed = [&] { return advances_ != seen_advances || changes_ != seen_changes; };
    if (clock_.IsManual() || heap_.empty()) {
      // A manual clock moves only through Advance, which bumps advances_, so a deadline wait would
      // gain nothing.
      cv_.wait(lk, st, changed);
    } else {
      SteadyTime next = heap_.top().when;  // a copy: the heap changes while we wait
      cv_.wait_until(lk, st, next, changed);
    }
  }
}

// ---------------------------------------------------------------------------
// WaitGroup

void WaitGroup::Add(int n) {
  std::lock_guard lk(mu_);
  count_ += n;
  assert(count_ >= 0);
  // Without asserts a surplus Done clamps the count to zero instead of leaving it negative;
  // waiters are woken whenever the count is zero afterwards.
  if (count_ <= 0) {
    count_ = 0;
    cv_.notify_all();
  }
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ == 0; });
}

bool WaitGroup::WaitUntil(SteadyTime deadline) {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, deadline, [&] { return count_ == 0; });
}

bool SleepFor(std::stop_token st, std::chrono::nanoseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // The predicate is never true, so the wait ends only on timeout or on a stop request, which
  // wakes the condition variable.
  cv.wait_for(lk, st, d, [] { return false; });
  return !st.stop_requested();
}

}  // namespace common
