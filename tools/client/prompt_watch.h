// Tells from a shell's output alone when it waits for a line, so --command
// types only once the shell is ready: the welcome text ends every line it
// writes, a prompt does not. The server seals each write as frames of the
// full capacity plus a shorter last one, so a frame shorter than the
// capacity ends a write, and a write that ends without a line feed is
// taken for a prompt.
//
// One thread uses a PromptWatch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace client {

class PromptWatch {
 public:
  // frame_capacity: data bytes of a full frame in use on the channel.
  explicit PromptWatch(size_t frame_capacity) : capacity_(frame_capacity) {}

  // Waits for the next prompt. With after_line_end, output counts only
  // after a line feed: the echo of a typed line is no prompt before its
  // Enter has been answered. The bash bridge's refusal of the line
  // ("Command not allowed: ...") is such an answer that leaves the old
  // prompt standing, so it counts as the prompt.
  void Expect(bool after_line_end) { need_line_end_ = after_line_end; }

  // One frame's data, in order; true when it shows the prompt awaited.
  bool Feed(std::span<const uint8_t> frame);

  // The last frame was full and did not end a line: either a write goes on
  // or it was a prompt of exactly the frame's size, which only the quiet
  // that follows it can tell.
  bool Undecided() const { return undecided_; }

 private:
  size_t capacity_;             // data bytes of a full frame
  bool need_line_end_ = false;  // no line feed seen yet since Expect(true)
  bool undecided_ = false;      // see Undecided()
};

}  // namespace client
