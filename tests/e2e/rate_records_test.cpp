// Wrong knocks from ever new addresses, against the real daemon: the knock
// verifier keeps a rate record (and a replay entry) per address, and
// addresses are cheap, IPv6 ones above all. Three rounds of fresh
// addresses (60,000 each, together well above the rate table's size): the
// table is full after the second round, so the third must add almost
// nothing to the daemon's resident memory. A real login then still works.
//
// Each family gets a daemon and a test process of its own (ctest runs them
// as two tests), so neither starts on a table the other filled.
//
// The suite runs in a network namespace of its own when it can make one
// (root and iproute2), where a /64 is routed to lo; without one the IPv6
// test is skipped and the IPv4 one uses the host's 127/8.
//
// Assertions are on outcomes (replies, memory, a login), never on speed.
// Sanitizer builds keep a smaller table and send fewer knocks, and their
// memory figures (quarantine, shadow memory) are reported, not checked.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/build_info.h"
#include "common/files.h"
#include "common/spawn.h"
#include "e2e/daemon_suite.h"
#include "e2e/proc_util.h"
#include "knock/port_knocker.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Addresses per round: well above the table's size, so that the table is
// full after the second round and the third only replaces records.
constexpr size_t kRound = common::kSanitizedBuild ? knock::kMaxRateRecords : 60000;
static_assert(kRound * 2 > knock::kMaxRateRecords);
constexpr int kRounds = 3;
constexpr int kSenders = 6;
constexpr int kUser = 21;
constexpr char kV6Net[] = "2001:db8:28::";  // documentation range, routed to lo in our namespace

// Our own network, entered once per process (see EnterOwnNetwork).
bool OwnNetwork() {
  static const bool own = EnterOwnNetwork(kV6Net, 64);
  return own;
}

// One wrong request; every address sends the same: user kUser's real values
// in the wrong order (rotated by one). Each passes the set of values a knock
// can hold, so it reaches the rate check and the replay cache (a value no
// knock can hold is refused before them, leaving no record), and costs no
// derivation after the first.
std::string WrongKnock(const std::string& mnemonic_file) {
  auto secrets = Secrets(mnemonic_file, kUser);
  if (!secrets) {
    ADD_FAILURE() << secrets.error().Text();
    return {};
  }
  std::vector<std::string> values = secrets->knock_values;
  std::rotate(values.begin(), values.begin() + 1, values.end());
  std::string r = "USER:mallory.evans\nUSER-INDEX:" + std::to_string(kUser) + "\n";
  for (const auto& v : values) r += v + "\n";
  return r;
}

template <typename Suite>
class RateRecordsSuite : public DaemonSuite<Suite> {
 public:
  static void SetUpTestSuite() {
    common::RaiseOpenFileLimit();
    own_network_ = OwnNetwork();
    DaemonSuite<Suite>::SetUpTestSuite();
  }
  // The default limits, but replay-cache entries that live one second: the
  // cache is bounded too, but how full it is at a round's end depends on how
  // fast the round ran (it is also wiped every 30 s), so it is kept small
  // and the rounds measure the rate table alone. In our own network the
  // knock port listens on every address, so the IPv6 /64 reaches it.
  static void WriteSuiteSettings(const std::string& dir, int knock_port, int ssh_port) {
    settings::Settings s = settings::generateDefaults();
    s.server.knock_port = (own_network_ ? ":" : "127.0.0.1:") + std::to_string(knock_port);
    s.server.ssh_port = "127.0.0.1:" + std::to_string(ssh_port);
    s.timeouts.knock_authorization_window_seconds = 1;
    WriteSettingsFile(dir, s);
  }

 protected:
  using Base = DaemonSuite<Suite>;

  // One wrong knock from each address from(first) .. from(first + count - 1),
  // kSenders at a time; returns how many were answered "Authorization failed".
  static size_t WrongKnocks(const std::function<std::string(size_t)>& from, const std::string& to,
                            size_t first, size_t count) {
    static const std::string request = WrongKnock(Base::mnemonic_file_);
    std::atomic<size_t> next{first}, refused{0};
    {
      std::vector<std::jthread> senders;
      for (int t = 0; t < kSenders; ++t) {
        senders.emplace_back([&] {
          for (size_t i = next++; i < first + count; i = next++) {
            auto conn =
                common::Dial(to, static_cast<uint16_t>(Base::knock_port_), seconds(30), from(i));
            if (!conn) continue;
            (*conn)->SetReadTimeout(seconds(60));
            if (!(*conn)->Write(request) || !(*conn)->CloseWrite()) continue;
            uint8_t buf[64];
            auto n = (*conn)->Read(buf);
            if (n && std::string(reinterpret_cast<char*>(buf), *n) == "Authorization failed\n") {
              ++refused;
            }
          }
        });
      }
    }
    return refused.load();
  }

  // kRounds rounds of kRound fresh addresses; reports the daemon's memory
  // after each, checks that the last round barely grew it, and that a real
  // login works afterwards.
  void FloodThenLogIn(const char* family, const std::function<std::string(size_t)>& from,
                      const std::string& to) {
    const pid_t pid = DaemonPid(Base::dir_->path());
    ASSERT_GT(pid, 0);
    // Warm-up: the first knock for the user derives its knock words once
    // (and the derivation's memory), before the baseline.
    ASSERT_EQ(WrongKnocks([](size_t) { return std::string(); }, to, 0, 1), 1u);
    std::vector<size_t> rss = {RssKiB(pid)};
    for (int round = 0; round < kRounds; ++round) {
      const auto start = std::chrono::steady_clock::now();
      const size_t refused = WrongKnocks(from, to, round * kRound, kRound);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      rss.push_back(RssKiB(pid));
      std::printf(
          "%s: %zu addresses of wrong knocks, %zu refused (this round %.1f s); daemon RSS %zu KiB "
          "(was %zu)\n",
          family, (round + 1) * kRound, refused, took.count(), rss.back(), rss.front());
      // Nearly all reach the verifier (a connection may fail on a loaded
      // machine; none may be admitted).
      EXPECT_GE(refused, kRound * 99 / 100) << "round " << round;
    }
    if (kMemoryBoundsChecked) {
      EXPECT_LT(rss[kRounds], rss[kRounds - 1] + 2 * 1024)
          << "the last " << kRound << " addresses grew the daemon by "
          << rss[kRounds] - rss[kRounds - 1] << " KiB";
    }
    auto login = RunClient(Base::keys_dir_->path(), Base::knock_port_, Base::ssh_port_, 3,
                           Base::mnemonic_file_,
                           {"--shell", "bash", "--command", "echo still-here-$((6*7))"});
    EXPECT_EQ(login.code, 0) << login.err;
    EXPECT_NE(login.out.find("still-here-42"), std::string::npos) << login.out;
    EXPECT_TRUE(Base::daemon_->Running());
  }

  static inline bool own_network_ = false;
};

class RateRecordsV4Test : public RateRecordsSuite<RateRecordsV4Test> {};
class RateRecordsV6Test : public RateRecordsSuite<RateRecordsV6Test> {};

TEST_F(RateRecordsV4Test, FreshAddressesStopGrowingTheDaemonOnceTheTableIsFull) {
  // 127.16.0.0 upwards, one address each.
  FloodThenLogIn(
      "IPv4",
      [](size_t i) {
        return "127." + std::to_string(16 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
               std::to_string(i % 256);
      },
      "127.0.0.1");
}

TEST_F(RateRecordsV6Test, FreshAddressesOfOneNetworkStopGrowingTheDaemonOnceTheTableIsFull) {
  if (!own_network_) GTEST_SKIP() << "needs a network namespace of its own (root and iproute2)";
  FloodThenLogIn(
      "IPv6",
      [](size_t i) {
        char text[64];
        std::snprintf(text, sizeof text, "%s%zx:%zx", kV6Net, 1 + i / 65536, i % 65536);
        return std::string(text);
      },
      "::1");
}

}  // namespace
}  // namespace e2e
