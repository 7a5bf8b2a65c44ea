// Terminal-mode escapes, judged by ssh's rules (ssh(1), ESCAPE CHARACTERS).
#include "tools/client/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Seen {
  std::string sent;
  int help = 0;
  bool terminate = false;
};

// Feeds each chunk in turn, as separate reads of the keyboard.
Seen Type(const std::vector<std::string>& chunks) {
  client::EscapeFilter filter;
  Seen seen;
  for (const auto& c : chunks) {
    auto out =
        filter.Feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.data()), c.size()));
    seen.sent.append(out.send.begin(), out.send.end());
    seen.help += out.help ? 1 : 0;
    if (out.terminate) {
      seen.terminate = true;
      break;
    }
  }
  return seen;
}

TEST(EscapeFilter, SshRules) {
  struct Case {
    std::vector<std::string> typed;
    std::string sent;
    int help;
    bool terminate;
  };
  const Case cases[] = {
      {{"ls -l\r"}, "ls -l\r", 0, false},
      {{"~."}, "", 0, true},  // first key of the session
      {{"sleep 60\r~.ignored"}, "sleep 60\r", 0, true},
      {{"x\n~."}, "x\n", 0, true},                 // LF begins a line as CR does
      {{"echo a~.b\r"}, "echo a~.b\r", 0, false},  // not at the start of a line
      {{"~~x"}, "~x", 0, false},
      {{"~~~."}, "~~.", 0, false},  // after "~~" the line has begun
      {{"~x"}, "~x", 0, false},
      {{"~\r~."}, "~\r", 0, true},
      {{"~?ls"}, "ls", 1, false},
      {{"~?~."}, "", 1, true},    // "~?" leaves the line unbegun
      {{"~", "."}, "", 0, true},  // split across reads
      {{"~", "~", "a"}, "~a", 0, false},
      {{"a", "~."}, "a~.", 0, false},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& t : c.typed) name += "[" + t + "]";
    SCOPED_TRACE(name);
    Seen s = Type(c.typed);
    EXPECT_EQ(s.sent, c.sent);
    EXPECT_EQ(s.help, c.help);
    EXPECT_EQ(s.terminate, c.terminate);
  }
}

TEST(EscapeFilter, HelpStartsOnAFreshLine) {
  // After a prompt ("$ ") the list needs a line of its own; after a line end
  // it needs none (no blank line).
  const std::string list = client::kEscapeHelp;
  EXPECT_EQ(client::EscapeHelpAfter(' '), "\r\n" + list);
  EXPECT_EQ(client::EscapeHelpAfter('\r'), "\r\n" + list);
  EXPECT_EQ(client::EscapeHelpAfter('\n'), list);
  EXPECT_TRUE(list.starts_with("Supported escape sequences:\r\n"));
}

}  // namespace
