// Bounds on the connection work of one listener, and a log line that cannot
// flood.
//
// Every admitted main-port connection takes a Slot before its task starts
// (one without an admission is closed by the accept loop at once). Knock
// connections take no thread: the knock reader holds them, within the knock
// caps below.
//
// A place is kept only by credentials that authenticate. A stranger can
// frame records without any key, so framing proves nothing: a connection
// keeps its place once its first record (the user name) opens under the
// client-to-server key of its admission's user index (one AEAD check of at
// most kCredentialsPeekBytes, with keys the server already holds; see
// CredentialCheck). Until then it is waiting, whatever it has sent, and it
// gives way to a newcomer, oldest first, at every level that could turn the
// newcomer away:
// - its address's share: kMaxUnauthenticatedPerAddress connections that
//   have not finished authenticating;
// - its user index's share: kMaxConnectionsPerUserIndex connections in all,
//   so that one recorded knock, sent from many addresses, opens no more
//   than a small part of the listener;
// - the listener's cap: kMaxConnectionTasksPerListener places in all.
// A waiting candidate whose first record has arrived unread is checked
// before it goes, and kept when it authenticates; that look is one bounded,
// non-blocking peek, and each connection is found authentic at most once,
// so it is cheap enough to run under the lock. No cap refuses a newcomer
// while a waiting connection holds a place under it.
//
// A connection that gave way is shut down; its task ends on its own soon
// after, and until then it still holds its thread: at most as many such
// tasks as the listener's cap are let wind down at once.
//
// Thread safety: ConnectionLimits and RateLimitedLog may be used from any
// thread. A Slot belongs to one task; its methods are not for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <unordered_map>

#include "common/conn.h"
#include "common/error.h"
#include "common/tasks.h"

namespace server {

// The caps, in one place.
inline constexpr size_t kMaxConnectionTasksPerListener = 512;
inline constexpr size_t kMaxUnauthenticatedPerAddress = 16;
// Main-port connections of one user index at once, authenticated or not.
inline constexpr size_t kMaxConnectionsPerUserIndex = 64;
// Time a greeted main-port connection has to authenticate, like the knock
// port's window: a connection that has not sent its credentials by then is
// closed.
inline constexpr std::chrono::seconds kAuthenticationWindow{10};
// Knock connections held at once (read by the knock reader, or waiting for
// a worker), at most; each costs one descriptor.
inline constexpr size_t kMaxKnockConnections = 4096;
inline constexpr size_t kKnockSharePerPrefix = 32;  // of them from one /24 or /64
inline constexpr size_t kKnockWorkers = 4;
inline constexpr size_t kKnockRefusalsLoggedPerMinute = 10;

// The smallest open-file limit the daemon starts with: a quarter of it for
// knock connections, the rest for the main port, its sessions and files.
inline constexpr uint64_t kMinOpenFiles = 64;

// Knock connections to hold for an open-file limit: a quarter of it (the
// main port's tasks, sessions and their children need the rest), at most
// kMaxKnockConnections. Never more than the quarter, so the knock port
// cannot take the descriptors the main port needs.
size_t KnockCapacityFor(uint64_t open_file_limit);

// Fails, naming the limit, when it is too small to serve both ports.
common::Status CheckOpenFileLimit(uint64_t open_file_limit);

// The peek that looks at a connection's first record reads at most this
// many bytes: a user name record is far smaller. A first record that
// announces more is read as it comes, without its place being kept.
inline constexpr size_t kCredentialsPeekBytes = 4096;

// What the bytes waiting at the start of a connection say about its first
// record (the user name).
struct UserRecordScan {
  enum class State {
    kComplete,    // the whole record is there: its first `length` bytes
    kIncomplete,  // more must arrive: at least `need` bytes in all
    kUnchecked,   // a header the reader refuses, or a record beyond the peek
  };
  State state = State::kIncomplete;
  size_t need = 0;    // kIncomplete: bytes that must be waiting before a new look
  size_t length = 0;  // kComplete: bytes of the record, its length field included
};
UserRecordScan ScanUserRecord(std::span<const uint8_t> waiting);

// Waits, no later than the connection's read deadline, until the first
// record is waiting unread (true), or until its header shows that it cannot
// be checked that way (false: the reader takes it as it comes). Fails with
// the reason, prefixed "failed to read username: ", when the deadline
// passes or the stream ends or breaks first.
common::Result<bool> AwaitUserRecord(common::Conn& conn);

class ConnectionLimits {
 public:
  // True when `record` (a whole first record, as a client sends it) opens
  // under the client-to-server key of `user_index`. Must be cheap: keys the
  // caller holds already, never a derivation. Runs under the limits' lock.
  using CredentialCheck = std::function<bool(int user_index, std::span<const uint8_t> record)>;

  // One accepted connection's share of the caps; given back on destruction.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { Release(); }

    // Checks the first record waiting unread on the connection: true when
    // it authenticates, and the place is kept from now on (also when it was
    // kept already); false when it does not, or when a newcomer has taken
    // the place meanwhile (see Evicted).
    bool KeepIfAuthentic();
    // A newcomer has taken this connection's place (and shut it down).
    bool Evicted();
    // The connection has authenticated: it no longer counts against its
    // address (its user index's share and the listener's cap still count
    // it).
    void ReleaseAddress();
    // Gives back the whole share (idempotent).
    void Release();

   private:
    friend class ConnectionLimits;
    ConnectionLimits* owner_ = nullptr;  // null once released
    uint64_t id_ = 0;                    // its entry
  };

  enum class Refusal {
    kListenerFull,  // every place is held by an authenticated connection
    kAddressFull,   // the address's share is held by authenticated connections
    kIndexFull,     // the user index's share is held by authenticated connections
  };

  ConnectionLimits(size_t max_tasks, size_t max_per_address,
                   size_t max_per_index = kMaxConnectionsPerUserIndex,
                   CredentialCheck check = nullptr)
      : max_tasks_(max_tasks),
        max_per_address_(max_per_address),
        max_per_index_(max_per_index),
        check_(std::move(check)) {}
  ConnectionLimits(const ConnectionLimits&) = delete;
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  // Installs the check (before the first Acquire); without one no waiting
  // connection is ever found authentic.
  void SetCredentialCheck(CredentialCheck check);

  // A slot for a connection from `ip`, admitted for `user_index`; `conn` is
  // what a later newcomer shuts down when it takes this connection's place,
  // and what is peeked at (null: never taken, never found authentic).
  // `evicted` (may be null) is set when a waiting connection made room.
  std::expected<Slot, Refusal> Acquire(const std::string& ip, int user_index,
                                       std::shared_ptr<common::Conn> conn = nullptr,
                                       bool* evicted = nullptr);

  size_t max_tasks() const { return max_tasks_; }
  size_t max_per_address() const { return max_per_address_; }
  size_t max_per_index() const { return max_per_index_; }

 private:
  // One slot not yet released.
  struct Entry {
    enum class State {
      kWaiting,  // not authenticated: counts everywhere, may give way
      kKept,     // its first record authenticated: counts everywhere, stays
      kSettled,  // authenticated: counts for its user index and the listener
      kGone,     // gave way: counts for nothing, its task winds down
    };
    std::string ip;
    int user_index = 0;
    std::weak_ptr<common::Conn> conn;
    State state = State::kWaiting;
  };
  // The connections of one address or one user index that count against it.
  struct Share {
    size_t count = 0;
    std::set<uint64_t> waiting;  // ids of its kWaiting entries, oldest first
  };

  // The following need mu_.
  bool keepIfAuthentic(uint64_t id);
  bool evicted(uint64_t id);
  void releaseAddress(uint64_t id);
  void release(uint64_t id);
  // Whether the entry's first record, waiting unread, authenticates.
  bool authentic(const Entry& e);
  // Moves an entry to `to`, keeping every count and set in step; drops a
  // share that no longer counts anything.
  void move(uint64_t id, Entry& e, Entry::State to);
  // Gives the place of the oldest waiting entry among `ids` to a newcomer:
  // one whose first record authenticates is kept and passed over; the first
  // that does not is shut down and goes. False when none is left.
  bool evictOldest(const std::set<uint64_t>& ids);

  const size_t max_tasks_;
  const size_t max_per_address_;
  const size_t max_per_index_;
  CredentialCheck check_;
  std::mutex mu_;                                     // guards everything below
  uint64_t next_id_ = 1;                              // entry ids, in order of arrival
  std::map<uint64_t, Entry> entries_;                 // every slot not yet released
  std::set<uint64_t> waiting_;                        // ids of every kWaiting entry
  std::unordered_map<std::string, Share> addresses_;  // kWaiting and kKept; no empty ones
  std::unordered_map<int, Share> indices_;            // all but kGone; no empty ones
  size_t places_ = 0;                                 // entries not kGone
};

// Lets one line through per interval and counts the ones held back, so a
// flood of refused connections costs one line now and then, not one each.
class RateLimitedLog {
 public:
  explicit RateLimitedLog(common::Clock& clock,
                          std::chrono::nanoseconds interval = std::chrono::seconds(10))
      : clock_(clock), interval_(interval) {}

  // Logs `line` unless a line went out less than the interval ago; a line
  // that goes out after held-back ones says how many were held back.
  void Log(const std::string& line);

 private:
  common::Clock& clock_;
  const std::chrono::nanoseconds interval_;
  std::mutex mu_;              // guards the fields below
  bool logged_ = false;        // a line has gone out
  common::SteadyTime last_{};  // when the last line went out
  size_t suppressed_ = 0;      // lines held back since then
};

}  // namespace server
