/*
 * Keeps per-IP and per-user attempt tables under one mutex, and runs a periodic clean-up on its
 * timer service that evicts entries which are both idle and no longer locked out. The ForTesting
 * methods fill and count the tables under the same lock.
 */
#include "ratelimit/limiter.h"

#include <iterator>

namespace ratelimit {

namespace {

// Removes entries idle since before cutoff whose lock-out has ended by now.
template <typename Map>
void DropStale(Map& m, common::SteadyTime cutoff, common::SteadyTime now) {
  std::erase_if(m, [&](const auto& kv) {
    // Both conditions must hold. With a five-minute interval and now at 12:00, an entry last tried
    // at 11:54 but locked until 12:10 stays.
    return kv.second.lastAttempt < cutoff && kv.second.lockoutUntil < now;
  });
}

}  // namespace

std::unique_ptr<Limiter> Limiter::NewLimiter(common::Clock& clock) {
  return std::unique_ptr<Limiter>(new Limiter(clock));
}

Limiter::Limiter(common::Clock& clock) : clock_(clock), timers_(clock, "rate limiter clean-up") {
  // The callback captures this, so the timer must stop before the tables go; the destructor's Stop
  // does that.
  timers_.Every(cleanupInterval, [this] { cleanupStale(); });
}

Limiter::~Limiter() { Stop(); }

void Limiter::Stop() { timers_.Stop(); }

void Limiter::cleanupStale() {
  std::lock_guard lock(mu);
  const auto now = clock_.Now();
  // The cutoff is one interval before now, converted from nanoseconds to the steady clock's
  // duration.
  const auto cutoff =
      now - std::chrono::duration_cast<common::SteadyTime::duration>(cleanupInterval);
  DropStale(ipAttempts, cutoff, now);
  DropStale(userAttempts, cutoff, now);
}

void Limiter::SetIPStateForTesting(const std::string& ip, const ipRateState& state) {
  std::lock_guard lock(mu);
  ipAttempts[ip] = state;
}

void Limiter::SetUserStateForTesting(const std::string& user, const userRateState& state) {
  std::lock_guard lock(mu);
  userAttempts[user] = state;
}

size_t Limiter::IPEntriesForTesting() const {
  std::lock_guard lock(mu);
  return ipAttempts.size();
}

size_t Limiter::UserEntriesForTesting() const {
  std::lock_guard lock(mu);
  return userAttempts.size();
}

}  // namespace ratelimit
