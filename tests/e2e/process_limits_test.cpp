// The daemon at the limits of its process: no thread to spare, little
// address space, a log reader that went away, and SIGHUP. Each limit is set
// on the running daemon (prlimit) from a count the test measures first, so
// the outcome does not depend on the machine's speed.
//
// One first run (index 1000) makes a template directory; each test starts a
// daemon of its own on a copy of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/conn.h"
#include "e2e/daemon.h"
#include "e2e/daemon_suite.h"
#include "tools/client/protocol.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr auto kStartLimit = std::chrono::seconds(180);
constexpr auto kStopLimit = std::chrono::seconds(60);
constexpr uid_t kNobody = 65534;
constexpr size_t kMiB = size_t{1} << 20;

// A field of /proc/<pid>/status as a number (kB for sizes); -1 when missing.
long long StatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stoll(line.substr(name.size() + 1));
  }
  return -1;
}

// Tasks (threads) of every process whose real user is `uid`: what
// RLIMIT_NPROC counts.
long long TasksOf(uid_t uid) {
  long long n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "status");
    long long real_uid = -1, threads = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Uid:", 0) == 0) real_uid = std::stoll(line.substr(4));
      if (line.rfind("Threads:", 0) == 0) threads = std::stoll(line.substr(8));
    }
    if (real_uid == static_cast<long long>(uid)) n += threads;
  }
  return n;
}

// Sets the soft limit; the hard one stays (raising it needs a capability
// that a test may not have).
bool SetSoftLimit(pid_t pid, int resource, rlim_t value) {
  const auto res = static_cast<__rlimit_resource>(resource);
  rlimit lim{};
  if (::prlimit(pid, res, nullptr, &lim) != 0) return false;
  lim.rlim_cur = std::min(value, lim.rlim_max);
  return ::prlimit(pid, res, &lim, nullptr) == 0;
}

std::string Figures(pid_t pid) {
  return "threads " + std::to_string(StatusField(pid, "Threads")) + ", VmSize " +
         std::to_string(StatusField(pid, "VmSize") / 1024) + " MiB, VmRSS " +
         std::to_string(StatusField(pid, "VmRSS") / 1024) + " MiB";
}

// The last audit record is the orderly stop's.
bool EndsWithShutdown(const std::string& dir) {
  auto entries = AuditEntries(dir);
  return !entries.empty() && entries.back()["fields"]["event"] == "SERVER_SHUTDOWN";
}

class ProcessLimitsTest : public FirstRunCopySuite {
 protected:
  void SetUp() override {
    FirstRunCopySuite::SetUp();
    if (HasFatalFailure()) return;
    WriteSettings(dir_.path(), knock_port_, ssh_port_);
  }

  // Client secrets of new users, derived side by side.
  static std::vector<client::DerivedSecrets> SecretsFor(const std::vector<int>& users) {
    std::vector<std::optional<client::DerivedSecrets>> got(users.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < users.size(); ++i) {
      threads.emplace_back([&, i] {
        if (auto r = Secrets(mnemonic_file_, users[i])) got[i] = std::move(*r);
      });
    }
    for (auto& t : threads) t.join();
    std::vector<client::DerivedSecrets> out;
    for (auto& g : got) {
      if (g) out.push_back(std::move(*g));
    }
    return out;
  }

  // First knocks of all users at once; true for each accepted one.
  std::vector<bool> KnockAll(std::span<const int> users,
                             std::span<const client::DerivedSecrets> secrets) {
    std::vector<char> ok(users.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < users.size(); ++i) {
      threads.emplace_back(
          [&, i] { ok[i] = Knock(knock_port_, secrets[i], users[i]).has_value() ? 1 : 0; });
    }
    for (auto& t : threads) t.join();
    return {ok.begin(), ok.end()};
  }

  // The stop that follows every test: in order, with the shutdown record.
  void ExpectOrderlyStop(Daemon& d, int sig = SIGTERM) {
    d.Signal(sig);
    auto st = d.WaitExit(kStopLimit);
    ASSERT_TRUE(st.has_value()) << "the daemon did not stop";
    EXPECT_TRUE(st->Success()) << st->String();
    EXPECT_TRUE(EndsWithShutdown(dir_.path()));
  }
};

// A daemon left with room for its silent connections and one task per
// knock, and no more, serves first knocks of new users that arrive
// together: a derivation starts no thread. RLIMIT_NPROC binds only a
// process whose real user is not root, so the daemon runs as "nobody", and
// the limit is its own from the start: the threads of an idle daemon are
// counted on a start of their own first.
TEST_F(ProcessLimitsTest, FirstKnocksAtTheThreadLimitAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the daemon as another user";
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::chown(dir_.path().c_str(), kNobody, kNobody), 0);
  // The last user knocks alone afterwards, for a session: the admission of
  // an address is its latest knock's.
  const std::vector<int> users = {301, 302, 303, 304, 305, 306, 307, 308};
  const auto secrets = SecretsFor(users);
  ASSERT_EQ(secrets.size(), users.size());
  const auto together = std::span(users).first(users.size() - 1);
  const std::vector<std::string> args = {"-index", std::to_string(kServerIndex)};
  std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups"};
  long long idle = 0;
  {
    Daemon probe(dir_.path(), args, "server", as_nobody);
    ASSERT_TRUE(probe.WaitReady(kStartLimit)) << probe.Stderr();
    idle = StatusField(probe.Pid(), "Threads");
    ExpectOrderlyStop(probe);
  }
  ASSERT_GT(idle, 0);
  constexpr int kSilent = 24;
  const long long limit = TasksOf(kNobody) + idle + kSilent + static_cast<long long>(users.size());
  as_nobody.insert(as_nobody.end(), {"prlimit", "--nproc=" + std::to_string(limit), "--"});
  Daemon d(dir_.path(), args, "server", as_nobody);
  ASSERT_TRUE(d.WaitReady(kStartLimit)) << d.Stderr();

  // Silent connections from addresses of their own (the per-address cap
  // would refuse them from one).
  std::vector<std::unique_ptr<common::Conn>> silent;
  for (int i = 0; i < kSilent; ++i) {
    auto c = common::Dial("127.0.0.1", static_cast<uint16_t>(knock_port_), std::chrono::seconds(10),
                          "127.0.4." + std::to_string(i + 1));
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    silent.push_back(std::move(*c));
  }
  const auto accepted = KnockAll(together, std::span(secrets).first(together.size()));
  std::printf("at the thread limit: %s\n", Figures(d.Pid()).c_str());
  ASSERT_TRUE(d.Running()) << d.Stderr();
  for (size_t i = 0; i < together.size(); ++i) {
    EXPECT_TRUE(accepted[i]) << together[i] << d.Stderr();
  }

  // The session keys derive under the same limit.
  ASSERT_TRUE(Knock(knock_port_, secrets.back(), users.back())) << d.Stderr();
  auto session = Connect(ssh_port_, secrets.back(), {});
  ASSERT_TRUE(session.has_value()) << session.error().Text() << d.Stderr();
  session = common::Fail("closed");
  silent.clear();
  ExpectOrderlyStop(d);
}

// Each number of threads from the first one the start needs to the last:
// a start that cannot have its next thread ends with status 1 and a line
// that names the thread (never an abort), claims no port it does not serve,
// and leaves no audited start without its stop; the first number that
// suffices gives a serving daemon that stops in order. The daemon runs
// under a user id of its own, so that RLIMIT_NPROC counts its threads
// alone, whatever else runs on the machine.
TEST_F(ProcessLimitsTest, EveryThreadLimitBelowTheStartsNeedFailsCleanly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the daemon as another user";
  const uid_t uid = static_cast<uid_t>(61000 + ::getpid() % 2000);
  ASSERT_EQ(TasksOf(uid), 0) << "user id " << uid << " is in use";
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
  }
  ASSERT_EQ(::chown(dir_.path().c_str(), uid, uid), 0);
  const std::vector<std::string> args = {"-index", std::to_string(kServerIndex)};
  const std::vector<std::string> as_user = {"setpriv", "--reuid=" + std::to_string(uid),
                                            "--regid=" + std::to_string(uid), "--clear-groups"};
  long long idle = 0;
  {
    Daemon probe(dir_.path(), args, "server", as_user);
    ASSERT_TRUE(probe.WaitReady(kStartLimit)) << probe.Stderr();
    idle = StatusField(probe.Pid(), "Threads");
    ExpectOrderlyStop(probe);
  }
  ASSERT_GT(idle, 1);

  long long first_that_runs = 0;
  for (long long n = 1; n <= idle + 2 && first_that_runs == 0; ++n) {
    SCOPED_TRACE("--nproc=" + std::to_string(n));
    const size_t audited = AuditEntries(dir_.path()).size();
    std::vector<std::string> limited = as_user;
    limited.insert(limited.end(), {"prlimit", "--nproc=" + std::to_string(n), "--"});
    const std::string out = "limit" + std::to_string(n);
    Daemon d(dir_.path(), args, out, limited);
    // Ready, or ended: whichever comes first.
    if (d.WaitReady(kStartLimit)) {
      first_that_runs = n;
      ExpectOrderlyStop(d);
      break;
    }
    auto st = d.WaitExit(kStopLimit);
    ASSERT_TRUE(st.has_value()) << "neither ready nor ended: " << d.Stderr();
    const std::string log = d.Stderr();
    EXPECT_TRUE(st->Exited() && st->Code() == 1) << st->String() << "\n" << log;
    EXPECT_NE(log.find("cannot start"), std::string::npos) << log;
    EXPECT_EQ(log.find("terminate called"), std::string::npos) << log;
    EXPECT_EQ(log.find("SSH server listening"), std::string::npos) << log;
    // An audited start is followed by its audited stop.
    const auto entries = AuditEntries(dir_.path());
    bool init = false;
    for (size_t i = audited; i < entries.size(); ++i) {
      init = init || entries[i]["fields"]["event"] == "SERVER_INIT";
    }
    if (init) {
      EXPECT_EQ(entries.back()["fields"]["event"], "SERVER_SHUTDOWN");
      EXPECT_TRUE(
          entries.back()["fields"]["details"].get<std::string>().starts_with("start failed: "))
          << entries.back().dump();
    }
  }
  std::printf("threads of an idle daemon: %lld; the first --nproc that starts it: %lld\n", idle,
              first_that_runs);
  ASSERT_GT(first_that_runs, 1);
  EXPECT_LE(first_that_runs, idle);
}

// With no address space beyond what one derivation already took (its
// thread, its scratch memory), the next first knock is served from the kept
// memory; first knocks that then arrive together either succeed or fail
// alone, each with its log line; once the limit is lifted the refused users
// get in.
TEST_F(ProcessLimitsTest, FirstKnocksAtTheAddressSpaceLimitFailAlone) {
  const std::vector<int> users = {311, 312, 313, 314, 315, 316, 317};
  const auto secrets = SecretsFor(users);
  ASSERT_EQ(secrets.size(), users.size());
  Daemon d(dir_.path(), {"-index", std::to_string(kServerIndex)});
  ASSERT_TRUE(d.WaitReady(kStartLimit)) << d.Stderr();
  ASSERT_TRUE(Knock(knock_port_, secrets[0], users[0])) << d.Stderr();
  const long long vm_kib = StatusField(d.Pid(), "VmSize");
  ASSERT_GT(vm_kib, 0);
  ASSERT_TRUE(SetSoftLimit(d.Pid(), RLIMIT_AS, static_cast<rlim_t>(vm_kib) * 1024 + 32 * kMiB));

  ASSERT_TRUE(Knock(knock_port_, secrets[1], users[1])) << d.Stderr();
  std::vector<bool> accepted = {true, true};
  const auto together = KnockAll(std::span(users).subspan(2), std::span(secrets).subspan(2));
  accepted.insert(accepted.end(), together.begin(), together.end());
  std::printf("at the address-space limit: %s; %d of %zu knocks refused\n",
              Figures(d.Pid()).c_str(),
              static_cast<int>(std::count(accepted.begin(), accepted.end(), false)), users.size());
  ASSERT_TRUE(d.Running()) << d.Stderr();
  int failed = 0;
  for (bool ok : accepted) failed += ok ? 0 : 1;
  const std::string log = d.Stderr();
  size_t failure_lines = 0;
  for (size_t at = log.find("❌ Failed to derive knock words: "); at != std::string::npos;
       at = log.find("❌ Failed to derive knock words: ", at + 1)) {
    ++failure_lines;
  }
  EXPECT_LE(failure_lines, static_cast<size_t>(failed)) << log;

  // Lifted: every user that was refused gets in (from another address: the
  // refused values are in the first one's replay cache).
  ASSERT_TRUE(SetSoftLimit(d.Pid(), RLIMIT_AS, RLIM_INFINITY));
  for (size_t i = 0; i < users.size(); ++i) {
    if (accepted[i]) continue;
    auto conn = common::Dial("127.0.0.1", static_cast<uint16_t>(knock_port_),
                             std::chrono::seconds(10), "127.0.5.1");
    ASSERT_TRUE(conn.has_value());
    (*conn)->SetReadTimeout(std::chrono::seconds(60));
    auto reply = client::Knock(**conn, client::KnockRequest{secrets[i].user_identity, users[i], "",
                                                            secrets[i].knock_values});
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(*reply, client::kKnockSuccess) << users[i];
  }
  ExpectOrderlyStop(d);
}

// `nirv-server 2>&1 | head -c 3000`: once the reader has gone, log lines
// are lost but the daemon serves on and stops in order.
TEST_F(ProcessLimitsTest, AClosedLogPipeCostsOnlyTheLogLines) {
  const std::string fifo = dir_ / "log.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Daemon d(dir_.path(), {"-index", std::to_string(kServerIndex)}, "server",
           {"sh", "-c", "exec \"$0\" \"$@\" >log.fifo 2>&1"});
  std::string seen;
  const auto end = std::chrono::steady_clock::now() + kStartLimit;
  while (seen.find("SSH server listening on") == std::string::npos &&
         std::chrono::steady_clock::now() < end && d.Running()) {
    pollfd p{reader, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(reader, buf, sizeof buf);
    if (n > 0) seen.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(seen.find("SSH server listening on"), std::string::npos) << seen;
  ::close(reader);

  // Every step of a session logs now, into the closed pipe.
  auto run = RunClient(keys_->path(), knock_port_, ssh_port_, 321, mnemonic_file_,
                       {"--command", "echo still-serving"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("still-serving"), std::string::npos) << run.out;
  ASSERT_TRUE(d.Running());
  ExpectOrderlyStop(d);
}

// SIGHUP (a closed terminal) stops the daemon as SIGTERM does: the live
// session ends and is audited, its history is saved, the shutdown is
// recorded last.
TEST_F(ProcessLimitsTest, SighupStopsInOrder) {
  Daemon d(dir_.path(), {"-index", std::to_string(kServerIndex)});
  ASSERT_TRUE(d.WaitReady(kStartLimit)) << d.Stderr();
  constexpr int kUser = 331;
  auto secrets = Secrets(mnemonic_file_, kUser);
  ASSERT_TRUE(secrets) << secrets.error().Text();
  ASSERT_TRUE(Knock(knock_port_, *secrets, kUser));
  auto session = Connect(ssh_port_, *secrets, {});
  ASSERT_TRUE(session) << session.error().Text();
  const std::string marker = "hup-history-marker";
  const std::string line = "echo " + marker + "\r";
  ASSERT_TRUE(session->channel->WriteData(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size())));
  // The command's output (after the echoed line) shows the shell ran it.
  std::string out;
  while (out.find(marker + "\r\n") == std::string::npos) {
    auto data = session->channel->ReadData();
    ASSERT_TRUE(data.has_value()) << out;
    out.append(data->begin(), data->end());
  }

  ExpectOrderlyStop(d, SIGHUP);
  const std::string log = d.Stderr();
  EXPECT_NE(log.find("🛑 Shutdown signal received..."), std::string::npos) << log;
  const std::string stopped = "✅ Server stopped\n";
  ASSERT_GE(log.size(), stopped.size());
  EXPECT_EQ(log.substr(log.size() - stopped.size()), stopped) << log;
  bool ended = false;
  for (const auto& e : AuditEntries(dir_.path())) {
    ended = ended ||
            (e["event_type"] == "SESSION_END" && e["fields"]["username"] == secrets->user_identity);
  }
  EXPECT_TRUE(ended);
  EXPECT_NE(Slurp(dir_ / ("history/.wisp_history_" + secrets->user_identity)).find(marker),
            std::string::npos);
}

}  // namespace
}  // namespace e2e
