/*
 * Keeps the bytes after the last line feed, dropping any beyond kMaxBytes until the next one.
 */
#include "common/screen_line.h"

namespace common {

void ScreenLine::Feed(std::span<const uint8_t> out) {
  for (uint8_t b : out) {
    if (b == '\n') {
      text_.clear();
    } else if (text_.size() < kMaxBytes) {
      text_.push_back(static_cast<char>(b));
    }
  }
}

}  // namespace common
