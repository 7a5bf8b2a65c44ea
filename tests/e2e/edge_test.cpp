// Whole-daemon checks of the main port's edge forms: Unicode white space
// around the user name and the negotiation requests, the rounding line of a
// padding request beyond the stream layer's limit, and the text of a
// refused user name. One daemon (first run) serves the suite.
#include <gtest/gtest.h>

#include <thread>

#include "common/conn.h"
#include "common/files.h"
#include "e2e/daemon.h"
#include "tools/client/derive.h"
#include "tools/client/protocol.h"

namespace e2e {
namespace {

constexpr int kUserIndex = 21;
constexpr char kNbsp[] = "\xc2\xa0";

class MainPortEdgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    keys_dir_ = new ScratchDir();
    knock_port_ = FreePort();
    ssh_port_ = FreePort();
    WriteSettings(dir_->path(), knock_port_, ssh_port_);
    daemon_ = new Daemon(dir_->path(), {"-index", std::to_string(kServerIndex), "-secret", kSecret,
                                        "-passphrase", kPassphrase});
    if (!daemon_->WaitReady(std::chrono::seconds(180))) return;
    const std::string mnemonic =
        WriteMnemonicFile(dir_->path() + "/config/nirv-server", keys_dir_->path());
    auto text = common::ReadFile(mnemonic);
    if (!text) return;
    auto words = client::SplitMnemonic(*text);
    if (!words) return;
    auto secrets = client::DeriveSecrets(*words, kServerIndex, kUserIndex);
    if (!secrets) return;
    secrets_ = new client::DerivedSecrets(std::move(*secrets));
    // One knock admits every connection of the suite.
    auto conn =
        common::Dial("127.0.0.1", static_cast<uint16_t>(knock_port_), std::chrono::seconds(10));
    if (!conn) return;
    (*conn)->SetReadTimeout(std::chrono::seconds(30));
    auto reply = client::Knock(**conn, client::KnockRequest{secrets_->user_identity, kUserIndex, "",
                                                            secrets_->knock_values});
    admitted_ = reply && *reply == client::kKnockSuccess;
  }
  static void TearDownTestSuite() {
    delete secrets_;
    delete daemon_;
    delete dir_;
    delete keys_dir_;
  }
  void SetUp() override {
    ASSERT_NE(secrets_, nullptr) << daemon_->Stderr();
    ASSERT_TRUE(admitted_) << daemon_->Stderr();
  }

  static common::Result<client::HandshakeResult> Handshake(client::HandshakeOptions o) {
    auto conn =
        common::Dial("127.0.0.1", static_cast<uint16_t>(ssh_port_), std::chrono::seconds(10));
    if (!conn) return common::Fail(conn.error());
    (*conn)->SetReadTimeout(std::chrono::seconds(60));
    client::Channel channel(**conn, secrets_->client_to_server.span(),
                            secrets_->server_to_client.span());
    if (o.user.empty()) o.user = secrets_->user_identity;
    return client::Handshake(channel, o);
  }

  static bool LogHas(const std::string& text) {
    return daemon_->WaitForLog(text, std::chrono::seconds(10));
  }

  static ScratchDir* dir_;
  static ScratchDir* keys_dir_;
  static Daemon* daemon_;
  static int knock_port_;
  static int ssh_port_;
  static client::DerivedSecrets* secrets_;
  static bool admitted_;
};

ScratchDir* MainPortEdgeTest::dir_ = nullptr;
ScratchDir* MainPortEdgeTest::keys_dir_ = nullptr;
Daemon* MainPortEdgeTest::daemon_ = nullptr;
int MainPortEdgeTest::knock_port_ = 0;
int MainPortEdgeTest::ssh_port_ = 0;
client::DerivedSecrets* MainPortEdgeTest::secrets_ = nullptr;
bool MainPortEdgeTest::admitted_ = false;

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
