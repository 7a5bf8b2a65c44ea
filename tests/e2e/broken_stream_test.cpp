// A logged-in client whose stream breaks inside a frame (a legacy frame
// header announcing 64 bytes, 3 of them, then its half-close: what a
// connection dropped during a paste looks like) ends its session like an
// end of stream: the connection closes, the session end is audited, and the
// standard log gets one line for it instead of one per failed read. Both
// shells, against the real daemon.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/daemon_suite.h"
#include "tools/client/protocol.h"

namespace e2e {
namespace {

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

size_t Lines(const std::string& text) { return CountOf(text, "\n"); }

class BrokenStreamTest : public DaemonSuite<BrokenStreamTest> {
 protected:
  // SESSION_END records of the audit log for `user`.
  static int SessionEnds(const std::string& user) {
    int n = 0;
    for (const auto& e : AuditEntries()) {
      if (e["event_type"] == "SESSION_END" && e["fields"]["username"] == user) ++n;
    }
    return n;
  }
};

TEST_F(BrokenStreamTest, FrameCutShortEndsTheSessionOnce) {
  struct Case {
    std::string shell;
    int user_index;
    std::string error_line;  // logged once for the broken stream
    std::string end_line;    // logged once when the session ends
  };
  const Case cases[] = {
      {"wisp", 21, "[ERROR] Read error for user ", "[INFO] WISP session ended for user "},
      {"bash", 22, "[SHELL] Error reading from client: ", "[SHELL] Bash session ended for user "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    auto secrets = Secrets(mnemonic_file_, c.user_index);
    ASSERT_TRUE(secrets) << secrets.error().Text();
    const std::string& user = secrets->user_identity;

    // Knock, then log in with legacy frames.
    auto knocked = Knock(knock_port_, *secrets, c.user_index, c.shell);
    ASSERT_TRUE(knocked) << knocked.error().Text();
    client::HandshakeOptions options;
    options.padding = "0";
    auto session = Connect(ssh_port_, *secrets, options);
    ASSERT_TRUE(session) << session.error().Text();
    ASSERT_EQ(session->result.padding, 0);
    client::Channel& channel = *session->channel;

    // The broken frame, then the end of our side.
    const uint8_t broken[] = {0x00, 0x40, 'a', 'b', 'c'};
    ASSERT_TRUE(session->conn->Write(std::span<const uint8_t>(broken)));
    ASSERT_TRUE(session->conn->CloseWrite());

    // The server ends the session and closes: we read to its end of stream.
    common::Error last("none");
    for (;;) {
      auto data = channel.ReadData();
      if (!data) {
        last = data.error();
        break;
      }
    }
    EXPECT_TRUE(last.Is(common::ErrorCode::kEndOfStream) || last.Is(common::ErrorCode::kReset))
        << last.Text();

    // The end record follows the close shortly.
    for (int i = 0; i < 600 && SessionEnds(user) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(SessionEnds(user), 1);

    // The log does not keep growing after the session ended.
    const size_t before = Lines(daemon_->Stderr());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string log = daemon_->Stderr();
    EXPECT_LT(Lines(log), before + 20);
    EXPECT_EQ(CountOf(log, c.error_line), 1u)
        << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(CountOf(log, c.end_line + user), 1u);
    EXPECT_TRUE(daemon_->Running());
  }
}

}  // namespace
}  // namespace e2e
