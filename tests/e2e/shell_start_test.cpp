// A shell that cannot start, seen from all three sides: the client on a
// terminal exits 255 with its line after what the server sent, the daemon's
// log names the user and the reason, and the session's audit record carries
// the reason. Also: keys typed one at a time into bash leave the log alone
// unless the settings' "debug" is on, and the client's text for a main port
// that closes at once holds for an address whose share of unauthenticated
// connections is full.
//
// Each suite has a daemon of its own; every session connects from a loopback
// address and user index of its own (see client_ux_test.cpp for why). Waits
// are for a condition, with bounds far above what any step needs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/conn.h"
#include "common/files.h"
#include "common/spawn.h"
#include "e2e/daemon_suite.h"
#include "e2e/terminal_client.h"
#include "settings/settings.h"

namespace e2e {
namespace {

constexpr char kNeverStarted[] =
    "nirv-client: the session ended before its shell showed a prompt: the server could not "
    "start the shell (its log says why)";

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// The lines of a log after its first `from` bytes.
std::vector<std::string> LinesAfter(const std::string& log, size_t from) {
  std::vector<std::string> lines;
  size_t at = from;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    lines.push_back(log.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// A daemon whose shells cannot start: TMPDIR names no directory, so the bash
// bridge has nowhere for its rc file, and the embedded shell's history
// directory lies under a regular file.
class ShellStartFailureTest : public DaemonSuite<ShellStartFailureTest> {
 public:
  static void WriteSuiteSettings(const std::string& dir, int knock_port, int ssh_port) {
    settings::Settings s = TestSettings(knock_port, ssh_port);
    s.wisp.history_dir = "not-a-directory/history";
    WriteSettingsFile(dir, s);
    if (!common::WriteFileAtomic(dir + "/not-a-directory", "", 0600)) std::abort();
  }
  static std::vector<std::string> SuiteWrapper() {
    return {"/usr/bin/env", "TMPDIR=" + dir_->path() + "/no-tmp"};
  }
};

TEST_F(ShellStartFailureTest, TerminalSessionFailsAndTheLogAndAuditSayWhy) {
  struct Case {
    const char* name;
    std::vector<std::string> shell;
    int user_index;
    std::string from;
    std::string reason;          // what the log and the audit name
    std::string screen;          // the server's last line before it closes ("" for nothing)
    std::string log_line_start;  // the daemon's line, up to the user name
  };
  const std::string tmp = dir_->path() + "/no-tmp";
  const Case cases[] = {
      {"embedded shell",
       {},
       70,
       "127.0.0.70",
       "failed to create history directory: mkdir not-a-directory: not a directory",
       "",
       "❌ Failed to create WISP shell for user "},
      {"bash bridge",
       {"--shell", "bash"},
       71,
       "127.0.0.71",
       "open " + tmp + "/bashrc-XXXXXX: no such file or directory",
       "Error setting up shell environment: open " + tmp +
           "/bashrc-XXXXXX: no such file or directory",
       "[SHELL] Bash session not started for user "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto secrets = Secrets(mnemonic_file_, c.user_index);
    ASSERT_TRUE(secrets) << secrets.error().Text();
    const std::string& user = secrets->user_identity;

    std::vector<std::string> args =
        SessionArgs(knock_port_, ssh_port_, c.user_index, mnemonic_file_, c.from);
    args.insert(args.end(), c.shell.begin(), c.shell.end());
    TerminalClient term(keys_dir_->path(), args);
    ASSERT_TRUE(term.started());
    auto st = term.Wait();
    ASSERT_TRUE(st) << term.shown();
    EXPECT_EQ(st->Code(), 255) << term.shown();

    // The client's line comes after what the server sent, and no line of a
    // session's normal end.
    const std::string& shown = term.shown();
    const size_t line = shown.find(kNeverStarted);
    ASSERT_NE(line, std::string::npos) << shown;
    EXPECT_EQ(shown.find("Connection to 127.0.0.1 closed."), std::string::npos) << shown;
    if (!c.screen.empty()) {
      const size_t screen = shown.find(c.screen);
      ASSERT_NE(screen, std::string::npos) << shown;
      EXPECT_LT(screen, line) << shown;
    }

    // One log line naming the user and the reason.
    const std::string log_line = c.log_line_start + user + " (" + c.from + "): " + c.reason;
    ASSERT_TRUE(daemon_->WaitForLog(log_line, kGenerous)) << daemon_->Stderr();
    EXPECT_EQ(CountOf(daemon_->Stderr(), c.reason), 1u) << daemon_->Stderr();

    // The session's end record carries the reason; its other fields stay.
    nlohmann::json end;
    for (const auto& e : AuditEntries()) {
      if (e["event_type"] == "SESSION_END" && e["fields"]["username"] == user) end = e;
    }
    ASSERT_FALSE(end.is_null()) << "no SESSION_END for " << user;
    EXPECT_EQ(end["fields"]["shell_error"], c.reason) << end.dump();
    for (const char* key : {"ip", "username", "sessionID", "duration", "bytes_in", "bytes_out"}) {
      EXPECT_TRUE(end["fields"].contains(key)) << key << " in " << end.dump();
    }
    EXPECT_EQ(end["fields"]["ip"], c.from);
  }
  std::string why;
  EXPECT_TRUE(AuditVerifies(dir_->path() + "/log/nirv", &why)) << why;
}

// Keys typed one at a time into bash, and what they leave in the log.
template <typename Suite>
class TypingSuite : public DaemonSuite<Suite> {
 protected:
  // Types a command into a bash session key by key; returns the daemon's
  // log lines written meanwhile, leaving out the periodic key check's (it
  // runs every few minutes whatever clients do).
  static std::vector<std::string> TypeIntoBash(int user_index, const std::string& from) {
    using Base = DaemonSuite<Suite>;
    std::vector<std::string> args =
        SessionArgs(Base::knock_port_, Base::ssh_port_, user_index, Base::mnemonic_file_, from);
    args.insert(args.end(), {"--shell", "bash"});
    TerminalClient term(Base::keys_dir_->path(), args);
    EXPECT_TRUE(term.started());
    if (!term.started()) return {};
    // The rc file's prompt ends in "$ " ("# " for root) after its colours.
    const std::vector<std::string> prompt = {"\x1b[00m$ ", "\x1b[00m# "};
    const bool prompted = term.WaitFor("Connected to: ") &&
                          term.WaitForAny(prompt, term.shown().find("Connected to: "));
    EXPECT_TRUE(prompted) << term.shown();
    if (!prompted) return {};
    // Whatever the start logged is out before the prompt: the daemon logs
    // the session's start before bash runs.
    const size_t before = Base::daemon_->Stderr().size();
    const size_t typed_from = term.shown().size();
    EXPECT_TRUE(term.TypeKeyByKey("echo typed-keys\r")) << term.shown();
    // The terminal shows each line end as "\r\r\n" (the client keeps its
    // output translation).
    EXPECT_TRUE(term.WaitFor("\ntyped-keys\r", typed_from)) << term.shown();
    const size_t answered = term.shown().find("\ntyped-keys\r", typed_from);
    EXPECT_TRUE(term.WaitForAny(prompt, answered)) << term.shown();
    std::vector<std::string> lines = LinesAfter(Base::daemon_->Stderr(), before);
    std::erase_if(lines, [](const std::string& l) {
      return l.find("periodic key integrity check") != std::string::npos ||
             l.find("Key integrity check passed") != std::string::npos;
    });
    // Ends the session the way a person does.
    (void)term.TypeKeyByKey("exit\r");
    auto st = term.Wait();
    EXPECT_TRUE(st && st->Code() == 0) << term.shown();
    return lines;
  }
};

class TypingWithoutDebugTest : public TypingSuite<TypingWithoutDebugTest> {};

TEST_F(TypingWithoutDebugTest, KeysTypedIntoBashAddNoLogLine) {
  const std::vector<std::string> lines = TypeIntoBash(80, "127.0.0.80");
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
}

// The settings' "debug" alone, without the -debug flag, turns the lines on.
class TypingWithDebugTest : public TypingSuite<TypingWithDebugTest> {
 public:
  static void WriteSuiteSettings(const std::string& dir, int knock_port, int ssh_port) {
    settings::Settings s = TestSettings(knock_port, ssh_port);
    s.debug = true;
    WriteSettingsFile(dir, s);
  }
};

TEST_F(TypingWithDebugTest, DebugSettingLogsEachKey) {
  const std::vector<std::string> lines = TypeIntoBash(81, "127.0.0.81");
  // "echo typed-keys" and Enter: sixteen chunks of one byte.
  const auto reads = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.ends_with("🔍 DEBUG - Read 1 bytes from client");
  });
  EXPECT_EQ(reads, 16) << ::testing::PrintToString(lines);
}

// The -debug flag, with "debug" left out of the settings, does the same.
class TypingWithDebugFlagTest : public TypingSuite<TypingWithDebugFlagTest> {
 public:
  // Runs the daemon with its arguments followed by -debug.
  static std::vector<std::string> SuiteWrapper() {
    return {"/bin/sh", "-c", "exec \"$@\" -debug", "sh"};
  }
};

TEST_F(TypingWithDebugFlagTest, DebugFlagLogsEachKey) {
  const std::vector<std::string> lines = TypeIntoBash(82, "127.0.0.82");
  const auto reads = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.ends_with("🔍 DEBUG - Read 1 bytes from client");
  });
  EXPECT_EQ(reads, 16) << ::testing::PrintToString(lines);
}

// A main port that closes a connection at once: the client's text names
// both causes, a missing admission and no place for the connection (the
// daemon closes both alike, so the client cannot tell them apart). Here the
// client's knock goes to a stand-in knock port that admits it, so the
// daemon holds no admission for its address. Which connections keep a place
// in a full share is tested in-process (the connection caps' tests), where
// no race with a key derivation decides the outcome.
TEST_F(TypingWithoutDebugTest, MainPortClosingAtOnceGetsTheNoAdmissionText) {
  auto knock_stand_in = common::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(knock_stand_in) << knock_stand_in.error().Text();
  std::jthread stand_in([&] {
    auto c = (*knock_stand_in)->Accept();
    if (!c) return;
    (*c)->SetReadTimeout(kGenerous);
    uint8_t buf[4096];
    (void)(*c)->Read(buf);
    (void)(*c)->Write(std::string_view("Authorization successful\n"));
    (void)(*c)->CloseWrite();
    (void)(*c)->Read(buf);
  });
  const ClientRun refused =
      RunClient(keys_dir_->path(), static_cast<int>((*knock_stand_in)->Port()), ssh_port_, 91,
                mnemonic_file_, {"--bind", "127.0.0.91", "--command", "true"});
  EXPECT_EQ(refused.code, 255);
  EXPECT_EQ(refused.err,
            "nirv-client: 127.0.0.1:" + std::to_string(ssh_port_) +
                ": the main port closed the connection without a word: either the server holds "
                "no admission for this address (the knock and the connection must come from the "
                "same address, within 300 s of the knock), or it had no place for the connection "
                "(every place that this address, this user index or the whole port may hold is "
                "taken by connections that have authenticated)\n");
}

}  // namespace
}  // namespace e2e
