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
  // Every place is held by credentials that authenticate: refused.
  auto refused = DialFrom("127.0.0.5", ssh_);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(ReadToEnd(*refused), "");
  EXPECT_EQ(log.Count("⚠️  SSH connection from 127.0.0.5 refused: 3 connections in progress"),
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

}  // namespace
}  // namespace server
