#include "knock/port_knocker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cctype>
#include <condition_variable>
#include <map>
#include <thread>

#include "knock/knock_test_util.h"
#include "wordlists/wordlists.h"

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

// Twelve values that a knock can hold (each is one of the golden user's),
// in an order that is no user's: wrong for every index, yet they pass the
// fingerprint set, so they reach the rate check. Distinct for n < 20736.
std::vector<std::string> Wrong(int n) {
  const std::vector<std::string> g = GoldenValues();
  std::vector<std::string> v = g;
  v[0] = g[1];
  for (int i = 1; i <= 4; ++i, n /= 12) v[i] = g[n % 12];
  return v;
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

  // Through a verifier that never caches an index (see MakeKnocker): every
  // request that passes the value screen counts against its address.
  KnockDecision Counted(const std::string& ip, const std::vector<std::string>& lines,
                        int index = 7) {
    return uncached_->HandleKnockConnection(ip, kUser, index, lines, &audit_);
  }

  settings::Settings settings_ = settings::generateDefaults();
  common::FakeClock clock_;
  RecordingLogger audit_;
  std::unique_ptr<PortKnocker> knocker_ = MakeKnocker(settings_, clock_);
  std::unique_ptr<PortKnocker> uncached_ = MakeKnocker(settings_, clock_, true, false);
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
  // Wrong but possible values, distinct so never a replay.
  int seq = 0;
  auto knock = [&](const std::string& ip, int index = 7) {
    return Counted(ip, Request(Wrong(++seq)), index);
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
    auto d = Counted("10.3.0.1", Request(Wrong(100 + i)), 7);
    EXPECT_EQ(d.text, "user_index_not_allowed");
  }
  EXPECT_EQ(LastAudit(), (AuditEntry{"10.3.0.1", false, "user_index_not_allowed"}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Counted("10.3.0.1", Request(Wrong(110 + i)), 5).text, "invalid_sequence");
  }
  EXPECT_EQ(Counted("10.3.0.1", Request(Wrong(120)), 5).text, "rate_limited");
}

TEST_F(PortKnockerTest, ReplayCache) {
  const auto wrong = Wrong(1);
  // A failed attempt whose values a knock can hold is recorded too.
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
  auto lines = Request(Wrong(0));
  EXPECT_EQ(k->HandleKnockConnection("10.5.0.1", kUser, 7, lines, nullptr).text,
            "invalid_sequence");
  clock.Advance(seconds(9));
  EXPECT_EQ(k->HandleKnockConnection("10.5.0.1", kUser, 7, lines, nullptr).text, "replay_detected");
  clock.Advance(seconds(1));
  EXPECT_EQ(k->HandleKnockConnection("10.5.0.1", kUser, 7, lines, nullptr).text,
            "invalid_sequence");
}

// A replay entry lives its whole window even when the cache was wiped and
// the same sequence came again: what expires is the entry as first added,
// never the one added later.
TEST(PortKnockerReplay, EntryAddedAgainAfterAWipeKeepsItsOwnWindow) {
  auto s = settings::generateDefaults();
  s.timeouts.knock_authorization_window_seconds = 45;
  common::FakeClock clock;
  auto k = MakeKnocker(s, clock);
  auto lines = Request(Wrong(0));
  auto knock = [&] { return k->HandleKnockConnection("10.5.1.1", kUser, 7, lines, nullptr).text; };
  EXPECT_EQ(knock(), "invalid_sequence");  // t = 0, would expire at 45
  clock.Advance(seconds(31));              // the wipe at 30 emptied the cache
  EXPECT_EQ(knock(), "invalid_sequence");  // t = 31: added again, lives until the wipe at 60
  clock.Advance(seconds(14));
  EXPECT_EQ(knock(), "replay_detected");  // t = 45
}

// A full replay cache lets go of its oldest entries, and only of them.
TEST_F(PortKnockerTest, ReplayCacheIsBoundedAndDropsItsOldestEntries) {
  settings_.rate_limiting.knock_max_attempts_per_minute = 1000;
  knocker_->SetTableLimitsForTesting(0, 4);
  auto knock = [&](int i) { return Knock("10.8.0.1", Request(Wrong(i))).text; };
  for (int i = 0; i < 10; ++i) EXPECT_EQ(knock(i), "invalid_sequence") << i;
  EXPECT_EQ(knocker_->ReplayEntryCountForTesting(), 4u);
  // 6..9 are held; 5 was let go and comes in as new, which pushes out 6.
  EXPECT_EQ(knock(9), "replay_detected");
  EXPECT_EQ(knock(5), "invalid_sequence");
  EXPECT_EQ(knock(6), "invalid_sequence");
  EXPECT_EQ(knock(8), "replay_detected");
  EXPECT_EQ(knock(5), "replay_detected");
  EXPECT_EQ(knocker_->ReplayEntryCountForTesting(), 4u);
}

// Which record a full rate table lets go of when a new address comes.
TEST(PortKnockerRateTable, EvictionOrder) {
  struct Step {
    int advance;  // seconds before the step
    std::string ip;
    int knocks;             // in a row, at one time; 4 locks the address out
    int lockout_base = 30;  // knock_lockout_base_seconds for them
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // fill a table of three
    std::string evicted;      // when "10.9.9.9" comes next
  } cases[] = {
      {"oldest last attempt", {{0, "A", 1}, {1, "B", 1}, {1, "C", 1}}, "A"},
      {"a later attempt renews", {{0, "A", 1}, {1, "B", 1}, {1, "C", 1}, {1, "A", 1}}, "B"},
      {"pending lock-out is kept", {{0, "A", 4}, {1, "B", 1}, {1, "C", 1}}, "B"},
      {"ended lock-out counts by its last attempt",
       {{0, "A", 4}, {1, "B", 1}, {1, "C", 1}, {40, "", 0}},
       "A"},
      {"refused during the lock-out: last attempt unchanged",
       {{0, "B", 1}, {1, "A", 4}, {1, "C", 1}, {1, "A", 1}, {40, "", 0}},
       "B"},
      {"all locked out: the lock-out that ends first",
       {{0, "A", 4, 100}, {1, "B", 4}, {1, "C", 4}},
       "B"},
      {"all locked out, equal lengths: the earliest", {{0, "C", 4}, {1, "A", 4}, {1, "B", 4}}, "C"},
  };
  const std::map<std::string, std::string> ips = {
      {"A", "10.9.0.1"}, {"B", "10.9.0.2"}, {"C", "2001:db8::c"}};
  for (const auto& c : cases) {
    auto s = settings::generateDefaults();
    common::FakeClock clock;
    auto k = MakeKnocker(s, clock, true, false);
    k->SetTableLimitsForTesting(3, 0);
    int seq = 0;
    auto knock = [&](const std::string& ip) {
      return k->HandleKnockConnection(ip, kUser, 7, Request(Wrong(++seq)), nullptr);
    };
    for (const auto& step : c.steps) {
      clock.Advance(seconds(step.advance));
      s.rate_limiting.knock_lockout_base_seconds = step.lockout_base;
      for (int i = 0; i < step.knocks; ++i) knock(ips.at(step.ip));
    }
    s.rate_limiting.knock_lockout_base_seconds = 30;
    knock("10.9.9.9");
    EXPECT_EQ(k->RateRecordCountForTesting(), 3u) << c.name;
    EXPECT_TRUE(k->HasRateRecordForTesting("10.9.9.9")) << c.name;
    for (const auto& [name, ip] : ips) {
      EXPECT_EQ(k->HasRateRecordForTesting(ip), name != c.evicted) << c.name << ": " << name;
    }
  }
}

// Every text form of one address is one record and one replay-cache key; a
// text that is no address gets a record of its own.
TEST_F(PortKnockerTest, RateRecordsAreKeyedByTheAddress) {
  int seq = 0;
  auto knock = [&](const std::string& ip) { return Counted(ip, Request(Wrong(++seq))).text; };
  for (const char* ip : {"2001:db8::1", "2001:0db8:0:0::1", "2001:DB8::1"}) {
    EXPECT_EQ(knock(ip), "invalid_sequence") << ip;
  }
  EXPECT_EQ(knock("2001:db8::1"), "rate_limited");
  for (const char* ip : {"10.10.0.1", "::ffff:10.10.0.1", "10.10.0.1"}) {
    EXPECT_EQ(knock(ip), "invalid_sequence") << ip;
  }
  EXPECT_EQ(knock("10.10.0.1"), "rate_limited");
  EXPECT_EQ(knock("not-an-address"), "invalid_sequence");
  EXPECT_EQ(uncached_->RateRecordCountForTesting(), 3u);
  // The same values from another form of an address are a replay.
  EXPECT_EQ(Counted("::FFFF:10.12.0.1", Request(Wrong(0))).text, "invalid_sequence");
  EXPECT_EQ(Counted("10.12.0.1", Request(Wrong(0))).text, "replay_detected");
}

// A flood of fresh addresses fills the table and no further, and every
// lock-out set before or during it still holds.
TEST_F(PortKnockerTest, LockOutsOutliveAFloodOfAddresses) {
  constexpr size_t kLimit = 64;
  uncached_->SetTableLimitsForTesting(kLimit, 0);
  int seq = 0;
  auto knock = [&](const std::string& ip) { return Counted(ip, Request(Wrong(++seq))).text; };
  auto lock_out = [&](const std::string& ip) {
    for (int i = 0; i < 3; ++i) knock(ip);
    EXPECT_EQ(knock(ip), "rate_limited");
  };
  lock_out("10.11.0.1");
  for (int i = 0; i < 5000; ++i) {
    clock_.Advance(std::chrono::milliseconds(1));
    knock("2001:db8:1::" + std::to_string(i % 9000 + 1000) + ":" + std::to_string(i / 9000));
    if (i == 2500) lock_out("10.11.0.2");
  }
  EXPECT_EQ(uncached_->RateRecordCountForTesting(), kLimit);
  EXPECT_EQ(knock("10.11.0.1"), "rate_limited");
  EXPECT_EQ(LastAudit().reason, "rate_limit_exceeded (try again in 25 seconds)");
  EXPECT_EQ(knock("10.11.0.2"), "rate_limited");
  // Once their lock-outs end, they count from zero again.
  clock_.Advance(seconds(30));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(knock("10.11.0.1"), "invalid_sequence") << i;
}

TEST_F(PortKnockerTest, ValuesNoKnockCanHoldCostNoDerivation) {
  // Made-up indices with well-formed values that are no word's HMAC under
  // the pepper: each refused at the first such value, none derived.
  auto junk = [](int seed) {
    std::vector<std::string> v;
    for (int i = 0; i < 12; ++i) v.push_back(std::string(64, "0123456789abcdef"[(seed + i) % 16]));
    return v;
  };
  auto last_wrong = GoldenValues();
  last_wrong[11] = std::string(64, 'e');
  auto first_short = junk(3);
  first_short[0].pop_back();
  struct Case {
    const char* name;
    int index;
    std::vector<std::string> values;
    std::string log;
  } cases[] = {
      {"junk, index 7", 7, junk(0), "❌ Hash mismatch at position 0"},
      {"junk, index 412", 412, junk(1), "❌ Hash mismatch at position 0"},
      {"junk, index 999", 999, junk(2), "❌ Hash mismatch at position 0"},
      {"short first value", 55, first_short, "❌ Hash length mismatch at position 0"},
      {"right but the last", 7, last_wrong, "❌ Hash mismatch at position 11"},
  };
  int n = 0;
  for (const auto& c : cases) {
    LogRecorder log;
    auto d = Knock("10.12.0." + std::to_string(++n), Request(c.values), c.index);
    EXPECT_EQ(d.text, "invalid_sequence") << c.name;
    EXPECT_TRUE(log.Contains(c.log)) << c.name;
    EXPECT_FALSE(log.Contains("Deriving knock words")) << c.name;
  }
  EXPECT_EQ(knocker_->DerivationCountForTesting(), 0u);
  // Values of real words still reach the comparison, and the right ones pass.
  auto swapped = GoldenValues();
  std::swap(swapped[0], swapped[1]);
  EXPECT_EQ(Knock("10.12.1.1", Request(swapped)).text, "invalid_sequence");
  EXPECT_EQ(knocker_->DerivationCountForTesting(), 1u);
  EXPECT_TRUE(Knock("10.12.1.2", Request(GoldenValues())).accepted);
}

// Requests decided without a derivation leave the address's rate record
// alone, even while it is locked out: a wrong number of values, a value no
// knock can hold, and every request for a cached index, right or wrong.
// Every request that costs a derivation counts.
TEST_F(PortKnockerTest, RequestsDecidedWithoutADerivationSpendNoKnocksOfTheAddress) {
  auto eleven = GoldenValues();
  eleven.pop_back();
  auto junk = GoldenValues();
  junk[5] = std::string(64, 'f');
  auto short_value = GoldenValues();
  short_value[0].pop_back();
  struct Case {
    const char* name;
    std::vector<std::string> values;
    int index;
    std::string log;
  } cheap[] = {
      {"eleven values", eleven, 100, "❌ Word count mismatch: got 11, expected 12"},
      {"a value no knock can hold", junk, 100, "❌ Hash mismatch at position 5"},
      {"a value of the wrong length", short_value, 100, "❌ Hash length mismatch at position 0"},
      {"wrong values for a cached index", Wrong(50), 7, "❌ Hash mismatch at position 0"},
  };
  // Index 7 is cached by a knock from elsewhere.
  ASSERT_TRUE(Knock("10.13.9.9", Request(GoldenValues())).accepted);
  const std::string ip = "10.13.0.1";
  int round = 0;
  auto cheap_round = [&] {
    ++round;
    for (const auto& c : cheap) {
      for (int i = 0; i < 5; ++i) {
        LogRecorder log;
        auto values = c.values;
        // Wrong values for the cached index, distinct so never a replay.
        if (c.index == 7) values = Wrong(1000 + round * 10 + i);
        EXPECT_EQ(Knock(ip, Request(values), c.index + (c.index == 7 ? 0 : i)).text,
                  "invalid_sequence")
            << c.name;
        EXPECT_EQ(LastAudit(), (AuditEntry{ip, false, "invalid_sequence"})) << c.name;
        EXPECT_TRUE(log.Contains(c.log)) << c.name;
      }
    }
  };
  cheap_round();
  EXPECT_FALSE(knocker_->HasRateRecordForTesting(ip));
  EXPECT_EQ(knocker_->DerivationCountForTesting(), 1u);
  // A request that needs a derivation (a made-up index not cached yet)
  // counts against the rate of its own index at the address.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Knock(ip, Request(Wrong(i)), 20 + i).text, "invalid_sequence") << i;
  }
  EXPECT_TRUE(knocker_->HasRateRecordForTesting(ip));
  EXPECT_EQ(knocker_->DerivationCountForTesting(), 5u);
  cheap_round();
  EXPECT_TRUE(Knock(ip, Request(GoldenValues())).accepted);
}

// Rates and replay entries belong to an address and a user index: a
// stranger at a user's address who names other indices, or sends the user's
// recorded values under them, locks out none of the user's knocks and
// plants no replay entry in the user's way. A replay and every other cheap
// refusal leave a lock-out as it is.
TEST_F(PortKnockerTest, RatesAndReplaysAreKeptPerAddressAndUserIndex) {
  const std::string ip = "10.14.0.1";
  int seq = 0;
  auto wrong = [&](int index) { return Counted(ip, Request(Wrong(++seq)), index).text; };
  // The stranger locks out index 20 at the address ...
  for (int i = 0; i < 3; ++i) EXPECT_EQ(wrong(20), "invalid_sequence") << i;
  EXPECT_EQ(wrong(20), "rate_limited");
  // ... and sends the user's own values under other indices, twice each.
  for (int index : {21, 22, 23, 24}) {
    EXPECT_EQ(Counted(ip, Request(GoldenValues()), index).text, "invalid_sequence") << index;
    EXPECT_EQ(Counted(ip, Request(GoldenValues()), index).text, "replay_detected") << index;
  }
  // Four users of the address, one knock each, none refused for the rate;
  // the user of index 7 gets in with those very values.
  for (int index : {30, 31, 32}) EXPECT_EQ(wrong(index), "invalid_sequence") << index;
  EXPECT_TRUE(
      knocker_->HandleKnockConnection(ip, kUser, 7, Request(GoldenValues()), &audit_).accepted);
  // Replays spend nothing: the same request again and again, then two more
  // knocks of index 40 still pass the rate check.
  const auto lines = Request(Wrong(5000));
  EXPECT_EQ(Counted(ip, lines, 40).text, "invalid_sequence");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Counted(ip, lines, 40).text, "replay_detected") << i;
  EXPECT_EQ(wrong(40), "invalid_sequence");
  EXPECT_EQ(wrong(40), "invalid_sequence");
  EXPECT_EQ(wrong(40), "rate_limited");
  // Cheap refusals neither lengthen nor end index 20's lock-out.
  clock_.Advance(seconds(10));
  auto eleven = GoldenValues();
  eleven.pop_back();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Counted(ip, Request(eleven), 20).text, "invalid_sequence");
  EXPECT_EQ(wrong(20), "rate_limited");
  EXPECT_EQ(LastAudit().reason, "rate_limit_exceeded (try again in 20 seconds)");
  clock_.Advance(seconds(20));
  EXPECT_EQ(wrong(20), "invalid_sequence");
}

// The hex HMAC-SHA256 of a fingerprint word under the golden pepper: a
// value some knock can hold.
std::string PossibleValue(const std::string& word) {
  const auto pepper = knock_test::GoldenPepper();
  return crypto::HexEncode(crypto::HmacSha256(pepper, crypto::AsBytes(word)));
}

// "Tried before" is judged by the whole request, its values in order: the
// copies of a recorded knock under other indices are replayed, but a request
// whose values all appeared in other requests is another user's first knock.
TEST_F(PortKnockerTest, ClassifyTellsReplayedRequestsFromFirstSeenOnes) {
  settings_.auth.allow_clients = {nlohmann::json("1-900")};
  // A possible value that is none of the golden user's.
  std::string other_word;
  for (const auto& w : wordlists::FingerprintWords()) {
    const auto golden = knock_test::GoldenWords();
    if (std::find(golden.begin(), golden.end(), w) == golden.end()) {
      other_word = w;
      break;
    }
  }
  auto with_other = GoldenValues();
  with_other[3] = PossibleValue(other_word);
  auto eleven = GoldenValues();
  eleven.pop_back();
  auto junk = GoldenValues();
  junk[0] = std::string(64, '0');
  auto lines = [](int index, const std::vector<std::string>& values) {
    std::vector<std::string> l = {"USER:mallory.evans", "USER-INDEX:" + std::to_string(index)};
    l.insert(l.end(), values.begin(), values.end());
    return l;
  };
  auto no_index = lines(7, GoldenValues());
  no_index.erase(no_index.begin() + 1);

  struct Case {
    const char* name;
    std::vector<std::string> lines;
    KnockCost before;  // before any derivation
    KnockCost after;   // once index 7 was derived for the golden values
  } cases[] = {
      {"no index", no_index, KnockCost::kCheap, KnockCost::kCheap},
      {"index not allowed", lines(950, GoldenValues()), KnockCost::kCheap, KnockCost::kCheap},
      {"eleven values", lines(8, eleven), KnockCost::kCheap, KnockCost::kCheap},
      {"impossible value", lines(8, junk), KnockCost::kCheap, KnockCost::kCheap},
      {"derived index", lines(7, Wrong(5)), KnockCost::kFirstSeen, KnockCost::kCheap},
      {"recorded knock, other index", lines(8, GoldenValues()), KnockCost::kFirstSeen,
       KnockCost::kReplayed},
      {"recorded values reordered", lines(9, Wrong(7)), KnockCost::kFirstSeen,
       KnockCost::kFirstSeen},
      {"one value never tried", lines(9, with_other), KnockCost::kFirstSeen, KnockCost::kFirstSeen},
  };
  for (const auto& c : cases) EXPECT_EQ(knocker_->Classify(c.lines), c.before) << c.name;
  // The request is marked when the derivation starts, not when it ends:
  // copies that arrive while it runs are already known as replayed.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  knocker_->SetDerivationGate({[&] {
                                 std::unique_lock lk(mu);
                                 entered = true;
                                 cv.notify_all();
                                 cv.wait(lk, [&] { return open; });
                                 return true;
                               },
                               [] {}});
  std::jthread first([&] { EXPECT_TRUE(Knock("10.14.0.1", Request(GoldenValues())).accepted); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
  EXPECT_EQ(knocker_->Classify(lines(8, GoldenValues())), KnockCost::kReplayed);
  // The same request under the index it is tried under is the same user's
  // knock again (another of its machines): it waits for that derivation,
  // not with the copies.
  EXPECT_EQ(knocker_->Classify(lines(7, GoldenValues())), KnockCost::kFirstSeen);
  EXPECT_EQ(knocker_->TriedRequestCountForTesting(), 1u);
  {
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  first.join();
  for (const auto& c : cases) EXPECT_EQ(knocker_->Classify(c.lines), c.after) << c.name;
  // A cheap refusal or a knock of a derived index marks nothing.
  Knock("10.14.0.2", Request(junk), 8);
  Knock("10.14.0.3", Request(with_other), 7);
  EXPECT_EQ(knocker_->TriedRequestCountForTesting(), 1u);
  EXPECT_EQ(knocker_->DerivationCountForTesting(), 1u);
}

// The requests remembered as tried are bounded; the oldest go first.
TEST_F(PortKnockerTest, TriedRequestsAreBounded) {
  settings_.rate_limiting.knock_max_attempts_per_minute = 100000;
  auto lines = [](int n, int index = 8) {
    std::vector<std::string> l = {"USER:mallory.evans", "USER-INDEX:" + std::to_string(index)};
    auto v = Wrong(n);
    l.insert(l.end(), v.begin(), v.end());
    return l;
  };
  const int total = static_cast<int>(kMaxTriedRequests) + 10;
  for (int n = 0; n < total; ++n) Counted("10.16.0.1", lines(n), 8);
  EXPECT_EQ(uncached_->TriedRequestCountForTesting(), kMaxTriedRequests);
  // Copies under another index: the oldest ten are forgotten.
  EXPECT_EQ(uncached_->Classify(lines(0, 9)), KnockCost::kFirstSeen);
  EXPECT_EQ(uncached_->Classify(lines(9, 9)), KnockCost::kFirstSeen);
  EXPECT_EQ(uncached_->Classify(lines(10, 9)), KnockCost::kReplayed);
  EXPECT_EQ(uncached_->Classify(lines(total - 1, 9)), KnockCost::kReplayed);
}

TEST_F(PortKnockerTest, EachKnockAndThePepperAreLoggedOnce) {
  LogRecorder log;
  knocker_->SetPepper(knock_test::MakePepper());
  EXPECT_TRUE(Knock("10.15.0.1", Request(GoldenValues())).accepted);
  std::vector<std::string> pepper_lines, verified_lines;
  for (const auto& l : log.lines()) {
    if (l.find("Pepper set in knocker") != std::string::npos) pepper_lines.push_back(l);
    if (l.find("Knock sequence verified") != std::string::npos) verified_lines.push_back(l);
  }
  ASSERT_EQ(pepper_lines.size(), 1u);
  EXPECT_TRUE(pepper_lines[0].ends_with("✅ Pepper set in knocker (32 bytes)")) << pepper_lines[0];
  ASSERT_EQ(verified_lines.size(), 1u);
  EXPECT_TRUE(
      verified_lines[0].ends_with("✅ Knock sequence verified for user \"alice.smith\" (index 7)"))
      << verified_lines[0];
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
