// When --command may type: after a write of the shell that does not end a
// line (its prompt), never inside a long write or before Enter is answered.
#include "tools/client/prompt_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Index of the frame at which the watch reports the prompt, or -1.
int PromptAt(client::PromptWatch& w, const std::vector<std::string>& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    if (w.Feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(f.data()), f.size()))) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

TEST(PromptWatch, FirstPrompt) {
  struct Case {
    std::string name;
    std::vector<std::string> frames;  // frames of capacity 8
    int want;
  };
  const Case cases[] = {
      {"welcome lines, then a prompt", {"Welcome\n", "\r\n", "user$ "}, 2},
      {"a full frame cut inside a line", {"Welcome ", "to it\r\n", "$ "}, 2},
      {"prompt in the welcome's last frame", {"Welcome ", "\r\n$ "}, 1},
      {"padding frames without data", {"", "hi\r\n", ""}, -1},
      {"prompt at once", {"# "}, 0},
      {"nothing but lines", {"a\n", "b\r\n"}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client::PromptWatch w(8);
    EXPECT_EQ(PromptAt(w, c.frames), c.want);
  }
}

TEST(PromptWatch, NextPromptNeedsTheAnswerToEnter) {
  struct Case {
    std::string name;
    std::vector<std::string> frames;
    int want;
  };
  const Case cases[] = {
      // The echo of typed keys comes without a line feed until Enter.
      {"echo, output, prompt", {"e", "cho hi", "\r\n", "hi\r\n", "$ "}, 4},
      {"output and prompt in one frame", {"ls\r\n", "a b\r\n$ "}, 1},
      {"prompt right after the line feed", {"true", "\r\n$ "}, 1},
      {"no prompt yet", {"sleep 1", "\r\n"}, -1},
      // The bash bridge drops a pasted line whose command is not on its list
      // and answers alone; bash's prompt stays as it was.
      {"line refused by the bash bridge", {"Command not allowed: pwd\r\n"}, 0},
      {"output that only begins like the refusal", {"Command not allowed: x\r\nmore\r\n"}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client::PromptWatch w(64);
    w.Expect(/*after_line_end=*/true);
    EXPECT_EQ(PromptAt(w, c.frames), c.want);
  }
}

TEST(PromptWatch, AFullFrameWithoutALineEndIsUndecided) {
  client::PromptWatch w(8);
  const auto feed = [&](std::string_view f) {
    return w.Feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(f.data()), f.size()));
  };
  EXPECT_FALSE(feed("user@h$ "));  // exactly 8 bytes: a prompt, or more to come
  EXPECT_TRUE(w.Undecided());
  EXPECT_FALSE(feed("more\r\n"));
  EXPECT_FALSE(w.Undecided());
  EXPECT_FALSE(feed("1234567\n"));  // full, but ends a line
  EXPECT_FALSE(w.Undecided());
  EXPECT_TRUE(feed("$ "));
  EXPECT_FALSE(w.Undecided());
}

// Only text a person would see makes a prompt: control sequences show
// nothing, and a carriage return starts the line afresh.
TEST(PromptWatch, OnlyVisibleTextMakesAPrompt) {
  struct Case {
    std::string name;
    std::vector<std::string> frames;  // after a typed line (Expect(true))
    int want;
  };
  const Case cases[] = {
      // bash leaves bracketed-paste mode once Enter is taken: no prompt yet.
      {"bracketed paste off, then output and prompt",
       {"ls | wc -l\r\n\033[?2004l\r", "12\r\n", "\033[?2004h\033[01;32mu@h\033[00m:~$ "},
       2},
      {"the embedded shell wipes its line before a program", {"\r\n", "\r\033[K", "$ "}, 2},
      {"prompt then carriage return", {"\r\n$ \r"}, -1},
      {"carriage return then prompt", {"\r\nold\r$ "}, 0},
      {"colours alone", {"\r\n\033[0m\033[1;31m"}, -1},
      {"title string alone", {"\r\n\033]0;u@h: ~\007"}, -1},
      {"title string ended by ESC backslash, then a prompt", {"\r\n\033]0;t\033\\$ "}, 0},
      {"a sequence cut between frames", {"\r\n\033[", "?2004l", "\r", "> "}, 3},
      {"blanks alone", {"\r\n   "}, -1},
      {"a prompt of wide characters", {"\r\n\xe2\x8b\xaf "}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client::PromptWatch w(64);
    w.Expect(/*after_line_end=*/true);
    EXPECT_EQ(PromptAt(w, c.frames), c.want);
  }
}

TEST(PromptWatch, LineEndAnswersATypedLine) {
  struct Case {
    std::string name;
    std::vector<std::string> frames;
    int want;
    bool refused;
  };
  const Case cases[] = {
      {"echo, then its line end", {"{ ", "ls -l", "\r\n> "}, 2, false},
      {"refused by the bash bridge", {"{ ", "Command not allowed: ls\r\n"}, 1, true},
      {"no line end yet", {"{ ", "ls"}, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client::PromptWatch w(64);
    w.ExpectLineEnd();
    EXPECT_EQ(PromptAt(w, c.frames), c.want);
    EXPECT_EQ(w.Refused(), c.refused);
  }
}

}  // namespace
