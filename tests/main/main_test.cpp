// Start-up sequence of the nirv-server binary: command line, index check,
// secret prompts and the orderly stop on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/files.h"
#include "settings/settings.h"
#include "shamir/shamir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Generous: a wait ends as soon as its condition holds, and a first run's
// derivations on a loaded machine take many seconds.
constexpr auto kTimeout = std::chrono::seconds(300);
constexpr const char* kIndexMessage = "❌ Server index must be between 1000 and 9999999";

std::string ServerBinary() {
  if (const char* env = std::getenv("NIRV_SERVER_BIN")) return env;
  return std::string(NIRV_BINARY_DIR) + "/src/nirv-server";
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "nirv-main-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One run of the daemon with its output captured. stdin is /dev/null unless
// a descriptor is given.
class Daemon {
 public:
  Daemon(const std::vector<std::string>& args, const std::string& cwd, int stdin_fd = -1) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::string bin = ServerBinary();
    std::vector<std::string> argv_s = {bin};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int in = stdin_fd >= 0 ? stdin_fd : ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Daemon() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // Collects output until `pred` holds or the process ends; false on time-out.
  template <typename Pred>
  bool PumpUntil(Pred pred) {
    auto deadline = Clock::now() + kTimeout;
    while (!pred()) {
      if (Clock::now() > deadline) return false;
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      int n = ::poll(fds, 2, 50);
      if (n <= 0) continue;
      bool open = false;
      for (auto& f : fds) {
        if (f.revents == 0) continue;
        char buf[4096];
        ssize_t r = ::read(f.fd, buf, sizeof(buf));
        if (r > 0) {
          (f.fd == out_ ? out_text_ : err_text_).append(buf, static_cast<size_t>(r));
          open = true;
        }
      }
      if (!open && eof_checked_) return pred();
      if (!open) eof_checked_ = HasExited();
    }
    return true;
  }
  // Waits for the exit and returns the status from waitpid.
  int Wait() {
    PumpUntil([] { return false; });
    if (status_ < 0) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = st;
    }
    return status_;
  }
  bool HasExited() {
    if (status_ >= 0) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = st;
      return true;
    }
    return false;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  int status_ = -1;
  bool eof_checked_ = false;
  std::string out_text_, err_text_;
};

// A configuration whose listeners take free ports, so runs never collide.
void WriteTestSettings(const std::string& dir) {
  auto s = settings::generateDefaults();
  s.server.ssh_port = "127.0.0.1:0";
  s.server.knock_port = "127.0.0.1:0";
  ASSERT_TRUE(s.Save(dir + "/config/nirv-server/settings.json"));
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

TEST(MainTest, CommandLineErrorsAndHelp) {
  TempDir dir;
  {
    Daemon d({"-h"}, dir.path());
    EXPECT_EQ(ExitCode(d.Wait()), 0);
    EXPECT_EQ(d.err().rfind("Usage of " + ServerBinary() + ":\n", 0), 0u) << d.err();
  }
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const std::vector<Case> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-index", "12x"}, "invalid value \"12x\" for flag -index: parse error"},
      {{"-debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"-index"}, "flag needs an argument: -index"},
      {{"-index", "1000", "extra"},
       "argument \"extra\" is not a flag: nirv-server takes flags only"},
      {{"-index", "1000", "-debug", "false"},
       "argument \"false\" is not a flag: a boolean flag takes its value after \"=\", as in "
       "-debug=false"},
      {{"-index", "1000", "-secret", "my", "secret"},
       "an argument after the -secret value is not a flag: put a value that holds blanks in "
       "quotes"},
  };
  for (const auto& c : cases) {
    Daemon d(c.args, dir.path());
    EXPECT_EQ(ExitCode(d.Wait()), 2) << c.first_line;
    EXPECT_EQ(d.err().rfind(c.first_line + "\nUsage of ", 0), 0u) << d.err();
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));  // nothing was created
}

// A missing or out-of-range index is a mistake on the command line like
// the others: its line, the usage listing, status 2, nothing created.
TEST(MainTest, ServerIndexBounds) {
  TempDir dir;
  constexpr const char* kMissing =
      "❌ Server index is required: give -index with a value between 1000 and 9999999";
  struct Case {
    std::vector<std::string> args;
    const char* refusal;  // nullptr: in range
  };
  // In range, the run goes on to the secret prompt, which cannot be shown
  // without a terminal.
  const std::vector<Case> cases = {
      {{}, kMissing},
      {{"-debug"}, kMissing},
      {{"-index", "0"}, kIndexMessage},
      {{"-index", "999"}, kIndexMessage},
      {{"-index", "10000000"}, kIndexMessage},
      {{"-index", "0001234"}, kIndexMessage},  // octal: 668
      {{"-index", "-1234"}, kIndexMessage},
      {{"-index", "1000"}, nullptr},
      {{"-index", "9999999"}, nullptr},
      {{"-index", "1234"}, nullptr},
      {{"-index=0x3e8"}, nullptr},
      {{"--index", "1_000"}, nullptr},
  };
  // The listing every other mistake gets, as -h prints it.
  std::string usage;
  {
    Daemon help({"-h"}, dir.path());
    ASSERT_EQ(ExitCode(help.Wait()), 0);
    usage = help.err();
    ASSERT_EQ(usage.rfind("Usage of " + ServerBinary() + ":\n", 0), 0u) << usage;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    TempDir own;  // a run in range makes files
    Daemon d(c.args, own.path());
    const int code = ExitCode(d.Wait());
    EXPECT_EQ(d.out(), "");
    if (c.refusal == nullptr) {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(d.err().find("Server index"), std::string::npos) << d.err();
      EXPECT_NE(d.err().find("no terminal to read the master secret from: give -secret and "
                             "-passphrase, or start nirv-server in a terminal"),
                std::string::npos)
          << d.err();
    } else {
      EXPECT_EQ(code, 2);
      EXPECT_EQ(d.err(), std::string(c.refusal) + "\n" + usage) << d.err();
      EXPECT_TRUE(fs::is_empty(own.path()));
    }
  }
}

TEST(MainTest, SecretLengthIsCountedInBytes) {
  TempDir dir;
  {
    Daemon d({"-index", "1234", "-secret", "1234567"}, dir.path());
    EXPECT_EQ(ExitCode(d.Wait()), 1);
    EXPECT_NE(d.err().find("❌ Master secret must be at least 8 bytes"), std::string::npos);
  }
  {
    // Four characters, eight bytes: accepted; the passphrase is asked for,
    // which needs a terminal.
    Daemon d({"-index", "1234", "-secret", "éééé"}, dir.path());
    EXPECT_EQ(ExitCode(d.Wait()), 1);
    EXPECT_EQ(d.out(), "");
    EXPECT_NE(d.err().find("no terminal to read the passphrase from: give -passphrase, or start "
                           "nirv-server in a terminal"),
              std::string::npos)
        << d.err();
  }
}

// An empty -passphrase is asked for like a missing one; without a terminal
// the refusal says the value given cannot be empty, not that it is missing.
TEST(MainTest, EmptyPassphraseWithoutTerminalIsNamed) {
  TempDir dir;
  WriteTestSettings(dir.path());
  Daemon d({"-index", "1234", "-secret", "12345678", "-passphrase", ""}, dir.path());
  EXPECT_EQ(ExitCode(d.Wait()), 1);
  EXPECT_NE(d.err().find("no terminal to read the passphrase from: -passphrase must not be empty "
                         "without a terminal; give a non-empty -passphrase, or start nirv-server "
                         "in a terminal"),
            std::string::npos)
      << d.err();
}

// True once the terminal's echo is off, i.e. a prompt is waiting for input.
bool EchoOff(int master) {
  termios t{};
  return ::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) == 0;
}

TEST(MainTest, PromptsReadWithoutEchoOnTerminal) {
  TempDir dir;
  WriteTestSettings(dir.path());
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Daemon d({"-index", "1234"}, dir.path(), slave);
  ::close(slave);
  const std::string first = "Enter master secret: ";
  const std::string second = "\nEnter passphrase (optional, press Enter to skip): ";
  ASSERT_TRUE(d.PumpUntil([&] { return d.out() == first && EchoOff(master); })) << d.out();
  ASSERT_EQ(::write(master, "typed-secret-1\n", 15), 15);
  ASSERT_TRUE(d.PumpUntil([&] { return d.out() == first + second && EchoOff(master); })) << d.out();
  ASSERT_EQ(::write(master, "pass\n", 5), 5);
  ASSERT_TRUE(d.PumpUntil([&] { return d.out() == first + second + "\n"; })) << d.out();
  // Nothing typed came back from the terminal.
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char buf[256];
  ssize_t n = ::read(master, buf, sizeof(buf));
  std::string echoed = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  EXPECT_EQ(echoed.find("typed-secret-1"), std::string::npos) << echoed;
  EXPECT_EQ(echoed.find("pass"), std::string::npos) << echoed;
  ::close(master);
}

// A master secret typed too short (Enter alone included) is asked for
// again, up to three times in all; the third refusal ends the start as a
// short -secret does.
TEST(MainTest, ShortSecretIsAskedForAgain) {
  const std::string ask = "Enter master secret: \n";
  const std::string again2 =
      "⚠️  Master secret must be at least 8 bytes, try again (2 tries left)\n";
  const std::string again1 =
      "⚠️  Master secret must be at least 8 bytes, try again (1 try left)\n";
  const std::string passphrase = "Enter passphrase (optional, press Enter to skip): ";
  struct Case {
    std::vector<std::string> answers;
    std::string shown;  // standard output once the answers are in
    bool refused;       // the start ends with the length message
  };
  const std::vector<Case> cases = {
      {{"12345678"}, ask + passphrase, false},
      {{"short", "long-enough"}, ask + again2 + ask + passphrase, false},
      {{"", "1234567", "ok-at-last"}, ask + again2 + ask + again1 + ask + passphrase, false},
      {{"", "", ""}, ask + again2 + ask + again1 + ask, true},
      {{"a", "éé", "1234567"}, ask + again2 + ask + again1 + ask, true},  // "éé": 4 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.answers));
    TempDir dir;
    WriteTestSettings(dir.path());
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    Daemon d({"-index", "1234"}, dir.path(), slave);
    ::close(slave);
    auto prompts = [&] {
      size_t n = 0;
      for (size_t at = d.out().find("Enter master secret: "); at != std::string::npos;
           at = d.out().find("Enter master secret: ", at + 1)) {
        n++;
      }
      return n;
    };
    for (size_t k = 0; k < c.answers.size(); ++k) {
      // Each answer goes to its own prompt, which waits for it with echo off.
      ASSERT_TRUE(d.PumpUntil([&] {
        return prompts() == k + 1 && d.out().ends_with("Enter master secret: ") && EchoOff(master);
      })) << d.out();
      const std::string typed = c.answers[k] + "\n";
      ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    }
    if (c.refused) {
      EXPECT_EQ(ExitCode(d.Wait()), 1);
      EXPECT_NE(d.err().find("❌ Master secret must be at least 8 bytes"), std::string::npos)
          << d.err();
    } else {
      EXPECT_TRUE(d.PumpUntil([&] { return d.out().size() >= c.shown.size(); })) << d.out();
    }
    EXPECT_EQ(d.out(), c.shown);
    ::close(master);
  }
}

TEST(MainTest, BootstrapRecordIsUsed) {
  TempDir dir;
  WriteTestSettings(dir.path());
  const std::string rec = dir.path() + "/config/nirv-server/bootstrap_0001234.json";
  ASSERT_TRUE(common::WriteFileAtomic(
      rec, R"({"server_id": "a-b-c-d", "server_index": 1234, "pepper": "AAAA"})", 0600));
  {
    Daemon d({"-index", "1234"}, dir.path());
    EXPECT_TRUE(d.PumpUntil([&] { return d.out().find('\n') != std::string::npos; }));
    EXPECT_EQ(d.out().rfind("✅ Using existing bootstrap file for index 0001234\n", 0), 0u)
        << d.out();
  }
  ASSERT_TRUE(common::WriteFileAtomic(
      rec, R"({"server_index": 1234, "master_mnemonic": "one two three"})", 0600));
  {
    Daemon d({"-index", "1234", "-secret", "given-secret", "-passphrase", "p"}, dir.path());
    EXPECT_TRUE(d.PumpUntil([&] { return d.out().find('\n') != std::string::npos; }));
    EXPECT_EQ(d.out().rfind("📝 Using master mnemonic from bootstrap file\n", 0), 0u) << d.out();
  }
  // A damaged record counts as not found: the operator would be asked, and
  // without a terminal is told so.
  for (const char* bad : {"{", R"({"server_index": "1234"})", R"({"pepper": "%%%"})"}) {
    ASSERT_TRUE(common::WriteFileAtomic(rec, bad, 0600));
    Daemon d({"-index", "1234"}, dir.path());
    EXPECT_EQ(ExitCode(d.Wait()), 1) << bad;
    EXPECT_EQ(d.out(), "") << bad;
    EXPECT_NE(d.err().find("no terminal to read the master secret from"), std::string::npos) << bad;
  }
}

TEST(MainTest, ShareSetSkipsSecretChecks) {
  TempDir dir;
  WriteTestSettings(dir.path());
  shamir::Manager mgr("config/nirv-server", 1000);
  shamir::Manager abs_mgr(dir.path() + "/config/nirv-server", 1000);
  // From tests/data/golden: this mnemonic gives index 1000 this fingerprint.
  ASSERT_TRUE(abs_mgr.SplitString("legal winner thank year wave sausage worth useful legal"));
  ASSERT_TRUE(common::WriteFileAtomic(
      abs_mgr.ShareDir() + "/bootstrap_0001000.json",
      R"({"server_index": 1000, "fingerprint": "embark-boost-bullet-sausage"})", 0600));
  // A short secret would be refused without shares; here it passes unchecked.
  Daemon d({"-index", "1000", "-secret", "abc"}, dir.path());
  const std::string want =
      "🔍 Found hidden Shamir shares in " + mgr.ShareDir() +
      "\n✅ Reconstructed identity from hidden Shamir shares for index 0001000\n";
  EXPECT_TRUE(d.PumpUntil([&] { return d.out().size() >= want.size(); })) << d.out();
  EXPECT_EQ(d.out().substr(0, want.size()), want);
  EXPECT_EQ(d.err().find("Master secret must be"), std::string::npos);
}

// A settings value the daemon refuses stops the start before any secret is
// asked for (on a terminal, where it would be) and before the share set of
// a restart is read; the error names the key.
TEST(MainTest, RefusedSettingsStopTheStartBeforePromptsAndShares) {
  struct Case {
    const char* section;
    const char* key;
    const char* value;
    bool with_shares;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"audit", "log_permissions", "rw", false, "invalid settings: audit.log_permissions \"rw\""},
      {"wisp", "history_permissions", "7777", false,
       "invalid settings: wisp.history_permissions \"7777\""},
      {"encryption", "protocol_version", "NIRV/2.0-PQ-HYBRID\nEVIL", false,
       "invalid settings: encryption.protocol_version \"NIRV/2.0-PQ-HYBRID\\nEVIL\" holds a "
       "control character"},
      {"audit", "log_permissions", "rw", true, "invalid settings: audit.log_permissions \"rw\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.with_shares ? " (restart)" : " (first start)"));
    TempDir dir;
    const std::string config = dir.path() + "/config/nirv-server";
    auto s = settings::generateDefaults();
    ASSERT_TRUE(s.Save(config + "/settings.json"));
    auto text = common::ReadFile(config + "/settings.json");
    ASSERT_TRUE(text);
    auto j = nlohmann::ordered_json::parse(*text);
    j[c.section][c.key] = c.value;
    ASSERT_TRUE(common::WriteFileAtomic(config + "/settings.json", j.dump(2), 0600));
    if (c.with_shares) {
      shamir::Manager mgr(config, 1000);
      ASSERT_TRUE(mgr.SplitString("legal winner thank year wave sausage worth useful legal"));
      ASSERT_TRUE(common::WriteFileAtomic(
          mgr.ShareDir() + "/bootstrap_0001000.json",
          R"({"server_index": 1000, "fingerprint": "embark-boost-bullet-sausage"})", 0600));
    }
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    Daemon d({"-index", "1000"}, dir.path(), slave);
    ::close(slave);
    EXPECT_EQ(ExitCode(d.Wait()), 1);
    ::close(master);
    EXPECT_EQ(d.out(), "");  // no prompt, no share set looked at
    EXPECT_NE(d.err().find("Failed to load settings: config/nirv-server/settings.json: " +
                           std::string(c.error)),
              std::string::npos)
        << d.err();
  }
}

// Writes a share set for `index` into the configuration directory `config`;
// for index 1000 the record beside it too (from tests/data/golden: this
// mnemonic gives index 1000 this fingerprint), so that it restores.
void WriteShareSet(const std::string& config, int index) {
  shamir::Manager mgr(config, index);
  ASSERT_TRUE(mgr.SplitString("legal winner thank year wave sausage worth useful legal"));
  if (index != 1000) return;
  ASSERT_TRUE(common::WriteFileAtomic(
      mgr.ShareDir() + "/bootstrap_0001000.json",
      R"({"server_index": 1000, "fingerprint": "embark-boost-bullet-sausage"})", 0600));
}

// A directory that existed before keeps its mode whatever the daemon puts
// in it; one that holds its settings or secrets and lets others in is named
// on the log, once, with what it holds. The daemon stops at the secret
// prompt here (no terminal), after the settings and the warnings.
TEST(MainTest, ExistingDirectoriesKeepTheirModesAndOpenOnesAreNamed) {
  struct Case {
    const char* name;
    mode_t mode;  // of "@", the directory under test ("." = the working directory)
    std::string at;
    std::vector<std::string> args;  // "@" in an argument stands for the directory
    bool audit_there;               // the settings put the audit log in "@"
    std::string warning;            // after "<dir>, which holds "; "" = none
  };
  const std::string settings = "the settings file";
  const std::string identity = "the server's identity files";
  const std::vector<Case> cases = {
      {"settings in a shared directory",
       01777,
       "shared",
       {"-config", "@/s.json"},
       false,
       settings + ", can be entered and written by others (mode 1777)"},
      {"settings in a group directory",
       02770,
       "shared",
       {"-config", "@/s.json"},
       false,
       settings + ", can be entered and written by others (mode 2770)"},
      {"settings in the working directory",
       0755,
       ".",
       {"-config", "./mysettings.json"},
       false,
       settings + ", can be entered by others (mode 0755)"},
      {"settings by a bare name",
       0711,
       ".",
       {"-config", "s.json"},
       false,
       settings + ", can be entered by others (mode 0711)"},
      {"settings in a private directory", 0700, "shared", {"-config", "@/s.json"}, false, ""},
      {"a readable list is not an entry", 0744, "shared", {"-config", "@/s.json"}, false, ""},
      {"configuration directory",
       0755,
       "shared",
       {"-config-dir", "@"},
       false,
       identity + ", can be entered by others (mode 0755)"},
      {"both in one directory: one line",
       0770,
       "shared",
       {"-config-dir", "@", "-config", "@/settings.json"},
       false,
       settings + " and " + identity + ", can be entered and written by others (mode 0770)"},
      {"audit directory readable by design", 0755, "shared", {}, true, ""},
      {"audit directory written by others",
       0775,
       "shared",
       {},
       true,
       "the audit HMAC key, can be written by others (mode 0775)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string at = c.at == "." ? dir.path() : dir.path() + "/" + c.at;
    if (c.at != ".") {
      ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
    }
    if (c.audit_there) {
      auto s = settings::generateDefaults();
      s.server.ssh_port = "127.0.0.1:0";
      s.server.knock_port = "127.0.0.1:0";
      s.audit.log_dir = at;
      ASSERT_TRUE(s.Save(dir.path() + "/config/nirv-server/settings.json"));
    }
    ASSERT_EQ(::chmod(at.c_str(), c.mode), 0);
    std::vector<std::string> args = {"-index", "1000"};
    for (std::string a : c.args) {
      if (auto pos = a.find('@'); pos != std::string::npos) a.replace(pos, 1, at);
      args.push_back(a);
    }
    Daemon d(args, dir.path());
    EXPECT_EQ(ExitCode(d.Wait()), 1);
    EXPECT_NE(d.err().find("no terminal to read the master secret from"), std::string::npos)
        << d.err();
    struct stat st {};
    ASSERT_EQ(::stat(at.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    const std::string line = "⚠️  Warning: " + at + ", which holds ";
    if (c.warning.empty()) {
      EXPECT_EQ(d.err().find("⚠️  Warning: "), std::string::npos) << d.err();
    } else {
      EXPECT_NE(d.err().find(line + c.warning + "; its mode is left as it is\n"), std::string::npos)
          << d.err();
      auto first = d.err().find("⚠️  Warning: ");
      EXPECT_EQ(d.err().find("⚠️  Warning: ", first + 1), std::string::npos) << d.err();
    }
    // What the daemon made itself is closed to others.
    if (c.args.empty() || c.args[0] == "-config") {
      ASSERT_EQ(::stat((dir.path() + "/config/nirv-server").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0077, 0u);
    }
  }
}

// The share directory of a restart is named like the others; the start
// goes on.
TEST(MainTest, OpenShareDirectoryIsNamed) {
  TempDir dir;
  WriteTestSettings(dir.path());
  WriteShareSet(dir.path() + "/config/nirv-server", 1000);
  const std::string shares = dir.path() + "/config/nirv-server/.bootstrap_0001000";
  ASSERT_EQ(::chmod(shares.c_str(), 0751), 0);
  Daemon d({"-index", "1000"}, dir.path());
  const std::string want =
      "⚠️  Warning: config/nirv-server/.bootstrap_0001000, which holds the "
      "shares of the master mnemonic, can be entered by others (mode 0751); "
      "its mode is left as it is\n";
  EXPECT_TRUE(d.PumpUntil([&] {
    return d.out().find("Reconstructed identity") != std::string::npos;
  })) << d.err();
  EXPECT_NE(d.err().find(want), std::string::npos) << d.err();
  struct stat st {};
  ASSERT_EQ(::stat(shares.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
}

// A restart from the share set does not use -secret or -passphrase: one
// line says which of them were given.
TEST(MainTest, SecretFlagsOnARestartAreNamedAsUnused) {
  TempDir dir;
  WriteTestSettings(dir.path());
  WriteShareSet(dir.path() + "/config/nirv-server", 1000);
  const std::string restored =
      "✅ Reconstructed identity from hidden Shamir shares for index 0001000\n";
  struct Case {
    std::vector<std::string> args;
    std::string line;  // "" = none
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"-secret", "some-other-secret"},
       "ℹ️  -secret is not used: the share set holds the master mnemonic of index 0001000\n"},
      {{"-secret", "abc", "-passphrase", "p"},
       "ℹ️  -secret and -passphrase are not used: the share set holds the master mnemonic of "
       "index 0001000\n"},
      {{"-passphrase="},
       "ℹ️  -passphrase is not used: the share set holds the master mnemonic of index "
       "0001000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = {"-index", "1000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Daemon d(args, dir.path());
    // The record beside the shares holds no keys: the server start fails
    // after the restore, and standard output is complete.
    d.Wait();
    ASSERT_NE(d.out().find(restored), std::string::npos) << d.out() << d.err();
    const size_t at = d.out().find(restored) + restored.size();
    EXPECT_EQ(d.out().substr(at, c.line.size()), c.line);
    if (c.line.empty()) {
      EXPECT_EQ(d.out().find("not used"), std::string::npos) << d.out();
    }
    EXPECT_EQ(d.out().find("Enter "), std::string::npos) << d.out();
  }
}

// A first run for an index whose configuration directory holds another
// index's identity names that index before anything is asked for.
TEST(MainTest, AnotherIndexIsNamedBeforeAFirstRun) {
  struct Case {
    const char* name;
    std::vector<int> share_sets;  // indices with a whole share set
    std::vector<int> records;     // indices with a bootstrap record in the directory
    bool own_partial_set;         // index 1234 has a share directory with too few shares
    std::string line;             // standard output before the prompt; "" = none
  };
  const std::string begin =
      "⚠️  config/nirv-server holds no identity for index 0001234, only for ";
  const std::string end = "; going on makes a new identity for index 0001234\n";
  const std::vector<Case> cases = {
      {"nothing there", {}, {}, false, ""},
      {"one share set",
       {1000},
       {},
       false,
       begin + "index 0001000 (start with -index 1000 to use it)" + end},
      {"two share sets and a record",
       {2000, 1000},
       {7654321},
       false,
       begin + "index 0001000, 0002000, 7654321 (start with one of those indices to use it)" + end},
      {"a record only",
       {},
       {1000},
       false,
       begin + "index 0001000 (start with -index 1000 to use it)" + end},
      {"its own share set, short of shares", {1000}, {}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteTestSettings(dir.path());
    const std::string config = dir.path() + "/config/nirv-server";
    for (int i : c.share_sets) WriteShareSet(config, i);
    for (int i : c.records) {
      ASSERT_TRUE(common::WriteFileAtomic(config + "/" + "bootstrap_" +
                                              std::string(7 - std::to_string(i).size(), '0') +
                                              std::to_string(i) + ".json",
                                          "{}", 0600));
    }
    // Neither a staging directory nor a share directory short of shares
    // counts as another identity.
    ASSERT_TRUE(common::MkdirAll(config + "/.bootstrap_0003000", 0700));
    if (c.own_partial_set) {
      shamir::Manager own(config, 1234);
      ASSERT_TRUE(common::MkdirAll(own.ShareDir(), 0700));
      ASSERT_TRUE(common::WriteFileAtomic(own.SharePath(1), "AAAA", 0600));
    }
    Daemon d({"-index", "1234"}, dir.path());
    EXPECT_EQ(ExitCode(d.Wait()), 1);
    EXPECT_NE(d.err().find("no terminal to read the master secret from"), std::string::npos)
        << d.err();
    EXPECT_EQ(d.out(), c.line);
  }
}

// An orderly stop: the signal line, then "Server stopped" as the last line,
// and exit status 0.
void ExpectOrderlyStop(Daemon& d) {
  EXPECT_EQ(ExitCode(d.Wait()), 0) << d.err();
  const std::string& err = d.err();
  const std::string stopped_line = "✅ Server stopped\n";
  auto sig = err.find("🛑 Shutdown signal received...\n");
  auto stopped = err.find(stopped_line);
  ASSERT_NE(sig, std::string::npos) << err;
  ASSERT_NE(stopped, std::string::npos) << err;
  EXPECT_LT(sig, stopped);
  EXPECT_EQ(stopped + stopped_line.size(), err.size()) << err;
}

// A stop signal ends the daemon in order wherever it comes. Once the audit
// log exists the signal task is listening, and the first run (a 256 MiB
// derivation, then its records) is still going on: the start completes and
// the stop follows. Restarts from the records it left then stop in order on
// each of the three stop signals once they listen.
TEST(MainTest, StopSignalsEndInOrderDuringAndAfterTheFirstRun) {
  TempDir dir;
  WriteTestSettings(dir.path());
  const std::string secret = "zq-unique-secret-77";
  {
    Daemon d({"-index", "1000", "-secret", secret, "-passphrase", "p"}, dir.path());
    ASSERT_TRUE(d.PumpUntil(
        [&] { return d.HasExited() || fs::exists(dir.path() + "/log/nirv/audit.log"); }));
    ASSERT_FALSE(d.HasExited()) << d.err();
    auto cmdline = common::ReadFile("/proc/" + std::to_string(d.pid()) + "/cmdline");
    ASSERT_TRUE(cmdline.has_value());
    EXPECT_EQ(cmdline->find(secret), std::string::npos);
    EXPECT_NE(cmdline->find("-index"), std::string::npos);

    d.Signal(SIGTERM);
    ExpectOrderlyStop(d);
    EXPECT_EQ(d.err().find(secret), std::string::npos);
    EXPECT_EQ(d.out().find(secret), std::string::npos);
    // Both values were given: no prompt at all.
    EXPECT_EQ(d.out().find("Enter "), std::string::npos);
    const bool has_tpm = fs::exists("/dev/tpmrm0") || fs::exists("/dev/tpm0");
    EXPECT_EQ(d.err().find("✅ Hardware TPM 2.0 detected") != std::string::npos, has_tpm);
  }
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Daemon d({"-index", "1000"}, dir.path());
    ASSERT_TRUE(d.PumpUntil([&] {
      return d.HasExited() || d.err().find("SSH server listening on") != std::string::npos;
    }));
    ASSERT_FALSE(d.HasExited()) << d.err();
    EXPECT_NE(d.out().find("✅ Reconstructed identity from hidden Shamir shares for index 0001000"),
              std::string::npos)
        << d.out();
    d.Signal(sig);
    ExpectOrderlyStop(d);
  }
}

}  // namespace
