// The slots of the memory-hard derivations (Argon2id, 64 MiB each) that
// may run at once, with the requests' derivations first.
//
// A request (a knock, a login) takes a slot as soon as one is free. The
// background derivation takes one only while no request waits for one, so
// a request waits at most for derivations already running.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

namespace server {

class DerivationSlots {
 public:
  explicit DerivationSlots(size_t slots) : free_(slots == 0 ? 1 : slots) {}
  DerivationSlots(const DerivationSlots&) = delete;
  DerivationSlots& operator=(const DerivationSlots&) = delete;

  // A request's slot; false when `stop` came first.
  bool Acquire(std::stop_token stop);
  // The background's slot: once one is free and no request waits; false
  // when `stop` came first.
  bool AcquireBackground(std::stop_token stop);
  // Gives back a slot taken by either.
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;  // a slot came free, or a request stopped waiting
  size_t free_;                     // slots not taken
  size_t waiting_ = 0;              // requests waiting for a slot
};

}  // namespace server
