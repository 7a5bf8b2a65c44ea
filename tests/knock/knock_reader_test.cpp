// The knock reader: many connections read on one event loop, the window per
// connection, the caps per network prefix and in all, and the hand-over of
// complete requests to the workers. Clients connect from addresses of the
// loopback net (127.0.0.0/8), which Linux routes to lo without set-up.
#include "knock/knock_reader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "knock/knock_test_util.h"
#include "loopback_dial.h"

namespace knock {
namespace {

using std::chrono::seconds;

TEST(NetworkPrefix, Table) {
  struct Case {
    const char* ip;
    const char* prefix;
  } cases[] = {
      {"192.0.2.77", "v4:192.0.2/24"},
      {"192.0.2.1", "v4:192.0.2/24"},
      {"192.0.3.1", "v4:192.0.3/24"},
      {"::ffff:192.0.2.9", "v4:192.0.2/24"},
      {"2001:db8:1:2:3:4:5:6", "v6:2001:db8:1:2/64"},
      {"2001:db8:1:2::ffff", "v6:2001:db8:1:2/64"},
      {"2001:db8:1:3::1", "v6:2001:db8:1:3/64"},
      {"fe80::1%eth0", "v6:fe80:0:0:0/64"},
      {"::1", "v6:0:0:0:0/64"},
      {"not an address", "other:not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(NetworkPrefix(c.ip), c.prefix) << c.ip;
}

TEST(NetworkGroups, Table) {
  struct Case {
    const char* ip;
    std::vector<std::string> groups;
  } cases[] = {
      {"192.0.2.77", {"v4:192/8", "v4:192.0/16", "v4:192.0.2/24"}},
      {"10.20.30.40", {"v4:10/8", "v4:10.20/16", "v4:10.20.30/24"}},
      {"::ffff:192.0.2.9", {"v4:192/8", "v4:192.0/16", "v4:192.0.2/24"}},
      {"2001:db8:1:2:3:4:5:6",
       {"v6:2001:db8/32", "v6:2001:db8:1/48", "v6:2001:db8:1:0/56", "v6:2001:db8:1:2/64"}},
      {"2001:db8:7:12ab::1",
       {"v6:2001:db8/32", "v6:2001:db8:7/48", "v6:2001:db8:7:1200/56", "v6:2001:db8:7:12ab/64"}},
      {"::1", {"v6:0:0/32", "v6:0:0:0/48", "v6:0:0:0:0/56", "v6:0:0:0:0/64"}},
      {"not an address", {"other:not an address"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NetworkGroups(c.ip), c.groups) << c.ip;
    // The last level is the network of the per-network share.
    EXPECT_EQ(NetworkGroups(c.ip).back(), NetworkPrefix(c.ip)) << c.ip;
  }
}

// A blocking client socket to 127.0.0.1:port from `from`; -1 on failure.
int DialFrom(const char* from, uint16_t port) {
  const int fd = DialLoopbackFrom(from, port);
  if (fd < 0) return -1;
  // Only a broken reader would make a test wait this long.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything the server sends until it closes ("<timeout>" on a deadline).
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return out + "<timeout>";
    return out;
  }
}

void Send(int fd, const std::string& s) {
  ASSERT_EQ(::send(fd, s.data(), s.size(), 0), ssize_t(s.size()));
}

class KnockReaderTest : public ::testing::Test {
 protected:
  void Start(KnockReaderOptions opt, KnockReader::Cost cost = nullptr) {
    auto ln = common::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(ln) << ln.error().Text();
    listener_ = std::move(*ln);
    auto r = KnockReader::Start(
        clock_, opt, &refusals_,
        [this](common::Conn& conn, KnockRequest& req) {
          {
            // Held while the test keeps the workers busy.
            std::unique_lock lk(mu_);
            ++busy_;
            gate_cv_.wait(lk, [this] { return !hold_; });
            --busy_;
          }
          // Names the user of a valid request; the rest get the failure reply.
          if (!req.Complete()) return RefuseKnock(conn);
          {
            std::lock_guard lk(mu_);
            served_.push_back(req.user());
          }
          (void)conn.Write("ok " + req.user() + "\n");
          conn.Close();
          ++finished_;
        },
        [this](const std::string& ip, const std::string&) {
          std::lock_guard lk(mu_);
          dropped_.push_back(ip);
        },
        std::move(cost));
    ASSERT_TRUE(r) << r.error().Text();
    reader_ = std::move(*r);
    acceptor_ = std::jthread([this] {
      for (;;) {
        auto c = listener_->Accept(false);
        if (!c) return;
        reader_->Add(std::move(*c));
        ++accepted_;
      }
    });
  }
  void Hold(bool on) {
    {
      std::lock_guard lk(mu_);
      hold_ = on;
    }
    gate_cv_.notify_all();
  }
  // Waits (bounded) until the reader holds `queued` complete requests and
  // `busy` workers are held at the gate.
  void WaitQueued(size_t queued, int busy) {
    for (int i = 0; i < 6000; ++i) {
      {
        std::lock_guard lk(mu_);
        if (busy_ == busy && reader_->CountsForTesting().queued == queued) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "requests not queued";
  }
  void TearDown() override {
    Hold(false);
    if (listener_) listener_->Close();
    if (acceptor_.joinable()) acceptor_.join();
    if (reader_) reader_->Stop();
    for (int fd : fds_) ::close(fd);
  }
  int Dial(const char* from) {
    int fd = DialFrom(from, listener_->Port());
    EXPECT_GE(fd, 0) << from;
    fds_.push_back(fd);
    return fd;
  }
  // Waits (bounded) until the reader has taken n connections in all.
  void WaitAccepted(int n) {
    for (int i = 0; i < 6000 && accepted_.load() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(accepted_.load(), n);
  }
  std::vector<std::string> Dropped() {
    std::lock_guard lk(mu_);
    return dropped_;
  }
  std::vector<std::string> Served() {
    std::lock_guard lk(mu_);
    return served_;
  }
  // A complete request of `user` from `from`.
  int Complete(const char* from, const std::string& user) {
    int fd = Dial(from);
    Send(fd, "USER:" + user + "\nUSER-INDEX:7\n" + std::string(64, 'a') + "\n");
    ::shutdown(fd, SHUT_WR);
    return fd;
  }
  // The classifier of the tests of what requests cost: a request is
  // replayed when its user is in replayed_users_, needs a derivation when
  // its user is in deriving_users_, and is cheap otherwise (a lock of its
  // own: it runs under the reader's lock, which WaitQueued takes under mu_).
  KnockReader::Cost CostByUser() {
    return [this](const KnockRequest& req) {
      std::lock_guard lk(cost_mu_);
      for (const auto& line : req.retained()) {
        if (!line.starts_with("USER:")) continue;
        if (replayed_users_.contains(line.substr(5))) return KnockCost::kReplayed;
        if (deriving_users_.contains(line.substr(5))) return KnockCost::kFirstSeen;
      }
      return KnockCost::kCheap;
    };
  }
  void MarkReplayed(const std::string& user) {
    std::lock_guard lk(cost_mu_);
    replayed_users_.insert(user);
  }
  void MarkDeriving(const std::string& user) {
    std::lock_guard lk(cost_mu_);
    deriving_users_.insert(user);
  }
  void MarkCheap(const std::string& user) {
    std::lock_guard lk(cost_mu_);
    deriving_users_.erase(user);
    replayed_users_.erase(user);
  }

  common::FakeClock clock_;  // the window moves only when the test says so
  RefusalLog refusals_{clock_};
  std::unique_ptr<common::Listener> listener_;
  std::unique_ptr<KnockReader> reader_;
  std::jthread acceptor_;
  std::atomic<int> accepted_{0};
  std::atomic<int> finished_{0};
  std::vector<int> fds_;
  std::mutex mu_;
  std::vector<std::string> dropped_;
  std::vector<std::string> served_;  // users of the requests served, in order
  std::mutex cost_mu_;
  std::set<std::string> replayed_users_;
  std::set<std::string> deriving_users_;
  std::condition_variable gate_cv_;
  bool hold_ = false;  // workers wait at the gate
  int busy_ = 0;       // workers waiting at the gate
};

const std::string kRequest = "USER:alice.smith\nUSER-INDEX:7\n" + std::string(64, 'a') + "\n";

TEST_F(KnockReaderTest, PrefixBeyondItsShareDropsItsOldestSilentConnection) {
  Start({.port = {}, .capacity = 100, .per_prefix = 4, .workers = 1});
  const char* same[] = {"127.1.1.1", "127.1.1.2", "127.1.1.3",
                        "127.1.1.4", "127.1.1.5", "127.1.1.6"};
  std::vector<int> fds;
  for (int i = 0; i < 6; ++i) {
    fds.push_back(Dial(same[i]));
    WaitAccepted(i + 1);  // in order, so "oldest" is well defined
  }
  // The two oldest made room for the two newest and got the failure reply.
  EXPECT_EQ(ReadToEnd(fds[0]), kKnockFailureReply);
  EXPECT_EQ(ReadToEnd(fds[1]), kKnockFailureReply);
  EXPECT_EQ(Dropped(), (std::vector<std::string>{"127.1.1.1", "127.1.1.2"}));
  auto counts = reader_->CountsForTesting();
  EXPECT_EQ(counts.reading, 4u);
  EXPECT_EQ(counts.prefixes, 1u);

  // Another network is not touched, and a held connection is served as usual.
  int other = Dial("127.2.0.1");
  Send(other, kRequest);
  ::shutdown(other, SHUT_WR);
  EXPECT_EQ(ReadToEnd(other), "ok alice.smith\n");
  Send(fds[5], kRequest);
  ::shutdown(fds[5], SHUT_WR);
  EXPECT_EQ(ReadToEnd(fds[5]), "ok alice.smith\n");
  EXPECT_EQ(reader_->CountsForTesting().reading, 3u);
}

TEST_F(KnockReaderTest, FullTableDropsTheOldestOfTheMostRepresentedPrefix) {
  Start({.port = {}, .capacity = 6, .per_prefix = 4, .workers = 1});
  const char* order[] = {"127.3.0.1", "127.4.0.1", "127.3.0.2",
                         "127.3.0.3", "127.4.0.2", "127.3.0.4"};
  std::vector<int> fds;
  for (int i = 0; i < 6; ++i) {
    fds.push_back(Dial(order[i]));
    WaitAccepted(i + 1);
  }
  EXPECT_TRUE(Dropped().empty());
  // Full: a newcomer from a third network pushes out 127.3.0.x's oldest.
  int newcomer = Dial("127.5.0.1");
  WaitAccepted(7);
  EXPECT_EQ(ReadToEnd(fds[0]), kKnockFailureReply);
  EXPECT_EQ(Dropped(), std::vector<std::string>{"127.3.0.1"});
  EXPECT_EQ(reader_->CountsForTesting().reading, 6u);
  Send(newcomer, kRequest);
  ::shutdown(newcomer, SHUT_WR);
  EXPECT_EQ(ReadToEnd(newcomer), "ok alice.smith\n");
  // The smaller network kept both of its connections.
  Send(fds[1], kRequest);
  ::shutdown(fds[1], SHUT_WR);
  EXPECT_EQ(ReadToEnd(fds[1]), "ok alice.smith\n");
}

TEST_F(KnockReaderTest, WindowOfTenSecondsEndsASilentConnection) {
  Start({});
  knock_test::LogRecorder log;
  int silent = Dial("127.6.0.1");
  int partial = Dial("127.6.0.2");
  Send(partial, "USER:alice.smith\n");
  WaitAccepted(2);
  clock_.Advance(seconds(9));
  EXPECT_EQ(reader_->CountsForTesting().reading, 2u);
  clock_.Advance(seconds(1));
  EXPECT_EQ(ReadToEnd(silent), kKnockFailureReply);
  EXPECT_EQ(ReadToEnd(partial), kKnockFailureReply);
  EXPECT_EQ(reader_->CountsForTesting().reading, 0u);
  EXPECT_TRUE(log.Contains("❌ Error reading knock from 127.6.0.1: i/o timeout"));
}

TEST_F(KnockReaderTest, IdleReaderAnswersALoneSilentConnectionAtItsWindow) {
  // Nothing else happens: no other connection, no byte. The clock wakes the
  // loop only when it reaches the connection's deadline.
  Start({});
  int silent = Dial("127.6.1.1");
  WaitAccepted(1);
  clock_.Advance(seconds(9));
  EXPECT_EQ(reader_->CountsForTesting().reading, 1u);
  clock_.Advance(seconds(1));
  EXPECT_EQ(ReadToEnd(silent), kKnockFailureReply);
  EXPECT_EQ(reader_->CountsForTesting().reading, 0u);

  // Later connections each keep their own window, taken while the loop
  // sleeps towards another deadline or towards none.
  int first = Dial("127.6.1.2");
  WaitAccepted(2);
  clock_.Advance(seconds(5));
  int second = Dial("127.6.1.3");
  WaitAccepted(3);
  clock_.Advance(seconds(5));
  EXPECT_EQ(ReadToEnd(first), kKnockFailureReply);
  EXPECT_EQ(reader_->CountsForTesting().reading, 1u);
  clock_.Advance(seconds(5));
  EXPECT_EQ(ReadToEnd(second), kKnockFailureReply);
}

TEST_F(KnockReaderTest, FloodFromManyNetworksOfOneSixteenLeavesOtherNetworksAlone) {
  // The real client came first, so it is the oldest; every stranger comes
  // from a /24 of its own, so per /24 they are no bigger than the client.
  // Grouped by /16 too, the strangers only ever push out each other.
  Start({.port = {}, .capacity = 8, .per_prefix = 4, .workers = 1});
  int real = Dial("127.50.0.1");
  WaitAccepted(1);
  std::vector<int> strangers;
  for (int i = 0; i < 20; ++i) {
    strangers.push_back(Dial(("127.60." + std::to_string(i) + ".1").c_str()));
    WaitAccepted(i + 2);
  }
  EXPECT_EQ(Dropped().size(), 13u);
  for (const auto& ip : Dropped()) EXPECT_TRUE(ip.starts_with("127.60.")) << ip;
  EXPECT_EQ(ReadToEnd(strangers[0]), kKnockFailureReply);  // the oldest stranger went first
  Send(real, kRequest);
  ::shutdown(real, SHUT_WR);
  EXPECT_EQ(ReadToEnd(real), "ok alice.smith\n");
}

TEST_F(KnockReaderTest, NetworkShareCountsOnlyRequestsStillArriving) {
  // Complete requests of one /24 wait for a busy worker; they do not count
  // towards the share, so that clients of one network that knock at once
  // all get their turn.
  Start({.port = {}, .capacity = 100, .per_prefix = 2, .workers = 1});
  Hold(true);
  std::vector<int> complete;
  for (int i = 1; i <= 4; ++i) {
    complete.push_back(Dial(("127.9.0." + std::to_string(i)).c_str()));
    Send(complete.back(), kRequest);
    ::shutdown(complete.back(), SHUT_WR);
  }
  WaitQueued(3, 1);  // one at the worker, three waiting
  int silent1 = Dial("127.9.0.10");
  Dial("127.9.0.11");
  WaitAccepted(6);
  EXPECT_TRUE(Dropped().empty());
  // A third silent one is beyond the share: the oldest silent one goes.
  Dial("127.9.0.12");
  WaitAccepted(7);
  EXPECT_EQ(ReadToEnd(silent1), kKnockFailureReply);
  EXPECT_EQ(Dropped(), std::vector<std::string>{"127.9.0.10"});
  Hold(false);
  for (int fd : complete) EXPECT_EQ(ReadToEnd(fd), "ok alice.smith\n");
}

TEST_F(KnockReaderTest, CompleteRequestsGiveWayOnlyWhenNoneIsStillArriving) {
  Start({.port = {}, .capacity = 4, .per_prefix = 4, .workers = 1});
  Hold(true);
  auto complete_from = [&](const char* from) {
    int fd = Dial(from);
    Send(fd, kRequest);
    ::shutdown(fd, SHUT_WR);
    return fd;
  };
  std::vector<int> complete = {complete_from("127.12.0.9")};
  WaitQueued(0, 1);  // at the worker, out of the table
  for (const char* from : {"127.10.1.1", "127.10.2.1", "127.10.3.1"}) {
    complete.push_back(complete_from(from));
  }
  WaitQueued(3, 1);
  int silent = Dial("127.13.0.1");
  WaitAccepted(5);
  // Full. The newcomer takes the place of the connection still arriving,
  // though its network is the smaller one.
  int newcomer = Dial("127.14.0.1");
  WaitAccepted(6);
  EXPECT_EQ(ReadToEnd(silent), kKnockFailureReply);
  EXPECT_EQ(Dropped(), std::vector<std::string>{"127.13.0.1"});
  // Its request completes too; the next newcomer finds nothing but complete
  // requests and takes the place of the largest network's oldest one: a
  // table full of complete requests turns no one away.
  Send(newcomer, kRequest);
  ::shutdown(newcomer, SHUT_WR);
  WaitQueued(4, 1);
  int late = complete_from("127.15.0.1");
  EXPECT_EQ(ReadToEnd(complete[1]), kKnockFailureReply);
  EXPECT_EQ(Dropped(), (std::vector<std::string>{"127.13.0.1", "127.10.1.1"}));
  WaitQueued(4, 1);
  Hold(false);
  for (int fd : {complete[0], complete[2], complete[3], newcomer, late}) {
    EXPECT_EQ(ReadToEnd(fd), "ok alice.smith\n");
  }
}

// Requests that need a derivation never take the last worker: it stays for
// cheap requests.
TEST_F(KnockReaderTest, RequestsThatNeedADerivationLeaveAWorkerForCheapOnes) {
  Start({.port = {}, .capacity = 100, .per_prefix = 4, .workers = 2}, CostByUser());
  for (const char* u : {"derive.one", "derive.two"}) MarkDeriving(u);
  Hold(true);
  std::vector<int> fds = {Complete("127.30.1.1", "derive.one")};
  WaitQueued(0, 1);
  fds.push_back(Complete("127.30.2.1", "derive.two"));
  WaitQueued(1, 1);  // the second worker does not take it
  EXPECT_EQ(reader_->CountsForTesting().deriving, 1u);
  fds.push_back(Complete("127.31.0.1", "alice.smith"));
  WaitQueued(1, 2);  // a cheap one is taken at once
  Hold(false);
  for (int fd : fds) EXPECT_EQ(ReadToEnd(fd).substr(0, 3), "ok ");
}

// They wait behind cheap ones and are served oldest first.
TEST_F(KnockReaderTest, RequestsThatNeedADerivationAreServedAfterCheapOnesOldestFirst) {
  Start({.port = {}, .capacity = 100, .per_prefix = 4, .workers = 1}, CostByUser());
  for (const char* u : {"derive.old", "derive.new"}) MarkDeriving(u);
  Hold(true);
  std::vector<int> fds = {Complete("127.32.0.1", "alice.smith")};
  WaitQueued(0, 1);
  fds.push_back(Complete("127.33.0.1", "derive.old"));
  WaitQueued(1, 1);
  fds.push_back(Complete("127.34.0.1", "derive.new"));
  WaitQueued(2, 1);
  fds.push_back(Complete("127.35.0.1", "bob.jones"));
  WaitQueued(3, 1);
  Hold(false);
  for (int fd : fds) EXPECT_EQ(ReadToEnd(fd).substr(0, 3), "ok ");
  EXPECT_EQ(Served(),
            (std::vector<std::string>{"alice.smith", "bob.jones", "derive.old", "derive.new"}));
}

// A request whose index was derived while it waited is served as a cheap
// one; one whose values were tried meanwhile moves to the replayed queue.
TEST_F(KnockReaderTest, WhatARequestCostsIsLookedAtAgainWhenAWorkerTakesIt) {
  Start({.port = {}, .capacity = 100, .per_prefix = 4, .workers = 1}, CostByUser());
  for (const char* u : {"derive.done", "derive.tried"}) MarkDeriving(u);
  Hold(true);
  std::vector<int> fds = {Complete("127.36.0.1", "alice.smith")};
  WaitQueued(0, 1);
  fds.push_back(Complete("127.37.0.1", "derive.tried"));
  fds.push_back(Complete("127.38.0.1", "derive.done"));
  WaitQueued(2, 1);
  EXPECT_EQ(reader_->CountsForTesting().deriving, 2u);
  MarkCheap("derive.done");
  MarkReplayed("derive.tried");
  Hold(false);
  for (int fd : fds) EXPECT_EQ(ReadToEnd(fd).substr(0, 3), "ok ");
  // The replayed one went last.
  EXPECT_EQ(Served(), (std::vector<std::string>{"alice.smith", "derive.done", "derive.tried"}));
  EXPECT_EQ(reader_->CountsForTesting().queued, 0u);
}

// A flood of requests that need a derivation, from many networks of one
// /16, beyond the bound: each newcomer refuses the oldest of the largest
// group, so only the flood's own go; a real first knock from another
// network stays and, oldest by then, is served first.
TEST_F(KnockReaderTest, AFloodThatNeedsDerivationsRefusesOnlyItsOwn) {
  knock_test::LogRecorder log;
  Start({.port = {}, .capacity = 100, .per_prefix = 4, .workers = 1, .deriving = 4}, CostByUser());
  MarkDeriving("real.user");
  // User names hold letters only.
  auto flood_user = [](int i) { return "flood." + std::string(1, static_cast<char>('a' + i)); };
  for (int i = 0; i < 20; ++i) MarkDeriving(flood_user(i));
  Hold(true);
  const int first = Complete("127.40.0.1", "alice.smith");
  WaitQueued(0, 1);
  // A flood request older than the real one, then the real one.
  std::vector<int> flood = {Complete("127.42.100.1", flood_user(0))};
  WaitQueued(1, 1);
  const int real = Complete("127.41.0.1", "real.user");
  WaitQueued(2, 1);
  for (int i = 1; i < 20; ++i) {
    flood.push_back(Complete(("127.42." + std::to_string(i) + ".1").c_str(), flood_user(i)));
    WaitQueued(std::min(i + 2, 4), 1);
  }
  EXPECT_EQ(reader_->CountsForTesting().deriving, 4u);
  // The flood's first seventeen were refused, the oldest first; the real
  // request and the flood's three newest wait.
  for (int i = 0; i < 17; ++i) EXPECT_EQ(ReadToEnd(flood[i]), kKnockFailureReply) << i;
  EXPECT_TRUE(
      log.Contains("❌ Knock from 127.42.100.1 refused: 4 requests wait for a derivation, and its "
                   "network holds the most of them"));
  Hold(false);
  EXPECT_EQ(ReadToEnd(first), "ok alice.smith\n");
  EXPECT_EQ(ReadToEnd(real), "ok real.user\n");
  for (int i = 17; i < 20; ++i) EXPECT_EQ(ReadToEnd(flood[i]).substr(0, 3), "ok ") << i;
  const auto served = Served();
  ASSERT_EQ(served.size(), 5u);
  EXPECT_EQ(served[1], "real.user");
}

TEST_F(KnockReaderTest, RequestsArriveInPiecesAndBadOnesFailAtOnce) {
  Start({});
  // In pieces, the last line without LF.
  int pieces = Dial("127.7.0.1");
  Send(pieces, "USER:bob");
  Send(pieces, ".jones\nUSER-IN");
  Send(pieces, "DEX:8\n" + std::string(64, 'b'));
  ::shutdown(pieces, SHUT_WR);
  EXPECT_EQ(ReadToEnd(pieces), "ok bob.jones\n");
  // Malformed or too long: answered without waiting for the end of input.
  int bad_index = Dial("127.7.0.2");
  Send(bad_index, "USER-INDEX:0\n");
  EXPECT_EQ(ReadToEnd(bad_index), kKnockFailureReply);
  int too_long = Dial("127.7.0.3");
  Send(too_long, std::string(9000, 'a'));
  EXPECT_EQ(ReadToEnd(too_long), kKnockFailureReply);
  // Complete without a user: the worker refuses it.
  int no_user = Dial("127.7.0.4");
  Send(no_user, "USER-INDEX:8\n");
  ::shutdown(no_user, SHUT_WR);
  EXPECT_EQ(ReadToEnd(no_user), kKnockFailureReply);
  EXPECT_EQ(finished_.load(), 1);
}

TEST_F(KnockReaderTest, DrainAnswersWhatWasTakenThenReportsDone) {
  Start({});
  int held = Dial("127.8.0.1");
  WaitAccepted(1);
  std::atomic<int> done{0};
  reader_->Drain([&] { ++done; });
  EXPECT_EQ(done.load(), 0);
  // A connection taken before the drain is still served.
  Send(held, kRequest);
  ::shutdown(held, SHUT_WR);
  EXPECT_EQ(ReadToEnd(held), "ok alice.smith\n");
  for (int i = 0; i < 6000 && done.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(done.load(), 1);
  // Later connections are closed without a word.
  int late = Dial("127.8.0.2");
  EXPECT_EQ(ReadToEnd(late), "");
  reader_->Stop();
  EXPECT_EQ(done.load(), 1);
}

TEST_F(KnockReaderTest, ReplayedRequestsWaitBehindOthersOneAtATime) {
  Start({.port = {}, .capacity = 100, .per_prefix = 4, .workers = 3}, CostByUser());
  for (const char* u : {"replay.one", "replay.two", "replay.three"}) MarkReplayed(u);
  Hold(true);
  std::vector<int> fds;
  fds.push_back(Complete("127.20.1.1", "replay.one"));
  fds.push_back(Complete("127.20.2.1", "replay.two"));
  fds.push_back(Complete("127.20.3.1", "replay.three"));
  // Three workers, but only one takes a replayed request.
  WaitQueued(2, 1);
  EXPECT_EQ(reader_->CountsForTesting().replayed, 2u);
  // Others are taken at once by the idle workers.
  fds.push_back(Complete("127.21.1.1", "alice.smith"));
  fds.push_back(Complete("127.21.2.1", "bob.jones"));
  WaitQueued(2, 3);
  fds.push_back(Complete("127.21.3.1", "carol.white"));
  WaitQueued(3, 3);
  Hold(false);
  for (int fd : fds) EXPECT_EQ(ReadToEnd(fd).substr(0, 3), "ok ");
  EXPECT_EQ(Served().size(), 6u);
}

TEST_F(KnockReaderTest, ReplayedRequestsAreServedLastAndTheQueueIsBounded) {
  knock_test::LogRecorder log;
  Start({.port = {}, .capacity = 100, .per_prefix = 4, .workers = 1, .replayed = 2}, CostByUser());
  for (const char* u : {"replay.one", "replay.two", "replay.three"}) MarkReplayed(u);
  Hold(true);
  const int first = Complete("127.22.0.1", "alice.smith");
  WaitQueued(0, 1);  // at the worker
  // Needs a derivation when it completes, and is replayed by the time a
  // worker takes it.
  MarkDeriving("late.one");
  const int late = Complete("127.23.0.1", "late.one");
  WaitQueued(1, 1);
  MarkReplayed("late.one");
  const int r1 = Complete("127.24.1.1", "replay.one");
  WaitQueued(2, 1);
  const int r2 = Complete("127.24.2.1", "replay.two");
  WaitQueued(3, 1);
  // A third replayed one: the queue holds two, so its oldest goes.
  const int r3 = Complete("127.24.3.1", "replay.three");
  EXPECT_EQ(ReadToEnd(r1), kKnockFailureReply);
  EXPECT_TRUE(
      log.Contains("❌ Knock from 127.24.1.1 refused: 2 requests that were tried before under "
                   "other indices wait"));
  const int other = Complete("127.25.0.1", "bob.jones");
  WaitQueued(4, 1);
  Hold(false);
  for (int fd : {first, late, r3, other}) EXPECT_EQ(ReadToEnd(fd).substr(0, 3), "ok ");
  // late.one moved to the replayed queue when taken, letting r2 go for it,
  // so bob.jones, queued after it, came first.
  EXPECT_EQ(ReadToEnd(r2), kKnockFailureReply);
  EXPECT_EQ(Served(),
            (std::vector<std::string>{"alice.smith", "bob.jones", "replay.three", "late.one"}));
  EXPECT_TRUE(log.Contains("❌ Knock from 127.24.2.1 refused"));
}

}  // namespace
}  // namespace knock
