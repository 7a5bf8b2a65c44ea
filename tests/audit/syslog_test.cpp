// Syslog forwarding: line format, priorities, UDP and TCP receivers, a
// receiver that stops reading or accepting, and one that goes away.
#include "audit/syslog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "audit/logger.h"
#include "chain_verifier.h"
#include "common/tasks.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using audit_test::ReadAll;
using audit_test::SplitLines;
using audit_test::TempDir;

// A socket bound to 127.0.0.1 on a kernel-chosen port; closed on scope exit.
struct Bound {
  int fd = -1;
  uint16_t port = 0;
  // port 0: one the kernel chooses.
  Bound(int type, int rcvbuf = 0, uint16_t at_port = 0) {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(at_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~Bound() {
    if (fd >= 0) ::close(fd);
  }
  void Close() {
    ::close(fd);
    fd = -1;
  }
};

std::chrono::system_clock::time_point UtcTime(int year, int mon, int day, int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// Waits until at least n reports have come in; false when `limit` passes
// first.
bool WaitForReports(audit_test::Reports& reports, size_t n,
                    std::chrono::milliseconds limit = 60000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (reports.Lines().size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class SyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Local time is part of the line; fix the zone for the expected texts.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

TEST_F(SyslogTest, LineFormatAndPriorities) {
  const auto t = UtcTime(2027, 3, 9, 14, 3, 7);
  EXPECT_EQ(audit::FormatSyslogLine(
                "ERROR", t, "gw", 4242, "KNOCK",
                "3f9a0c1d0000000000000000000000000000000000000000000000000000ffff", "0"),
            "<3>Mar 9 14:03:07 gw nirv[4242]: KNOCK hash=3f9a0c1d prev=0\n");
  EXPECT_EQ(audit::FormatSyslogLine("WARNING", UtcTime(2027, 12, 5, 4, 5, 6), "h", 1, "SECURITY",
                                    "0123456789", "abcdef0123"),
            "<4>Dec 5 04:05:06 h nirv[1]: SECURITY hash=01234567 prev=abcdef01\n");
  EXPECT_EQ(audit::SyslogPriority("INFO"), "<6>");
  EXPECT_EQ(audit::SyslogPriority(""), "<6>");
  EXPECT_EQ(audit::SyslogPriority("error"), "<6>");
  EXPECT_FALSE(audit::hostname().empty());
}

TEST_F(SyslogTest, UdpReceiverGetsOneLinePerRecord) {
  Bound rx(SOCK_DGRAM);
  TempDir tmp;
  audit_test::Reports reports;
  audit::Options opts;
  opts.report = reports.Sink();
  auto l = audit::Logger::NewLogger(tmp.path(), "audit.log", "0600", 365,
                                    "127.0.0.1:" + std::to_string(rx.port), opts);
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  (*l)->LogKnockAttempt("192.0.2.7", false, "invalid_sequence");
  (*l)->LogSecurityEvent("KEY_INTEGRITY_CHECK", "Passed");
  (*l)->LogSystemEvent("SERVER_INIT", "m", "d");

  const auto lines = SplitLines(ReadAll(tmp / "audit.chain"));
  ASSERT_EQ(lines.size(), 3u);
  const char* pri[] = {"<3>", "<4>", "<6>"};
  const char* type[] = {"KNOCK", "SECURITY", "SYSTEM"};
  const std::regex re(R"(^(<[0-9]>)[A-Z][a-z]{2} [1-9][0-9]? \d\d:\d\d:\d\d (\S+) nirv\[(\d+)\]: )"
                      R"((\S+) hash=([0-9a-f]{8}) prev=([0-9a-f]{1,8})\n$)");
  for (int i = 0; i < 3; i++) {
    char buf[2048];
    ssize_t n = ::recv(rx.fd, buf, sizeof(buf), 0);
    ASSERT_GT(n, 0) << "no datagram " << i;
    std::string got(buf, static_cast<size_t>(n));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got, m, re)) << got;
    const auto rec = nlohmann::json::parse(lines[static_cast<size_t>(i)]);
    EXPECT_EQ(m[1].str(), pri[i]);
    EXPECT_EQ(m[2].str(), audit::hostname());
    EXPECT_EQ(m[3].str(), std::to_string(::getpid()));
    EXPECT_EQ(m[4].str(), type[i]);
    EXPECT_EQ(m[5].str(), rec["hash"].get<std::string>().substr(0, 8));
    EXPECT_EQ(m[6].str(), rec["prev_hash"].get<std::string>().substr(0, 8));
  }
  EXPECT_EQ(nlohmann::json::parse(lines[0])["prev_hash"], "0");
  EXPECT_TRUE(reports.Lines().empty());
}

// A numeric host, and a name the system's resolver finds (in /etc/hosts,
// looked up by the forwarder thread).
TEST_F(SyslogTest, TcpReceiverGetsLines) {
  for (const std::string prefix : {"tcp://127.0.0.1:", "tcp4://localhost:"}) {
    SCOPED_TRACE(prefix);
    Bound srv(SOCK_STREAM);
    ASSERT_EQ(::listen(srv.fd, 4), 0);
    TempDir tmp;
    auto l = audit::Logger::NewLogger(tmp.path(), "audit.log", "0600", 365,
                                      prefix + std::to_string(srv.port));
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    pollfd p{srv.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << "no connection";
    int c = ::accept4(srv.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(c, 0);
    (*l)->LogAuthAttempt("192.0.2.1", "u", true, "success");
    std::string got;
    char buf[512];
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    while (got.find('\n') == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(c);
    EXPECT_TRUE(got.starts_with("<6>")) << got;
    EXPECT_NE(got.find(" AUTH hash="), std::string::npos) << got;
  }
}

TEST_F(SyslogTest, UnreachableOrUnknownTargetDisablesForwardingForGood) {
  Bound closed_port(SOCK_STREAM);
  const std::string refused = "tcp://127.0.0.1:" + std::to_string(closed_port.port);
  closed_port.Close();  // nothing listens there now
  for (const std::string& target :
       {refused, std::string("foo://127.0.0.1:1"), std::string("127.0.0.1")}) {
    TempDir tmp;
    audit_test::Reports reports;
    audit::Options opts;
    opts.report = reports.Sink();
    auto l = audit::Logger::NewLogger(tmp.path(), "audit.log", "0600", 365, target, opts);
    ASSERT_TRUE(l.has_value()) << target;
    // A text that cannot be used is reported at once; a refused connection
    // by the forwarder thread, which makes it.
    ASSERT_TRUE(WaitForReports(reports, 2)) << target;
    auto lines = reports.Lines();
    ASSERT_EQ(lines.size(), 2u) << target;
    EXPECT_TRUE(lines[0].starts_with("⚠️  Warning: Failed to connect to syslog server " +
                                     target + ": "))
        << lines[0];
    EXPECT_EQ(lines[1], "   Continuing with local logging only\n");
    (*l)->LogSystemEvent("SERVER_INIT", "m", "d");
    EXPECT_EQ(reports.Lines().size(), 2u);
    EXPECT_EQ(SplitLines(ReadAll(tmp / "audit.chain")).size(), 1u);
  }
}

// A TCP receiver that accepts and then never reads: once the socket buffers
// are full, each forward gives up at the send time-out, the record is still
// written locally, and the logger keeps going.
TEST_F(SyslogTest, StalledTcpReceiverCannotHangTheLogger) {
  Bound srv(SOCK_STREAM, 2048);
  ASSERT_EQ(::listen(srv.fd, 16), 0);
  TempDir tmp;
  audit_test::Reports reports;
  audit::Options opts;
  opts.report = reports.Sink();
  opts.syslog_timeout = 200ms;
  opts.syslog_send_buffer = 2048;
  auto l = audit::Logger::NewLogger(tmp.path(), "audit.log", "0600", 365,
                                    "tcp://127.0.0.1:" + std::to_string(srv.port), opts);
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  int c = ::accept4(srv.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(c, 0);

  const std::string big(4000, 'x');  // not forwarded; only the line is
  auto work = std::async(std::launch::async, [&] {
    std::chrono::steady_clock::duration worst{};
    int written = 0;
    // Until the first failed send (one report for the whole outage), then
    // as many records again.
    int after_failure = -1;
    while (written < 5000 && after_failure < 200) {
      auto t0 = std::chrono::steady_clock::now();
      (*l)->LogSecurityEvent("FILL", big);
      worst = std::max(worst, std::chrono::steady_clock::now() - t0);
      written++;
      if (after_failure >= 0 || reports.CountPrefix("Syslog forward failed: ") > 0) after_failure++;
    }
    return std::make_pair(written, worst);
  });
  // A hang would show as this wait expiring, not as a slow pass.
  ASSERT_EQ(work.wait_for(30s), std::future_status::ready) << "logger hung on a stalled receiver";
  auto [written, worst] = work.get();
  ::close(c);
  ASSERT_EQ(reports.CountPrefix("Syslog forward failed: "), 1u);
  bool timeout_seen = false;
  for (const auto& r : reports.Lines()) timeout_seen |= r.find("i/o timeout") != std::string::npos;
  EXPECT_TRUE(timeout_seen);
  // A generous ceiling: the send time-out plus three fsyncs.
  EXPECT_LT(worst, 200ms + 5s);
  EXPECT_EQ(SplitLines(ReadAll(tmp / "audit.chain")).size(), static_cast<size_t>(written));
  EXPECT_TRUE(audit_test::VerifyAuditDir(tmp.path()).ok());
}

// A TCP client of the test's own that sits in a listener's accept queue.
int ConnectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  return fd;
}

// Waits (bounded) until `count` connections wait in the listener's accept
// queue: a listening socket's TCP_INFO gives the queue's length as
// tcpi_unacked.
bool WaitForQueued(int listener, unsigned count) {
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < end) {
    tcp_info info{};
    socklen_t len = sizeof(info);
    if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    if (info.tcpi_unacked >= count) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// True when a connection arrives at the listener within `wait`.
bool Accepts(int listener, std::chrono::milliseconds wait, int* accepted = nullptr) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return false;
  if (accepted != nullptr) {
    *accepted = c;
  } else {
    ::close(c);
  }
  return true;
}

// The collector hangs: it never accepts the logger's connection, its
// accept queue is full (so every re-dial would wait for its whole
// deadline), and the connection's buffers fill up. The send deadline is an
// hour, so a record that waited for the network even once would hold this
// test far beyond its limits. Every record is written, the chain verifies,
// the full queue is reported as a count, and Close gives up on the stuck
// send after its drain limit.
TEST_F(SyslogTest, HungCollectorDelaysNoRecordAndCloseIsBounded) {
  Bound srv(SOCK_STREAM, 2048);
  ASSERT_EQ(::listen(srv.fd, 0), 0);
  TempDir tmp;
  common::FakeClock clock;  // holds the drop summaries' interval still
  audit_test::Reports reports;
  audit::Options opts;
  opts.report = reports.Sink();
  opts.clock = &clock;
  opts.syslog_timeout = std::chrono::hours(1);
  opts.syslog_send_buffer = 2048;
  opts.syslog_queue_capacity = 8;
  opts.syslog_drain_limit = 100ms;
  auto l = audit::Logger::NewLogger(tmp.path(), "audit.log", "0600", 365,
                                    "tcp://127.0.0.1:" + std::to_string(srv.port), opts);
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  // The logger's connection sits in the queue; this one fills it. Only
  // after it: a connection that finds the queue full may be answered with
  // a SYN cookie and reset at its first write, which the logger reports as
  // the failure it would be.
  ASSERT_TRUE(WaitForQueued(srv.fd, 1));
  const int filler = ConnectTo(srv.port);

  const std::string big(4000, 'x');  // not forwarded; only the line is
  const char* kFull = "⚠️  Syslog forward queue full (8 lines): ";
  auto work = std::async(std::launch::async, [&] {
    int written = 0;
    // Until the forwarder is stuck and its queue full, then as many again.
    while (written < 20000 && reports.CountPrefix(kFull) == 0) {
      (*l)->LogSecurityEvent("FILL", big);
      written++;
    }
    for (int i = 0; i < 50; i++, written++) (*l)->LogSecurityEvent("MORE", "m");
    EXPECT_TRUE((*l)->Close().has_value());
    return written;
  });
  ASSERT_EQ(work.wait_for(120s), std::future_status::ready)
      << "a record or Close waited for the hung collector";
  const int written = work.get();
  ::close(filler);

  // One summary while writing (the clock stands still), one at the stop.
  EXPECT_EQ(reports.CountPrefix(kFull), 1u);
  EXPECT_EQ(reports.CountPrefix("⚠️  Syslog forwarding stopped: "), 1u);
  EXPECT_EQ(reports.CountPrefix("Syslog forward failed: "), 0u) << "the stop is no failure";
  const auto lines = SplitLines(ReadAll(tmp / "audit.chain"));
  EXPECT_EQ(lines.size(), static_cast<size_t>(written));
  EXPECT_EQ(ReadAll(tmp / "audit.log"), ReadAll(tmp / "audit.chain"));
  const auto v = audit_test::VerifyAuditDir(tmp.path());
  EXPECT_TRUE(v.ok()) << (v.errors.empty() ? "" : v.errors[0]);
}

// The count of dropped lines goes out as one summary per interval, never a
// line per drop: the interval is measured on the logger's clock.
TEST_F(SyslogTest, DroppedLinesAreSummarisedOncePerInterval) {
  Bound srv(SOCK_STREAM, 2048);
  ASSERT_EQ(::listen(srv.fd, 0), 0);
  TempDir tmp;
  common::FakeClock clock;
  audit_test::Reports reports;
  audit::Options opts;
  opts.report = reports.Sink();
  opts.clock = &clock;
  opts.syslog_timeout = std::chrono::hours(1);
  opts.syslog_send_buffer = 2048;
  opts.syslog_queue_capacity = 4;
  opts.syslog_drain_limit = 100ms;
  opts.syslog_drop_report_interval = std::chrono::minutes(1);
  auto l = audit::Logger::NewLogger(tmp.path(), "audit.log", "0600", 365,
                                    "tcp://127.0.0.1:" + std::to_string(srv.port), opts);
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  const std::string big(4000, 'x');
  const std::string kFull = "⚠️  Syslog forward queue full (4 lines): ";
  int written = 0;
  while (written < 20000 && reports.CountPrefix(kFull) == 0) {
    (*l)->LogSecurityEvent("FILL", big);
    written++;
  }
  ASSERT_EQ(reports.CountPrefix(kFull), 1u);
  // Within the minute no further summary, however many lines drop.
  for (int i = 0; i < 30; i++) (*l)->LogSecurityEvent("MORE", big);
  clock.Advance(std::chrono::seconds(59));
  for (int i = 0; i < 30; i++) (*l)->LogSecurityEvent("MORE", big);
  EXPECT_EQ(reports.CountPrefix(kFull), 1u);
  // A minute after the first summary, the next drop brings the second: the
  // count of every drop since the first, and the total.
  clock.Advance(std::chrono::seconds(1));
  for (int i = 0; i < 20000 && reports.CountPrefix(kFull) < 2; i++) {
    (*l)->LogSecurityEvent("MORE", big);
  }
  ASSERT_EQ(reports.CountPrefix(kFull), 2u);
  std::vector<std::pair<unsigned long long, unsigned long long>> counts;
  for (const auto& r : reports.Lines()) {
    unsigned long long since_last = 0, total = 0;
    if (r.starts_with(kFull) &&
        std::sscanf(r.c_str() + kFull.size(), "%llu lines dropped, %llu since the start",
                    &since_last, &total) == 2) {
      counts.emplace_back(since_last, total);
    }
  }
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_GE(counts[0].first, 1u);
  EXPECT_EQ(counts[0].first, counts[0].second);
  EXPECT_GE(counts[1].first, 1u);
  EXPECT_EQ(counts[1].second, counts[0].second + counts[1].first);
  EXPECT_TRUE((*l)->Close().has_value());
}

// The collector goes away: one send fails and is reported, the re-dial is
// refused and reported once, and then the forwarder waits out its back-off
// instead of dialling for every record: a collector that is back on the
// same port sees no connection while records keep coming. Close does not
// wait for a forwarder that waits out a back-off.
TEST_F(SyslogTest, CollectorDownIsRedialedAfterABackOffNotPerRecord) {
  for (const bool comes_back_soon : {false, true}) {
    SCOPED_TRACE(comes_back_soon ? "short back-off" : "back-off of an hour");
    auto srv = std::make_unique<Bound>(SOCK_STREAM);
    const uint16_t port = srv->port;
    ASSERT_EQ(::listen(srv->fd, 4), 0);
    TempDir tmp;
    audit_test::Reports reports;
    audit::Options opts;
    opts.report = reports.Sink();
    opts.syslog_timeout = 10s;
    opts.syslog_retry_min = comes_back_soon ? 20ms : std::chrono::hours(1);
    opts.syslog_retry_max = opts.syslog_retry_min;
    opts.syslog_drain_limit = comes_back_soon ? 10s : std::chrono::hours(1);
    auto l = audit::Logger::NewLogger(tmp.path(), "audit.log", "0600", 365,
                                      "tcp://127.0.0.1:" + std::to_string(port), opts);
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    int c = -1;
    ASSERT_TRUE(Accepts(srv->fd, 5000ms, &c));
    ::close(c);
    srv.reset();  // nothing listens on the port now

    // Records until the forwarder has found the collector gone.
    int written = 0;
    while (written < 100000 && reports.CountPrefix("Syslog reconnect failed: ") == 0) {
      (*l)->LogSystemEvent("DOWN", "m", "d");
      written++;
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(reports.CountPrefix("Syslog reconnect failed: "), 1u);
    EXPECT_EQ(reports.CountPrefix("Syslog forward failed: "), 1u);

    Bound back(SOCK_STREAM, 0, port);
    ASSERT_EQ(back.port, port);
    ASSERT_EQ(::listen(back.fd, 4), 0);
    for (int i = 0; i < 50; i++) (*l)->LogSystemEvent("BACK", "m", "d");
    if (!comes_back_soon) {
      EXPECT_FALSE(Accepts(back.fd, 300ms)) << "re-dialled within the back-off";
      auto closed = std::async(std::launch::async, [&] { return (*l)->Close().has_value(); });
      ASSERT_EQ(closed.wait_for(60s), std::future_status::ready) << "Close waited for the back-off";
      EXPECT_TRUE(closed.get());
      EXPECT_EQ(reports.CountPrefix("⚠️  Syslog forwarding stopped: "), 1u);
    } else {
      // The queued lines follow once the back-off is over.
      int rc = -1;
      ASSERT_TRUE(Accepts(back.fd, 30000ms, &rc));
      timeval tv{10, 0};
      ::setsockopt(rc, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      std::string got;
      char buf[4096];
      while (got.find('\n') == std::string::npos) {
        ssize_t n = ::recv(rc, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      ::close(rc);
      EXPECT_NE(got.find(" SYSTEM hash="), std::string::npos) << got;
      EXPECT_TRUE((*l)->Close().has_value());
      EXPECT_EQ(reports.CountPrefix("Syslog reconnect failed: "), 1u);
    }
    EXPECT_EQ(SplitLines(ReadAll(tmp / "audit.chain")).size(), static_cast<size_t>(written + 50));
    EXPECT_TRUE(audit_test::VerifyAuditDir(tmp.path()).ok());
  }
}

// A collector that accepts, reads a line, then resets the connection, for
// `flaps` connections; from then on it accepts and keeps reading.
class FlappingCollector {
 public:
  explicit FlappingCollector(int flaps) : flaps_(flaps), srv_(SOCK_STREAM) {
    EXPECT_EQ(::listen(srv_.fd, 16), 0);
    thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  ~FlappingCollector() {
    thread_.request_stop();
    thread_.join();
    for (int fd : kept_) ::close(fd);
  }
  uint16_t port() const { return srv_.port; }
  int accepted() const { return accepted_.load(); }

 private:
  void Serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p[2];
      size_t n = 0;
      p[n++] = {srv_.fd, POLLIN, 0};
      const int kept = kept_.empty() ? -1 : kept_.back();
      if (kept >= 0) p[n++] = {kept, POLLIN, 0};
      if (::poll(p, n, 50) <= 0) continue;
      if (kept >= 0 && p[1].revents != 0) {
        char buf[4096];
        (void)!::recv(kept, buf, sizeof(buf), 0);  // the stable collector reads on
      }
      if (p[0].revents == 0) continue;
      int c = ::accept4(srv_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const int number = ++accepted_;
      if (number > flaps_) {
        kept_.push_back(c);
        continue;
      }
      // Reads one line, then resets.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      std::string got;
      char buf[512];
      while (got.find('\n') == std::string::npos) {
        ssize_t r = ::recv(c, buf, sizeof(buf), 0);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
      }
      linger lg{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
      ::close(c);
    }
  }

  const int flaps_;
  Bound srv_;
  std::atomic<int> accepted_{0};
  std::vector<int> kept_;  // the thread's; read after the join
  std::jthread thread_;
};

// An outage lasts from the first failed send until a connection has stayed
// up and delivered for the recovery period: a collector that accepts, reads
// and resets gives one "Syslog forward failed" line however many times it
// does so, and the re-dials within the outage wait out the back-off. Once
// the collector stays up, one line says the outage is over.
TEST_F(SyslogTest, CollectorThatAcceptsReadsAndResetsIsOneOutage) {
  struct Case {
    const char* name;
    int flaps;       // connections reset before the collector stays up
    size_t resumed;  // "Syslog forwarding resumed" lines wanted
  } cases[] = {
      {"resets every connection", 1000000, 0},
      {"resets five connections, then stays up", 5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlappingCollector collector(c.flaps);
    TempDir tmp;
    audit_test::Reports reports;
    audit::Options opts;
    opts.report = reports.Sink();
    opts.syslog_timeout = 10s;
    opts.syslog_retry_min = 10ms;
    opts.syslog_retry_max = 40ms;
    opts.syslog_recovery_period = 2s;
    auto l = audit::Logger::NewLogger(tmp.path(), "audit.log", "0600", 365,
                                      "tcp://127.0.0.1:" + std::to_string(collector.port()), opts);
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    int written = 0;
    const auto done = [&] {
      if (c.resumed == 0) return collector.accepted() >= 8;
      return reports.CountPrefix("Syslog forwarding resumed: ") >= c.resumed;
    };
    const auto limit = std::chrono::steady_clock::now() + 120s;
    while (!done() && std::chrono::steady_clock::now() < limit) {
      (*l)->LogSystemEvent("FLAP", "m", "d");
      written++;
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(done()) << "accepted " << collector.accepted();
    EXPECT_TRUE((*l)->Close().has_value());
    EXPECT_EQ(reports.CountPrefix("Syslog forward failed: "), 1u);
    EXPECT_EQ(reports.CountPrefix("Syslog forwarding resumed: "), c.resumed);
    EXPECT_EQ(reports.CountPrefix("Syslog reconnect failed: "), 0u);
    EXPECT_EQ(SplitLines(ReadAll(tmp / "audit.chain")).size(), static_cast<size_t>(written));
  }
}

// Single quotes for sh.
std::string ShellWord(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// True when this process may make the namespaces `unshare <flags>` makes.
bool CanUnshare(const std::string& flags) {
  return ::geteuid() == 0 && std::system(("unshare " + flags + " true").c_str()) == 0;
}

// Runs the running test again in a process of its own inside new
// namespaces (`unshare <flags>`): the shell commands `setup` first (with
// `args` as $2, $3, ...), then this binary with only this test selected
// and the environment variable `marker_var` naming a file, into which the
// run writes "ran" once its own part has passed.
void RunAgainInNamespaces(const std::string& flags, const std::string& setup,
                          const std::vector<std::string>& args, const std::string& marker_var,
                          const TempDir& tmp) {
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  const std::string marker = tmp / "ran";
  std::string cmd =
      "timeout -s KILL 600 unshare " + flags + " sh -c " +
      ShellWord(setup + " && exec env " + marker_var + "=\"$0\" \"$1\" --gtest_filter=" + filter) +
      " " + ShellWord(marker) + " " + ShellWord(self);
  for (const auto& a : args) cmd += " " + ShellWord(a);
  const int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << cmd;
  EXPECT_EQ(ReadAll(marker), "ran") << "the test did not run in the namespaces";
}

// The children of a process (from /proc/<pid>/stat of every process).
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadAll(e.path() / "stat");
    // "pid (comm) state ppid ..."; comm may hold blanks and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

// The syslog_server names a host whose resolver never answers. The test
// runs itself again in a private mount namespace whose /etc/resolv.conf
// points at a UDP socket of this test that reads nothing and answers
// nothing (the machine's own file is not touched), with the resolver's
// longest time-out and most attempts: a lookup that anything waited for
// would hold it for minutes. The start does not wait for the lookup, a stop
// during it does not wait either, a lookup that outlasts the syslog
// time-out makes forwarding unusable with the two warning lines, and a
// daemon killed during the lookup takes its lookup process with it.
TEST_F(SyslogTest, NameThatNeverResolvesDelaysNeitherStartNorStop) {
  const std::string kTarget = "tcp://collector.nirv-test.example:514";
  if (const char* marker = std::getenv("NIRV_TEST_SILENT_RESOLVER_MARKER")) {
    struct Case {
      std::chrono::milliseconds timeout;
      bool want_unusable;
    } cases[] = {{std::chrono::hours(1), false}, {300ms, true}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.want_unusable ? "lookup times out" : "stop during the lookup");
      TempDir tmp;
      audit_test::Reports reports;
      audit::Options opts;
      opts.report = reports.Sink();
      opts.syslog_timeout = c.timeout;
      auto started = std::async(std::launch::async, [&] {
        return audit::Logger::NewLogger(tmp.path(), "audit.log", "0600", 365, kTarget, opts);
      });
      ASSERT_EQ(started.wait_for(60s), std::future_status::ready) << "the start waited";
      auto l = started.get();
      ASSERT_TRUE(l.has_value()) << l.error().Text();
      (*l)->LogSystemEvent("SERVER_INIT", "m", "d");
      if (c.want_unusable) {
        ASSERT_TRUE(WaitForReports(reports, 2));
        const auto lines = reports.Lines();
        EXPECT_EQ(lines[0], "⚠️  Warning: Failed to connect to syslog server " + kTarget +
                                ": dial tcp " + kTarget.substr(6) +
                                ": lookup collector.nirv-test.example: i/o timeout\n");
        EXPECT_EQ(lines[1], "   Continuing with local logging only\n");
      }
      auto closed = std::async(std::launch::async, [&] { return (*l)->Close().has_value(); });
      ASSERT_EQ(closed.wait_for(60s), std::future_status::ready) << "the stop waited";
      EXPECT_TRUE(closed.get());
      if (!c.want_unusable) {
        EXPECT_EQ(reports.CountPrefix("⚠️  Warning: Failed to connect"), 0u);
        EXPECT_EQ(reports.CountPrefix("⚠️  Syslog forwarding stopped: 1 lines not sent"), 1u);
      }
      EXPECT_EQ(SplitLines(ReadAll(tmp / "audit.chain")).size(), 1u);
    }
    {
      SCOPED_TRACE("daemon killed during the lookup");
      // This process adopts the orphaned lookup process, so it can see how
      // that ended: killed with the daemon, or (without that) exited when
      // the resolver gave up minutes later.
      ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
      TempDir tmp;
      const pid_t daemon = ::fork();
      ASSERT_GE(daemon, 0);
      if (daemon == 0) {
        audit::Options opts;
        opts.report = [](std::string_view) {};
        opts.syslog_timeout = std::chrono::hours(1);
        auto l = audit::Logger::NewLogger(tmp.path(), "audit.log", "0600", 365, kTarget, opts);
        for (;;) ::pause();  // killed by the test
      }
      // Killed once the lookup runs (the child has become getent): a child
      // still between fork and exec that finds its parent gone exits at
      // once by itself, which is not the case under test.
      std::vector<pid_t> lookup;
      bool running = false;
      for (int i = 0; i < 6000 && !running; i++) {
        std::this_thread::sleep_for(10ms);
        lookup = ChildrenOf(daemon);
        running = lookup.size() == 1 &&
                  ReadAll("/proc/" + std::to_string(lookup[0]) + "/comm") == "getent\n";
      }
      ::kill(daemon, SIGKILL);
      int st = 0;
      ASSERT_EQ(::waitpid(daemon, &st, 0), daemon);
      ASSERT_EQ(lookup.size(), 1u) << "no lookup process was started";
      ASSERT_EQ(::waitpid(lookup[0], &st, 0), lookup[0]);
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "wait status " << st;
    }
    if (!::testing::Test::HasFailure()) {
      std::ofstream(marker) << "ran";
    }
    return;
  }
  if (!CanUnshare("--mount --propagation private")) {
    GTEST_SKIP() << "needs root and mount namespaces";
  }
  // A silent name server on a loopback address of its own.
  const int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(dns, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  const std::string ns = "127.53." + std::to_string(::getpid() % 200 + 1) + ".1";
  ASSERT_EQ(::inet_pton(AF_INET, ns.c_str(), &a.sin_addr), 1);
  if (::bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(dns);
    GTEST_SKIP() << "cannot bind " << ns << ":53";
  }
  TempDir tmp;
  {
    std::ofstream conf(tmp / "resolv.conf");
    conf << "nameserver " << ns << "\noptions timeout:30 attempts:5\n";
  }
  RunAgainInNamespaces("--mount --propagation private", "mount --bind \"$2\" /etc/resolv.conf",
                       {tmp / "resolv.conf"}, "NIRV_TEST_SILENT_RESOLVER_MARKER", tmp);
  ::close(dns);
}

// A host name resolves as getaddrinfo resolves it without flags, on a host
// whose only network is loopback too: every address the name has of the
// target's family, whether or not the host has an address of that family
// besides loopback. The test runs itself again in network and mount
// namespaces of its own, with only loopback up and its own hosts file; the
// name server it names has nothing behind it, so a name that is not in the
// file fails at once.
TEST_F(SyslogTest, NamesResolveOnALoopbackOnlyHost) {
  if (const char* marker = std::getenv("NIRV_TEST_LOOPBACK_ONLY_MARKER")) {
    struct Case {
      std::string network;
      std::string host;
      std::vector<std::string> want;  // sorted; empty: no such host
    } cases[] = {
        {"tcp4", "localhost", {"127.0.0.1"}},
        {"udp4", "localhost", {"127.0.0.1"}},
        {"tcp6", "localhost", {"::1"}},
        {"udp6", "localhost", {"::1"}},
        {"tcp", "localhost", {"127.0.0.1", "::1"}},
        {"udp", "localhost", {"127.0.0.1", "::1"}},
        {"tcp4", "collector4.nirv-test", {"192.0.2.9"}},
        {"tcp", "collector4.nirv-test", {"192.0.2.9"}},
        // No IPv4-mapped stand-in for a name without an IPv6 address.
        {"tcp6", "collector4.nirv-test", {}},
        {"tcp6", "collector6.nirv-test", {"2001:db8::9"}},
        {"tcp4", "collector6.nirv-test", {}},
        {"udp", "both.nirv-test", {"192.0.2.10", "2001:db8::10"}},
        {"tcp4", "missing.nirv-test", {}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.network + " " + c.host);
      auto target = audit::SyslogTarget::Parse(c.network, c.host + ":514");
      ASSERT_TRUE(target.has_value()) << target.error().Text();
      auto peers = audit::ResolveSyslogTarget(*target, std::chrono::steady_clock::now() + 60s, -1);
      if (c.want.empty()) {
        ASSERT_FALSE(peers.has_value());
        EXPECT_EQ(peers.error().Text(),
                  "dial " + c.network + " " + c.host + ":514: lookup " + c.host + ": no such host");
        continue;
      }
      ASSERT_TRUE(peers.has_value()) << peers.error().Text();
      std::vector<std::string> got;
      for (const auto& peer : *peers) {
        char host[NI_MAXHOST], port[NI_MAXSERV];
        ASSERT_EQ(::getnameinfo(reinterpret_cast<const sockaddr*>(&peer.addr), peer.len, host,
                                sizeof(host), port, sizeof(port), NI_NUMERICHOST | NI_NUMERICSERV),
                  0);
        EXPECT_STREQ(port, "514");
        EXPECT_EQ(peer.socktype, target->socktype);
        got.push_back(host);
      }
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, c.want);
    }
    if (!::testing::Test::HasFailure()) {
      std::ofstream(marker) << "ran";
    }
    return;
  }
  if (!CanUnshare("--net --mount --propagation private") ||
      std::system("command -v ip >/dev/null") != 0) {
    GTEST_SKIP() << "needs root, network and mount namespaces, and ip";
  }
  TempDir tmp;
  std::ofstream(tmp / "hosts") << "127.0.0.1 localhost\n"
                                  "::1 localhost\n"
                                  "192.0.2.9 collector4.nirv-test\n"
                                  "2001:db8::9 collector6.nirv-test\n"
                                  "192.0.2.10 both.nirv-test\n"
                                  "2001:db8::10 both.nirv-test\n";
  std::ofstream(tmp / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  RunAgainInNamespaces("--net --mount --propagation private",
                       "ip link set lo up && mount --bind \"$2\" /etc/hosts && "
                       "mount --bind \"$3\" /etc/resolv.conf",
                       {tmp / "hosts", tmp / "resolv.conf"}, "NIRV_TEST_LOOPBACK_ONLY_MARKER", tmp);
}

}  // namespace
