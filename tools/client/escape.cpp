#include "tools/client/escape.h"

namespace client {

std::string EscapeHelpOn(const common::ScreenLine& line) {
  const std::string& text = line.Text();
  return (text.empty() ? "" : "\r\n") + std::string(kEscapeHelp) + text;
}

EscapeFilter::Outcome EscapeFilter::Feed(std::span<const uint8_t> keys) {
  constexpr uint8_t kEscape = '~';
  Outcome out;
  for (uint8_t key : keys) {
    if (pending_) {
      pending_ = false;
      if (key == '.') {
        out.terminate = true;
        return out;
      }
      if (key == '?') {
        // The line has still not begun: another escape may follow.
        out.help = true;
        continue;
      }
      // "~~" sends one "~"; any other key sends the "~" it followed.
      if (key != kEscape) out.send.push_back(kEscape);
    } else if (line_start_ && key == kEscape) {
      pending_ = true;
      continue;
    }
    line_start_ = key == '\r' || key == '\n';
    out.send.push_back(key);
  }
  return out;
}

}  // namespace client
