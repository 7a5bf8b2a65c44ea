// What strangers cost in log bytes, against the real daemon: connections to
// the main port that reset at once (from one address; from 200 /24s) and a
// flood of wrong knocks from 5,000 /24s. Beyond the first few per address
// and minute such events are counted, so the standard log and the audit
// files grow by a bounded amount per minute, however many addresses take
// part; the audit files still verify and a real user still gets in.
//
// Every flood runs for a fixed time as fast as this machine allows: the
// assertions are upper bounds on bytes (a slower machine, or a sanitizer
// build, only sends less), never on speed. NIRV_FLOOD_SECONDS lengthens the
// knock flood (e.g. 60 for a full minute's figure).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "e2e/daemon_suite.h"
#include "e2e/proc_util.h"
#include "tools/client/protocol.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Bytes of the standard log (and standard output).
size_t StandardLogBytes(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const char* f : {"/server.err", "/server.out"}) n += fs::file_size(dir + f, ec), ec.clear();
  return n;
}

sockaddr_in V4(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) std::abort();
  return a;
}

// Connects from `from` to the port and resets the connection at once (the
// daemon may not even have read the peer's address yet); true when the
// connection was made.
bool ConnectAndReset(const std::string& from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in src = V4(from, 0);
  const sockaddr_in dst = V4("127.0.0.1", port);
  bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) == 0 &&
            ::connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) == 0;
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return ok;
}

// Runs `step(thread, i)` on `threads` threads for `duration`; returns how
// many steps returned true.
int Flood(int threads, std::chrono::seconds duration, const std::function<bool(int, int)>& step) {
  std::atomic<int> done{0};
  const auto end = std::chrono::steady_clock::now() + duration;
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; std::chrono::steady_clock::now() < end; ++i) done += step(t, i) ? 1 : 0;
      });
    }
  }
  return done.load();
}

// Events per address and minute written in full; a flood shorter than a
// minute may touch two of the daemon's minutes (they start when it does).
constexpr size_t kWrittenPerAddressAndMinute = 10;
constexpr size_t kMinutesTouched = 2;

class LogBudgetTest : public DaemonSuite<LogBudgetTest> {
 protected:
  // A real user still gets in (knock and handshake from 127.0.0.1).
  void RealLoginWorks(int user_index) {
    auto secrets = Secrets(mnemonic_file_, user_index);
    ASSERT_TRUE(secrets) << secrets.error().Text();
    auto knocked = Knock(knock_port_, *secrets, user_index);
    ASSERT_TRUE(knocked) << knocked.error().Text();
    auto session = Connect(ssh_port_, *secrets, {});
    ASSERT_TRUE(session) << session.error().Text();
  }

  size_t CountInLog(const std::string& text) {
    const std::string log = daemon_->Stderr();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
};

// 10 s of connect-and-reset from one address: a few lines, then one count.
TEST_F(LogBudgetTest, ConnectAndResetFromOneAddressBarelyGrowsTheLog) {
  const size_t before = StandardLogBytes(dir_->path());
  const size_t empty_before = CountInLog("SSH connection accepted from \n");
  const int made =
      Flood(4, seconds(10), [&](int, int) { return ConnectAndReset("127.70.0.1", ssh_port_); });
  // The daemon may still be taking the last ones in.
  std::this_thread::sleep_for(seconds(1));
  const size_t grown = StandardLogBytes(dir_->path()) - before;
  std::printf(
      "main port, one address: %d connections reset in 10 s; standard log grew by %zu "
      "bytes\n",
      made, grown);
  EXPECT_GT(made, 0);
  EXPECT_LE(grown, 100u * 1000);
  EXPECT_LE(CountInLog("✅ SSH connection accepted from 127.70.0.1\n"),
            kWrittenPerAddressAndMinute * kMinutesTouched);
  // No line names an empty address.
  EXPECT_EQ(CountInLog("SSH connection accepted from \n"), empty_before);
  EXPECT_EQ(CountInLog("No user data found for  -"), 0u);
  EXPECT_TRUE(daemon_->Running());
  RealLoginWorks(31);
}

// 20 s of connect-and-reset from 200 /24s.
TEST_F(LogBudgetTest, ConnectAndResetFromTwoHundredNetworksBarelyGrowsTheLog) {
  const size_t before = StandardLogBytes(dir_->path());
  constexpr int kThreads = 4;
  const int made = Flood(kThreads, seconds(20), [&](int t, int i) {
    const int n = (i * kThreads + t) % 200;
    return ConnectAndReset("127.71." + std::to_string(n) + ".5", ssh_port_);
  });
  std::this_thread::sleep_for(seconds(1));
  const size_t grown = StandardLogBytes(dir_->path()) - before;
  std::printf(
      "main port, 200 /24s: %d connections reset in 20 s; standard log grew by %zu "
      "bytes\n",
      made, grown);
  EXPECT_GT(made, 0);
  EXPECT_LE(grown, 200u * 1000);
  EXPECT_EQ(CountInLog("No user data found for  -"), 0u);
  EXPECT_TRUE(daemon_->Running());
  RealLoginWorks(32);
}

// Someone who shares an admitted address (a NAT, say) and fails the
// handshake again and again: beyond the first few per address and minute
// the failures are counted, not written with every line they caused.
TEST_F(LogBudgetTest, FailedHandshakesFromAnAdmittedAddressAreCounted) {
  RealLoginWorks(35);  // 127.0.0.1 now holds an admission
  const std::string failed = "❌ Authentication failed for 127.0.0.1:";
  const size_t before = CountInLog(failed);
  constexpr int kThreads = 4, kEach = 15;
  std::atomic<int> answered{0};
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          auto conn = common::Dial("127.0.0.1", static_cast<uint16_t>(ssh_port_), seconds(30));
          if (!conn) continue;
          (*conn)->SetReadTimeout(seconds(120));
          // A record length of 0: refused as the user name is read.
          if (!(*conn)->Write(std::string(4, '\0'))) continue;
          uint8_t buf[256];
          while ((*conn)->Read(buf)) {
          }
          ++answered;
        }
      });
    }
  }
  EXPECT_EQ(answered.load(), kThreads * kEach);
  EXPECT_LE(CountInLog(failed) - before, kWrittenPerAddressAndMinute * kMinutesTouched);
  EXPECT_TRUE(daemon_->Running());
  RealLoginWorks(36);
}

// Wrong knocks from 5,000 /24s: audit and standard log together grow by at
// most 256 kB a minute. A flood of up to a minute touches at most two of the
// daemon's minutes, each of which writes at most its budget of refusals in
// full and at most 34 summaries (one of them written after the flood).
TEST_F(LogBudgetTest, WrongKnocksFromFiveThousandNetworksStayWithinTheMinuteBound) {
  int flood_seconds = 20;
  if (const char* s = std::getenv("NIRV_FLOOD_SECONDS")) flood_seconds = std::atoi(s);
  flood_seconds = std::clamp(flood_seconds, 1, 60);
  std::string wrong = "USER:mallory.evans\nUSER-INDEX:33\n";
  for (int i = 0; i < 12; ++i) wrong += std::string(64, 'f') + "\n";
  const size_t log_before = StandardLogBytes(dir_->path());
  const size_t audit_before = AuditBytes(dir_->path());
  constexpr int kThreads = 8;
  constexpr int kNetworks = 5000;
  const int refused = Flood(kThreads, seconds(flood_seconds), [&](int t, int i) {
    const int n = (i * kThreads + t) % kNetworks;
    const std::string from =
        "127." + std::to_string(80 + n / 256) + "." + std::to_string(n % 256) + ".9";
    auto conn = common::Dial("127.0.0.1", static_cast<uint16_t>(knock_port_), seconds(30), from);
    if (!conn) return false;
    (*conn)->SetReadTimeout(seconds(60));
    (void)(*conn)->Write(wrong);
    (void)(*conn)->CloseWrite();
    uint8_t buf[64];
    auto got = (*conn)->Read(buf);
    return got && std::string(reinterpret_cast<char*>(buf), *got) == "Authorization failed\n";
  });
  std::this_thread::sleep_for(seconds(1));
  const size_t log_grown = StandardLogBytes(dir_->path()) - log_before;
  const size_t audit_grown = AuditBytes(dir_->path()) - audit_before;
  std::printf(
      "knock port, 5,000 /24s: %d wrong knocks refused in %d s; standard log grew by %zu "
      "bytes, audit files by %zu bytes, together %zu bytes\n",
      refused, flood_seconds, log_grown, audit_grown, log_grown + audit_grown);
  EXPECT_GT(refused, 0);
  EXPECT_LE(log_grown + audit_grown, 256u * 1024);
  EXPECT_TRUE(daemon_->Running());
  RealLoginWorks(34);
  // The summaries of the last minute come out at shutdown; the audit files
  // then still verify.
  daemon_->Signal(SIGTERM);
  auto st = daemon_->WaitExit(seconds(60));
  ASSERT_TRUE(st && st->Success()) << daemon_->Stderr();
  const size_t total =
      StandardLogBytes(dir_->path()) - log_before + AuditBytes(dir_->path()) - audit_before;
  std::printf("after shutdown (last minute's counts written): together %zu bytes\n", total);
  EXPECT_LE(total, 2u * 256 * 1024);
  EXPECT_GE(CountInLog("more knock refusals from"), 1u);
  std::string why;
  EXPECT_TRUE(AuditVerifies(dir_->path() + "/log/nirv", &why)) << why;
}

}  // namespace
}  // namespace e2e
