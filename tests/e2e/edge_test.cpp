// Whole-daemon checks of the main port's edge forms: Unicode white space
// around the user name and the negotiation requests, the rounding line of a
// padding request beyond the stream layer's limit, and the text of a
// refused user name. One daemon (first run) serves the suite.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/daemon_suite.h"
#include "tools/client/derive.h"
#include "tools/client/protocol.h"

namespace e2e {
namespace {

constexpr int kUserIndex = 21;
constexpr char kNbsp[] = "\xc2\xa0";

class MainPortEdgeTest : public DaemonSuite<MainPortEdgeTest> {
 protected:
  static void SetUpTestSuite() {
    DaemonSuite::SetUpTestSuite();
    if (mnemonic_file_.empty()) return;
    auto secrets = Secrets(mnemonic_file_, kUserIndex);
    if (!secrets) return;
    secrets_ = new client::DerivedSecrets(std::move(*secrets));
    // One knock admits every connection of the suite.
    admitted_ = static_cast<bool>(Knock(knock_port_, *secrets_, kUserIndex));
  }
  static void TearDownTestSuite() {
    delete secrets_;
    DaemonSuite::TearDownTestSuite();
  }
  void SetUp() override {
    ASSERT_NE(secrets_, nullptr) << daemon_->Stderr();
    ASSERT_TRUE(admitted_) << daemon_->Stderr();
  }

  static common::Result<client::HandshakeResult> Handshake(client::HandshakeOptions o) {
    auto session = Connect(ssh_port_, *secrets_, std::move(o));
    if (!session) return common::Fail(session.error());
    return session->result;
  }

  static bool LogHas(const std::string& text) {
    return daemon_->WaitForLog(text, std::chrono::seconds(60));
  }

  static inline client::DerivedSecrets* secrets_ = nullptr;
  static inline bool admitted_ = false;
};

TEST_F(MainPortEdgeTest, UnicodeWhiteSpaceIsTrimmedLikeOnTheKnockPort) {
  client::HandshakeOptions o;
  o.user = kNbsp + secrets_->user_identity + "\xe3\x80\x80";  // U+00A0 ... U+3000
  o.protocol = std::string("pq-only") + kNbsp;
  o.padding = std::string("LEGACY") + kNbsp;
  auto hs = Handshake(o);
  ASSERT_TRUE(hs) << hs.error().Text() << daemon_->Stderr();
  EXPECT_EQ(hs->protocol, "NIRV/2.0-PQ-ONLY");
  EXPECT_EQ(hs->padding, 0);
  EXPECT_TRUE(LogHas("[AUTH] Received username: " + secrets_->user_identity + "\n"));
}

TEST_F(MainPortEdgeTest, PaddingBeyondTheLimitIsRoundedAndLoggedThenRefused) {
  client::HandshakeOptions o;
  o.padding = "70001";
  auto hs = Handshake(o);
  ASSERT_TRUE(hs) << hs.error().Text();
  EXPECT_EQ(hs->padding, 1024);
  EXPECT_TRUE(LogHas("[NEGOTIATE] Padding size 70001 rounded to 70016 for encryption alignment"));
  EXPECT_TRUE(LogHas("[NEGOTIATE] Padding size 70016 out of range, using configured size 1024"));
  // The reply's three lines stay on one log line.
  EXPECT_TRUE(
      LogHas("[NEGOTIATE] Sending response: \"PROTOCOL_ACCEPTED:NIRV/2.0-PQ-HYBRID\\n"
             "PADDING_ACCEPTED:1024\\nREADY_FOR_SHELL\"\n"))
      << daemon_->Stderr();
}

TEST_F(MainPortEdgeTest, RefusedUserNameNamesTheCauseOnce) {
  client::HandshakeOptions o;
  o.user = "bad/name";
  EXPECT_FALSE(Handshake(o));
  EXPECT_TRUE(LogHas("❌ Authentication failed for 127.0.0.1: invalid username: "))
      << daemon_->Stderr();
  EXPECT_EQ(daemon_->Stderr().find("invalid username: invalid username"), std::string::npos);
}

}  // namespace
}  // namespace e2e
