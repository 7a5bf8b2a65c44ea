// Session keys by user index, derived once and kept while an admission may
// still need them.
//
// A user's two session keys depend only on the master mnemonic and the two
// indices, so every connection of that user has the same ones. Deriving them
// (Argon2id, 64 MiB) per connection would let anyone who shares an admitted
// address make the daemon pay for a derivation with every connect; the cache
// pays once per index instead. Keys live in one page-private mapping
// (memsec) of 999 fixed places, locked into RAM when the system allows, and
// are wiped when no admission can need them any more: `keep` (the admission
// lifetime) after the last connection that used them.
//
// One derivation per index runs at a time: a second connection of that
// index waits for it instead of deriving again. A failed derivation is not
// kept; the next connection tries again.
//
// Ownership: the server keeps one cache for the life of the process and
// calls Clear at shutdown.
//
// Thread safety: every public member may be called from any thread. The
// derive function runs without the cache's lock.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "common/error.h"
#include "common/tasks.h"
#include "core/derivations.h"
#include "memsec/secure_memory.h"

namespace server {

class SessionKeyCache {
 public:
  static constexpr int kMaxUserIndex = 999;
  using Derive = std::function<common::Result<core::SessionKeys>(int user_index)>;

  SessionKeyCache(common::Clock& clock, Derive derive, std::chrono::nanoseconds keep);
  ~SessionKeyCache();  // Clear()
  SessionKeyCache(const SessionKeyCache&) = delete;
  SessionKeyCache& operator=(const SessionKeyCache&) = delete;

  // The keys of `user_index` (1 to 999): a copy of the kept ones, or derived
  // now. Gives up waiting for another connection's derivation when `stop`
  // is requested. An index out of range is derived every time, never kept.
  common::Result<core::SessionKeys> Get(int user_index, std::stop_token stop);

  // Wipes the keys whose time is up.
  void Prune();
  // Wipes every key and releases the memory; later calls derive every time.
  void Clear();

  // Indices whose keys are kept now; derivations run so far (tests).
  size_t KeptForTesting();
  uint64_t DerivationsForTesting();

 private:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kPlace = 2 * kKeySize;  // client-to-server, then server-to-client
  enum class State : uint8_t { kEmpty, kDeriving, kKept };
  struct Place {
    State state = State::kEmpty;
    common::SteadyTime until{};  // kKept: wiped once this has passed
  };

  // Under mu_: wipes one place.
  void wipe(int user_index);

  common::Clock& clock_;
  const Derive derive_;
  const std::chrono::nanoseconds keep_;

  std::mutex mu_;                     // guards everything below
  std::condition_variable_any done_;  // a derivation ended
  std::array<Place, kMaxUserIndex> places_{};
  std::unique_ptr<memsec::SecureMemory> memory_;  // kMaxUserIndex places; null: nothing kept
  uint64_t derivations_ = 0;
};

}  // namespace server
