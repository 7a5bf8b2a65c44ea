// Wrong knocks that each name a random user index, from thousands of
// networks, running from before the daemon starts: real users get in from
// the daemon's first second. A value that no knock can hold costs the daemon
// no derivation, so the strangers' made-up indices never stand in front of a
// real request, and a complete request is never dropped to make room.
//
// The same holds for one recorded real knock replayed under random user
// indices: its values pass the fingerprint set, so the first copy costs a
// derivation, but the copies of a request tried before wait behind every
// other request, one worker at a time, in a short queue of their own. What
// was tried is judged by the whole request (its values in order): a user
// whose values all appeared in other users' knocks is not taken for a
// replay.
//
// The suite runs in a network namespace of its own (root and iproute2),
// where 16.0.0.0/4 (4,096 IPv4 /16s) and 2001:db8::/32 are routed to lo;
// without one it is skipped. Assertions are on outcomes (logins), never on
// speed: the flood runs closed-loop, as fast as this machine answers it.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

#include "common/build_info.h"
#include "common/files.h"
#include "e2e/daemon_suite.h"
#include "e2e/proc_util.h"
#include "e2e/terminal_client.h"

namespace e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Connections of the replay flood at once, each sending its next knock as
// soon as the last is answered.
constexpr int kReplayFlooders = common::kSanitizedBuild ? 64 : 512;
// Users of each kind in the test of first knocks whose values others held
// (fewer in sanitizer builds, where each derivation takes seconds).
constexpr int kTriedUsers = common::kSanitizedBuild ? 4 : 8;

class StartFloodTest : public DaemonSuite<StartFloodTest> {
 public:
  static void SetUpTestSuite() {
    common::RaiseOpenFileLimit();
    own_network_ = EnterOwnNetwork("2001:db8::", 32);
    if (own_network_ && std::system("ip route add local 16.0.0.0/4 dev lo") != 0) std::abort();
    DaemonSuite<StartFloodTest>::SetUpTestSuite();
  }
  static void WriteSuiteSettings(const std::string& dir, int knock_port, int ssh_port) {
    WriteDefaultSettings(dir, knock_port, ssh_port, own_network_);
  }

 protected:
  void SetUp() override {
    if (!own_network_) GTEST_SKIP() << "no network namespace of our own";
    DaemonSuite<StartFloodTest>::SetUp();
  }

  // A real login with nirv-client from `from`: knock, session, one command.
  bool Login(const std::string& from, int user_index) {
    std::vector<std::string> args =
        SessionArgs(knock_port_, ssh_port_, user_index, mnemonic_file_, from);
    args.insert(args.end(), {"--command", "echo hello"});
    ClientRun run = RunClientArgs(keys_dir_->path(), args, "login-" + from + ".err");
    if (run.code != 0) std::printf("login from %s failed: %s", from.c_str(), run.err.c_str());
    return run.code == 0;
  }

  // A wrong knock naming a random user index, with twelve random values.
  static std::string RandomKnock(std::mt19937_64& rng) {
    const char* hex = "0123456789abcdef";
    std::string req = "USER:mallory.evans\nUSER-INDEX:" + std::to_string(rng() % 999 + 1) + "\n";
    for (int i = 0; i < 12; ++i) {
      for (int j = 0; j < 64; ++j) req += hex[rng() % 16];
      req += "\n";
    }
    return req;
  }

  // Addresses from 4,096 IPv4 /16s (16.0.0.0/4).
  static std::string FromSixteens(std::mt19937_64& rng) {
    const uint64_t r = rng();
    return std::to_string(16 + r % 16) + "." + std::to_string((r >> 8) % 256) + "." +
           std::to_string((r >> 16) % 256) + "." + std::to_string((r >> 24) % 254 + 1);
  }

  // Restarts the daemon while wrong knocks `knock(rng)` from `from(rng)` to
  // `to` run, and logs real users in from 127.<net>.x.y from its first
  // second.
  void FloodFromTheStart(const std::function<std::string(std::mt19937_64&)>& from,
                         const std::string& to, int net, const char* what,
                         const std::function<std::string(std::mt19937_64&)>& knock = RandomKnock,
                         int flooders = 8) {
    daemon_->Signal(SIGTERM);
    ASSERT_TRUE(daemon_->WaitExit(seconds(60))) << daemon_->Stderr();
    delete daemon_;
    daemon_ = nullptr;

    std::atomic<bool> running{true};
    std::atomic<uint64_t> refused{0};
    std::vector<std::jthread> flood;
    for (int t = 0; t < flooders; ++t) {
      flood.emplace_back([&, t] {
        std::mt19937_64 rng(static_cast<uint64_t>(t) * 7919 + net);
        while (running) {
          auto conn = common::Dial(to, static_cast<uint16_t>(knock_port_), seconds(5), from(rng));
          if (!conn) {
            // Not listening yet. The flooders together retry about 1,600
            // times a second, whatever their number: 512 threads retrying
            // every 5 ms would keep two cores busy and starve the start
            // they wait for.
            std::this_thread::sleep_for(milliseconds(5) * std::max(1, flooders / 8));
            continue;
          }
          const std::string req = knock(rng);
          (*conn)->SetReadTimeout(seconds(30));
          (void)(*conn)->Write(req);
          (void)(*conn)->CloseWrite();
          uint8_t buf[64];
          if ((*conn)->Read(buf)) ++refused;
        }
      });
    }
    std::this_thread::sleep_for(seconds(1));
    daemon_ = new Daemon(dir_->path(), {"-index", std::to_string(kServerIndex)},
                         std::string("restart-") + std::to_string(net));
    ASSERT_TRUE(daemon_->WaitReady(seconds(180))) << daemon_->Stderr();

    const auto ready = std::chrono::steady_clock::now();
    const auto length = seconds(common::kSanitizedBuild ? 10 : 20);
    const auto end = ready + length;
    std::atomic<int> tried{0}, admitted{0}, tried_first{0}, admitted_first{0};
    std::atomic<int64_t> first_in_ms{-1};
    {
      std::vector<std::jthread> clients;
      for (int c = 0; c < 3; ++c) {
        clients.emplace_back([&] {
          for (auto begun = std::chrono::steady_clock::now(); begun < end;
               begun = std::chrono::steady_clock::now()) {
            const int n = tried++;
            const std::string addr = "127." + std::to_string(net) + "." + std::to_string(n / 250) +
                                     "." + std::to_string(n % 250 + 1);
            const bool in = Login(addr, 100 + n % 800);
            admitted += in;
            if (begun - ready < seconds(1)) {
              ++tried_first;
              admitted_first += in;
            }
            const int64_t ms =
                std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - ready)
                    .count();
            int64_t seen = first_in_ms.load();
            while (in && (seen < 0 || ms < seen) && !first_in_ms.compare_exchange_weak(seen, ms)) {
            }
          }
        });
      }
    }
    const uint64_t before_stop = refused.load();
    running = false;
    flood.clear();
    std::printf(
        "%s: %llu wrong knocks answered while %d of %d real logins got in (%d of %d begun in "
        "the first second); the first got in %lld ms after the daemon was ready\n",
        what, static_cast<unsigned long long>(before_stop), admitted.load(), tried.load(),
        admitted_first.load(), tried_first.load(), static_cast<long long>(first_in_ms.load()));
    EXPECT_GT(before_stop, 0u);
    EXPECT_GE(tried.load(), 3);
    EXPECT_GE(admitted.load() * 100, tried.load() * 95);
    EXPECT_TRUE(daemon_->Running());
  }

  static inline bool own_network_ = false;
};

TEST_F(StartFloodTest, WrongKnocksFromFourThousandSixteensFromTheStart) {
  FloodFromTheStart(FromSixteens, "16.0.0.1", 60, "IPv4, 4,096 /16s");
}

// One real knock of user 42, recorded, replayed under random user indices
// from 4,096 /16s: each index is a user whose words are not derived yet,
// and the values pass the fingerprint set.
TEST_F(StartFloodTest, RecordedKnockReplayedUnderRandomIndicesFromTheStart) {
  auto recorded = Secrets(mnemonic_file_, 42);
  ASSERT_TRUE(recorded) << recorded.error().Text();
  std::string values;
  for (const std::string& v : recorded->knock_values) values += v + "\n";
  const std::string user = "USER:" + recorded->user_identity + "\n";
  FloodFromTheStart(
      FromSixteens, "16.0.0.1", 62, "IPv4, 4,096 /16s, one recorded knock under random indices",
      [&](std::mt19937_64& rng) {
        return user + "USER-INDEX:" + std::to_string(rng() % 999 + 1) + "\n" + values;
      },
      kReplayFlooders);
}

// Every knock value is one of 2,048, so after a few hundred first knocks
// many users' values have all appeared in other requests. Such a user's
// first knock is no replay: eight users whose values appeared (here: each
// user's values in reverse order, under another index) and eight others
// log in while user 42's recorded knock is replayed under random indices
// from 4,096 /16s (four and four in sanitizer builds).
TEST_F(StartFloodTest, FirstKnocksWhoseValuesOthersHeldAreNotTakenForReplays) {
  ASSERT_TRUE(daemon_->Running());
  for (int i = 0; i < kTriedUsers; ++i) {
    const int user = 900 + i;
    auto secrets = Secrets(mnemonic_file_, user);
    ASSERT_TRUE(secrets) << secrets.error().Text();
    std::vector<std::string> reversed(secrets->knock_values.rbegin(), secrets->knock_values.rend());
    auto conn = common::Dial("127.0.0.1", static_cast<uint16_t>(knock_port_), seconds(10),
                             "127.70.0." + std::to_string(i + 1));
    ASSERT_TRUE(conn);
    (*conn)->SetReadTimeout(seconds(120));
    auto reply = client::Knock(**conn, {secrets->user_identity, 950 + i, "", reversed});
    ASSERT_TRUE(reply && *reply == client::kKnockFailure) << user;
  }
  auto recorded = Secrets(mnemonic_file_, 42);
  ASSERT_TRUE(recorded) << recorded.error().Text();
  std::string values;
  for (const std::string& v : recorded->knock_values) values += v + "\n";
  const std::string head = "USER:" + recorded->user_identity + "\n";

  std::atomic<bool> running{true};
  std::atomic<uint64_t> answered{0};
  int covered = 0, others = 0;
  {
    std::vector<std::jthread> flood;
    for (int t = 0; t < kReplayFlooders; ++t) {
      flood.emplace_back([&, t] {
        std::mt19937_64 rng(static_cast<uint64_t>(t) * 104729 + 63);
        while (running) {
          auto conn = common::Dial("16.0.0.1", static_cast<uint16_t>(knock_port_), seconds(5),
                                   FromSixteens(rng));
          if (!conn) continue;
          (*conn)->SetReadTimeout(seconds(30));
          (void)(*conn)->Write(head + "USER-INDEX:" + std::to_string(rng() % 999 + 1) + "\n" +
                               values);
          (void)(*conn)->CloseWrite();
          uint8_t buf[64];
          if ((*conn)->Read(buf)) ++answered;
        }
      });
    }
    // The replayed requests' queue is full by now.
    std::this_thread::sleep_for(seconds(2));
    for (int i = 0; i < kTriedUsers; ++i) {
      covered += Login("127.71.0." + std::to_string(i + 1), 900 + i);
      others += Login("127.71.1." + std::to_string(i + 1), 910 + i);
    }
    running = false;
  }
  std::printf(
      "one recorded knock replayed under random indices (%llu answered): users whose values "
      "other requests held %d of %d, other users %d of %d\n",
      static_cast<unsigned long long>(answered.load()), covered, kTriedUsers, others, kTriedUsers);
  EXPECT_GT(answered.load(), 0u);
  EXPECT_EQ(covered, kTriedUsers);
  EXPECT_EQ(others, kTriedUsers);
  EXPECT_TRUE(daemon_->Running());
}

TEST_F(StartFloodTest, WrongKnocksFromRandomFortyEightsOfOneThirtyTwoFromTheStart) {
  FloodFromTheStart(
      [](std::mt19937_64& rng) {
        char buf[64];
        const uint64_t r = rng();
        std::snprintf(
            buf, sizeof buf, "2001:db8:%x:%x:%x:%x:%x:%x", static_cast<unsigned>(r & 0xffff),
            static_cast<unsigned>((r >> 16) & 0xffff), static_cast<unsigned>((r >> 32) & 0xffff),
            static_cast<unsigned>((r >> 48) & 0xffff), static_cast<unsigned>(rng() & 0xffff),
            static_cast<unsigned>(rng() % 0xfffe + 1));
        return std::string(buf);
      },
      "2001:db8::1", 61, "IPv6, random /48s of one /32");
}

}  // namespace
}  // namespace e2e
