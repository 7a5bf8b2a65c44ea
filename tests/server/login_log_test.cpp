// Authenticated logins per user index and minute: the first few are written
// in full, the rest counted and written as one line and one audit record of
// a success per index (then one for all further indices), so that every
// login is in the audit, one by one or in a count.
#include "server/login_log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "common/log.h"

namespace server {
namespace {

using std::chrono::seconds;

class Recorded {
 public:
  Recorded()
      : capture_([this](std::string_view line) {
          std::lock_guard lk(mu_);
          lines_.emplace_back(line);
        }) {}
  LoginLog::Audit Audit() {
    return [this](const std::string& reason) {
      std::lock_guard lk(mu_);
      reasons_.push_back(reason);
    };
  }
  std::vector<std::string> reasons() {
    std::lock_guard lk(mu_);
    return reasons_;
  }
  size_t Lines(std::string_view text) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> reasons_;
  common::ScopedLogCapture capture_;
};

TEST(LoginLog, FirstFivePerIndexAndMinuteAreWrittenTheRestCountedAsSuccesses) {
  common::FakeClock clock;
  Recorded out;
  LoginLog logins(clock, out.Audit(), {.per_minute = 5, .total_per_minute = 8, .indices = 2});
  for (int i = 0; i < 12; ++i) EXPECT_EQ(logins.Note(42), i < 5) << i;
  EXPECT_TRUE(logins.Note(43));  // another index has its own share...
  EXPECT_TRUE(logins.Note(43));
  EXPECT_TRUE(logins.Note(43));
  EXPECT_FALSE(logins.Note(43));  // ...within the minute's budget in all (8)
  EXPECT_FALSE(logins.Note(44));
  EXPECT_FALSE(logins.Note(45));  // beyond the two indices summed up one by one
  EXPECT_TRUE(out.reasons().empty());
  clock.Advance(seconds(60));  // the minute ends
  EXPECT_EQ(out.reasons(),
            (std::vector<std::string>{"logins_counted (7 more, user index 42)",
                                      "logins_counted (1 more, user index 43)",
                                      "logins_counted (2 more, further user indices)"}));
  EXPECT_EQ(out.Lines("⚠️  7 more logins of user index 42 in the last minute (counted, not "
                      "logged one by one)"),
            1u);
  EXPECT_EQ(out.Lines("⚠️  1 more logins of user index 43 in the last minute (counted, not "
                      "logged one by one)"),
            1u);
  EXPECT_EQ(out.Lines("⚠️  2 more logins of further user indices in the last minute (counted, "
                      "not logged one by one)"),
            1u);
  EXPECT_TRUE(logins.Note(42));  // a new minute, a new budget
  // The stop writes the last minute's counts.
  for (int i = 0; i < 5; ++i) logins.Note(42);
  logins.Flush();
  EXPECT_EQ(out.reasons().back(), "logins_counted (1 more, user index 42)");
}

// The defaults: 5 per index, 30 in all; whatever the mix, every login is
// either written or in exactly one count.
TEST(LoginLog, EveryLoginIsWrittenOrCountedOnce) {
  common::FakeClock clock;
  Recorded out;
  LoginLog logins(clock, out.Audit());
  size_t notes = 0, written = 0;
  // Index i logs in i times, for 100 indices: 5,050 logins.
  for (int index = 1; index <= 100; ++index) {
    for (int k = 0; k < index; ++k) {
      ++notes;
      const bool w = logins.Note(index);
      written += w;
      // The first eight indices spend the minute's 30.
      if (index > 8) {
        EXPECT_FALSE(w) << index;
      }
    }
  }
  EXPECT_EQ(written, 1u + 2 + 3 + 4 + 5 + 5 + 5 + 5);  // 30
  logins.Flush();
  const std::regex count(
      "^logins_counted \\(([0-9]+) more, (user index [0-9]+|further user "
      "indices)\\)$");
  size_t counted = 0, one_by_one = 0;
  for (const auto& r : out.reasons()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r, m, count)) << r;
    counted += std::stoul(m[1]);
    one_by_one += m[2] != "further user indices";
  }
  EXPECT_EQ(written + counted, notes);
  EXPECT_EQ(one_by_one, 32u);  // the first 32 indices with a count, then the rest together
  EXPECT_EQ(out.reasons().size(), 33u);
}

}  // namespace
}  // namespace server
