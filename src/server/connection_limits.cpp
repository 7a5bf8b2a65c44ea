#include "server/connection_limits.h"

#include <algorithm>
#include <utility>

#include "common/gofmt.h"
#include "common/log.h"
#include "session/encrypted_session.h"
#include "session/wire.h"

namespace server {

ConnectionLimits::Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      ip_(std::move(other.ip_)),
      id_(std::exchange(other.id_, 0)),
      holds_address_(std::exchange(other.holds_address_, false)) {}

ConnectionLimits::Slot& ConnectionLimits::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    ip_ = std::move(other.ip_);
    id_ = std::exchange(other.id_, 0);
    holds_address_ = std::exchange(other.holds_address_, false);
  }
  return *this;
}

void ConnectionLimits::Slot::MarkCredentialsArrived() {
  if (owner_ != nullptr && holds_address_) owner_->markCredentialsArrived(ip_, id_);
}

bool ConnectionLimits::Slot::Evicted() {
  return owner_ != nullptr && holds_address_ && !owner_->listed(ip_, id_);
}

void ConnectionLimits::Slot::ReleaseAddress() {
  if (owner_ == nullptr || !holds_address_) return;
  holds_address_ = false;
  owner_->releaseAddress(ip_, id_);
}

void ConnectionLimits::Slot::Release() {
  if (owner_ == nullptr) return;
  ReleaseAddress();
  std::exchange(owner_, nullptr)->releaseTask();
}

std::expected<ConnectionLimits::Slot, ConnectionLimits::Refusal> ConnectionLimits::Acquire(
    const std::string& ip, std::shared_ptr<common::Conn> conn, bool* evicted) {
  if (evicted != nullptr) *evicted = false;
  std::lock_guard lk(mu_);
  if (tasks_ >= max_tasks_) return std::unexpected(Refusal::kListenerFull);
  AddressList& list = addresses_[ip];
  if (list.size() >= max_per_address_) {
    if (!evictWaiting(list)) {
      if (list.empty()) addresses_.erase(ip);
      return std::unexpected(Refusal::kAddressFull);
    }
    if (evicted != nullptr) *evicted = true;
  }
  const uint64_t id = next_id_++;
  list.push_back(Unsettled{id, conn, id});
  ++tasks_;
  Slot slot;
  slot.owner_ = this;
  slot.ip_ = ip;
  slot.id_ = id;
  slot.holds_address_ = true;
  return slot;
}

bool ConnectionLimits::evictWaiting(AddressList& list) {
  for (;;) {
    auto victim = list.end();
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->waiting_since == 0) continue;
      if (victim == list.end() || it->waiting_since < victim->waiting_since) victim = it;
    }
    if (victim == list.end()) return false;
    std::shared_ptr<common::Conn> c = victim->conn.lock();
    // Its complete credentials may be waiting unread: then its place is
    // kept. Its handler takes nothing from the socket before that is so.
    if (c != nullptr && CredentialsWaiting(*c)) {
      victim->waiting_since = 0;
      continue;
    }
    // Its handler's wait fails at once; the task ends on its own.
    if (c != nullptr) c->Shutdown();
    list.erase(victim);
    return true;
  }
}

void ConnectionLimits::markCredentialsArrived(const std::string& ip, uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = addresses_.find(ip);
  if (it == addresses_.end()) return;
  for (Unsettled& u : it->second) {
    if (u.id == id) {
      u.waiting_since = 0;
      return;
    }
  }
}

bool ConnectionLimits::listed(const std::string& ip, uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = addresses_.find(ip);
  if (it == addresses_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [id](const Unsettled& u) { return u.id == id; });
}

void ConnectionLimits::releaseAddress(const std::string& ip, uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = addresses_.find(ip);
  if (it == addresses_.end()) return;
  // An entry whose place a newcomer took is gone already.
  it->second.remove_if([id](const Unsettled& u) { return u.id == id; });
  if (it->second.empty()) addresses_.erase(it);
}

void ConnectionLimits::releaseTask() {
  std::lock_guard lk(mu_);
  if (tasks_ > 0) --tasks_;
}

CredentialScan ScanCredentials(std::span<const uint8_t> waiting) {
  session::WireReader r(waiting);
  size_t end = 0;  // bytes up to the end of the records seen so far
  CredentialScan scan;
  for (int record = 0; record < 2; ++record) {
    uint32_t length = 0;
    if (!r.ReadU32(length))
      return {CredentialScan::State::kIncomplete, end + 4, scan.user_complete};
    if (length < session::kMinRecordLength || length > session::kMaxRecordLength ||
        end + 4 + length > kCredentialsPeekBytes) {
      return {CredentialScan::State::kUnchecked, 0, scan.user_complete};
    }
    end += 4 + size_t{length};
    std::span<const uint8_t> body;
    if (!r.ReadBytes(length, body)) {
      return {CredentialScan::State::kIncomplete, end, scan.user_complete};
    }
    if (record == 0) scan.user_complete = true;
  }
  scan.state = CredentialScan::State::kComplete;
  return scan;
}

bool CredentialsWaiting(common::Conn& conn) {
  uint8_t buf[kCredentialsPeekBytes];
  auto n = conn.PeekAvailable(buf);
  if (!n) return false;
  return ScanCredentials(std::span<const uint8_t>(buf, *n)).state ==
         CredentialScan::State::kComplete;
}

common::Result<bool> AwaitCredentials(common::Conn& conn, bool& user_arrived) {
  uint8_t buf[kCredentialsPeekBytes];
  user_arrived = false;
  for (;;) {
    auto n = conn.PeekAvailable(buf);
    if (!n) return common::FailWrap("failed to read username", n.error());
    const CredentialScan scan = ScanCredentials(std::span<const uint8_t>(buf, *n));
    if (scan.state == CredentialScan::State::kComplete) return true;
    if (scan.state == CredentialScan::State::kUnchecked) return false;
    user_arrived = scan.user_complete;
    if (auto st = conn.WaitForInputBytes(scan.need); !st) {
      return common::FailWrap(
          scan.user_complete ? "failed to read password" : "failed to read username", st.error());
    }
  }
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
