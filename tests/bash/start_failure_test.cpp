// The ways bash fails to start: the client is told, the daemon's log gets one
// line naming the user and the reason, and the caller gets the reason for the
// session's audit record.
#include <algorithm>
#include <functional>
#include <mutex>

#include "bash_fixture.h"
#include "common/log.h"

namespace bash::testing {
namespace {

using namespace std::chrono_literals;

struct StartFailure {
  const char* name;
  std::function<void(Options& opts, const std::string& dir)> arrange;
  std::string user;
  // Both built from the test's own paths and the system's error texts.
  std::function<std::string(const std::string& dir)> reason;
  std::function<std::string(const std::string& dir)> client_ends_with;
};

void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class StartFailureTest : public BridgeTest, public ::testing::WithParamInterface<StartFailure> {};

const StartFailure kStartFailures[] = {
    {"no temporary directory for the rc file",
     [](Options& opts, const std::string& dir) { opts.temp_dir = dir + "/none"; }, "alice.smith",
     [](const std::string& dir) {
       return "open " + dir + "/none/bashrc-XXXXXX: no such file or directory";
     },
     [](const std::string& dir) {
       return "Error setting up shell environment: open " + dir +
              "/none/bashrc-XXXXXX: no such file or directory\r\n";
     }},
    {"home directory missing when bash is started",
     // The fixture's environment holds HOME second.
     [](Options& opts, const std::string& dir) {
       opts.environ->at(1) = "HOME=" + dir + "/missing";
     },
     "alice.smith",
     [](const std::string& dir) {
       return "start PTY: chdir " + dir + "/missing: no such file or directory";
     },
     [](const std::string& dir) {
       return "Error starting PTY: chdir " + dir + "/missing: no such file or directory\r\n";
     }},
    {"name that is no user name", [](Options&, const std::string&) {}, "../etc",
     [](const std::string&) { return std::string("invalid username"); },
     [](const std::string&) {
       return std::string("Error setting up shell environment: invalid username\r\n");
     }},
};

TEST_P(StartFailureTest, IsReturnedToldAndLoggedOnce) {
  const StartFailure& c = GetParam();
  user_ = c.user;
  c.arrange(opts_, dir_);
  std::vector<std::string> lines;
  std::mutex mu;
  {
    common::ScopedLogCapture capture([&](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
    Start();
    ASSERT_TRUE(Finished());
  }
  const std::string reason = c.reason(dir_);
  ASSERT_FALSE(status_);
  EXPECT_EQ(status_.error().Text(), reason);
  const std::string output = session_.Output();
  EXPECT_TRUE(output.ends_with(c.client_ends_with(dir_))) << output;

  // The user as the log shows it: quoted when it is no valid name.
  const std::string shown = c.user == "../etc" ? "\"../etc\"" : c.user;
  std::lock_guard lk(mu);
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [&](const std::string& l) { return l.find(reason) != std::string::npos; }),
      1)
      << ::testing::PrintToString(lines);
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "[SHELL] Bash session not started for user " + shown + " (192.0.2.7): " + reason),
      lines.end())
      << ::testing::PrintToString(lines);
  EXPECT_EQ(RcFiles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Bridge, StartFailureTest, ::testing::ValuesIn(kStartFailures));

TEST_F(BridgeTest, SessionThatRanIsNoFailure) {
  Start();
  ASSERT_TRUE(session_.WaitPrompt());
  Send("\x04");
  ASSERT_TRUE(Finished());
  EXPECT_TRUE(status_);
}

}  // namespace
}  // namespace bash::testing
