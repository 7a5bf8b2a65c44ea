// The caps on connection work, in-process: the knock reader's share per
// network and its capacity, the main port's caps per client address and per
// listener, and a connection whose task cannot be started. A knock
// connection dropped to make room gets the failure reply; a refused
// main-port connection is accepted and closed at once, without a byte; the
// server goes on serving everyone else. Over a listener full of
// authenticated connections, places are shared out between user indices
// (on ConnectionLimits alone, and through the server); logins beyond an
// index's share of a minute are counted, not written.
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
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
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
    // The indices the tests knock for: the background derivation of every
    // allowed index then costs little.
    s.auth.allow_clients = {nlohmann::json("11-20")};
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

// Two records as a client frames them, with bodies that open under no key:
// a 4-byte length, then that many bytes (or fewer: `sent`).
std::string Record(size_t body_length, size_t sent = SIZE_MAX) {
  std::string r = {'\0', '\0', static_cast<char>(body_length >> 8),
                   static_cast<char>(body_length & 0xff)};
  r.append(std::min(body_length, sent), 'x');
  return r;
}
const std::string kWrongCredentials = Record(40) + Record(30);

// Sends a user's real credentials (user name and password records) on conn.
bool SendRealCredentials(common::Conn& conn, const client::DerivedSecrets& secrets) {
  client::Channel channel(conn, secrets.client_to_server.span(), secrets.server_to_client.span());
  return channel.WriteRecords({secrets.user_identity, " "}).has_value();
}

// The server's answers to a connection that sent real credentials: its mode
// line, then the authentication reply.
void ExpectAuthenticated(common::Conn& conn, const client::DerivedSecrets& secrets) {
  auto mode = ReadLine(conn);
  ASSERT_TRUE(mode.has_value() && mode->starts_with("SERVER_MODE:"));
  client::Channel channel(conn, secrets.client_to_server.span(), secrets.server_to_client.span());
  auto auth = channel.ReadRecord();
  ASSERT_TRUE(auth) << auth.error().Text();
  EXPECT_EQ(std::string(auth->begin(), auth->end()), client::kAuthSuccess);
}

// Holds every main-port connection task back until opened: only what the
// limits see on arrival (a peek) decides which connection keeps its place.
struct TaskGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  // Options::start_thread for it; the gate is shared with the tasks, which
  // may outlive the test's body until TearDown.
  static std::function<std::jthread(std::function<void()>)> Starter(
      std::shared_ptr<TaskGate> gate) {
    return [gate](std::function<void()> fn) {
      return std::jthread([gate, fn = std::move(fn)] {
        {
          std::unique_lock lk(gate->mu);
          gate->cv.wait(lk, [&] { return gate->open; });
        }
        fn();
      });
    };
  }
};
struct OpenOnExit {
  std::shared_ptr<TaskGate> gate;
  ~OpenOnExit() { gate->Open(); }
};

// Waits (generously) until the log holds `n` lines with `text`: a closed
// connection's handler says why once it sees the shutdown, which may be
// after its client has seen the end.
void AwaitCount(LogLines& log, const std::string& text, size_t n) {
  for (int i = 0; i < 3000 && log.Count(text) < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

constexpr char kTookPlace[] =
    "its credentials had not authenticated, and a newer connection took its place";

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

  AwaitCount(log, kTookPlace, 1);
  EXPECT_EQ(log.Count(std::string("❌ SSH connection from 127.0.0.4 closed: ") + kTookPlace), 1u);
  // Well-framed credentials that do not open keep no place either: a
  // newcomer is greeted, and each of them is closed, by its own refusal or
  // for the newcomer, whichever comes first (which ones the look on arrival
  // keeps is shown with the tasks held back, below).
  for (auto& c : waiting) ASSERT_TRUE(c->Write(kWrongCredentials));
  newcomer = greeted();
  ASSERT_NE(newcomer, nullptr);
  for (size_t i = 0; i < waiting.size(); ++i) EXPECT_EQ(ReadToEnd(*waiting[i]), "") << i;
  waiting.clear();
  waiting.push_back(std::move(newcomer));
  // Another address is still served (and closed for want of a knock).
  auto other = DialFrom("127.0.0.10", ssh_);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(ReadToEnd(*other), "");
  EXPECT_EQ(log.Count("No user data found for 127.0.0.10"), 1u);

  // Their clients go: the places are free again once the server has seen
  // that, and a client that authenticates settles: it no longer counts
  // against its address.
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
  // The user's keys were ready at the knock: no connection derived them.
  EXPECT_EQ(log.Count("[KEYS] Derived session keys for user index 12"), 0u);
}

TEST(UserRecordScan, TheFirstRecordMustBeThere) {
  using State = UserRecordScan::State;
  struct Case {
    const char* name;
    std::string waiting;
    State state;
    size_t need;    // kIncomplete only
    size_t length;  // kComplete only
  };
  const Case cases[] = {
      {"nothing", "", State::kIncomplete, 4, 0},
      {"one byte", "\x01", State::kIncomplete, 4, 0},
      {"half a record", Record(60, 10), State::kIncomplete, 64, 0},
      {"the user name", Record(40), State::kComplete, 0, 44},
      {"the user name and more behind", Record(40) + Record(30, 5), State::kComplete, 0, 44},
      {"the smallest record", Record(8), State::kComplete, 0, 12},
      {"a length below a record's", Record(7), State::kUnchecked, 0, 0},
      {"a length beyond a record's", std::string("\x00\x10\x00\x01", 4), State::kUnchecked, 0, 0},
      {"a record beyond the peek", Record(kCredentialsPeekBytes - 4 + 1, 0), State::kUnchecked, 0,
       0},
      {"a record that just fits", Record(kCredentialsPeekBytes - 4), State::kComplete, 0,
       kCredentialsPeekBytes},
  };
  for (const Case& c : cases) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.waiting.data());
    const UserRecordScan scan = ScanUserRecord(std::span<const uint8_t>(bytes, c.waiting.size()));
    EXPECT_EQ(scan.state, c.state) << c.name;
    if (c.state == State::kIncomplete) {
      EXPECT_EQ(scan.need, c.need) << c.name;
    }
    if (c.state == State::kComplete) {
      EXPECT_EQ(scan.length, c.length) << c.name;
    }
  }
}

// With the connection tasks held back, nothing the server would read has
// been read: only the look on arrival decides. Nothing, one byte, half a
// record and complete credentials that do not open lose their places,
// oldest first; credentials that authenticate keep theirs, and a newcomer
// finding only those is refused.
TEST_F(ConnectionCapsTest, OnlyCredentialsThatAuthenticateKeepAPlace) {
  auto gate = std::make_shared<TaskGate>();
  Serve({.max_unauthenticated_per_address = 4,
         .authentication_window = std::chrono::minutes(5),
         .start_thread = TaskGate::Starter(gate)});
  OpenOnExit open_on_exit{gate};
  client::DerivedSecrets secrets;
  ASSERT_EQ(CorrectKnock("127.0.0.6", knock_, 14, &secrets), "Authorization successful\n");
  LogLines log;
  const std::string sent[] = {"", "\x01", Record(60, 10), kWrongCredentials};
  std::vector<std::unique_ptr<common::Conn>> held;
  for (const std::string& bytes : sent) {
    held.push_back(DialFrom("127.0.0.6", ssh_));
    ASSERT_NE(held.back(), nullptr);
    if (!bytes.empty()) {
      ASSERT_TRUE(held.back()->Write(bytes));
    }
  }
  // Four newcomers with the user's credentials: each takes the place of the
  // oldest that has not authenticated.
  for (int i = 0; i < 4; ++i) {
    auto newcomer = DialFrom("127.0.0.6", ssh_);
    ASSERT_NE(newcomer, nullptr);
    EXPECT_EQ(ReadToEnd(*held[i]), "") << i;
    ASSERT_TRUE(SendRealCredentials(*newcomer, secrets));
    held[i] = std::move(newcomer);
  }
  auto refused = DialFrom("127.0.0.6", ssh_);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(ReadToEnd(*refused), "");
  EXPECT_EQ(log.Count("⚠️  SSH connection from 127.0.0.6 refused: 4 unsettled connections from "
                      "that address"),
            1u);
  // The tasks run: the four shut down say why, the four others
  // authenticate.
  gate->Open();
  for (auto& c : held) ExpectAuthenticated(*c, secrets);
  AwaitCount(log, kTookPlace, 4);
  EXPECT_EQ(log.Count(std::string("❌ SSH connection from 127.0.0.6 closed: ") + kTookPlace), 4u);
}

// One user index's connections are bounded, from whatever addresses they
// come: a recorded knock sent from many addresses opens no more than that.
// Within the share, connections that have not authenticated give way to a
// newcomer of the index; another index is not touched.
TEST_F(ConnectionCapsTest, OneUserIndexHoldsABoundedShare) {
  auto gate = std::make_shared<TaskGate>();
  Serve({.max_connections_per_user_index = 4,
         .authentication_window = std::chrono::minutes(5),
         .start_thread = TaskGate::Starter(gate)});
  OpenOnExit open_on_exit{gate};
  client::DerivedSecrets secrets, other;
  for (const char* from : {"127.0.1.1", "127.0.1.2", "127.0.1.3"}) {
    ASSERT_EQ(CorrectKnock(from, knock_, 15, &secrets), "Authorization successful\n") << from;
  }
  ASSERT_EQ(CorrectKnock("127.0.1.9", knock_, 16, &other), "Authorization successful\n");
  LogLines log;
  // Another user holds connections of its own meanwhile.
  std::vector<std::unique_ptr<common::Conn>> others;
  for (int i = 0; i < 3; ++i) {
    others.push_back(DialFrom("127.0.1.9", ssh_));
    ASSERT_NE(others.back(), nullptr);
  }
  // Index 15's share, from two addresses, with one byte each.
  std::vector<std::unique_ptr<common::Conn>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(DialFrom(i % 2 == 0 ? "127.0.1.1" : "127.0.1.2", ssh_));
    ASSERT_NE(held.back(), nullptr);
    ASSERT_TRUE(held.back()->Write(std::string_view("\x01", 1)));
  }
  // Newcomers of the index from a third address, with the real
  // credentials: each takes the oldest place of the index.
  for (int i = 0; i < 4; ++i) {
    auto newcomer = DialFrom("127.0.1.3", ssh_);
    ASSERT_NE(newcomer, nullptr);
    EXPECT_EQ(ReadToEnd(*held[i]), "") << i;
    ASSERT_TRUE(SendRealCredentials(*newcomer, secrets));
    held[i] = std::move(newcomer);
  }
  // The share is held by credentials that authenticate: the next is refused.
  auto refused = DialFrom("127.0.1.1", ssh_);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(ReadToEnd(*refused), "");
  EXPECT_EQ(
      log.Count("⚠️  SSH connection from 127.0.1.1 refused: 4 connections of user index 15"),
      1u);
  // The other user's connections kept their places, and it gets one more.
  others.push_back(DialFrom("127.0.1.9", ssh_));
  ASSERT_NE(others.back(), nullptr);
  for (auto& c : others) ASSERT_TRUE(SendRealCredentials(*c, other));
  gate->Open();
  for (auto& c : held) ExpectAuthenticated(*c, secrets);
  for (auto& c : others) ExpectAuthenticated(*c, other);
}

TEST_F(ConnectionCapsTest, GreetedConnectionsMustAuthenticateWithinTheWindow) {
  Serve({.authentication_window = std::chrono::milliseconds(300)});
  client::DerivedSecrets secrets;
  ASSERT_EQ(CorrectKnock("127.0.0.5", knock_, 13, &secrets), "Authorization successful\n");
  LogLines log;
  // One sends nothing, one half a record, one its user-name record and half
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
  {
    client::Channel channel(*no_password, secrets.client_to_server.span(),
                            secrets.server_to_client.span());
    ASSERT_TRUE(channel.WriteRecords({secrets.user_identity}));
  }
  ASSERT_TRUE(no_password->Write(Record(30, 5)));
  ASSERT_TRUE(ReadLine(*quiet).has_value());
  ASSERT_TRUE(ReadLine(*partial).has_value());
  ASSERT_TRUE(ReadLine(*no_password).has_value());
  EXPECT_EQ(ReadToEnd(*quiet), "");
  EXPECT_EQ(ReadToEnd(*partial), "");
  // The password's wait ends the connection after the user name was read.
  auto rest = ReadToEnd(*no_password);
  EXPECT_TRUE(rest.has_value());
  AwaitCount(log, "i/o timeout", 3);
  EXPECT_EQ(log.Count("❌ Authentication failed for 127.0.0.5: failed to read username: "), 2u);
  EXPECT_EQ(log.Count("❌ Authentication failed for 127.0.0.5: failed to read password: "), 1u);
  EXPECT_EQ(log.Count("i/o timeout"), 3u);
}

// When every place of the listener is taken, a newcomer from any admitted
// address takes the place of the oldest connection that has not
// authenticated; only places held by credentials that authenticate turn it
// away. A connection without an admission never takes a place: it is
// closed at once, whatever the listener holds.
TEST_F(ConnectionCapsTest, ListenerCapMakesRoomFromTheOldestUnauthenticated) {
  auto gate = std::make_shared<TaskGate>();
  Serve({.max_tasks_per_listener = 3,
         .authentication_window = std::chrono::minutes(5),
         .start_thread = TaskGate::Starter(gate)});
  OpenOnExit open_on_exit{gate};
  client::DerivedSecrets secrets, other;
  ASSERT_EQ(CorrectKnock("127.0.0.5", knock_, 13, &secrets), "Authorization successful\n");
  ASSERT_EQ(CorrectKnock("127.0.0.8", knock_, 17, &other), "Authorization successful\n");
  LogLines log;
  // Admitted connections that send nothing hold the places.
  std::vector<std::unique_ptr<common::Conn>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(DialFrom("127.0.0.5", ssh_));
    ASSERT_NE(idle.back(), nullptr);
  }
  // Another address, below its own caps, takes the oldest one's place.
  std::vector<std::unique_ptr<common::Conn>> real;
  for (int i = 0; i < 3; ++i) {
    real.push_back(DialFrom("127.0.0.8", ssh_));
    ASSERT_NE(real.back(), nullptr);
    EXPECT_EQ(ReadToEnd(*idle[i]), "") << i;
    ASSERT_TRUE(SendRealCredentials(*real.back(), other));
  }
  // Every place is held by credentials that authenticate, all of the
  // newcomer's own user index (so no index holds more than its share):
  // refused.
  auto refused = DialFrom("127.0.0.8", ssh_);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(ReadToEnd(*refused), "");
  EXPECT_EQ(log.Count("⚠️  SSH connection from 127.0.0.8 refused: 3 connections in progress"),
            1u);
  // No admission: closed at once, no place asked for.
  auto stranger = DialFrom("127.0.0.9", ssh_);
  ASSERT_NE(stranger, nullptr);
  EXPECT_EQ(ReadToEnd(*stranger), "");
  EXPECT_EQ(log.Count("No user data found for 127.0.0.9"), 1u);
  EXPECT_EQ(log.Count("refused: 3 connections in progress"), 1u);
  gate->Open();
  for (auto& c : real) ExpectAuthenticated(*c, other);
}

// Connect-and-close from an admitted address, faster than the accept loop
// takes connections: what waits in the backlog was closed by its peer
// before the server took it. Those cost no task beyond the address's
// budget of failed handshakes, and they are counted, so the backlog drains
// without a thread each and the user behind it is served.
TEST_F(ConnectionCapsTest, ABacklogOfClosedConnectionsCostsNoTasks) {
  // The first task's start holds the accept loop until the backlog is in.
  struct Pause {
    std::mutex mu;
    std::condition_variable cv;
    bool paused = true;
    std::atomic<int> tasks{0};
    void Resume() {
      std::lock_guard lk(mu);
      paused = false;
      cv.notify_all();
    }
  };
  auto pause = std::make_shared<Pause>();
  struct ResumeOnExit {
    std::shared_ptr<Pause> p;
    ~ResumeOnExit() { p->Resume(); }
  } resume_on_exit{pause};
  Serve({.authentication_window = std::chrono::minutes(5),
         .start_thread = [pause](std::function<void()> fn) {
           if (pause->tasks.fetch_add(1) == 0) {
             std::unique_lock lk(pause->mu);
             pause->cv.wait(lk, [&] { return !pause->paused; });
           }
           return std::jthread(std::move(fn));
         }});
  ASSERT_EQ(CorrectKnock("127.0.0.6", knock_, 14), "Authorization successful\n");
  LogLines log;
  auto holder = DialFrom("127.0.0.6", ssh_);
  ASSERT_NE(holder, nullptr);
  for (int i = 0; i < 3000 && pause->tasks.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(pause->tasks.load(), 1);
  constexpr int kClosed = 200;
  for (int i = 0; i < kClosed; ++i) ASSERT_NE(DialFrom("127.0.0.6", ssh_), nullptr) << i;
  auto user = DialFrom("127.0.0.6", ssh_);
  ASSERT_NE(user, nullptr);
  pause->Resume();
  // Behind the whole backlog, the user is greeted.
  auto mode = ReadLine(*user);
  ASSERT_TRUE(mode.has_value() && mode->starts_with("SERVER_MODE:"));
  // The holder, the user, and the closed ones within the address's budget
  // (10 a minute; the clock stands still).
  EXPECT_LE(pause->tasks.load(), 2 + 10);
  // The rest are counted: in the summary the stop writes.
  ASSERT_TRUE(srv_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  srv_.reset();
  const std::string text = log.Text();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      text, m, std::regex("⚠️  ([0-9]+) more failed SSH handshakes from 127\\.0\\.0\\.6 ")))
      << text;
  EXPECT_GE(std::stoi(m[1]), kClosed - 10);
}

TEST_F(ConnectionCapsTest, TaskThatCannotStartFailsOnlyItsConnection) {
  std::atomic<int> failures{3};
  Serve({.start_thread = [&failures](std::function<void()> fn) {
    if (failures.fetch_sub(1) > 0) {
      throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
    }
    return std::jthread(std::move(fn));
  }});
  ASSERT_EQ(CorrectKnock("127.0.0.9", knock_, 18), "Authorization successful\n");
  LogLines log;
  // Each connection without a task is closed without a byte.
  for (int i = 0; i < 3; ++i) {
    auto c = DialFrom("127.0.0.9", ssh_);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ReadToEnd(*c), "") << i;
  }
  EXPECT_EQ(
      log.Count("⚠️  SSH connection from 127.0.0.9 dropped: cannot start connection task"), 1u);
  // The server goes on serving, on both ports, and stops in order.
  EXPECT_EQ(IncompleteKnock("127.0.0.9", knock_), "Authorization failed\n");
  auto main = DialFrom("127.0.0.9", ssh_);
  ASSERT_NE(main, nullptr);
  auto mode = ReadLine(*main);
  EXPECT_TRUE(mode.has_value() && mode->starts_with("SERVER_MODE:"));
  main.reset();
  ASSERT_TRUE(srv_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_FALSE(srv_->ShutdownTimedOut());
  srv_.reset();
}

// Each cap's refusals are logged under a budget of their own: with the
// clock standing still, one line per cap goes out, and a refusal for a full
// listener is never counted under a line that names a user index's cap.
TEST_F(ConnectionCapsTest, EachCapsRefusalsAreLoggedUnderTheirOwnBudget) {
  auto gate = std::make_shared<TaskGate>();
  Serve({.max_tasks_per_listener = 2,
         .max_connections_per_user_index = 1,
         .authentication_window = std::chrono::minutes(5),
         .start_thread = TaskGate::Starter(gate)});
  OpenOnExit open_on_exit{gate};
  client::DerivedSecrets a, b;
  ASSERT_EQ(CorrectKnock("127.0.3.1", knock_, 13, &a), "Authorization successful\n");
  ASSERT_EQ(CorrectKnock("127.0.3.2", knock_, 17, &b), "Authorization successful\n");
  ASSERT_EQ(CorrectKnock("127.0.3.3", knock_, 19), "Authorization successful\n");
  LogLines log;
  std::vector<std::unique_ptr<common::Conn>> held;
  // Index 13's share (one) and the listener's two places, all with
  // credentials that authenticate.
  for (auto [from, secrets] : {std::pair{"127.0.3.1", &a}, std::pair{"127.0.3.2", &b}}) {
    held.push_back(DialFrom(from, ssh_));
    ASSERT_NE(held.back(), nullptr);
    ASSERT_TRUE(SendRealCredentials(*held.back(), *secrets));
  }
  auto refused = [&](const char* from, const std::string& bytes) {
    auto c = DialFrom(from, ssh_);
    ASSERT_NE(c, nullptr);
    if (!bytes.empty()) {
      ASSERT_TRUE(c->Write(bytes));
    }
    EXPECT_EQ(ReadToEnd(*c), "") << from;
  };
  refused("127.0.3.1", "");                 // index 13 is full
  refused("127.0.3.3", kWrongCredentials);  // the listener is full
  refused("127.0.3.1", "");                 // counted under index 13's line
  EXPECT_EQ(
      log.Count("⚠️  SSH connection from 127.0.3.1 refused: 1 connections of user index 13"),
      1u);
  EXPECT_EQ(log.Count("⚠️  SSH connection from 127.0.3.3 refused: 2 connections in progress"),
            1u);
  EXPECT_EQ(log.Count("refused:"), 2u);
  gate->Open();
  ExpectAuthenticated(*held[0], a);
  ExpectAuthenticated(*held[1], b);
}

// ---- The sharing of places between user indices, on ConnectionLimits alone.
//
// Connections are socket pairs: the test writes on one end what a client
// would send, the limits peek at the other and shut it down. A first record
// authenticates under user index i when its body reads "credentials of user
// index i": the test's own oracle in place of the AEAD check.
std::string CredentialsBody(int index) {
  return "credentials of user index " + std::to_string(index);
}
std::string Credentials(int index) {
  const std::string body = CredentialsBody(index);
  return std::string{'\0', '\0', static_cast<char>(body.size() >> 8),
                     static_cast<char>(body.size() & 0xff)} +
         body;
}
bool CheckCredentials(int index, std::span<const uint8_t> record) {
  const std::string body = CredentialsBody(index);
  return record.size() == 4 + body.size() &&
         std::equal(body.begin(), body.end(), record.begin() + 4,
                    [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

class PlacesTest : public ::testing::Test {
 protected:
  using Ending = ConnectionLimits::Ending;
  using Refusal = ConnectionLimits::Refusal;

  struct Peer {
    std::shared_ptr<common::Conn> server;
    std::unique_ptr<common::Conn> client;
    std::optional<ConnectionLimits::Slot> slot;  // empty: refused
    Refusal refusal = Refusal::kListenerFull;
    int index = 0;

    // The limits shut the server's end down: the client sees the end.
    bool Closed() {
      uint8_t b;
      return !client->ReadAvailable(std::span<uint8_t>(&b, 1));
    }
    void Send(const std::string& bytes) { ASSERT_TRUE(client->Write(bytes)); }
    ConnectionLimits::Ended Why() { return slot->Why(); }
  };

  void Make(size_t places, size_t candidates = 4, size_t candidates_per_index = 2) {
    limits_ = std::make_unique<ConnectionLimits>(places, 16, 64, &CheckCredentials, candidates,
                                                 candidates_per_index);
  }

  // A connection of `index` from `ip` that has sent `bytes` before it is
  // taken; its slot, or its refusal.
  Peer& Arrive(int index, const std::string& bytes, const std::string& ip = "192.0.2.1") {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto p = std::make_unique<Peer>();
    p->server = std::make_shared<common::Conn>(fds[0]);
    p->client = std::make_unique<common::Conn>(fds[1]);
    p->index = index;
    if (!bytes.empty()) p->Send(bytes);
    auto slot = limits_->Acquire(ip, index, p->server);
    if (slot) {
      p->slot.emplace(std::move(*slot));
    } else {
      p->refusal = slot.error();
    }
    peers_.push_back(std::move(p));
    return *peers_.back();
  }
  // A connection of `index` that authenticated as its handler does: its
  // credentials checked, then settled.
  Peer& Authenticated(int index, const std::string& ip = "192.0.2.1") {
    Peer& p = Arrive(index, Credentials(index), ip);
    EXPECT_TRUE(p.slot.has_value());
    if (p.slot) {
      EXPECT_TRUE(p.slot->KeepIfAuthentic());
      EXPECT_TRUE(p.slot->ReleaseAddress());
    }
    return p;
  }

  std::unique_ptr<ConnectionLimits> limits_;
  std::vector<std::unique_ptr<Peer>> peers_;
};

// Over a listener full of authenticated connections, nothing that has not
// authenticated shuts one down: a newcomer without credentials waits as a
// candidate, holding no place; one whose complete first record does not
// authenticate is refused; a candidate whose record turns out wrong takes
// nothing. Only a candidate whose record authenticates takes a place.
TEST_F(PlacesTest, AnUnauthenticatedNewcomerNeverEvictsAnAuthenticatedConnection) {
  Make(3, /*candidates=*/8, /*candidates_per_index=*/2);
  std::vector<Peer*> held;
  for (int i = 0; i < 3; ++i) held.push_back(&Authenticated(1));
  struct Case {
    const char* name;
    int index;
    std::string bytes;
    bool candidate;  // false: refused
  };
  const Case cases[] = {
      {"nothing", 2, "", true},
      {"one byte", 3, "\x01", true},
      {"half a record", 4, Record(60, 10), true},
      {"framed bytes that open under no key", 5, kWrongCredentials, false},
      {"another index's credentials", 6, Credentials(1), false},
      {"a first record beyond the peek", 7, Record(kCredentialsPeekBytes, 0), false},
      {"nothing yet, its credentials to come", 8, "", true},
  };
  std::vector<Peer*> candidates;
  for (const Case& c : cases) {
    Peer& p = Arrive(c.index, c.bytes);
    EXPECT_EQ(p.slot.has_value(), c.candidate) << c.name;
    if (!p.slot) {
      EXPECT_EQ(p.refusal, Refusal::kListenerFull) << c.name;
    } else {
      EXPECT_FALSE(p.slot->KeepIfAuthentic()) << c.name;
      candidates.push_back(&p);
    }
    for (Peer* h : held) {
      EXPECT_FALSE(h->Closed()) << c.name;
      EXPECT_FALSE(h->slot->Evicted()) << c.name;
    }
  }
  // A candidate's record arrives and does not authenticate: nothing moves.
  candidates.front()->Send(Credentials(1));
  EXPECT_FALSE(candidates.front()->slot->KeepIfAuthentic());
  for (Peer* h : held) EXPECT_FALSE(h->Closed());
  // One that authenticates takes the place of the oldest.
  candidates.back()->Send(Credentials(8));
  EXPECT_TRUE(candidates.back()->slot->KeepIfAuthentic());
  EXPECT_TRUE(held[0]->Closed());
  EXPECT_EQ(held[0]->Why().why, Ending::kOutshared);
  EXPECT_EQ(held[0]->Why().places, 3u);
  EXPECT_FALSE(held[1]->Closed());
  EXPECT_FALSE(held[2]->Closed());
  EXPECT_FALSE(held[0]->slot->ReleaseAddress());  // it holds no place any more
}

// When every place is held by authenticated connections, a newcomer that
// authenticates takes the place of the oldest connection of the user index
// holding the most (on a tie, the oldest of theirs).
TEST_F(PlacesTest, TheIndexHoldingTheMostGivesWayOldestFirst) {
  Make(8);
  // In order of arrival: index 1 holds 4, index 2 holds 3, index 3 one.
  Peer& a1 = Authenticated(1);
  Peer& b1 = Authenticated(2);
  Peer& a2 = Authenticated(1);
  Authenticated(2);
  Authenticated(1);
  Authenticated(2);
  Authenticated(1);
  Authenticated(3);
  // Index 4 arrives: index 1 holds the most; its oldest goes.
  Peer& d1 = Arrive(4, Credentials(4));
  ASSERT_TRUE(d1.slot.has_value());
  EXPECT_TRUE(d1.slot->KeepIfAuthentic());
  EXPECT_TRUE(a1.Closed());
  EXPECT_EQ(a1.Why().why, Ending::kOutshared);
  EXPECT_EQ(a1.Why().places, 4u);
  // Indices 1 and 2 hold three each: index 2's oldest arrived before
  // index 1's.
  ASSERT_TRUE(Arrive(4, Credentials(4)).slot.has_value());
  EXPECT_TRUE(b1.Closed());
  EXPECT_EQ(b1.Why().places, 3u);
  EXPECT_FALSE(a2.Closed());
  // Index 4 holds two now, index 1 three: not two more.
  EXPECT_FALSE(Arrive(4, Credentials(4)).slot.has_value());
  // Index 3 holds one: index 1's oldest goes.
  ASSERT_TRUE(Arrive(3, Credentials(3)).slot.has_value());
  EXPECT_TRUE(a2.Closed());
  size_t closed = 0;
  for (auto& p : peers_) closed += p->slot.has_value() && p->Closed();
  EXPECT_EQ(closed, 3u);
}

// The index giving way keeps at least as many places as the newcomer's
// then holds: it must hold two more before. (places held by the index
// with the most, by the newcomer's index; whether one changes hands)
TEST_F(PlacesTest, NoIndexIsEvictedBelowTheNewcomersShare) {
  struct Case {
    size_t most, mine;
    bool moves;
  };
  const Case cases[] = {{2, 0, true},  {3, 1, true},  {5, 3, true}, {1, 0, false},
                        {2, 1, false}, {3, 2, false}, {3, 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.most) + " against " + std::to_string(c.mine));
    peers_.clear();
    Make(c.most + c.mine);
    for (size_t i = 0; i < c.most; ++i) Authenticated(1);
    for (size_t i = 0; i < c.mine; ++i) Authenticated(2);
    Peer& newcomer = Arrive(2, Credentials(2));
    EXPECT_EQ(newcomer.slot.has_value(), c.moves);
    size_t closed = 0;
    for (auto& p : peers_) closed += p->slot.has_value() && p.get() != &newcomer && p->Closed();
    EXPECT_EQ(closed, c.moves ? 1u : 0u);
  }
}

// Candidates over a full listener are bounded in all and per user index:
// a newcomer takes the place of its own index's oldest candidate when its
// index holds its most, else of the index holding the most candidates when
// that holds more than its own; a displaced candidate whose credentials
// have arrived takes a place instead of going. Authenticated connections
// stay through all of it, except for the one a candidate that
// authenticates outshares.
TEST_F(PlacesTest, OverCapCandidatesAreBoundedPerIndexAndInAll) {
  Make(4, /*candidates=*/3, /*candidates_per_index=*/2);
  std::vector<Peer*> held;
  for (int i = 0; i < 4; ++i) held.push_back(&Authenticated(1));
  Peer& b1 = Arrive(2, "");
  Peer& b2 = Arrive(2, "");
  ASSERT_TRUE(b1.slot && b2.slot);
  // A third of index 2: its own oldest gives way.
  Peer& b3 = Arrive(2, "");
  ASSERT_TRUE(b3.slot.has_value());
  EXPECT_TRUE(b1.Closed());
  EXPECT_EQ(b1.Why().why, Ending::kTaken);
  Peer& c1 = Arrive(3, "");
  ASSERT_TRUE(c1.slot.has_value());  // the pool is full now: b2, b3, c1
  // Index 4 holds none: index 2, holding the most, gives way (its oldest,
  // b2), whose credentials have arrived meanwhile: it takes a place.
  b2.Send(Credentials(2));
  Peer& d1 = Arrive(4, "");
  ASSERT_TRUE(d1.slot.has_value());
  EXPECT_FALSE(b2.Closed());
  EXPECT_TRUE(b2.slot->KeepIfAuthentic());
  EXPECT_TRUE(held[0]->Closed());
  EXPECT_EQ(held[0]->Why().why, Ending::kOutshared);
  // Pool: b3, c1, d1, one each: a newcomer of an index holding one is
  // refused, one of an index holding none takes the oldest's place.
  EXPECT_FALSE(Arrive(3, "").slot.has_value());
  Peer& e1 = Arrive(5, "");
  ASSERT_TRUE(e1.slot.has_value());
  EXPECT_TRUE(b3.Closed());
  EXPECT_FALSE(c1.Closed());
  EXPECT_FALSE(d1.Closed());
  for (size_t i = 1; i < held.size(); ++i) EXPECT_FALSE(held[i]->Closed()) << i;
}

// A candidate whose credentials authenticate when no index holds two more
// places than its own any more gets none: it goes, and says why.
TEST_F(PlacesTest, ACandidateForWhichNoPlaceIsLeftGoes) {
  Make(2);
  Peer& a1 = Authenticated(1);
  Peer& a2 = Authenticated(1);
  Peer& waiting = Arrive(2, "");
  ASSERT_TRUE(waiting.slot.has_value());
  // Index 2 gets its share meanwhile: one place, from index 1's oldest.
  Peer& b = Arrive(2, Credentials(2));
  ASSERT_TRUE(b.slot.has_value());
  EXPECT_TRUE(a1.Closed());
  waiting.Send(Credentials(2));
  EXPECT_FALSE(waiting.slot->KeepIfAuthentic());
  EXPECT_EQ(waiting.Why().why, Ending::kNoPlace);
  EXPECT_TRUE(waiting.Closed());
  EXPECT_FALSE(a2.Closed());
  EXPECT_FALSE(b.Closed());
}

// The audit records of the file at `path` from line `from` on; `lines`
// gets the number of lines.
std::vector<audit::LogEntry> AuditSince(const std::string& path, size_t from,
                                        size_t* lines = nullptr) {
  std::vector<audit::LogEntry> out;
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    if (n < from) continue;
    if (auto e = audit::ParseChainedEntry(line)) out.push_back(e->entry);
  }
  if (lines != nullptr) *lines = n;
  return out;
}
size_t CountAudit(const std::vector<audit::LogEntry>& entries, const std::string& type,
                  const std::string& field, const std::string& value) {
  size_t n = 0;
  for (const auto& e : entries) {
    if (e.event_type == type && e.fields && e.fields->count(field) &&
        e.fields->at(field) == value) {
      ++n;
    }
  }
  return n;
}

// A real user's full login: credentials, greeting, authentication and
// negotiation; the shell runs until the connection goes.
std::unique_ptr<common::Conn> LogIn(const char* from, uint16_t port,
                                    const client::DerivedSecrets& secrets) {
  auto conn = DialFrom(from, port);
  if (!conn) return nullptr;
  client::Channel channel(*conn, secrets.client_to_server.span(), secrets.server_to_client.span());
  client::HandshakeOptions options;
  options.user = secrets.user_identity;
  auto done = client::Handshake(channel, options);
  EXPECT_TRUE(done) << done.error().Text();
  return done ? std::move(conn) : nullptr;
}

// Through the server: an authenticated session gives way to a newcomer of
// a user index holding fewer places, once that newcomer's credentials have
// authenticated (here they arrive after its greeting, as an over-cap
// candidate's). A newcomer whose credentials do not authenticate takes
// nothing. The session that gave way says why and ends with its end record.
TEST_F(ConnectionCapsTest, AnAuthenticatedSessionGivesWayToAnIndexHoldingFewer) {
  Serve({.max_tasks_per_listener = 2, .authentication_window = std::chrono::minutes(5)});
  client::DerivedSecrets holder, newcomer, stranger;
  ASSERT_EQ(CorrectKnock("127.0.2.1", knock_, 15, &holder), "Authorization successful\n");
  ASSERT_EQ(CorrectKnock("127.0.2.2", knock_, 16, &newcomer), "Authorization successful\n");
  ASSERT_EQ(CorrectKnock("127.0.2.3", knock_, 17, &stranger), "Authorization successful\n");
  size_t audit_from = 0;
  (void)AuditSince(audit_->path(), 0, &audit_from);
  LogLines log;
  auto first = LogIn("127.0.2.1", ssh_, holder);
  auto second = LogIn("127.0.2.1", ssh_, holder);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // A newcomer that sends records opening under no key is greeted (it may
  // yet authenticate), then refused; both sessions stay.
  auto wrong = DialFrom("127.0.2.3", ssh_);
  ASSERT_NE(wrong, nullptr);
  ASSERT_TRUE(ReadLine(*wrong).has_value());
  ASSERT_TRUE(wrong->Write(kWrongCredentials));
  EXPECT_TRUE(ReadToEnd(*wrong).has_value());
  AwaitCount(log, "❌ Authentication failed for 127.0.2.3", 1);
  EXPECT_EQ(log.Count("❌ Authentication failed for 127.0.2.3"), 1u);
  EXPECT_EQ(log.Count("closed: every place was taken"), 0u);
  // A newcomer of index 16, its credentials sent after the greeting.
  auto late = DialFrom("127.0.2.2", ssh_);
  ASSERT_NE(late, nullptr);
  auto mode = ReadLine(*late);
  ASSERT_TRUE(mode.has_value() && mode->starts_with("SERVER_MODE:"));
  ASSERT_TRUE(SendRealCredentials(*late, newcomer));
  client::Channel channel(*late, newcomer.client_to_server.span(),
                          newcomer.server_to_client.span());
  auto auth = channel.ReadRecord();
  ASSERT_TRUE(auth) << auth.error().Text();
  EXPECT_EQ(std::string(auth->begin(), auth->end()), client::kAuthSuccess);
  // The oldest of index 15 went.
  EXPECT_TRUE(ReadToEnd(*first).has_value());
  const std::string gave_way =
      "❌ SSH connection from 127.0.2.1 closed: every place was taken, user index 15 held the "
      "most of them (2), and a newer connection of a user index that held fewer took its place";
  AwaitCount(log, gave_way, 1);
  EXPECT_EQ(log.Count(gave_way), 1u);
  const auto entries = AuditSince(audit_->path(), audit_from);
  EXPECT_EQ(CountAudit(entries, "SESSION_END", "ip", "127.0.2.1"), 1u);
  // The other session of index 15 is still served.
  uint8_t b;
  EXPECT_TRUE(second->ReadAvailable(std::span<uint8_t>(&b, 1)).has_value());
}

// Logins of one user index beyond its share of the minute are counted, not
// written: none of their lines (those held until authentication, the
// negotiation's, the shell's) and none of their records go out; the stop
// writes their count, in the log and the audit, where every login is.
TEST_F(ConnectionCapsTest, LoginsBeyondTheIndexShareAreCountedWithAllTheirLines) {
  Serve({.logins = {.per_minute = 1}});
  client::DerivedSecrets user;
  ASSERT_EQ(CorrectKnock("127.0.2.9", knock_, 19, &user), "Authorization successful\n");
  size_t audit_from = 0;
  (void)AuditSince(audit_->path(), 0, &audit_from);
  LogLines log;
  for (int i = 0; i < 3; ++i) {
    auto conn = LogIn("127.0.2.9", ssh_, user);
    ASSERT_NE(conn, nullptr) << i;
  }
  // The stop waits for their sessions, then writes the minute's count.
  ASSERT_TRUE(srv_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  srv_.reset();
  const std::string name = user.user_identity;
  const std::string lines[] = {"✅ SSH connection accepted from 127.0.2.9",
                               "🔐 Authenticating user for 127.0.2.9",
                               "[AUTH] Received username: " + name,
                               "✅ User " + name + " authenticated from 127.0.2.9 (via knock)",
                               "📋 Negotiating protocol for 127.0.2.9",
                               " shell for " + name,
                               "[INFO] WISP session ended for user " + name};
  for (const std::string& line : lines) {
    EXPECT_EQ(log.Count(line), 1u) << line;
  }
  EXPECT_EQ(
      log.Count("⚠️  2 more logins of user index 19 in the last minute (counted, not logged "
                "one by one)"),
      1u);
  const auto entries = AuditSince(audit_->path(), audit_from);
  EXPECT_EQ(CountAudit(entries, "AUTH", "username", name), 1u);
  EXPECT_EQ(CountAudit(entries, "SESSION_START", "ip", "127.0.2.9"), 1u);
  EXPECT_EQ(CountAudit(entries, "SESSION_END", "ip", "127.0.2.9"), 1u);
  EXPECT_EQ(CountAudit(entries, "AUTH", "reason", "logins_counted (2 more, user index 19)"), 1u);
}

}  // namespace
}  // namespace server
