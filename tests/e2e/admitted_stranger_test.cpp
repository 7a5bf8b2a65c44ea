// A stranger who shares a real user's address, against the real daemon:
// once a real knock has admitted 127.0.0.1, anyone else there can reach the
// main port. Holding connections there keeps nobody out: a newcomer takes
// the place of the one that has waited longest without credentials that
// authenticate, whether it sent nothing, one byte, half a record or two
// well-framed records that open under no key, and every greeted connection
// has a deadline. Connecting and closing at will costs the daemon neither a
// derivation per connection nor an audit record per connection. A recorded
// knock sent from many addresses of the stranger's own opens no more than
// its user index's share of the main port.
//
// Assertions are on outcomes (logins, bytes, memory), never on speed: the
// floods run at fixed rates, and every wait has a generous bound.
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <random>
#include <thread>

#include "common/build_info.h"
#include "e2e/daemon_suite.h"
#include "e2e/proc_util.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Logins tried during each of the flood tests below, and the fewest that
// must get in: sanitizer builds, many times slower per derivation, try
// fewer.
constexpr int kFloodLogins = common::kSanitizedBuild ? 5 : 10;
constexpr int kFloodLoginsIn = kFloodLogins - 1;

class AdmittedStrangerTest : public DaemonSuite<AdmittedStrangerTest> {
 protected:
  // A real login with nirv-client from `from`: a fresh knock, a session,
  // one command.
  bool Login(int user_index, const std::string& from = "127.0.0.1") {
    ClientRun run = RunClient(keys_dir_->path(), knock_port_, ssh_port_, user_index, mnemonic_file_,
                              {"--bind", from, "--command", "echo hello"});
    if (run.code != 0) {
      std::printf("login %d from %s failed: %s", user_index, from.c_str(), run.err.c_str());
      PrintDaemonLogTail();
    }
    return run.code == 0 && run.out.find("hello") != std::string::npos;
  }
};

// Polls the main port from the user's own address and keeps every
// connection that is greeted and not closed, topping up what the daemon
// closes: the share of the address is always as full as the stranger can
// keep it.
class SilentGrabber {
 public:
  explicit SilentGrabber(int port) : thread_([this, port](std::stop_token st) { Run(st, port); }) {}
  size_t greeted() const { return greeted_.load(); }

 private:
  void Run(std::stop_token st, int port) {
    std::deque<std::unique_ptr<common::Conn>> held;
    while (!st.stop_requested()) {
      // Let go of what the daemon has closed.
      std::erase_if(held, [](auto& c) {
        uint8_t b;
        auto n = c->ReadAvailable(std::span<uint8_t>(&b, 1));
        return !n;
      });
      if (held.size() >= 32) {
        std::this_thread::sleep_for(milliseconds(5));
        continue;
      }
      auto conn = common::Dial("127.0.0.1", static_cast<uint16_t>(port), seconds(5));
      if (!conn) continue;
      (*conn)->SetReadTimeout(milliseconds(500));
      uint8_t buf[128];
      auto n = (*conn)->Read(buf);
      if (!n) continue;  // closed at once (no room), or nothing within the bound
      ++greeted_;
      held.push_back(std::move(*conn));
    }
  }

  std::atomic<size_t> greeted_{0};
  std::jthread thread_;
};

// A stranger at an admitted address who holds its share of the main port
// with a few bytes per connection: 16 connections from `from`, each sending
// `bytes` as soon as it is up and opened again as soon as the server has
// closed it. Reopening goes at a fixed pace (one connection per sweep of
// kPace at most), so the load is the same on any machine.
class ByteHolder {
 public:
  static constexpr auto kPace = milliseconds(20);

  ByteHolder(int port, std::string from, std::string bytes)
      : thread_([this, port, from = std::move(from), bytes = std::move(bytes)](std::stop_token st) {
          Run(st, port, from, bytes);
        }) {}
  size_t opened() const { return opened_.load(); }
  size_t greeted() const { return greeted_.load(); }

 private:
  void Run(std::stop_token st, int port, const std::string& from, const std::string& bytes) {
    std::array<std::unique_ptr<common::Conn>, 16> held;
    while (!st.stop_requested()) {
      bool reopened = false;
      for (auto& c : held) {
        if (c != nullptr) {
          // The mode line, or nothing yet; an error: the server closed it.
          uint8_t buf[128];
          auto n = c->ReadAvailable(buf);
          if (!n) c.reset();
          if (n && *n > 0) ++greeted_;
        }
        if (c != nullptr || reopened) continue;
        reopened = true;
        auto conn = common::Dial("127.0.0.1", static_cast<uint16_t>(port), seconds(5), from);
        if (!conn) continue;
        ++opened_;
        if ((*conn)->Write(bytes)) c = std::move(*conn);
      }
      std::this_thread::sleep_for(kPace);
    }
  }

  std::atomic<size_t> opened_{0};
  std::atomic<size_t> greeted_{0};
  std::jthread thread_;
};

// Two credential records as a client frames them, with random bodies that
// open under no key.
std::string WrongCredentials(std::mt19937_64& rng) {
  std::string r;
  for (size_t length : {40, 30}) {
    r += std::string({'\0', '\0', '\0', static_cast<char>(length)});
    for (size_t i = 0; i < length; ++i) r += static_cast<char>(rng());
  }
  return r;
}

// A stranger at an admitted address with `threads` connections, each sending
// two well-framed records with random bodies as soon as it is up, reading
// until the server closes it and connecting again, at most once per `pace`
// per thread: a fixed rate on any machine that keeps up.
class WrongCredentialsFlood {
 public:
  WrongCredentialsFlood(int port, const std::string& from, int threads, milliseconds pace) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, port, from, pace, t](std::stop_token st) {
        std::mt19937_64 rng(static_cast<uint64_t>(t) + 1);
        for (auto due = std::chrono::steady_clock::now(); !st.stop_requested(); due += pace) {
          std::this_thread::sleep_until(due);
          auto conn = common::Dial("127.0.0.1", static_cast<uint16_t>(port), seconds(5), from);
          if (!conn) continue;
          ++opened_;
          (*conn)->SetReadTimeout(seconds(15));
          if (!(*conn)->Write(WrongCredentials(rng))) continue;
          uint8_t buf[256];
          while ((*conn)->Read(buf)) {
          }
        }
      });
    }
  }
  size_t opened() const { return opened_.load(); }

 private:
  std::atomic<size_t> opened_{0};
  std::vector<std::jthread> threads_;  // last: joined before the counter goes
};

// Complete but wrong credentials keep no place either: a real client's,
// which authenticate, do, whether the user's keys were already kept or are
// derived at its knock.
TEST_F(AdmittedStrangerTest, CompleteWrongCredentialsAtTheUsersAddressKeepNoLoginOut) {
  const char* from = "127.0.0.7";
  ASSERT_TRUE(Login(100, from));  // the address now holds an admission
  const int threads = common::kSanitizedBuild ? 32 : 64;
  const milliseconds pace(common::kSanitizedBuild ? 50 : 25);
  const auto start = std::chrono::steady_clock::now();
  WrongCredentialsFlood stranger(ssh_port_, from, threads, pace);
  for (int i = 0; i < 3000 && stranger.opened() < 200; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_GE(stranger.opened(), 200u);
  // Users whose keys the daemon keeps (they logged in elsewhere before), and
  // users it has never seen.
  for (int user = 121; user < 121 + kFloodLogins; ++user) ASSERT_TRUE(Login(user, "127.0.0.8"));
  struct Variant {
    const char* name;
    int first;
  } variants[] = {{"keys kept", 121}, {"keys derived at the knock", 131}};
  for (const Variant& v : variants) {
    int admitted = 0;
    for (int user = v.first; user < v.first + kFloodLogins; ++user) admitted += Login(user, from);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "complete wrong credentials at the user's address (%d connections, %.0f a second so "
        "far), %s: real logins %d of %d\n",
        threads, stranger.opened() / secs, v.name, admitted, kFloodLogins);
    EXPECT_GE(admitted, kFloodLoginsIn) << v.name;
  }
  EXPECT_TRUE(daemon_->Running());
}

// User 142's recorded knock, sent once from each of 32 addresses of the
// stranger's own (the admissions one index may hold); each address then
// holds 16 main-port connections with one byte, or with complete wrong
// credentials, reopened when closed: 512 in all, the listener's cap. They
// hold no more than user 142's share, and other users log in.
TEST_F(AdmittedStrangerTest, OneRecordedKnockFromManyAddressesLeavesTheMainPortToOthers) {
  auto recorded = Secrets(mnemonic_file_, 142);
  ASSERT_TRUE(recorded) << recorded.error().Text();
  std::mt19937_64 rng(142);
  struct Case {
    const char* name;
    std::string bytes;
    int first_user;
  } cases[] = {{"one byte", std::string("\x01", 1), 150},
               {"complete wrong credentials", WrongCredentials(rng), 160}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    std::vector<std::unique_ptr<ByteHolder>> holders;
    for (int a = 1; a <= 32; ++a) {
      const std::string addr = "127.0." + std::to_string(10 + round) + "." + std::to_string(a);
      auto conn = common::Dial("127.0.0.1", static_cast<uint16_t>(knock_port_), seconds(10), addr);
      ASSERT_TRUE(conn) << addr;
      (*conn)->SetReadTimeout(seconds(120));
      auto reply =
          client::Knock(**conn, {recorded->user_identity, 142, "", recorded->knock_values});
      ASSERT_TRUE(reply && *reply == client::kKnockSuccess) << addr;
      holders.push_back(std::make_unique<ByteHolder>(ssh_port_, addr, c.bytes));
    }
    auto opened = [&] {
      size_t n = 0;
      for (auto& h : holders) n += h->opened();
      return n;
    };
    for (int i = 0; i < 3000 && opened() < 1024; ++i) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_GE(opened(), 1024u) << daemon_->Stderr().substr(0, 2000);
    int admitted = 0;
    for (int user = c.first_user; user < c.first_user + kFloodLogins; ++user) {
      admitted += Login(user, "127.0.20." + std::to_string(user - 140));
    }
    std::printf(
        "one recorded knock from 32 addresses, 16 connections each with %s: %zu "
        "connections opened; other users' logins: %d of %d\n",
        c.name, opened(), admitted, kFloodLogins);
    EXPECT_GE(admitted, kFloodLoginsIn);
  }
  EXPECT_TRUE(daemon_->Running());
}

// One byte, or a valid record header announcing 60 bytes followed by 10 of
// them: neither is a record that authenticates, so neither keeps a place
// that a real client needs.
TEST_F(AdmittedStrangerTest, ABytePerConnectionKeepsNoLoginOut) {
  struct Case {
    const char* name;
    const char* from;
    int first_user;
    std::string bytes;
  };
  const Case cases[] = {
      {"one byte", "127.0.0.3", 60, std::string("\x01", 1)},
      {"half a record", "127.0.0.4", 80,
       std::string("\x00\x00\x00\x3c", 4) + std::string("0123456789")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Login(c.first_user, c.from));  // the address now holds an admission
    ByteHolder stranger(ssh_port_, c.from, c.bytes);
    for (int i = 0; i < 1000 && stranger.greeted() < 16; ++i)
      std::this_thread::sleep_for(milliseconds(10));
    ASSERT_GE(stranger.greeted(), 16u) << daemon_->Stderr();
    int admitted = 0;
    for (int user = c.first_user + 1; user <= c.first_user + 10; ++user)
      admitted += Login(user, c.from);
    std::printf("%s per connection: %zu stranger connections opened; real logins: %d of 10\n",
                c.name, stranger.opened(), admitted);
    EXPECT_GE(admitted, 9);
  }
  EXPECT_TRUE(daemon_->Running());
}

TEST_F(AdmittedStrangerTest, SilentConnectionsAtTheUsersAddressKeepNoLoginOut) {
  ASSERT_TRUE(Login(41));  // 127.0.0.1 now holds an admission
  SilentGrabber grabber(ssh_port_);
  for (int i = 0; i < 500 && grabber.greeted() < 16; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_GE(grabber.greeted(), 16u) << daemon_->Stderr();
  int admitted = 0;
  for (int user = 42; user <= 46; ++user) admitted += Login(user);
  std::printf("silent grabber: %zu connections greeted; real logins: %d of 5\n", grabber.greeted(),
              admitted);
  EXPECT_EQ(admitted, 5);
  EXPECT_TRUE(daemon_->Running());
}

TEST_F(AdmittedStrangerTest, ConnectAndCloseFromAnAdmittedAddressCostsLittle) {
  const pid_t pid = DaemonPid(dir_->path());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(Login(51));  // admits 127.0.0.1 for user 51; its keys are now kept
  const size_t audit_before = AuditBytes(dir_->path());
  const size_t rss_before = RssKiB(pid);
  const size_t overflows_before = ListenOverflows();
  size_t rss_peak = rss_before;
  const auto length = seconds(common::kSanitizedBuild ? 10 : 20);
  // A fixed pace per flooder (2,000 connections a second in all, 200 in
  // sanitizer builds): a connect completes before the daemon accepts, so an
  // unpaced flood outruns any accept loop on a slow enough machine, and the
  // kernel then drops handshakes from everyone alike.
  const auto every = milliseconds(common::kSanitizedBuild ? 20 : 2);
  std::atomic<bool> running{true};
  std::atomic<int> made{0};
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([&] {
        auto next = std::chrono::steady_clock::now();
        while (running) {
          auto conn = common::Dial("127.0.0.1", static_cast<uint16_t>(ssh_port_), seconds(5));
          if (conn) ++made;
          // Behind schedule (a slow dial), the pace resumes from now, no burst.
          next = std::max(next + every, std::chrono::steady_clock::now());
          std::this_thread::sleep_until(next);
        }
      });
    }
    // Meanwhile a user elsewhere logs in.
    const bool elsewhere = Login(52, "127.0.0.2");
    EXPECT_TRUE(elsewhere);
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end) {
      rss_peak = std::max(rss_peak, RssKiB(pid));
      std::this_thread::sleep_for(milliseconds(100));
    }
    running = false;
  }
  std::this_thread::sleep_for(seconds(1));
  const size_t audit_grown = AuditBytes(dir_->path()) - audit_before;
  std::printf(
      "connect-and-close from an admitted address: %d connections in %lld s; audit grew by %zu "
      "bytes; RSS %zu KiB before, %zu KiB at most; handshakes dropped for a full accept queue: "
      "%zu\n",
      made.load(), static_cast<long long>(length.count()), audit_grown, rss_before, rss_peak,
      ListenOverflows() - overflows_before);
  EXPECT_GT(made.load(), 0);
  EXPECT_LE(audit_grown, 100u * 1000);
  if (kMemoryBoundsChecked) {
    EXPECT_LE(rss_peak, rss_before + 150 * 1024);
  }
  // At most one derivation of user 51's keys (none when the background had
  // derived them already) served every one of those connections.
  const std::string log = daemon_->Stderr();
  size_t derived = 0;
  for (size_t at = log.find("[KEYS] Derived session keys for user index 51");
       at != std::string::npos;
       at = log.find("[KEYS] Derived session keys for user index 51", at + 1)) {
    ++derived;
  }
  EXPECT_LE(derived, 1u);
  EXPECT_TRUE(daemon_->Running());
  EXPECT_TRUE(Login(53));
}

}  // namespace
}  // namespace e2e
