// After a start the daemon derives every allowed user index's knock words
// and session keys once, in the background: from then on no knock and no
// login costs a derivation. On a daemon that allows user indices 7, 11 to
// 20 and 29 (a short background, which runs at the lowest priority and so
// may take a while on a busy machine) with the default knock rate limit:
// - a user it has never seen logs in without a derivation line;
// - a stranger at a real user's address who sends another user's recorded
//   values under other allowed indices, one a second, spends nothing of
//   that address's three knocks a minute: every one of its requests is
//   decided without a derivation, so the real users' knocks from there get
//   in (before, each such request counted, and none did).
//
// Assertions are on outcomes and log lines, never on speed; the stranger's
// requests go out at a fixed rate.
#include <atomic>
#include <cstdio>
#include <iterator>
#include <random>
#include <thread>

#include "e2e/daemon_suite.h"
#include "tools/client/protocol.h"

namespace e2e {
namespace {

using std::chrono::seconds;

constexpr char kDone[] = "✅ Background derivation done: knock words and session keys of 12 user";

class DerivedAtStartTest : public DaemonSuite<DerivedAtStartTest> {
 public:
  // The defaults, their knock rate limit included, with twelve indices.
  static void WriteSuiteSettings(const std::string& dir, int knock_port, int ssh_port) {
    settings::Settings s = settings::generateDefaults();
    s.server.knock_port = "127.0.0.1:" + std::to_string(knock_port);
    s.server.ssh_port = "127.0.0.1:" + std::to_string(ssh_port);
    s.auth.allow_clients = {nlohmann::json(7), nlohmann::json("11-20"), nlohmann::json(29)};
    WriteSettingsFile(dir, s);
  }

 protected:
  void SetUp() override {
    DaemonSuite<DerivedAtStartTest>::SetUp();
    // Sanitizer builds derive several times slower; nothing else waits on it.
    ASSERT_TRUE(daemon_->WaitForLog(kDone, seconds(900))) << daemon_->Stderr();
  }

  // A real login with nirv-client from `from`: a fresh knock, a session,
  // one command.
  bool Login(int user_index, const std::string& from) {
    ClientRun run = RunClient(keys_dir_->path(), knock_port_, ssh_port_, user_index, mnemonic_file_,
                              {"--bind", from, "--command", "echo hello"});
    if (run.code != 0) {
      std::printf("login %d from %s failed: %s", user_index, from.c_str(), run.err.c_str());
    }
    return run.code == 0 && run.out.find("hello") != std::string::npos;
  }
};

TEST_F(DerivedAtStartTest, ANeverSeenUserLogsInWithoutADerivation) {
  const std::string start_log = daemon_->Stderr();
  EXPECT_NE(start_log.find("🔑 Deriving the knock words and session keys of 12 allowed user "
                           "indices in the background (lowest priority; knocks and logins go "
                           "first)"),
            std::string::npos);
  EXPECT_NE(start_log.find("every knock is now a lookup"), std::string::npos);
  // The background writes its two lines, not one per index.
  EXPECT_EQ(start_log.find("Deriving knock words for user index"), std::string::npos);
  EXPECT_EQ(start_log.find("Derived session keys"), std::string::npos);

  ASSERT_TRUE(Login(29, "127.0.0.29"));
  const std::string after = daemon_->Stderr().substr(start_log.size());
  EXPECT_EQ(after.find("Deriving"), std::string::npos) << after;
  EXPECT_EQ(after.find("Derived"), std::string::npos) << after;
  EXPECT_NE(after.find("📦 Using cached knock words for user"), std::string::npos) << after;
}

TEST_F(DerivedAtStartTest, RecordedValuesUnderOtherIndicesSpendNothingOfASharedAddress) {
  auto recorded = Secrets(mnemonic_file_, 7);
  ASSERT_TRUE(recorded) << recorded.error().Text();
  const std::string shared = "127.0.0.50";
  std::atomic<int> refused{0};
  std::atomic<int> sent{0};
  int admitted = 0;
  {
    // One a second from the shared address, from 5 s before the first
    // login, each under an allowed index whose words are kept (the values
    // are wrong for it).
    std::jthread stranger([&](std::stop_token st) {
      std::mt19937_64 rng(7);
      const int indices[] = {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 29};
      for (auto due = std::chrono::steady_clock::now(); !st.stop_requested(); due += seconds(1)) {
        std::this_thread::sleep_until(due);
        auto conn =
            common::Dial("127.0.0.1", static_cast<uint16_t>(knock_port_), seconds(10), shared);
        if (!conn) continue;
        (*conn)->SetReadTimeout(seconds(60));
        const int index = indices[rng() % std::size(indices)];
        ++sent;
        auto reply =
            client::Knock(**conn, {recorded->user_identity, index, "", recorded->knock_values});
        if (reply && *reply == client::kKnockFailure) ++refused;
      }
    });
    const auto first = std::chrono::steady_clock::now() + seconds(5);
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_until(first + seconds(20) * i);
      admitted += Login(11 + i, shared);
    }
  }
  std::printf(
      "recorded values under other indices from the users' address, one a second (%d sent, "
      "%d refused): real logins from there %d of 3\n",
      sent.load(), refused.load(), admitted);
  EXPECT_EQ(admitted, 3);
  EXPECT_GE(refused.load(), 40);
  EXPECT_EQ(daemon_->Stderr().find(": rate_limited"), std::string::npos);
}

}  // namespace
}  // namespace e2e
