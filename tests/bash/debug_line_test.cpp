// The read-deadline debug lines of the bridge show the deadline in Go's
// plain time form ("2006-01-02 15:04:05.999999999 -0700 MST").
#include <algorithm>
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
    settings_.debug = true;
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

// Keys typed one at a time leave no line in the log unless debug is on; with
// it, each key's chunk is logged with its length.
class TypedKeysTest : public BridgeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TypedKeysTest, AreLoggedOnlyWithDebug) {
  const bool debug = GetParam();
  settings_.debug = debug;
  std::mutex mu;
  std::vector<std::string> lines;
  size_t before_typing = 0;
  {
    common::ScopedLogCapture capture([&](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
    Start();
    ASSERT_TRUE(session_.WaitPrompt());
    {
      std::lock_guard lk(mu);
      before_typing = lines.size();
    }
    const size_t from = session_.Output().size();
    Type("echo typed-keys\r");
    ASSERT_TRUE(session_.WaitFor("\r\ntyped-keys\r\n", from)) << session_.Output();
    ASSERT_TRUE(session_.WaitPrompt(from));
    std::lock_guard lk(mu);
    const std::vector<std::string> typing(lines.begin() + before_typing, lines.end());
    if (!debug) {
      EXPECT_TRUE(typing.empty()) << ::testing::PrintToString(typing);
    } else {
      // One chunk per key: "echo typed-keys" and the Enter key.
      EXPECT_EQ(std::count(typing.begin(), typing.end(), "🔍 DEBUG - Read 1 bytes from client"), 16)
          << ::testing::PrintToString(typing);
    }
  }
  Send("\x04");
  ASSERT_TRUE(Finished());
}

INSTANTIATE_TEST_SUITE_P(Bridge, TypedKeysTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DebugOn" : "DebugOff"; });

}  // namespace
}  // namespace bash::testing
