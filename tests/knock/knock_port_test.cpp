#include "knock/knock_port.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "audit/logger.h"
#include "core/derivations.h"
#include "knock/admission.h"
#include "knock/knock_test_util.h"

namespace knock {
namespace {

using knock_test::AuditEntry;
using knock_test::GoldenValues;
using knock_test::LogRecorder;
using knock_test::RecordingLogger;
using std::chrono::seconds;

// Ends every line with the given terminator, the last line included.
std::string Join(const std::vector<std::string>& lines, const std::string& end = "\n") {
  std::string out;
  for (const auto& l : lines) out += l + end;
  return out;
}

// The golden knock values, in the order that admits alice.smith at index 7.
std::vector<std::string> Values() { return GoldenValues(); }

// A valid request for index 7 without a SHELL line, with extra lines.
std::string Valid(std::vector<std::string> extra = {}, std::string index = "7",
                  std::string user = "alice.smith") {
  // The user and index lines come first, then any extra lines, then the twelve values.
  std::vector<std::string> lines = {"USER:" + user, "USER-INDEX:" + index};
  lines.insert(lines.end(), extra.begin(), extra.end());
  auto v = Values();
  lines.insert(lines.end(), v.begin(), v.end());
  return Join(lines);
}

class KnockPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.rate_limiting.knock_max_attempts_per_minute = 1000;
    // Port 0 asks for any free port; Exchange dials the one assigned.
    auto ln = common::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(ln.has_value()) << ln.error().Text();
    listener_ = std::move(*ln);
  }

  // Serves one connection, sends `request` and returns every byte the
  // server wrote before closing.
  std::string Exchange(const std::string& request, bool half_close = true,
                       KnockPortOptions options = {}, KnockLogger* audit = nullptr) {
    if (audit == nullptr) audit = &audit_;
    // The server thread handles exactly one connection and is joined before the reply is returned,
    // so the references it captures stay valid.
    std::jthread server([&] {
      auto c = listener_->Accept();
      if (c) HandleKnockConnection(**c, *knocker_, *admissions_, audit, options);
    });
    auto conn = common::Dial("127.0.0.1", listener_->Port(), std::chrono::seconds(5));
    EXPECT_TRUE(conn.has_value());
    if (!conn) return "";
    (void)(*conn)->Write(request);
    // Half-closing marks the end of the request; without it the server waits for its read window.
    if (half_close) (void)(*conn)->CloseWrite();
    (*conn)->SetReadTimeout(seconds(20));
    std::string reply;
    uint8_t buf[256];
    // Reads until Read fails, which happens once the server closes the connection.
    for (;;) {
      auto n = (*conn)->Read(buf);
      if (!n) break;
      reply.append(reinterpret_cast<char*>(buf), *n);
    }
    server.join();
    return reply;
  }

  settings::Settings settings_ = settings::generateDefaults();
  common::FakeClock clock_;
  RecordingLogger audit_;
  std::unique_ptr<PortKnocker> knocker_ = knock_test::MakeKnocker(settings_, clock_);
  std::unique_ptr<AdmissionTable> admissions_ = std::make_unique<AdmissionTable>(clock_);
  std::unique_ptr<common::Listener> listener_;
};

TEST_F(KnockPortTest, LineProtocolTable) {
  const std::string ok(kKnockSuccessReply), fail(kKnockFailureReply);
  ASSERT_EQ(ok.size(), 25u);
  ASSERT_EQ(fail.size(), 21u);
  auto v = Values();
  auto wrong = v;
  // Swapping the first two values keeps every value valid but breaks their order.
  std::swap(wrong[0], wrong[1]);
  // Header and SHELL lines are mixed in among the values; only the order of the values themselves
  // matters.
  std::string mixed = Join({v[0], v[1], "USER-INDEX:7", v[2], v[3], v[4], v[5], "SHELL:bash", v[6],
                            v[7], v[8], v[9], "USER:alice.smith", v[10], v[11]});
  // CRLF endings, leading empty lines, multibyte space characters around the user name and a line
  // holding only blanks must all be tolerated.
  std::string crlf =
      "\r\n\r\n\xC2\xA0USER:alice.smith\xE3\x80\x80\r\n \t\r\nUSER-INDEX:7\r\n" + Join(v, "\r\n");
  crlf.resize(crlf.size() - 2);  // the last line ends without a line end
  // Forty blank lines plus a valid request is admitted, so blank lines do not count toward the
  // line limit.
  std::string blank_lines = Join(std::vector<std::string>(40, " ")) + Valid();
  // 2 header lines, 19 extras and 12 values exceed the 32-line limit.
  std::string many_lines = Valid(std::vector<std::string>(19, "x"));  // 33 lines
  // 8200 newline bytes alone exceed 8 KiB, so blank lines still count toward the byte limit.
  std::string blank_bytes = std::string(8200, '\n') + Valid();
  // A single 9000-byte line.
  std::string too_long = "USER:alice.smith\nUSER-INDEX:7\n" + std::string(9000, 'a') + "\n";

  // Only a full request whose values are wrong is audited, as invalid_sequence; a request that
  // fails to parse or breaks a limit gets the failure reply and no audit entry. The shell is kept
  // as sent, e.g. " bash"; an empty or absent SHELL gives wisp, and the last SHELL line wins.
  struct Case {
    const char* name;
    std::string request;
    bool admitted;
    int index;
    std::string shell;
    std::string audit;  // expected audit reason; empty: not audited
  } cases[] = {
      {"valid without shell", Valid(), true, 7, "wisp", "success"},
      {"plus sign and bash", Valid({"SHELL:bash"}, "+7"), true, 7, "bash", "success"},
      {"leading zeros", Valid({}, "007"), true, 7, "wisp", "success"},
      {"lines in any order", mixed, true, 7, "bash", "success"},
      {"CRLF, blanks, unicode spaces", crlf, true, 7, "wisp", "success"},
      {"blank before shell name", Valid({"SHELL: bash"}), true, 7, " bash", "success"},
      {"empty shell", Valid({"SHELL:"}), true, 7, "wisp", "success"},
      {"later shell line wins", Valid({"SHELL:bash", "SHELL:wisp"}), true, 7, "wisp", "success"},
      {"wrong values", Join({"USER:alice.smith", "USER-INDEX:7"}) + Join(wrong), false, 0, "",
       "invalid_sequence"},
      {"index 0", Valid({}, "0"), false, 0, "", ""},
      {"index 1000", Valid({}, "1000"), false, 0, "", ""},
      {"index with blank", Valid({}, " 7"), false, 0, "", ""},
      {"index not a number", Valid({}, "7a"), false, 0, "", ""},
      {"no index", Join({"USER:alice.smith"}) + Join(v), false, 0, "", ""},
      {"no user", Join({"USER-INDEX:7"}) + Join(v), false, 0, "", ""},
      {"invalid user", Valid({}, "7", "../etc"), false, 0, "", ""},
      {"blank before user", Valid({}, "7", " alice.smith"), false, 0, "", ""},
      {"blank lines do not count as lines", blank_lines, true, 7, "wisp", "success"},
      {"more than 32 lines", many_lines, false, 0, "", ""},
      {"blank lines count as bytes", blank_bytes, false, 0, "", ""},
      {"more than 8 KiB", too_long, false, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table for each case, so an earlier case's admission can't be read back.
    admissions_ = std::make_unique<AdmissionTable>(clock_);
    // The entry count before this exchange; a case adds at most one entry.
    const size_t audited = audit_.entries().size();
    EXPECT_EQ(Exchange(c.request), c.admitted ? ok : fail);
    // No admission reads back as index 0 and an empty shell.
    Admission a = admissions_->getUserDataForIP("127.0.0.1");
    EXPECT_EQ(a.user_index, c.index);
    EXPECT_EQ(a.shell, c.shell);
    auto entries = audit_.entries();
    if (c.audit.empty()) {
      EXPECT_EQ(entries.size(), audited);
    } else {
      ASSERT_EQ(entries.size(), audited + 1);
      EXPECT_EQ(entries.back(), (AuditEntry{"127.0.0.1", c.admitted, c.audit}));
    }
    clock_.Advance(seconds(31));  // past the replay-cache wipe
  }
}

TEST_F(KnockPortTest, NoHalfCloseFailsAtTheDeadline) {
  KnockPortOptions opt;
  // A complete request that is never half-closed is refused once the 200 ms read window ends, with
  // no admission and no audit entry.
  opt.read_window = std::chrono::milliseconds(200);
  EXPECT_EQ(Exchange(Valid(), /*half_close=*/false, opt), kKnockFailureReply);
  EXPECT_EQ(admissions_->getUserDataForIP("127.0.0.1").user_index, 0);
  EXPECT_TRUE(audit_.entries().empty());
}

TEST_F(KnockPortTest, MalformedLineFailsWithoutWaitingForTheEnd) {
  // The client never half-closes; the reply comes long before the window
  // ends (the client's own read would time out first otherwise).
  KnockPortOptions opt;
  opt.read_window = std::chrono::minutes(5);
  // Each line is rejected as soon as it arrives: index 0 is out of range, and a slash is not
  // allowed in a user name.
  EXPECT_EQ(Exchange("USER-INDEX:0\n", /*half_close=*/false, opt), kKnockFailureReply);
  EXPECT_EQ(Exchange("USER:bad/name\n", /*half_close=*/false, opt), kKnockFailureReply);
}

TEST_F(KnockPortTest, TwoUsersFromOneAddressLastKnockDecides) {
  // Index 8's words come from the fixed word list, and its values are computed with the golden
  // pepper, as the server computes them.
  auto words8 = core::DeriveKnockWords(core_test::FixedWords(), 1000, 8);
  ASSERT_TRUE(words8.has_value());
  std::vector<std::string> values8;
  for (const auto& w : *words8) values8.push_back(core::KnockValue(knock_test::GoldenPepper(), w));

  ASSERT_EQ(Exchange(Valid({"SHELL:bash"})), kKnockSuccessReply);
  // The second knock from the same address replaces the first: bob's index, and wisp, since this
  // request has no SHELL line, not the earlier bash.
  ASSERT_EQ(Exchange(Join({"USER:bob.jones", "USER-INDEX:8"}) + Join(values8)), kKnockSuccessReply);
  Admission a = admissions_->getUserDataForIP("127.0.0.1");
  EXPECT_EQ(a.user_index, 8);
  EXPECT_EQ(a.shell, "wisp");
}

TEST_F(KnockPortTest, KnockValuesNeverReachTheLog) {
  LogRecorder log;
  auto wrong = Values();
  // Swapped values make the second knock fail, so logging on the failure path is checked as well.
  std::swap(wrong[2], wrong[3]);
  EXPECT_EQ(Exchange(Valid()), kKnockSuccessReply);
  // Moves past the replay-cache wipe between the two knocks.
  clock_.Advance(seconds(31));
  EXPECT_EQ(Exchange(Join({"USER:alice.smith", "USER-INDEX:7"}) + Join(wrong)), kKnockFailureReply);
  // The log notes a value's line number and length, never its text.
  EXPECT_TRUE(log.Contains("📥 Knock line 3: knock value, 64 bytes"));
  EXPECT_TRUE(log.Contains("   → Username: \"alice.smith\""));
  for (const auto& line : log.lines()) {
    for (const auto& v : Values()) EXPECT_EQ(line.find(v), std::string::npos) << line;
  }
}

TEST_F(KnockPortTest, WrongKnockIsAuditedAsFailedKnock) {
  char tmpl[] = "/tmp/knock-audit-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    // A real audit logger writing audit.log in the scratch directory.
    auto logger = audit::Logger::NewLogger(dir, "audit.log", "0600", 365, "");
    ASSERT_TRUE(logger.has_value()) << logger.error().Text();
    auto wrong = Values();
    // Flips the last hex digit of the twelfth value between 0 and 1.
    wrong[11][63] = wrong[11][63] == '0' ? '1' : '0';
    EXPECT_EQ(
        Exchange(Join({"USER:alice.smith", "USER-INDEX:7"}) + Join(wrong), true, {}, logger->get()),
        kKnockFailureReply);
    (void)(*logger)->Close();
  }
  // Closing the logger above completes the file before it is read.
  std::ifstream in(dir + "/audit.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("KNOCK"), std::string::npos) << text;
  EXPECT_NE(text.find("invalid_sequence"), std::string::npos) << text;
  EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
  std::filesystem::remove_all(dir);
}

// Each admission lasts 300 s from its own knock; a record past its time is
// never returned, and the one sweep timer frees it.
TEST(AdmissionTable, EachAdmissionLastsThreeHundredSecondsFromItsOwnKnock) {
  common::FakeClock clock;
  AdmissionTable t(clock);
  // An address that never knocked reads as index 0.
  EXPECT_EQ(t.getUserDataForIP("10.0.0.1").user_index, 0);
  t.setUserDataForIP("10.0.0.1", 7, "bash");
  t.setUserDataForIP("10.0.0.2", 9, "wisp");
  clock.Advance(seconds(100));
  t.setUserDataForIP("10.0.0.1", 8, "wisp");  // replaces the record: 300 s from now
  clock.Advance(seconds(199));
  // At 299 s both records still stand.
  EXPECT_EQ(t.getUserDataForIP("10.0.0.1").user_index, 8);
  EXPECT_EQ(t.getUserDataForIP("10.0.0.1").shell, "wisp");
  EXPECT_EQ(t.getUserDataForIP("10.0.0.2").user_index, 9);
  clock.Advance(seconds(1));  // 300 s after the first knocks
  // Expiry takes effect at exactly 300 s, not after.
  EXPECT_EQ(t.getUserDataForIP("10.0.0.2").user_index, 0);
  EXPECT_EQ(t.getUserDataForIP("10.0.0.2").shell, "");
  EXPECT_EQ(t.getUserDataForIP("10.0.0.1").user_index, 8);
  clock.Advance(seconds(99));
  EXPECT_EQ(t.getUserDataForIP("10.0.0.1").user_index, 8);
  clock.Advance(seconds(1));  // 300 s after the second knock
  EXPECT_EQ(t.getUserDataForIP("10.0.0.1").user_index, 0);
  // Expired records stay stored until the sweep timer frees them.
  clock.Advance(kAdmissionSweepInterval);
  EXPECT_EQ(t.SizeForTesting(), 0u);
}

// One index holds at most kMaxAdmissionsPerIndex records, the newest; other
// indices keep theirs, and the sweep frees what runs out.
TEST(AdmissionTable, OneIndexHoldsBoundedAdmissionsTheNewestReplacingTheOldest) {
  common::FakeClock clock;
  AdmissionTable t(clock);
  t.setUserDataForIP("10.1.0.1", 5, "wisp");
  const size_t n = kMaxAdmissionsPerIndex + 100;
  // Spreads i over distinct addresses, 250 per third octet.
  auto ip = [](size_t i) {
    return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
  };
  size_t replaced = 0;
  for (size_t i = 0; i < n; ++i) {
    // Returns the address evicted to make room, if any.
    auto gone = t.setUserDataForIP(ip(i), 7, "bash");
    if (i < kMaxAdmissionsPerIndex) {
      EXPECT_FALSE(gone.has_value()) << i;
    } else {
      ASSERT_TRUE(gone.has_value()) << i;
      EXPECT_EQ(*gone, ip(i - kMaxAdmissionsPerIndex));  // the oldest goes
      ++replaced;
    }
  }
  EXPECT_EQ(replaced, n - kMaxAdmissionsPerIndex);
  EXPECT_EQ(t.CountForTesting(7), kMaxAdmissionsPerIndex);
  // The index 7 records plus the one for index 5 at 10.1.0.1.
  EXPECT_EQ(t.SizeForTesting(), kMaxAdmissionsPerIndex + 1);
  EXPECT_EQ(t.getUserDataForIP(ip(n - 1)).user_index, 7);
  EXPECT_EQ(t.getUserDataForIP(ip(n - kMaxAdmissionsPerIndex)).user_index, 7);
  // ip(n - kMax) is the oldest survivor; the address before it was evicted.
  EXPECT_EQ(t.getUserDataForIP(ip(n - kMaxAdmissionsPerIndex - 1)).user_index, 0);
  EXPECT_EQ(t.getUserDataForIP("10.1.0.1").user_index, 5);
  // A knock again from an admitted address renews its record, not another.
  EXPECT_FALSE(t.setUserDataForIP(ip(n - 1), 7, "wisp").has_value());
  EXPECT_EQ(t.CountForTesting(7), kMaxAdmissionsPerIndex);
  // Moves past every record's lifetime and one sweep.
  clock.Advance(kAdmissionLifetime + kAdmissionSweepInterval);
  EXPECT_EQ(t.SizeForTesting(), 0u);
  EXPECT_EQ(t.CountForTesting(7), 0u);
}

// A full index lets an admission that a connection has authenticated on go
// before one still waiting for its connection, oldest first; with none
// used, the oldest goes. MarkUsed of another index's or an unknown address
// changes nothing.
TEST(AdmissionTable, AdmissionsThatHaveDoneTheirJobGoFirst) {
  common::FakeClock clock;
  AdmissionTable t(clock);
  auto ip = [](size_t i) { return "10.2.0." + std::to_string(i); };
  for (size_t i = 0; i < kMaxAdmissionsPerIndex; ++i) t.setUserDataForIP(ip(i), 7, "wisp");
  // ip(20) is marked before ip(10), yet ip(10) goes first: among used records, the one with the
  // oldest knock is evicted.
  t.MarkUsed(ip(20), 7);
  t.MarkUsed(ip(10), 7);
  t.MarkUsed(ip(3), 8);       // another index: not its admission
  t.MarkUsed("10.9.9.9", 7);  // no admission
  EXPECT_EQ(t.setUserDataForIP("10.3.0.1", 7, "wisp"), ip(10));
  EXPECT_EQ(t.setUserDataForIP("10.3.0.2", 7, "wisp"), ip(20));
  // No used records remain, so the oldest knock, ip(0), goes.
  EXPECT_EQ(t.setUserDataForIP("10.3.0.3", 7, "wisp"), ip(0));
  // ip(3) stays: marking it for index 8 changed nothing.
  EXPECT_EQ(t.getUserDataForIP(ip(3)).user_index, 7);
  // A knock again renews the record as one not used yet.
  t.MarkUsed(ip(5), 7);
  // Renewing ip(5) clears its used mark, so the next eviction takes the oldest knock, ip(1), not
  // ip(5).
  t.setUserDataForIP(ip(5), 7, "wisp");
  EXPECT_EQ(t.setUserDataForIP("10.3.0.4", 7, "wisp"), ip(1));
  EXPECT_EQ(t.CountForTesting(7), kMaxAdmissionsPerIndex);
}

}  // namespace
}  // namespace knock
