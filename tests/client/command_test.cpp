// nirv-client as a whole: mnemonic file, knock, handshake and --command mode
// against a stand-in server on loopback built from the server's own session
// code and derivations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/conn.h"
#include "common/files.h"
#include "common/spawn.h"
#include "core/derivations.h"
#include "core/identity.h"
#include "session/encrypted_session.h"
#include "settings/settings.h"
#include "tools/client/codec.h"
#include "tools/client/derive.h"

namespace {

constexpr char kMnemonic[] = "abandon ability able about above absent absorb abstract absurd";
constexpr int kServerIndex = 1234567;
constexpr int kUserIndex = 7;

// A directory of the test's own, removed at its end: several checkouts may
// run these tests at once on one machine, and with fixed names in the shared
// temporary directory one run's clean-up would delete another's key files.
class PrivateDir {
 public:
  PrivateDir() {
    std::string t = ::testing::TempDir() + "/nirv-client-test-XXXXXX";
    if (::mkdtemp(t.data()) != nullptr) path_ = t;
  }
  ~PrivateDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  const std::string& path() const { return path_; }  // empty when none could be made

 private:
  std::string path_;
};

std::string Str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(NirvClient, CommandModeEndToEnd) {
  auto words = client::SplitMnemonic(kMnemonic);
  ASSERT_TRUE(words);
  auto pepper = core::DeriveServerPepper(*words, kServerIndex);
  auto knock_words = core::DeriveKnockWords(*words, kServerIndex, kUserIndex);
  auto keys = core::DeriveSessionKeys(*words, kServerIndex, kUserIndex);
  auto identity = core::DeriveUsernameFromIndex(*words, kUserIndex);
  ASSERT_TRUE(pepper && knock_words && keys && identity);
  std::string expected_knock = "USER:" + *identity + "\nUSER-INDEX:7\n";
  for (const auto& w : *knock_words) expected_knock += core::KnockValue(pepper->span(), w) + "\n";

  auto knock_listener = common::Listener::Listen("127.0.0.1:0");
  auto main_listener = common::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(knock_listener && main_listener);

  std::string knock_text, user, typed;
  std::jthread server([&] {
    // One knock connection carrying the whole request is expected; an empty
    // one would be skipped here, and KnockGoesOutWholeOnTheOnlyConnection
    // checks that none comes.
    while (knock_text.empty()) {
      auto c = (*knock_listener)->Accept();
      ASSERT_TRUE(c);
      uint8_t buf[1024];
      for (;;) {
        auto n = (*c)->Read(buf);
        if (!n) break;
        knock_text.append(reinterpret_cast<char*>(buf), *n);
      }
      if (knock_text.empty()) continue;
      (void)(*c)->Write(std::string_view(knock_text == expected_knock ? "Authorization successful\n"
                                                                      : "Authorization failed\n"));
    }
    auto conn = (*main_listener)->Accept();
    ASSERT_TRUE(conn);
    auto settings = std::make_shared<const settings::Settings>(settings::generateDefaults());
    auto s = session::NewWithKeys(**conn, keys->client_to_server.span(),
                                  keys->server_to_client.span(), 0, settings);
    ASSERT_TRUE(s);
    auto& sess = **s;
    ASSERT_TRUE((*conn)->Write(std::string_view("SERVER_MODE:NIRV/2.0-PQ-HYBRID\n")));
    auto name = sess.ReadEncrypted(**conn);
    ASSERT_TRUE(name);
    user = Str(*name);
    ASSERT_TRUE(sess.ReadEncrypted(**conn));
    ASSERT_TRUE(sess.WriteEncrypted(**conn, "Authentication successful!\n"));
    ASSERT_TRUE(sess.ReadEncrypted(**conn));
    ASSERT_TRUE(sess.ReadEncrypted(**conn));
    sess.SetPaddingSize(1024);
    ASSERT_TRUE(sess.WriteEncrypted(
        **conn, "PROTOCOL_ACCEPTED:NIRV/2.0-PQ-HYBRID\nPADDING_ACCEPTED:1024\nREADY_FOR_SHELL\n"));
    // A shell's turns: a prompt, the command's echo and output, a prompt.
    uint8_t buf[4096];
    const auto read_until = [&](const std::string& end) {
      while (typed.find(end) == std::string::npos) {
        auto n = sess.ReadStream(**conn, buf);
        ASSERT_TRUE(n) << n.error().Text();
        typed.append(reinterpret_cast<char*>(buf), *n);
      }
    };
    ASSERT_TRUE(sess.WriteStream(**conn, client::View("$ ")));
    read_until("uptime\r");
    ASSERT_TRUE(sess.WriteStream(**conn, client::View("uptime\r\nresult: 42\r\n$ ")));
    read_until("exit\r");
    ASSERT_TRUE(sess.WriteStream(**conn, client::View("exit\r\nGoodbye!\r\n")));
    sess.Close();
  });

  const PrivateDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string mnemonic_file = dir.path() + "/nirv_client_mnemonic.txt";
  std::ofstream(mnemonic_file) << kMnemonic << "\n";
  // The client refuses a key file that others may read.
  ASSERT_EQ(::chmod(mnemonic_file.c_str(), 0600), 0);
  const std::string cmd = std::string(NIRV_BINARY_DIR) +
                          "/tools/client/nirv-client --host 127.0.0.1 --knock-port " +
                          std::to_string((*knock_listener)->Port()) + " --port " +
                          std::to_string((*main_listener)->Port()) +
                          " --server-index 1234567 --user-index 7 --mnemonic-file " +
                          mnemonic_file + " --command 'uptime' </dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  // A client that gave up leaves the fake server waiting: it fails instead.
  (*knock_listener)->Close();
  (*main_listener)->Close();
  server.join();
  std::remove(mnemonic_file.c_str());

  EXPECT_EQ(knock_text, expected_knock);
  EXPECT_EQ(user, *identity);
  EXPECT_EQ(typed, "uptime\rexit\r");
  EXPECT_EQ(out, "$ uptime\r\nresult: 42\r\n$ exit\r\nGoodbye!\r\n");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(NirvClient, HelpDocumentsTheCommand) {
  const std::string cmd = std::string(NIRV_BINARY_DIR) + "/tools/client/nirv-client --help";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  for (const char* opt :
       {"--host", "--knock-port", "--port", "--server-index", "--user-index", "--mnemonic-file",
        "--user", "--shell", "--protocol", "--padding", "--command", "--command-timeout"}) {
    EXPECT_NE(out.find(opt), std::string::npos) << opt;
  }
}

struct ClientRun {
  int code = -1;  // -1: still running at the bound, or killed
  std::string out;
  std::string err;
};

std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

// Runs the built nirv-client. Its standard input is a pipe that this side
// keeps open (and silent) until the client has ended, so a client that
// waited for its key material on "-" would run into the bound instead;
// `input`, when given, is written to it first and the pipe closed.
ClientRun RunHeldOpen(const std::vector<std::string>& args,
                      const std::optional<std::string>& input = std::nullopt) {
  common::SpawnOptions o;
  o.program = std::string(NIRV_BINARY_DIR) + "/tools/client/nirv-client";
  o.args = {o.program};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = {"PATH=/usr/bin:/bin"};
  o.stdin_mode = common::StdioMode::kPipe;
  auto child = common::Spawn(o);
  if (!child) return {};
  if (input) {
    (void)common::WriteAll((*child)->stdin_fd(), *input);
    (*child)->CloseStdin();
  }
  ClientRun run;
  // Generous: a refused connection or a usage error takes milliseconds, a
  // derivation a second or so.
  auto st = (*child)->WaitFor(std::chrono::seconds(120));
  if (st && *st && (**st).Exited()) run.code = (**st).Code();
  run.out = ReadAll((*child)->stdout_fd());
  run.err = ReadAll((*child)->stderr_fd());
  return run;
}

// A loopback port with nothing listening on it (free a moment ago).
int UnusedPort() {
  auto l = common::Listener::Listen("127.0.0.1:0");
  if (!l) return 0;
  const int port = (*l)->Port();
  (*l)->Close();
  return port;
}

size_t Lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(NirvClient, MistakesFailAtOnceWithOneLineAndTheirStatus) {
  const int unused = UnusedPort();
  ASSERT_NE(unused, 0);
  const PrivateDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string mnemonic_file = dir.path() + "/nirv_client_fail_mnemonic.txt";
  const std::string secret_file = dir.path() + "/nirv_client_fail_secret.txt";
  ASSERT_TRUE(common::WriteFileAtomic(mnemonic_file, std::string(kMnemonic) + "\n", 0600));
  ASSERT_TRUE(common::WriteFileAtomic(secret_file, "a master secret\nits passphrase\n", 0600));
  const std::vector<std::string> base = {
      "--host",         "127.0.0.1",
      "--knock-port",   std::to_string(unused),
      "--port",         std::to_string(unused + 1 == 65536 ? 1 : unused + 1),
      "--server-index", "1000",
      "--user-index",   "7"};
  const auto with = [&](std::initializer_list<std::string> more) {
    std::vector<std::string> a = base;
    a.insert(a.end(), more);
    return a;
  };
  const std::string refused =
      "nirv-client: knock port: dial tcp 127.0.0.1:" + std::to_string(unused) +
      ": connect: connection refused\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string err;  // the whole standard error for a failure, its first line for a usage error
    bool full_err = false;
    std::optional<std::string> input = std::nullopt;  // standard input, then closed
  };
  const Case cases[] = {
      // Nothing listens: reported once the knock is ready to go, the only
      // time the client dials the knock port.
      {"secret file on standard input, nothing listening",
       with({"--secret-file", "-", "--command", "true"}), 255, refused, true,
       "a master secret\nits passphrase\n"},
      {"secret file, nothing listening", with({"--secret-file", secret_file}), 255, refused, true},
      {"mnemonic file, nothing listening", with({"--mnemonic-file", mnemonic_file}), 255, refused,
       true},
      // Valid shells and user names pass on to the dial.
      {"--shell bash", with({"--shell", "bash", "--mnemonic-file", mnemonic_file}), 255, refused,
       true},
      {"--shell wisp", with({"--shell", "wisp", "--mnemonic-file", mnemonic_file}), 255, refused,
       true},
      {"--user first.last", with({"--user", "john.smith", "--mnemonic-file", mnemonic_file}), 255,
       refused, true},
      // Usage errors: one line, then the short synopsis; nothing dialled (a
      // dial would have failed with 255).
      {"another shell", with({"--shell", "zsh", "--mnemonic-file", mnemonic_file}), 2,
       "nirv-client: --shell takes bash or wisp, not \"zsh\"\n"},
      {"user name the server refuses", with({"--user", "root", "--mnemonic-file", mnemonic_file}),
       2,
       "nirv-client: --user \"root\": name must be in format: firstname.lastname; the server "
       "accepts first.last, first.last:word-word.kivo or first.last@host.kivo (leave --user out "
       "to present the identity derived for the user index)\n"},
      {"unknown option", with({"--bogus", "x", "--mnemonic-file", mnemonic_file}), 2,
       "nirv-client: unknown option --bogus\n"},
      {"single-dash option", with({"-p", "22", "--mnemonic-file", mnemonic_file}), 2,
       "nirv-client: unexpected argument -p\n"},
      {"command bound of 0", with({"--command", "true", "--command-timeout", "0"}), 2,
       "nirv-client: --command-timeout takes 1 to 604800 seconds\n"},
      {"command bound above a week", with({"--command", "true", "--command-timeout", "604801"}), 2,
       "nirv-client: --command-timeout takes 1 to 604800 seconds\n"},
      {"command bound not a number", with({"--command", "true", "--command-timeout", "9s"}), 2,
       "nirv-client: --command-timeout takes 1 to 604800 seconds\n"},
      {"command bound without a command", with({"--command-timeout", "5"}), 2,
       "nirv-client: --command-timeout applies only with --command\n"},
      {"command bound at its limit passes on to the dial",
       with({"--command", "true", "--command-timeout", "604800", "--mnemonic-file", mnemonic_file}),
       255, refused, true},
      {"missing value", {"--host"}, 2, "nirv-client: missing value for --host\n"},
      {"no arguments", {}, 2, "nirv-client: missing --host\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = RunHeldOpen(c.args, c.input);
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_EQ(run.out, "");
    if (c.full_err) {
      EXPECT_EQ(run.err, c.err);
      continue;
    }
    EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), c.err);
    EXPECT_NE(run.err.find("\nusage: nirv-client --host H"), std::string::npos) << run.err;
    EXPECT_LE(Lines(run.err), 15u) << run.err;
  }
}

TEST(NirvClient, HelpOnEitherFlagWherever) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"--host", "127.0.0.1", "-h"}, {"--bogus", "--help"}}) {
    auto run = RunHeldOpen(args);
    EXPECT_EQ(run.code, 0) << args.back();
    EXPECT_TRUE(run.out.starts_with("Usage: nirv-client --host H")) << run.out;
    EXPECT_NE(run.out.find("-h, --help"), std::string::npos);
    EXPECT_EQ(run.err, "");
  }
}

TEST(NirvClient, KnockGoesOutWholeOnTheOnlyConnection) {
  // The client dials the knock port only once its knock values are ready,
  // and sends the whole request at once: a server under a flood lets silent
  // connections go first. Here the key material arrives late on standard
  // input; no connection may come before it, and exactly one after.
  auto knock = common::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(knock);
  std::vector<std::string> requests;  // what each knock connection carried
  std::mutex mu;
  std::condition_variable cv;
  std::jthread server([&] {
    for (;;) {
      auto c = (*knock)->Accept();
      if (!c) return;
      {
        std::lock_guard lk(mu);
        requests.emplace_back();
      }
      cv.notify_all();
      std::string text;
      uint8_t buf[1024];
      (*c)->SetReadTimeout(std::chrono::seconds(120));
      while (auto n = (*c)->Read(buf)) text.append(reinterpret_cast<char*>(buf), *n);
      (void)(*c)->Write(std::string_view("Authorization failed\n"));
      std::lock_guard lk(mu);
      requests.back() = text;
    }
  });
  common::SpawnOptions o;
  o.program = std::string(NIRV_BINARY_DIR) + "/tools/client/nirv-client";
  o.args = {o.program,
            "--host",
            "127.0.0.1",
            "--knock-port",
            std::to_string((*knock)->Port()),
            "--port",
            std::to_string(UnusedPort()),
            "--server-index",
            "1000",
            "--user-index",
            "7",
            "--secret-file",
            "-",
            "--command",
            "true"};
  o.env = {"PATH=/usr/bin:/bin"};
  o.stdin_mode = common::StdioMode::kPipe;
  auto child = common::Spawn(o);
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(requests.empty()) << "the client dialled before it had its knock";
  }
  const std::string secret = "a master secret\nits passphrase\n";
  ASSERT_EQ(::write((*child)->stdin_fd(), secret.data(), secret.size()),
            static_cast<ssize_t>(secret.size()));
  (*child)->CloseStdin();
  auto st = (*child)->WaitFor(std::chrono::seconds(180));
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((**st).Code(), 255);
  EXPECT_TRUE(
      ReadAll((*child)->stderr_fd()).starts_with("nirv-client: the server refused the knock"));
  (*knock)->Close();
  server.join();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("USER:")) << requests[0];
  EXPECT_EQ(std::count(requests[0].begin(), requests[0].end(), '\n'), 14) << requests[0];
}

}  // namespace
