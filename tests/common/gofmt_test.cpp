// Expected texts are Go's own: the examples in the strconv and time package
// documentation and the duration table of Go's time package tests.
#include "common/gofmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>

namespace common {
namespace {

using std::chrono::nanoseconds;

TEST(QuoteTest, MatchesGoStrconvQuote) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      // strconv.Quote documentation example.
      {"\"Fran & Freddie's Diner\t\u263a\"", "\"\\\"Fran & Freddie's Diner\\t\u263a\\\"\""},
      {"", "\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},  // printable runes stay
      {"e\u0301", "\"e\u0301\""},                            // a combining mark is printable
      {"\u00a0", "\"\\u00a0\""},                             // only the ASCII space is
      {"\u2028\u200b", "\"\\u2028\\u200b\""},
      {"\U000e0001", "\"\\U000e0001\""},
      {"\xff", "\"\\xff\""},  // invalid UTF-8, byte by byte
      {"a\xe2\x82z", "\"a\\xe2\\x82z\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // an encoded surrogate is invalid
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // a genuine U+FFFD is printable
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(FormatDurationTest, MatchesGoDurationString) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\u00b5s"},
      {2'000, "2\u00b5s"},
      {2'200'000, "2.2ms"},
      {300'000'000, "300ms"},
      {1'500'000'000, "1.5s"},
      {3'300'000'000, "3.3s"},
      {90'000'000'000, "1m30s"},
      {245'000'000'000, "4m5s"},
      {245'001'000'000, "4m5.001s"},
      {18'367'001'000'000, "5h6m7.001s"},
      {480'000'000'001, "8m0.000000001s"},
      {900'000'000'000, "15m0s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'720'300'000'000, "1h2m0.3s"},
      {-1'500'000'000, "-1.5s"},
      {LLONG_MAX, "2562047h47m16.854775807s"},
      {LLONG_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_;
  std::string old_;
};

std::chrono::system_clock::time_point At(int64_t unix_seconds, int64_t nanos = 0) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(unix_seconds) + nanoseconds(nanos)));
}

TEST(FormatRFC3339Test, MatchesGoTimeFormat) {
  // time.Date(2009, 11, 10, 23, 0, 0, 0, time.UTC), the Go playground's time.
  EXPECT_EQ(FormatRFC3339(At(1257894000), true), "2009-11-10T23:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(At(1257894000), true), "2009-11-10T23:00:00Z");
  // RFC3339Nano trims trailing zeros of the fraction; RFC3339 drops it.
  EXPECT_EQ(FormatRFC3339Nano(At(1234567890, 500'000'000), true), "2009-02-13T23:31:30.5Z");
  EXPECT_EQ(FormatRFC3339Nano(At(1234567890, 123'456'789), true), "2009-02-13T23:31:30.123456789Z");
  EXPECT_EQ(FormatRFC3339Nano(At(1234567890, 120'000), true), "2009-02-13T23:31:30.00012Z");
  EXPECT_EQ(FormatRFC3339(At(1234567890, 999'999'999), true), "2009-02-13T23:31:30Z");
  // Before 1970 the fraction still counts forward within the second.
  EXPECT_EQ(FormatRFC3339Nano(At(-1, 250'000'000), true), "1969-12-31T23:59:59.25Z");
}

TEST(FormatRFC3339Test, LocalZoneOffsets) {
  {
    LocalZone z("CET-1");
    EXPECT_EQ(FormatRFC3339(At(1257894000)), "2009-11-11T00:00:00+01:00");
  }
  {
    LocalZone z("XST5:30");  // five and a half hours west
    EXPECT_EQ(FormatRFC3339(At(1257894000)), "2009-11-10T17:30:00-05:30");
  }
  {
    LocalZone z("UTC0");
    EXPECT_EQ(FormatRFC3339Nano(At(1257894000, 1)), "2009-11-10T23:00:00.000000001Z");
  }
}

TEST(FormatMiscTest, OctalAndSprintf) {
  EXPECT_EQ(FormatOctal(0600), "600");
  EXPECT_EQ(FormatOctal(0755), "755");
  EXPECT_EQ(FormatOctal(0), "0");
  EXPECT_EQ(Sprintf("%07d %.1f %s", 42, 2.25, "x"), "0000042 2.2 x");
  EXPECT_EQ(Sprintf("%s", ""), "");
  std::string big(5000, 'a');
  EXPECT_EQ(Sprintf("%s!", big.c_str()), big + "!");
}

}  // namespace
}  // namespace common
