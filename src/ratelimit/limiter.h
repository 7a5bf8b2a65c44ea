// The connection rate limiter: tables of authentication attempts per client
// IP and per user, with a clean-up task that drops idle entries.
//
// The server start creates one limiter and shutdown stops it. No code path
// records attempts in it yet (knocks have the knock verifier's own limit), so
// its tables stay empty; the clean-up still runs every interval and removes
// entries whose last attempt is older than one interval and whose lock-out
// has ended.
//
// Ownership: the limiter owns the timer thread of its clean-up task; Stop
// (or the destructor) ends it and joins it.
//
// Thread safety: every public member may be called from any thread; Stop
// must not be called from the clean-up task itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/tasks.h"

namespace ratelimit {

// Clean-up period and idle age after which an entry may go.
inline constexpr std::chrono::minutes kCleanupInterval{5};

struct ipRateState {
  common::SteadyTime lastAttempt{};  // epoch: never
  int64_t attemptCount = 0;
  common::SteadyTime lockoutUntil{};  // epoch: never locked
};

struct userRateState {
  common::SteadyTime lastAttempt{};
  int64_t attemptCount = 0;
  common::SteadyTime lockoutUntil{};
  std::string lastIP;
};

class Limiter {
 public:
  // A limiter with empty tables whose clean-up task is running.
  static std::unique_ptr<Limiter> NewLimiter(common::Clock& clock = common::Clock::Real());
  ~Limiter();  // Stop()
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Ends the clean-up task and waits for it; no pass runs afterwards. A
  // second call does nothing.
  void Stop();

  // Empty when the clean-up task's thread runs; otherwise why it could not
  // start (the start-up stops with it).
  common::Status Started() const { return timers_.Started(); }

  // Test seams: tables are otherwise filled by nothing.
  void SetIPStateForTesting(const std::string& ip, const ipRateState& state);
  void SetUserStateForTesting(const std::string& user, const userRateState& state);
  size_t IPEntriesForTesting() const;
  size_t UserEntriesForTesting() const;

 private:
  explicit Limiter(common::Clock& clock);
  // One clean-up pass.
  void cleanupStale();

  common::Clock& clock_;
  const std::chrono::nanoseconds cleanupInterval = kCleanupInterval;
  mutable std::mutex mu;                              // guards both tables
  std::map<std::string, ipRateState> ipAttempts;      // by client IP
  std::map<std::string, userRateState> userAttempts;  // by user name
  common::TimerService timers_;                       // the clean-up task; last member
};

}  // namespace ratelimit
