// Whole bash sessions through the stream interface.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <mutex>

#include "bash/internal.h"
#include "bash_fixture.h"
#include "common/files.h"
#include "common/log.h"
#include "support/terminal_screen.h"
#include "validation/validation.h"

namespace bash::testing {
namespace {

using namespace std::chrono_literals;

// Whether some process runs with exactly this command line (argv joined by
// blanks).
bool ProcessRuns(const std::string& cmdline) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(s.begin(), s.end(), '\0', ' ');
    if (s == cmdline + " ") return true;
  }
  return false;
}

// Waits (bounded generously) until `done` holds.
template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

std::string Welcome(const std::string& header, const std::string& user, const std::string& host,
                    const std::string& enc, const std::string& auth) {
  return "\r\n" + header + "\r\nUser: " + user + " | Host: " + host +
         " | Shell: Bash\r\nSession authorized. Starting shell...\r\nEncryption: " + enc +
         "\r\nAuthentication: " + auth +
         "\r\nRate Limiting: NIST SP 800-63B compliant\r\n"
         "Key Storage: AES-256-GCM + Argon2id encrypted\r\n"
         "\r\nWelcome to Korvane Server, " +
         user + "!\r\nConnected to: " + host + "\r\n\r\n";
}

// Must show: a command's output comes back, Ctrl-D ends the session, and no
// rc file is left.
TEST_F(BridgeTest, RunsACommandAndEndsOnCtrlD) {
  Start();
  ASSERT_TRUE(session_.WaitPrompt());
  Send("echo $((6*7))\n");
  ASSERT_TRUE(session_.WaitFor("42\r\n")) << session_.Output();
  EXPECT_EQ(RcFiles(), 1u);

  auto sent = std::chrono::steady_clock::now();
  Send("\x04");
  ASSERT_TRUE(Finished());
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - sent);
  RecordProperty("ctrl_d_to_return_ms", static_cast<int>(took.count()));
  std::printf("Ctrl-D to return: %lld ms\n", static_cast<long long>(took.count()));

  EXPECT_EQ(RcFiles(), 0u);
  // The output ended in a prompt, so the session closes the line.
  auto writes = session_.Writes();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes.back(), "\r\n");
  EXPECT_NE(writes[writes.size() - 2].back(), '\n');
  // The welcome comes first, in one write, with the banner file's lines.
  EXPECT_EQ(writes.front(), Welcome(settings_.ui.bash_welcome_header, user_, shortHostName(),
                                    "X25519 + ML-KEM-1024 hybrid (NIST Category 5)",
                                    "Ed25519 + ML-DSA-87 hybrid (NIST Category 5)"));
}

TEST_F(BridgeTest, ChildSeesItsEnvironmentAndTheTerminalSize) {
  settings_.bash.allowed_commands = {};  // every line passes
  Start();
  ASSERT_TRUE(session_.WaitPrompt());
  Send(
      "printf '<%s|%s|%s|%s>\\n' \"$USER\" \"$PWD\" \"${ZRK41_TOKEN-unset}\" \"$SSH_CLIENT\"; "
      "stty size\n");
  ASSERT_TRUE(session_.WaitFor("24 80\r\n")) << session_.Output();
  EXPECT_NE(session_.Output().find("<alice.smith|" + home_ + "|unset|192.0.2.7>\r\n"),
            std::string::npos)
      << session_.Output();
  Send("\x04");
  ASSERT_TRUE(Finished());
}

TEST_F(BridgeTest, CtrlCIsEchoedAndInterruptsTheForegroundCommand) {
  Start();
  ASSERT_TRUE(session_.WaitPrompt());
  // A duration of this process's own, to find bash's sleep among others.
  const std::string nap = "sleep 30." + std::to_string(::getpid());
  Send(nap + "\n");
  ASSERT_TRUE(session_.WaitFor(nap + "\r\n"));
  ASSERT_TRUE(Eventually([&] { return ProcessRuns(nap); }));
  Send("\x03");
  ASSERT_TRUE(session_.WaitFor("^C\n"));
  auto writes = session_.Writes();
  EXPECT_NE(std::find(writes.begin(), writes.end(), "^C\n"), writes.end());
  // Within the wait limit, well before sleep 30 would end by itself.
  size_t from = session_.Output().size();
  Send("echo $((2+3))\n");
  ASSERT_TRUE(session_.WaitFor("5\r\n", from)) << session_.Output();
  Send("\x04");
  ASSERT_TRUE(Finished());
}

TEST_F(BridgeTest, PastedDisallowedLineNeverReachesBashButTypedKeysDo) {
  const std::string pasted = dir_ + "/pasted";
  const std::string typed = dir_ + "/typed";
  Start();
  ASSERT_TRUE(session_.WaitPrompt());
  Send("touch " + pasted + "\n");
  ASSERT_TRUE(session_.WaitFor("Command not allowed: touch\r\n"));
  size_t from = session_.Output().size();
  Send("/usr/bin/touch " + pasted + " && echo done\r");
  ASSERT_TRUE(session_.WaitFor("Command not allowed: touch\r\n", from));
  from = session_.Output().size();
  Send("echo $((1+1))\n");
  ASSERT_TRUE(session_.WaitFor("2\r\n", from));
  EXPECT_FALSE(common::PathExists(pasted));
  EXPECT_EQ(session_.Output().find(pasted), std::string::npos) << session_.Output();

  Type("touch " + typed + "\r");
  Send("echo $((3+4))\n");
  ASSERT_TRUE(session_.WaitFor("7\r\n", from));
  EXPECT_TRUE(common::PathExists(typed));
  Send("\x04");
  ASSERT_TRUE(Finished());
}

// A refused line at bash's prompt, sent as nirv-client's --command sends a
// line ("{ " alone, then the line with its end): on the screen the message
// stands on a row of its own, the prompt on a fresh row under it, and what
// is typed next goes after that prompt, whichever came first to the client,
// the refusal or bash's echo of "{ ".
TEST_F(BridgeTest, RefusalAtThePromptStandsOnItsOwnRowWithThePromptUnderIt) {
  Start();
  ASSERT_TRUE(session_.WaitPrompt());
  const std::string prompt = testsupport::ScreenRows(session_.Output()).back();
  ASSERT_FALSE(prompt.empty());
  Send("{ ");
  Send("pwd\n");
  ASSERT_TRUE(session_.WaitFor("Command not allowed: pwd\r\n"));
  Send("\x15");  // Ctrl-U: bash still holds the "{ "
  const size_t from = session_.Output().size();
  Type("echo $((6*7))\r");
  ASSERT_TRUE(session_.WaitFor("42\r\n", from)) << ::testing::PrintToString(session_.Output());
  Send("\x04");
  ASSERT_TRUE(Finished());

  const auto rows = testsupport::ScreenRows(session_.Output());
  const auto refusal = std::find(rows.begin(), rows.end(), "Command not allowed: pwd");
  ASSERT_NE(refusal, rows.end()) << ::testing::PrintToString(rows);
  ASSERT_GE(rows.end() - refusal, 3) << ::testing::PrintToString(rows);
  EXPECT_EQ(refusal[1], prompt + " echo $((6*7))") << ::testing::PrintToString(rows);
  EXPECT_EQ(refusal[2], "42") << ::testing::PrintToString(rows);
  for (const auto& row : rows) {
    EXPECT_EQ(row.find('{'), std::string::npos) << ::testing::PrintToString(rows);
  }
}

// Under a program that holds the terminal the message is written alone, as
// it comes: a full-screen program draws anywhere, so no line is drawn again.
TEST_F(BridgeTest, RefusalUnderAProgramIsTheMessageAlone) {
  Start();
  ASSERT_TRUE(session_.WaitPrompt());
  const std::string nap = "sleep 30." + std::to_string(::getpid());
  Send("echo -n partial; " + nap + "\n");
  ASSERT_TRUE(Eventually([&] { return ProcessRuns(nap); }));
  ASSERT_TRUE(session_.WaitFor("partial"));
  const size_t writes = session_.Writes().size();
  Send("pwd\n");
  ASSERT_TRUE(session_.WaitFor("Command not allowed: pwd\r\n"));
  Send("\x03");
  ASSERT_TRUE(session_.WaitPrompt(session_.Output().find("Command not allowed")));
  Send("\x04");
  ASSERT_TRUE(Finished());
  const auto all = session_.Writes();
  ASSERT_GT(all.size(), writes + 1);
  EXPECT_EQ(all[writes], "Command not allowed: pwd\r\n") << ::testing::PrintToString(all);
  EXPECT_EQ(all[writes + 1], "^C\n") << ::testing::PrintToString(all);
}

TEST_F(BridgeTest, IdleWarningThenTermination) {
  settings_.ui.timeout_warning = "WARN-IDLE";
  settings_.ui.session_terminated = "TERM-IDLE";
  // The test must answer the first warning within the period: generous, so
  // that a slow machine still does.
  opts_.warning_period = 3s;
  Start(300ms);
  ASSERT_TRUE(session_.WaitFor("\r\nWARN-IDLE\r\n"));
  Send("\x0c");  // activity clears the warning
  ASSERT_TRUE(Finished());
  EXPECT_EQ(RcFiles(), 0u);

  std::vector<std::string> idle;
  for (const auto& w : session_.Writes()) {
    if (w.find("-IDLE") != std::string::npos) idle.push_back(w);
  }
  const std::vector<std::string> want = {"\r\nWARN-IDLE\r\n", "\r\nWARN-IDLE\r\n",
                                         "\r\nTERM-IDLE\r\n"};
  EXPECT_EQ(idle, want);
}

TEST_F(BridgeTest, EmptyIdleTextsSendOnlyTheLineBreaks) {
  settings_.ui.timeout_warning = "";
  settings_.ui.session_terminated = "";
  opts_.warning_period = 200ms;
  Start(200ms);
  ASSERT_TRUE(Finished());
  auto writes = session_.Writes();
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "\r\n\r\n"), 2);
}

TEST_F(BridgeTest, ClientGoneEndsTheSession) {
  Start();
  ASSERT_TRUE(session_.WaitPrompt()) << ::testing::PrintToString(session_.Output());
  client_->Close();
  ASSERT_TRUE(Finished());
  EXPECT_EQ(RcFiles(), 0u);
}

TEST_F(BridgeTest, OutputEndingInALineFeedGetsNoExtraLineBreak) {
  settings_.bash.allowed_commands = {};
  Start();
  ASSERT_TRUE(session_.WaitPrompt());
  Send("PS1=; echo $((8*9))\n");
  ASSERT_TRUE(session_.WaitFor("72\r\n"));
  std::this_thread::sleep_for(200ms);  // nothing follows the empty prompt
  client_->Close();
  ASSERT_TRUE(Finished());
  std::string out = session_.Output();
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(out.substr(out.size() - 4), "72\r\n") << ::testing::PrintToString(out);
}

TEST_F(BridgeTest, WindowChangeOfTheDaemonRestores24x80) {
  Start();
  ASSERT_TRUE(session_.WaitPrompt());
  Send("stty rows 50 cols 100; stty size\n");
  ASSERT_TRUE(session_.WaitFor("50 100\r\n"));
  ASSERT_EQ(::kill(::getpid(), SIGWINCH), 0);
  // The signal is handled on the bridge's own thread: ask until it has been.
  ASSERT_TRUE(Eventually([&] {
    const size_t from = session_.Output().size();
    Send("stty size\n");
    return session_.WaitForAny({"24 80\r\n", "50 100\r\n"}, from) &&
           session_.Output().find("24 80\r\n", from) != std::string::npos;
  })) << session_.Output();
  Send("\x04");
  ASSERT_TRUE(Finished());
}

// An unreadable banner file leaves the bridge's own lines.
TEST_F(BridgeTest, SpawnFailureSendsWelcomeThenErrorAndRemovesTheRcFile) {
  ASSERT_TRUE(common::WriteFileAtomic(dir_ + "/banners.json", "{not json", 0644));
  opts_.environ->at(1) = "HOME=" + dir_ + "/missing";
  Start(15min, "NIRV/2.0-PQ-ONLY");
  ASSERT_TRUE(Finished());
  EXPECT_EQ(session_.Output(),
            Welcome(settings_.ui.bash_welcome_header, user_, shortHostName(),
                    "Kyber1024 (NIST PQC standard)", "Dilithium5 (NIST PQC standard)") +
                "Error starting PTY: chdir " + dir_ + "/missing: no such file or directory\r\n");
  EXPECT_EQ(RcFiles(), 0u);
}

TEST_F(BridgeTest, ModeWithoutBannerTakesTheHybridFallback) {
  opts_.environ->at(1) = "HOME=" + dir_ + "/missing";
  Start(15min, "NIRV/1.0");
  ASSERT_TRUE(Finished());
  EXPECT_EQ(session_.Writes().front(),
            Welcome(settings_.ui.bash_welcome_header, user_, shortHostName(),
                    "X25519 + Kyber1024 Hybrid (NIST compliant)",
                    "Ed25519 + Dilithium5 Hybrid (NIST compliant)"));
}

TEST_F(BridgeTest, RcFileFailureIsTheOnlyThingSent) {
  settings_.bash.temp_rcfile_prefix = "x/";
  Start();
  ASSERT_TRUE(Finished());
  EXPECT_EQ(session_.Output(),
            "Error setting up shell environment: createtemp x/: pattern contains path "
            "separator\r\n");
  EXPECT_EQ(RcFiles(), 0u);
}

// A valid name of 256 bytes (the longest allowed) cannot name a directory
// under /home: the client is told why and the daemon logs it once.
TEST_F(BridgeTest, HomeThatCannotBeLookedAtIsReportedToBothSides) {
  user_ = std::string(64, 'a') + "." + std::string(64, 'b') + "@" + std::string(121, 'c') + ".kivo";
  ASSERT_EQ(user_.size(), 256u);
  ASSERT_TRUE(validation::ValidateUsername(user_));
  std::vector<std::string> lines;
  std::mutex mu;
  {
    common::ScopedLogCapture capture([&](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    });
    Start();
    ASSERT_TRUE(Finished());
  }
  const std::string reason = "stat /home/" + user_ + ": file name too long";
  EXPECT_EQ(session_.Output(), "Error setting up shell environment: " + reason + "\r\n");
  std::lock_guard lk(mu);
  const auto mentions = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(reason) != std::string::npos;
  });
  EXPECT_EQ(mentions, 1);
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "[SHELL] Bash session not started for user " + user_ + " (192.0.2.7): " + reason),
      lines.end());
  EXPECT_EQ(RcFiles(), 0u);
}

TEST_F(BridgeTest, UnvalidatedNameIsRefused) {
  user_ = "../etc";
  Start();
  ASSERT_TRUE(Finished());
  EXPECT_EQ(session_.Output(), "Error setting up shell environment: invalid username\r\n");
  EXPECT_EQ(RcFiles(), 0u);
}

}  // namespace
}  // namespace bash::testing
