#include "tools/client/prompt_watch.h"

#include <algorithm>
#include <string_view>

namespace client {
namespace {

// The bash bridge's answer to a line whose command is not on its list, as
// one write of its own: "Command not allowed: <name>\r\n".
bool IsRefusal(std::span<const uint8_t> frame) {
  constexpr std::string_view kRefusal = "Command not allowed: ";
  const std::string_view text(reinterpret_cast<const char*>(frame.data()), frame.size());
  return text.starts_with(kRefusal) && text.ends_with("\r\n") && text.find('\n') == text.size() - 1;
}

}  // namespace

bool PromptWatch::Feed(std::span<const uint8_t> frame) {
  if (frame.empty()) return false;
  undecided_ = false;
  auto rest = frame;
  if (need_line_end_ && IsRefusal(frame)) {
    // The bash bridge dropped the typed line without passing it to bash:
    // bash's prompt still stands and no new one will come.
    need_line_end_ = false;
    return true;
  }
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
