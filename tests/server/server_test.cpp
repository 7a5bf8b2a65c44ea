// The server object in-process: start errors, a first run that sets an
// unreadable record aside, the canary check on an injected clock, a main
// port already in use, and both ways a shutdown can end.
//
// One first run (the costly derivation) serves the suite; the other servers
// restore from its share set, which derives nothing.
#include "server/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "audit/logger.h"
#include "common/conn.h"
#include "common/files.h"
#include "common/log.h"
#include "common/tasks.h"
#include "server/log_lines.h"
#include "settings/settings.h"

namespace server {
namespace {

namespace fs = std::filesystem;

constexpr int kIndex = 1000;
constexpr char kSecret[] = "in-process server secret";

std::string TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "nirv-server-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

std::shared_ptr<const settings::Settings> LoopbackSettings(const std::string& ssh_port) {
  auto s = settings::generateDefaults();
  s.server.knock_port = "127.0.0.1:0";
  s.server.ssh_port = ssh_port;
  // The background derivation of every allowed index then costs little.
  s.auth.allow_clients = {nlohmann::json(7)};
  return std::make_shared<const settings::Settings>(std::move(s));
}

uint16_t PortOf(const std::string& addr) {
  return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

std::vector<nlohmann::json> AuditEntries(const audit::Logger& logger) {
  std::vector<nlohmann::json> out;
  std::ifstream in(logger.path());
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(j["entry"]);
  }
  return out;
}

// Threads of this process now.
// The ids of the process's threads. Other threads (a connection of an earlier
// test finishing its work, a sanitizer's own) may end meanwhile, so checks
// compare sets of ids, not counts.
std::set<std::string> ThreadIds() {
  std::set<std::string> ids;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    ids.insert(e.path().filename().string());
  }
  return ids;
}

// The threads that exist now and did not exist in `before`.
std::set<std::string> ThreadsBeyond(const std::set<std::string>& before) {
  std::set<std::string> extra;
  for (const auto& id : ThreadIds()) {
    if (!before.contains(id)) extra.insert(id);
  }
  return extra;
}

// Waits (generously) until no thread is left beyond `before`: a joined thread
// may stay listed for a moment after its join returned.
bool NoThreadBeyond(const std::set<std::string>& before) {
  for (int i = 0; i < 2000; ++i) {
    if (ThreadsBeyond(before).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ThreadsBeyond(before).empty();
}

int CountEvents(const audit::Logger& logger, const std::string& event) {
  int n = 0;
  for (const auto& e : AuditEntries(logger)) {
    if (e["fields"].is_object() && e["fields"].value("event", "") == event) ++n;
  }
  return n;
}

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(TempDir());
    config_dir_ = new std::string(*dir_ + "/config");
    ASSERT_TRUE(common::MkdirAll(*config_dir_, 0700));
    // A damaged record: the first run must keep it under a dated name.
    ASSERT_TRUE(
        common::WriteFileAtomic(*config_dir_ + "/bootstrap_0001000.json", "{damaged", 0600));
    auto logger = audit::Logger::NewLogger(*dir_ + "/log", "audit.log", "0600", 365, "");
    ASSERT_TRUE(logger) << logger.error().Text();
    audit_ = logger->release();
    clock_ = new common::FakeClock();
    auto srv = New(Start("127.0.0.1:0", kSecret), Options{.clock = clock_});
    ASSERT_TRUE(srv) << srv.error().Text();
    server_ = srv->release();
    init_events_ = CountEvents(*audit_, "SERVER_INIT");
  }
  static void TearDownTestSuite() {
    delete server_;
    if (audit_ != nullptr) (void)audit_->Close();
    delete audit_;
    delete clock_;
    std::error_code ec;
    if (dir_ != nullptr) fs::remove_all(*dir_, ec);
    delete dir_;
    delete config_dir_;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  static Config Start(const std::string& ssh_port, std::string secret = "") {
    Config c;
    c.Settings = LoopbackSettings(ssh_port);
    c.Audit = audit_;
    c.ServerIndex = kIndex;
    c.MasterSecret = std::move(secret);
    c.Passphrase = "pp";
    c.ConfigDir = *config_dir_;
    return c;
  }

  static std::string* dir_;
  static std::string* config_dir_;
  static audit::Logger* audit_;
  static common::FakeClock* clock_;
  static Server* server_;
  static int init_events_;  // SERVER_INIT records right after the shared first run
};

std::string* ServerTest::dir_ = nullptr;
std::string* ServerTest::config_dir_ = nullptr;
audit::Logger* ServerTest::audit_ = nullptr;
common::FakeClock* ServerTest::clock_ = nullptr;
Server* ServerTest::server_ = nullptr;
int ServerTest::init_events_ = 0;

TEST_F(ServerTest, FirstRunSetsTheUnreadableRecordAsideAndStoresShares) {
  EXPECT_FALSE(fs::exists(*config_dir_ + "/bootstrap_0001000.json"));
  int set_aside = 0;
  for (const auto& e : fs::directory_iterator(*config_dir_)) {
    if (e.path().filename().string().starts_with("bootstrap_0001000.json.unreadable-")) {
      ++set_aside;
      EXPECT_EQ(common::ReadFile(e.path().string()).value_or(""), "{damaged");
    }
  }
  EXPECT_EQ(set_aside, 1);
  EXPECT_TRUE(fs::exists(*config_dir_ + "/.bootstrap_0001000/bootstrap_0001000.json"));
  EXPECT_EQ(init_events_, 1);
}

TEST_F(ServerTest, CanaryCheckRunsEveryFiveMinutesAndReportsDamage) {
  LogLines log;
  clock_->Advance(std::chrono::minutes(4));
  EXPECT_EQ(CountEvents(*audit_, "KEY_INTEGRITY_CHECK"), 0);
  clock_->Advance(std::chrono::minutes(1));
  EXPECT_EQ(CountEvents(*audit_, "KEY_INTEGRITY_CHECK"), 1);
  EXPECT_NE(log.Text().find("✅ Key integrity check passed - canaries intact"), std::string::npos);

  auto mapping = server_->IdentityForTesting()
                     ->MutableDilithiumPrivateKeyBufferForTesting()
                     ->MappingForTesting();
  ASSERT_FALSE(mapping.empty());
  mapping[0] ^= 0xff;
  clock_->Advance(std::chrono::minutes(5));
  mapping[0] ^= 0xff;
  EXPECT_EQ(CountEvents(*audit_, "KEY_CORRUPTION_DETECTED"), 1);
  EXPECT_NE(log.Text().find("❌ CRITICAL: Key integrity check failed: Dilithium key"),
            std::string::npos);
  // The server goes on serving.
  auto conn = common::Dial("127.0.0.1", PortOf(server_->SSHAddr()), std::chrono::seconds(5));
  EXPECT_TRUE(conn);
}

TEST_F(ServerTest, StartErrors) {
  struct Case {
    std::string name;
    int64_t index;
    std::string secret;
    std::string config_dir;  // empty: a fresh one
    std::string record;      // written as bootstrap_%07d.json when not empty
    std::string want_prefix;
  };
  const Case cases[] = {
      {"index zero", 0, kSecret, "", "", "server index required for stateless mode"},
      {"index below range", 999, kSecret, "", "", "server index must be between 1000 and 9999999"},
      {"short secret", 1000, "7-bytes", "", "", "master secret must be at least 8 bytes"},
      {"record of another index", 1000, "", "", R"({"server_index":1001,"fingerprint":"x"})",
       "bootstrap record holds server index 1001, not the requested 1000"},
      {"mnemonic that does not re-derive the fingerprint", 1000, "", "",
       R"({"server_index":1000,"fingerprint":"x","master_mnemonic":)"
       R"("abandon ability able about above absent absorb abstract absurd"})",
       "restored master mnemonic rejected: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = TempDir();
    if (!c.record.empty()) {
      ASSERT_TRUE(common::WriteFileAtomic(dir + "/bootstrap_" + std::string("0001000") + ".json",
                                          c.record, 0600));
    }
    Config cfg = Start("127.0.0.1:0", c.secret);
    cfg.ServerIndex = c.index;
    cfg.ConfigDir = dir;
    auto srv = New(std::move(cfg));
    ASSERT_FALSE(srv);
    EXPECT_TRUE(srv.error().Text().starts_with(c.want_prefix)) << srv.error().Text();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

// Each thread the start needs, refused in turn from the first to the last:
// the start fails with an error that names the thread, leaves no thread of
// its own behind, and pairs an audited start with an audited stop. The first
// number of threads that suffices gives a serving server.
TEST_F(ServerTest, EveryThreadTheStartNeedsMayBeRefused) {
  int allowed = 0;
  std::unique_ptr<Server> served;
  for (; allowed < 64 && !served; ++allowed) {
    SCOPED_TRACE(allowed);
    const int inits = CountEvents(*audit_, "SERVER_INIT");
    const int stops = CountEvents(*audit_, "SERVER_SHUTDOWN");
    LogLines log;
    const auto before = ThreadIds();
    common::LimitThreadStartsForTesting(allowed);
    auto srv = New(Start("127.0.0.1:0"));
    common::LimitThreadStartsForTesting(-1);
    if (srv) {
      served = std::move(*srv);
      break;
    }
    EXPECT_NE(srv.error().Text().find("cannot start the "), std::string::npos)
        << srv.error().Text();
    EXPECT_TRUE(NoThreadBeyond(before)) << ThreadsBeyond(before).size() << " threads left behind";
    EXPECT_EQ(CountEvents(*audit_, "SERVER_SHUTDOWN") - stops,
              CountEvents(*audit_, "SERVER_INIT") - inits);
    if (CountEvents(*audit_, "SERVER_INIT") > inits) {
      const auto entries = AuditEntries(*audit_);
      EXPECT_EQ(entries.back()["fields"].value("details", ""),
                "start failed: " + srv.error().Text());
    }
    // Nothing claims the main port that nobody serves.
    EXPECT_EQ(log.Text().find("SSH server listening"), std::string::npos) << log.Text();
  }
  ASSERT_NE(served, nullptr);
  // The server's timer, the timers of four of its parts, two accept loops.
  EXPECT_GE(allowed, 7);
  ASSERT_TRUE(served->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

// A port in use is named once, by its own listener, and the banner before
// the failure shows no port; a start that binds port 0 shows the port bound.
TEST_F(ServerTest, PortInUseNamesItsListenerOnce) {
  struct Case {
    const char* name;
    std::string knock, ssh;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"main port", "127.0.0.1:0", server_->SSHAddr(),
       "failed to start SSH server: listen tcp " + server_->SSHAddr() + ": "},
      {"knock port", server_->KnockAddr(), "127.0.0.1:0",
       "failed to start knock server: listen tcp " + server_->KnockAddr() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    Config cfg = Start(c.ssh);
    auto s = settings::generateDefaults();
    s.server.knock_port = c.knock;
    s.server.ssh_port = c.ssh;
    cfg.Settings = std::make_shared<const settings::Settings>(std::move(s));
    auto srv = New(std::move(cfg));
    ASSERT_FALSE(srv);
    EXPECT_TRUE(srv.error().Text().starts_with(c.prefix)) << srv.error().Text();
    EXPECT_TRUE(srv.error().Text().ends_with("address already in use")) << srv.error().Text();
    EXPECT_EQ(log.Text().find("ALWAYS OPEN"), std::string::npos) << log.Text();
    // That start restored the identity from the share set.
    EXPECT_NE(
        log.Text().find("✅ Reconstructed identity from hidden Shamir shares for index 0001000"),
        std::string::npos);
  }
  LogLines log;
  auto srv = New(Start("127.0.0.1:0"));
  ASSERT_TRUE(srv) << srv.error().Text();
  const std::string knock = "127.0.0.1:" + std::to_string(PortOf((*srv)->KnockAddr()));
  const std::string ssh = "127.0.0.1:" + std::to_string(PortOf((*srv)->SSHAddr()));
  for (const std::string& line :
       {"📡 Starting NIRV Server on knock port " + knock + "\n",
        "🔓 SSH port " + ssh + " is ALWAYS OPEN - access controlled by user index\n",
        "📡 Knock server listening on " + knock + "\n",
        "🔓 SSH server listening on " + ssh + " (always open)\n"}) {
    EXPECT_NE(log.Text().find(line), std::string::npos) << line << log.Text();
  }
  ASSERT_TRUE((*srv)->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

TEST_F(ServerTest, ShutdownPastItsDeadlineStillWipesAndAudits) {
  auto srv = New(Start("127.0.0.1:0"));
  ASSERT_TRUE(srv) << srv.error().Text();
  // A knock connection that sends nothing keeps its task busy.
  const std::string knock = (*srv)->KnockAddr();
  auto idle = common::Dial("127.0.0.1", PortOf(knock), std::chrono::seconds(5));
  ASSERT_TRUE(idle);
  LogLines log;
  // Once the knock reader holds the connection, shutdown has to wait for it
  // (a request's lines are logged only once it is decided).
  ASSERT_TRUE((*idle)->Write(std::string_view("USER-INDEX:7\n")));
  for (int i = 0; i < 6000 && (*srv)->KnockConnectionsForTesting() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ((*srv)->KnockConnectionsForTesting(), 1u);
  const int before = CountEvents(*audit_, "SERVER_SHUTDOWN");
  ASSERT_TRUE((*srv)->Shutdown(std::chrono::steady_clock::now() + std::chrono::milliseconds(200)));
  EXPECT_TRUE((*srv)->ShutdownTimedOut());
  EXPECT_NE(log.Text().find("⚠️  Shutdown timeout reached"), std::string::npos);
  EXPECT_EQ((*srv)->IdentityForTesting()->DilithiumPrivateKeyBuffer(), nullptr);
  EXPECT_EQ(CountEvents(*audit_, "SERVER_SHUTDOWN"), before + 1);
  // The task ends once its client goes; destroying the server joins it.
  (*idle)->Close();
  srv->reset();
}

// An idle server (restored from the shared first run's shares) stops well
// within its deadline.
TEST_F(ServerTest, IdleShutdownFinishesEveryTask) {
  auto srv = New(Start("127.0.0.1:0"));
  ASSERT_TRUE(srv) << srv.error().Text();
  LogLines log;
  const int before = CountEvents(*audit_, "SERVER_SHUTDOWN");
  ASSERT_TRUE((*srv)->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_FALSE((*srv)->ShutdownTimedOut());
  const std::string text = log.Text();
  const size_t begin = text.find("🛑 Shutting down server...");
  const size_t canary = text.find("Stopping canary verification");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(canary, std::string::npos);
  EXPECT_LT(begin, canary);
  EXPECT_NE(text.find("✅ All server tasks have finished"), std::string::npos);
  EXPECT_EQ(text.find("Shutdown timeout reached"), std::string::npos);
  // This server's own record, not one an earlier test left.
  EXPECT_EQ(CountEvents(*audit_, "SERVER_SHUTDOWN"), before + 1);
}

// Port 0 asks the system for a port: the listening lines name the one it
// chose, in the configured address's form, so that the port can be dialled.
TEST_F(ServerTest, ListeningLinesNameThePortsTheSystemChose) {
  LogLines log;
  auto srv = New(Start("127.0.0.1:0"));
  ASSERT_TRUE(srv) << srv.error().Text();
  const std::string text = log.Text();
  const struct {
    std::string head;
    std::string tail;
  } lines[] = {
      {"📡 Knock server listening on 127.0.0.1:", "\n"},
      {"🔓 SSH server listening on 127.0.0.1:", " (always open)\n"},
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l.head);
    const size_t at = text.find(l.head);
    ASSERT_NE(at, std::string::npos) << text;
    const size_t from = at + l.head.size();
    const size_t end = text.find(l.tail, from);
    ASSERT_NE(end, std::string::npos) << text;
    const std::string port = text.substr(from, end - from);
    ASSERT_FALSE(port.empty());
    ASSERT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << port;
    ASSERT_NE(std::stoi(port), 0);
    auto conn =
        common::Dial("127.0.0.1", static_cast<uint16_t>(std::stoi(port)), std::chrono::seconds(5));
    EXPECT_TRUE(conn) << port;
  }
  ASSERT_TRUE((*srv)->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

}  // namespace
}  // namespace server
