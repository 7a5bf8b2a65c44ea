// The audit log's outside connections and file modes on a whole daemon: a
// syslog collector that hangs or cannot be used, a log_permissions value
// that would lock the daemon out, and a daemon that does not run as root
// starting over an audit log whose mode an earlier run left at 0000.
//
// One first run (index 1000) makes a template directory; each test starts
// a daemon of its own on a copy of it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/daemon.h"
#include "e2e/daemon_suite.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr auto kStartLimit = std::chrono::seconds(180);
constexpr auto kStopLimit = std::chrono::seconds(30);
const char kAuditDir[] = "log/nirv";

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

// A TCP collector on 127.0.0.1 that has hung: it never accepts, and its
// accept queue is full once the daemon's connection sits in it.
class HungCollector {
 public:
  HungCollector() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 2048;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 0);
  }
  ~HungCollector() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class SyslogAuditTest : public FirstRunCopySuite {
 protected:
  void WriteSettingsWith(const std::string& syslog_server,
                         const std::string& log_permissions = "0600") {
    settings::Settings s = TestSettings(knock_port_, ssh_port_);
    s.audit.syslog_server = syslog_server;
    s.audit.log_permissions = log_permissions;
    WriteSettingsFile(dir_.path(), s);
  }

  std::string Audit(const std::string& name) const {
    return dir_ / (std::string(kAuditDir) + "/" + name);
  }

  void ExpectOrderlyStop(Daemon& d) {
    d.Signal(SIGTERM);
    auto st = d.WaitExit(kStopLimit);
    ASSERT_TRUE(st.has_value()) << "the daemon did not stop: " << d.Stderr();
    EXPECT_TRUE(st->Success()) << st->String() << "\n" << d.Stderr();
    auto entries = AuditEntries(dir_.path());
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back()["fields"]["event"], "SERVER_SHUTDOWN");
    std::string why;
    EXPECT_TRUE(AuditVerifies(dir_ / kAuditDir, &why)) << why;
  }
};

// Forwarding to a collector that never accepts: the daemon forwards (the
// connection sits in the collector's queue), a real login gets in, and a
// stop signal ends the daemon in order with every record in the chain.
TEST_F(SyslogAuditTest, HungCollectorDelaysNeitherLoginNorStop) {
  HungCollector collector;
  const std::string target = "tcp://127.0.0.1:" + std::to_string(collector.port());
  WriteSettingsWith(target);
  Daemon d(dir_.path(), {"-index", std::to_string(kServerIndex)});
  ASSERT_TRUE(d.WaitReady(kStartLimit)) << d.Stderr();
  // The forwarder thread connects; the start does not wait for it.
  const std::string enabled = "✅ Syslog forwarding enabled to " + target;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (d.Stdout().find(enabled) == std::string::npos &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(d.Stdout().find(enabled), std::string::npos) << d.Stdout() << d.Stderr();

  auto run = RunClient(dir_.path(), knock_port_, ssh_port_, 21, mnemonic_file_,
                       {"--command", "echo forwarded-ok"});
  EXPECT_EQ(run.code, 0) << run.err << d.Stderr();
  EXPECT_NE(run.out.find("forwarded-ok"), std::string::npos) << run.out;
  ExpectOrderlyStop(d);
  bool session = false;
  for (const auto& e : AuditEntries(dir_.path())) session |= e["event_type"] == "SESSION_START";
  EXPECT_TRUE(session);
}

// A syslog_server value that cannot be used (nothing listens there, no
// port, a network the system does not know) does not stop the start: the
// two warning lines, then the daemon runs with local logging only.
TEST_F(SyslogAuditTest, UnusableSyslogServerOnlyWarns) {
  const int closed_port = FreePort();  // nothing listens there
  const std::vector<std::string> targets = {
      "tcp://127.0.0.1:" + std::to_string(closed_port),
      "127.0.0.1",
      "foo://127.0.0.1:514",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    WriteSettingsWith(target);
    const std::string out = "warn" + std::to_string(&target - &targets[0]);
    Daemon d(dir_.path(), {"-index", std::to_string(kServerIndex)}, out);
    ASSERT_TRUE(d.WaitReady(kStartLimit)) << d.Stderr();
    // A refused connection is found by the forwarder thread after the start.
    EXPECT_TRUE(d.WaitForLog("   Continuing with local logging only\n", std::chrono::seconds(60)))
        << d.Stderr();
    const std::string err = d.Stderr();
    EXPECT_NE(err.find("⚠️  Warning: Failed to connect to syslog server " + target + ": "),
              std::string::npos)
        << err;
    ExpectOrderlyStop(d);
  }
}

// A log_permissions value that would take read or write from the owner
// stops the start at the settings, naming the key, and leaves the audit
// log's mode as it was.
TEST_F(SyslogAuditTest, LockingLogPermissionsStopTheStartNamingTheKey) {
  for (const std::string value : {"0400", "rw", "0000", "999"}) {
    SCOPED_TRACE(value);
    WriteSettingsWith("", value);
    Daemon d(dir_.path(), {"-index", std::to_string(kServerIndex)}, "refused");
    auto st = d.WaitExit(std::chrono::seconds(120));
    ASSERT_TRUE(st.has_value()) << "the daemon did not stop";
    EXPECT_TRUE(st->Exited() && st->Code() == 1) << st->String();
    const std::string err = d.Stderr();
    EXPECT_NE(err.find("Failed to load settings: "), std::string::npos) << err;
    EXPECT_NE(err.find("invalid settings: audit.log_permissions \"" + value +
                       "\" is not an octal "
                       "file mode within 0777 that lets the owner read and write"),
              std::string::npos)
        << err;
    EXPECT_EQ(ModeOf(Audit("audit.log")), 0600u);
  }
}

// An earlier run left the audit log (and the chain file) at mode 0000. A
// daemon that runs as another user than root, as the service unit starts
// it, sets the modes back with one warning line each, starts, and its
// records join the chain, which still verifies.
TEST_F(SyslogAuditTest, NonRootDaemonStartsOverAnAuditLogOfMode000) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the daemon as another user";
  const uid_t uid = static_cast<uid_t>(62000 + ::getpid() % 2000);
  WriteSettingsWith("");
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
  }
  ASSERT_EQ(::chown(dir_.path().c_str(), uid, uid), 0);
  const size_t before = AuditEntries(dir_.path()).size();
  ASSERT_GT(before, 0u);
  ASSERT_EQ(::chmod(Audit("audit.log").c_str(), 0), 0);
  ASSERT_EQ(::chmod(Audit("audit.chain").c_str(), 0), 0);

  const std::vector<std::string> as_user = {"setpriv", "--reuid=" + std::to_string(uid),
                                            "--regid=" + std::to_string(uid), "--clear-groups"};
  Daemon d(dir_.path(), {"-index", std::to_string(kServerIndex)}, "server", as_user);
  ASSERT_TRUE(d.WaitReady(kStartLimit)) << d.Stderr();
  const std::string err = d.Stderr();
  for (const char* name : {"audit.log", "audit.chain"}) {
    const std::string line = std::string("⚠️  Warning: ./") + kAuditDir + "/" + name +
                             " has permissions 0 (should be 600); setting them\n";
    size_t n = 0;
    for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) n++;
    EXPECT_EQ(n, 1u) << err;
  }
  EXPECT_EQ(err.find("permission denied"), std::string::npos) << err;
  ExpectOrderlyStop(d);
  EXPECT_EQ(ModeOf(Audit("audit.log")), 0600u);
  EXPECT_EQ(ModeOf(Audit("audit.chain")), 0600u);
  bool init = false;
  const auto entries = AuditEntries(dir_.path());
  for (size_t i = before; i < entries.size(); ++i) {
    init |= entries[i]["fields"]["event"] == "SERVER_INIT";
  }
  EXPECT_TRUE(init) << "the run's records are in the audit log";
}

}  // namespace
}  // namespace e2e
