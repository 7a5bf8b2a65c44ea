// The daemon and the client as an unlucky or hostile user meets them: a
// repeated knock that asks for another shell, and a stop signal while a
// client has stopped reading a shell's endless output. One daemon of its
// own; the tests run in the order written (the last one stops it).
#include <gtest/gtest.h>

#include <thread>

#include "common/spawn.h"
#include "e2e/daemon_suite.h"
#include "tools/client/protocol.h"

namespace e2e {
namespace {

class HostileTest : public DaemonSuite<HostileTest> {};

// The same user again within the replay window, now asking for bash: the
// knock is refused as a replay, the earlier admission (embedded shell)
// still holds, and the client says so instead of silently giving another
// shell than the one asked for.
TEST_F(HostileTest, RepeatedKnockForAnotherShellNamesTheEarlierAdmission) {
  auto [first, second, refused] = RunRepeatedKnock(
      141, {"--command", "echo first"}, {"--shell", "bash", "--command", "echo second"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_TRUE(refused) << second.err;
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_NE(second.err.find("the knock was refused, but an earlier admission of this address "
                            "still holds: the session runs on it, with the shell that the "
                            "earlier knock chose"),
            std::string::npos)
      << second.err;
  EXPECT_NE(second.out.find("You are now in the embedded WISP shell"), std::string::npos)
      << second.out;
  EXPECT_TRUE(daemon_->WaitForLog("replay_detected", std::chrono::seconds(60)))
      << daemon_->Stderr();
}

// A bash client that stops reading while `cat /dev/zero` floods its terminal
// leaves the daemon's writer blocked on a full socket; a SIGTERM still ends
// the daemon in order: SERVER_SHUTDOWN is the last audit record, the log
// verifies, and no child of the session is left behind.
TEST_F(HostileTest, StopSignalWhileAClientStoppedReadingEndsInOrder) {
  constexpr int kUser = 42;
  auto secrets = Secrets(mnemonic_file_, kUser);
  ASSERT_TRUE(secrets) << secrets.error().Text();
  auto knocked = Knock(knock_port_, *secrets, kUser, "bash");
  ASSERT_TRUE(knocked) << knocked.error().Text();
  client::HandshakeOptions options;
  options.padding = "0";
  auto session = Connect(ssh_port_, *secrets, options);
  ASSERT_TRUE(session) << session.error().Text();
  client::Channel& channel = *session->channel;

  // A marker only this session's command line carries, to find its
  // children afterwards.
  const std::string marker = "hostile-flood-" + std::to_string(::getpid());
  const std::string line = "cat /dev/zero /" + marker + "\r";
  ASSERT_TRUE(channel.WriteData(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size())));
  // Wait until the flood runs, then read nothing more: the socket fills up.
  auto running = [&] {
    common::SpawnOptions o;
    o.program = "/usr/bin/pgrep";
    o.args = {"pgrep", "-f", "^cat /dev/zero /" + marker + "$"};
    o.stdout_mode = common::StdioMode::kNull;
    o.stderr_mode = common::StdioMode::kNull;
    auto child = common::Spawn(o);
    if (!child) return false;
    auto st = (*child)->Wait();
    return st && st->Success();
  };
  for (int i = 0; i < 1200 && !running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(running());
  std::this_thread::sleep_for(std::chrono::seconds(1));

  daemon_->Signal(SIGTERM);
  auto status = daemon_->WaitExit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "the daemon did not stop";
  EXPECT_TRUE(status->Success()) << status->String();
  EXPECT_NE(daemon_->Stderr().find("✅ Server stopped"), std::string::npos);
  EXPECT_FALSE(running());

  const std::string chain = Slurp(dir_->path() + "/log/nirv/audit.chain");
  const auto last_start = chain.rfind('\n', chain.size() - 2);
  const std::string last = chain.substr(last_start == std::string::npos ? 0 : last_start + 1);
  EXPECT_NE(last.find("SERVER_SHUTDOWN"), std::string::npos) << last;
  common::SpawnOptions verifier;
  verifier.program = "/usr/bin/python3";
  verifier.args = {"python3", std::string(NIRV_SOURCE_DIR) + "/tools/audit_verify.py", "--quiet",
                   dir_->path() + "/log/nirv"};
  auto v = common::Spawn(verifier);
  ASSERT_TRUE(v);
  auto verified = (*v)->Wait();
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->Success());
}

}  // namespace
}  // namespace e2e
