// The server start's TPM branches, in process, against a software TPM: a
// first run with the TPM enabled seals the master mnemonic into the
// bootstrap record; a restart without the master secret unseals it and
// serves a session; a record that asks for a disabled or missing TPM stops
// the start.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "audit/logger.h"
#include "common/conn.h"
#include "common/files.h"
#include "common/log.h"
#include "core/mnemonic.h"
#include "server/server.h"
#include "settings/settings.h"
#include "tools/client/derive.h"
#include "tools/client/protocol.h"
#include "tpm/swtpm_fixture.h"
#include "tpm/tpm.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int64_t kIndex = 1000;
constexpr char kSecret[] = "tpm-sealed secret";
constexpr char kPassphrase[] = "tpm passphrase";
constexpr int kUserIndex = 7;

class TPMServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    swtpm_ = new tpmtest::Swtpm();
    start_ = swtpm_->Start();
    dir_ = new tpmtest::TempDir();
    // The embedded shell looks for its help and banner files relative to the
    // working directory; keep them inside the scratch directory.
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_->path());
  }
  static void TearDownTestSuite() {
    tpm::SetTctiConfForTesting("");
    std::filesystem::current_path(old_cwd_);
    delete dir_;
    delete swtpm_;
  }
  void SetUp() override {
    ASSERT_TRUE(start_.has_value()) << start_.error().Text();
    tpm::SetTctiConfForTesting(swtpm_->Tcti());
  }

  static std::string ConfigDir() { return dir_->path() + "/config"; }
  static std::string RecordPath() { return ConfigDir() + "/bootstrap_0001000.json"; }

  // The seam points every connection at the software TPM; the device path
  // matters only while it is cleared.
  static std::shared_ptr<settings::Settings> WriteSettings(bool tpm_enabled,
                                                           std::string device_path = "") {
    auto s = std::make_shared<settings::Settings>(settings::generateDefaults());
    s->server.knock_port = "127.0.0.1:0";
    s->server.ssh_port = "127.0.0.1:0";
    s->tpm.enabled = tpm_enabled;
    s->tpm.device_path = std::move(device_path);
    // The background derivation of every allowed index then costs little.
    s->auth.allow_clients = {nlohmann::json(kUserIndex)};
    auto text = s->Marshal();
    EXPECT_TRUE(text.has_value());
    EXPECT_TRUE(common::MkdirAll(ConfigDir(), 0700).has_value());
    EXPECT_TRUE(common::WriteFileAtomic(ConfigDir() + "/settings.json", *text, 0600).has_value());
    return s;
  }

  static server::Config MakeConfig(std::shared_ptr<settings::Settings> s, audit::Logger* audit,
                                   std::string secret) {
    server::Config cfg;
    cfg.Settings = std::move(s);
    cfg.Audit = audit;
    cfg.ServerIndex = kIndex;
    cfg.Passphrase = secret.empty() ? "" : kPassphrase;
    cfg.MasterSecret = std::move(secret);
    cfg.ConfigDir = ConfigDir();
    return cfg;
  }

  std::unique_ptr<audit::Logger> NewAudit() {
    auto l = audit::Logger::NewLogger(dir_->path() + "/audit", "audit.log", "0600", 365, "");
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Text());
    return l ? std::move(*l) : nullptr;
  }

  static inline tpmtest::Swtpm* swtpm_ = nullptr;
  static inline common::Status start_;
  static inline tpmtest::TempDir* dir_ = nullptr;
  static inline std::filesystem::path old_cwd_;
};

uint16_t PortOf(const std::string& addr) {
  return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// Knocks, connects, authenticates and runs one command through the client
// library; returns what the session printed.
std::string RunSession(const server::Server& srv, const std::string& mnemonic,
                       const std::string& line) {
  auto words = client::SplitMnemonic(mnemonic);
  EXPECT_TRUE(words.has_value());
  if (!words) return "";
  auto secrets = client::DeriveSecrets(*words, static_cast<int>(kIndex), kUserIndex);
  EXPECT_TRUE(secrets.has_value());
  if (!secrets) return "";
  {
    auto conn = common::Dial("127.0.0.1", PortOf(srv.KnockAddr()), std::chrono::seconds(10));
    EXPECT_TRUE(conn.has_value());
    if (!conn) return "";
    (*conn)->SetReadTimeout(std::chrono::seconds(30));
    auto reply =
        client::Knock(**conn, {secrets->user_identity, kUserIndex, "", secrets->knock_values});
    EXPECT_TRUE(reply.has_value());
    if (!reply) return "";
    EXPECT_EQ(*reply, client::kKnockSuccess);
  }
  auto conn = common::Dial("127.0.0.1", PortOf(srv.SSHAddr()), std::chrono::seconds(10));
  EXPECT_TRUE(conn.has_value());
  if (!conn) return "";
  client::Channel channel(**conn, secrets->client_to_server.span(),
                          secrets->server_to_client.span());
  (*conn)->SetReadTimeout(std::chrono::seconds(60));
  auto hs = client::Handshake(channel, {secrets->user_identity, "", std::nullopt, std::nullopt});
  EXPECT_TRUE(hs.has_value()) << (hs ? "" : hs.error().Text());
  if (!hs) return "";
  (*conn)->SetReadTimeout(std::chrono::seconds(30));
  tpmtest::TempDir out_dir;
  const std::string out_path = out_dir.path() + "/out";
  int fd = ::open(out_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  auto st = client::RunCommand(channel, line, fd);
  ::close(fd);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text());
  auto out = common::ReadFile(out_path);
  return out ? *out : "";
}

TEST_F(TPMServerTest, FirstRunSealsAndRestartUnsealsAndServes) {
  auto settings = WriteSettings(true);
  auto audit = NewAudit();
  ASSERT_NE(audit, nullptr);

  // First run: the mnemonic goes into the TPM, not into share files.
  {
    auto srv = server::New(MakeConfig(settings, audit.get(), kSecret));
    ASSERT_TRUE(srv.has_value()) << srv.error().Text();
    (void)(*srv)->Shutdown(common::SteadyTime::clock::now() + std::chrono::seconds(10));
  }
  auto text = common::ReadFile(RecordPath());
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  auto record = nlohmann::json::parse(*text);
  EXPECT_FALSE(record.contains("master_mnemonic"));
  ASSERT_TRUE(record.contains("tpm_keys"));
  ASSERT_EQ(record["tpm_keys"].size(), 1u);
  EXPECT_EQ(record["tpm_keys"][0]["key_type"], "master_mnemonic");
  EXPECT_FALSE(std::filesystem::exists(ConfigDir() + "/.bootstrap_0001000"));

  // Restart without the secret: the mnemonic comes back from the TPM, after
  // the software TPM itself has been restarted on its state.
  swtpm_->Stop();
  ASSERT_TRUE(swtpm_->Start().has_value());
  tpm::SetTctiConfForTesting(swtpm_->Tcti());
  std::vector<std::string> log;
  std::mutex log_mu;
  {
    common::ScopedLogCapture capture([&](std::string_view l) {
      std::lock_guard lock(log_mu);
      log.emplace_back(l);
    });
    auto srv = server::New(MakeConfig(settings, audit.get(), ""));
    ASSERT_TRUE(srv.has_value()) << srv.error().Text();
    {
      std::lock_guard lock(log_mu);
      EXPECT_THAT(log, testing::Contains("🔐 Found TPM-sealed identity, unsealing master "
                                         "mnemonic..."));
      EXPECT_THAT(log, testing::Contains("✅ Successfully unsealed master mnemonic from TPM"));
    }
    auto mnemonic = core::DeriveBaseIdentityMnemonic(kSecret, kPassphrase);
    ASSERT_TRUE(mnemonic.has_value());
    std::string out = RunSession(**srv, *mnemonic, "echo served-after-unseal");
    EXPECT_THAT(out, HasSubstr("served-after-unseal"));
    (void)(*srv)->Shutdown(common::SteadyTime::clock::now() + std::chrono::seconds(10));
  }

  // The same record with the TPM disabled in the settings.
  WriteSettings(false);
  auto off = server::New(MakeConfig(settings, audit.get(), ""));
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().Text(), "TPM-sealed identity found but TPM is disabled in settings");

  // Enabled, but no TPM to be found, or a configured device that is absent.
  tpm::SetTctiConfForTesting("");
  if (tpm::DetectHardwareTPM().empty()) {
    WriteSettings(true);
    auto none = server::New(MakeConfig(settings, audit.get(), ""));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().Text(), "failed to get TPM device");
  }
  WriteSettings(true, "/nonexistent/tpm0");
  auto absent = server::New(MakeConfig(settings, audit.get(), ""));
  ASSERT_FALSE(absent.has_value());
  EXPECT_THAT(absent.error().Text(), StartsWith("failed to initialize TPM: "));
  EXPECT_THAT(absent.error().Text(), HasSubstr("/nonexistent/tpm0"));
  WriteSettings(true);

  // A software TPM with other seeds cannot load the sealed object.
  tpmtest::Swtpm other;
  ASSERT_TRUE(other.Start().has_value());
  tpm::SetTctiConfForTesting(other.Tcti());
  auto foreign = server::New(MakeConfig(settings, audit.get(), ""));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_THAT(foreign.error().Text(),
              StartsWith("failed to unseal master mnemonic from TPM: failed to load sealed key: "));
  EXPECT_TRUE(audit->Close().has_value());
}

}  // namespace
