#include "tools/client/prompt_watch.h"

#include <algorithm>

namespace client {

bool PromptWatch::Feed(std::span<const uint8_t> frame) {
  if (frame.empty()) return false;
  undecided_ = false;
  auto rest = frame;
  if (need_line_end_) {
    auto lf = std::find(frame.rbegin(), frame.rend(), '\n');
    if (lf == frame.rend()) return false;
    need_line_end_ = false;
    rest = frame.last(static_cast<size_t>(lf - frame.rbegin()));
  }
  if (rest.empty() || rest.back() == '\n') return false;
  undecided_ = frame.size() >= capacity_;
  return !undecided_;
}

}  // namespace client
