#include "knock/port_knocker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cctype>
#include <thread>

#include "knock/knock_test_util.h"

namespace knock {
namespace {

using knock_test::AuditEntry;
using knock_test::GoldenValues;
using knock_test::LogRecorder;
using knock_test::MakeKnocker;
using knock_test::RecordingLogger;
using std::chrono::seconds;

constexpr char kUser[] = "alice.smith";

// A request's lines as the knock port hands them over.
std::vector<std::string> Request(std::vector<std::string> values, std::string shell = "") {
  std::vector<std::string> lines = {std::string("USER:") + kUser, "USER-INDEX:7"};
  if (!shell.empty()) lines.push_back("SHELL:" + shell);
  lines.insert(lines.end(), values.begin(), values.end());
  return lines;
}

class PortKnockerTest : public ::testing::Test {
 protected:
  KnockDecision Knock(const std::string& ip, const std::vector<std::string>& lines, int index = 7) {
    return knocker_->HandleKnockConnection(ip, kUser, index, lines, &audit_);
  }
  AuditEntry LastAudit() {
    auto e = audit_.entries();
    return e.empty() ? AuditEntry{} : e.back();
  }

  settings::Settings settings_ = settings::generateDefaults();
  common::FakeClock clock_;
  RecordingLogger audit_;
  std::unique_ptr<PortKnocker> knocker_ = MakeKnocker(settings_, clock_);
};

TEST_F(PortKnockerTest, GoldenKnockIsAcceptedAndAudited) {
  auto words = knocker_->GetUserKnockWords(kUser, 7, 12);
  ASSERT_TRUE(words.has_value()) << words.error().Text();
  EXPECT_EQ(*words, knock_test::GoldenWords());

  auto d = Knock("10.0.0.1", Request(GoldenValues(), "bash"));
  EXPECT_TRUE(d.accepted);
  EXPECT_EQ(d.text, "bash");
  EXPECT_EQ(LastAudit(), (AuditEntry{"10.0.0.1", true, "success"}));

  d = Knock("10.0.0.2", Request(GoldenValues()));
  EXPECT_TRUE(d.accepted);
  EXPECT_EQ(d.text, "");
  EXPECT_EQ(knocker_->DerivationCountForTesting(), 1u);
}

TEST_F(PortKnockerTest, FailureTable) {
  auto upper = GoldenValues();
  for (auto& v : upper) std::transform(v.begin(), v.end(), v.begin(), ::toupper);
  auto eleven = GoldenValues();
  eleven.pop_back();
  auto thirteen = GoldenValues();
  thirteen.push_back(thirteen.back());
  auto short3 = GoldenValues();
  short3[3].pop_back();
  auto swapped = GoldenValues();
  std::swap(swapped[4], swapped[5]);
  auto padded = GoldenValues();
  padded[0] = " " + padded[0];

  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::string log;
  } cases[] = {
      {"eleven", eleven, "❌ Word count mismatch: got 11, expected 12"},
      {"thirteen", thirteen, "❌ Word count mismatch: got 13, expected 12"},
      {"upper case", upper, "❌ Hash mismatch at position 0"},
      {"63 characters", short3, "❌ Hash length mismatch at position 3"},
      {"swapped", swapped, "❌ Hash mismatch at position 4"},
      {"surrounding blank", padded, "❌ Hash length mismatch at position 0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    LogRecorder log;
    const std::string ip = "10.1.0." + std::to_string(++n);
    auto d = Knock(ip, Request(c.values));
    EXPECT_FALSE(d.accepted) << c.name;
    EXPECT_EQ(d.text, "invalid_sequence") << c.name;
    EXPECT_EQ(LastAudit(), (AuditEntry{ip, false, "invalid_sequence"})) << c.name;
    EXPECT_TRUE(log.Contains(c.log)) << c.name;
  }
}

TEST_F(PortKnockerTest, MissingOrReleasedPepperFailsClosed) {
  auto bare = MakeKnocker(settings_, clock_, /*with_pepper=*/false);
  {
    LogRecorder log;
    EXPECT_FALSE(bare->VerifyKnockSequence(kUser, 7, GoldenValues()));
    EXPECT_TRUE(log.Contains("❌ CRITICAL: No pepper available"));
    auto d = bare->HandleKnockConnection("10.0.0.1", kUser, 7, Request(GoldenValues()), &audit_);
    EXPECT_EQ(d.text, "replay_detected");
    EXPECT_TRUE(log.Contains("❌ CRITICAL: No pepper available for replay detection"));
  }
  ASSERT_TRUE(Knock("10.0.0.2", Request(GoldenValues())).accepted);
  ASSERT_TRUE(knocker_->Close().has_value());
  EXPECT_FALSE(knocker_->VerifyKnockSequence(kUser, 7, GoldenValues()));
  EXPECT_FALSE(Knock("10.0.0.3", Request(GoldenValues())).accepted);
}

TEST_F(PortKnockerTest, NoMnemonicFailsTheDerivation) {
  auto k = PortKnocker::NewInMemory(settings_, std::nullopt, 1000, clock_);
  k->SetPepper(knock_test::MakePepper());
  LogRecorder log;
  EXPECT_FALSE(k->VerifyKnockSequence(kUser, 7, GoldenValues()));
  EXPECT_TRUE(log.Contains(
      "❌ Failed to derive knock words: server mnemonic not available - cannot derive knock words"));
}

TEST_F(PortKnockerTest, WordsAreCachedByUserIndex) {
  // Index 7's values are not accepted for index 8, whatever the name.
  EXPECT_FALSE(knocker_->VerifyKnockSequence(kUser, 8, GoldenValues()));
  EXPECT_TRUE(knocker_->VerifyKnockSequence("bob.jones", 7, GoldenValues()));
  EXPECT_FALSE(knocker_->VerifyKnockSequence("bob.jones", 8, GoldenValues()));
  EXPECT_EQ(knocker_->DerivationCountForTesting(), 2u);
  auto w = knocker_->GetUserKnockWords(kUser, 7, 11);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "word count mismatch for user \"alice.smith\": have 12, need 11");
}

TEST_F(PortKnockerTest, RateLimitLocksOutAndResets) {
  // One value per request: refused cheaply, and distinct so never a replay.
  int seq = 0;
  auto knock = [&](const std::string& ip, int index = 7) {
    return Knock(ip, Request({"v" + std::to_string(++seq)}), index);
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(knock("10.2.0.1").text, "invalid_sequence");
  EXPECT_EQ(knock("10.2.0.1").text, "rate_limited");
  EXPECT_EQ(LastAudit().reason, "rate_limit_exceeded (locked out for 30 seconds)");
  clock_.Advance(seconds(10));
  EXPECT_EQ(knock("10.2.0.1").text, "rate_limited");
  EXPECT_EQ(LastAudit().reason, "rate_limit_exceeded (try again in 20 seconds)");
  clock_.Advance(seconds(20));
  EXPECT_EQ(knock("10.2.0.1").text, "invalid_sequence");

  // Another address: 61 s after the third attempt the count starts again.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(knock("10.2.0.2").text, "invalid_sequence");
  clock_.Advance(seconds(61));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(knock("10.2.0.2").text, "invalid_sequence") << i;
  EXPECT_EQ(knock("10.2.0.2").text, "rate_limited");

  // The lock-out is capped.
  settings_.rate_limiting.knock_lockout_max_seconds = 12;
  for (int i = 0; i < 3; ++i) knock("10.2.0.3");
  knock("10.2.0.3");
  EXPECT_EQ(LastAudit().reason, "rate_limit_exceeded (locked out for 12 seconds)");
}

TEST_F(PortKnockerTest, AllowListRefusalLeavesTheRateRecordAlone) {
  settings_.auth.allow_clients = {nlohmann::json(5)};
  for (int i = 0; i < 5; ++i) {
    auto d = Knock("10.3.0.1", Request({"x" + std::to_string(i)}), 7);
    EXPECT_EQ(d.text, "user_index_not_allowed");
  }
  EXPECT_EQ(LastAudit(), (AuditEntry{"10.3.0.1", false, "user_index_not_allowed"}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Knock("10.3.0.1", Request({"y" + std::to_string(i)}), 5).text, "invalid_sequence");
  }
  EXPECT_EQ(Knock("10.3.0.1", Request({"z"}), 5).text, "rate_limited");
}

TEST_F(PortKnockerTest, ReplayCache) {
  auto wrong = GoldenValues();
  wrong[11][0] = wrong[11][0] == '0' ? '1' : '0';
  // A failed attempt is recorded too.
  EXPECT_EQ(Knock("10.4.0.1", Request(wrong)).text, "invalid_sequence");
  EXPECT_EQ(Knock("10.4.0.1", Request(wrong)).text, "replay_detected");
  EXPECT_EQ(LastAudit(), (AuditEntry{"10.4.0.1", false, "replay_attack"}));
  // Not from another address; the shell line is no part of the sequence.
  EXPECT_TRUE(Knock("10.4.0.2", Request(GoldenValues())).accepted);
  EXPECT_EQ(Knock("10.4.0.2", Request(GoldenValues(), "bash")).text, "replay_detected");
  // The 30-second wipe empties the cache whatever the window.
  clock_.Advance(seconds(30));
  EXPECT_TRUE(Knock("10.4.0.2", Request(GoldenValues())).accepted);
}

TEST(PortKnockerReplay, EntryExpiresAfterTheWindow) {
  auto s = settings::generateDefaults();
  s.timeouts.knock_authorization_window_seconds = 10;
  common::FakeClock clock;
  auto k = MakeKnocker(s, clock);
  auto lines = Request({"only"});
  EXPECT_EQ(k->HandleKnockConnection("10.5.0.1", kUser, 7, lines, nullptr).text,
            "invalid_sequence");
  clock.Advance(seconds(9));
  EXPECT_EQ(k->HandleKnockConnection("10.5.0.1", kUser, 7, lines, nullptr).text, "replay_detected");
  clock.Advance(seconds(1));
  EXPECT_EQ(k->HandleKnockConnection("10.5.0.1", kUser, 7, lines, nullptr).text,
            "invalid_sequence");
}

TEST_F(PortKnockerTest, ConcurrentFirstKnocksDeriveOnce) {
  constexpr int kThreads = 6;
  std::barrier start(kThreads);
  std::atomic<int> accepted{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        if (Knock("10.6.0." + std::to_string(t), Request(GoldenValues())).accepted) ++accepted;
      });
    }
  }
  EXPECT_EQ(accepted.load(), kThreads);
  EXPECT_EQ(knocker_->DerivationCountForTesting(), 1u);
}

TEST_F(PortKnockerTest, NoKnockValueOrWordReachesTheLog) {
  LogRecorder log;
  auto wrong = GoldenValues();
  std::swap(wrong[0], wrong[1]);
  Knock("10.7.0.1", Request(wrong));
  Knock("10.7.0.2", Request(GoldenValues()));
  Knock("10.7.0.3", Request(GoldenValues()));
  ASSERT_FALSE(log.lines().empty());
  for (const auto& line : log.lines()) {
    for (const auto& v : GoldenValues()) EXPECT_EQ(line.find(v), std::string::npos) << line;
    for (const auto& w : knock_test::GoldenWords()) {
      EXPECT_EQ(line.find(": " + w), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace knock
