// Recorded logins replayed on the main port, against the real daemon.
//
// The protocol repeats a user's session keys and record counters on every
// connection, so whoever recorded a login (its knock and its main-port
// records) can send the same bytes again, and they authenticate. What such
// a replay may buy is bounded here:
// - a replayed login repeated in a loop costs bounded log and audit bytes
//   (beyond a few a minute a user index's logins are counted, not written
//   one by one), every login is still counted in the audit, and another
//   user's logins are written in full;
// - eight recorded users holding every place of the main port keep nobody
//   else out: a newcomer of a user index holding fewer places takes the
//   place of the oldest connection of the index that holds the most.
//
// The recordings are made as a recorder on the path would see them: a
// client's records, written to a listener of the test's own.
//
// Assertions are on outcomes (logins, bytes, audit counts), never on speed:
// the loops run at fixed paces, and every wait has a generous bound.
// Sanitizer builds run shorter, at lower paces, with fewer logins.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "common/build_info.h"
#include "common/spawn.h"
#include "e2e/daemon_suite.h"
#include "e2e/proc_util.h"
#include "tools/client/protocol.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr bool kSanitized = common::kSanitizedBuild;

// Bytes of the standard log (and standard output).
size_t StandardLogBytes(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const char* f : {"/server.err", "/server.out"}) n += fs::file_size(dir + f, ec), ec.clear();
  return n;
}

// The bytes a client sends on the main port for one login, before the
// shell: its user name and password records, then its two negotiation
// records. Recorded off a listener of our own, as a recorder on the path
// sees them.
std::string RecordLogin(const client::DerivedSecrets& secrets) {
  auto ln = common::Listener::Listen("127.0.0.1:0");
  if (!ln) return "";
  auto conn = common::Dial("127.0.0.1", (*ln)->Port(), seconds(10));
  if (!conn) return "";
  auto peer = (*ln)->Accept();
  if (!peer) return "";
  {
    client::Channel channel(**conn, secrets.client_to_server.span(),
                            secrets.server_to_client.span());
    client::HandshakeOptions options;
    options.user = secrets.user_identity;
    if (!client::SendCredentials(channel, options)) return "";
    if (!channel.WriteRecords({"PROTOCOL-DEFAULT", "PADDING-DEFAULT"})) return "";
  }
  (*conn)->Close();
  (*peer)->SetReadTimeout(seconds(10));
  std::string recorded;
  uint8_t buf[4096];
  while (auto n = (*peer)->Read(buf)) recorded.append(reinterpret_cast<char*>(buf), *n);
  return recorded;
}

// What a connection that sent a recorded login has received so far: the
// mode line, then the authentication reply record (framed, length first;
// the stranger cannot open it, only see that it came).
struct Received {
  std::string bytes;
  bool Greeted() const { return bytes.find('\n') != std::string::npos; }
  bool Authenticated() const {
    const size_t lf = bytes.find('\n');
    if (lf == std::string::npos || bytes.size() < lf + 5) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + lf + 1);
    const size_t length = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
    return bytes.size() >= lf + 5 + length;
  }
};

// The stranger's knock: a recorded request, sent from `from`.
bool ReplayKnock(int knock_port, const client::DerivedSecrets& recorded, int user_index,
                 const std::string& from) {
  auto conn = common::Dial("127.0.0.1", static_cast<uint16_t>(knock_port), seconds(10), from);
  if (!conn) return false;
  (*conn)->SetReadTimeout(seconds(120));
  auto reply =
      client::Knock(**conn, {recorded.user_identity, user_index, "", recorded.knock_values});
  return reply && *reply == client::kKnockSuccess;
}

// Logins of one user index in the audit: its user name's success records,
// and the counts of the summaries that name its index.
size_t LoginsInAudit(const std::vector<nlohmann::json>& entries, const std::string& username,
                     int user_index) {
  size_t n = 0;
  const std::regex summary("^logins_counted \\(([0-9]+) more, user index " +
                           std::to_string(user_index) + "\\)$");
  for (const auto& e : entries) {
    if (e["event_type"] != "AUTH" || e["fields"]["success"] != "true") continue;
    const std::string reason = e["fields"]["reason"];
    std::smatch m;
    if (reason == "success" && e["fields"]["username"] == username) {
      ++n;
    } else if (std::regex_match(reason, m, summary)) {
      n += std::stoul(m[1]);
    }
  }
  return n;
}

template <typename Suite>
class RecordedLoginSuite : public DaemonSuite<Suite> {
 protected:
  using Base = DaemonSuite<Suite>;
  // A real login with nirv-client from `from`: a fresh knock, a session,
  // one command.
  static bool Login(int user_index, const std::string& from) {
    ClientRun run =
        RunClient(Base::keys_dir_->path(), Base::knock_port_, Base::ssh_port_, user_index,
                  Base::mnemonic_file_, {"--bind", from, "--command", "echo hello"});
    if (run.code != 0)
      std::printf("login %d from %s failed: %s", user_index, from.c_str(), run.err.c_str());
    return run.code == 0 && run.out.find("hello") != std::string::npos;
  }

  static size_t CountInLog(const std::string& text) {
    const std::string log = Base::daemon_->Stderr();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
};

class ReplayedLoginTest : public RecordedLoginSuite<ReplayedLoginTest> {};

// A stranger who recorded user 42's login replays its knock once, then its
// main-port records in a loop from that address: 16 threads, each
// connecting, sending the records, reading the greeting and the
// authentication reply, and closing, at a fixed pace. Meanwhile user 43
// logs in three times with nirv-client. The log and audit files grow by at
// most 125 kB over 30 s of the loop; each of user 43's logins is written in
// full; every one of the stranger's logins is counted in the audit.
TEST_F(ReplayedLoginTest, AReplayedLoginInALoopCostsBoundedBytesAndIsCounted) {
  constexpr int kVictim = 42, kOther = 43, kThreads = 16, kOtherLogins = 3;
  const auto length = seconds(kSanitized ? 15 : 30);
  const auto pace = milliseconds(kSanitized ? 200 : 40);  // per thread
  const std::string from = "127.0.0.50";
  const pid_t pid = DaemonPid(dir_->path());
  ASSERT_GT(pid, 0);
  auto victim = Secrets(mnemonic_file_, kVictim);
  ASSERT_TRUE(victim) << victim.error().Text();
  auto other = Secrets(mnemonic_file_, kOther);
  ASSERT_TRUE(other) << other.error().Text();
  const std::string recorded = RecordLogin(*victim);
  ASSERT_FALSE(recorded.empty());

  // The other user's words and keys are derived before the baseline.
  ASSERT_TRUE(Login(kOther, "127.0.0.10"));
  ASSERT_TRUE(ReplayKnock(knock_port_, *victim, kVictim, from));
  const std::string authenticated_line = "✅ User " + other->user_identity + " authenticated from ";
  const size_t other_lines_before = CountInLog(authenticated_line);

  const size_t log_before = StandardLogBytes(dir_->path());
  const size_t audit_before = AuditBytes(dir_->path());
  std::atomic<int> opened{0}, authenticated{0};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + length;
  int other_in = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (auto next = std::chrono::steady_clock::now(); next < end;) {
          std::this_thread::sleep_until(next);
          // Behind schedule (a slow login), the pace resumes from now.
          next = std::max(next + pace, std::chrono::steady_clock::now());
          auto conn =
              common::Dial("127.0.0.1", static_cast<uint16_t>(ssh_port_), seconds(10), from);
          if (!conn) continue;
          ++opened;
          (*conn)->SetReadTimeout(seconds(60));
          if (!(*conn)->Write(recorded)) continue;
          Received got;
          uint8_t buf[512];
          while (!got.Authenticated()) {
            auto n = (*conn)->Read(buf);
            if (!n) break;
            got.bytes.append(reinterpret_cast<char*>(buf), *n);
          }
          if (got.Authenticated()) ++authenticated;
        }
      });
    }
    for (int i = 1; i <= kOtherLogins; ++i) {
      std::this_thread::sleep_until(start + length * i / (kOtherLogins + 1));
      other_in += Login(kOther, "127.0.0." + std::to_string(10 + i));
    }
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The sessions of the last logins end, and the daemon writes their last
  // lines.
  std::this_thread::sleep_for(seconds(2));
  const size_t log_grown = StandardLogBytes(dir_->path()) - log_before;
  const size_t audit_grown = AuditBytes(dir_->path()) - audit_before;
  std::printf(
      "replayed login in a loop from one address (%d threads): %d connections, %d "
      "authenticated in %.1f s; the other user's logins: %d of %d; standard log +%zu bytes, "
      "audit +%zu bytes, together %zu bytes (%.0f bytes per 30 s)\n",
      kThreads, opened.load(), authenticated.load(), secs, other_in, kOtherLogins, log_grown,
      audit_grown, log_grown + audit_grown, (log_grown + audit_grown) * 30.0 / secs);

  EXPECT_GT(authenticated.load(), 100);
  EXPECT_EQ(other_in, kOtherLogins);
  EXPECT_LE(log_grown + audit_grown, 125u * 1000);
  // Each of the other user's logins was written in full.
  EXPECT_EQ(CountInLog(authenticated_line) - other_lines_before, static_cast<size_t>(kOtherLogins));

  // The last minute's counts come out at the stop; then every login is in
  // the audit, and the audit files verify.
  daemon_->Signal(SIGTERM);
  auto st = daemon_->WaitExit(seconds(60));
  ASSERT_TRUE(st && st->Success()) << daemon_->Stderr().substr(0, 4000);
  EXPECT_GE(CountInLog("more logins of user index 42 in the last minute"), 1u);
  const auto entries = AuditEntries();
  EXPECT_EQ(LoginsInAudit(entries, victim->user_identity, kVictim),
            static_cast<size_t>(authenticated.load()));
  EXPECT_EQ(LoginsInAudit(entries, other->user_identity, kOther),
            static_cast<size_t>(1 + kOtherLogins));
  std::string why;
  EXPECT_TRUE(AuditVerifies(dir_->path() + "/log/nirv", &why)) << why;
}

// One recorded user's connections from one address: `count` of them, each
// sending the recorded login as soon as it is up, the bytes the daemon
// sends read and dropped, and a closed one opened again, at most one per
// sweep of `pace`.
class RecordedHolder {
 public:
  RecordedHolder(int port, std::string from, std::string recorded, size_t count, milliseconds pace)
      : thread_([=, this](std::stop_token st) { Run(st, port, from, recorded, count, pace); }) {}
  size_t authenticated() const { return authenticated_.load(); }
  size_t opened() const { return opened_.load(); }

 private:
  void Run(std::stop_token st, int port, const std::string& from, const std::string& recorded,
           size_t count, milliseconds pace) {
    struct Held {
      std::unique_ptr<common::Conn> conn;
      Received got;
    };
    std::vector<Held> held(count);
    while (!st.stop_requested()) {
      bool reopened = false;
      size_t in = 0;
      for (auto& h : held) {
        if (h.conn != nullptr) {
          uint8_t buf[4096];
          for (;;) {
            auto n = h.conn->ReadAvailable(buf);
            if (!n) {
              h.conn.reset();
              break;
            }
            if (*n == 0) break;
            // Only the start matters; the shell's output is dropped.
            if (h.got.bytes.size() < 1024) h.got.bytes.append(reinterpret_cast<char*>(buf), *n);
          }
        }
        if (h.conn != nullptr) {
          in += h.got.Authenticated();
          continue;
        }
        if (reopened) continue;
        reopened = true;
        auto conn = common::Dial("127.0.0.1", static_cast<uint16_t>(port), seconds(5), from);
        if (!conn) continue;
        ++opened_;
        if ((*conn)->Write(recorded)) h = Held{std::move(*conn), {}};
      }
      authenticated_ = in;
      std::this_thread::sleep_for(pace);
    }
  }

  std::atomic<size_t> authenticated_{0};
  std::atomic<size_t> opened_{0};
  std::jthread thread_;  // last: stopped before the counters go
};

class RecordedLoginsTest : public RecordedLoginSuite<RecordedLoginsTest> {
 public:
  static void SetUpTestSuite() {
    common::RaiseOpenFileLimit();
    RecordedLoginSuite<RecordedLoginsTest>::SetUpTestSuite();
  }
};

size_t ThreadsOf(pid_t pid) {
  return ProcField("/proc/" + std::to_string(pid) + "/status", "Threads:");
}

// Eight recorded users (their knocks replayed from addresses of the
// stranger's own), 66 connections each, reopened when closed: every place
// of the main port (512) is held by a replay that authenticates. Other
// users log in meanwhile: each takes the place of the oldest connection of
// a recorded index, which holds the most places; its session ends with its
// end record.
TEST_F(RecordedLoginsTest, EightRecordedUsersLeaveTheMainPortToOthers) {
  constexpr int kRecorded = 8, kFirstRecorded = 60, kFirstOther = 80;
  constexpr size_t kPerUser = 66, kPlaces = 512;
  const int logins = kSanitized ? 5 : 10;
  const pid_t pid = DaemonPid(dir_->path());
  ASSERT_GT(pid, 0);
  std::vector<std::unique_ptr<RecordedHolder>> holders;
  for (int u = 0; u < kRecorded; ++u) {
    auto secrets = Secrets(mnemonic_file_, kFirstRecorded + u);
    ASSERT_TRUE(secrets) << secrets.error().Text();
    const std::string from = "127.0.3." + std::to_string(1 + u);
    ASSERT_TRUE(ReplayKnock(knock_port_, *secrets, kFirstRecorded + u, from)) << from;
    const std::string recorded = RecordLogin(*secrets);
    ASSERT_FALSE(recorded.empty());
    holders.push_back(std::make_unique<RecordedHolder>(ssh_port_, from, recorded, kPerUser,
                                                       milliseconds(kSanitized ? 100 : 20)));
  }
  auto held = [&] {
    size_t n = 0;
    for (auto& h : holders) n += h->authenticated();
    return n;
  };
  for (int i = 0; i < 1800 && held() < kPlaces; ++i) std::this_thread::sleep_for(milliseconds(100));
  ASSERT_EQ(held(), kPlaces) << daemon_->Stderr().substr(0, 4000);
  size_t threads_peak = ThreadsOf(pid);

  int admitted = 0;
  for (int i = 0; i < logins; ++i) {
    admitted += Login(kFirstOther + i, "127.0.0." + std::to_string(20 + i));
    threads_peak = std::max(threads_peak, ThreadsOf(pid));
  }
  size_t opened = 0;
  for (auto& h : holders) opened += h->opened();
  std::printf(
      "%d recorded users, %zu connections each, reopened when closed (%zu opened, %zu holding "
      "places now): other users' logins %d of %d; daemon threads at most %zu\n",
      kRecorded, kPerUser, opened, held(), admitted, logins, threads_peak);
  EXPECT_GE(admitted, logins - 1);
  EXPECT_TRUE(daemon_->Running());

  // The connections that gave way say so, and their sessions ended with
  // their end records (those written in full: the first of each index).
  const size_t gave_way = CountInLog("held the most of them");
  EXPECT_GE(gave_way, 1u);
  size_t ended = 0;
  for (const auto& e : AuditEntries()) {
    if (e["event_type"] == "SESSION_END" &&
        e["fields"]["ip"].get<std::string>().starts_with("127.0.3.")) {
      ++ended;
    }
  }
  EXPECT_GE(ended, gave_way);
  holders.clear();
}

}  // namespace
}  // namespace e2e
