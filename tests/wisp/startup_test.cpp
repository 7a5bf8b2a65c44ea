// The first command after the prompt does not wait for the live clock: the
// clock's start delay runs on the clock's own thread.
#include <thread>

#include "wisp_fixture.h"

namespace wisp::testing {
namespace {

class StartupTest : public WispTest {};

TEST_F(StartupTest, FirstCommandRunsWhileTheClockIsStillWaiting) {
  PipeSession ps;
  auto o = MakeOptions();
  o.no_background = false;
  // A clock that would not start for an hour: were the read loop to wait
  // for it, the command below would never be answered.
  o.clock_start_delay = std::chrono::hours(1);
  auto r = NewWispShell(*conn_a(), ps, "alice.smith", std::chrono::minutes(1), cfg, o);
  ASSERT_TRUE(r);
  auto& sh = *r;
  std::jthread run([&] { sh->Run(); });
  Client client(*conn_b());
  ASSERT_TRUE(client.WaitFor("embedded WISP shell"));
  client.Send("echo first-command\r");
  EXPECT_TRUE(client.WaitFor("\033[2Kfirst-command\r\n")) << client.Seen();
  client.Send("exit\r");
  EXPECT_TRUE(client.WaitFor("Goodbye!\r\n"));
  run.join();  // stopping the waiting clock does not wait for its delay
}

}  // namespace
}  // namespace wisp::testing
