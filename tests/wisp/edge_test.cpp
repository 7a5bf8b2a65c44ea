// Edge settings and path forms of the embedded shell: a warning period of 0,
// history limits of 0 and below, and the "~" form shared by the prompt and
// the completion candidates.
#include <thread>

#include "wisp/completion.h"
#include "wisp_fixture.h"

namespace wisp::testing {
namespace {

// Uses the WispTest fixture unchanged.
class EdgeTest : public WispTest {};

// The idle timeout here is 200 ms, so the warning arrives quickly. With a period of 0 it reads "0
// seconds", and the termination text must follow within 15 s.
TEST_F(EdgeTest, WarningPeriodZeroEndsTheSessionRightAfterTheWarning) {
  cfg.timeouts.warning_period_seconds = 0;
  PipeSession ps;
  Options o = MakeOptions();  // no warning override: the setting decides
  auto r = NewWispShell(*conn_a(), ps, "alice.smith", std::chrono::milliseconds(200), cfg, o);
  ASSERT_TRUE(r);
  auto& sh = *r;
  std::jthread run([&] { sh->Run(); });
  Client client(*conn_b());
  ASSERT_TRUE(client.WaitFor("Session will terminate in 0 seconds due to inactivity"));
  // Well before the 60 s that a fallback period would wait.
  ASSERT_TRUE(
      client.WaitFor("\r\n" + cfg.ui.session_terminated + "\r\n", std::chrono::milliseconds(15000)))
      << client.Seen();
  // Waits for Run to return once the session has ended.
  run.join();
}

// Each recorded line is appended, then one oldest entry is dropped when the size exceeds the
// limit. Limit 0 with {"old 1","old 2"} gives {"old 1","old 2","pwd"} and then {"old 2","pwd"};
// with empty history, {"pwd"} loses its only entry.
TEST_F(EdgeTest, HistoryLimitOfZeroOrLessDropsOneEntryPerRecordedLine) {
  struct Case {
    int64_t max;
    std::vector<std::string> loaded;
    std::vector<std::string> want;
  } cases[] = {
      {0, {}, {}},
      {-5, {}, {}},
      {0, {"old 1", "old 2"}, {"old 2", "pwd"}},
      {-1, {"old 1", "old 2"}, {"old 2", "pwd"}},
      {1, {}, {"pwd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    cfg.wisp.history_max_entries = c.max;
    ForgetHistory();
    FakeSession fs;
    auto sh = NewShell(fs);
    ShellPeer p(*sh);
    p.SetHistory(c.loaded);
    p.Input("pwd");
    EXPECT_EQ(p.History(), c.want);
  }
}

// Home is replaced only at a whole path element, and a trailing slash on home is ignored.
// "/home/u10" is not under "/home/u1", home "/" leaves "/etc" alone, and an empty home or a
// relative path is returned unchanged.
TEST(AbbreviateHomeTest, WholePathElementsOnly) {
  const struct {
    const char* path;
    const char* home;
    const char* want;
  } cases[] = {
      {"/home/u1", "/home/u1", "~"},          {"/home/u1/src", "/home/u1", "~/src"},
      {"/home/u1/src", "/home/u1/", "~/src"}, {"/home/u1", "/home/u1/", "~"},
      {"/home/u10", "/home/u1", "/home/u10"}, {"/home/u10/src", "/home/u1", "/home/u10/src"},
      {"/home", "/home/u1", "/home"},         {"/etc", "/", "/etc"},
      {"/home/u1/src", "", "/home/u1/src"},   {"src/main.c", "/home/u1", "src/main.c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AbbreviateHome(c.path, c.home), c.want) << c.path << " under " << c.home;
  }
}

// `home + "2"` starts with the same text as home, yet its candidates keep the full path. Only
// entries really under home come back in "~/" form.
TEST_F(EdgeTest, CompletionUnderASiblingOfHomeKeepsItsPath) {
  ASSERT_TRUE(common::MkdirAll(home + "2/sub", 0755));
  ASSERT_TRUE(common::MkdirAll(home + "/sub", 0755));
  CompletionContext ctx;
  ctx.cwd = work;
  ctx.home = home;
  // Identity expansion, so the "~" in the second result can only come from the completion itself.
  ctx.expand = [](std::string_view p) -> common::Result<std::string> { return std::string(p); };
  EXPECT_EQ(getCompletions(ctx, "ls " + home + "2/s"), (std::vector<std::string>{home + "2/sub/"}));
  EXPECT_EQ(getCompletions(ctx, "ls " + home + "/s"), (std::vector<std::string>{"~/sub/"}));
}

}  // namespace
}  // namespace wisp::testing
