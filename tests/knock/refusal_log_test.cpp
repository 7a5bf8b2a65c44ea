// Refusals per address and minute: the first ten are written one by one,
// the rest counted and written as one line and one record per address (then
// per network, then all together), decided when a request is refused.
// Acceptances likewise per user index and minute, and the admissions one
// index holds are bounded.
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

TEST(AcceptanceLog, FirstFivePerIndexAndMinuteAreWrittenTheRestCountedAsSuccesses) {
  common::FakeClock clock;
  RecordingLogger audit;
  LogRecorder log;
  AcceptanceLog a(clock, &audit, {.per_minute = 5, .total_per_minute = 8, .indices = 2});
  int written = 0;
  for (int i = 0; i < 12; ++i) {
    const bool w = a.Note(7);
    EXPECT_EQ(w, i < 5) << i;
    written += w;
  }
  EXPECT_TRUE(a.Note(9));  // another index has its own share...
  EXPECT_TRUE(a.Note(9));
  EXPECT_TRUE(a.Note(9));
  EXPECT_FALSE(a.Note(9));  // ...within the minute's budget in all (8)
  EXPECT_FALSE(a.Note(11));
  EXPECT_FALSE(a.Note(12));  // beyond the two indices summed up one by one
  EXPECT_TRUE(audit.entries().empty());
  clock.Advance(seconds(60));  // the minute ends
  EXPECT_EQ(audit.entries(), (std::vector<AuditEntry>{
                                 {"", true, "accepted_counted (7 more, user index 7)"},
                                 {"", true, "accepted_counted (1 more, user index 9)"},
                                 {"", true, "accepted_counted (2 more, further user indices)"}}));
  EXPECT_EQ(
      CountLines(log,
                 "⚠️  7 more accepted knocks for user index 7 in the last minute (counted, "
                 "not logged one by one)"),
      1u);
  EXPECT_EQ(CountLines(log, "⚠️  2 more accepted knocks for further user indices"), 1u);
  EXPECT_TRUE(a.Note(7));  // a new minute, a new budget
}

// One user's recorded knock replayed from ever new addresses over the knock
// port: every replay is accepted and admits its address, but only the first
// few are logged and audited with their lines; the index holds at most
// kMaxAdmissionsPerIndex admissions, the newest.
TEST(AcceptanceLog, ReplayedKnockFromFreshAddressesIsCountedAndItsAdmissionsBounded) {
  auto settings = settings::generateDefaults();  // 3 knocks a minute per address
  common::FakeClock clock;
  RecordingLogger audit;
  auto knocker = knock_test::MakeKnocker(settings, clock);
  AdmissionTable admissions(clock);
  RefusalLog refusals(clock, &audit);
  AcceptanceLog acceptances(clock, &audit);
  KnockPortOptions options;
  std::string recorded = "USER:alice.smith\nUSER-INDEX:7\n";
  for (const auto& v : knock_test::GoldenValues()) recorded += v + "\n";

  LogRecorder log;
  const int replays = static_cast<int>(kMaxAdmissionsPerIndex) + 20;
  auto ip = [](int i) { return "192.0.2." + std::to_string(i + 1); };
  for (int i = 0; i < replays; ++i) {
    KnockRequest req(ip(i), options, &refusals);
    req.Add(std::span<const char>(recorded.data(), recorded.size()));
    ASSERT_EQ(req.End(), KnockRequest::State::kComplete);
    auto pair = common::SocketPair();
    ASSERT_TRUE(pair);
    FinishKnock(*pair->first, req, *knocker, admissions, &audit, &refusals, &acceptances);
    uint8_t buf[64];
    auto n = pair->second->Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), kKnockSuccessReply) << i;
  }
  // Five written in full, with every line they caused.
  for (const char* line :
       {"📥 Knock line 1: USER line", "📥 Knock line 14: knock value", "   → User Index: 7",
        "🔍 HandleKnockConnection", "✅ Valid knock sequence",
        "   → No shell specified, defaulting to wisp"}) {
    EXPECT_EQ(CountLines(log, line), 5u) << line;
  }
  EXPECT_EQ(CountLines(log, "📦 Using cached knock words"), 4u);  // the first one derived them
  EXPECT_EQ(CountLines(log, "✅ Knock sequence verified for user"), 5u);
  EXPECT_EQ(audit.entries().size(), 5u);
  for (const auto& e : audit.entries()) EXPECT_EQ(e.reason, "success");
  // The index holds the newest admissions only.
  EXPECT_EQ(admissions.CountForTesting(7), kMaxAdmissionsPerIndex);
  EXPECT_EQ(admissions.getUserDataForIP(ip(replays - 1)).user_index, 7);
  EXPECT_EQ(admissions.getUserDataForIP(ip(replays - 1)).shell, "wisp");
  EXPECT_EQ(admissions.getUserDataForIP(ip(replays - 1 - static_cast<int>(kMaxAdmissionsPerIndex)))
                .user_index,
            0);
  const size_t lines_before_flush = log.lines().size();
  acceptances.Flush();
  EXPECT_EQ(audit.entries().back(), (AuditEntry{"", true,
                                                "accepted_counted (" + std::to_string(replays - 5) +
                                                    " more, user index 7)"}));
  EXPECT_EQ(log.lines().size(), lines_before_flush + 1);
}

}  // namespace
}  // namespace knock
