// Whole sessions through Run(): welcome, exit, idle warning and termination,
// history across sessions and isolation of concurrent sessions, over the
// stream interface.
#include <algorithm>
#include <thread>

#include "common/log.h"
#include "wisp_fixture.h"

namespace wisp::testing {
namespace {

class SessionTest : public WispTest {};

const char kHybridWelcome[] =
    "\033[2J\033[HAuthentication successful!\r\nWelcome to WISP Shell, alice.smith!\r\n\r\n"
    "Korvane — Hybrid Post-Quantum Cryptography\r\n\r\n"
    "\r\n\r\nWelcome, alice.smith! You are now in the embedded WISP shell.\r\n\r\n";

TEST_F(SessionTest, WelcomeThenExitDropsTheRestOfTheChunk) {
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  std::string prompt = p.Prompt();
  fs.ClearWrites();
  fs.Feed("exit\rpwd\r");
  fs.Feed("pwd\r");
  fs.Close();
  sh->Run();
  auto w = fs.Writes();
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w[0], kHybridWelcome);
  EXPECT_EQ(w[1], prompt);
  std::string out = fs.Output();
  EXPECT_NE(out.find("Goodbye!\r\n"), std::string::npos);
  EXPECT_EQ(out.find(work + "\r\n"), std::string::npos);  // pwd never ran
  EXPECT_TRUE(p.ShouldExit());
}

// A paste far past the edit line's cap, read in the session loop's 4096-byte
// chunks: each chunk rings the bell once, in a write (a frame) of its own,
// instead of once per key. The line keeps its first 65536 keys, the cap is
// logged once, and Enter still takes the line and gives a fresh prompt.
TEST_F(SessionTest, KeysPastTheLineCapRingOncePerChunk) {
  constexpr size_t kChunk = 4096;            // one read of the session loop
  constexpr size_t kPast = size_t{1} << 20;  // keys typed past the cap
  FakeSession fs;
  auto sh = NewShell(fs);
  ShellPeer p(*sh);
  const std::string chunk(kChunk, 'q');
  for (size_t n = 0; n < kMaxLineBytes + kPast; n += kChunk) fs.Feed(chunk);
  fs.Feed("\r");
  fs.Feed("echo still here\r");
  fs.Close();
  std::vector<std::string> logs;
  {
    common::ScopedLogCapture capture([&](std::string_view l) { logs.emplace_back(l); });
    sh->Run();
  }
  const auto writes = fs.Writes();
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "q"),
            static_cast<std::ptrdiff_t>(kMaxLineBytes));
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "\x07"),
            static_cast<std::ptrdiff_t>(kPast / kChunk));
  const std::string out = fs.Output();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\x07'),
            static_cast<std::ptrdiff_t>(kPast / kChunk));
  // The capped line reached the command line's own length check whole.
  const std::string refused =
      "Invalid input: invalid command input: too long (max 8192 characters)\r\n";
  const size_t at = out.find(refused);
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(out.find("still here\r\n", at), std::string::npos);
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const std::string& l) {
                            return l.find(
                                       "Invalid input rejected: invalid command input: too long "
                                       "(max 65536 characters)") != std::string::npos;
                          }),
            1);
  EXPECT_EQ(p.History(), (std::vector<std::string>{"echo still here"}));
}

TEST_F(SessionTest, PqOnlyFallbackTitle) {
  FakeSession fs;
  fs.mode = "NIRV/2.0-PQ-ONLY";
  auto sh = NewShell(fs);
  fs.Close();
  sh->Run();
  EXPECT_NE(fs.Writes()[0].find("Korvane — Post-Quantum Cryptography (PQ-ONLY mode)\r\n\r\n"),
            std::string::npos);
}

TEST_F(SessionTest, IdleMessages) {
  struct Case {
    std::chrono::nanoseconds idle;
    bool defaults;
    std::string warning, terminated;
    int64_t period = 60;
  } cases[] = {
      {std::chrono::minutes(15), false,
       "⚠️  Session idle for 15m. Session will terminate in 60 seconds if no activity.",
       "❌ Session terminated due to inactivity (15m0s idle timeout + 60 second grace period)"},
      {std::chrono::seconds(90), false,
       "⚠️  Session idle for 1m 30s. Session will terminate in 60 seconds if no activity.",
       "❌ Session terminated due to inactivity (1m30s idle timeout + 60 second grace period)"},
      {std::chrono::hours(1), true,
       "⚠️  Session will terminate in 60 seconds due to inactivity. Press any key to continue.",
       "🔒 Session terminated due to inactivity"},
      // The default text names the period that applies.
      {std::chrono::hours(1), true,
       "⚠️  Session will terminate in 5 seconds due to inactivity. Press any key to continue.",
       "🔒 Session terminated due to inactivity", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    cfg.timeouts.warning_period_seconds = c.period;
    auto saved = cfg.ui;
    if (!c.defaults) cfg.ui.timeout_warning = cfg.ui.session_terminated = "";
    FakeSession fs;
    auto sh = NewShell(fs, "alice.smith", c.idle);
    cfg.ui = saved;
    ShellPeer p(*sh);
    std::string prompt = p.Prompt();
    p.Bytes("half");
    fs.ClearWrites();
    bool warned = false;
    p.Warning(warned);
    EXPECT_TRUE(warned);
    EXPECT_EQ(p.Line(), "");
    EXPECT_EQ(fs.Writes(), (std::vector<std::string>{"\r\n", c.warning, "\r\n", prompt}));
    fs.ClearWrites();
    p.Termination();
    EXPECT_EQ(fs.Writes(), (std::vector<std::string>{"\r\n" + c.terminated + "\r\n"}));
    EXPECT_TRUE(p.ShouldExit());
  }
}

TEST_F(SessionTest, IdleWarningResumeAndTermination) {
  std::vector<std::string> logs;
  std::mutex logs_mu;
  common::ScopedLogCapture capture([&](std::string_view l) {
    std::lock_guard lk(logs_mu);
    logs.emplace_back(l);
  });
  PipeSession ps;
  auto o = MakeOptions();
  // The resume below must reach the shell within the warning period, however
  // slowly this machine runs; the idle timeout itself stays short.
  o.warning_period = std::chrono::seconds(5);
  auto r = NewWispShell(*conn_a(), ps, "alice.smith", std::chrono::milliseconds(300), cfg, o);
  ASSERT_TRUE(r);
  auto& sh = *r;
  ShellPeer p(*sh);
  std::jthread run([&] { sh->Run(); });
  Client client(*conn_b());
  ASSERT_TRUE(client.WaitFor("embedded WISP shell"));
  client.Send("ab");
  ASSERT_TRUE(client.WaitFor("b"));
  ASSERT_TRUE(client.WaitFor(cfg.ui.timeout_warning));
  EXPECT_EQ(p.Line(), "");  // the half-typed line is gone
  client.Send("\x07");      // a byte the editor ignores still keeps the session
  ASSERT_TRUE(client.WaitFor("\r\n\r\n✅ Session resumed\r\n\r\n"));
  ASSERT_TRUE(client.WaitFor(cfg.ui.timeout_warning));
  ASSERT_TRUE(client.WaitFor("\r\n" + cfg.ui.session_terminated + "\r\n"));
  run.join();
  std::lock_guard lk(logs_mu);
  auto has = [&](const std::string& s) {
    return std::find(logs.begin(), logs.end(), s) != logs.end();
  };
  EXPECT_TRUE(has("[TIMEOUT] 0m idle timeout triggered for user alice.smith"));
  EXPECT_TRUE(
      has("[TIMEOUT] Session terminated for user alice.smith after 300ms + 60s inactivity"));
  EXPECT_TRUE(has("[INFO] WISP session ended for user alice.smith"));
}

// One whole session over a socket pair; returns what the client saw.
std::string RunSession(WispTest& t, settings::Settings& cfg, Options o, const std::string& user,
                       const std::vector<std::pair<std::string, std::string>>& script) {
  auto pair = common::SocketPair();
  EXPECT_TRUE(pair);
  PipeSession ps;
  auto r = NewWispShell(*pair->first, ps, user, std::chrono::minutes(1), cfg, std::move(o));
  EXPECT_TRUE(r);
  auto& sh = *r;
  std::jthread run([&] { sh->Run(); });
  Client client(*pair->second);
  EXPECT_TRUE(client.WaitFor("embedded WISP shell"));
  for (const auto& [send, expect] : script) {
    client.Send(send);
    EXPECT_TRUE(client.WaitFor(expect)) << "after " << send << ":\n" << client.Seen();
  }
  pair->second->Close();  // the client goes away
  run.join();
  (void)t;
  return client.Seen();
}

TEST_F(SessionTest, PromptBuiltinsAndHistoryAcrossSessions) {
  auto o = MakeOptions();
  std::string out = RunSession(*this, cfg, o, "alice.smith",
                               {{"pwd\r", work + "\r\n"}, {"echo remembered\r", "remembered\r\n"}});
  EXPECT_NE(out.find("\uF007 alice.smith "), std::string::npos);  // the prompt
  // A later session of the same user recalls the line with Up.
  out = RunSession(*this, cfg, o, "alice.smith", {{"\x1b[A\r", "remembered\r\n"}});
  // Another user has a history of their own.
  out = RunSession(*this, cfg, o, "bob.jones", {{"history\r", "\r\n"}});
  EXPECT_EQ(out.find("remembered"), std::string::npos);
  EXPECT_EQ(*common::ReadFile(cfg.wisp.history_dir + "/.wisp_history_alice.smith"),
            "pwd\necho remembered");
}

TEST_F(SessionTest, ConcurrentSessionsKeepTheirOwnState) {
  auto o = MakeOptions();
  std::string a_out, b_out;
  std::thread a([&] {
    a_out = RunSession(*this, cfg, o, "alice.smith",
                       {{"cd /tmp\r", " /tmp "},
                        {"export MARK=alice\r", "\u22EF"},
                        {"echo $MARK\r", "alice\r\n"},
                        {"pwd\r", "/tmp\r\n"}});
  });
  std::thread b([&] {
    b_out = RunSession(*this, cfg, o, "bob.jones",
                       {{"cd /\r", " / "}, {"echo [$MARK]\r", "\r\n"}, {"pwd\r", "/\r\n"}});
  });
  a.join();
  b.join();
  EXPECT_NE(b_out.find("[$MARK]\r\n"), std::string::npos);
  EXPECT_EQ(b_out.find("alice\r\n"), std::string::npos);
  EXPECT_EQ(a_out.find("\r\n/\r\n"), std::string::npos);
}

}  // namespace
}  // namespace wisp::testing

namespace wisp::testing {
namespace {

TEST_F(SessionTest, LiveClockDrawsWhileIdleAndStopsWithTheSession) {
  PipeSession ps;
  auto o = MakeOptions();
  o.no_background = false;
  auto r = NewWispShell(*conn_a(), ps, "alice.smith", std::chrono::minutes(1), cfg, o);
  ASSERT_TRUE(r);
  auto& sh = *r;
  std::jthread run([&] { sh->Run(); });
  Client client(*conn_b());
  ASSERT_TRUE(client.WaitFor("embedded WISP shell"));
  // The first tick (one second after the start) draws the time in place.
  ASSERT_TRUE(client.WaitFor("\033[28G\033[48;5;37m\033[38;5;15m\033[1m \uF017 12:34:56 \033[0m"));
  ASSERT_TRUE(client.WaitFor("\033[44G"));
  client.Send("exit\r");
  ASSERT_TRUE(client.WaitFor("Goodbye!\r\n"));
  run.join();  // the clock and typing monitor are joined inside Run
}

TEST_F(SessionTest, FlushInputDrainsPendingBytes) {
  PipeSession ps;
  auto r = NewWispShell(*conn_a(), ps, "alice.smith", std::chrono::minutes(1), cfg, MakeOptions());
  ASSERT_TRUE(r);
  ShellPeer p(**r);
  Client client(*conn_b());
  client.Send("stray\x1b[");
  p.Bytes("\x1b");  // an escape sequence half collected
  p.FlushInput();
  p.Bytes("ok");
  EXPECT_EQ(p.Line(), "ok");
  client.Send("z");
  uint8_t b = 0;
  auto n = conn_a()->Read(std::span<uint8_t>(&b, 1));
  ASSERT_TRUE(n);
  EXPECT_EQ(b, 'z');  // only what came after the drain is left
}

TEST(TickerTest, PeriodsBelowOneSecondAreOneSecond) {
  EXPECT_EQ(Ticker::Clamp(std::chrono::seconds(0)), std::chrono::seconds(1));
  EXPECT_EQ(Ticker::Clamp(std::chrono::seconds(-5)), std::chrono::seconds(1));
  EXPECT_EQ(Ticker::Clamp(std::chrono::milliseconds(10)), std::chrono::seconds(1));
  EXPECT_EQ(Ticker::Clamp(std::chrono::seconds(3)), std::chrono::seconds(3));
  Ticker t(std::chrono::seconds(0));
  t.Stop();
  std::stop_source src;
  std::jthread waiter([&] { EXPECT_FALSE(t.Wait(src.get_token())); });
  src.request_stop();  // a stopped ticker still lets its waiter go
}

}  // namespace
}  // namespace wisp::testing
