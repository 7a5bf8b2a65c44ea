// A session whose client is gone: once output cannot be sent, input that is
// still buffered is not processed.
#include "wisp_fixture.h"

namespace wisp::testing {
namespace {

// Every write fails as on a connection whose peer has gone; reads still
// deliver what was buffered before.
class GoneClientSession : public FakeSession {
 public:
  common::Result<size_t> WriteStream(common::Conn&, std::span<const uint8_t>) override {
    return common::Fail("failed to write ciphertext: write: broken pipe");
  }
};

class LostClientTest : public WispTest {};

TEST_F(LostClientTest, BufferedInputIsDroppedOnceOutputCannotBeSent) {
  GoneClientSession fs;
  auto sh = NewShell(fs);
  ASSERT_NE(sh, nullptr);
  ShellPeer p(*sh);
  // A backlog: a reverse search typed into a long history, then commands.
  p.SetHistory(std::vector<std::string>(200, std::string(100, 'a')));
  fs.Feed("\x12" + std::string(3000, 'a'));
  fs.Feed("echo one\r");
  fs.Feed("echo two\r");
  fs.Close();
  sh->Run();
  EXPECT_FALSE(p.SearchMode());
  const auto history = p.History();
  EXPECT_EQ(history.size(), 200u);
  for (const auto& line : history) EXPECT_EQ(line, std::string(100, 'a'));
}

}  // namespace
}  // namespace wisp::testing
