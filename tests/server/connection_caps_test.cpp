// The caps on connection work, in-process: the knock reader's share per
// network and its capacity, the main port's caps per client address and per
// listener, and a connection whose task cannot be started. A knock
// connection dropped to make room gets the failure reply; a refused
// main-port connection is accepted and closed at once, without a byte; the
// server goes on serving everyone else.
//
// Client addresses other than 127.0.0.1 come from the rest of the loopback
// net (127.0.0.2, ...), which Linux routes to lo without set-up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "audit/logger.h"
#include "common/conn.h"
#include "common/files.h"
#include "common/log.h"
#include "common/tasks.h"
#include "core/mnemonic.h"
#include "loopback_dial.h"
#include "server/log_lines.h"
#include "server/server.h"
#include "settings/settings.h"
#include "tools/client/derive.h"
#include "tools/client/protocol.h"

namespace server {
namespace {

namespace fs = std::filesystem;

constexpr int kIndex = 1000;
constexpr char kSecret[] = "connection caps secret";
constexpr char kPassphrase[] = "caps";
constexpr char kIncompleteKnock[] = "USER-INDEX:7\n";

uint16_t PortOf(const std::string& addr) {
  return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// A connection to 127.0.0.1:port made from the local address `from`.
std::unique_ptr<common::Conn> DialFrom(const char* from, uint16_t port) {
  const int fd = DialLoopbackFrom(from, port);
  if (fd < 0) return nullptr;
  auto conn = std::make_unique<common::Conn>(fd);
  // Only a broken server would make a test wait this long.
  conn->SetReadTimeout(std::chrono::seconds(60));
  return conn;
}

// Everything the server sends until it closes; nullopt when the read
// failed otherwise (a deadline).
std::optional<std::string> ReadToEnd(common::Conn& conn) {
  std::string out;
  uint8_t buf[256];
  for (;;) {
    auto n = conn.Read(buf);
    if (!n) {
      if (n.error().Is(common::ErrorCode::kEndOfStream) || n.error().Is(common::ErrorCode::kReset))
        return out;
      return std::nullopt;
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// Reads one line from the server (the main port's mode line).
std::optional<std::string> ReadLine(common::Conn& conn) {
  std::string out;
  uint8_t c = 0;
  while (out.size() < 256) {
    if (!conn.Read(std::span<uint8_t>(&c, 1))) return std::nullopt;
    if (c == '\n') return out;
    out.push_back(static_cast<char>(c));
  }
  return std::nullopt;
}

// Sends a request that the knock port answers at once (it has no user
// name) and returns the reply: served connections get "Authorization
// failed\n", refused ones nothing.
std::optional<std::string> IncompleteKnock(const char* from, uint16_t port) {
  auto conn = DialFrom(from, port);
  if (!conn) return std::nullopt;
  // A refused connection may be reset before the request is out: then the
  // reply is the nothing that a read finds.
  (void)conn->Write(std::string_view(kIncompleteKnock));
  (void)conn->CloseWrite();
  return ReadToEnd(*conn);
}

class ConnectionCapsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "nirv-caps-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = new std::string(tmpl);
    // An authenticated connection starts a shell, which writes its files
    // under the working directory: keep them in the scratch directory.
    old_cwd_ = new fs::path(fs::current_path());
    fs::current_path(*dir_);
    auto logger = audit::Logger::NewLogger(*dir_ + "/log", "audit.log", "0600", 365, "");
    ASSERT_TRUE(logger) << logger.error().Text();
    audit_ = logger->release();
    // The first run stores the share set; every test's server restores it.
    auto first = New(Start(kSecret));
    ASSERT_TRUE(first) << first.error().Text();
    (void)(*first)->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    first->reset();
    auto mnemonic = core::DeriveBaseIdentityMnemonic(kSecret, kPassphrase);
    ASSERT_TRUE(mnemonic) << mnemonic.error().Text();
    auto words = client::SplitMnemonic(*mnemonic);
    ASSERT_TRUE(words);
    words_ = new std::vector<std::string>(std::move(*words));
  }
  static void TearDownTestSuite() {
    if (audit_ != nullptr) (void)audit_->Close();
    delete audit_;
    delete words_;
    std::error_code ec;
    if (old_cwd_ != nullptr) fs::current_path(*old_cwd_, ec);
    delete old_cwd_;
    if (dir_ != nullptr) fs::remove_all(*dir_, ec);
    delete dir_;
  }

  void TearDown() override {
    if (srv_) {
      (void)srv_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(30));
      srv_.reset();
    }
  }

  static Config Start(std::string secret = "") {
    auto s = settings::generateDefaults();
    s.server.knock_port = "127.0.0.1:0";
    s.server.ssh_port = "127.0.0.1:0";
    Config c;
    c.Settings = std::make_shared<const settings::Settings>(std::move(s));
    c.Audit = audit_;
    c.ServerIndex = kIndex;
    c.MasterSecret = std::move(secret);
    c.Passphrase = kPassphrase;
    c.ConfigDir = *dir_ + "/config";
    return c;
  }

  void Serve(Options opts) {
    opts.clock = &clock_;
    auto srv = New(Start(), std::move(opts));
    ASSERT_TRUE(srv) << srv.error().Text();
    srv_ = std::move(*srv);
    knock_ = PortOf(srv_->KnockAddr());
    ssh_ = PortOf(srv_->SSHAddr());
  }

  // A correct knock of `user_index` from `from`.
  static std::optional<std::string> CorrectKnock(const char* from, uint16_t port, int user_index,
                                                 client::DerivedSecrets* keep = nullptr) {
    auto secrets = client::DeriveSecrets(*words_, kIndex, user_index);
    if (!secrets) return std::nullopt;
    auto conn = DialFrom(from, port);
    if (!conn) return std::nullopt;
    auto reply = client::Knock(
        *conn, client::KnockRequest{secrets->user_identity, user_index, "", secrets->knock_values});
    if (!reply) return std::nullopt;
    if (keep != nullptr) *keep = std::move(*secrets);
    return *reply;
  }

  static std::string* dir_;
  static fs::path* old_cwd_;
  static audit::Logger* audit_;
  static std::vector<std::string>* words_;

  // Time stands still for the server: a rate-limited line is logged once.
  common::FakeClock clock_;
  std::unique_ptr<Server> srv_;
  uint16_t knock_ = 0;
  uint16_t ssh_ = 0;
};

std::string* ConnectionCapsTest::dir_ = nullptr;
fs::path* ConnectionCapsTest::old_cwd_ = nullptr;
audit::Logger* ConnectionCapsTest::audit_ = nullptr;
std::vector<std::string>* ConnectionCapsTest::words_ = nullptr;

TEST(KnockCapacity, AQuarterOfTheOpenFileLimitAtMost) {
  // (open-file limit, knock connections held at most)
  const std::pair<uint64_t, size_t> cases[] = {
      {64, 16}, {100, 25}, {256, 64}, {1024, 256}, {16384, 4096}, {1 << 20, 4096}, {3, 1},
  };
  for (const auto& [limit, capacity] : cases) {
    EXPECT_EQ(KnockCapacityFor(limit), capacity) << limit;
    EXPECT_LE(KnockCapacityFor(limit), std::max<uint64_t>(limit / 4, 1)) << limit;
  }
}

TEST(KnockCapacity, OpenFileLimitBelowSixtyFourIsRefused) {
  EXPECT_TRUE(CheckOpenFileLimit(64));
  EXPECT_TRUE(CheckOpenFileLimit(1 << 20));
  auto st = CheckOpenFileLimit(63);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "the open-file limit (63) is too small to serve both ports: it must be at least 64 "
            "(raise it with ulimit -n)");
}

TEST_F(ConnectionCapsTest, KnockFloodFromOneNetworkLeavesRoomForOthers) {
  // The server's clock stands still: no knock window ends during the test.
  Serve({.knock_per_prefix = 16});
  LogLines log;
  // The flood: far more idle connections than one network may hold. Each
  // newcomer pushes out the oldest, which gets the failure reply.
  std::vector<std::unique_ptr<common::Conn>> flood;
  for (int i = 0; i < 200; ++i) {
    auto c = DialFrom(i % 2 == 0 ? "127.0.0.1" : "127.0.0.2", knock_);
    ASSERT_NE(c, nullptr) << i;
    flood.push_back(std::move(c));
  }
  for (size_t i = 0; i + 16 < flood.size(); ++i) {
    EXPECT_EQ(ReadToEnd(*flood[i]), "Authorization failed\n") << i;
  }
  EXPECT_EQ(log.Count("⚠️  Knock connection from 127.0.0.1 dropped to make room: 16 unanswered "
                      "connections from its network"),
            1u);

  // Other networks get through during the flood, a correct knock included.
  EXPECT_EQ(IncompleteKnock("127.0.1.2", knock_), "Authorization failed\n");
  EXPECT_EQ(CorrectKnock("127.0.2.3", knock_, 11), "Authorization successful\n");

  // The newest of the flood is still served as usual.
  ASSERT_TRUE(flood.back()->Write(std::string_view(kIncompleteKnock)));
  ASSERT_TRUE(flood.back()->CloseWrite());
  EXPECT_EQ(ReadToEnd(*flood.back()), "Authorization failed\n");
}

TEST_F(ConnectionCapsTest, FullKnockTableDropsTheOldestConnectionForANewcomer) {
  Serve({.knock_capacity = 3});
  LogLines log;
  std::vector<std::unique_ptr<common::Conn>> idle;
  for (const char* from : {"127.0.5.1", "127.0.6.1", "127.0.7.1"}) {
    idle.push_back(DialFrom(from, knock_));
    ASSERT_NE(idle.back(), nullptr);
  }
  // A fourth network: each network holds one, so the oldest one goes.
  auto fourth = DialFrom("127.0.8.1", knock_);
  ASSERT_NE(fourth, nullptr);
  EXPECT_EQ(ReadToEnd(*idle[0]), "Authorization failed\n");
  EXPECT_EQ(log.Count("⚠️  Knock connection from 127.0.5.1 dropped to make room: 3 unanswered "
                      "knock connections"),
            1u);
  ASSERT_TRUE(fourth->Write(std::string_view(kIncompleteKnock)));
  ASSERT_TRUE(fourth->CloseWrite());
  EXPECT_EQ(ReadToEnd(*fourth), "Authorization failed\n");
  EXPECT_EQ(log.Count("❌ No username provided from 127.0.8.1"), 1u);
}

TEST_F(ConnectionCapsTest, UnauthenticatedMainPortConnectionsPerAddress) {
  // A window no test run outlasts: places are taken and given back here, not
  // by the clock.
  Serve({.max_unauthenticated_per_address = 4, .authentication_window = std::chrono::minutes(5)});
  client::DerivedSecrets secrets;
  ASSERT_EQ(CorrectKnock("127.0.0.4", knock_, 12, &secrets), "Authorization successful\n");
  LogLines log;
  // A connection that got the mode line, or null; `expect`: it must.
  auto greeted = [&](bool expect = true) {
    auto c = DialFrom("127.0.0.4", ssh_);
    EXPECT_NE(c, nullptr);
    if (c == nullptr) return c;
    auto mode = ReadLine(*c);
    if (expect) {
      EXPECT_TRUE(mode.has_value() && mode->starts_with("SERVER_MODE:"));
    }
    return mode.has_value() ? std::move(c) : nullptr;
  };
  // Admitted connections that never send anything fill the address's share.
  std::vector<std::unique_ptr<common::Conn>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(greeted());
    ASSERT_NE(waiting.back(), nullptr) << i;
  }
  // A newcomer takes the place of the one waiting longest, which is closed.
  auto newcomer = greeted();
  ASSERT_NE(newcomer, nullptr);
  EXPECT_EQ(ReadToEnd(*waiting[0]), "");
  waiting[0] = std::move(newcomer);

  // A byte keeps no place: the next newcomer takes the oldest one's.
  for (auto& c : waiting) ASSERT_TRUE(c->Write(std::string_view("\x01", 1)));
  newcomer = greeted();
  ASSERT_NE(newcomer, nullptr);
  EXPECT_EQ(ReadToEnd(*waiting[1]), "");
  // The closed connection's handler says why once it sees the shutdown,
  // which may be after its client has seen the end.
  for (int i = 0; i < 500 && log.Count("took its place") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(log.Count("❌ SSH connection from 127.0.0.4 closed: it had not sent its credentials, "
                      "and a newer connection from that address took its place"),
            2u);
  waiting[1] = std::move(newcomer);
  // Another address is still served (and closed for want of a knock).
  auto other = DialFrom("127.0.0.10", ssh_);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(ReadToEnd(*other), "");
  EXPECT_EQ(log.Count("No user data found for 127.0.0.10"), 1u);

  // Their clients go: the places are free again once the server has seen
  // that, and a client that authenticates settles:
  // it no longer counts against its address.
  waiting.clear();
  std::unique_ptr<common::Conn> fresh;
  for (int i = 0; i < 500 && !fresh; ++i) {
    fresh = greeted(false);
    if (!fresh) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(fresh, nullptr);
  client::Channel channel(*fresh, secrets.client_to_server.span(), secrets.server_to_client.span());
  ASSERT_TRUE(channel.WriteRecords({secrets.user_identity, " "}));
  auto auth = channel.ReadRecord();
  ASSERT_TRUE(auth) << auth.error().Text();
  ASSERT_EQ(std::string(auth->begin(), auth->end()), client::kAuthSuccess);
  std::vector<std::unique_ptr<common::Conn>> more;
  for (int i = 0; i < 4; ++i) {
    more.push_back(greeted());
    ASSERT_NE(more.back(), nullptr) << i;
  }
  // Every connection of the user used one derivation of its keys.
  EXPECT_EQ(log.Count("[KEYS] Derived session keys for user index 12"), 1u);
}

// Two credential records as the client frames them: a 4-byte length, then
// that many bytes (the bodies need not open for the framing to be whole).
std::string Record(size_t body_length, size_t sent = SIZE_MAX) {
  std::string r = {'\0', '\0', static_cast<char>(body_length >> 8),
                   static_cast<char>(body_length & 0xff)};
  r.append(std::min(body_length, sent), 'x');
  return r;
}

TEST(CredentialScan, BothRecordsMustBeThere) {
  using State = CredentialScan::State;
  struct Case {
    const char* name;
    std::string waiting;
    State state;
    size_t need;  // kIncomplete only
    bool user_complete;
  };
  const Case cases[] = {
      {"nothing", "", State::kIncomplete, 4, false},
      {"one byte", "\x01", State::kIncomplete, 4, false},
      {"half a record", Record(60, 10), State::kIncomplete, 64, false},
      {"the user name only", Record(40), State::kIncomplete, 48, true},
      {"the user name and half the password", Record(40) + Record(30, 5), State::kIncomplete, 78,
       true},
      {"both", Record(40) + Record(30), State::kComplete, 0, true},
      {"both and more behind", Record(40) + Record(30) + "PROTO", State::kComplete, 0, true},
      {"the smallest records", Record(8) + Record(8), State::kComplete, 0, true},
      {"a length below a record's", Record(7), State::kUnchecked, 0, false},
      {"a length beyond a record's", std::string("\x00\x10\x00\x01", 4), State::kUnchecked, 0,
       false},
      {"records beyond the peek", Record(40) + Record(kCredentialsPeekBytes - 48 + 1, 0),
       State::kUnchecked, 0, true},
      {"records that just fit", Record(40) + Record(kCredentialsPeekBytes - 48), State::kComplete,
       0, true},
  };
  for (const Case& c : cases) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.waiting.data());
    const CredentialScan scan = ScanCredentials(std::span<const uint8_t>(bytes, c.waiting.size()));
    EXPECT_EQ(scan.state, c.state) << c.name;
    if (c.state == State::kIncomplete) {
      EXPECT_EQ(scan.need, c.need) << c.name;
    }
    EXPECT_EQ(scan.user_complete, c.user_complete) << c.name;
  }
}

// With the connection tasks held back, nothing the server would read has
// been read: only the peek decides. Nothing, one byte and half a record
// lose their places, oldest first; complete credentials keep theirs, and a
// newcomer finding only those is refused.
TEST_F(ConnectionCapsTest, OnlyCompleteCredentialsKeepAPlace) {
  // Shared with the tasks, which may outlive this body until TearDown.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void Open() {
      std::lock_guard lk(mu);
      open = true;
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  Serve({.max_unauthenticated_per_address = 4,
         .authentication_window = std::chrono::minutes(5),
         .start_thread = [gate](std::function<void()> fn) {
           return std::jthread([gate, fn = std::move(fn)] {
             {
               std::unique_lock lk(gate->mu);
               gate->cv.wait(lk, [&] { return gate->open; });
             }
             fn();
           });
         }});
  struct OpenOnExit {
    std::shared_ptr<Gate> gate;
    ~OpenOnExit() { gate->Open(); }
  } open_on_exit{gate};
  ASSERT_EQ(CorrectKnock("127.0.0.6", knock_, 14), "Authorization successful\n");
  LogLines log;
  const std::string credentials = Record(40) + Record(30);
  const std::string sent[] = {"", "\x01", Record(60, 10), credentials};
  std::vector<std::unique_ptr<common::Conn>> held;
  for (const std::string& bytes : sent) {
    held.push_back(DialFrom("127.0.0.6", ssh_));
    ASSERT_NE(held.back(), nullptr);
    if (!bytes.empty()) {
      ASSERT_TRUE(held.back()->Write(bytes));
    }
  }
  // Three newcomers: each takes the place of the oldest that has not sent
  // its credentials, and then sends them itself.
  for (int i = 0; i < 3; ++i) {
    auto newcomer = DialFrom("127.0.0.6", ssh_);
    ASSERT_NE(newcomer, nullptr);
    EXPECT_EQ(ReadToEnd(*held[i]), "") << i;
    ASSERT_TRUE(newcomer->Write(credentials));
    held[i] = std::move(newcomer);
  }
  auto refused = DialFrom("127.0.0.6", ssh_);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(ReadToEnd(*refused), "");
  EXPECT_EQ(log.Count("⚠️  SSH connection from 127.0.0.6 refused: 4 unsettled connections from "
                      "that address"),
            1u);
  // The tasks run: the three shut down say why, the four others are
  // greeted and read their (made-up) credentials.
  gate->Open();
  for (auto& c : held) {
    auto mode = ReadLine(*c);
    EXPECT_TRUE(mode.has_value() && mode->starts_with("SERVER_MODE:"));
  }
  for (int i = 0; i < 500 && log.Count("took its place") < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(log.Count("❌ SSH connection from 127.0.0.6 closed: it had not sent its credentials, "
                      "and a newer connection from that address took its place"),
            3u);
}

TEST_F(ConnectionCapsTest, GreetedConnectionsMustAuthenticateWithinTheWindow) {
  Serve({.authentication_window = std::chrono::milliseconds(300)});
  ASSERT_EQ(CorrectKnock("127.0.0.5", knock_, 13), "Authorization successful\n");
  LogLines log;
  // One sends nothing, one half a record, one a user-name record and half
  // the password's: all are closed at the window's end. The bytes go out
  // before the greeting is read, so they are waiting when the window ends
  // however slowly the server runs.
  auto quiet = DialFrom("127.0.0.5", ssh_);
  auto partial = DialFrom("127.0.0.5", ssh_);
  auto no_password = DialFrom("127.0.0.5", ssh_);
  ASSERT_NE(quiet, nullptr);
  ASSERT_NE(partial, nullptr);
  ASSERT_NE(no_password, nullptr);
  ASSERT_TRUE(partial->Write(std::string_view("\x00\x00", 2)));
  ASSERT_TRUE(no_password->Write(Record(40) + Record(30, 5)));
  ASSERT_TRUE(ReadLine(*quiet).has_value());
  ASSERT_TRUE(ReadLine(*partial).has_value());
  ASSERT_TRUE(ReadLine(*no_password).has_value());
  EXPECT_EQ(ReadToEnd(*quiet), "");
  EXPECT_EQ(ReadToEnd(*partial), "");
  EXPECT_EQ(ReadToEnd(*no_password), "");
  EXPECT_EQ(log.Count("❌ Authentication failed for 127.0.0.5: failed to read username: "), 2u);
  EXPECT_EQ(log.Count("❌ Authentication failed for 127.0.0.5: failed to read password: "), 1u);
  EXPECT_EQ(log.Count("i/o timeout"), 3u);
}

TEST_F(ConnectionCapsTest, ListenerCapRefusesEveryAddressUntilATaskEnds) {
  Serve({.max_tasks_per_listener = 3});
  ASSERT_EQ(CorrectKnock("127.0.0.5", knock_, 13), "Authorization successful\n");
  LogLines log;
  // Admitted connections that wait for their user name hold the tasks.
  std::vector<std::unique_ptr<common::Conn>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(DialFrom("127.0.0.5", ssh_));
    ASSERT_NE(idle.back(), nullptr);
    ASSERT_TRUE(ReadLine(*idle.back()).has_value()) << i;
  }
  // Another address, below its own cap, finds the listener full.
  auto refused = DialFrom("127.0.0.8", ssh_);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(ReadToEnd(*refused), "");
  EXPECT_EQ(log.Count("⚠️  SSH connection from 127.0.0.8 refused: 3 connections in progress"),
            1u);
  // One task ends; its place is free again once it has given it back.
  idle.pop_back();
  for (int i = 0; i < 500 && log.Count("No user data found for 127.0.0.8") == 0; ++i) {
    auto c = DialFrom("127.0.0.8", ssh_);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ReadToEnd(*c), "");
    if (log.Count("No user data found for 127.0.0.8") == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(log.Count("No user data found for 127.0.0.8"), 1u);
}

TEST_F(ConnectionCapsTest, TaskThatCannotStartFailsOnlyItsConnection) {
  std::atomic<int> failures{3};
  Serve({.start_thread = [&failures](std::function<void()> fn) {
    if (failures.fetch_sub(1) > 0) {
      throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
    }
    return std::jthread(std::move(fn));
  }});
  LogLines log;
  // Each connection without a task is closed without a byte.
  for (int i = 0; i < 3; ++i) {
    auto c = DialFrom("127.0.0.9", ssh_);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ReadToEnd(*c), "") << i;
  }
  EXPECT_EQ(
      log.Count("⚠️  SSH connection from 127.0.0.9 dropped: cannot start connection task"), 1u);
  EXPECT_EQ(log.Count("No user data found for 127.0.0.9"), 0u);
  // The server goes on serving, on both ports, and stops in order.
  EXPECT_EQ(IncompleteKnock("127.0.0.9", knock_), "Authorization failed\n");
  auto main = DialFrom("127.0.0.9", ssh_);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(ReadToEnd(*main), "");  // served: no admission for this address
  EXPECT_EQ(log.Count("No user data found for 127.0.0.9"), 1u);
  ASSERT_TRUE(srv_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_FALSE(srv_->ShutdownTimedOut());
  srv_.reset();
}

}  // namespace
}  // namespace server
