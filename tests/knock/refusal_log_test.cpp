// Refusals per address and minute: the first ten are written one by one,
// the rest counted and written as one line and one record per address.
#include "knock/refusal_log.h"

#include <gtest/gtest.h>

#include <algorithm>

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
    EXPECT_EQ(r.Quiet("192.0.2.1"), i >= 10) << i;
    written += r.Note("192.0.2.1");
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
  EXPECT_FALSE(r.Quiet("192.0.2.1"));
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
  EXPECT_TRUE(r.Quiet("192.0.2.3"));  // the budget is spent for everyone
  EXPECT_FALSE(r.Note("192.0.2.3"));
  r.Flush();
  auto entries = audit.entries();
  std::sort(entries.begin(), entries.end(),
            [](const AuditEntry& a, const AuditEntry& b) { return a.ip < b.ip; });
  EXPECT_EQ(entries, (std::vector<AuditEntry>{{"192.0.2.2", false, "refusals_counted (5 more)"},
                                              {"192.0.2.3", false, "refusals_counted (1 more)"}}));
  EXPECT_FALSE(r.Quiet("192.0.2.3"));  // a new minute, a new budget
}

TEST(RefusalLog, AddressesBeyondTheTableAreCountedTogether) {
  common::FakeClock clock;
  RecordingLogger audit;
  RefusalLog r(clock, &audit, {.per_minute = 1, .max_addresses = 2});
  EXPECT_TRUE(r.Note("192.0.2.1"));
  EXPECT_TRUE(r.Note("192.0.2.2"));
  EXPECT_TRUE(r.Quiet("192.0.2.3"));
  EXPECT_FALSE(r.Note("192.0.2.3"));
  EXPECT_FALSE(r.Note("192.0.2.4"));
  r.Flush();
  EXPECT_EQ(audit.entries(), (std::vector<AuditEntry>{{"", false, "refusals_counted (2 more)"}}));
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

}  // namespace
}  // namespace knock
