// A stranger who shares a real user's address, against the real daemon:
// once a real knock has admitted 127.0.0.1, anyone else there can reach the
// main port. Holding connections there keeps nobody out: a newcomer takes
// the place of the one that has waited longest without its complete
// credentials, whether it sent nothing, one byte or half a record, and
// every greeted connection has a deadline. Connecting and closing at will
// costs the daemon neither a derivation per connection nor an audit record
// per connection.
//
// Assertions are on outcomes (logins, bytes, memory), never on speed; every
// wait has a generous bound.
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <thread>

#include "common/build_info.h"
#include "e2e/daemon_suite.h"
#include "e2e/proc_util.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

class AdmittedStrangerTest : public DaemonSuite<AdmittedStrangerTest> {
 protected:
  // A real login with nirv-client from `from`: a fresh knock, a session,
  // one command.
  bool Login(int user_index, const std::string& from = "127.0.0.1") {
    ClientRun run = RunClient(keys_dir_->path(), knock_port_, ssh_port_, user_index, mnemonic_file_,
                              {"--bind", from, "--command", "echo hello"});
    if (run.code != 0)
      std::printf("login %d from %s failed: %s", user_index, from.c_str(), run.err.c_str());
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

// One byte, or a valid record header announcing 60 bytes followed by 10 of
// them: neither is a complete pair of credential records, so neither keeps
// a place that a real client needs.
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
  size_t rss_peak = rss_before;
  const auto length = seconds(common::kSanitizedBuild ? 10 : 20);
  std::atomic<bool> running{true};
  std::atomic<int> made{0};
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([&] {
        while (running) {
          auto conn = common::Dial("127.0.0.1", static_cast<uint16_t>(ssh_port_), seconds(5));
          if (conn) ++made;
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
      "bytes; RSS %zu KiB before, %zu KiB at most\n",
      made.load(), static_cast<long long>(length.count()), audit_grown, rss_before, rss_peak);
  EXPECT_GT(made.load(), 0);
  EXPECT_LE(audit_grown, 100u * 1000);
  if (kMemoryBoundsChecked) {
    EXPECT_LE(rss_peak, rss_before + 150 * 1024);
  }
  // One derivation of user 51's keys served every one of those connections.
  const std::string log = daemon_->Stderr();
  size_t derived = 0;
  for (size_t at = log.find("[KEYS] Derived session keys for user index 51");
       at != std::string::npos;
       at = log.find("[KEYS] Derived session keys for user index 51", at + 1)) {
    ++derived;
  }
  EXPECT_EQ(derived, 1u);
  EXPECT_TRUE(daemon_->Running());
  EXPECT_TRUE(Login(53));
}

}  // namespace
}  // namespace e2e
