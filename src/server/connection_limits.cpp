/*
 * Keeps the books for admission on one listener. Each accepted connection becomes an Entry that
 * moves between waiting, candidate, kept, settled and gone, and move() keeps the listener-wide
 * counts and the per-address and per-index id sets in step with every change. Acquire checks the
 * address, the user index and the listener in that order; at each full level the oldest connection
 * that has not authenticated gives way, and over a full listener a peek at the newcomer's first
 * record decides whether it is kept, made a candidate or refused. The Slot methods take the
 * owner's mutex and hand over to private helpers that assume it is held. The rest of the file
 * frames the first record from peeked bytes, sizes the knock pool from the open-file limit and
 * rate-limits a log line.
 */
#include "server/connection_limits.h"

#include <algorithm>
#include <utility>

#include "common/gofmt.h"
#include "common/log.h"
#include "session/encrypted_session.h"
#include "session/wire.h"

namespace server {

// The source is left with a null owner, so its destructor's Release does nothing and the entry is
// given back only once.
ConnectionLimits::Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(std::exchange(other.id_, 0)) {}

ConnectionLimits::Slot& ConnectionLimits::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // Gives back this slot's own entry first, so assigning over a live slot leaves no count
    // behind.
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

// A null owner means released or never acquired: false, without taking any lock.
bool ConnectionLimits::Slot::KeepIfAuthentic() {
  if (owner_ == nullptr) return false;
  std::lock_guard lk(owner_->mu_);
  return owner_->keepIfAuthentic(id_);
}

ConnectionLimits::Ended ConnectionLimits::Slot::Why() {
  if (owner_ == nullptr) return {};
  std::lock_guard lk(owner_->mu_);
  return owner_->why(id_);
}

bool ConnectionLimits::Slot::ReleaseAddress() {
  if (owner_ == nullptr) return false;
  std::lock_guard lk(owner_->mu_);
  return owner_->releaseAddress(id_);
}

void ConnectionLimits::Slot::Release() {
  if (owner_ == nullptr) return;
  // The owner is cleared before locking, so a second Release, or the destructor after an explicit
  // one, stops at the null check.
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
  using State = Entry::State;
  if (evicted != nullptr) *evicted = false;
  std::lock_guard lk(mu_);
  // Connections that lost their places still hold their threads until
  // their tasks notice; beyond a listener's worth of them, nobody new is
  // taken.
  if (entries_.size() >= 2 * max_tasks_ + max_candidates_) {
    // entries_ still holds kGone entries until their slots are released, so this also bounds tasks
    // that are winding down; with 512 places and 16 candidates it refuses at 1040 entries.
    return std::unexpected(Refusal::kListenerFull);
  }
  bool made_room = false;
  // Level by level; a connection that goes frees its place at every level
  // it counted in.
  if (auto it = addresses_.find(ip);
      it != addresses_.end() && it->second.count >= max_per_address_) {
    // evictOldest is false when no waiting or candidate entry of this address is left, that is
    // when every entry it counts is kKept.
    if (!evictOldest(it->second.waiting)) return std::unexpected(Refusal::kAddressFull);
    made_room = true;
  }
  if (auto it = indices_.find(user_index);
      it != indices_.end() && it->second.count >= max_per_index_) {
    if (!evictOldest(it->second.waiting)) return std::unexpected(Refusal::kIndexFull);
    made_room = true;
  }
  State state = State::kWaiting;
  // places_ counts kWaiting, kKept and kSettled entries; a candidate holds none.
  if (places_ >= max_tasks_) {
    if (evictOldest(waiting_)) {
      made_room = true;
    } else {
      // Every place is held by an authenticated connection: only a newcomer
      // that has proved itself may take one of them.
      switch (look(user_index, conn)) {
        case Look::kAuthentic:
          // claim may take a waiting entry's place or an outshared one's; false means no place can
          // be had at all.
          if (!claim(user_index)) return std::unexpected(Refusal::kListenerFull);
          made_room = true;
          state = State::kKept;
          break;
        case Look::kNotYet:
          // A candidate is taken only if its index could later outshare some index (a place could
          // come free for it) and the pool has room or can make some.
          if (outshared(user_index) == 0 || !candidateRoom(user_index)) {
            return std::unexpected(Refusal::kListenerFull);
          }
          state = State::kCandidate;
          break;
        case Look::kNotAuthentic:
          return std::unexpected(Refusal::kListenerFull);
      }
    }
  }
  if (evicted != nullptr) *evicted = made_room;

  const uint64_t id = next_id_++;
  Entry& e = entries_[id];
  e.ip = ip;
  e.user_index = user_index;
  e.conn = conn;
  // Starting from kGone lets move() add the entry to every count and set of its real state through
  // the same difference rules.
  e.state = State::kGone;  // counted nowhere until moved
  move(id, e, state);
  Slot slot;
  slot.owner_ = this;
  slot.id_ = id;
  return slot;
}

void ConnectionLimits::move(uint64_t id, Entry& e, Entry::State to) {
  using State = Entry::State;
  const State from = e.state;
  if (from == to) return;
  e.state = to;
  const auto at_address = [](State s) {
    return s == State::kWaiting || s == State::kCandidate || s == State::kKept;
  };
  const auto at_index = [](State s) { return s != State::kGone; };
  const auto waits = [](State s) { return s == State::kWaiting || s == State::kCandidate; };
  const auto placed = [](State s) {
    return s == State::kWaiting || s == State::kKept || s == State::kSettled;
  };
  // Only a change of membership touches a set: an id that belongs before and after is neither
  // erased nor inserted again.
  const auto step = [id](std::set<uint64_t>& set, bool was, bool is) {
    if (is && !was) set.insert(id);
    if (was && !is) set.erase(id);
  };
  // Counts change by difference: a share that counts the entry before and
  // after is never dropped in between (callers hold references into it).
  step(waiting_, from == State::kWaiting, to == State::kWaiting);
  step(candidates_, from == State::kCandidate, to == State::kCandidate);
  if (placed(to) && !placed(from)) ++places_;
  if (placed(from) && !placed(to)) --places_;
  if (at_address(from) || at_address(to)) {
    // Example: kWaiting to kSettled leaves waiting_ and the address's waiting set, lowers the
    // address count (erasing the share at zero), and leaves places_ and the index count as they
    // were.
    Share& a = addresses_[e.ip];
    step(a.waiting, waits(from), waits(to));
    if (at_address(to) && !at_address(from)) ++a.count;
    if (at_address(from) && !at_address(to) && --a.count == 0) addresses_.erase(e.ip);
  }
  if (at_index(from) || at_index(to)) {
    IndexShare& x = indices_[e.user_index];
    step(x.waiting, waits(from), waits(to));
    step(x.placed, placed(from), placed(to));
    step(x.candidates, from == State::kCandidate, to == State::kCandidate);
    if (at_index(to) && !at_index(from)) ++x.count;
    if (at_index(from) && !at_index(to) && --x.count == 0) indices_.erase(e.user_index);
  }
}

void ConnectionLimits::drop(uint64_t id, Entry& e, Ended ended) {
  // Its handler's wait or read fails at once; the task ends on its own.
  if (std::shared_ptr<common::Conn> c = e.conn.lock()) c->Shutdown();
  e.ended = ended;
  // The entry stays in entries_ until its Slot is released, so why() can still report the ending.
  move(id, e, Entry::State::kGone);
}

ConnectionLimits::Look ConnectionLimits::look(int user_index,
                                              const std::shared_ptr<common::Conn>& c) {
  if (!check_ || c == nullptr) return Look::kNotAuthentic;
  uint8_t buf[kCredentialsPeekBytes];
  auto n = c->PeekAvailable(buf);
  if (!n) return Look::kNotAuthentic;
  const UserRecordScan scan = ScanUserRecord(std::span<const uint8_t>(buf, *n));
  switch (scan.state) {
    case UserRecordScan::State::kIncomplete:
      return Look::kNotYet;
    case UserRecordScan::State::kUnchecked:
      return Look::kNotAuthentic;
    case UserRecordScan::State::kComplete:
      break;
  }
  // Only the record's own bytes, length field included, are handed to the check, not anything sent
  // after it.
  return check_(user_index, std::span<const uint8_t>(buf, scan.length)) ? Look::kAuthentic
                                                                        : Look::kNotAuthentic;
}

bool ConnectionLimits::authentic(const Entry& e) {
  return look(e.user_index, e.conn.lock()) == Look::kAuthentic;
}

// Ids are handed out in arrival order, so begin() is the oldest. Moving an entry to kKept erases
// it from `ids` while leaving the share's count as it was, so the share is not erased and the loop
// moves on to the next id.
bool ConnectionLimits::evictOldest(const std::set<uint64_t>& ids) {
  while (!ids.empty()) {
    const uint64_t id = *ids.begin();
    Entry& e = entries_.at(id);
    // A candidate leaves the pool whatever its record shows.
    if (e.state == Entry::State::kCandidate) {
      // Once a candidate has been handled the call returns true, whatever giveWay chose for it.
      giveWay(id, e);
      return true;
    }
    // Its first record may be waiting unread: then its place is kept. Its
    // handler takes nothing from the socket before it has checked the same.
    if (authentic(e)) {
      move(id, e, Entry::State::kKept);
      continue;
    }
    drop(id, e, {Ending::kTaken});
    return true;
  }
  return false;
}

void ConnectionLimits::giveWay(uint64_t id, Entry& e) {
  // An unauthenticated candidate is dropped; an authentic one is kept only if claim finds it a
  // place, and is otherwise dropped as kNoPlace.
  if (!authentic(e)) {
    drop(id, e, {Ending::kTaken});
  } else if (claim(e.user_index)) {
    move(id, e, Entry::State::kKept);
  } else {
    drop(id, e, {Ending::kNoPlace});
  }
}

uint64_t ConnectionLimits::outshared(int user_index) const {
  size_t mine = 0;
  if (auto it = indices_.find(user_index); it != indices_.end()) mine = it->second.placed.size();
  // Ties go to the oldest id, and 0 can stand for "none" because ids start at 1. Example: this
  // index holds 3 places and the largest other holds 5: 5 >= 3 + 2, so that index's oldest is
  // returned, leaving 4 against 4. With only 4 there, nothing is returned.
  uint64_t victim = 0;
  size_t most = 0;
  for (const auto& [index, share] : indices_) {
    if (index == user_index || share.placed.empty()) continue;
    const size_t n = share.placed.size();
    const uint64_t oldest = *share.placed.begin();
    if (n > most || (n == most && oldest < victim)) {
      most = n;
      victim = oldest;
    }
  }
  // After the move that index still holds at least as many as this one.
  return most >= mine + 2 ? victim : 0;
}

bool ConnectionLimits::claim(int user_index) {
  // Tried in order: a free place, then the oldest waiting entry's, then the oldest place of an
  // outsharing index.
  if (places_ < max_tasks_) return true;
  if (evictOldest(waiting_)) return true;
  const uint64_t victim = outshared(user_index);
  if (victim == 0) return false;
  Entry& v = entries_.at(victim);
  // The argument is evaluated before drop runs, so it records the places that index held when it
  // lost this one.
  drop(victim, v, {Ending::kOutshared, indices_.at(v.user_index).placed.size()});
  return true;
}

bool ConnectionLimits::candidateRoom(int user_index) {
  // A cap of zero turns candidates off altogether.
  if (max_candidates_ == 0 || max_candidates_per_index_ == 0) return false;
  size_t own = 0;
  if (auto it = indices_.find(user_index); it != indices_.end()) {
    own = it->second.candidates.size();
    if (own >= max_candidates_per_index_) {
      // The index's own oldest candidate gives way; either way it leaves
      // the pool.
      const uint64_t id = *it->second.candidates.begin();
      giveWay(id, entries_.at(id));
      return true;
    }
  }
  if (candidates_.size() < max_candidates_) return true;
  // The pool is full: the oldest candidate of the index holding the most
  // gives way, when that index holds more than the newcomer's.
  uint64_t oldest = 0;
  size_t most = 0;
  for (const auto& [index, share] : indices_) {
    const size_t n = share.candidates.size();
    if (n == 0) continue;
    const uint64_t first = *share.candidates.begin();
    if (n > most || (n == most && first < oldest)) {
      most = n;
      oldest = first;
    }
  }
  // Example: the newcomer's index holds 2 candidates; an index holding 2 refuses it, while one
  // holding 3 gives up its oldest.
  if (most <= own) return false;
  giveWay(oldest, entries_.at(oldest));
  return true;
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
      // A waiting entry already holds a place, so it needs no claim; only its record has to
      // authenticate.
      if (!authentic(e)) return false;
      move(id, e, Entry::State::kKept);
      return true;
    case Entry::State::kCandidate:
      if (!authentic(e)) return false;
      // A candidate holds no place, so it must claim one before it can be kept.
      if (!claim(e.user_index)) {
        drop(id, e, {Ending::kNoPlace});
        return false;
      }
      move(id, e, Entry::State::kKept);
      return true;
  }
  return false;
}

ConnectionLimits::Ended ConnectionLimits::why(uint64_t id) {
  auto it = entries_.find(id);
  // Until an entry is gone its ending stays kNone, even if an earlier Ended was stored on it.
  if (it == entries_.end() || it->second.state != Entry::State::kGone) return {};
  return it->second.ended;
}

bool ConnectionLimits::releaseAddress(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  Entry& e = it->second;
  switch (e.state) {
    case Entry::State::kGone:
      return false;
    case Entry::State::kCandidate:
      // Authenticated without the look (a first record beyond the peek):
      // it takes a place now, or none is to be had.
      if (!claim(e.user_index)) {
        drop(id, e, {Ending::kNoPlace});
        return false;
      }
      break;
    case Entry::State::kWaiting:
    case Entry::State::kKept:
    case Entry::State::kSettled:
      break;
  }
  // Settling removes the entry from its address's count and waiting set while it stays counted for
  // its index and the listener.
  move(id, e, Entry::State::kSettled);
  return true;
}

void ConnectionLimits::release(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // Moving to kGone first takes the entry out of every count before it is erased.
  move(id, it->second, Entry::State::kGone);
  entries_.erase(it);
}

UserRecordScan ScanUserRecord(std::span<const uint8_t> waiting) {
  session::WireReader r(waiting);
  uint32_t length = 0;
  // Fewer than 4 bytes: the length field itself is not complete yet.
  if (!r.ReadU32(length)) return {UserRecordScan::State::kIncomplete, 4, 0};
  if (length < session::kMinRecordLength || length > session::kMaxRecordLength ||
      4 + size_t{length} > kCredentialsPeekBytes) {
    return {UserRecordScan::State::kUnchecked, 0, 0};
  }
  const size_t total = 4 + size_t{length};
  // Example: a length of 100 gives a total of 104; with 50 bytes waiting the scan asks for 104
  // before the next look.
  if (waiting.size() < total) return {UserRecordScan::State::kIncomplete, total, 0};
  return {UserRecordScan::State::kComplete, 0, total};
}

common::Result<bool> AwaitUserRecord(common::Conn& conn) {
  uint8_t buf[kCredentialsPeekBytes];
  for (;;) {
    // Each round peeks at everything waiting and then blocks until the number of bytes the scan
    // needs has arrived; nothing is consumed from the stream.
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
  // Example: a limit of 1024 gives 256, 2 gives 0 raised to 1, and 100000 gives 25000 capped at
  // 4096.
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
    // The first line always goes out, because logged_ is false until then.
    if (logged_ && now - last_ < interval_) {
      ++suppressed_;
      return;
    }
    logged_ = true;
    last_ = now;
    held_back = std::exchange(suppressed_, 0);
  }
  // Logging happens after the lock is released, so a slow log never holds mu_ while other threads
  // wait.
  if (held_back == 0) {
    common::Log(line);
  } else {
    common::Logf("%s (%zu more since the last report)", line.c_str(), held_back);
  }
}

}  // namespace server
