/*
 * Hands out a fixed count of slots under one mutex and condition variable; each change to free_ or
 * waiting_ wakes every waiter to check again.
 */
#include "server/derivation_slots.h"

namespace server {

bool DerivationSlots::Acquire(std::stop_token stop) {
  std::unique_lock lk(mu_);
  // Counted before the wait, so AcquireBackground holds off even while this request sleeps.
  ++waiting_;
  const bool got = cv_.wait(lk, stop, [&] { return free_ > 0; });
  --waiting_;
  if (got) --free_;
  // The background may go on once no request waits.
  if (waiting_ == 0) cv_.notify_all();
  return got;
}

bool DerivationSlots::AcquireBackground(std::stop_token stop) {
  std::unique_lock lk(mu_);
  if (!cv_.wait(lk, stop, [&] { return free_ > 0 && waiting_ == 0; })) return false;
  --free_;
  return true;
}

void DerivationSlots::Release() {
  {
    std::lock_guard lk(mu_);
    ++free_;
  }
  cv_.notify_all();
}

}  // namespace server
