/*
 * Keeps each user index's two 32-byte session keys in one secure mapping, with a 64-byte place per
 * index at offset (index - 1) * 64, and tracks for every place whether it is empty, being derived
 * by a request, or kept. Get and Prepare call the derive function with the lock released and keep
 * its result under the lock; read copies a kept place out. Clear wipes and drops the mapping,
 * after which keep stores nothing and every call derives.
 */
#include "server/session_key_cache.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/log.h"

namespace server {

SessionKeyCache::SessionKeyCache(Derive derive) : derive_(std::move(derive)) {
  // 999 places of 64 bytes each: 63,936 bytes.
  auto memory = memsec::AllocateSecure(static_cast<int64_t>(kPlace * kMaxUserIndex));
  // On failure memory_ stays null; keep then stores nothing and Prepare returns at once, so every
  // Get derives.
  if (!memory) {
    common::Logf("⚠️  Session keys are derived for every connection: %s",
                 memory.error().Text().c_str());
    return;
  }
  if (auto st = (*memory)->Lock(); !st) {
    // The keys are kept all the same (the system's own choice of what to
    // lock): deriving them per connection would cost far more.
    common::Logf("⚠️  Session-key memory not locked into RAM: %s", st.error().Text().c_str());
  }
  memory_ = std::move(*memory);
}

SessionKeyCache::~SessionKeyCache() { Clear(); }

common::Result<core::SessionKeys> SessionKeyCache::read(int user_index) {
  // Example: index 3 reads bytes 128..191, the client-to-server key first.
  const size_t offset = static_cast<size_t>(user_index - 1) * kPlace;
  core::SessionKeys keys{common::SecretBytes(kKeySize), common::SecretBytes(kKeySize)};
  // Callers read only a place in state kKept; that state is set only after a successful write into
  // memory_ and is cleared by Clear before memory_ goes, so memory_ is not null here.
  auto st = memory_->Read([&](std::span<const uint8_t> b) {
    std::memcpy(keys.client_to_server.data(), b.data() + offset, kKeySize);
    std::memcpy(keys.server_to_client.data(), b.data() + offset + kKeySize, kKeySize);
  });
  if (!st) return common::FailWrap("read kept session keys", st.error());
  return keys;
}

void SessionKeyCache::keep(int user_index, const core::SessionKeys& keys) {
  Place& place = places_[static_cast<size_t>(user_index - 1)];
  // A place already kept is not overwritten, and keys of the wrong size are not kept; the caller
  // still gets the keys it derived.
  if (place.state == State::kKept || memory_ == nullptr ||
      keys.client_to_server.size() != kKeySize || keys.server_to_client.size() != kKeySize) {
    return;
  }
  const size_t offset = static_cast<size_t>(user_index - 1) * kPlace;
  auto st = memory_->Write([&](std::span<uint8_t> b) {
    std::memcpy(b.data() + offset, keys.client_to_server.data(), kKeySize);
    std::memcpy(b.data() + offset + kKeySize, keys.server_to_client.data(), kKeySize);
  });
  // A failed write leaves the state as it was, so the next Get derives again.
  if (st) place.state = State::kKept;
}

common::Result<core::SessionKeys> SessionKeyCache::Get(int user_index, std::stop_token stop) {
  // Out-of-range indices are derived without the lock and without waiting.
  if (user_index < 1 || user_index > kMaxUserIndex) return derive_(user_index, false);
  std::unique_lock lk(mu_);
  Place& place = places_[static_cast<size_t>(user_index - 1)];
  for (;;) {
    if (place.state == State::kKept) return read(user_index);
    if (place.state != State::kDeriving) break;
    // Waits only for a request's derivation (kDeriving); a running background derivation does not
    // block, so the request derives alongside it. The wait returns false when stop is requested
    // while the place is still being derived.
    if (!done_.wait(lk, stop, [&] { return place.state != State::kDeriving; })) {
      return common::Fail("server is shutting down");
    }
  }

  // Marking the place before unlocking makes other requests for this index wait in the loop above
  // instead of deriving too.
  place.state = State::kDeriving;
  lk.unlock();
  common::Result<core::SessionKeys> keys = derive_(user_index, false);
  lk.lock();
  ++derivations_;
  // The background may have kept them meanwhile: the same keys.
  if (place.state == State::kDeriving) place.state = State::kEmpty;
  if (keys) keep(user_index, *keys);
  // Waiters wake on success and on failure alike; after a failure the first one to run finds
  // kEmpty and derives itself.
  done_.notify_all();
  return keys;
}

std::optional<core::SessionKeys> SessionKeyCache::Kept(int user_index) {
  if (user_index < 1 || user_index > kMaxUserIndex) return std::nullopt;
  std::lock_guard lk(mu_);
  if (places_[static_cast<size_t>(user_index - 1)].state != State::kKept) return std::nullopt;
  auto keys = read(user_index);
  if (!keys) return std::nullopt;
  return std::move(*keys);
}

common::Status SessionKeyCache::Prepare(int user_index) {
  if (user_index < 1 || user_index > kMaxUserIndex) return {};
  {
    std::lock_guard lk(mu_);
    Place& place = places_[static_cast<size_t>(user_index - 1)];
    // Skipped when keys are kept, a request is deriving, the background already runs for this
    // index, or nothing could be kept.
    if (place.state != State::kEmpty || place.background || memory_ == nullptr) return {};
    place.background = true;
  }
  common::Result<core::SessionKeys> keys = derive_(user_index, true);
  std::lock_guard lk(mu_);
  ++derivations_;
  // The flag is cleared on failure too, so a later Prepare retries; nobody is notified, because
  // requests never wait for the background.
  places_[static_cast<size_t>(user_index - 1)].background = false;
  if (!keys) return common::Fail(keys.error());
  keep(user_index, *keys);
  return {};
}

void SessionKeyCache::Clear() {
  std::lock_guard lk(mu_);
  for (Place& place : places_) {
    // A Get that finishes after this finds memory_ null in keep and stores nothing.
    if (place.state == State::kKept) place.state = State::kEmpty;
  }
  // A derivation in flight finds no memory and keeps nothing.
  if (memory_ != nullptr) {
    (void)memory_->Write([](std::span<uint8_t> b) { memsec::ZeroMemory(b); });
    (void)memory_->Close();
  }
  memory_.reset();
}

size_t SessionKeyCache::KeptForTesting() {
  std::lock_guard lk(mu_);
  return static_cast<size_t>(std::count_if(places_.begin(), places_.end(),
                                           [](const Place& p) { return p.state == State::kKept; }));
}

uint64_t SessionKeyCache::DerivationsForTesting() {
  std::lock_guard lk(mu_);
  return derivations_;
}

}  // namespace server
