// nirv-client as a user meets it, against the real daemon: the message and
// exit status of each common mistake, a repeated connection within the
// replay window, and the terminal-mode habits it shares with ssh.
//
// One daemon of its own serves the suite. Everything the daemon keeps per
// client is keyed by the client's address, and each successful knock arms a
// 300-second removal of that address's admission that is never cancelled;
// so every test that opens a session connects from a loopback address of
// its own (--bind 127.0.0.N), where no earlier test's removal can fall into
// it, and every successful knock uses a user index of its own. No test
// depends on how fast the machine is: waits are for a condition, with
// bounds far above what any step needs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/conn.h"
#include "common/files.h"
#include "common/spawn.h"
#include "e2e/daemon_suite.h"
#include "e2e/terminal_client.h"
#include "settings/settings.h"
#include "support/terminal_screen.h"

namespace e2e {
namespace {

// The default settings on loopback ports, with a rate limit that the many
// knocks of one address never reach and `sleep` among the embedded shell's
// commands.
void WriteUxSettings(const std::string& dir, int knock_port, int ssh_port) {
  settings::Settings s = TestSettings(knock_port, ssh_port);
  s.wisp.allowed_commands = settings::DefaultAllowedCommands();
  s.wisp.allowed_commands.push_back("sleep");
  WriteSettingsFile(dir, s);
}

// A loopback listener that greets every connection with fixed bytes and
// closes it: a peer that is not a nirv-server main port.
class FakePeer {
 public:
  explicit FakePeer(std::string greeting) : greeting_(std::move(greeting)) {
    auto l = common::Listener::Listen("127.0.0.1:0");
    if (!l) std::abort();
    listener_ = std::move(*l);
    thread_ = std::jthread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return;
        (void)(*c)->Write(greeting_);
        // Hold the connection open: the client must not wait for a close.
        (*c)->SetReadTimeout(std::chrono::seconds(30));
        uint8_t b[64];
        while ((*c)->Read(b)) {
        }
      }
    });
  }
  ~FakePeer() {
    listener_->Close();
    thread_.join();
  }
  int port() const { return listener_->Port(); }

 private:
  std::string greeting_;
  std::unique_ptr<common::Listener> listener_;
  std::jthread thread_;
};

// A main port in front of the suite's daemon that closes its first `drop`
// connections at once, without a word, as the daemon does with connections
// that gave their places to newer ones at their address; each later one is
// relayed to the daemon from the client's own address, so the daemon sees
// the client and its admission. One connection is relayed at a time.
class DroppingRelay {
 public:
  DroppingRelay(int daemon_port, int drop) : daemon_port_(daemon_port), drop_(drop) {
    auto l = common::Listener::Listen("127.0.0.1:0");
    if (!l) std::abort();
    listener_ = std::move(*l);
    thread_ = std::jthread([this](std::stop_token stop) {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return;
        if (accepted_.fetch_add(1) < drop_) continue;  // closed as it goes out of scope
        auto upstream = common::Dial("127.0.0.1", static_cast<uint16_t>(daemon_port_),
                                     std::chrono::seconds(10), (*c)->RemoteIP());
        if (upstream) Relay(**c, **upstream, stop);
      }
    });
  }
  ~DroppingRelay() {
    thread_.request_stop();
    listener_->Close();
    thread_.join();
  }
  int port() const { return listener_->Port(); }
  int accepted() const { return accepted_.load(); }

 private:
  // Copies both ways until either side ends or the relay is stopped.
  static void Relay(common::Conn& a, common::Conn& b, const std::stop_token& stop) {
    uint8_t buf[16384];
    while (!stop.stop_requested()) {
      pollfd p[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
      if (::poll(p, 2, 100) < 0 && errno != EINTR) return;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        common::Conn& from = i == 0 ? a : b;
        common::Conn& to = i == 0 ? b : a;
        auto n = from.ReadAvailable(buf);
        if (!n || (*n > 0 && !to.Write(std::span<const uint8_t>(buf, *n)))) return;
      }
    }
  }

  const int daemon_port_;
  const int drop_;
  std::atomic<int> accepted_{0};
  std::unique_ptr<common::Listener> listener_;
  std::jthread thread_;
};

class ClientUxTest : public DaemonSuite<ClientUxTest> {
 public:
  static void WriteSuiteSettings(const std::string& dir, int knock_port, int ssh_port) {
    WriteUxSettings(dir, knock_port, ssh_port);
  }
};

// A copy of `from` at `to` with the given mode.
std::string CopyWithMode(const std::string& from, const std::string& to, mode_t mode) {
  auto text = common::ReadFile(from);
  if (!text || !common::WriteFileAtomic(to, *text, 0600) || ::chmod(to.c_str(), mode) != 0) {
    return {};
  }
  return to;
}

TEST_F(ClientUxTest, EachMistakeHasItsMessageAndStatus) {
  const std::string dir = keys_dir_->path();
  const std::string open_mnemonic = CopyWithMode(mnemonic_file_, dir + "/open-mnemonic", 0644);
  const std::string group_secret = dir + "/group-secret";
  ASSERT_TRUE(common::WriteFileAtomic(group_secret, "a master secret\npassphrase\n", 0600));
  ASSERT_EQ(::chmod(group_secret.c_str(), 0640), 0);
  const std::string wrong_secret = dir + "/wrong-secret";
  ASSERT_TRUE(common::WriteFileAtomic(wrong_secret, "not the master secret\n", 0600));
  ASSERT_FALSE(open_mnemonic.empty());
  FakePeer ssh_like("SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n");
  FakePeer knock_like("Authorization failed\n");
  const int unused = FreePort();

  const std::string knock = std::to_string(knock_port_), main = std::to_string(ssh_port_);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int want_code;
    std::string want_message;
  };
  const auto base = [&](const std::string& user_index) {
    return std::vector<std::string>{"--host",       "127.0.0.1", "--knock-port",   knock,
                                    "--port",       main,        "--server-index", "1000",
                                    "--user-index", user_index};
  };
  const auto with = [&](std::vector<std::string> a, std::initializer_list<std::string> more) {
    a.insert(a.end(), more);
    return a;
  };
  const std::string refused =
      "nirv-client: the server refused the knock: a wrong master secret, passphrase or mnemonic, "
      "a wrong --server-index or --user-index, a --user-index that the server's settings do not "
      "allow (auth.allow_clients), the same knock repeated within the replay window";
  const Case cases[] = {
      {"wrong master secret", with(base("11"), {"--secret-file", wrong_secret}), 255, refused},
      {"wrong server index",
       with({"--host", "127.0.0.1", "--knock-port", knock, "--port", main, "--server-index", "1001",
             "--user-index", "11", "--mnemonic-file", mnemonic_file_},
            {}),
       255, refused},
      {"mnemonic file readable by others", with(base("11"), {"--mnemonic-file", open_mnemonic}),
       255, "nirv-client: permissions 0644 for " + open_mnemonic + " are too open"},
      {"secret file readable by the group", with(base("11"), {"--secret-file", group_secret}), 255,
       "nirv-client: permissions 0640 for " + group_secret + " are too open"},
      {"one port given for both",
       with({"--host", "127.0.0.1", "--knock-port", knock, "--port", knock, "--server-index",
             "1000", "--user-index", "11", "--mnemonic-file", mnemonic_file_},
            {}),
       2, "nirv-client: --knock-port and --port are both " + knock},
      {"ports swapped",
       with({"--host", "127.0.0.1", "--knock-port", main, "--port", knock, "--server-index", "1000",
             "--user-index", "12", "--mnemonic-file", mnemonic_file_},
            {}),
       255, "are --knock-port and --port swapped"},
      {"main port is not a nirv-server",
       with(
           {"--host", "127.0.0.1", "--knock-port", knock, "--port", std::to_string(ssh_like.port()),
            "--server-index", "1000", "--user-index", "13", "--mnemonic-file", mnemonic_file_},
           {}),
       255, "the main port did not greet like a nirv-server (it sent \"SSH-2.0-OpenSSH"},
      {"main port answers like a knock port",
       with({"--host", "127.0.0.1", "--knock-port", knock, "--port",
             std::to_string(knock_like.port()), "--server-index", "1000", "--user-index", "14",
             "--mnemonic-file", mnemonic_file_},
            {}),
       255,
       "the main port answered like a knock port (\"Authorization failed\\n\"): is --port the "
       "server's main port"},
      {"nothing on the main port",
       with({"--host", "127.0.0.1", "--knock-port", knock, "--port", std::to_string(unused),
             "--server-index", "1000", "--user-index", "15", "--mnemonic-file", mnemonic_file_},
            {}),
       255,
       "nirv-client: main port: dial tcp 127.0.0.1:" + std::to_string(unused) +
           ": connect: connection refused"},
      {"nothing on the knock port",
       with({"--host", "127.0.0.1", "--knock-port", std::to_string(unused), "--port", main,
             "--server-index", "1000", "--user-index", "16", "--mnemonic-file", mnemonic_file_},
            {}),
       255, "nirv-client: knock port: dial tcp 127.0.0.1:" + std::to_string(unused) + ": connect:"},
      // The two IPv6 forms reach the address (the daemon is on IPv4 only),
      // instead of failing a host-name look-up.
      {"IPv6 literal in brackets",
       with({"--host", "[::1]", "--knock-port", std::to_string(unused), "--server-index", "1000",
             "--user-index", "16", "--mnemonic-file", mnemonic_file_},
            {}),
       255, "nirv-client: knock port: dial tcp [::1]:" + std::to_string(unused) + ": "},
      {"bare IPv6 literal",
       with({"--host", "::1", "--knock-port", std::to_string(unused), "--server-index", "1000",
             "--user-index", "16", "--mnemonic-file", mnemonic_file_},
            {}),
       255, "nirv-client: knock port: dial tcp [::1]:" + std::to_string(unused) + ": "},
      {"host with a port",
       with(base("16"), {"--host", "[::1]:2222", "--mnemonic-file", mnemonic_file_}), 2,
       "nirv-client: --host takes a host name or address without a port"},
      {"host with a port, IPv4",
       with(base("16"), {"--host", "127.0.0.1:2222", "--mnemonic-file", mnemonic_file_}), 2,
       "nirv-client: --host takes a host name or address without a port"},
      {"user index out of range", with(base("1000"), {"--mnemonic-file", mnemonic_file_}), 2,
       "nirv-client: the user index must be 1 to 999"},
      {"no key material", base("16"), 2,
       "nirv-client: give exactly one of --mnemonic-file and --secret-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = RunClientArgs(dir, c.args);
    EXPECT_EQ(run.code, c.want_code) << run.err;
    EXPECT_NE(run.err.find(c.want_message), std::string::npos) << run.err;
    if (c.want_code == 255) {
      // One line, and no usage text.
      EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    }
  }
}

TEST_F(ClientUxTest, DefaultPortsAreTheServersDefaults) {
  // Without port options the knock goes to 2020.
  if (common::Dial("127.0.0.1", 2020, std::chrono::seconds(5))) {
    GTEST_SKIP() << "something listens on 127.0.0.1:2020";
  }
  auto run =
      RunClientArgs(keys_dir_->path(), {"--host", "127.0.0.1", "--server-index", "1000",
                                        "--user-index", "17", "--mnemonic-file", mnemonic_file_});
  EXPECT_EQ(run.code, 255);
  EXPECT_NE(run.err.find("nirv-client: knock port: dial tcp 127.0.0.1:2020: "), std::string::npos)
      << run.err;
}

TEST_F(ClientUxTest, RefusedKnockStillUsesAnEarlierAdmission) {
  // A repeated knock within the replay window is refused (the knock
  // verifier's tests and the hostile suite show the daemon doing so); what
  // the client then does is shown here with a knock port that refuses every
  // knock, so no replay-cache wipe can decide the outcome.
  const std::string dir = keys_dir_->path();
  FakePeer refusing("Authorization failed\n");
  auto first = RunClientArgs(
      dir, SessionArgs(knock_port_, ssh_port_, 130, mnemonic_file_, "127.0.0.2"), "first.err");
  auto with = [](std::vector<std::string> a, std::initializer_list<std::string> more) {
    a.insert(a.end(), more);
    return a;
  };
  ASSERT_EQ(first.code, 0) << first.err;
  auto second =
      RunClientArgs(dir,
                    with(SessionArgs(refusing.port(), ssh_port_, 130, mnemonic_file_, "127.0.0.2"),
                         {"--command", "echo second-run"}),
                    "second.err");
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_NE(second.out.find("second-run"), std::string::npos) << second.out;
  EXPECT_EQ(second.err,
            "nirv-client: the knock was refused, but an earlier admission of this address still "
            "holds: the session runs on it, with the shell that the earlier knock chose\n");
  // From an address that never knocked, the refusal is the answer.
  auto stranger =
      RunClientArgs(dir,
                    with(SessionArgs(refusing.port(), ssh_port_, 130, mnemonic_file_, "127.0.0.3"),
                         {"--command", "echo never"}),
                    "stranger.err");
  EXPECT_EQ(stranger.code, 255);
  EXPECT_TRUE(stranger.err.starts_with("nirv-client: the server refused the knock: "))
      << stranger.err;
  EXPECT_EQ(stranger.out, "");
}

TEST_F(ClientUxTest, RefusedKnockTriesTheMainPortAsAnAcceptedOneDoes) {
  // After a refused knock, a main-port connection closed without a word (a
  // flood at the address took its place) is tried again at once, as after
  // an accepted knock: four attempts in all, then the refusal is the answer.
  const std::string dir = keys_dir_->path();
  const std::string from = "127.0.0.11";
  auto first = RunClientArgs(dir, SessionArgs(knock_port_, ssh_port_, 131, mnemonic_file_, from),
                             "first.err");
  ASSERT_EQ(first.code, 0) << first.err;
  FakePeer refusing("Authorization failed\n");
  struct Case {
    const char* name;
    int dropped;  // connections the main port closes without a word
    int want_code;
  };
  const Case cases[] = {{"three lost, the fourth gets in", 3, 0}, {"all four lost", 4, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DroppingRelay relay(ssh_port_, c.dropped);
    std::vector<std::string> args =
        SessionArgs(refusing.port(), relay.port(), 131, mnemonic_file_, from);
    args.insert(args.end(), {"--command", "echo retried-run"});
    auto run = RunClientArgs(dir, args, "retried.err");
    EXPECT_EQ(run.code, c.want_code) << run.err;
    EXPECT_EQ(relay.accepted(), 4) << run.err;
    if (c.want_code == 0) {
      // The typed line, then its output.
      const size_t typed = run.out.find("retried-run");
      ASSERT_NE(typed, std::string::npos) << run.out;
      EXPECT_NE(run.out.find("retried-run", typed + 1), std::string::npos) << run.out;
      EXPECT_EQ(run.err,
                "nirv-client: the knock was refused, but an earlier admission of this address "
                "still holds: the session runs on it, with the shell that the earlier knock "
                "chose\n");
    } else {
      EXPECT_TRUE(run.err.starts_with("nirv-client: the server refused the knock: ")) << run.err;
      EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
      EXPECT_EQ(run.out, "");
    }
  }
}

TEST_F(ClientUxTest, TerminalSessionEndedByTheServerSaysConnectionClosed) {
  TerminalClient term(keys_dir_->path(),
                      SessionArgs(knock_port_, ssh_port_, 40, mnemonic_file_, "127.0.0.4"));
  ASSERT_TRUE(term.started());
  ASSERT_TRUE(term.WaitFor("You are now in the embedded WISP shell")) << term.shown();
  ASSERT_TRUE(term.Type("exit\r"));
  auto st = term.Wait(kGenerous);
  ASSERT_TRUE(st) << term.shown();
  EXPECT_EQ(st->Code(), 0) << term.shown();
  EXPECT_NE(term.shown().find("Connection to 127.0.0.1 closed."), std::string::npos)
      << term.shown();
}

// The command the embedded shell runs while "~." is typed: it must outlast
// every bound of the test by far, so only "~." can end the client in time.
constexpr char kLongSleep[] = "86400";

// The process id of a running `sleep 86400` of this daemon's sessions (its
// working directory is the daemon's), 0 when there is none.
pid_t SleepIn(const std::string& dir) {
  const std::string cmdline = std::string("sleep") + '\0' + kLongSleep + '\0';
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (Slurp("/proc/" + pid + "/cmdline") != cmdline) continue;
    auto cwd = std::filesystem::read_symlink("/proc/" + pid + "/cwd", ec);
    if (!ec && cwd == std::filesystem::canonical(dir, ec)) return std::stoi(pid);
  }
  return 0;
}

TEST_F(ClientUxTest, TildeDotEndsASessionWhileACommandRuns) {
  TerminalClient term(keys_dir_->path(),
                      SessionArgs(knock_port_, ssh_port_, 41, mnemonic_file_, "127.0.0.5"));
  ASSERT_TRUE(term.started());
  ASSERT_TRUE(term.WaitFor("You are now in the embedded WISP shell")) << term.shown();
  ASSERT_TRUE(term.Type(std::string("sleep ") + kLongSleep + "\r"));
  pid_t sleep_pid = 0;
  for (const auto end = std::chrono::steady_clock::now() + kGenerous;
       sleep_pid == 0 && std::chrono::steady_clock::now() < end;) {
    sleep_pid = SleepIn(dir_->path());
    if (sleep_pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(sleep_pid, 0) << term.shown();
  // The server's session waits for its command whatever the client does;
  // ending the command afterwards lets the daemon stop at once at the end.
  struct EndCommand {
    pid_t pid;
    ~EndCommand() { ::kill(pid, SIGKILL); }
  } end_command{sleep_pid};
  ASSERT_TRUE(term.Type("~."));
  auto st = term.Wait(kGenerous);
  ASSERT_TRUE(st) << "still running after ~.: " << term.shown();
  EXPECT_EQ(st->Code(), 255);  // as ssh's: the session gave no status of its own
  EXPECT_NE(term.shown().find("Connection to 127.0.0.1 closed."), std::string::npos)
      << term.shown();
}

TEST_F(ClientUxTest, EscapesOnlyAtTheStartOfALine) {
  TerminalClient term(keys_dir_->path(),
                      SessionArgs(knock_port_, ssh_port_, 42, mnemonic_file_, "127.0.0.6"));
  ASSERT_TRUE(term.started());
  ASSERT_TRUE(term.WaitFor("You are now in the embedded WISP shell")) << term.shown();
  // Typed at the prompt, the list still starts on a line of its own: the
  // line before it is the prompt's. The prompt follows the welcome text in
  // a write of its own; "\u22EF" is the default theme's last segment.
  ASSERT_TRUE(term.WaitFor("\u22EF", term.shown().find("You are now in the embedded WISP shell")))
      << term.shown();
  ASSERT_TRUE(term.Type("~?"));
  ASSERT_TRUE(term.WaitFor("~.   - terminate connection")) << term.shown();
  const size_t list = term.shown().find("Supported escape sequences:");
  ASSERT_NE(list, std::string::npos) << term.shown();
  ASSERT_GE(list, 2u);
  EXPECT_EQ(term.shown()[list - 1], '\n') << term.shown();
  const size_t line_start = term.shown().rfind('\n', list - 2) + 1;
  std::string before = term.shown().substr(line_start, list - 1 - line_start);
  std::erase(before, '\r');
  EXPECT_FALSE(before.empty()) << "a blank line before the list: " << term.shown();
  // Under the list the prompt stands again, without a key typed: the shell's
  // line is drawn anew, so what is typed next (and the clock) has its prompt.
  // (The terminal shows each line end the client writes as CR CR LF.)
  std::string prompt_line = term.shown().substr(line_start, list - line_start);
  while (prompt_line.ends_with('\r') || prompt_line.ends_with('\n')) prompt_line.pop_back();
  const size_t note = term.shown().find("(Note that escapes are only recognized", list);
  ASSERT_NE(note, std::string::npos) << term.shown();
  ASSERT_TRUE(term.WaitFor("\n", note)) << term.shown();
  const size_t after = term.shown().find('\n', note) + 1;
  ASSERT_TRUE(term.WaitFor(prompt_line, after)) << term.shown();
  EXPECT_EQ(term.shown().find(prompt_line, after), after) << term.shown();
  // Inside a line "~." is two keys for the shell.
  size_t mark = term.shown().size();
  ASSERT_TRUE(term.Type("echo a~.b\r"));
  // Its echo, then the output.
  ASSERT_TRUE(term.WaitFor("a~.b", mark)) << term.shown();
  ASSERT_TRUE(term.WaitFor("a~.b", term.shown().find("a~.b", mark) + 1)) << term.shown();
  // "~~" at the start of a line sends one "~".
  mark = term.shown().size();
  ASSERT_TRUE(term.Type("~~zz\r"));
  ASSERT_TRUE(term.WaitFor("~zz", mark)) << term.shown();
  EXPECT_EQ(term.shown().find("~~zz", mark), std::string::npos) << term.shown();
  ASSERT_TRUE(term.Type("exit\r"));
  auto st = term.Wait(kGenerous);
  ASSERT_TRUE(st) << term.shown();
  EXPECT_EQ(st->Code(), 0) << term.shown();
}

TEST_F(ClientUxTest, CommandIsTypedAtThePrompt) {
  // bash echoes keys as they arrive: typed before its prompt, the command
  // would show up inside the welcome text.
  auto run =
      RunClient(keys_dir_->path(), knock_port_, ssh_port_, 43, mnemonic_file_,
                {"--bind", "127.0.0.7", "--shell", "bash", "--command", "echo marker-$((6*7))"});
  ASSERT_EQ(run.code, 0) << run.err;
  // bash runs the line as "{ LINE\n} </dev/null".
  const size_t typed = run.out.find("{ echo marker-$((6*7))");
  ASSERT_NE(typed, std::string::npos) << run.out;
  ASSERT_GE(typed, 2u);
  const std::string before = run.out.substr(typed - 2, 2);
  EXPECT_TRUE(before == "$ " || before == "# ") << run.out;
  EXPECT_NE(run.out.find("marker-42", typed + 10), std::string::npos) << run.out;
  const size_t exit_typed = run.out.find("exit", typed);
  ASSERT_NE(exit_typed, std::string::npos) << run.out;
  EXPECT_GT(exit_typed, run.out.find("marker-42", typed + 10)) << run.out;
}

TEST_F(ClientUxTest, BashCommandInputIsAtItsEnd) {
  // A command that reads its input ends at once: it reads the end, not
  // the "exit" typed after it, and the client does not wait for ever.
  auto run = RunClient(keys_dir_->path(), knock_port_, ssh_port_, 44, mnemonic_file_,
                       {"--bind", "127.0.0.8", "--shell", "bash", "--command", "head -1",
                        "--command-timeout", "600"});
  ASSERT_EQ(run.code, 0) << run.err << run.out;
  const size_t typed = run.out.find("{ head -1");
  ASSERT_NE(typed, std::string::npos) << run.out;
  // "exit" is typed at the prompt after the command (bash then says
  // "exit" itself as it leaves).
  const size_t exit_typed = run.out.find("exit", typed);
  ASSERT_NE(exit_typed, std::string::npos) << run.out;
  const std::string before = run.out.substr(exit_typed - 2, 2);
  EXPECT_TRUE(before == "$ " || before == "# ") << run.out;
  EXPECT_NE(run.out.find("} </dev/null", typed), std::string::npos) << run.out;
  EXPECT_LT(run.out.find("} </dev/null", typed), exit_typed) << run.out;
}

TEST_F(ClientUxTest, BashExitFollowsTheCommandsOutput) {
  auto run =
      RunClient(keys_dir_->path(), knock_port_, ssh_port_, 45, mnemonic_file_,
                {"--bind", "127.0.0.9", "--shell", "bash", "--command", "ls -l /usr/bin | wc -l"});
  ASSERT_EQ(run.code, 0) << run.err << run.out;
  const size_t typed = run.out.find("{ ls -l /usr/bin | wc -l");
  ASSERT_NE(typed, std::string::npos) << run.out;
  // The count: digits alone between line ends (bash may switch its
  // bracketed-paste mode off just before them).
  size_t count = std::string::npos;
  for (size_t at = run.out.find('\n', typed); at != std::string::npos && count == std::string::npos;
       at = run.out.find_first_of("\r\n", at + 1)) {
    const size_t end = run.out.find_first_of("\r\n", at + 1);
    if (end == std::string::npos) break;
    const std::string piece = run.out.substr(at + 1, end - at - 1);
    if (!piece.empty() && piece.find_first_not_of("0123456789") == std::string::npos)
      count = at + 1;
  }
  ASSERT_NE(count, std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("exit", typed), run.out.find("exit", count)) << run.out;
}

TEST_F(ClientUxTest, BashRefusedCommandReadsCleanly) {
  // "pwd" is not on the bash section's default list: the bridge refuses the
  // line. On the screen the refusal stands on a row of its own, "exit" is
  // typed at a prompt on the row under it, and nothing of the "{ " that the
  // client typed before the line is left.
  auto run = RunClient(keys_dir_->path(), knock_port_, ssh_port_, 46, mnemonic_file_,
                       {"--bind", "127.0.0.12", "--shell", "bash", "--command", "pwd"});
  ASSERT_EQ(run.code, 0) << run.err << run.out;
  EXPECT_EQ(run.err, "");
  std::vector<std::string> rows = testsupport::ScreenRows(run.out);
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  const auto shown = ::testing::PrintToString(rows);
  ASSERT_GE(rows.size(), 3u) << shown;
  // The last three rows: the refusal, "exit" at the prompt, bash's "exit".
  EXPECT_EQ(rows[rows.size() - 3], "Command not allowed: pwd") << shown;
  const std::string& typed = rows[rows.size() - 2];
  EXPECT_TRUE(typed.ends_with("$ exit") || typed.ends_with("# exit")) << shown;
  EXPECT_GT(typed.size(), std::string("$ exit").size()) << shown;
  EXPECT_EQ(rows.back(), "exit") << shown;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].find('{'), std::string::npos) << shown;
    if (i != rows.size() - 3) {
      EXPECT_EQ(rows[i].find("Command not allowed"), std::string::npos) << shown;
    }
  }
}

// A daemon that cannot start either shell: the bash bridge finds no
// temporary directory for its rc file, the embedded shell cannot create its
// history directory.
class BrokenShellStartTest : public DaemonSuite<BrokenShellStartTest> {
 public:
  static void WriteSuiteSettings(const std::string& dir, int knock_port, int ssh_port) {
    settings::Settings s = TestSettings(knock_port, ssh_port);
    s.wisp.history_dir = "/dev/null/history";
    WriteSettingsFile(dir, s);
  }
  static std::vector<std::string> SuiteWrapper() { return {"/usr/bin/env", "TMPDIR=/nonexistent"}; }
};

TEST_F(BrokenShellStartTest, CommandFailsWhenTheShellNeverStarts) {
  const std::string message =
      "nirv-client: the session ended before its shell showed a prompt: the server could not "
      "start the shell (its log says why)\n";
  struct Case {
    const char* name;
    std::vector<std::string> shell;
  };
  const Case cases[] = {{"embedded shell", {}}, {"bash bridge", {"--shell", "bash"}}};
  int user_index = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra = {"--bind", "127.0.0.10"};
    extra.insert(extra.end(), c.shell.begin(), c.shell.end());
    extra.insert(extra.end(), {"--command", "echo never"});
    auto run =
        RunClient(keys_dir_->path(), knock_port_, ssh_port_, user_index++, mnemonic_file_, extra);
    EXPECT_EQ(run.code, 255) << run.out;
    EXPECT_EQ(run.err, message);
    EXPECT_EQ(run.out.find("never"), std::string::npos) << run.out;
  }
  EXPECT_TRUE(daemon_->WaitForLog("Failed to create WISP shell", kGenerous)) << daemon_->Stderr();
}

}  // namespace
}  // namespace e2e
