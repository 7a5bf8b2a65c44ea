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
// An address's share cannot be held by connections that send nothing: until
// its first byte arrives (MarkSpoken) a connection is silent, and a newcomer
// from a full address takes the place of the one silent longest, which is
// shut down (a candidate whose input has arrived meanwhile is passed over).
// Clients send their credentials as soon as the connection is up, so a real
// one is silent for a moment at most. Only when every unsettled connection
// of the address has sent something is the newcomer refused; those have a
// deadline of their own (kAuthenticationWindow) to authenticate. The address share of a slot can
// end before the task does (after authentication); the task share ends with the slot.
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

    // The client has sent something: its place is no longer given away.
    void MarkSpoken();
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
  // `evicted` (may be null) is set when a silent connection made room.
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
    uint64_t silent_since = 0;         // order of arrival while silent; 0 once spoken
  };
  using AddressList = std::list<Unsettled>;

  void markSpoken(const std::string& ip, uint64_t id);
  bool listed(const std::string& ip, uint64_t id);
  void releaseAddress(const std::string& ip, uint64_t id);
  void releaseTask();
  // Under mu_: shuts down the address's connection silent longest (one whose
  // input has arrived meanwhile is marked spoken and passed over) and drops
  // its entry; false when none is silent.
  bool evictSilent(AddressList& list);

  const size_t max_tasks_;
  const size_t max_per_address_;
  std::mutex mu_;                                           // guards everything below
  size_t tasks_ = 0;                                        // slots not yet released
  uint64_t next_id_ = 1;                                    // entry ids
  uint64_t next_silent_ = 1;                                // order of MarkWaiting calls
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
