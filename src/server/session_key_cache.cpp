#include "server/session_key_cache.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/log.h"

namespace server {

SessionKeyCache::SessionKeyCache(common::Clock& clock, Derive derive, std::chrono::nanoseconds keep)
    : clock_(clock), derive_(std::move(derive)), keep_(keep) {
  auto memory = memsec::AllocateSecure(static_cast<int64_t>(kPlace * kMaxUserIndex));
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

common::Result<core::SessionKeys> SessionKeyCache::Get(int user_index, std::stop_token stop) {
  if (user_index < 1 || user_index > kMaxUserIndex) return derive_(user_index);
  std::unique_lock lk(mu_);
  Place& place = places_[static_cast<size_t>(user_index - 1)];
  const size_t offset = static_cast<size_t>(user_index - 1) * kPlace;
  for (;;) {
    if (place.state == State::kKept) {
      place.until = std::max(place.until, clock_.Now() + keep_);
      core::SessionKeys keys{common::SecretBytes(kKeySize), common::SecretBytes(kKeySize)};
      auto st = memory_->Read([&](std::span<const uint8_t> b) {
        std::memcpy(keys.client_to_server.data(), b.data() + offset, kKeySize);
        std::memcpy(keys.server_to_client.data(), b.data() + offset + kKeySize, kKeySize);
      });
      if (!st) return common::FailWrap("read kept session keys", st.error());
      return keys;
    }
    if (place.state == State::kDeriving) {
      if (!done_.wait(lk, stop, [&] { return place.state != State::kDeriving; })) {
        return common::Fail("server is shutting down");
      }
      continue;
    }
    break;
  }

  place.state = State::kDeriving;
  lk.unlock();
  common::Result<core::SessionKeys> keys = derive_(user_index);
  lk.lock();
  ++derivations_;
  place.state = State::kEmpty;
  if (keys && memory_ != nullptr && keys->client_to_server.size() == kKeySize &&
      keys->server_to_client.size() == kKeySize) {
    auto st = memory_->Write([&](std::span<uint8_t> b) {
      std::memcpy(b.data() + offset, keys->client_to_server.data(), kKeySize);
      std::memcpy(b.data() + offset + kKeySize, keys->server_to_client.data(), kKeySize);
    });
    if (st) {
      place.state = State::kKept;
      place.until = clock_.Now() + keep_;
    }
  }
  done_.notify_all();
  return keys;
}

void SessionKeyCache::wipe(int user_index) {
  Place& place = places_[static_cast<size_t>(user_index - 1)];
  if (place.state != State::kKept) return;
  place.state = State::kEmpty;
  if (memory_ == nullptr) return;
  const size_t offset = static_cast<size_t>(user_index - 1) * kPlace;
  (void)memory_->Write(
      [&](std::span<uint8_t> b) { memsec::ZeroMemory(b.subspan(offset, kPlace)); });
}

void SessionKeyCache::Prune() {
  std::lock_guard lk(mu_);
  const common::SteadyTime now = clock_.Now();
  for (int i = 1; i <= kMaxUserIndex; ++i) {
    const Place& place = places_[static_cast<size_t>(i - 1)];
    if (place.state == State::kKept && place.until <= now) wipe(i);
  }
}

void SessionKeyCache::Clear() {
  std::lock_guard lk(mu_);
  for (int i = 1; i <= kMaxUserIndex; ++i) wipe(i);
  // A derivation in flight finds no memory and keeps nothing.
  if (memory_ != nullptr) (void)memory_->Close();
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
