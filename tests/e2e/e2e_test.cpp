// Whole-daemon tests: the real nirv-server in a scratch directory on
// loopback ports, driven by the real nirv-client and the client library.
//
// One server (first run, index 1000) serves the whole suite; the tests run
// in the order written, since everything the server keeps per client is
// keyed by the one address 127.0.0.1: the "no knock" case must come before
// the first knock, and the last test stops and restarts the server. Each
// knock uses a user index of its own, so no knock is a replay of another.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/conn.h"
#include "common/files.h"
#include "e2e/daemon.h"
#include "tools/client/derive.h"
#include "tools/client/protocol.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

class DaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    keys_dir_ = new ScratchDir();
    knock_port_ = FreePort();
    ssh_port_ = FreePort();
    WriteSettings(dir_->path(), knock_port_, ssh_port_);
    ::close(::open((dir_->path() + "/marker-e2e.txt").c_str(), O_CREAT | O_WRONLY, 0644));
    daemon_ = new Daemon(dir_->path(), {"-index", std::to_string(kServerIndex), "-secret", kSecret,
                                        "-passphrase", kPassphrase});
    ready_ = daemon_->WaitReady(std::chrono::seconds(180));
    // Kept apart: a later test restarts the daemon.
    first_run_stderr_ = daemon_->Stderr();
    if (ready_) mnemonic_file_ = WriteMnemonicFile(ConfigDir(), keys_dir_->path());
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete dir_;
    delete keys_dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(ready_) << daemon_->Stderr();
    ASSERT_FALSE(mnemonic_file_.empty());
  }

  static std::string ConfigDir() { return dir_->path() + "/config/nirv-server"; }
  static std::string ShareDir() { return ConfigDir() + "/.bootstrap_0001000"; }

  static ClientRun Client(int user_index, std::vector<std::string> extra) {
    return RunClient(keys_dir_->path(), knock_port_, ssh_port_, user_index, mnemonic_file_, extra);
  }

  // The parsed records of the audit log.
  static std::vector<nlohmann::json> AuditEntries() { return e2e::AuditEntries(dir_->path()); }

  static std::string Fingerprint(const std::string& log) {
    const std::string label = "Server fingerprint: ";
    const size_t at = log.find(label);
    if (at == std::string::npos) return {};
    const size_t begin = at + label.size();
    return log.substr(begin, log.find_first_of(" \n", begin) - begin);
  }

  static ScratchDir* dir_;
  static ScratchDir* keys_dir_;
  static Daemon* daemon_;
  static int knock_port_;
  static int ssh_port_;
  static bool ready_;
  static std::string mnemonic_file_;
  static std::string first_run_stderr_;  // standard error up to the first run's readiness
};

ScratchDir* DaemonTest::dir_ = nullptr;
ScratchDir* DaemonTest::keys_dir_ = nullptr;
Daemon* DaemonTest::daemon_ = nullptr;
int DaemonTest::knock_port_ = 0;
int DaemonTest::ssh_port_ = 0;
bool DaemonTest::ready_ = false;
std::string DaemonTest::mnemonic_file_;
std::string DaemonTest::first_run_stderr_;

common::Status Send(Session& s, const std::string& text) {
  return s.channel->WriteData(
      client::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Reads session output until `needle` appears or the read deadline passes.
std::string ReadUntil(Session& s, const std::string& needle) {
  std::string seen;
  while (seen.find(needle) == std::string::npos) {
    auto data = s.channel->ReadData();
    if (!data) break;
    seen.append(data->begin(), data->end());
  }
  return seen;
}

TEST_F(DaemonTest, MainPortWithoutKnockClosesWithoutAByte) {
  // From 127.0.0.2, an address no other test knocks from, so the outcome does
  // not depend on which tests ran before.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  common::Conn conn(fd);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(0x7f000002);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(static_cast<uint16_t>(ssh_port_));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  conn.SetReadTimeout(std::chrono::seconds(20));
  uint8_t b;
  auto n = conn.Read(std::span<uint8_t>(&b, 1));
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(common::ErrorCode::kEndOfStream) ||
              n.error().Is(common::ErrorCode::kReset))
      << n.error().Text();
}

TEST_F(DaemonTest, FirstRunStoresNineSharesAndARecordWithoutTheMnemonic) {
  int shares = 0;
  for (const auto& e : fs::directory_iterator(ShareDir())) {
    if (e.path().filename().string().starts_with(".bootstrap_0001000.json.share")) ++shares;
  }
  EXPECT_EQ(shares, 9);
  auto record = nlohmann::json::parse(Slurp(ShareDir() + "/bootstrap_0001000.json"));
  EXPECT_FALSE(record.contains("master_mnemonic"));
  EXPECT_EQ(record["server_index"], 1000);
  EXPECT_EQ(record["fingerprint"], Fingerprint(first_run_stderr_));
  EXPECT_FALSE(fs::exists(ConfigDir() + "/bootstrap_0001000.json"));
  EXPECT_NE(first_run_stderr_.find("Successfully saved master mnemonic as 9 hidden shares"),
            std::string::npos);
}

TEST_F(DaemonTest, EmbeddedShellRunsEchoAndAnAllowedCommand) {
  auto echo = Client(1, {"--command", "echo hello-from-e2e"});
  EXPECT_EQ(echo.code, 0) << echo.err;
  EXPECT_NE(echo.out.find("hello-from-e2e"), std::string::npos) << echo.out;

  auto ls = Client(2, {"--command", "ls"});
  EXPECT_EQ(ls.code, 0) << ls.err;
  EXPECT_NE(ls.out.find("marker-e2e.txt"), std::string::npos) << ls.out;
}

TEST_F(DaemonTest, BashShellRunsACommand) {
  auto secrets = Secrets(mnemonic_file_, 3);
  ASSERT_TRUE(secrets);
  ASSERT_TRUE(Knock(knock_port_, *secrets, 3, "bash"));
  auto s = Connect(ssh_port_, *secrets, {});
  ASSERT_TRUE(s) << s.error().Text();
  // A whole line is judged by the bridge's allow list; echo is on it.
  ASSERT_TRUE(Send(*s, "echo $((6*7))-bash\r"));
  EXPECT_NE(ReadUntil(*s, "42-bash").find("42-bash"), std::string::npos);
  ASSERT_TRUE(Send(*s, "echo token=[$ZRK41_TOKEN]\r"));
  const std::string shown = ReadUntil(*s, "token=[]");
  EXPECT_NE(shown.find("token=[]"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(kDaemonToken), std::string::npos);
  // Ctrl-D alone ends bash and with it the session.
  ASSERT_TRUE(Send(*s, "\x04"));
  auto data = s->channel->ReadData();
  while (data) data = s->channel->ReadData();
  EXPECT_TRUE(data.error().Is(common::ErrorCode::kEndOfStream)) << data.error().Text();
}

TEST_F(DaemonTest, NegotiationTable) {
  auto secrets = Secrets(mnemonic_file_, 4);
  ASSERT_TRUE(secrets) << secrets.error().Text();
  ASSERT_TRUE(Knock(knock_port_, *secrets, 4));
  struct Case {
    std::optional<std::string> protocol, padding;
    std::string want_mode;
    int64_t want_padding;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "NIRV/2.0-PQ-HYBRID", 1024},
      {"pq-only", std::nullopt, "NIRV/2.0-PQ-ONLY", 1024},
      {"PQ-HYBRID", "LEGACY", "NIRV/2.0-PQ-HYBRID", 0},
      {"Hybrid", "100", "NIRV/2.0-PQ-HYBRID", 112},
      {std::nullopt, " 64", "NIRV/2.0-PQ-HYBRID", 64},
      {std::nullopt, "0", "NIRV/2.0-PQ-HYBRID", 0},
      {std::nullopt, "70000", "NIRV/2.0-PQ-HYBRID", 1024},
      {std::nullopt, "-5", "NIRV/2.0-PQ-HYBRID", 1024},
      {std::nullopt, "8", "NIRV/2.0-PQ-HYBRID", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol.value_or("-") + " / " + c.padding.value_or("-"));
    client::HandshakeOptions o;
    o.protocol = c.protocol;
    o.padding = c.padding;
    auto s = Connect(ssh_port_, *secrets, o);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->result.server_mode, "NIRV/2.0-PQ-HYBRID");
    EXPECT_EQ(s->result.protocol, c.want_mode);
    EXPECT_EQ(s->result.padding, c.want_padding);
    // The stream works with the accepted size: the shell's output arrives.
    EXPECT_FALSE(ReadUntil(*s, "\n").empty());
  }
}

TEST_F(DaemonTest, TwoConnectionsAfterOneKnock) {
  auto secrets = Secrets(mnemonic_file_, 5);
  ASSERT_TRUE(secrets);
  ASSERT_TRUE(Knock(knock_port_, *secrets, 5));
  auto a = Connect(ssh_port_, *secrets, {});
  ASSERT_TRUE(a) << a.error().Text();
  auto b = Connect(ssh_port_, *secrets, {});
  ASSERT_TRUE(b) << b.error().Text();
  for (auto* s : {&*a, &*b}) {
    ASSERT_TRUE(Send(*s, "echo both-alive\r"));
    EXPECT_NE(ReadUntil(*s, "both-alive\r\n").find("both-alive\r\n"), std::string::npos);
  }
}

TEST_F(DaemonTest, InvalidMainPortUserNameClosesAndIsAudited) {
  auto secrets = Secrets(mnemonic_file_, 10);
  ASSERT_TRUE(secrets);
  ASSERT_TRUE(Knock(knock_port_, *secrets, 10));
  client::HandshakeOptions o;
  o.user = "../../etc/evil";
  auto s = Connect(ssh_port_, *secrets, o);
  ASSERT_FALSE(s);
  bool audited = false;
  for (int i = 0; i < 600 && !audited; ++i) {
    for (const auto& e : AuditEntries()) {
      if (e["event_type"] == "AUTH" && e["fields"]["reason"] == "invalid_username" &&
          e["fields"]["success"] == "false") {
        audited = true;
      }
    }
    if (!audited) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(audited);
}

TEST_F(DaemonTest, SessionRecordsCarryByteCounts) {
  auto secrets = Secrets(mnemonic_file_, 6);
  ASSERT_TRUE(secrets);
  auto run = Client(6, {"--command", "echo counted"});
  ASSERT_EQ(run.code, 0) << run.err;
  // The end record is written after the client has seen the end of stream.
  nlohmann::json start, end;
  for (int i = 0; i < 600 && end.is_null(); ++i) {
    for (const auto& e : AuditEntries()) {
      const auto& f = e["fields"];
      if (e["event_type"] == "SESSION_START" && f["username"] == secrets->user_identity) start = e;
      if (e["event_type"] == "SESSION_END" && !start.is_null() &&
          f["sessionID"] == start["fields"]["sessionID"]) {
        end = e;
      }
    }
    if (end.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(end.is_null());
  EXPECT_EQ(end["fields"]["ip"], "127.0.0.1");
  EXPECT_EQ(end["fields"]["username"], secrets->user_identity);
  EXPECT_GT(std::stoull(end["fields"]["bytes_in"].get<std::string>()), 0u);
  EXPECT_GT(std::stoull(end["fields"]["bytes_out"].get<std::string>()), 0u);
}

// Last: stops the shared server with a live session, verifies the audit log
// and restarts without the secret.
TEST_F(DaemonTest, StopsWithALiveSessionAndRestartsWithoutTheSecret) {
  const std::string first_fingerprint = Fingerprint(daemon_->Stderr());
  ASSERT_FALSE(first_fingerprint.empty());

  auto secrets = Secrets(mnemonic_file_, 7);
  ASSERT_TRUE(secrets);
  ASSERT_TRUE(Knock(knock_port_, *secrets, 7));
  auto live = Connect(ssh_port_, *secrets, {});
  ASSERT_TRUE(live) << live.error().Text();
  EXPECT_FALSE(ReadUntil(*live, "\n").empty());

  daemon_->Signal(SIGTERM);
  auto status = daemon_->WaitExit(std::chrono::seconds(40));
  ASSERT_TRUE(status) << "server did not stop";
  EXPECT_TRUE(status->Success()) << status->String();
  const std::string log = daemon_->Stderr();
  EXPECT_NE(log.find("All server tasks have finished"), std::string::npos) << log;
  EXPECT_EQ(log.find("Shutdown timeout reached"), std::string::npos);
  EXPECT_NE(log.find("✅ Server stopped"), std::string::npos);
  // The live session was closed by the shutdown.
  auto after = live->channel->ReadData();
  while (after) after = live->channel->ReadData();

  common::SpawnOptions verifier;
  verifier.program = "/usr/bin/python3";
  verifier.args = {"python3", std::string(NIRV_SOURCE_DIR) + "/tools/audit_verify.py",
                   dir_->path() + "/log/nirv"};
  verifier.env = {"PATH=/usr/bin:/bin"};
  auto verify = common::CaptureOutput(verifier);
  EXPECT_TRUE(verify) << (verify ? "" : verify.error().Text());
  bool saw_shutdown = false;
  for (const auto& e : AuditEntries()) {
    if (e["event_type"] == "SYSTEM" && e["fields"]["event"] == "SERVER_SHUTDOWN") {
      saw_shutdown = true;
    }
  }
  EXPECT_TRUE(saw_shutdown);

  // Restart: no secret, no passphrase, no prompt.
  delete daemon_;
  daemon_ = new Daemon(dir_->path(), {"-index", std::to_string(kServerIndex)});
  ASSERT_TRUE(daemon_->WaitReady(std::chrono::seconds(120))) << daemon_->Stderr();
  EXPECT_EQ(Fingerprint(daemon_->Stderr()), first_fingerprint);
  auto echo = Client(8, {"--command", "echo served-again"});
  EXPECT_EQ(echo.code, 0) << echo.err;
  EXPECT_NE(echo.out.find("served-again"), std::string::npos) << echo.out;
}

// Start failures that need no derivation, each in a directory of its own.
TEST(DaemonStartErrors, IndexSecretAndRecordErrors) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool foreign_record;
    std::string want;
    int code;  // 2: a mistake on the command line, shown with the usage
  };
  const Case cases[] = {
      {"index below range", {"-index", "999"}, false, "Server index must be between", 2},
      {"index above range", {"-index", "10000000"}, false, "Server index must be between", 2},
      {"short secret",
       {"-index", "1000", "-secret", "7-bytes", "-passphrase", "x"},
       false,
       "Master secret must be at least 8 bytes",
       1},
      {"record of another index",
       {"-index", "1001"},
       true,
       "bootstrap record holds server index",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteSettings(dir.path(), FreePort(), FreePort());
    if (c.foreign_record) {
      // A readable record stored under 1001 that belongs to index 1000.
      ASSERT_TRUE(common::WriteFileAtomic(
          dir.path() + "/config/nirv-server/bootstrap_0001001.json",
          R"({"server_id":"x","server_index":1000,"fingerprint":"x","pepper":null})", 0600));
    }
    Daemon d(dir.path(), c.args);
    auto st = d.WaitExit(std::chrono::seconds(60));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Code(), c.code);
    EXPECT_NE(d.Stderr().find(c.want), std::string::npos) << d.Stderr();
    EXPECT_EQ(d.Stderr().find("Usage of ") != std::string::npos, c.code == 2) << d.Stderr();
  }
}

}  // namespace
}  // namespace e2e
