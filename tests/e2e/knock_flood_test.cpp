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
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "common/files.h"
#include "e2e/daemon_suite.h"
#include "settings/settings.h"
#include "tools/client/protocol.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr int kFloodSize = 10000;
constexpr int kLegitKnocks = 40;
constexpr int kUser = 21;
constexpr char kV6Net[] = "2001:db8:7::";  // documentation range, routed to lo in our namespace

// Enters a network namespace of its own with lo up and kV6Net/64 local to
// it; false (still in the host's) when that cannot be done here.
bool EnterOwnNetwork() {
  if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0) return false;
  if (::unshare(CLONE_NEWNET) != 0) return false;
  // From here on a failure must fail the suite: the old network is gone.
  if (std::system("ip link set lo up") != 0 ||
      std::system((std::string("ip -6 route add local ") + kV6Net + "/64 dev lo").c_str()) != 0) {
    std::abort();
  }
  // Lets a socket bind any address of that /64 (the route makes it local).
  std::ofstream("/proc/sys/net/ipv6/ip_nonlocal_bind") << "1\n";
  return true;
}

// The daemon started in `dir` (its working directory).
pid_t DaemonPid(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec2;
    if (fs::read_symlink(e.path() / "cwd", ec2) != fs::path(dir)) continue;
    if (fs::read_symlink(e.path() / "exe", ec2).filename() != "nirv-server") continue;
    return static_cast<pid_t>(std::stoi(name));
  }
  return -1;
}

size_t OpenFiles(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// A "Key:   value ..." field of a /proc file, as a number.
size_t ProcField(const std::string& path, const std::string& key, int column = 0) {
  std::istringstream in(Slurp(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(key)) continue;
    std::istringstream fields(line.substr(key.size()));
    std::string v;
    for (int i = 0; i <= column; ++i) fields >> v;
    return static_cast<size_t>(std::stoull(v));
  }
  return 0;
}
size_t RssKiB(pid_t pid) { return ProcField("/proc/" + std::to_string(pid) + "/status", "VmRSS:"); }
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

// A socket address from an IPv4 or IPv6 text.
socklen_t Address(const std::string& ip, int port, sockaddr_storage* ss) {
  *ss = {};
  auto* a4 = reinterpret_cast<sockaddr_in*>(ss);
  if (::inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    return sizeof(sockaddr_in);
  }
  auto* a6 = reinterpret_cast<sockaddr_in6*>(ss);
  if (::inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) != 1) std::abort();
  a6->sin6_family = AF_INET6;
  a6->sin6_port = htons(static_cast<uint16_t>(port));
  return sizeof(sockaddr_in6);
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

class KnockFloodTest : public DaemonSuite<KnockFloodTest> {
 public:
  static void SetUpTestSuite() {
    // 10,000 held connections need more descriptors than a shell's default.
    common::RaiseOpenFileLimit();
    own_network_ = EnterOwnNetwork();
    DaemonSuite<KnockFloodTest>::SetUpTestSuite();
    if (daemon_->WaitReady(seconds(1))) pid_ = DaemonPid(dir_->path());
  }
  // The defaults (3 knocks a minute per address); in our own network the
  // knock port listens on every address, so the IPv6 /64 reaches it.
  static void WriteSuiteSettings(const std::string& dir, int knock_port, int ssh_port) {
    settings::Settings s = settings::generateDefaults();
    s.server.knock_port = (own_network_ ? ":" : "127.0.0.1:") + std::to_string(knock_port);
    s.server.ssh_port = "127.0.0.1:" + std::to_string(ssh_port);
    auto text = s.Marshal();
    ASSERT_TRUE(text);
    ASSERT_TRUE(common::MkdirAll(dir + "/config/nirv-server", 0700));
    ASSERT_TRUE(common::WriteFileAtomic(dir + "/config/nirv-server/settings.json", *text, 0600));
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
    EXPECT_LE(rss_peak, rss_before + 48 * 1024);
    EXPECT_LE(rss_after, rss_before + 48 * 1024);
    EXPECT_TRUE(daemon_->Running());
  }

  static inline bool own_network_ = false;
  static inline pid_t pid_ = -1;
};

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

}  // namespace
}  // namespace e2e
