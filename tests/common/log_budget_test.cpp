// The per-address, per-minute log budget and the per-thread hold of log
// lines that lets a caller decide after the fact whether lines are written.
#include "common/log_budget.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/gofmt.h"
#include "common/log.h"

namespace common {
namespace {

using std::chrono::seconds;

// One report as the sink received it. Defaulted == lets a test compare a whole list of reports in
// one EXPECT_EQ.
struct Recorded {
  BudgetGroup group;
  std::string who;
  size_t counted;
  bool operator==(const Recorded&) const = default;
};

// Lets gtest print Recorded values in failure messages, with the group shown as its integer value.
std::ostream& operator<<(std::ostream& os, const Recorded& r) {
  return os << static_cast<int>(r.group) << " " << r.who << " " << r.counted;
}

// Collects the budget's reports for later checks. The mutex lets the sink run on another thread
// than the one calling Take.
class Reports {
 public:
  LogBudget::Report Sink() {
    return [this](const BudgetCount& c) {
      std::lock_guard lk(mu_);
      got_.push_back({c.group, c.who, c.counted});
    };
  }
  // Returns everything gathered so far and leaves the list empty, so each Take sees only reports
  // that came after the previous one.
  std::vector<Recorded> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(got_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Recorded> got_;
};

// IPv4 addresses, including IPv4-mapped IPv6 ones, are cut to a /24 and IPv6 to a /64 with any
// zone suffix dropped; text that does not parse as an address comes back unchanged.
TEST(SummaryNetworkTest, GroupsByTwentyFourAndSixtyFour) {
  const struct {
    const char* ip;
    const char* net;
  } cases[] = {
      {"192.0.2.77", "192.0.2.0/24"},
      {"10.1.2.3", "10.1.2.0/24"},
      {"::ffff:198.51.100.9", "198.51.100.0/24"},
      {"2001:db8:7:1:abcd::5", "2001:db8:7:1::/64"},
      {"2001:db8::1", "2001:db8::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"not-an-address", "not-an-address"},
  };
  for (const auto& c : cases) EXPECT_EQ(SummaryNetwork(c.ip), c.net) << c.ip;
}

// The summary texts of the main port, one per group.
TEST(SummaryLineTest, OneLinePerGroup) {
  const char* what = "unauthenticated SSH connections";
  const char* unreadable =
      "SSH connections whose address could not be read in the last minute (closed, not logged "
      "one by one)";
  struct Case {
    BudgetCount count;
    std::string want;
  };
  // Per-address and per-network lines end with the "counted" note and kOthers does not; kUnknown
  // puts the `unreadable` text in place of `what` and has no "more" before it.
  const Case cases[] = {
      {{BudgetGroup::kAddress, "192.0.2.7", 12},
       "⚠️  12 more unauthenticated SSH connections from 192.0.2.7 in the last minute "
       "(counted, "
       "not logged one by one)"},
      {{BudgetGroup::kNetwork, "2001:db8::/64", 3},
       "⚠️  3 more unauthenticated SSH connections from network 2001:db8::/64 in the last "
       "minute (counted, not logged one by one)"},
      {{BudgetGroup::kOthers, "", 40},
       "⚠️  40 more unauthenticated SSH connections from untracked addresses in the last "
       "minute"},
      {{BudgetGroup::kUnknown, "", 1},
       "⚠️  1 SSH connections whose address could not be read in the last minute (closed, not "
       "logged one by one)"},
  };
  for (const auto& c : cases) EXPECT_EQ(SummaryLine(c.count, what, unreadable), c.want);
}

// With the defaults noted below, the first address writes 10 of its 25 notes and the second 10 of
// its 15, which spends the total of 20.
TEST(LogBudgetTest, PerAddressAndTotalBudgetsThenOneCountPerAddress) {
  FakeClock clock;
  Reports reports;
  LogBudget b(clock, reports.Sink());  // 10 per address, 20 in all
  int written = 0;
  for (int i = 0; i < 25; ++i) {
    const bool w = b.Note("192.0.2.1");
    EXPECT_EQ(w, i < 10) << i;
    written += w;
  }
  for (int i = 0; i < 15; ++i) written += b.Note("192.0.2.2");
  EXPECT_EQ(written, 20);
  EXPECT_FALSE(b.Note("192.0.2.3"));  // the minute's budget is spent for everyone
  // Nothing is reported while the minute is still running.
  EXPECT_TRUE(reports.Take().empty());

  // A full minute on the fake clock brings the summaries, in the order the addresses first
  // appeared. Each count is the notes that were not written: 25 − 10 = 15, 15 − 10 = 5, and 1 for
  // the third address.
  clock.Advance(seconds(60));
  EXPECT_EQ(reports.Take(), (std::vector<Recorded>{{BudgetGroup::kAddress, "192.0.2.1", 15},
                                                   {BudgetGroup::kAddress, "192.0.2.2", 5},
                                                   {BudgetGroup::kAddress, "192.0.2.3", 1}}));
  EXPECT_TRUE(b.Note("192.0.2.1"));  // a new minute, a new budget
  clock.Advance(seconds(60));
  // A minute in which every note was written produces no report at all.
  EXPECT_TRUE(reports.Take().empty());  // nothing counted, nothing to sum up
}

// Thousands of addresses from thousands of networks in one minute: at most
// `total` written, at most addresses + networks + 2 summaries, and every
// event is accounted for exactly once.
TEST(LogBudgetTest, FloodFromManyNetworksCostsABoundedNumberOfLines) {
  // Every note uses a new address, 10.i/256.i%256.(round+1), while the three rounds hit the same
  // 5000 /24 networks. That makes 3 × 5000 + 2 = 15002 events; 20 are written, so the counts must
  // sum to 14982.
  FakeClock clock;
  Reports reports;
  LogBudget b(clock, reports.Sink());
  constexpr int kNetworks = 5000;
  size_t written = 0, events = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kNetworks; ++i) {
      written += b.Note(Sprintf("10.%d.%d.%d", i / 256, i % 256, 1 + round));
      ++events;
    }
  }
  // NoteUnknown and a note with an empty address both land in the kUnknown group, which is why
  // `unknown` must come to 2.
  b.NoteUnknown();
  b.Note("");
  events += 2;
  EXPECT_EQ(written, 20u);
  EXPECT_LE(b.TrackedForTesting(), 20u + 16u + 16u);
  b.Flush();
  auto got = reports.Take();
  EXPECT_LE(got.size(), 16u + 16u + 2u);
  size_t addresses = 0, networks = 0, others = 0, unknown = 0, counted = 0;
  for (const auto& r : got) {
    counted += r.counted;
    addresses += r.group == BudgetGroup::kAddress;
    networks += r.group == BudgetGroup::kNetwork;
    if (r.group == BudgetGroup::kOthers) others = r.counted;
    if (r.group == BudgetGroup::kUnknown) unknown = r.counted;
  }
  EXPECT_EQ(addresses, 16u);
  EXPECT_EQ(networks, 16u);
  EXPECT_GT(others, 0u);
  EXPECT_EQ(unknown, 2u);
  EXPECT_EQ(written + counted, events);
  // The first network summed up is the first one not tracked address by
  // address: 10.0.36.0/24 (20 + 16 addresses were taken in before it).
  EXPECT_EQ(got[16], (Recorded{BudgetGroup::kNetwork, "10.0.36.0/24", 3}));
  EXPECT_EQ(b.TrackedForTesting(), 0u);  // a new minute starts empty
}

// One written line in all, one address slot and two network slots. ::1 is written and, with
// nothing counted, gets no report. ::2 fills the address slot, the 47 addresses after it are
// counted under 2001:db8:1::/64, 2001:db8:2::1 takes the second network slot, and 2001:db8:3::1 is
// left for kOthers.
TEST(LogBudgetTest, AddressesOfOneNetworkAreSummedUnderIt) {
  FakeClock clock;
  Reports reports;
  LogBudget b(clock, reports.Sink(), {.per_address = 1, .total = 1, .addresses = 1, .networks = 2});
  EXPECT_TRUE(b.Note("2001:db8:1::1"));
  for (int i = 2; i < 50; ++i) EXPECT_FALSE(b.Note(Sprintf("2001:db8:1::%x", i)));
  EXPECT_FALSE(b.Note("2001:db8:2::1"));
  EXPECT_FALSE(b.Note("2001:db8:3::1"));
  b.Flush();
  EXPECT_EQ(reports.Take(), (std::vector<Recorded>{{BudgetGroup::kAddress, "2001:db8:1::2", 1},
                                                   {BudgetGroup::kNetwork, "2001:db8:1::/64", 47},
                                                   {BudgetGroup::kNetwork, "2001:db8:2::/64", 1},
                                                   {BudgetGroup::kOthers, "", 1}}));
}

// Four threads each note 1000 times over 40 addresses. Only the total of 20 may be written, and
// written plus counted must equal all 4000 notes, so no note is lost or counted twice under
// contention.
TEST(LogBudgetTest, ConcurrentNotesAreEachCountedOnce) {
  FakeClock clock;
  Reports reports;
  LogBudget b(clock, reports.Sink());
  std::atomic<size_t> written{0};
  {
    // The jthreads join when this block closes, so Flush runs only after every note is in.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 1000; ++i) written += b.Note(Sprintf("192.0.2.%d", (t * 7 + i) % 40));
      });
    }
  }
  b.Flush();
  size_t counted = 0;
  for (const auto& r : reports.Take()) counted += r.counted;
  EXPECT_EQ(written.load(), 20u);
  EXPECT_EQ(written.load() + counted, 4000u);
}

// Runs `fn` with a capture installed and returns the lines it saw. The capture ends with the inner
// block, before `lines` is returned. The mutex is there because the tests also log from other
// threads.
std::vector<std::string> Capture(const std::function<void()>& fn) {
  std::vector<std::string> lines;
  std::mutex mu;
  {
    ScopedLogCapture cap([&](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
    fn();
  }
  return lines;
}

TEST(LogHoldTest, HeldLinesAreWrittenOnReleaseInOrderOrDropped) {
  auto lines = Capture([] {
    Log("before");
    {
      LogHold hold;
      Log("one");
      Logf("two %d", 2);
      // Another thread's lines are not held.
      std::jthread([] { Log("other thread"); }).join();
      // Release writes the lines held so far, which is why "other thread", logged directly, comes
      // before "one". The hold keeps holding afterwards, so "three" is dropped when it goes out of
      // scope.
      hold.Release();
      Log("three");
    }  // "three" is dropped with the hold
    {
      LogHold hold;
      Log("dropped");
    }
    Log("after");
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"before", "other thread", "one", "two 2", "after"}));
}

TEST(LogHoldTest, NestedHoldReleasesIntoTheOuterOneAndTheHoldIsBounded) {
  auto lines = Capture([] {
    LogHold outer;
    Log("a");
    {
      LogHold inner;
      Log("b");
      // The released inner hold passes "b" into the outer hold rather than writing it.
      inner.Release();
    }
    {
      LogHold inner;
      Log("c");  // dropped
    }
    // The outer hold now has "a", "b" and kMaxLines + 5 "x" lines, which is kMaxLines + 7 in all.
    // It keeps kMaxLines and replaces the other 7 with one note, so Release writes kMaxLines + 1
    // lines.
    for (size_t i = 0; i < LogHold::kMaxLines + 5; ++i) Log("x");
    outer.Release();
  });
  ASSERT_EQ(lines.size(), LogHold::kMaxLines + 1);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], "b");
  EXPECT_EQ(lines.back(), "(7 more log lines left out)");
}

// A silence drops the thread's lines, held ones included, until it ends;
// threads started with CarryLogSilence follow the starter's silence (or
// its absence), whatever the signature of their function.
TEST(LogSilenceTest, DropsTheThreadsLinesAndThoseOfTheThreadsItCarriesTo) {
  // A silence drops lines even when a hold taken before it is released. A plain jthread logs
  // normally, and CarryLogSilence passes the silence on whether or not the body takes a
  // stop_token.
  auto lines = Capture([] {
    Log("before");
    {
      LogHold hold;
      Log("held, then silenced");
      LogSilence quiet;
      EXPECT_TRUE(LogSilence::Active());
      Log("silenced");
      hold.Release();
      std::jthread(CarryLogSilence([] { Log("carried, silenced"); })).join();
      std::jthread(CarryLogSilence([](std::stop_token) { Log("carried with a token"); })).join();
      std::jthread([] { Log("not carried"); }).join();
      {
        // A silence built with false leaves the state as it is: it does not lift an active
        // silence, and outside one it does not start one.
        LogSilence off(false);
        Log("still silenced");
      }
    }
    EXPECT_FALSE(LogSilence::Active());
    std::jthread(CarryLogSilence([] { Log("carried, not silenced"); })).join();
    LogSilence off(false);
    Log("after");
  });
  EXPECT_EQ(lines,
            (std::vector<std::string>{"before", "not carried", "carried, not silenced", "after"}));
}

}  // namespace
}  // namespace common
