// Refusals per address and minute: the first ten are written one by one,
// the rest counted and written as one line and one record per address (then
// per network, then all together), decided when a request is refused.
#include "knock/refusal_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>

#include "knock/knock_port.h"
#include "knock/knock_test_util.h"

namespace knock {
namespace {

using knock_test::AuditEntry;
using knock_test::LogRecorder;
using knock_test::RecordingLogger;
using std::chrono::seconds;

size_t CountLines(const LogRecorder& log, std::string_view text) {
  size_t n = 0;
  for (const auto& l : log.lines()) n += l.find(text) != std::string::npos;
  return n;
}

TEST(RefusalLog, FirstTenPerAddressAndMinuteAreWrittenTheRestCounted) {
  common::FakeClock clock;
  RecordingLogger audit;
  LogRecorder log;
  RefusalLog r(clock, &audit);
  int written = 0;
  for (int i = 0; i < 25; ++i) {
    const bool w = r.Note("192.0.2.1");
    EXPECT_EQ(w, i < 10) << i;
    written += w;
  }
  EXPECT_EQ(written, 10);
  // Another address has its own share; and 10 exactly leaves nothing to count.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(r.Note("192.0.2.2"));
  EXPECT_TRUE(audit.entries().empty());

  clock.Advance(seconds(60));  // the minute ends
  EXPECT_EQ(audit.entries(),
            (std::vector<AuditEntry>{{"192.0.2.1", false, "refusals_counted (15 more)"}}));
  EXPECT_EQ(CountLines(log, "⚠️  15 more knock refusals from 192.0.2.1 in the last minute"),
            1u);
  EXPECT_EQ(CountLines(log, "192.0.2.2"), 0u);
  // A new minute: written one by one again.
  EXPECT_TRUE(r.Note("192.0.2.1"));
  clock.Advance(seconds(60));
  EXPECT_EQ(audit.entries().size(), 1u);
}

TEST(RefusalLog, MinuteBudgetInAllHoldsAgainstManyAddresses) {
  common::FakeClock clock;
  RecordingLogger audit;
  RefusalLog r(clock, &audit, {.per_minute = 10, .total_per_minute = 15});
  int written = 0;
  for (int i = 0; i < 10; ++i) written += r.Note("192.0.2.1");
  for (int i = 0; i < 10; ++i) written += r.Note("192.0.2.2");
  EXPECT_EQ(written, 15);
  EXPECT_FALSE(r.Note("192.0.2.3"));  // the budget is spent for everyone
  r.Flush();
  auto entries = audit.entries();
  std::sort(entries.begin(), entries.end(),
            [](const AuditEntry& a, const AuditEntry& b) { return a.ip < b.ip; });
  EXPECT_EQ(entries, (std::vector<AuditEntry>{{"192.0.2.2", false, "refusals_counted (5 more)"},
                                              {"192.0.2.3", false, "refusals_counted (1 more)"}}));
  EXPECT_TRUE(r.Note("192.0.2.3"));  // a new minute, a new budget
}

TEST(RefusalLog, AddressesBeyondTheTableAreCountedTogether) {
  common::FakeClock clock;
  RecordingLogger audit;
  LogRecorder log;
  RefusalLog r(clock, &audit,
               {.per_minute = 1, .total_per_minute = 2, .addresses = 1, .networks = 1});
  EXPECT_TRUE(r.Note("192.0.2.1"));
  EXPECT_TRUE(r.Note("192.0.2.2"));
  EXPECT_FALSE(r.Note("192.0.2.3"));     // in the table, counted on its own
  EXPECT_FALSE(r.Note("198.51.100.4"));  // beyond it: its network
  EXPECT_FALSE(r.Note("198.51.100.5"));
  EXPECT_FALSE(r.Note("203.0.113.6"));  // beyond both: the others
  EXPECT_FALSE(r.Note(""));             // no address: unknown
  r.Flush();
  EXPECT_EQ(audit.entries(),
            (std::vector<AuditEntry>{{"192.0.2.3", false, "refusals_counted (1 more)"},
                                     {"198.51.100.0/24", false, "refusals_counted (2 more)"},
                                     {"", false, "refusals_counted (1 more)"},
                                     {"unknown", false, "refusals_counted (1 more)"}}));
  EXPECT_EQ(CountLines(log,
                       "⚠️  2 more knock refusals from network 198.51.100.0/24 in the last "
                       "minute"),
            1u);
  EXPECT_EQ(CountLines(log, "⚠️  1 more knock refusals from untracked addresses"), 1u);
  EXPECT_TRUE(r.Note("192.0.2.3"));  // a new minute, a fresh table
}

// A flood of wrong knocks from one address over the knock port: ten
// refusals are audited and logged in full, the rest leave no line and no
// record until the minute's count.
TEST(RefusalLog, WrongKnockFloodOverTheKnockPortIsCounted) {
  auto settings = settings::generateDefaults();  // 3 attempts a minute: the rest rate-limited
  common::FakeClock clock;
  RecordingLogger audit;
  auto knocker = knock_test::MakeKnocker(settings, clock);
  AdmissionTable admissions(clock);
  RefusalLog refusals(clock, &audit);
  auto ln = common::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().Text();
  std::string wrong = "USER:alice.smith\nUSER-INDEX:7\n";
  for (int i = 0; i < 12; ++i) wrong += std::string(64, 'c') + "\n";

  LogRecorder log;
  constexpr int kFlood = 40;
  for (int i = 0; i < kFlood; ++i) {
    std::jthread server([&] {
      auto c = (*ln)->Accept();
      if (c) HandleKnockConnection(**c, *knocker, admissions, &audit, {}, &refusals);
    });
    auto conn = common::Dial("127.0.0.1", (*ln)->Port(), seconds(5));
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Write(wrong));
    ASSERT_TRUE((*conn)->CloseWrite());
    (*conn)->SetReadTimeout(seconds(60));
    uint8_t buf[64];
    auto n = (*conn)->Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), kKnockFailureReply);
  }
  EXPECT_EQ(audit.entries().size(), 10u);
  EXPECT_EQ(CountLines(log, "❌ Knock failed for 127.0.0.1"), 10u);
  EXPECT_EQ(CountLines(log, "📥 Knock line 1:"), 10u);
  const size_t lines_before_flush = log.lines().size();
  refusals.Flush();
  auto entries = audit.entries();
  ASSERT_EQ(entries.size(), 11u);
  EXPECT_EQ(entries.back(), (AuditEntry{"127.0.0.1", false, "refusals_counted (30 more)"}));
  EXPECT_EQ(log.lines().size(), lines_before_flush + 1);
}

// A burst of requests from one address, all read before the first is
// refused: whether each is logged is decided at its refusal, so only the
// address's share is logged, with the verifier's lines and its own.
TEST(RefusalLog, ABurstReadBeforeAnyRefusalIsLoggedOnlyWithinTheShare) {
  auto settings = settings::generateDefaults();
  common::FakeClock clock;
  RecordingLogger audit;
  auto knocker = knock_test::MakeKnocker(settings, clock);
  AdmissionTable admissions(clock);
  RefusalLog refusals(clock, &audit);
  KnockPortOptions options;
  std::string wrong = "USER:alice.smith\nUSER-INDEX:7\n";
  for (int i = 0; i < 12; ++i) wrong += std::string(64, 'd') + "\n";

  LogRecorder log;
  constexpr int kBurst = 30;
  std::vector<std::unique_ptr<KnockRequest>> burst;
  for (int i = 0; i < kBurst; ++i) {
    burst.push_back(std::make_unique<KnockRequest>("192.0.2.9", options, &refusals));
    burst.back()->Add(std::span<const char>(wrong.data(), wrong.size()));
    EXPECT_EQ(burst.back()->End(), KnockRequest::State::kComplete);
  }
  EXPECT_EQ(CountLines(log, "📥 Knock line"), 0u);  // nothing before a decision
  for (auto& req : burst) {
    auto pair = common::SocketPair();
    ASSERT_TRUE(pair);
    FinishKnock(*pair->first, *req, *knocker, admissions, &audit, &refusals);
    uint8_t buf[64];
    auto n = pair->second->Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), kKnockFailureReply);
  }
  EXPECT_EQ(CountLines(log, "📥 Knock line 1: USER line"), 10u);
  EXPECT_EQ(CountLines(log, "📥 Knock line 14: knock value"), 10u);
  EXPECT_EQ(CountLines(log, "   → User Index: 7"), 10u);
  EXPECT_EQ(CountLines(log, "🔍 HandleKnockConnection"), 10u);
  EXPECT_EQ(CountLines(log, "❌ Knock failed for"), 10u);
  EXPECT_EQ(audit.entries().size(), 10u);
  // The lines of one written refusal stay together and in order.
  const auto lines = log.lines();
  auto first = std::find_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("📥 Knock line 1:"); });
  ASSERT_NE(first, lines.end());
  EXPECT_NE(first[1].find("   → Username: \"alice.smith\""), std::string::npos) << first[1];
  refusals.Flush();
  EXPECT_EQ(audit.entries().back(), (AuditEntry{"192.0.2.9", false, "refusals_counted (20 more)"}));
}

// A request refused while reading (a bad user index) beyond the share
// leaves no line at all; within it, its lines come with the refusal.
TEST(RefusalLog, RequestsRefusedWhileReadingFollowTheBudget) {
  common::FakeClock clock;
  RefusalLog refusals(clock, nullptr, {.per_minute = 1});
  KnockPortOptions options;
  LogRecorder log;
  const std::string bad = "USER:alice.smith\nUSER-INDEX:1000\n";
  for (int i = 0; i < 3; ++i) {
    KnockRequest req("192.0.2.10", options, &refusals);
    EXPECT_EQ(req.Add(std::span<const char>(bad.data(), bad.size())), KnockRequest::State::kFailed);
  }
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "📥 Knock line 1: USER line, 16 bytes",
                             "   → Username: \"alice.smith\"",
                             "📥 Knock line 2: USER-INDEX line, 15 bytes",
                             "❌ Invalid user index from 192.0.2.10: \"1000\"",
                         }));
}

}  // namespace
}  // namespace knock
