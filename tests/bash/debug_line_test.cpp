// The read-deadline debug lines of the bridge show the deadline in Go's
// plain time form ("2006-01-02 15:04:05.999999999 -0700 MST").
#include <mutex>
#include <regex>

#include "bash_fixture.h"
#include "common/log.h"

namespace bash::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(BridgeTest, DeadlineDebugLinesUseThePlainTimeForm) {
  const char* saved = ::getenv("TZ");
  const std::string old = saved != nullptr ? saved : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  std::mutex mu;
  std::vector<std::string> lines;
  {
    common::ScopedLogCapture capture([&](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
    opts_.warning_period = 200ms;
    Start(200ms);
    ASSERT_TRUE(Finished());
  }
  if (saved != nullptr) {
    ::setenv("TZ", old.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  const std::regex time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? \+0000 UTC)");
  int normal = 0, warned = 0;
  std::lock_guard lk(mu);
  for (const auto& l : lines) {
    for (auto [prefix, count] :
         {std::pair{"🔍 DEBUG - Setting read deadline to: ", &normal},
          std::pair{"🔍 DEBUG - Warning mode - setting read deadline to: ", &warned}}) {
      const std::string p = prefix;
      if (!l.starts_with(p)) continue;
      ++*count;
      EXPECT_TRUE(std::regex_match(l.substr(p.size()), time)) << l;
    }
  }
  EXPECT_GE(normal, 1);
  EXPECT_GE(warned, 1);
}

}  // namespace
}  // namespace bash::testing
