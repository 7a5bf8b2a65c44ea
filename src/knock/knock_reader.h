// Reads knock requests of many connections on one event loop (epoll).
//
// A stranger who opens knock connections and sends nothing must cost a
// descriptor and a few hundred bytes, not a thread or a slot that others
// need. The reader therefore holds every connection whose request is still
// arriving in one table, reads whatever is ready, keeps the knock window per
// connection (10 seconds from the accept) and hands complete requests to a
// few worker threads, which verify and answer them.
//
// The table is bounded in all and per network. Strangers are grouped on
// several levels (IPv4 /8, /16 and /24; IPv6 /32, /48, /56 and /64), so that
// no group of addresses can shut others out, however many networks it
// spreads over:
// - a /24 or /64 holds at most a small share of requests still arriving; a
//   new connection from a network at its share makes room by dropping that
//   network's oldest unanswered connection;
// - when the table is full, a new connection makes room by dropping a
//   connection of the largest group, chosen level by level (the largest /8
//   or /32, in it the largest /16 or /48, and so on), its oldest request
//   still arriving. A flood from thousands of /24s of a few /8s, or from
//   random /48s of one /32, thus only ever pushes out its own connections.
//   When no request is still arriving, complete ones give way the same way,
//   those least likely to be real first: a replayed one, then one waiting
//   for a derivation, then one that waits only for a worker.
// Before a connection is dropped, whatever it has already sent is read: a
// request that is complete by then is looked at again. A dropped connection
// gets the failure reply.
//
// Complete requests are served by a few worker threads, by what they cost
// (the server's classifier, Cost, tells it without a derivation, when a
// request completes and again when a worker takes it):
// - cheap ones (decided by lookups) first, from one queue per /24 or /64,
//   the networks in turn;
// - then those that need a derivation (an index not derived yet), oldest
//   first. At most opt.deriving of them wait; beyond that the oldest request
//   of the largest group (chosen level by level as above) is refused, so a
//   flood of such requests, however fast it comes, only refuses its own
//   while a real first knock from another network soon becomes the oldest
//   and is served. Such requests, and replayed ones, take at most all
//   workers but one, so cheap requests always find a worker;
// - last, replayed ones: a recorded real knock replayed under other user
//   indices costs a derivation per index not derived yet, however many
//   networks send it. A request that needs a derivation while that very
//   request was tried before waits in one short queue of its own
//   (opt.replayed), is taken only when nothing else waits, and by one
//   worker at a time; when that queue is full its oldest request is
//   refused. Real users' first knocks therefore never wait behind such
//   copies, and the copies never fill the table.
// Refusals of waiting requests are counted and logged through the
// RefusalLog like other refusals.
//
// Every connection is answered or closed at the end of its window, whatever
// else happens: the loop never sleeps past the earliest deadline, and Add
// wakes it when it brings an earlier one (on a manual clock the loop is
// woken when the clock reaches that deadline).
//
// Ownership: the server starts one reader for the knock listener and hands
// it every accepted connection. The reader owns its loop thread, its workers,
// its epoll descriptor and every connection it holds; Stop (or the
// destructor) closes what is left and joins the threads.
//
// Thread safety: Add, Drain, Stop and CountsForTesting may be called from any
// thread; the callbacks run on the reader's own threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/conn.h"
#include "common/error.h"
#include "common/event_fd.h"
#include "common/tasks.h"
#include "knock/knock_port.h"
#include "knock/refusal_log.h"

namespace knock {

struct KnockReaderOptions {
  KnockPortOptions port;   // read window and request caps
  size_t capacity = 4096;  // connections held at once (read or waiting for a worker)
  size_t per_prefix = 32;  // requests still arriving from one /24 or /64
  size_t workers = 4;      // threads that verify complete requests
  size_t replayed = 32;    // replayed requests waiting at once (see the file comment)
  size_t deriving = 0;     // requests waiting for a derivation at once; 0: a quarter of capacity
};

// The network an address belongs to for the caps: "v4:a.b.c/24" or
// "v6:xxxx:xxxx:xxxx:xxxx/64" (an IPv4-mapped IPv6 address counts as IPv4; a
// zone is ignored); a text that is no address is its own network.
std::string NetworkPrefix(std::string_view ip);

// The groups an address counts in, largest first, ending with its
// NetworkPrefix: "v4:a/8", "v4:a.b/16", "v4:a.b.c/24"; "v6:x:x/32",
// "v6:x:x:x/48", "v6:x:x:x:yy00/56", "v6:x:x:x:x/64"; a text that is no
// address is a group of its own.
std::vector<std::string> NetworkGroups(std::string_view ip);

class KnockReader {
 public:
  // Verifies and answers one complete request, then closes conn (runs on a
  // worker).
  using Finish = std::function<void(common::Conn& conn, KnockRequest& request)>;
  // Told when a connection was dropped to make room (ip, the reason).
  using Dropped = std::function<void(const std::string& ip, const std::string& reason)>;
  // What a complete request would cost the verifier (see KnockCost). Runs
  // under the reader's lock: it must be cheap (no derivation) and never call
  // the reader.
  using Cost = std::function<KnockCost(const KnockRequest& request)>;

  // Starts the loop and the workers; fails, leaving nothing running, when
  // the system gives no epoll descriptor or no thread. `refusals` (may be
  // null) must outlive the reader. Without `cost` every complete request is
  // taken for a cheap one.
  static common::Result<std::unique_ptr<KnockReader>> Start(common::Clock& clock,
                                                            KnockReaderOptions options,
                                                            RefusalLog* refusals, Finish finish,
                                                            Dropped dropped = nullptr,
                                                            Cost cost = nullptr);
  ~KnockReader();
  KnockReader(const KnockReader&) = delete;
  KnockReader& operator=(const KnockReader&) = delete;

  // Takes over an accepted connection; its window starts now.
  void Add(std::unique_ptr<common::Conn> conn);
  // Takes no more connections; `done` runs once every connection taken has
  // been answered (or at Stop, whichever is first).
  void Drain(std::function<void()> done);
  // Closes every connection still held, without a reply, and joins the
  // threads. Idempotent.
  void Stop();

  struct Counts {
    size_t reading = 0;   // requests still arriving
    size_t queued = 0;    // complete requests waiting for a worker (of every kind)
    size_t deriving = 0;  // requests waiting that need a derivation
    size_t replayed = 0;  // replayed requests waiting
    size_t prefixes = 0;  // /24s and /64s holding either
    size_t groups = 0;    // groups of every level holding either
  };
  Counts CountsForTesting();

 private:
  struct Entry;
  using Rank = std::tuple<size_t, uint64_t, std::string>;  // (entries, ~oldest id, group)
  using Members = std::list<Entry*>;
  // Some of a group's entries, and the groups one level down ranked by the
  // same kind of entries.
  struct Tally {
    Members members;          // oldest first
    std::set<Rank> children;  // smallest first
  };
  // A network at one level, holding the entries of its addresses.
  struct Group {
    std::string parent;  // the enclosing group; empty at the top level
    Tally all;           // every entry
    Tally deriving;      // the entries that wait for a derivation
    // The last level (/24, /64) only:
    size_t reading = 0;  // members whose request is still arriving
    Members queue;       // cheap complete requests, oldest first
    bool ready = false;  // listed in ready_
  };
  // Which tally, and the ranks of its top-level groups.
  struct TallyOf {
    Tally Group::*tally;
    std::set<Rank> KnockReader::*top;
  };

  KnockReader(common::Clock& clock, KnockReaderOptions options, RefusalLog* refusals, Finish finish,
              Dropped dropped, Cost cost);
  void Loop(std::stop_token st);
  void Work(std::stop_token st);
  // The following need mu_.
  void Insert(Entry* e);
  std::unique_ptr<Entry> Remove(Entry* e);
  // Adds e to (takes it out of) a tally at every level of its groups.
  void Join(Entry* e, TallyOf which, std::vector<Members::iterator>& at);
  void Leave(Entry* e, TallyOf which, std::vector<Members::iterator>& at);
  std::set<Rank>& SiblingsOf(const Group& g, TallyOf which);
  static Rank RankOf(const Tally& t, const std::string& key);
  // The leaf's oldest request still arriving; null when it has none.
  Entry* OldestArriving(const Group& leaf);
  // The entry to drop for a newcomer (see the file comment); null when the
  // table is empty.
  Entry* Victim();
  // The largest group's entry, level by level, among the groups ranked in
  // `ranks` by `which`: at the last level, what `pick` takes of the leaf (a
  // group where it takes nothing is passed over for the next largest).
  Entry* VictimAmong(const std::set<Rank>& ranks, TallyOf which,
                     Entry* (KnockReader::*pick)(const Group& leaf));
  Entry* OldestDeriving(const Group& leaf);
  Entry* OldestCheap(const Group& leaf);
  // Reads what e has already sent; true when its request is no longer
  // arriving (complete and queued, or refused into `refused`).
  bool Catch(Entry* e, std::vector<std::unique_ptr<Entry>>& refused);
  // Reads once; the bytes read while the request is still arriving (0 once
  // it is complete or refused, or when nothing was waiting).
  size_t Read(Entry* e, std::vector<std::unique_ptr<Entry>>& refused);
  // Where a complete request waits, by what it costs; one that goes beyond
  // a bound lets another go to `shed`.
  void Queue(Entry* e, KnockCost cost, std::vector<std::unique_ptr<Entry>>& shed);
  KnockCost CostOf(const Entry& e) const;
  // The next complete request for a worker (see the file comment), and
  // whether it is a slow one (it may cost a derivation). Requests found
  // replayed or cheap meanwhile move; what a bound lets go lands in `shed`.
  std::unique_ptr<Entry> PopQueued(std::vector<std::unique_ptr<Entry>>& shed, bool& slow,
                                   bool& replayed);
  // Takes e out of the queue it waits in; Remove or Queue follows at once.
  void Unqueue(Entry* e);
  bool SlowTurn() const { return slow_ < slow_limit_; }
  bool DerivingTurn() const { return !deriving_.empty() && SlowTurn(); }
  bool ReplayedTurn() const {
    return !replayed_.empty() && !replayed_busy_ && deriving_.empty() && SlowTurn();
  }
  // Answers requests refused by the reader (outside mu_).
  void Answer(std::vector<std::unique_ptr<Entry>>& refused);
  int WaitMillis();
  bool Drained() const;

  common::Clock& clock_;
  const KnockReaderOptions opt_;
  RefusalLog* const refusals_;  // may be null; not owned
  const Finish finish_;
  const Dropped dropped_;
  const Cost cost_fn_;     // may be empty
  int epoll_fd_ = -1;      // owned
  common::EventFd wake_;   // wakes the loop: stop, drain, an earlier deadline
  uint64_t listener_ = 0;  // registration on a manual clock
  // The deadline the loop sleeps until (steady ticks; max while it holds no
  // request arriving). Written under mu_; read by the manual clock's listener.
  std::atomic<int64_t> wake_at_{INT64_MAX};

  std::mutex mu_;                                                 // guards everything below
  std::condition_variable_any work_cv_;                           // a request was queued, or stop
  std::unordered_map<uint64_t, std::unique_ptr<Entry>> entries_;  // by id
  std::list<Entry*> order_;  // requests still arriving, earliest deadline first
  std::unordered_map<std::string, Group> groups_;  // every group holding entries, all levels
  std::set<Rank> top_;             // the top-level groups by all their entries, smallest first
  std::set<Rank> deriving_top_;    // the same by their entries that wait for a derivation
  std::deque<std::string> ready_;  // last-level groups with cheap requests queued
  Members deriving_;               // requests that wait for a derivation, oldest first
  Members replayed_;               // replayed requests, oldest first; at most opt_.replayed
  size_t slow_limit_ = 1;          // workers that may serve slow requests at once
  size_t slow_ = 0;             // workers serving a request that waited in deriving_ or replayed_
  bool replayed_busy_ = false;  // a worker answers a replayed request
  uint64_t next_id_ = 1;
  size_t busy_ = 0;             // workers answering a request
  bool closing_ = false;        // Drain or Stop: no more connections
  bool stopped_ = false;        // Stop has begun
  std::function<void()> done_;  // Drain's callback, until it has run

  std::vector<std::jthread> workers_;
  std::jthread loop_;
};

}  // namespace knock
