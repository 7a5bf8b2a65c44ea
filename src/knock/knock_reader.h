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
// several levels (IPv4 /16 and /24; IPv6 /48, /56 and /64), so that no group
// of addresses can shut others out, however many networks it spreads over:
// - a /24 or /64 holds at most a small share of requests still arriving; a
//   new connection from a network at its share makes room by dropping that
//   network's oldest unanswered connection;
// - when the table is full, a new connection makes room by dropping a
//   connection of the largest group, chosen level by level (the largest /16
//   or /48, in it the largest /24 or /56, and so on; a group holding only
//   complete requests is passed over), its oldest request still arriving. A
//   flood from thousands of /24s of a few /16s, or from random /64s of one
//   /48, thus only ever pushes out its own connections.
// Before a connection is dropped, whatever it has already sent is read: a
// request that is complete by then is not the one to go. A complete request
// is never dropped to make room: when every request held is complete, the
// newcomer is turned away instead.
// A dropped or turned-away connection gets the failure reply. Complete
// requests wait for a worker in one queue per /24 or /64, served in turn.
//
// A recorded real knock replayed under other user indices costs a
// derivation per index not derived yet, however many networks send it. The
// reader asks the server's classifier (Replayed) about each complete request
// when it completes and again when a worker takes it: a request that was
// tried before (and still needs a derivation) waits in one short queue of
// its own (opt.replayed), is
// taken only when no other complete request waits, and by one worker at a
// time; when that queue is full its oldest request is refused (the failure
// reply, counted and logged through the RefusalLog like other refusals).
// Real users' first knocks therefore never wait behind such copies, and the
// copies never fill the table.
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
};

// The network an address belongs to for the caps: "v4:a.b.c/24" or
// "v6:xxxx:xxxx:xxxx:xxxx/64" (an IPv4-mapped IPv6 address counts as IPv4; a
// zone is ignored); a text that is no address is its own network.
std::string NetworkPrefix(std::string_view ip);

// The groups an address counts in, largest first, ending with its
// NetworkPrefix: "v4:a.b/16", "v4:a.b.c/24"; "v6:x:x:x/48", "v6:x:x:x:yy00/56",
// "v6:x:x:x:x/64"; a text that is no address is a group of its own.
std::vector<std::string> NetworkGroups(std::string_view ip);

class KnockReader {
 public:
  // Verifies and answers one complete request, then closes conn (runs on a
  // worker).
  using Finish = std::function<void(common::Conn& conn, KnockRequest& request)>;
  // Told when a connection was dropped to make room (ip, the reason).
  using Dropped = std::function<void(const std::string& ip, const std::string& reason)>;
  // True when a complete request needs a derivation and was tried before. Runs under the reader's
  // lock: it must be cheap (no derivation) and never call the reader.
  using Replayed = std::function<bool(const KnockRequest& request)>;

  // Starts the loop and the workers; fails, leaving nothing running, when
  // the system gives no epoll descriptor or no thread. `refusals` (may be
  // null) must outlive the reader. Without `replayed` every complete
  // request waits in its network's queue.
  static common::Result<std::unique_ptr<KnockReader>> Start(common::Clock& clock,
                                                            KnockReaderOptions options,
                                                            RefusalLog* refusals, Finish finish,
                                                            Dropped dropped = nullptr,
                                                            Replayed replayed = nullptr);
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
    size_t queued = 0;    // complete requests waiting for a worker (replayed ones included)
    size_t replayed = 0;  // replayed requests waiting
    size_t prefixes = 0;  // /24s and /64s holding either
    size_t groups = 0;    // groups of every level holding either
  };
  Counts CountsForTesting();

 private:
  struct Entry;
  using Rank = std::tuple<size_t, uint64_t, std::string>;  // (entries, ~oldest id, group)
  // A network at one level, holding the entries of its addresses.
  struct Group {
    std::string parent;         // the enclosing group; empty at the top level
    std::list<Entry*> members;  // its entries, oldest first
    std::set<Rank> children;    // the groups one level down, smallest first
    // The last level (/24, /64) only:
    size_t reading = 0;       // members whose request is still arriving
    std::list<Entry*> queue;  // complete requests, oldest first
    bool ready = false;       // listed in ready_
  };

  KnockReader(common::Clock& clock, KnockReaderOptions options, RefusalLog* refusals, Finish finish,
              Dropped dropped, Replayed replayed);
  void Loop(std::stop_token st);
  void Work(std::stop_token st);
  // The following need mu_.
  void Insert(Entry* e);
  std::unique_ptr<Entry> Remove(Entry* e);
  void Rerank(const std::string& key, bool erase_only);
  std::set<Rank>& SiblingsOf(const Group& g);
  static Rank RankOf(const Group& g, const std::string& key);
  // The leaf's oldest request still arriving; null when it has none.
  Entry* OldestArriving(const Group& leaf);
  // The request to drop for a newcomer (see the file comment); null when
  // every request held is complete.
  Entry* Victim();
  // The same, among these groups of one level and theirs below.
  Entry* VictimAmong(const std::set<Rank>& ranks);
  // Reads what e has already sent; true when its request is no longer
  // arriving (complete and queued, or refused into `refused`).
  bool Catch(Entry* e, std::vector<std::unique_ptr<Entry>>& refused);
  // Reads once; the bytes read while the request is still arriving (0 once
  // it is complete or refused, or when nothing was waiting).
  size_t Read(Entry* e, std::vector<std::unique_ptr<Entry>>& refused);
  // The next complete request of the networks' queues, in turn; one found
  // replayed meanwhile moves to the replayed queue instead (a request that
  // queue lets go for it lands in `shed`).
  std::unique_ptr<Entry> PopQueued(std::vector<std::unique_ptr<Entry>>& shed);
  // Puts a complete request in the replayed queue; the oldest one goes to
  // `shed` when the queue is over its bound.
  void QueueReplayed(Entry* e, std::vector<std::unique_ptr<Entry>>& shed);
  bool ReplayedTurn() const { return !replayed_.empty() && !replayed_busy_; }
  // Answers requests refused by the reader (outside mu_).
  void Answer(std::vector<std::unique_ptr<Entry>>& refused);
  int WaitMillis();
  bool Drained() const;

  common::Clock& clock_;
  const KnockReaderOptions opt_;
  RefusalLog* const refusals_;  // may be null; not owned
  const Finish finish_;
  const Dropped dropped_;
  const Replayed replayed_fn_;  // may be empty
  int epoll_fd_ = -1;           // owned
  common::EventFd wake_;        // wakes the loop: stop, drain, an earlier deadline
  uint64_t listener_ = 0;       // registration on a manual clock
  // The deadline the loop sleeps until (steady ticks; max while it holds no
  // request arriving). Written under mu_; read by the manual clock's listener.
  std::atomic<int64_t> wake_at_{INT64_MAX};

  std::mutex mu_;                                                 // guards everything below
  std::condition_variable_any work_cv_;                           // a request was queued, or stop
  std::unordered_map<uint64_t, std::unique_ptr<Entry>> entries_;  // by id
  std::list<Entry*> order_;  // requests still arriving, earliest deadline first
  std::unordered_map<std::string, Group> groups_;  // every group holding entries, all levels
  std::set<Rank> top_;                             // the top-level groups, smallest first
  std::deque<std::string> ready_;                  // last-level groups with queued requests
  std::list<Entry*> replayed_;  // replayed requests, oldest first; at most opt_.replayed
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
