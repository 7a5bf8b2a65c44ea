// Tells from a shell's output alone when it waits for a line, so --command
// types only once the shell is ready: the welcome text ends every line it
// writes, a prompt does not. The server seals each write as frames of the
// full capacity plus a shorter last one, so a frame shorter than the
// capacity ends a write, and a write that leaves text standing on a line
// without a line feed after it is taken for a prompt.
//
// Only text a person would see counts: control sequences (colours, bash's
// bracketed-paste switches, "erase line") are skipped, and a carriage
// return starts the line afresh, so "\r\033[K" (a shell wiping its line
// before a program draws) is no prompt. A sequence cut between frames is
// followed into the next one.
//
// One thread uses a PromptWatch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace client {

// Skips terminal control sequences (colours, bash's bracketed-paste
// switches, "erase line", window titles), following a sequence cut between
// frames into the next one.
class TerminalText {
 public:
  // True when `b` is plain text, outside any control sequence.
  bool Plain(uint8_t b);

 private:
  // Where the reader stands in the terminal's byte language.
  enum class Escape {
    kNone,          // plain text
    kStart,         // after ESC
    kIntermediate,  // ESC and intermediate bytes (ESC ( B)
    kCsi,           // ESC [ ... up to its final byte
    kString,        // ESC ] / P / _ / ^ / X ... up to BEL or ESC backslash
    kStringEscape,  // ESC inside a string
  };
  Escape escape_ = Escape::kNone;  // carried from one frame to the next
};

class PromptWatch {
 public:
  // frame_capacity: data bytes of a full frame in use on the channel.
  explicit PromptWatch(size_t frame_capacity) : capacity_(frame_capacity) {}

  // Waits for the next prompt. With after_line_end, output counts only
  // after a line feed: the echo of a typed line is no prompt before its
  // Enter has been answered. The bash bridge's refusal of the line
  // ("Command not allowed: ...") is such an answer that leaves the old
  // prompt standing, so it counts as the prompt (and Refused() says so).
  void Expect(bool after_line_end);

  // Waits only for the answer to a typed line end: the first line feed, or
  // the bash bridge's refusal of the line.
  void ExpectLineEnd();

  // One frame's data, in order; true when it shows what is awaited.
  bool Feed(std::span<const uint8_t> frame);

  // The last frame was full and left text standing: either a write goes on
  // or it was a prompt of exactly the frame's size, which only the quiet
  // that follows it can tell.
  bool Undecided() const { return undecided_; }

  // The last awaited answer was the bash bridge's refusal of the line.
  bool Refused() const { return refused_; }

 private:
  void Scan(uint8_t byte);

  size_t capacity_;               // data bytes of a full frame
  bool need_line_end_ = false;    // no line feed seen yet since Expect(true)
  bool line_end_only_ = false;    // ExpectLineEnd: a line feed is the answer
  bool undecided_ = false;        // see Undecided()
  bool refused_ = false;          // see Refused()
  bool line_shows_text_ = false;  // the current line holds visible text
  bool saw_line_feed_ = false;    // a line feed came in the frame being read
  TerminalText text_;
};

// Tells from a session's output whether its shell said goodbye before the
// stream ended: the last complete line is the embedded shell's "Goodbye!"
// (exit, Ctrl-D) or bash's own "exit" or "logout". The server closes a
// session the same way whether its shell ended it or the server stopped
// under it (or its idle time-out ended it), so these words are the only
// sign of a normal end; text after the line (the embedded shell's last
// prompt) does not count. A command's output that is exactly such a line,
// followed by the server closing the session at the prompt after it, is
// taken for a normal end as well.
class GoodbyeWatch {
 public:
  void Feed(std::span<const uint8_t> data);
  bool SaidGoodbye() const;

 private:
  static constexpr size_t kMaxWatchedLine = 64;  // longer lines say no goodbye
  TerminalText text_;
  std::string line_;             // visible text of the line being written
  std::string last_line_;        // the last line ended by a line feed
  bool overlong_ = false;        // line_ was cut at kMaxWatchedLine
  bool return_pending_ = false;  // a carriage return came last
};

}  // namespace client
