// The minutes after a start, before the background derivation reaches a
// user: a stranger at a real user's address sends another user's recorded
// knock values under random user indices, once a second, from 3 s after
// the start, with the default knock rate (three knocks a minute that cost a
// derivation). Rates are kept per address and user index, and a replay is
// refused before any rate is spent, so the stranger spends none of the real
// users' knocks: their first logins from that address all get in, whether
// the recorded values come in their order or reordered. Four new users
// tried one after another from one address right after a start all get in
// too.
//
// Every test runs a daemon of its own with the default settings (every
// user index allowed, so the background derivation takes minutes).
// Assertions are on outcomes (logins), never on speed; the stranger's
// requests go out at a fixed rate.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

#include "e2e/daemon_suite.h"
#include "tools/client/protocol.h"

namespace e2e {
namespace {

using std::chrono::seconds;

// Users whose indices the background reaches last.
constexpr int kFirstUser = 990;

class RecordedRateTest : public FirstRunCopySuite {
 protected:
  void SetUp() override {
    FirstRunCopySuite::SetUp();
    WriteDefaultSettings(dir_.path(), knock_port_, ssh_port_, false);
    daemon_ = std::make_unique<Daemon>(
        dir_.path(), std::vector<std::string>{"-index", std::to_string(kServerIndex)});
    ASSERT_TRUE(daemon_->WaitReady(seconds(180))) << daemon_->Stderr();
    ready_ = std::chrono::steady_clock::now();
  }

  // A real first login from `from`.
  bool Login(int user_index, const std::string& from) {
    ClientRun run = RunClient(keys_->path(), knock_port_, ssh_port_, user_index, mnemonic_file_,
                              {"--bind", from, "--command", "echo hello"});
    if (run.code != 0) {
      std::printf("login %d from %s failed: %s", user_index, from.c_str(), run.err.c_str());
    }
    return run.code == 0 && run.out.find("hello") != std::string::npos;
  }

  // From 3 s after the start, once a second from `from`: user 42's recorded
  // values (reordered each time when `reorder`) under a random index below
  // the real users'. Runs until the returned thread is stopped.
  std::jthread Stranger(const std::string& from, bool reorder, std::atomic<int>& sent) {
    auto derived = Secrets(mnemonic_file_, 42);
    EXPECT_TRUE(derived) << derived.error().Text();
    if (!derived) return {};
    auto recorded = std::make_shared<client::DerivedSecrets>(std::move(*derived));
    return std::jthread([this, from, reorder, recorded, &sent](std::stop_token st) {
      std::mt19937_64 rng(reorder ? 11 : 12);
      for (auto due = ready_ + seconds(3); !st.stop_requested(); due += seconds(1)) {
        std::this_thread::sleep_until(due);
        auto conn =
            common::Dial("127.0.0.1", static_cast<uint16_t>(knock_port_), seconds(10), from);
        if (!conn) continue;
        (*conn)->SetReadTimeout(seconds(120));
        std::vector<std::string> values = recorded->knock_values;
        if (reorder) std::shuffle(values.begin(), values.end(), rng);
        const int index = static_cast<int>(rng() % (kFirstUser - 1)) + 1;
        (void)client::Knock(**conn, {recorded->user_identity, index, "", values});
        ++sent;
      }
    });
  }

  // Three real first logins from the stranger's address, 8, 18 and 28 s
  // after the start.
  void UsersAtTheStrangersAddress(bool reorder) {
    const std::string shared = "127.0.0.50";
    std::atomic<int> sent{0};
    int in = 0;
    {
      std::jthread stranger = Stranger(shared, reorder, sent);
      for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_until(ready_ + seconds(8 + 10 * i));
        in += Login(kFirstUser + i, shared);
      }
    }
    std::printf(
        "recorded values %s under random indices from the users' address (%d sent): "
        "real first logins from there %d of 3\n",
        reorder ? "reordered" : "in order", sent.load(), in);
    EXPECT_EQ(in, 3);
    EXPECT_GE(sent.load(), 10);
  }

  std::unique_ptr<Daemon> daemon_;
  std::chrono::steady_clock::time_point ready_;
};

TEST_F(RecordedRateTest, RecordedValuesInOrderSpendNoneOfTheUsersKnocks) {
  UsersAtTheStrangersAddress(false);
}

TEST_F(RecordedRateTest, RecordedValuesReorderedSpendNoneOfTheUsersKnocks) {
  UsersAtTheStrangersAddress(true);
}

TEST_F(RecordedRateTest, FourNewUsersFromOneAddressAllGetIn) {
  int in = 0;
  for (int i = 0; i < 4; ++i) in += Login(kFirstUser + i, "127.0.0.60");
  std::printf("four new users from one address right after a start: %d of 4\n", in);
  EXPECT_EQ(in, 4);
  EXPECT_EQ(daemon_->Stderr().find(": rate_limited"), std::string::npos);
}

}  // namespace
}  // namespace e2e
