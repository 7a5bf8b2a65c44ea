#include "settings/prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace {

// A pseudo-terminal pair; the test writes on the master what a user types.
class Pty {
 public:
  Pty() { EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  void Type(const std::string& s) {
    ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // What the terminal echoed back so far (non-blocking).
  std::string Echoed() {
    int flags = ::fcntl(master_, F_GETFL);
    ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(master_, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    ::fcntl(master_, F_SETFL, flags);
    return out;
  }
  int slave() const { return slave_; }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST(PromptTest, ReadsLineWithoutEcho) {
  Pty pty;
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.slave(), &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO);
  // Type only once the reader has turned echo off, as a person at the
  // prompt would; bytes typed earlier are echoed by the line discipline.
  std::optional<common::Result<std::string>> line;
  std::jthread reader([&] { line = settings::ReadPassword(pty.slave()); });
  // No early return before the line is typed: the reader would block its
  // join forever.
  for (int i = 0; i < 60000; i++) {
    termios now{};
    if (::tcgetattr(pty.slave(), &now) != 0) {
      ADD_FAILURE() << "tcgetattr failed";
      break;
    }
    if ((now.c_lflag & ECHO) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  pty.Type("s3cret\n");
  reader.join();
  ASSERT_TRUE(line.has_value());
  ASSERT_TRUE(line->has_value()) << line->error().Text();
  EXPECT_EQ(**line, "s3cret");
  EXPECT_EQ(pty.Echoed().find("s3cret"), std::string::npos);
  termios after{};
  ASSERT_EQ(::tcgetattr(pty.slave(), &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO);  // restored
}

TEST(PromptTest, LineEditingTable) {
  struct Case {
    std::string typed;
    std::string want;
  };
  const Case cases[] = {
      {"abc\bd\n", "abd"},
      {"\b\bab\n", "ab"},
      {"ab\r\n", "ab"},  // CR maps to LF: the line ends at the CR
      {"\n", ""},        // an empty line is a valid answer
      {"a\x7f"
       "b\n",
       "a\x7f"
       "b"},  // kept: only 0x08 erases
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    Pty pty;
    // Make DEL an ordinary byte so the line discipline does not treat it as erase.
    termios t{};
    ASSERT_EQ(::tcgetattr(pty.slave(), &t), 0);
    t.c_cc[VERASE] = _POSIX_VDISABLE;
    ASSERT_EQ(::tcsetattr(pty.slave(), TCSANOW, &t), 0);
    pty.Type(c.typed);
    auto line = settings::ReadPassword(pty.slave());
    ASSERT_TRUE(line.has_value()) << line.error().Text();
    EXPECT_EQ(*line, c.want);
  }
}

TEST(PromptTest, EndOfInput) {
  {
    Pty pty;
    pty.Type("abc\x04");  // ^D after text ends the read with that text
    pty.Type("\x04");     // a second ^D on an empty line is end of input
    auto line = settings::ReadPassword(pty.slave());
    ASSERT_TRUE(line.has_value()) << line.error().Text();
    EXPECT_EQ(*line, "abc");
  }
  {
    Pty pty;
    pty.Type("\x04");
    auto line = settings::ReadPassword(pty.slave());
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error().Text(), "EOF");
  }
}

TEST(PromptTest, NonTerminalFails) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "x\n", 2), 2);
  auto line = settings::ReadPassword(fds[0]);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().Text(), "inappropriate ioctl for device");
}

}  // namespace
