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

// "~?" prints its list on a line of its own, then draws the screen line it
// left again: the bytes that made it since the last line feed, escape codes
// and cursor moves included, whichever way the output was cut into writes.
TEST(ScreenLine, HelpListThenTheLineAgain) {
  const std::string list = client::kEscapeHelp;
  ASSERT_TRUE(list.starts_with("Supported escape sequences:\r\n"));
  struct Case {
    const char* name;
    std::vector<std::string> output;  // as the session's writes came
    std::string shown;                // what "~?" writes
  };
  const Case cases[] = {
      {"nothing yet", {}, list},
      {"after a line end: no blank line", {"Welcome\r\n"}, list},
      {"after a bare line feed", {"box\n"}, list},
      {"a prompt", {"Welcome\r\n", "  user  ~  $ "}, "\r\n" + list + "  user  ~  $ "},
      {"a prompt after a help box's bare line feed", {"box\n$ "}, "\r\n" + list + "$ "},
      {"colours and a clock update across writes",
       {"x\r\n\033[1m user \033[0m 09:", "00:01 \xE2\x8B\xAF ", "\033[8G09:00:02\033[18G"},
       "\r\n" + list + "\033[1m user \033[0m 09:00:01 \xE2\x8B\xAF \033[8G09:00:02\033[18G"},
      {"a prompt redrawn in place", {"$ \r\033[K/tmp $ "}, "\r\n" + list + "$ \r\033[K/tmp $ "},
      {"a carriage return alone", {"50%\r"}, "\r\n" + list + "50%\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::ScreenLine line;
    for (const auto& w : c.output) {
      line.Feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(w.data()), w.size()));
    }
    EXPECT_EQ(client::EscapeHelpOn(line), c.shown);
  }
}

}  // namespace
