// The screen line that a terminal's output stands on: the bytes written
// since its last line feed (a shell's prompt with its colours, the keys it
// echoed and its in-place redraws). Written again from its first column, the
// bytes draw the line as it stood, the cursor where it was, so text printed
// out of turn (a list of escapes, a refusal) can go on a line of its own and
// leave the line, and a line editor's idea of its cursor, intact under it.
// Bounded: after kMaxBytes on one line later bytes are not kept, and a
// redraw shows the line as it stood then until the shell next draws on it.
//
// One thread at a time uses a ScreenLine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace common {

class ScreenLine {
 public:
  static constexpr size_t kMaxBytes = 64 * 1024;

  // Takes output as it goes to the terminal.
  void Feed(std::span<const uint8_t> out);
  // The bytes that draw the current line from its first column.
  const std::string& Text() const { return text_; }

 private:
  std::string text_;  // bytes since the last line feed, at most kMaxBytes
};

}  // namespace common
