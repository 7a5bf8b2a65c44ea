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
// A waiting connection chosen to give way whose first record has arrived
// unread is checked before it goes, and kept when it authenticates (the
// same look decides about a newcomer over a full listener, below); it is
// one bounded, non-blocking peek, and each connection is found authentic
// at most once, so it is cheap enough to run under the lock (a newcomer is
// looked at once, on arrival). No cap refuses a newcomer while a waiting
// connection holds a place under it.
//
// A recorded login authenticates too (the protocol repeats keys and
// counters), so authenticated places are shared out between user indices
// as well (max-min fairness): when every place of the listener is held by
// an authenticated connection, a newcomer whose user index holds fewer
// places takes the place of the oldest connection of the index that holds
// the most, as long as that index keeps at least as many places as the
// newcomer's then holds (it holds two more than the newcomer's index
// before). A few recorded users can thus hold no more than their shares:
// everyone else still gets in. Within one index, a user and the replays of
// its recording cannot be told apart, and neither gives way to the other.
//
// An authenticated connection is never shut down for a newcomer whose
// credentials have not authenticated. A newcomer whose first record is
// waiting at the accept is checked there; one whose record has not arrived
// yet, and whose index could take a place by the rule above, becomes an
// over-cap candidate: it holds no place, only one of kMaxOverCapCandidates
// (at most kOverCapCandidatesPerIndex of one user index, and within its
// address's and index's shares like every connection that has not
// authenticated), has the same authentication window as every other
// connection, and takes a place only once its first record authenticates
// (KeepIfAuthentic), if one can still be had then. A full pool makes room
// the same way: a newcomer takes the place of the oldest candidate of its
// own index, when that index holds its most, or else of the index holding
// the most candidates, when that index holds more than the newcomer's; a
// candidate that gives way while its credentials have arrived and
// authenticate takes a place instead, if it can. Each candidate's task
// holds a thread while it waits, so the pool bounds those threads too.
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
// Newcomers over a full listener that wait for their credentials to
// authenticate, holding no place: in all, and of one user index.
inline constexpr size_t kMaxOverCapCandidates = 16;
inline constexpr size_t kOverCapCandidatesPerIndex = 4;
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

  // Why a connection lost its place.
  enum class Ending {
    kNone,       // it holds its place
    kTaken,      // it had not authenticated, and a newcomer took its place
    kOutshared,  // it had authenticated, and a newcomer of a user index
                 // holding fewer places took the place of its index's oldest
    kNoPlace,    // it arrived over a full listener and authenticated, but
                 // no place could be had for it any more
  };
  struct Ended {
    Ending why = Ending::kNone;
    size_t places = 0;  // kOutshared: places its user index held then
  };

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
    // kept already); false when it does not, or when the connection has
    // lost its place meanwhile (see Evicted). An over-cap candidate whose
    // record authenticates takes a place now, or loses its slot
    // (Ending::kNoPlace) when none can be had.
    bool KeepIfAuthentic();
    // The connection has lost its place (and has been shut down, unless
    // its own check found no place).
    bool Evicted() { return Why().why != Ending::kNone; }
    Ended Why();
    // The connection has authenticated: it no longer counts against its
    // address (its user index's share and the listener's cap still count
    // it). False when it holds no place: it lost it, or it is an over-cap
    // candidate for which no place can be had (which then loses its slot).
    bool ReleaseAddress();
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
                   CredentialCheck check = nullptr, size_t max_candidates = kMaxOverCapCandidates,
                   size_t max_candidates_per_index = kOverCapCandidatesPerIndex)
      : max_tasks_(max_tasks),
        max_per_address_(max_per_address),
        max_per_index_(max_per_index),
        max_candidates_(max_candidates),
        max_candidates_per_index_(max_candidates_per_index),
        check_(std::move(check)) {}
  ConnectionLimits(const ConnectionLimits&) = delete;
  ConnectionLimits& operator=(const ConnectionLimits&) = delete;

  // Installs the check (before the first Acquire); without one no waiting
  // connection is ever found authentic.
  void SetCredentialCheck(CredentialCheck check);

  // A slot for a connection from `ip`, admitted for `user_index`; `conn` is
  // what a later newcomer shuts down when it takes this connection's place,
  // and what is peeked at (null: never taken, never found authentic).
  // `evicted` (may be null) is set when a connection made room. Over a
  // full listener the slot may be an over-cap candidate's (see above).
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
      kWaiting,    // not authenticated: counts everywhere, may give way
      kCandidate,  // not authenticated, over a full listener: counts for its
                   // address and user index and in the candidates' pool,
                   // holds no place; may give way
      kKept,       // its first record authenticated: counts everywhere
      kSettled,    // authenticated: counts for its user index and the listener
      kGone,       // lost its place: counts for nothing, its task winds down
    };
    std::string ip;
    int user_index = 0;
    std::weak_ptr<common::Conn> conn;
    State state = State::kWaiting;
    Ended ended;  // why it went (kGone)
  };
  // The connections of one address or one user index that count against it.
  struct Share {
    size_t count = 0;
    std::set<uint64_t> waiting;  // ids of its kWaiting and kCandidate entries, oldest first
  };
  // A user index's share, and the places and candidates within it.
  struct IndexShare : Share {
    std::set<uint64_t> placed;      // ids of its entries holding a place, oldest first
    std::set<uint64_t> candidates;  // ids of its kCandidate entries, oldest first
  };
  // What a look at a connection's first record found.
  enum class Look {
    kAuthentic,     // the whole record is there and authenticates
    kNotAuthentic,  // it is there and does not, or cannot be checked, or the peer is gone
    kNotYet,        // more must arrive
  };

  // The following need mu_.
  bool keepIfAuthentic(uint64_t id);
  Ended why(uint64_t id);
  bool releaseAddress(uint64_t id);
  void release(uint64_t id);
  // A look at the first record waiting unread on the connection.
  Look look(int user_index, const std::shared_ptr<common::Conn>& c);
  // Whether the entry's first record, waiting unread, authenticates.
  bool authentic(const Entry& e);
  // Moves an entry to `to`, keeping every count and set in step; drops a
  // share that no longer counts anything.
  void move(uint64_t id, Entry& e, Entry::State to);
  // Shuts the entry's connection down and moves it to kGone, saying why.
  void drop(uint64_t id, Entry& e, Ended ended);
  // Gives the place of the oldest waiting entry among `ids` to a newcomer:
  // one whose first record authenticates is kept and passed over; the first
  // that does not is shut down and goes. An over-cap candidate among them
  // makes room whatever its record shows (see giveWay). False when none
  // is left.
  bool evictOldest(const std::set<uint64_t>& ids);
  // A candidate gives up its place in the pool: one that authenticates
  // takes a place (claim) or, when none can be had, goes; one that does
  // not goes.
  void giveWay(uint64_t id, Entry& e);
  // The oldest placed connection of the user index holding the most
  // places, when it holds at least two more than `user_index` does; 0 when
  // there is none.
  uint64_t outshared(int user_index) const;
  // Gives the entry (authenticated, holding no place yet) a place: a free
  // one, a waiting connection's, or an outshared one's. False when none
  // can be had (the entry is left as it is).
  bool claim(int user_index);
  // Makes room in the candidates' pool for a newcomer of `user_index`;
  // false when it may not have one.
  bool candidateRoom(int user_index);

  const size_t max_tasks_;
  const size_t max_per_address_;
  const size_t max_per_index_;
  const size_t max_candidates_;
  const size_t max_candidates_per_index_;
  CredentialCheck check_;
  std::mutex mu_;                                     // guards everything below
  uint64_t next_id_ = 1;                              // entry ids, in order of arrival
  std::map<uint64_t, Entry> entries_;                 // every slot not yet released
  std::set<uint64_t> waiting_;                        // ids of every kWaiting entry
  std::set<uint64_t> candidates_;                     // ids of every kCandidate entry
  std::unordered_map<std::string, Share> addresses_;  // kWaiting, kCandidate, kKept; no empty ones
  std::unordered_map<int, IndexShare> indices_;       // all but kGone; no empty ones
  size_t places_ = 0;                                 // entries holding a place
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
