// nirv-client as a whole: mnemonic file, knock, handshake and --command mode
// against a stand-in server on loopback built from the server's own session
// code and derivations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "common/conn.h"
#include "core/derivations.h"
#include "core/identity.h"
#include "session/encrypted_session.h"
#include "settings/settings.h"
#include "tools/client/codec.h"
#include "tools/client/derive.h"

namespace {

constexpr char kMnemonic[] = "abandon ability able about above absent absorb abstract absurd";
constexpr int kServerIndex = 1234567;
constexpr int kUserIndex = 7;

std::string Str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(NirvClient, CommandModeEndToEnd) {
  auto words = client::SplitMnemonic(kMnemonic);
  ASSERT_TRUE(words);
  auto pepper = core::DeriveServerPepper(*words, kServerIndex);
  auto knock_words = core::DeriveKnockWords(*words, kServerIndex, kUserIndex);
  auto keys = core::DeriveSessionKeys(*words, kServerIndex, kUserIndex);
  auto identity = core::DeriveUsernameFromIndex(*words, kUserIndex);
  ASSERT_TRUE(pepper && knock_words && keys && identity);
  std::string expected_knock = "USER:" + *identity + "\nUSER-INDEX:7\n";
  for (const auto& w : *knock_words) expected_knock += core::KnockValue(pepper->span(), w) + "\n";

  auto knock_listener = common::Listener::Listen("127.0.0.1:0");
  auto main_listener = common::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(knock_listener && main_listener);

  std::string knock_text, user, typed;
  std::jthread server([&] {
    {
      auto c = (*knock_listener)->Accept();
      ASSERT_TRUE(c);
      uint8_t buf[1024];
      for (;;) {
        auto n = (*c)->Read(buf);
        if (!n) break;
        knock_text.append(reinterpret_cast<char*>(buf), *n);
      }
      (void)(*c)->Write(std::string_view(knock_text == expected_knock ? "Authorization successful\n"
                                                                      : "Authorization failed\n"));
    }
    auto conn = (*main_listener)->Accept();
    ASSERT_TRUE(conn);
    auto settings = std::make_shared<const settings::Settings>(settings::generateDefaults());
    auto s = session::NewWithKeys(**conn, keys->client_to_server.span(),
                                  keys->server_to_client.span(), 0, settings);
    ASSERT_TRUE(s);
    auto& sess = **s;
    ASSERT_TRUE((*conn)->Write(std::string_view("SERVER_MODE:NIRV/2.0-PQ-HYBRID\n")));
    auto name = sess.ReadEncrypted(**conn);
    ASSERT_TRUE(name);
    user = Str(*name);
    ASSERT_TRUE(sess.ReadEncrypted(**conn));
    ASSERT_TRUE(sess.WriteEncrypted(**conn, "Authentication successful!\n"));
    ASSERT_TRUE(sess.ReadEncrypted(**conn));
    ASSERT_TRUE(sess.ReadEncrypted(**conn));
    sess.SetPaddingSize(1024);
    ASSERT_TRUE(sess.WriteEncrypted(
        **conn, "PROTOCOL_ACCEPTED:NIRV/2.0-PQ-HYBRID\nPADDING_ACCEPTED:1024\nREADY_FOR_SHELL\n"));
    // A shell's turns: a prompt, the command's echo and output, a prompt.
    uint8_t buf[4096];
    const auto read_until = [&](const std::string& end) {
      while (typed.find(end) == std::string::npos) {
        auto n = sess.ReadStream(**conn, buf);
        ASSERT_TRUE(n) << n.error().Text();
        typed.append(reinterpret_cast<char*>(buf), *n);
      }
    };
    ASSERT_TRUE(sess.WriteStream(**conn, client::View("$ ")));
    read_until("uptime\r");
    ASSERT_TRUE(sess.WriteStream(**conn, client::View("uptime\r\nresult: 42\r\n$ ")));
    read_until("exit\r");
    ASSERT_TRUE(sess.WriteStream(**conn, client::View("exit\r\n")));
    sess.Close();
  });

  const std::string dir = ::testing::TempDir();
  const std::string mnemonic_file = dir + "/nirv_client_mnemonic.txt";
  std::ofstream(mnemonic_file) << kMnemonic << "\n";
  // The client refuses a key file that others may read.
  ASSERT_EQ(::chmod(mnemonic_file.c_str(), 0600), 0);
  const std::string cmd = std::string(NIRV_BINARY_DIR) +
                          "/tools/client/nirv-client --host 127.0.0.1 --knock-port " +
                          std::to_string((*knock_listener)->Port()) + " --port " +
                          std::to_string((*main_listener)->Port()) +
                          " --server-index 1234567 --user-index 7 --mnemonic-file " +
                          mnemonic_file + " --command 'uptime' </dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  server.join();
  std::remove(mnemonic_file.c_str());

  EXPECT_EQ(knock_text, expected_knock);
  EXPECT_EQ(user, *identity);
  EXPECT_EQ(typed, "uptime\rexit\r");
  EXPECT_EQ(out, "$ uptime\r\nresult: 42\r\n$ exit\r\n");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(NirvClient, HelpDocumentsTheCommand) {
  const std::string cmd = std::string(NIRV_BINARY_DIR) + "/tools/client/nirv-client --help";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  for (const char* opt :
       {"--host", "--knock-port", "--port", "--server-index", "--user-index", "--mnemonic-file",
        "--user", "--shell", "--protocol", "--padding", "--command"}) {
    EXPECT_NE(out.find(opt), std::string::npos) << opt;
  }
}

}  // namespace
