// --command against a scripted shell on the server's own session code: what
// the client types, when, and how it ends when the shell never starts or
// never shows the prompt it waits for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/conn.h"
#include "session/encrypted_session.h"
#include "settings/settings.h"
#include "tools/client/codec.h"
#include "tools/client/protocol.h"

namespace {

using client::View;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// One turn of the scripted shell: wait until everything typed so far holds
// `await` (after the previous turn's match; empty: do not wait), then send
// each of `send` as a write of its own.
struct Turn {
  std::string await;
  std::vector<std::string> send;
};

struct Outcome {
  common::Status status;
  std::vector<std::string> chunks;  // what the client typed, one entry per frame
  std::string typed;                // the same, joined
  std::string out;                  // what the client printed
};

// Runs the script against RunCommand; after the last turn the shell ends
// the session when `close_at_end`, else it keeps reading until the client
// lets go.
Outcome RunScripted(const client::CommandOptions& options, const std::vector<Turn>& script,
                    bool close_at_end) {
  Outcome o;
  auto pair = common::SocketPair();
  if (!pair) {
    ADD_FAILURE() << "socket pair";
    return o;
  }
  auto& [mine, theirs] = *pair;
  Bytes c2s(32, 0x41), s2c(32, 0x42);
  std::jthread shell([&, conn = theirs.get()] {
    auto settings = std::make_shared<const settings::Settings>(settings::generateDefaults());
    auto s = session::NewWithKeys(*conn, c2s, s2c, 0, settings);
    ASSERT_TRUE(s);
    auto& sess = **s;
    sess.SetPaddingSize(64);
    // A client that stops typing fails the test instead of hanging it.
    conn->SetReadTimeout(120s);
    uint8_t buf[4096];
    const auto read_one = [&]() -> bool {
      auto n = sess.ReadStream(*conn, buf);
      if (!n) return false;
      o.chunks.emplace_back(reinterpret_cast<char*>(buf), *n);
      o.typed += o.chunks.back();
      return true;
    };
    size_t from = 0;
    for (const auto& turn : script) {
      if (!turn.await.empty()) {
        while (o.typed.find(turn.await, from) == std::string::npos) {
          ASSERT_TRUE(read_one()) << "still waiting for " << turn.await << " after " << o.typed;
        }
        from = o.typed.find(turn.await, from) + turn.await.size();
      }
      for (const auto& w : turn.send) ASSERT_TRUE(sess.WriteStream(*conn, View(w)));
    }
    if (!close_at_end) {
      while (read_one()) {
      }
    }
    sess.Close();
    conn->Close();
  });
  client::Channel channel(*mine, c2s, s2c);
  channel.SetPadding(64);
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return o;
  }
  o.status = client::RunCommand(channel, options, fds[1]);
  ::close(fds[1]);
  mine->Shutdown();  // the shell's read ends when the client lets go
  shell.join();
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) o.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  return o;
}

client::CommandOptions Options(std::string line, bool bash) {
  client::CommandOptions o;
  o.line = std::move(line);
  o.bash = bash;
  return o;
}

const std::vector<std::string> kExitKeys = {"e", "x", "i", "t", "\r"};

std::vector<std::string> Then(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RunCommand, ASessionThatEndsBeforeAnyPromptFails) {
  struct Case {
    std::string name;
    bool bash;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {"embedded shell that never started: nothing at all", false, {}},
      {"bash bridge without its rc file",
       true,
       {"Error setting up shell environment: open /nonexistent/bashrc-1: no such file\r\n"}},
      {"bash welcome, then no terminal",
       true,
       {"\r\nWelcome\r\n", "Error starting PTY: resource temporarily unavailable\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = RunScripted(Options("echo x", c.bash), {{"", c.sent}}, /*close_at_end=*/true);
    ASSERT_FALSE(o.status);
    EXPECT_EQ(o.status.error().Text(), client::kShellNeverStarted);
    EXPECT_EQ(o.typed, "");
    std::string all;
    for (const auto& s : c.sent) all += s;
    EXPECT_EQ(o.out, all);  // what the server said is shown
  }
}

// A session that ends under the command, before "exit" is typed, ended
// normally only when its shell said goodbye; otherwise the server closed
// it (a stop, an idle time-out), which is a failure.
TEST(RunCommand, AnEndBeforeExitIsNormalOnlyAfterAGoodbye) {
  struct Case {
    std::string name;
    std::string line;
    std::vector<std::string> after_line;  // the shell's answer, then its close
    bool normal;
  };
  const Case cases[] = {
      {"server stop while the command runs", "sleep 100", {"\r\n"}, false},
      {"server stop at the prompt after the output", "ls", {"\r\nfile\r\n", "$ "}, false},
      {"idle time-out", "ls", {"\r\n\r\n🔒 Session terminated due to inactivity\r\n"}, false},
      {"the line was exit: goodbye and a prompt", "exit", {"\r\nGoodbye!\r\n", "$ "}, true},
      {"goodbye in colour", "exit", {"\r\n\x1b[32mGoodbye!\x1b[0m\r\n"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = RunScripted(Options(c.line, false), {{"", {"$ "}}, {"\r", c.after_line}},
                         /*close_at_end=*/true);
    EXPECT_EQ(o.typed, c.line + "\r");  // "exit" was never typed after it
    if (c.normal) {
      EXPECT_TRUE(o.status) << o.status.error().Text();
    } else {
      ASSERT_FALSE(o.status);
      EXPECT_EQ(o.status.error().Text(), client::kClosedByServer);
    }
  }
}

TEST(RunCommand, BashLineRunsWithItsInputAtItsEndAndExitFollowsItsPrompt) {
  auto o = RunScripted(
      Options("head -1", true),
      {{"", {"\r\nWelcome\r\n\r\n", "\033[?2004huser@h:~$ "}},
       {"head -1\n", {"head -1\r\n", "> "}},
       {"} </dev/null\r", {"} </dev/null\r\n\033[?2004l\r", "\r\n", "\033[?2004huser@h:~$ "}},
       // The echo of "exit", then bash's own "exit" as it ends.
       {"exit\r", {"exit\r\n", "\033[?2004l\rexit\r\n"}}},
      /*close_at_end=*/true);
  ASSERT_TRUE(o.status) << o.status.error().Text();
  EXPECT_EQ(o.chunks, Then({"{ ", "head -1\n", "} </dev/null", "\r"}, kExitKeys));
}

TEST(RunCommand, BashLineRefusedByTheBridgeIsWipedBeforeExit) {
  auto o = RunScripted(Options("python3 -c 1", true),
                       {{"", {"$ "}},
                        {"python3 -c 1\n", {"Command not allowed: python3\r\n"}},
                        {"exit\r", {"exit\r\n", "\033[?2004l\rexit\r\n"}}},
                       /*close_at_end=*/true);
  ASSERT_TRUE(o.status) << o.status.error().Text();
  EXPECT_EQ(o.chunks, Then({"{ ", "python3 -c 1\n", "\x15"}, kExitKeys));
}

TEST(RunCommand, NoPromptWithinTheBoundGivesUpWithoutTypingExit) {
  struct Case {
    std::string name;
    client::CommandOptions options;
    std::vector<Turn> script;
    std::string message;
  };
  auto bounded = [](std::string line, bool bash) {
    auto o = Options(std::move(line), bash);
    o.prompt_limit = 1s;
    o.command_limit = 1s;
    return o;
  };
  const Case cases[] = {
      {"welcome without a prompt",
       bounded("echo x", false),
       {{"", {"Welcome\r\n"}}},
       "the shell showed no prompt within 1 s of the session's start; giving up"},
      {"a command that runs on",
       bounded("sleep 9", false),
       {{"", {"$ "}}, {"sleep 9\r", {"sleep 9\r\n", "still running\r\n"}}},
       "the command showed no prompt after it within 1 s (--command-timeout); giving up"},
      {"bash: the line taken, the command runs on",
       bounded("cat", true),
       {{"", {"$ "}}, {"cat\n", {"cat\r\n> "}}, {"\r", {"} </dev/null\r\n", "\033[?2004l\r"}}},
       "the command showed no prompt after it within 1 s (--command-timeout); giving up"},
      // The embedded shell draws its prompt before a full-screen program
      // starts and wipes it; keys typed then would go to the program.
      {"embedded shell: a terminal program runs on",
       bounded("tail -f log", false),
       {{"", {"$ "}}, {"tail -f log\r", {"\r\n", "$ ", "\r\033[K", "a line\r\n"}}},
       "the command showed no prompt after it within 1 s (--command-timeout); giving up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = RunScripted(c.options, c.script, /*close_at_end=*/false);
    ASSERT_FALSE(o.status);
    EXPECT_TRUE(o.status.error().Is(common::ErrorCode::kTimeout));
    EXPECT_EQ(o.status.error().Text(), c.message);
    EXPECT_EQ(o.typed.find("exit"), std::string::npos) << o.typed;
  }
}

TEST(RunCommand, TerminalProgramOfTheEmbeddedShellGetsExitAfterItsSecondPrompt) {
  auto o = RunScripted(Options("/usr/bin/tail -1 log", false),
                       {{"", {"$ "}},
                        {"tail -1 log\r", {"\r\n", "$ ", "\r\033[K", "last\r\n", "\r\n", "$ "}},
                        {"exit\r", {"exit\r\n", "Goodbye!\r\n"}}},
                       /*close_at_end=*/true);
  ASSERT_TRUE(o.status) << o.status.error().Text();
  EXPECT_EQ(o.chunks, Then({"/usr/bin/tail -1 log\r"}, kExitKeys));
}

TEST(RunCommand, TerminalProgramLines) {
  for (const char* line : {"tail -f x", "  less file", "/usr/bin/top", "'vim' a", "ping -c1 h"}) {
    EXPECT_TRUE(client::IsTerminalProgramLine(line)) << line;
  }
  for (const char* line : {"", "   ", "ls", "tails", "echo tail", "cat | less"}) {
    EXPECT_FALSE(client::IsTerminalProgramLine(line)) << line;
  }
}

}  // namespace
