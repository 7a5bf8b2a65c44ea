// Bounds on the connection work of one listener, and a log line that cannot
// flood.
//
// Every accepted main-port connection takes a Slot before its task starts:
// the listener's tasks in flight are capped, and so are the connections per
// client address that have not yet settled (not yet authenticated). Knock
// connections take no thread: the knock reader holds them, within the knock
// caps below. A connection beyond the listener cap is closed at once, so one
// host cannot hold the descriptors and threads that other clients need.
//
// An address's share cannot be held by connections that a stranger can
// make: a place is kept only once the connection's complete credentials
// (both records: user name and password) have arrived. Until then
// (MarkCredentialsArrived) a connection is waiting, whatever it has sent,
// and a newcomer from a full address takes the place of the one waiting
// longest, which is shut down. A candidate whose complete credentials have
// arrived meanwhile, unread, is passed over; that look is one bounded,
// non-blocking peek (CredentialsWaiting), so it is cheap enough to run
// under the lock. Clients send both records as soon as the connection is
// up, so a real one waits for a moment at most, and complete credentials
// are read at once: a stranger without the keys can hold a place only for
// as long as the server takes to refuse them. Only when every unsettled
// connection of the address has its credentials in is the newcomer
// refused. Every connection has a deadline (kAuthenticationWindow) to
// authenticate. The address share of a slot can end before the task does
// (after authentication); the task share ends with the slot.
//
// Thread safety: ConnectionLimits and RateLimitedLog may be used from any
// thread. A Slot belongs to one task; its methods are not for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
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

// The peek that looks for complete credentials reads at most this many
// bytes: two records of a user name (at most 256 bytes) and a password of a
// few KiB. Credentials whose records announce more are read as they come,
// without their place being kept.
inline constexpr size_t kCredentialsPeekBytes = 4096;

// What the bytes waiting at the start of a connection say about its two
// credential records.
struct CredentialScan {
  enum class State {
    kComplete,    // both records are there
    kIncomplete,  // more must arrive: at least `need` bytes in all
    kUnchecked,   // a header the reader refuses, or records beyond the peek
  };
  State state = State::kIncomplete;
  size_t need = 0;             // kIncomplete: bytes that must be waiting before a new look
  bool user_complete = false;  // the first record (the user name) is all there
};
CredentialScan ScanCredentials(std::span<const uint8_t> waiting);

// True when both credential records are waiting unread on `conn`; one
// non-blocking peek of at most kCredentialsPeekBytes, never consuming.
bool CredentialsWaiting(common::Conn& conn);

// Waits, no later than the connection's read deadline, until both
// credential records are waiting unread (true), or until their headers show
// that they cannot be checked that way (false: the reader takes them as
// they come). Fails with the reason, prefixed with the record it was
// waiting for ("failed to read username: ...", "failed to read password:
// ..."), when the deadline passes or the stream ends or breaks first;
// `user_arrived` then tells whether the user-name record was all there.
common::Result<bool> AwaitCredentials(common::Conn& conn, bool& user_arrived);

class ConnectionLimits {
 public:
  // One accepted connection's share of the caps; given back on destruction.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { Release(); }

    // The client's complete credentials have arrived: its place is no
    // longer given away.
    void MarkCredentialsArrived();
    // A newcomer has taken this connection's place (and shut it down).
    bool Evicted();
    // The connection has settled: it no longer counts against its address.
    void ReleaseAddress();
    // Gives back the whole share (idempotent).
    void Release();

   private:
    friend class ConnectionLimits;
    ConnectionLimits* owner_ = nullptr;  // null once released
    std::string ip_;                     // the address counted against
    uint64_t id_ = 0;                    // its entry among the address's unsettled ones
    bool holds_address_ = false;         // the address share is still held
  };

  enum class Refusal {
    kListenerFull,  // max_tasks tasks are in flight
    kAddressFull,   // max_per_address unsettled connections from this address
  };

  ConnectionLimits(size_t max_tasks, size_t max_per_address)
      : max_tasks_(max_tasks), max_per_address_(max_per_address) {}
  ConnectionLimits(const ConnectionLimits&) = delete;
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  // A slot for a connection from `ip`; `conn` is what a later newcomer
  // shuts down when it takes this connection's place (null: never taken).
  // `evicted` (may be null) is set when a connection still waiting for its
  // credentials made room.
  std::expected<Slot, Refusal> Acquire(const std::string& ip,
                                       std::shared_ptr<common::Conn> conn = nullptr,
                                       bool* evicted = nullptr);

  size_t max_tasks() const { return max_tasks_; }
  size_t max_per_address() const { return max_per_address_; }

 private:
  // One unsettled connection of an address.
  struct Unsettled {
    uint64_t id;
    std::weak_ptr<common::Conn> conn;  // shut down when its place is taken
    uint64_t waiting_since = 0;        // order of arrival; 0 once its credentials are in
  };
  using AddressList = std::list<Unsettled>;

  void markCredentialsArrived(const std::string& ip, uint64_t id);
  bool listed(const std::string& ip, uint64_t id);
  void releaseAddress(const std::string& ip, uint64_t id);
  void releaseTask();
  // Under mu_: shuts down the address's connection that has waited longest
  // for its credentials (one whose complete credentials have arrived
  // meanwhile is marked and passed over) and drops its entry; false when
  // every one has its credentials in.
  bool evictWaiting(AddressList& list);

  const size_t max_tasks_;
  const size_t max_per_address_;
  std::mutex mu_;                                           // guards everything below
  size_t tasks_ = 0;                                        // slots not yet released
  uint64_t next_id_ = 1;                                    // entry ids, in order of arrival
  std::unordered_map<std::string, AddressList> addresses_;  // unsettled ones; no empty lists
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
