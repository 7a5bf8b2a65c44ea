// Session keys by user index, derived once and kept for the life of the
// process.
//
// A user's two session keys depend only on the master mnemonic and the two
// indices, so every connection of that user has the same ones. Deriving them
// (Argon2id, 64 MiB) per connection would let anyone who shares an admitted
// address make the daemon pay for a derivation with every connect; the cache
// pays once per index instead. After a start the server's background
// derivation fills it for every allowed index (Prepare), and a knock that
// admits an index not reached yet fills it before its reply (Get), so a
// login normally finds its keys here. Keys live in one page-private mapping
// (memsec) of 999 fixed places (64 KB), locked into RAM when the system
// allows, and are wiped by Clear at shutdown.
//
// One request's derivation per index runs at a time: a second connection of
// that index waits for it instead of deriving again. A request does not wait
// for the background's derivation of its index (it runs at the lowest
// priority): it derives the keys itself. A failed derivation is not kept;
// the next request tries again.
//
// Ownership: the server keeps one cache for the life of the process and
// calls Clear at shutdown.
//
// Thread safety: every public member may be called from any thread. The
// derive function runs without the cache's lock.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "common/error.h"
#include "core/derivations.h"
#include "memsec/secure_memory.h"

namespace server {

class SessionKeyCache {
 public:
  static constexpr int kMaxUserIndex = 999;
  // Derives the keys of an index; `background` tells the background
  // derivation's step from a request's.
  using Derive = std::function<common::Result<core::SessionKeys>(int user_index, bool background)>;

  explicit SessionKeyCache(Derive derive);
  ~SessionKeyCache();  // Clear()
  SessionKeyCache(const SessionKeyCache&) = delete;
  SessionKeyCache& operator=(const SessionKeyCache&) = delete;

  // The keys of `user_index` (1 to 999): a copy of the kept ones, or derived
  // now. Gives up waiting for another request's derivation when `stop` is
  // requested. An index out of range is derived every time, never kept.
  common::Result<core::SessionKeys> Get(int user_index, std::stop_token stop);

  // The kept keys of `user_index`, without deriving; nullopt when none are
  // kept.
  std::optional<core::SessionKeys> Kept(int user_index);

  // The background derivation's step: derives and keeps the keys of
  // `user_index` unless they are kept or being derived already. Fails only
  // when the derivation fails.
  common::Status Prepare(int user_index);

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
    State state = State::kEmpty;  // kDeriving: a request's derivation runs
    bool background = false;      // the background derivation runs for it
  };

  // Under mu_: a copy of a kept place's keys.
  common::Result<core::SessionKeys> read(int user_index);
  // Under mu_: keeps freshly derived keys (a failure to write keeps none).
  void keep(int user_index, const core::SessionKeys& keys);

  const Derive derive_;

  std::mutex mu_;                     // guards everything below
  std::condition_variable_any done_;  // a request's derivation ended
  std::array<Place, kMaxUserIndex> places_{};
  std::unique_ptr<memsec::SecureMemory> memory_;  // kMaxUserIndex places; null: nothing kept
  uint64_t derivations_ = 0;
};

}  // namespace server
