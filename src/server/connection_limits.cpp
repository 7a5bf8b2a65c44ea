#include "server/connection_limits.h"

#include <algorithm>
#include <utility>

#include "common/gofmt.h"
#include "common/log.h"
#include "session/encrypted_session.h"
#include "session/wire.h"

namespace server {

ConnectionLimits::Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(std::exchange(other.id_, 0)) {}

ConnectionLimits::Slot& ConnectionLimits::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

bool ConnectionLimits::Slot::KeepIfAuthentic() {
  if (owner_ == nullptr) return false;
  std::lock_guard lk(owner_->mu_);
  return owner_->keepIfAuthentic(id_);
}

bool ConnectionLimits::Slot::Evicted() {
  if (owner_ == nullptr) return false;
  std::lock_guard lk(owner_->mu_);
  return owner_->evicted(id_);
}

void ConnectionLimits::Slot::ReleaseAddress() {
  if (owner_ == nullptr) return;
  std::lock_guard lk(owner_->mu_);
  owner_->releaseAddress(id_);
}

void ConnectionLimits::Slot::Release() {
  if (owner_ == nullptr) return;
  ConnectionLimits* owner = std::exchange(owner_, nullptr);
  std::lock_guard lk(owner->mu_);
  owner->release(id_);
}

void ConnectionLimits::SetCredentialCheck(CredentialCheck check) {
  std::lock_guard lk(mu_);
  check_ = std::move(check);
}

std::expected<ConnectionLimits::Slot, ConnectionLimits::Refusal> ConnectionLimits::Acquire(
    const std::string& ip, int user_index, std::shared_ptr<common::Conn> conn, bool* evicted) {
  if (evicted != nullptr) *evicted = false;
  std::lock_guard lk(mu_);
  // Connections that gave way still hold their threads until their tasks
  // notice; beyond a listener's worth of them, nobody new is taken.
  if (entries_.size() >= 2 * max_tasks_) return std::unexpected(Refusal::kListenerFull);
  bool made_room = false;
  // Level by level; a connection that goes frees its place at every level
  // it counted in.
  if (auto it = addresses_.find(ip);
      it != addresses_.end() && it->second.count >= max_per_address_) {
    if (!evictOldest(it->second.waiting)) return std::unexpected(Refusal::kAddressFull);
    made_room = true;
  }
  if (auto it = indices_.find(user_index);
      it != indices_.end() && it->second.count >= max_per_index_) {
    if (!evictOldest(it->second.waiting)) return std::unexpected(Refusal::kIndexFull);
    made_room = true;
  }
  if (places_ >= max_tasks_) {
    if (!evictOldest(waiting_)) return std::unexpected(Refusal::kListenerFull);
    made_room = true;
  }
  if (evicted != nullptr) *evicted = made_room;

  const uint64_t id = next_id_++;
  Entry& e = entries_[id];
  e.ip = ip;
  e.user_index = user_index;
  e.conn = conn;
  e.state = Entry::State::kWaiting;
  waiting_.insert(id);
  Share& a = addresses_[ip];
  ++a.count;
  a.waiting.insert(id);
  Share& x = indices_[user_index];
  ++x.count;
  x.waiting.insert(id);
  ++places_;
  Slot slot;
  slot.owner_ = this;
  slot.id_ = id;
  return slot;
}

void ConnectionLimits::move(uint64_t id, Entry& e, Entry::State to) {
  using State = Entry::State;
  const State from = e.state;
  if (from == to) return;
  const bool was_address = from == State::kWaiting || from == State::kKept;
  const bool is_address = to == State::kWaiting || to == State::kKept;
  const bool was_index = from != State::kGone;
  const bool is_index = to != State::kGone;
  if (from == State::kWaiting) {
    waiting_.erase(id);
    if (auto it = addresses_.find(e.ip); it != addresses_.end()) it->second.waiting.erase(id);
    if (auto it = indices_.find(e.user_index); it != indices_.end()) it->second.waiting.erase(id);
  }
  if (was_address && !is_address) {
    if (auto it = addresses_.find(e.ip); it != addresses_.end() && --it->second.count == 0) {
      addresses_.erase(it);
    }
  }
  if (was_index && !is_index) {
    --places_;
    if (auto it = indices_.find(e.user_index); it != indices_.end() && --it->second.count == 0) {
      indices_.erase(it);
    }
  }
  e.state = to;
}

bool ConnectionLimits::authentic(const Entry& e) {
  if (!check_) return false;
  std::shared_ptr<common::Conn> c = e.conn.lock();
  if (c == nullptr) return false;
  uint8_t buf[kCredentialsPeekBytes];
  auto n = c->PeekAvailable(buf);
  if (!n) return false;
  const UserRecordScan scan = ScanUserRecord(std::span<const uint8_t>(buf, *n));
  if (scan.state != UserRecordScan::State::kComplete) return false;
  return check_(e.user_index, std::span<const uint8_t>(buf, scan.length));
}

bool ConnectionLimits::evictOldest(const std::set<uint64_t>& ids) {
  while (!ids.empty()) {
    const uint64_t id = *ids.begin();
    Entry& e = entries_.at(id);
    // Its first record may be waiting unread: then its place is kept. Its
    // handler takes nothing from the socket before it has checked the same.
    if (authentic(e)) {
      move(id, e, Entry::State::kKept);
      continue;
    }
    // Its handler's wait fails at once; the task ends on its own.
    if (std::shared_ptr<common::Conn> c = e.conn.lock()) c->Shutdown();
    move(id, e, Entry::State::kGone);
    return true;
  }
  return false;
}

bool ConnectionLimits::keepIfAuthentic(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  Entry& e = it->second;
  switch (e.state) {
    case Entry::State::kKept:
    case Entry::State::kSettled:
      return true;
    case Entry::State::kGone:
      return false;
    case Entry::State::kWaiting:
      break;
  }
  if (!authentic(e)) return false;
  move(id, e, Entry::State::kKept);
  return true;
}

bool ConnectionLimits::evicted(uint64_t id) {
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.state == Entry::State::kGone;
}

void ConnectionLimits::releaseAddress(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.state == Entry::State::kGone) return;
  move(id, it->second, Entry::State::kSettled);
}

void ConnectionLimits::release(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  move(id, it->second, Entry::State::kGone);
  entries_.erase(it);
}

UserRecordScan ScanUserRecord(std::span<const uint8_t> waiting) {
  session::WireReader r(waiting);
  uint32_t length = 0;
  if (!r.ReadU32(length)) return {UserRecordScan::State::kIncomplete, 4, 0};
  if (length < session::kMinRecordLength || length > session::kMaxRecordLength ||
      4 + size_t{length} > kCredentialsPeekBytes) {
    return {UserRecordScan::State::kUnchecked, 0, 0};
  }
  const size_t total = 4 + size_t{length};
  if (waiting.size() < total) return {UserRecordScan::State::kIncomplete, total, 0};
  return {UserRecordScan::State::kComplete, 0, total};
}

common::Result<bool> AwaitUserRecord(common::Conn& conn) {
  uint8_t buf[kCredentialsPeekBytes];
  for (;;) {
    auto n = conn.PeekAvailable(buf);
    if (!n) return common::FailWrap("failed to read username", n.error());
    const UserRecordScan scan = ScanUserRecord(std::span<const uint8_t>(buf, *n));
    if (scan.state == UserRecordScan::State::kComplete) return true;
    if (scan.state == UserRecordScan::State::kUnchecked) return false;
    if (auto st = conn.WaitForInputBytes(scan.need); !st) {
      return common::FailWrap("failed to read username", st.error());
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
