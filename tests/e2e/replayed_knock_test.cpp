// A recorded knock replayed under its own index, against the real daemon.
//
// Knock values travel in plain text and repeat, so a stranger may hold a
// real user's. From ever new addresses neither the per-address rate nor the
// per-address replay cache stops a replay, and each one is accepted: what
// must hold is the cost. The user's accepted knocks beyond a few a minute
// are counted, not written one by one, and the admissions that user's index
// holds are bounded, so 20 s of replays at a fixed rate add a bounded number
// of bytes to the audit and the standard log and little resident memory,
// while another user logs in with nirv-client from another address.
//
// The suite runs in a network namespace of its own when it can make one
// (root and iproute2), so that its tens of thousands of connections touch
// nobody else's loopback; without one it uses the host's 127/8.
//
// Assertions are on bytes, memory and outcomes, never on speed: the replays
// are sent at a fixed rate, and a machine that cannot keep up sends fewer
// (the figures printed say so). Sanitizer builds replay for 10 s at a lower
// rate, and their memory figures are reported, not checked.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/build_info.h"
#include "common/files.h"
#include "e2e/daemon_suite.h"
#include "e2e/proc_util.h"
#include "tools/client/protocol.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr bool kSanitized = common::kSanitizedBuild;
constexpr int kVictim = 41;  // the user whose knock was recorded
constexpr int kOther = 42;   // a user who logs in meanwhile
constexpr auto kReplayTime = seconds(kSanitized ? 10 : 20);
constexpr int kReplaysPerSecond = kSanitized ? 300 : 1000;
constexpr int kSenders = 8;
constexpr int kLogins = 3;
// Our namespace must route some IPv6 range to lo; the replays use IPv4.
constexpr char kV6Net[] = "2001:db8:41::";

// Bytes of the standard log (and standard output).
size_t StandardLogBytes(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const char* f : {"/server.err", "/server.out"}) n += fs::file_size(dir + f, ec), ec.clear();
  return n;
}

// The n-th replay's address, 127.a.b.c: an odd multiplier permutes 24-bit
// numbers, so no address comes twice. Empty for the few n that would fall
// on 127.0.x.y, where the real logins come from, or on 127.255.255.255.
std::string FreshAddress(uint64_t n) {
  const uint32_t m = static_cast<uint32_t>((n * 0x9E3779B1ULL) & 0xFFFFFF);
  if (m >> 16 == 0 || m == 0xFFFFFF) return "";
  return "127." + std::to_string(m >> 16) + "." + std::to_string((m >> 8) & 0xFF) + "." +
         std::to_string(m & 0xFF);
}

// Sends `recorded` to the knock port from fresh address number n, counting
// it in `sent`; the reply, or nullopt when n has no address or no
// connection was made.
std::optional<std::string> ReplayFrom(uint64_t n, int knock_port,
                                      const client::KnockRequest& recorded,
                                      std::atomic<int>& sent) {
  const std::string from = FreshAddress(n);
  if (from.empty()) return std::nullopt;
  auto conn = common::Dial("127.0.0.1", static_cast<uint16_t>(knock_port), seconds(30), from);
  if (!conn) return std::nullopt;
  (*conn)->SetReadTimeout(seconds(60));
  ++sent;
  auto reply = client::Knock(**conn, recorded);
  if (!reply) return std::nullopt;
  return *reply;
}

class ReplayedKnockTest : public DaemonSuite<ReplayedKnockTest> {
 public:
  static void SetUpTestSuite() {
    common::RaiseOpenFileLimit();
    own_network_ = EnterOwnNetwork(kV6Net, 48);
    DaemonSuite<ReplayedKnockTest>::SetUpTestSuite();
    if (daemon_->WaitReady(seconds(1))) pid_ = DaemonPid(dir_->path());
  }
  // The defaults, their knock rate limit included: every replay comes from
  // an address of its own, so no rate applies to it.
  static void WriteSuiteSettings(const std::string& dir, int knock_port, int ssh_port) {
    WriteDefaultSettings(dir, knock_port, ssh_port, own_network_);
  }

 protected:
  // A real login with nirv-client from `from`: knock, session, one command.
  bool Login(int user_index, const std::string& from) {
    const std::vector<std::string> args = {"--host",          "127.0.0.1",
                                           "--knock-port",    std::to_string(knock_port_),
                                           "--port",          std::to_string(ssh_port_),
                                           "--server-index",  std::to_string(kServerIndex),
                                           "--user-index",    std::to_string(user_index),
                                           "--mnemonic-file", mnemonic_file_,
                                           "--bind",          from,
                                           "--command",       "echo hello"};
    ClientRun run = RunClientArgs(keys_dir_->path(), args, "login-" + from + ".err");
    if (run.code != 0) std::printf("login from %s failed: %s", from.c_str(), run.err.c_str());
    return run.code == 0 && run.out.find("hello") != std::string::npos;
  }

  size_t CountInLog(const std::string& text) {
    const std::string log = daemon_->Stderr();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  static inline bool own_network_ = false;
  static inline pid_t pid_ = -1;
};

// Replays of a user's knock under its own index from fresh addresses each
// admit their address, and one index holds at most 32 admissions: the
// newest push out the oldest, the user's own included. The client derives
// its session keys before it knocks, so its connection follows the knock's
// reply at once: only about 32 replays arriving within that round trip
// could push its admission out first. The user logs in 8 times from
// addresses of its own while its knock is replayed at a fixed rate.
TEST_F(ReplayedKnockTest, ReplaysUnderTheUsersOwnIndexLeaveTheUsersLoginsIn) {
  constexpr int kUser = 43;
  auto user = Secrets(mnemonic_file_, kUser);
  ASSERT_TRUE(user) << user.error().Text();
  const client::KnockRequest recorded{user->user_identity, kUser, "", user->knock_values};
  // The user's words and keys are derived before the replays begin.
  ASSERT_TRUE(Knock(knock_port_, *user, kUser));

  std::atomic<bool> running{true};
  std::atomic<int> sent{0};
  const auto start = std::chrono::steady_clock::now();
  int logged_in = 0;
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < kSenders; ++t) {
      senders.emplace_back([&, t] {
        const auto gap = std::chrono::nanoseconds(1'000'000'000LL * kSenders / kReplaysPerSecond);
        for (uint64_t k = 0; running; ++k) {
          std::this_thread::sleep_until(start + gap * static_cast<int64_t>(k));
          // Addresses of their own, apart from the other test's.
          (void)ReplayFrom(0x800000 + k * kSenders + static_cast<uint64_t>(t), knock_port_,
                           recorded, sent);
        }
      });
    }
    std::this_thread::sleep_for(seconds(1));
    for (int i = 1; i <= 8; ++i) logged_in += Login(kUser, "127.0.0." + std::to_string(20 + i));
    running = false;
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "the user's own knock replayed under its index from fresh addresses (%d in %.1f s, "
      "%.0f a second): %d of 8 of the user's logins got in\n",
      sent.load(), secs, sent.load() / secs, logged_in);
  EXPECT_GE(logged_in, 7);
  EXPECT_TRUE(daemon_->Running());
}

TEST_F(ReplayedKnockTest, ReplaysFromFreshAddressesCostBoundedBytesAndLetOthersIn) {
  ASSERT_GT(pid_, 0);
  auto victim = Secrets(mnemonic_file_, kVictim);
  ASSERT_TRUE(victim) << victim.error().Text();
  // What the stranger recorded: the victim's own request, values and all.
  const client::KnockRequest recorded{victim->user_identity, kVictim, "", victim->knock_values};

  // Warm-up, one at a time: the victim's knock words and the other user's
  // words and session keys are derived before the baseline, so that no
  // derivation's scratch memory falls into the figures.
  ASSERT_TRUE(Knock(knock_port_, *victim, kVictim));
  ASSERT_TRUE(Login(kOther, "127.0.0.10"));

  const size_t log_before = StandardLogBytes(dir_->path());
  const size_t audit_before = AuditBytes(dir_->path());
  const size_t rss_before = RssKiB(pid_);
  const size_t accepted_lines_before = CountInLog("✅ Knock sequence verified for user");

  std::atomic<int> sent{0}, accepted{0};
  std::atomic<size_t> rss_peak{rss_before};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + kReplayTime;
  int logged_in = 0;
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < kSenders; ++t) {
      senders.emplace_back([&, t] {
        // Replay n of this sender is due at start + n * gap.
        const auto gap = std::chrono::nanoseconds(1'000'000'000LL * kSenders / kReplaysPerSecond);
        for (uint64_t k = 0;; ++k) {
          const auto due = start + gap * static_cast<int64_t>(k);
          if (due >= end) break;
          if (std::chrono::steady_clock::now() < due) std::this_thread::sleep_until(due);
          auto reply =
              ReplayFrom(k * kSenders + static_cast<uint64_t>(t), knock_port_, recorded, sent);
          if (reply && *reply == client::kKnockSuccess) ++accepted;
        }
      });
    }
    // Meanwhile the other user logs in from addresses of its own, spread
    // over the replays; the daemon's memory is sampled.
    std::jthread sampler([&](std::stop_token st) {
      while (!st.stop_requested()) {
        rss_peak = std::max(rss_peak.load(), RssKiB(pid_));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    for (int i = 1; i <= kLogins; ++i) {
      std::this_thread::sleep_until(start + kReplayTime * i / (kLogins + 1));
      logged_in += Login(kOther, "127.0.0." + std::to_string(10 + i));
    }
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The daemon may still be writing the last ones.
  std::this_thread::sleep_for(seconds(1));
  const size_t log_grown = StandardLogBytes(dir_->path()) - log_before;
  const size_t audit_grown = AuditBytes(dir_->path()) - audit_before;
  const size_t rss_after = RssKiB(pid_);
  const size_t peak = std::max(rss_peak.load(), rss_after);
  std::printf(
      "replayed knock: %d replays from fresh addresses in %.1f s (%.0f/s), %d accepted; "
      "%d of %d logins of another user worked; standard log grew by %zu bytes, audit files by "
      "%zu bytes, together %zu bytes (%.0f bytes per minute of replays); RSS %zu KiB before, "
      "%zu KiB at most, %zu KiB after\n",
      sent.load(), secs, sent.load() / secs, accepted.load(), logged_in, kLogins, log_grown,
      audit_grown, log_grown + audit_grown, (log_grown + audit_grown) * 60.0 / secs, rss_before,
      peak, rss_after);

  EXPECT_GT(accepted.load(), 0);
  EXPECT_EQ(logged_in, kLogins);
  EXPECT_LE(log_grown + audit_grown, 300u * 1000);
  if (kMemoryBoundsChecked) {
    EXPECT_LE(peak, rss_before + 30 * 1024);
  }
  // The acceptances beyond the budget were counted, not written one by one.
  EXPECT_LT(CountInLog("✅ Knock sequence verified for user") - accepted_lines_before,
            static_cast<size_t>(accepted.load()));
  EXPECT_TRUE(daemon_->Running());

  // The summaries of the last minute come out at shutdown, in the log and
  // the audit; the audit files still verify.
  daemon_->Signal(SIGTERM);
  auto st = daemon_->WaitExit(seconds(60));
  ASSERT_TRUE(st && st->Success()) << daemon_->Stderr().substr(0, 4000);
  EXPECT_GE(CountInLog("more accepted knocks for user index 41"), 1u);
  size_t summaries = 0;
  for (const auto& e : AuditEntries()) {
    if (e["event_type"] != "KNOCK") continue;
    const auto& f = e["fields"];
    if (f["success"] == "true" &&
        f["reason"].get<std::string>().starts_with("accepted_counted (")) {
      ++summaries;
    }
  }
  EXPECT_GE(summaries, 1u);
  std::string why;
  EXPECT_TRUE(AuditVerifies(dir_->path() + "/log/nirv", &why)) << why;
}

}  // namespace
}  // namespace e2e
