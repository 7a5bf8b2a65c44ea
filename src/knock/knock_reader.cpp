#include "knock/knock_reader.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "common/gofmt.h"
#include "common/log.h"
#include "common/secret.h"
#include "common/syserror.h"

namespace knock {

namespace {

constexpr uint64_t kWakeId = 0;  // epoll data of the wake descriptor; entries start at 1
constexpr int kMaxEvents = 256;
constexpr size_t kReadChunk = 4096;

std::string HexGroup(const uint8_t* b) { return common::Sprintf("%x", (b[0] << 8) | b[1]); }

}  // namespace

std::vector<std::string> NetworkGroups(std::string_view ip_text) {
  std::string ip(ip_text.substr(0, ip_text.find('%')));
  in_addr v4{};
  in6_addr v6{};
  const uint8_t* b = nullptr;
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    b = reinterpret_cast<const uint8_t*>(&v4.s_addr);
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      b = v6.s6_addr + 12;
    } else {
      const uint8_t* a = v6.s6_addr;
      const std::string g32 = HexGroup(a) + ":" + HexGroup(a + 2);
      const std::string g48 = g32 + ":" + HexGroup(a + 4);
      return {"v6:" + g32 + "/32", "v6:" + g48 + "/48",
              "v6:" + g48 + ":" + common::Sprintf("%x", a[6] << 8) + "/56",
              "v6:" + g48 + ":" + HexGroup(a + 6) + "/64"};
    }
  } else {
    return {"other:" + ip};
  }
  return {common::Sprintf("v4:%u/8", b[0]), common::Sprintf("v4:%u.%u/16", b[0], b[1]),
          common::Sprintf("v4:%u.%u.%u/24", b[0], b[1], b[2])};
}

std::string NetworkPrefix(std::string_view ip) { return NetworkGroups(ip).back(); }

struct KnockReader::Entry {
  // Where the entry is, once it is in the table.
  enum class Wait {
    kReading,   // its request is still arriving: in order_
    kCheap,     // complete and cheap: in its leaf's queue
    kDeriving,  // complete, needs a derivation: in deriving_ and the groups' deriving tallies
    kReplayed,  // complete, tried before: in replayed_
  };

  Entry(uint64_t id, std::unique_ptr<common::Conn> c, std::string ip, std::vector<std::string> nets,
        const KnockPortOptions& options, RefusalLog* refusals, common::SteadyTime until)
      : id(id),
        conn(std::move(c)),
        request(std::move(ip), options, refusals),
        groups(std::move(nets)),
        in_group(groups.size()),
        in_deriving(groups.size()),
        deadline(until) {}

  const std::string& leaf() const { return groups.back(); }

  const uint64_t id;
  std::unique_ptr<common::Conn> conn;
  KnockRequest request;
  const std::vector<std::string> groups;       // NetworkGroups of its address, largest first
  std::vector<Members::iterator> in_group;     // in each group's members
  std::vector<Members::iterator> in_deriving;  // in each group's deriving tally while kDeriving
  const common::SteadyTime deadline;           // end of the knock window
  Wait wait = Wait::kReading;
  // Which full queue let it go, if one did.
  enum class Shed { kNone, kDeriving, kReplayed } shed = Shed::kNone;
  Members::iterator in_order;  // in order_ while reading
  Members::iterator in_queue;  // in its leaf's queue, deriving_ or replayed_ while complete
};

common::Result<std::unique_ptr<KnockReader>> KnockReader::Start(common::Clock& clock,
                                                                KnockReaderOptions options,
                                                                RefusalLog* refusals, Finish finish,
                                                                Dropped dropped, Cost cost) {
  options.capacity = std::max<size_t>(options.capacity, 1);
  options.replayed = std::max<size_t>(options.replayed, 1);
  options.per_prefix = std::clamp<size_t>(options.per_prefix, 1, options.capacity);
  options.workers = std::max<size_t>(options.workers, 1);
  if (options.deriving == 0) options.deriving = options.capacity / 4;
  options.deriving = std::clamp<size_t>(options.deriving, 1, options.capacity);
  std::unique_ptr<KnockReader> r(new KnockReader(clock, options, refusals, std::move(finish),
                                                 std::move(dropped), std::move(cost)));
  if (r->epoll_fd_ < 0) {
    return common::Fail("knock reader: epoll: " + common::SysErrorText(errno));
  }
  if (!r->wake_.ok()) return common::Fail("knock reader: no wake descriptor");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (::epoll_ctl(r->epoll_fd_, EPOLL_CTL_ADD, r->wake_.fd(), &ev) != 0) {
    return common::Fail("knock reader: epoll_ctl: " + common::SysErrorText(errno));
  }
  if (clock.IsManual()) {
    // A manual clock moves without the loop noticing: the move that reaches
    // the loop's deadline wakes it.
    KnockReader* self = r.get();
    r->listener_ = clock.AddListener([self] {
      if (self->clock_.Now().time_since_epoch().count() >= self->wake_at_.load()) {
        self->wake_.Signal();
      }
    });
  }
  try {
    r->loop_ = std::jthread([self = r.get()](std::stop_token st) { self->Loop(st); });
    for (size_t i = 0; i < options.workers; ++i) {
      r->workers_.emplace_back([self = r.get()](std::stop_token st) { self->Work(st); });
    }
  } catch (const std::exception& e) {
    // Some threads may run: Stop (in the destructor) joins them.
    return common::Fail(common::Sprintf("knock reader: cannot start its threads: %s", e.what()));
  }
  return r;
}

KnockReader::KnockReader(common::Clock& clock, KnockReaderOptions options, RefusalLog* refusals,
                         Finish finish, Dropped dropped, Cost cost)
    : clock_(clock),
      opt_(options),
      refusals_(refusals),
      finish_(std::move(finish)),
      dropped_(std::move(dropped)),
      cost_fn_(std::move(cost)),
      epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)),
      // One worker is always left for cheap requests.
      slow_limit_(std::max<size_t>(options.workers, 2) - 1) {}

KnockReader::~KnockReader() {
  Stop();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

void KnockReader::Stop() {
  std::function<void()> done;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    closing_ = true;
    done = std::exchange(done_, nullptr);
  }
  work_cv_.notify_all();
  wake_.Signal();
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
  for (auto& w : workers_) {
    w.request_stop();
    if (w.joinable()) w.join();
  }
  if (listener_ != 0) clock_.RemoveListener(listener_);
  std::unordered_map<uint64_t, std::unique_ptr<Entry>> left;
  {
    std::lock_guard lk(mu_);
    left.swap(entries_);
    order_.clear();
    groups_.clear();
    top_.clear();
    deriving_top_.clear();
    ready_.clear();
    deriving_.clear();
    replayed_.clear();
  }
  left.clear();  // closes the connections
  if (done) done();
}

void KnockReader::Drain(std::function<void()> done) {
  bool now = false;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    if (stopped_) {
      now = true;
    } else {
      done_ = std::move(done);
    }
  }
  if (now && done) done();
  wake_.Signal();
}

KnockReader::Counts KnockReader::CountsForTesting() {
  std::lock_guard lk(mu_);
  Counts c;
  c.reading = order_.size();
  c.queued = entries_.size() - order_.size();
  c.deriving = deriving_.size();
  c.replayed = replayed_.size();
  for (const auto& [key, g] : groups_) c.prefixes += g.all.children.empty();
  c.groups = groups_.size();
  return c;
}

void KnockReader::Add(std::unique_ptr<common::Conn> conn) {
  const std::string ip = conn->RemoteIP();
  std::vector<std::string> nets = NetworkGroups(ip);
  std::vector<std::unique_ptr<Entry>> refused;  // failed while we looked: answered as usual
  std::vector<std::unique_ptr<Entry>> dropped;
  std::string reason;
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (closing_) {
      conn->Close();
      return;
    }
    // The network's share of requests still arriving. A candidate whose
    // request has come in meanwhile is no longer arriving: look again.
    for (;;) {
      auto it = groups_.find(nets.back());
      if (it == groups_.end() || it->second.reading < opt_.per_prefix) break;
      Entry* v = OldestArriving(it->second);
      if (Catch(v, refused)) continue;
      dropped.push_back(Remove(v));
      reason = common::Sprintf("%zu unanswered connections from its network", opt_.per_prefix);
      break;
    }
    while (entries_.size() >= opt_.capacity && !entries_.empty()) {
      Entry* v = Victim();
      if (v == nullptr) break;  // cannot happen: every entry held can go
      if (v->wait == Entry::Wait::kReading && Catch(v, refused)) continue;
      reason = common::Sprintf("%zu unanswered knock connections", opt_.capacity);
      dropped.push_back(Remove(v));
    }
    const uint64_t id = next_id_++;
    const common::SteadyTime deadline = clock_.Now() + opt_.port.read_window;
    auto owned = std::make_unique<Entry>(id, std::move(conn), ip, std::move(nets), opt_.port,
                                         refusals_, deadline);
    Entry* e = owned.get();
    entries_.emplace(id, std::move(owned));
    Insert(e);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, e->conn->fd(), &ev) != 0) {
      // Out of kernel memory for the watch: this connection fails alone.
      const int err = errno;
      dropped.push_back(Remove(e));
      reason = "epoll_ctl: " + common::SysErrorText(err);
    } else if (deadline.time_since_epoch().count() < wake_at_.load()) {
      // The loop sleeps past this window: it must look again now.
      wake_at_.store(deadline.time_since_epoch().count());
      wake = !clock_.IsManual();
    }
  }
  if (wake) wake_.Signal();
  // Answered outside the lock: the loop goes on meanwhile.
  Answer(refused);
  for (auto& d : dropped) {
    if (dropped_) dropped_(d->request.ip(), reason);
    RefuseKnock(*d->conn);
  }
}

KnockReader::Rank KnockReader::RankOf(const Tally& t, const std::string& key) {
  return {t.members.size(), ~t.members.front()->id, key};
}

std::set<KnockReader::Rank>& KnockReader::SiblingsOf(const Group& g, TallyOf which) {
  return g.parent.empty() ? this->*which.top : (groups_.at(g.parent).*which.tally).children;
}

void KnockReader::Join(Entry* e, TallyOf which, std::vector<Members::iterator>& at) {
  for (size_t level = 0; level < e->groups.size(); ++level) {
    const std::string& key = e->groups[level];
    auto [it, fresh] = groups_.try_emplace(key);
    Group& g = it->second;
    if (fresh && level > 0) g.parent = e->groups[level - 1];
    Tally& t = g.*which.tally;
    std::set<Rank>& siblings = SiblingsOf(g, which);
    if (!t.members.empty()) siblings.erase(RankOf(t, key));
    at[level] = t.members.insert(t.members.end(), e);
    siblings.insert(RankOf(t, key));
  }
}

void KnockReader::Leave(Entry* e, TallyOf which, std::vector<Members::iterator>& at) {
  // Deepest first: a group's rank lives in its parent, which must still be
  // there when the group goes.
  for (size_t level = e->groups.size(); level-- > 0;) {
    const std::string& key = e->groups[level];
    auto it = groups_.find(key);
    Group& g = it->second;
    Tally& t = g.*which.tally;
    std::set<Rank>& siblings = SiblingsOf(g, which);
    siblings.erase(RankOf(t, key));
    t.members.erase(at[level]);
    if (!t.members.empty()) siblings.insert(RankOf(t, key));
    // Every entry is in the all tally, so a group without one goes.
    if (g.all.members.empty() && !g.ready) groups_.erase(it);
  }
}

void KnockReader::Insert(Entry* e) {
  e->in_order = order_.insert(order_.end(), e);
  Join(e, {&Group::all, &KnockReader::top_}, e->in_group);
  ++groups_.at(e->leaf()).reading;
}

void KnockReader::Unqueue(Entry* e) {
  switch (e->wait) {
    case Entry::Wait::kReading:
      return;
    case Entry::Wait::kCheap:
      groups_.at(e->leaf()).queue.erase(e->in_queue);
      break;
    case Entry::Wait::kDeriving:
      deriving_.erase(e->in_queue);
      Leave(e, {&Group::deriving, &KnockReader::deriving_top_}, e->in_deriving);
      break;
    case Entry::Wait::kReplayed:
      replayed_.erase(e->in_queue);
      break;
  }
}

std::unique_ptr<KnockReader::Entry> KnockReader::Remove(Entry* e) {
  if (e->wait == Entry::Wait::kReading) {
    order_.erase(e->in_order);
    --groups_.at(e->leaf()).reading;
    (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, e->conn->fd(), nullptr);
  } else {
    Unqueue(e);
  }
  Leave(e, {&Group::all, &KnockReader::top_}, e->in_group);
  auto it = entries_.find(e->id);
  std::unique_ptr<Entry> owned = std::move(it->second);
  entries_.erase(it);
  return owned;
}

KnockReader::Entry* KnockReader::OldestArriving(const Group& leaf) {
  for (Entry* e : leaf.all.members) {
    if (e->wait == Entry::Wait::kReading) return e;
  }
  return nullptr;
}

KnockReader::Entry* KnockReader::OldestDeriving(const Group& leaf) {
  return leaf.deriving.members.empty() ? nullptr : leaf.deriving.members.front();
}

KnockReader::Entry* KnockReader::OldestCheap(const Group& leaf) {
  return leaf.queue.empty() ? nullptr : leaf.queue.front();
}

KnockReader::Entry* KnockReader::Victim() {
  const TallyOf all{&Group::all, &KnockReader::top_};
  // A request still arriving goes first, then a replayed one, then one that
  // waits for a derivation, then a cheap one: each from the largest group.
  if (Entry* e = VictimAmong(top_, all, &KnockReader::OldestArriving)) return e;
  if (!replayed_.empty()) return replayed_.front();
  if (!deriving_.empty()) {
    return VictimAmong(deriving_top_, {&Group::deriving, &KnockReader::deriving_top_},
                       &KnockReader::OldestDeriving);
  }
  return VictimAmong(top_, all, &KnockReader::OldestCheap);
}

KnockReader::Entry* KnockReader::VictimAmong(const std::set<Rank>& ranks, TallyOf which,
                                             Entry* (KnockReader::*pick)(const Group& leaf)) {
  // The largest group, level by level; among equals the one holding the
  // oldest entry. A group in which nothing can go is passed over for the
  // next largest.
  for (auto it = ranks.rbegin(); it != ranks.rend(); ++it) {
    const Group& g = groups_.at(std::get<2>(*it));
    const Tally& t = g.*which.tally;
    Entry* e = !t.children.empty() ? VictimAmong(t.children, which, pick) : (this->*pick)(g);
    if (e != nullptr) return e;
  }
  return nullptr;
}

bool KnockReader::Catch(Entry* e, std::vector<std::unique_ptr<Entry>>& refused) {
  // A whole request and its end of input take a few reads at most.
  // Read returns 0 once it has refused or queued e, or found nothing.
  for (int i = 0; i < 4 && Read(e, refused) > 0; ++i) {
  }
  // Read removed a failed entry (now in `refused`), or a full queue let it
  // (or another) go: look at the last one.
  for (const auto& r : refused) {
    if (r.get() == e) return true;
  }
  return e->wait != Entry::Wait::kReading;
}

size_t KnockReader::Read(Entry* e, std::vector<std::unique_ptr<Entry>>& refused) {
  char buf[kReadChunk];
  auto n = e->conn->ReadAvailable(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), sizeof buf));
  if (!n) {
    if (n.error().Code() == common::ErrorCode::kEndOfStream) {
      e->request.End();
    } else {
      e->request.Fail(n.error().Text());
    }
  } else if (*n > 0) {
    e->request.Add(std::span<const char>(buf, *n));
    common::SecureWipe(buf, *n);
  }
  switch (e->request.state()) {
    case KnockRequest::State::kReading:
      return n.value_or(0);
    case KnockRequest::State::kFailed:
      refused.push_back(Remove(e));
      return 0;
    case KnockRequest::State::kComplete:
      break;
  }
  // Complete: no more reading; wait for a worker where its cost says.
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, e->conn->fd(), nullptr);
  order_.erase(e->in_order);
  --groups_.at(e->leaf()).reading;
  Queue(e, CostOf(*e), refused);
  work_cv_.notify_one();
  return 0;
}

KnockCost KnockReader::CostOf(const Entry& e) const {
  return cost_fn_ ? cost_fn_(e.request) : KnockCost::kCheap;
}

void KnockReader::Queue(Entry* e, KnockCost cost, std::vector<std::unique_ptr<Entry>>& shed) {
  switch (cost) {
    case KnockCost::kCheap: {
      e->wait = Entry::Wait::kCheap;
      Group& leaf = groups_.at(e->leaf());
      e->in_queue = leaf.queue.insert(leaf.queue.end(), e);
      if (!leaf.ready) {
        leaf.ready = true;
        ready_.push_back(e->leaf());
      }
      return;
    }
    case KnockCost::kFirstSeen: {
      e->wait = Entry::Wait::kDeriving;
      e->in_queue = deriving_.insert(deriving_.end(), e);
      const TallyOf deriving{&Group::deriving, &KnockReader::deriving_top_};
      Join(e, deriving, e->in_deriving);
      if (deriving_.size() > opt_.deriving) {
        Entry* v = VictimAmong(deriving_top_, deriving, &KnockReader::OldestDeriving);
        v->shed = Entry::Shed::kDeriving;
        shed.push_back(Remove(v));
      }
      return;
    }
    case KnockCost::kReplayed:
      e->wait = Entry::Wait::kReplayed;
      e->in_queue = replayed_.insert(replayed_.end(), e);
      if (replayed_.size() > opt_.replayed) {
        Entry* oldest = replayed_.front();
        oldest->shed = Entry::Shed::kReplayed;
        shed.push_back(Remove(oldest));
      }
      return;
  }
}

void KnockReader::Answer(std::vector<std::unique_ptr<Entry>>& refused) {
  for (auto& r : refused) {
    if (r->shed != Entry::Shed::kNone &&
        (refusals_ == nullptr || refusals_->Note(r->request.ip()))) {
      if (r->shed == Entry::Shed::kReplayed) {
        common::Logf(
            "❌ Knock from %s refused: %zu requests that were tried before under other indices "
            "wait",
            r->request.ip().c_str(), opt_.replayed);
      } else {
        common::Logf(
            "❌ Knock from %s refused: %zu requests wait for a derivation, and its network holds "
            "the most of them",
            r->request.ip().c_str(), opt_.deriving);
      }
    }
    RefuseKnock(*r->conn);
  }
  refused.clear();
}

std::unique_ptr<KnockReader::Entry> KnockReader::PopQueued(
    std::vector<std::unique_ptr<Entry>>& shed, bool& slow, bool& replayed) {
  slow = replayed = false;
  // Cheap requests first, the networks in turn.
  while (!ready_.empty()) {
    std::string net = std::move(ready_.front());
    ready_.pop_front();
    auto it = groups_.find(net);
    if (it == groups_.end()) continue;
    Group& g = it->second;
    if (g.queue.empty()) {
      g.ready = false;
      if (g.all.members.empty()) groups_.erase(it);
      continue;
    }
    Entry* e = g.queue.front();
    // The network's turn ends; it queues again behind the others.
    if (g.queue.size() > 1) {
      ready_.push_back(net);
    } else {
      g.ready = false;
    }
    return Remove(e);
  }
  // Then those that need a derivation, oldest first. Each is looked at
  // again: its index may have been derived since it completed, or its very
  // values tried (a flood's copies all complete before the first
  // derivation starts).
  while (DerivingTurn()) {
    Entry* e = deriving_.front();
    const KnockCost cost = CostOf(*e);
    if (cost != KnockCost::kReplayed) {
      slow = cost == KnockCost::kFirstSeen;
      return Remove(e);
    }
    Unqueue(e);
    Queue(e, cost, shed);
  }
  // A replayed request only when nothing else waits, and one at a time: it
  // costs a derivation that is almost surely wasted.
  if (ready_.empty() && ReplayedTurn()) {
    slow = replayed = true;
    return Remove(replayed_.front());
  }
  return nullptr;
}

bool KnockReader::Drained() const { return closing_ && entries_.empty() && busy_ == 0; }

int KnockReader::WaitMillis() {
  if (order_.empty()) {
    wake_at_.store(INT64_MAX);
    return -1;
  }
  const common::SteadyTime deadline = order_.front()->deadline;
  wake_at_.store(deadline.time_since_epoch().count());
  // A manual clock wakes the loop itself when it reaches the deadline.
  if (clock_.IsManual()) return -1;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock_.Now()).count();
  if (ns <= 0) return 0;
  // Rounded up, so the wait never ends just before the deadline and spins.
  long long ms = (ns + 999'999) / 1'000'000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void KnockReader::Loop(std::stop_token st) {
  epoll_event events[kMaxEvents];
  for (;;) {
    std::function<void()> done;
    int wait_ms = -1;
    {
      std::lock_guard lk(mu_);
      if (stopped_ || st.stop_requested()) return;
      if (Drained() && done_) done = std::exchange(done_, nullptr);
      wait_ms = WaitMillis();
    }
    if (done) done();
    int n = ::epoll_wait(epoll_fd_, events, kMaxEvents, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      common::Logf("⚠️  Knock reader: epoll_wait: %s", common::SysErrorText(errno).c_str());
      // Cannot wait any more: the connections held end at their deadlines
      // below, checked again after a pause.
      if (!common::SleepFor(st, std::chrono::milliseconds(100))) return;
      n = 0;
    }
    std::vector<std::unique_ptr<Entry>> refused;
    {
      std::lock_guard lk(mu_);
      for (int i = 0; i < n; ++i) {
        // epoll_event is packed: its 8-byte field is copied out rather than
        // bound to a reference at a misaligned address.
        const uint64_t id = events[i].data.u64;
        if (id == kWakeId) {
          wake_.Clear();
          continue;
        }
        auto it = entries_.find(id);
        // Gone meanwhile (dropped to make room): a stale event.
        if (it == entries_.end() || it->second->wait != Entry::Wait::kReading) continue;
        Read(it->second.get(), refused);
      }
      const common::SteadyTime now = clock_.Now();
      while (!order_.empty() && order_.front()->deadline <= now) {
        Entry* e = order_.front();
        e->request.Fail("i/o timeout");
        refused.push_back(Remove(e));
      }
    }
    Answer(refused);
  }
}

void KnockReader::Work(std::stop_token st) {
  for (;;) {
    std::unique_ptr<Entry> e;
    std::vector<std::unique_ptr<Entry>> shed;
    bool slow = false;
    bool replayed = false;
    {
      std::unique_lock lk(mu_);
      work_cv_.wait(lk, st, [this] {
        return stopped_ || !ready_.empty() || DerivingTurn() || ReplayedTurn();
      });
      if (stopped_ || st.stop_requested()) return;
      e = PopQueued(shed, slow, replayed);
      if (!e && shed.empty()) continue;
      ++busy_;
      if (slow) ++slow_;
      if (replayed) replayed_busy_ = true;
    }
    Answer(shed);
    if (e) {
      try {
        finish_(*e->conn, e->request);
      } catch (const std::exception& ex) {
        // An exception ends this connection, not the process.
        common::Logf("⚠️  Knock verification failed: %s", ex.what());
      }
      e.reset();  // closes the connection, wipes the request
    }
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      --busy_;
      wake = closing_;
      if (slow) --slow_;
      if (replayed) replayed_busy_ = false;
    }
    // A slow request's worker may have held back others waiting for a turn.
    if (slow) work_cv_.notify_all();
    if (wake) wake_.Signal();
  }
}

}  // namespace knock
