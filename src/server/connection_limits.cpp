#include "server/connection_limits.h"

#include <algorithm>
#include <utility>

#include "common/gofmt.h"
#include "common/log.h"

namespace server {

ConnectionLimits::Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      ip_(std::move(other.ip_)),
      holds_address_(std::exchange(other.holds_address_, false)) {}

ConnectionLimits::Slot& ConnectionLimits::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    ip_ = std::move(other.ip_);
    holds_address_ = std::exchange(other.holds_address_, false);
  }
  return *this;
}

void ConnectionLimits::Slot::ReleaseAddress() {
  if (owner_ == nullptr || !holds_address_) return;
  holds_address_ = false;
  owner_->releaseAddress(ip_);
}

void ConnectionLimits::Slot::Release() {
  if (owner_ == nullptr) return;
  ReleaseAddress();
  std::exchange(owner_, nullptr)->releaseTask();
}

std::expected<ConnectionLimits::Slot, ConnectionLimits::Refusal> ConnectionLimits::Acquire(
    const std::string& ip) {
  std::lock_guard lk(mu_);
  if (tasks_ >= max_tasks_) return std::unexpected(Refusal::kListenerFull);
  auto it = addresses_.find(ip);
  if (it != addresses_.end() && it->second >= max_per_address_) {
    return std::unexpected(Refusal::kAddressFull);
  }
  if (it == addresses_.end()) it = addresses_.emplace(ip, 0).first;
  ++it->second;
  ++tasks_;
  Slot slot;
  slot.owner_ = this;
  slot.ip_ = ip;
  slot.holds_address_ = true;
  return slot;
}

void ConnectionLimits::releaseAddress(const std::string& ip) {
  std::lock_guard lk(mu_);
  auto it = addresses_.find(ip);
  if (it == addresses_.end()) return;
  if (--it->second == 0) addresses_.erase(it);
}

void ConnectionLimits::releaseTask() {
  std::lock_guard lk(mu_);
  if (tasks_ > 0) --tasks_;
}

size_t KnockCapacityFor(uint64_t open_file_limit) {
  const uint64_t quarter = open_file_limit / 4;
  return static_cast<size_t>(std::clamp<uint64_t>(quarter, 1, kMaxKnockConnections));
}

common::Status CheckOpenFileLimit(uint64_t open_file_limit) {
  if (open_file_limit >= kMinOpenFiles) return {};
  return common::Fail(common::Sprintf(
      "the open-file limit (%llu) is too small to serve both ports: it must be at least %llu "
      "(raise it with ulimit -n)",
      static_cast<unsigned long long>(open_file_limit),
      static_cast<unsigned long long>(kMinOpenFiles)));
}

void RateLimitedLog::Log(const std::string& line) {
  size_t held_back = 0;
  {
    std::lock_guard lk(mu_);
    const common::SteadyTime now = clock_.Now();
    if (logged_ && now - last_ < interval_) {
      ++suppressed_;
      return;
    }
    logged_ = true;
    last_ = now;
    held_back = std::exchange(suppressed_, 0);
  }
  if (held_back == 0) {
    common::Log(line);
  } else {
    common::Logf("%s (%zu more since the last report)", line.c_str(), held_back);
  }
}

}  // namespace server
