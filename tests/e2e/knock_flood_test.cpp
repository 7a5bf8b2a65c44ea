// Strangers on the knock port, against the real daemon: floods of silent
// connections (10,000 addresses, each in a network of its own; 10,000
// addresses of one IPv6 /64) while legitimate clients of other networks
// knock, and a flood of wrong knocks from one address.
//
// The suite runs in a network namespace of its own when it can make one
// (root and iproute2): its 10,000 connections then touch nobody else's
// loopback, and the /64 can be routed to lo. Without one the IPv6 test is
// skipped and the rest runs on the host's loopback.
//
// Also: a stranger's wrong knocks at a real user's address, which must not
// spend the user's knocks; the knock window kept on an idle daemon; churning floods of silent
// connections from 6,000 /24s and from random /64s of one /48 while real
// clients log in; 50 clients of one /24 at once; and a daemon whose
// open-file limit is the smallest it accepts.
//
// Every assertion is on outcomes (replies, descriptor counts, bytes
// written), never on how fast things went; every wait has a generous bound.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "common/build_info.h"
#include "common/files.h"
#include "e2e/daemon_suite.h"
#include "e2e/knock_load.h"
#include "e2e/proc_util.h"
#include "tools/client/protocol.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr int kFloodSize = 10000;
constexpr int kLegitKnocks = 40;
constexpr int kUser = 21;
constexpr char kV6Net[] = "2001:db8:7::";  // documentation range, routed to lo in our namespace

// Sanitized builds run everything several times slower: smaller loads.
constexpr bool kSanitized = common::kSanitizedBuild;
// The churning floods' rate: twice the 5,000 connections a second the
// knock port must withstand (the goal itself under the sanitizers, whose
// daemon is several times slower).
constexpr int kFloodPerSecond = kSanitized ? 5000 : 10000;

size_t OpenFiles(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

size_t FileLimit(pid_t pid) {
  return ProcField("/proc/" + std::to_string(pid) + "/limits", "Max open files");
}

// Bytes of the standard log, standard output and every audit file.
size_t LogBytes(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const char* f : {"/server.err", "/server.out"}) n += fs::file_size(dir + f, ec), ec.clear();
  for (auto it = fs::recursive_directory_iterator(dir + "/log", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) n += it->file_size();
  }
  return n;
}

// Silent connections, held until destruction: one descriptor each, opened
// in batches, each batch waited for (bounded) until its handshakes end.
class SilentFlood {
 public:
  ~SilentFlood() { Close(); }
  void Open(int count, const std::function<std::string(int)>& from, const std::string& to,
            int port) {
    constexpr int kBatch = 250;
    sockaddr_storage dst;
    const socklen_t dst_len = Address(to, port, &dst);
    for (int first = 0; first < count; first += kBatch) {
      std::vector<pollfd> batch;
      for (int i = first; i < std::min(count, first + kBatch); ++i) {
        sockaddr_storage src;
        const socklen_t src_len = Address(from(i), 0, &src);
        int fd = ::socket(src.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&src), src_len) != 0 ||
            (::connect(fd, reinterpret_cast<sockaddr*>(&dst), dst_len) != 0 &&
             errno != EINPROGRESS)) {
          ::close(fd);
          continue;
        }
        fds_.push_back(fd);
        batch.push_back({fd, POLLOUT, 0});
      }
      const auto end = std::chrono::steady_clock::now() + seconds(30);
      size_t open = batch.size();
      while (open > 0 && std::chrono::steady_clock::now() < end) {
        if (::poll(batch.data(), batch.size(), 1000) <= 0) continue;
        for (auto& p : batch) {
          if (p.fd >= 0 && p.revents != 0) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err == 0) ++established_;
            p.fd = -1;
            --open;
          }
        }
      }
      opened_.fetch_add(static_cast<int>(batch.size()));
    }
  }
  void Close() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  int opened() const { return opened_.load(); }
  int established() const { return established_; }

 private:
  std::vector<int> fds_;
  std::atomic<int> opened_{0};
  int established_ = 0;
};

// Silent connections opened at a fixed rate by a few threads and reset
// again, each held until `hold` newer ones of its thread are open: a flood
// whose members come and go. The rate is fixed so that the flood is the same
// load on every machine; one that cannot keep up floods as fast as it can
// and the figures printed say so. A stranger floods from machines of its
// own, so the flood's threads run at the lowest priority: on a machine busy
// with other work they take what the daemon and the real clients leave,
// not the daemon's share.
class ChurningFlood {
 public:
  ChurningFlood(std::function<std::string(uint64_t)> from, std::string to, int port,
                std::chrono::seconds length, int per_second, size_t hold)
      : from_(std::move(from)),
        to_(std::move(to)),
        port_(port),
        start_(std::chrono::steady_clock::now()) {
    const auto start = start_;
    for (int t = 0; t < kThreads; ++t) {
      threads_.emplace_back(
          [this, t, start, length, per_second, hold] { Run(t, start, length, per_second, hold); });
    }
  }
  void Join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  uint64_t opened() const { return opened_.load(); }
  bool running() const { return !done_.load(); }
  // How long the flood ran (call after Join).
  double Seconds() const { return std::chrono::duration<double>(end_ - start_).count(); }

 private:
  static constexpr int kThreads = 4;
  void Run(int t, std::chrono::steady_clock::time_point start, std::chrono::seconds length,
           int per_second, size_t hold) {
    using std::chrono::steady_clock;
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    sockaddr_storage dst;
    const socklen_t dst_len = Address(to_, port_, &dst);
    std::deque<int> held;
    const linger reset{1, 0};  // close with a reset: no TIME_WAIT left behind
    const auto end = start + length;
    // Each thread opens its share of the rate: connection k of thread t is
    // due at start + k * gap. Behind schedule, it goes on without waiting.
    const auto gap = std::chrono::nanoseconds(1'000'000'000LL * kThreads / per_second);
    uint64_t k = 0;
    for (uint64_t n = static_cast<uint64_t>(t);; n += kThreads, ++k) {
      const auto due = start + gap * static_cast<int64_t>(k);
      if (due >= end) break;
      if (steady_clock::now() < due) std::this_thread::sleep_until(due);
      sockaddr_storage src;
      const socklen_t src_len = Address(from_(n), 0, &src);
      int fd = ::socket(src.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&src), src_len) != 0 ||
          (::connect(fd, reinterpret_cast<sockaddr*>(&dst), dst_len) != 0 &&
           errno != EINPROGRESS)) {
        ::close(fd);
        continue;
      }
      opened_.fetch_add(1);
      held.push_back(fd);
      if (held.size() > hold) {
        ::close(held.front());
        held.pop_front();
      }
    }
    for (int fd : held) ::close(fd);
    if (--left_ == 0) {
      end_ = steady_clock::now();
      done_.store(true);
    }
  }

  const std::function<std::string(uint64_t)> from_;
  const std::string to_;
  const int port_;
  const std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point end_;  // written by the last thread, read after Join
  std::atomic<uint64_t> opened_{0};
  std::atomic<int> left_{kThreads};
  std::atomic<bool> done_{false};
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

// Peak descriptors and resident memory of a process, sampled until stopped.
class Sampler {
 public:
  explicit Sampler(pid_t pid)
      : thread_([this, pid](std::stop_token st) {
          while (!st.stop_requested()) {
            fds_ = std::max(fds_.load(), OpenFiles(pid));
            rss_ = std::max(rss_.load(), RssKiB(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
          }
        }) {}
  size_t fds() const { return fds_.load(); }
  size_t rss() const { return rss_.load(); }

 private:
  std::atomic<size_t> fds_{0}, rss_{0};
  std::jthread thread_;
};

class KnockFloodTest : public DaemonSuite<KnockFloodTest> {
 public:
  static void SetUpTestSuite() {
    // 10,000 held connections need more descriptors than a shell's default.
    common::RaiseOpenFileLimit();
    own_network_ = EnterOwnNetwork(kV6Net, 48);
    DaemonSuite<KnockFloodTest>::SetUpTestSuite();
    if (daemon_->WaitReady(seconds(1))) pid_ = DaemonPid(dir_->path());
  }
  // The defaults (3 knocks a minute per address); in our own network the
  // knock port listens on every address, so the IPv6 /64 reaches it.
  static void WriteSuiteSettings(const std::string& dir, int knock_port, int ssh_port) {
    WriteDefaultSettings(dir, knock_port, ssh_port, own_network_);
  }

 protected:
  // A legitimate knock of kUser from `from`; true when admitted.
  bool LegitKnock(const std::string& from, const client::DerivedSecrets& s) {
    auto conn = common::Dial("127.0.0.1", static_cast<uint16_t>(knock_port_), seconds(30), from);
    if (!conn) return false;
    (*conn)->SetReadTimeout(seconds(60));
    auto reply =
        client::Knock(**conn, client::KnockRequest{s.user_identity, kUser, "", s.knock_values});
    return reply && *reply == client::kKnockSuccess;
  }

  // The flood from `from(i)` to `to`, and meanwhile kLegitKnocks knocks
  // from addresses of another network; reports and checks the outcome.
  void FloodWhileOthersKnock(const std::function<std::string(int)>& from, const std::string& to,
                             const std::string& legit_net) {
    ASSERT_GT(pid_, 0);
    auto secrets = Secrets(mnemonic_file_, kUser);
    ASSERT_TRUE(secrets) << secrets.error().Text();
    // Warm-up: the user's knock words are derived once, before the baseline.
    ASSERT_TRUE(LegitKnock(legit_net + "250", *secrets));
    const size_t limit = FileLimit(pid_);
    const size_t fds_before = OpenFiles(pid_);
    const size_t rss_before = RssKiB(pid_);
    const size_t log_before = LogBytes(dir_->path());

    SilentFlood flood;
    std::jthread flooder([&] { flood.Open(kFloodSize, from, to, knock_port_); });
    for (int i = 0; i < 6000 && flood.opened() < kFloodSize / 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int admitted = 0;
    size_t fds_peak = 0, rss_peak = 0;
    for (int i = 1; i <= kLegitKnocks; ++i) {
      admitted += LegitKnock(legit_net + std::to_string(i), *secrets);
      fds_peak = std::max(fds_peak, OpenFiles(pid_));
      rss_peak = std::max(rss_peak, RssKiB(pid_));
    }
    flooder.join();
    fds_peak = std::max(fds_peak, OpenFiles(pid_));
    rss_peak = std::max(rss_peak, RssKiB(pid_));
    const int established = flood.established();
    flood.Close();
    // The daemon lets go of what it held (the rest ends at its window).
    size_t fds_after = OpenFiles(pid_);
    for (int i = 0; i < 600 && fds_after > fds_before + 8; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      fds_after = OpenFiles(pid_);
    }
    const size_t rss_after = RssKiB(pid_);
    std::printf("flood: logs grew by %zu bytes\n", LogBytes(dir_->path()) - log_before);
    std::printf(
        "flood: %d of %d silent connections established; legitimate knocks admitted: %d of %d; "
        "daemon descriptors: %zu before, %zu at most, %zu after (limit %zu); RSS: %zu KiB before, "
        "%zu KiB at most, %zu KiB after\n",
        established, kFloodSize, admitted, kLegitKnocks, fds_before, fds_peak, fds_after, limit,
        rss_before, rss_peak, rss_after);
    EXPECT_GE(established, kFloodSize * 9 / 10);
    EXPECT_GE(admitted * 100, kLegitKnocks * 95);
    EXPECT_LT(fds_peak, limit);
    EXPECT_LE(fds_after, fds_before + 8);
    // Flat: what a full knock table costs, far below what 10,000 threads or
    // buffers would.
    if (kMemoryBoundsChecked) {
      EXPECT_LE(rss_peak, rss_before + 48 * 1024);
      EXPECT_LE(rss_after, rss_before + 48 * 1024);
    }
    EXPECT_TRUE(daemon_->Running());
  }

  // A real login with nirv-client from `from`: knock, session, one command.
  static bool Login(const std::string& dir, int knock_port, int ssh_port,
                    const std::string& mnemonic_file, const std::string& from,
                    int user_index = kUser) {
    const std::vector<std::string> args = {"--host",          "127.0.0.1",
                                           "--knock-port",    std::to_string(knock_port),
                                           "--port",          std::to_string(ssh_port),
                                           "--server-index",  std::to_string(kServerIndex),
                                           "--user-index",    std::to_string(user_index),
                                           "--mnemonic-file", mnemonic_file,
                                           "--bind",          from,
                                           "--command",       "echo hello"};
    ClientRun run = RunClientArgs(dir, args, "login-" + from + ".err");
    if (run.code != 0) std::printf("login from %s failed: %s", from.c_str(), run.err.c_str());
    return run.code == 0;
  }

  // A churning flood from `from` to `to` for `length`, while clients log in
  // one after another from fresh addresses of 127.<net>.x.y, a few at once.
  void ChurnWhileOthersLogIn(const std::function<std::string(uint64_t)>& from,
                             const std::string& to, int net, const char* what) {
    ASSERT_GT(pid_, 0);
    const auto length = seconds(kSanitized ? 10 : 20);
    const size_t fds_before = OpenFiles(pid_);
    const size_t rss_before = RssKiB(pid_);
    Sampler sampler(pid_);
    ChurningFlood flood(from, to, knock_port_, length, kFloodPerSecond, kSanitized ? 500 : 2000);
    std::atomic<int> tried{0}, admitted{0};
    {
      std::vector<std::jthread> clients;
      for (int c = 0; c < 3; ++c) {
        clients.emplace_back([&] {
          while (flood.running()) {
            const int n = tried++;
            const std::string addr = "127." + std::to_string(net) + "." + std::to_string(n / 250) +
                                     "." + std::to_string(n % 250 + 1);
            admitted += Login(keys_dir_->path(), knock_port_, ssh_port_, mnemonic_file_, addr);
          }
        });
      }
    }
    flood.Join();
    const double secs = flood.Seconds();
    std::printf(
        "%s: %llu silent connections in %.1f s (%.0f/s); real logins admitted: %d of %d; daemon "
        "descriptors: %zu before, %zu at most (limit %zu); RSS: %zu KiB before, %zu KiB at most\n",
        what, static_cast<unsigned long long>(flood.opened()), secs, flood.opened() / secs,
        admitted.load(), tried.load(), fds_before, sampler.fds(), FileLimit(pid_), rss_before,
        sampler.rss());
    EXPECT_GE(tried.load(), 3);
    EXPECT_GE(admitted.load() * 100, tried.load() * 95);
    EXPECT_LT(sampler.fds(), FileLimit(pid_));
    EXPECT_TRUE(daemon_->Running());
  }

  static inline bool own_network_ = false;
  static inline pid_t pid_ = -1;
};

// Runs first, on an idle daemon: silent knock connections, and nothing else
// happening, are answered at the end of their 10-second window.
TEST_F(KnockFloodTest, IdleDaemonAnswersSilentKnocksAtTheirWindow) {
  std::vector<std::unique_ptr<common::Conn>> silent;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= 5; ++i) {
    auto conn = common::Dial("127.0.0.1", static_cast<uint16_t>(knock_port_), seconds(30),
                             "127.70.0." + std::to_string(i));
    ASSERT_TRUE(conn) << conn.error().Text();
    (*conn)->SetReadTimeout(seconds(60));
    silent.push_back(std::move(*conn));
  }
  for (auto& conn : silent) {
    std::string reply;
    uint8_t buf[64];
    while (auto n = conn->Read(buf)) reply.append(reinterpret_cast<char*>(buf), *n);
    const double at =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("idle daemon: silent knock answered after %.2f s\n", at);
    EXPECT_EQ(reply, "Authorization failed\n");
    EXPECT_GE(at, 9.5);  // not before its window ends
  }
}

// Wrong knocks from one address as fast as it can send them, for ten
// seconds, at the default rate limit: the logs grow by at most 200 kB. It
// runs first: the floods below spend the minute's budget of refusals
// written one by one, after which even the first ones would be counted.
TEST_F(KnockFloodTest, WrongKnockFloodFromOneAddressBarelyGrowsTheLogs) {
  std::string wrong = "USER:mallory.evans\nUSER-INDEX:" + std::to_string(kUser) + "\n";
  for (int i = 0; i < 12; ++i) wrong += std::string(64, 'e') + "\n";
  const size_t before = LogBytes(dir_->path());
  const auto end = std::chrono::steady_clock::now() + seconds(10);
  std::atomic<int> sent{0}, refused{0};
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&] {
        while (std::chrono::steady_clock::now() < end) {
          auto conn = common::Dial("127.0.0.1", static_cast<uint16_t>(knock_port_), seconds(30),
                                   "127.60.0.1");
          if (!conn) continue;
          (*conn)->SetReadTimeout(seconds(60));
          (void)(*conn)->Write(wrong);
          (void)(*conn)->CloseWrite();
          ++sent;
          uint8_t buf[64];
          auto n = (*conn)->Read(buf);
          if (n && std::string(reinterpret_cast<char*>(buf), *n) == "Authorization failed\n") {
            ++refused;
          }
        }
      });
    }
  }
  const size_t grown = LogBytes(dir_->path()) - before;
  std::printf("wrong-knock flood: %d requests in 10 s, %d refused; logs grew by %zu bytes\n",
              sent.load(), refused.load(), grown);
  EXPECT_GT(refused.load(), 10);
  // The verifier saw them: the first ones are audited one by one.
  size_t audited = 0;
  for (const auto& e : AuditEntries()) {
    audited += e["event_type"] == "KNOCK" && e["fields"]["ip"] == "127.60.0.1";
  }
  EXPECT_GE(audited, 10u);
  EXPECT_EQ(refused.load(), sent.load());
  EXPECT_LE(grown, 200u * 1000);
  EXPECT_TRUE(daemon_->Running());
}

// A churning flood from 6,000 /24s (of about 24 /16s) while real clients of
// another /16 log in: the flood only ever pushes out its own connections.
TEST_F(KnockFloodTest, ChurningFloodFromSixThousandNetworksLetsRealLoginsIn) {
  ChurnWhileOthersLogIn(
      [](uint64_t n) {
        const uint64_t i = n % 6000;
        return "127." + std::to_string(16 + i / 250) + "." + std::to_string(i % 250) + "." +
               std::to_string(1 + n / 6000 % 250);
      },
      "127.0.0.1", 202, "IPv4 churning flood from 6,000 /24s");
}

// The same from random /64s of one IPv6 /48, which anyone can have.
TEST_F(KnockFloodTest, ChurningFloodFromRandomSixtyFoursOfOneFortyEightLetsRealLoginsIn) {
  if (!own_network_) GTEST_SKIP() << "needs a network namespace of its own (root and iproute2)";
  ChurnWhileOthersLogIn(
      [](uint64_t n) {
        // A cheap mix of n: random-looking /64s and interface ids.
        uint64_t x = (n + 1) * 0x9e3779b97f4a7c15ULL;
        x ^= x >> 29;
        char text[64];
        std::snprintf(text, sizeof text, "%s%x:%x:%x:%x",
                      "2001:db8:7:", static_cast<unsigned>(x & 0xffff),
                      static_cast<unsigned>((x >> 16) & 0xffff),
                      static_cast<unsigned>((x >> 32) & 0xffff), static_cast<unsigned>(x >> 48));
        return std::string(text) + ":1";
      },
      "::1", 203, "IPv6 churning flood from random /64s of one /48");
}

// 50 clients of one /24 start at once, with no stranger about: each sends
// its whole knock at once, so none is taken for a silent one. They are two
// users, each with fewer clients than the admissions one user index holds
// (32): more of one index knocking at the same moment may push out each
// other's admissions before their connections come.
TEST_F(KnockFloodTest, FiftyClientsOfOneNetworkAtOnceAllLogIn) {
  const int count = kSanitized ? 12 : 50;
  std::atomic<int> admitted{0};
  {
    std::vector<std::jthread> clients;
    for (int i = 1; i <= count; ++i) {
      clients.emplace_back([&, i] {
        admitted += Login(keys_dir_->path(), knock_port_, ssh_port_, mnemonic_file_,
                          "127.210.0." + std::to_string(i), kUser + i % 2);
      });
    }
  }
  std::printf("burst: %d of %d clients of one /24 logged in\n", admitted.load(), count);
  EXPECT_EQ(admitted.load(), count);
}

// The smallest open-file limit the daemon accepts: its knock table takes a
// quarter of it, so 60 silent connections held past their window leave the
// main port its descriptors; one below, the daemon does not start.
TEST_F(KnockFloodTest, SmallestOpenFileLimitStillServesRealLogins) {
  ScratchDir dir, keys;
  const int knock = FreePort(), ssh = FreePort();
  WriteSuiteSettings(dir.path(), knock, ssh);
  {
    Daemon too_small(
        dir.path(),
        {"-index", std::to_string(kServerIndex), "-secret", kSecret, "-passphrase", kPassphrase},
        "small", {"/usr/bin/prlimit", "--nofile=63", "--"});
    auto st = too_small.WaitExit(seconds(60));
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->Code(), 1);
    EXPECT_NE(too_small.Stderr().find(
                  "❌ the open-file limit (63) is too small to serve both ports: it must be at "
                  "least 64 (raise it with ulimit -n)"),
              std::string::npos)
        << too_small.Stderr();
    EXPECT_FALSE(fs::exists(dir.path() + "/config/nirv-server/.nirv-server.lock"));
  }
  Daemon d(dir.path(),
           {"-index", std::to_string(kServerIndex), "-secret", kSecret, "-passphrase", kPassphrase},
           "server", {"/usr/bin/prlimit", "--nofile=64", "--"});
  ASSERT_TRUE(d.WaitReady(seconds(180))) << d.Stderr();
  const std::string mnemonic = WriteMnemonicFile(dir.path() + "/config/nirv-server", keys.path());
  ASSERT_FALSE(mnemonic.empty());
  // 60 silent connections from 4 /24s, all opened at once and held.
  SilentFlood flood;
  flood.Open(
      60, [](int i) { return "127.80." + std::to_string(i % 4) + "." + std::to_string(1 + i); },
      "127.0.0.1", knock);
  int admitted = 0;
  for (int i = 1; i <= 2; ++i) {
    admitted += Login(keys.path(), knock, ssh, mnemonic, "127.81.0." + std::to_string(i));
  }
  std::printf("open-file limit 64: %d of 60 silent connections established; %d of 2 real logins\n",
              flood.established(), admitted);
  EXPECT_EQ(admitted, 2) << d.Stderr().substr(0, 4000);
  EXPECT_EQ(d.Stderr().find("too many open files"), std::string::npos);
  EXPECT_TRUE(d.Running());
}

// 10,000 addresses, each in a /24 of its own: the table fills, and each
// newcomer pushes out the oldest connection of the most-represented network.
TEST_F(KnockFloodTest, SilentFloodFromTenThousandAddressesLeavesRoomForOthers) {
  FloodWhileOthersKnock(
      [](int i) {
        return "127." + std::to_string(16 + i / 256) + "." + std::to_string(i % 256) + ".7";
      },
      "127.0.0.1", "127.200.0.");
}

// 10,000 addresses of one /64: that network keeps its small share.
TEST_F(KnockFloodTest, SilentFloodFromOneIPv6NetworkLeavesRoomForOthers) {
  if (!own_network_) GTEST_SKIP() << "needs a network namespace of its own (root and iproute2)";
  FloodWhileOthersKnock(
      [](int i) {
        char text[64];
        std::snprintf(text, sizeof text, "%s%x:%x", kV6Net, 1 + i / 65536, i % 65536);
        return std::string(text);
      },
      "::1", "127.201.0.");
}

// A stranger at a real user's address sends a wrong knock (a made-up user
// and index, random values) every second, from a few seconds before the
// user's first login. Such a knock costs the daemon no derivation and so
// none of the address's three knocks a minute: three real logins from that
// address within the minute are all accepted. They are of three users
// (behind one NAT, say), since one user's knock repeated within 30 seconds
// is a replay; and each must get in on its own knock, since one that lives
// on an earlier admission of the address would hide a refused knock.
TEST_F(KnockFloodTest, StrangersWrongKnocksAtTheUsersAddressSpendNoneOfItsKnocks) {
  const std::string address = "127.90.0.1";
  std::atomic<bool> running{true};
  std::atomic<int> refused{0};
  std::jthread stranger([&] {
    std::mt19937_64 rng(90);
    const char* hex = "0123456789abcdef";
    while (running) {
      std::string req = "USER:mallory.evans\nUSER-INDEX:" + std::to_string(rng() % 999 + 1) + "\n";
      for (int i = 0; i < 12; ++i) {
        for (int j = 0; j < 64; ++j) req += hex[rng() % 16];
        req += "\n";
      }
      auto conn =
          common::Dial("127.0.0.1", static_cast<uint16_t>(knock_port_), seconds(30), address);
      if (conn) {
        (*conn)->SetReadTimeout(seconds(60));
        (void)(*conn)->Write(req);
        (void)(*conn)->CloseWrite();
        uint8_t buf[64];
        auto n = (*conn)->Read(buf);
        refused += n && std::string(reinterpret_cast<char*>(buf), *n) == "Authorization failed\n";
      }
      std::this_thread::sleep_for(seconds(1));
    }
  });
  // Past the three knocks a minute that the stranger's knocks would spend.
  std::this_thread::sleep_for(seconds(5));
  const auto start = std::chrono::steady_clock::now();
  int admitted = 0;
  for (int at : {0, 20, 40}) {
    std::this_thread::sleep_until(start + seconds(at));
    const std::vector<std::string> args = {"--host",          "127.0.0.1",
                                           "--knock-port",    std::to_string(knock_port_),
                                           "--port",          std::to_string(ssh_port_),
                                           "--server-index",  std::to_string(kServerIndex),
                                           "--user-index",    std::to_string(61 + at / 20),
                                           "--mnemonic-file", mnemonic_file_,
                                           "--bind",          address,
                                           "--command",       "echo hello"};
    ClientRun run = RunClientArgs(keys_dir_->path(), args, "login-stranger-" + std::to_string(at));
    const bool own_knock = run.err.find("knock was refused") == std::string::npos;
    if (run.code != 0 || !own_knock) std::printf("login at %d s: %s", at, run.err.c_str());
    admitted += run.code == 0 && own_knock;
  }
  running = false;
  stranger.join();
  std::printf("stranger at %s: %d wrong knocks refused; %d of 3 real logins got in\n",
              address.c_str(), refused.load(), admitted);
  EXPECT_GE(refused.load(), 10);
  EXPECT_EQ(admitted, 3);
  EXPECT_TRUE(daemon_->Running());
}

}  // namespace
}  // namespace e2e
