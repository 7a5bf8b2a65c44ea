// One real knock of user 42, recorded, replayed in a new order each time
// under random user indices, from random addresses of 16.0.0.0/4 (4,096
// IPv4 /16s of 16 /8s) or of random /48s of 2001:db8::/32, at a fixed rate
// and with thousands of connections held open. Each reordering is a request
// never tried, and while its index is not derived yet it needs a
// derivation: such requests wait, bounded, and give way from the largest
// network, so real users' first knocks from other networks get in, each
// within the client's default time-outs:
// - with the flood running from before the daemon starts (IPv4);
// - with the flood begun 30 s after the start (IPv6);
// - once every allowed index is derived, under a flood bigger than the
//   knock table: every real knock gets in.
//
// Every test runs a daemon of its own with the default settings (every
// user index allowed, the default knock rate), in a network namespace of
// the suite's own (root and iproute2) where 16.0.0.0/4, 2001:db8::/32 and
// the real users' fd00:1::/32 are routed to lo; without one it is skipped.
// Assertions are on outcomes (logins), never on speed: each login's time is
// printed.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "common/build_info.h"
#include "common/spawn.h"
#include "e2e/daemon_suite.h"
#include "e2e/knock_load.h"
#include "e2e/proc_util.h"

namespace e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The flood: knocks a second and connections held open at once (more than
// the knock table's 4,096 places); less in sanitizer builds, whose daemon
// is several times slower.
constexpr int kFloodPerSecond = common::kSanitizedBuild ? 300 : 3000;
constexpr size_t kFloodHeld = common::kSanitizedBuild ? 2000 : 6000;
// The flood's indices; the real users' are above them, so that each real
// login is a first one, whose index no flood request has derived.
constexpr int kFloodIndices = 899;
constexpr int kRealUsers = 10;

class ReorderedFloodTest : public FirstRunCopySuite {
 public:
  static void SetUpTestSuite() {
    common::RaiseOpenFileLimit();
    own_network_ = EnterOwnNetwork("2001:db8::", 32);
    if (own_network_ && (std::system("ip route add local 16.0.0.0/4 dev lo") != 0 ||
                         std::system("ip -6 route add local fd00:1::/32 dev lo") != 0)) {
      std::abort();
    }
    FirstRunCopySuite::SetUpTestSuite();
  }

 protected:
  void SetUp() override {
    if (!own_network_) GTEST_SKIP() << "no network namespace of our own";
    FirstRunCopySuite::SetUp();
    recorded_ = Secrets(mnemonic_file_, 42);
    ASSERT_TRUE(recorded_) << recorded_.error().Text();
  }
  void TearDown() override {
    if (HasFailure() && daemon_ != nullptr) {
      // The daemon's own account of what it was doing then.
      const std::string log = daemon_->Stderr();
      size_t at = log.size();
      for (int n = 0; n <= 40 && at != std::string::npos && at > 0; ++n)
        at = log.rfind('\n', at - 1);
      std::printf("--- daemon log, last lines ---\n%s--- end ---\n",
                  log.substr(at == std::string::npos ? 0 : at + 1).c_str());
    }
    delete daemon_;
  }

  // The defaults, both ports on every address; `wrapper` execs the daemon.
  void StartDaemon(const std::vector<nlohmann::json>& allow = {},
                   std::vector<std::string> wrapper = {}) {
    settings::Settings s = settings::generateDefaults();
    s.server.knock_port = ":" + std::to_string(knock_port_);
    s.server.ssh_port = ":" + std::to_string(ssh_port_);
    s.auth.allow_clients = allow;
    WriteSettingsFile(dir_.path(), s);
    daemon_ = new Daemon(dir_.path(), {"-index", std::to_string(kServerIndex)}, "server", wrapper);
  }

  // User 42's recorded values in a new order, under a random index.
  std::string ReorderedKnock(uint64_t n) const {
    std::mt19937_64 rng(n * 2654435761u + 17);
    std::vector<std::string> values = recorded_->knock_values;
    std::shuffle(values.begin(), values.end(), rng);
    std::string req = "USER:" + recorded_->user_identity +
                      "\nUSER-INDEX:" + std::to_string(rng() % kFloodIndices + 1) + "\n";
    for (const auto& v : values) req += v + "\n";
    return req;
  }
  static std::string FromSixteens(uint64_t n) {
    std::mt19937_64 rng(n * 7919 + 3);
    const uint64_t r = rng();
    return std::to_string(16 + r % 16) + "." + std::to_string((r >> 8) % 256) + "." +
           std::to_string((r >> 16) % 256) + "." + std::to_string((r >> 24) % 254 + 1);
  }
  static std::string FromFortyEights(uint64_t n) {
    std::mt19937_64 rng(n * 104729 + 5);
    const uint64_t r = rng();
    char buf[64];
    std::snprintf(buf, sizeof buf, "2001:db8:%x:%x:%x::%x", static_cast<unsigned>(r & 0xffff),
                  static_cast<unsigned>((r >> 16) & 0xffff),
                  static_cast<unsigned>((r >> 32) & 0xffff),
                  static_cast<unsigned>((r >> 48) % 0xfffe + 1));
    return buf;
  }

  struct Logins {
    int in = 0;
    std::vector<double> seconds;  // of each login that got in
  };
  // Real users log in, one begun every `spacing` from now, each from an
  // address of its own (`from(i)`) to `host`, with the client's default
  // time-outs; they run side by side.
  Logins LogIn(int count, std::chrono::milliseconds spacing, const std::string& host,
               const std::function<std::string(int)>& from) {
    std::vector<int> ok(static_cast<size_t>(count), 0);
    std::vector<double> took(static_cast<size_t>(count), 0);
    {
      std::vector<std::jthread> users;
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(start + spacing * i);
        users.emplace_back([&, i] {
          const auto begun = std::chrono::steady_clock::now();
          const std::vector<std::string> args = {
              "--host",          host,
              "--knock-port",    std::to_string(knock_port_),
              "--port",          std::to_string(ssh_port_),
              "--server-index",  std::to_string(kServerIndex),
              "--user-index",    std::to_string(kFloodIndices + 1 + i),
              "--mnemonic-file", mnemonic_file_,
              "--bind",          from(i),
              "--command",       "echo hello"};
          ClientRun run = RunClientArgs(keys_->path(), args, "login-" + std::to_string(i) + ".err");
          took[static_cast<size_t>(i)] =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
          ok[static_cast<size_t>(i)] = run.code == 0 && run.out.find("hello") != std::string::npos;
          if (!ok[static_cast<size_t>(i)]) {
            std::printf("login %d from %s failed after %.1f s: %s", i, from(i).c_str(),
                        took[static_cast<size_t>(i)], run.err.c_str());
          }
        });
      }
    }
    Logins l;
    for (int i = 0; i < count; ++i) {
      if (ok[static_cast<size_t>(i)]) {
        ++l.in;
        l.seconds.push_back(took[static_cast<size_t>(i)]);
      }
    }
    std::sort(l.seconds.begin(), l.seconds.end());
    return l;
  }

  void Report(const char* what, const Logins& l, int count, uint64_t sent) {
    const double median = l.seconds.empty() ? 0 : l.seconds[l.seconds.size() / 2];
    const double longest = l.seconds.empty() ? 0 : l.seconds.back();
    // What the flood cost the daemon in memory, for the record (not a bound:
    // memory is measured, not asserted).
    std::printf(
        "%s: daemon peak resident memory %zu MiB; %zu handshakes dropped on full accept "
        "queues\n",
        what, ProcField("/proc/" + std::to_string(daemon_->Pid()) + "/status", "VmHWM:") / 1024,
        ListenOverflows());
    std::printf(
        "%s: %llu flood knocks sent; real first logins %d of %d, median %.1f s, longest %.1f s\n",
        what, static_cast<unsigned long long>(sent), l.in, count, median, longest);
  }

  static inline bool own_network_ = false;
  common::Result<client::DerivedSecrets> recorded_ = common::Fail("not derived");
  Daemon* daemon_ = nullptr;
};

TEST_F(ReorderedFloodTest, RealFirstLoginsGetInWhileTheFloodRunsFromBeforeTheStart) {
  FixedRateKnocks flood(
      FromSixteens, [this](uint64_t n) { return ReorderedKnock(n); }, "16.0.0.1", knock_port_,
      kFloodPerSecond, kFloodHeld);
  std::this_thread::sleep_for(seconds(1));
  StartDaemon();
  ASSERT_TRUE(daemon_->WaitReady(seconds(180))) << daemon_->Stderr();
  const Logins l = LogIn(kRealUsers, milliseconds(2500), "127.0.0.1",
                         [](int i) { return "127.80.0." + std::to_string(i + 1); });
  Report("IPv4 flood from before the start", l, kRealUsers, flood.sent());
  flood.Stop();
  EXPECT_GE(l.in, kRealUsers - 1);
  EXPECT_TRUE(daemon_->Running());
}

TEST_F(ReorderedFloodTest, RealFirstLoginsGetInWhenTheFloodBeginsThirtySecondsAfterTheStart) {
  StartDaemon();
  ASSERT_TRUE(daemon_->WaitReady(seconds(180))) << daemon_->Stderr();
  std::this_thread::sleep_for(seconds(30));
  FixedRateKnocks flood(
      FromFortyEights, [this](uint64_t n) { return ReorderedKnock(n); }, "2001:db8::1", knock_port_,
      kFloodPerSecond, kFloodHeld);
  std::this_thread::sleep_for(seconds(2));
  const Logins l = LogIn(kRealUsers, milliseconds(2500), "fd00:1::1",
                         [](int i) { return "fd00:1::" + std::to_string(i + 10); });
  Report("IPv6 flood begun 30 s after the start", l, kRealUsers, flood.sent());
  flood.Stop();
  EXPECT_GE(l.in, kRealUsers - 1);
  EXPECT_TRUE(daemon_->Running());
}

// Once every allowed index is derived, the flood's requests are all cheap.
// With the usual open-file limit of 1,024 the knock table has 256 places,
// far fewer than the connections the flood holds: every real knock still
// gets in.
TEST_F(ReorderedFloodTest, EveryRealKnockGetsInOnceEveryIndexIsDerived) {
  // The flood's indices 1-50 and the real users' (a short background).
  StartDaemon({nlohmann::json("1-50"), nlohmann::json("900-919")},
              {"prlimit", "--nofile=1024:1024", "--"});
  ASSERT_TRUE(daemon_->WaitReady(seconds(180))) << daemon_->Stderr();
  ASSERT_TRUE(daemon_->WaitForLog("✅ Background derivation done", seconds(900)))
      << daemon_->Stderr();
  FixedRateKnocks flood(
      FromSixteens, [this](uint64_t n) { return ReorderedKnock(n); }, "16.0.0.1", knock_port_,
      kFloodPerSecond, kFloodHeld);
  std::this_thread::sleep_for(seconds(3));
  constexpr int kUsers = 20;
  const Logins l = LogIn(kUsers, milliseconds(1000), "127.0.0.1",
                         [](int i) { return "127.81.0." + std::to_string(i + 1); });
  Report("IPv4 flood once every index is derived", l, kUsers, flood.sent());
  flood.Stop();
  EXPECT_EQ(l.in, kUsers);
  EXPECT_TRUE(daemon_->Running());
}

}  // namespace
}  // namespace e2e
