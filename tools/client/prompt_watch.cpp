#include "tools/client/prompt_watch.h"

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

constexpr uint8_t kEsc = 0x1b;
constexpr uint8_t kBel = 0x07;

}  // namespace

void PromptWatch::Expect(bool after_line_end) {
  need_line_end_ = after_line_end;
  line_end_only_ = false;
  refused_ = false;
}

void PromptWatch::ExpectLineEnd() {
  need_line_end_ = true;
  line_end_only_ = true;
  refused_ = false;
}

bool TerminalText::Plain(uint8_t b) {
  switch (escape_) {
    case Escape::kNone:
      break;
    case Escape::kStart:
      if (b == '[') {
        escape_ = Escape::kCsi;
      } else if (b == ']' || b == 'P' || b == '_' || b == '^' || b == 'X') {
        escape_ = Escape::kString;
      } else if (b >= 0x20 && b <= 0x2f) {
        escape_ = Escape::kIntermediate;
      } else {
        escape_ = Escape::kNone;  // a two-byte sequence (ESC 7, ESC =)
      }
      return false;
    case Escape::kIntermediate:
      if (b < 0x20 || b > 0x2f) escape_ = Escape::kNone;
      return false;
    case Escape::kCsi:
      if (b >= 0x40 && b <= 0x7e) escape_ = Escape::kNone;
      return false;
    case Escape::kString:
      if (b == kBel) escape_ = Escape::kNone;
      if (b == kEsc) escape_ = Escape::kStringEscape;
      return false;
    case Escape::kStringEscape:
      escape_ = b == '\\' ? Escape::kNone : Escape::kString;
      return false;
  }
  if (b == kEsc) {
    escape_ = Escape::kStart;
    return false;
  }
  return true;
}

void PromptWatch::Scan(uint8_t b) {
  if (!text_.Plain(b)) return;
  if (b == '\n') {
    line_shows_text_ = false;
    saw_line_feed_ = true;
  } else if (b == '\r') {
    line_shows_text_ = false;
  } else if (b > ' ' && b != 0x7f) {
    // Printable, or part of a UTF-8 character; blanks alone show nothing.
    line_shows_text_ = true;
  }
}

bool PromptWatch::Feed(std::span<const uint8_t> frame) {
  if (frame.empty()) return false;
  undecided_ = false;
  if (need_line_end_ && IsRefusal(frame)) {
    // The bash bridge dropped the typed line without passing it to bash:
    // bash's prompt still stands and no new one will come.
    need_line_end_ = false;
    refused_ = true;
    return true;
  }
  saw_line_feed_ = false;
  for (uint8_t b : frame) Scan(b);
  if (need_line_end_) {
    if (!saw_line_feed_) return false;
    need_line_end_ = false;
    if (line_end_only_) return true;
  }
  if (!line_shows_text_) return false;
  // A line that shows text and has no line feed after it: a prompt, unless
  // the frame was full and the write goes on.
  undecided_ = frame.size() >= capacity_;
  return !undecided_;
}

void GoodbyeWatch::Feed(std::span<const uint8_t> data) {
  for (uint8_t b : data) {
    if (!text_.Plain(b)) continue;
    if (b == '\n') {
      last_line_ = overlong_ ? std::string() : line_;
      line_.clear();
      overlong_ = false;
      return_pending_ = false;
    } else if (b == '\r') {
      // "\r\n" ends the line; text after a lone carriage return overwrites it.
      return_pending_ = true;
    } else {
      if (return_pending_) {
        line_.clear();
        overlong_ = false;
        return_pending_ = false;
      }
      if (line_.size() < kMaxWatchedLine) {
        line_.push_back(static_cast<char>(b));
      } else {
        overlong_ = true;
      }
    }
  }
}

bool GoodbyeWatch::SaidGoodbye() const {
  const size_t first = last_line_.find_first_not_of(' ');
  if (first == std::string::npos) return false;
  const std::string_view line =
      std::string_view(last_line_).substr(first, last_line_.find_last_not_of(' ') + 1 - first);
  return line == "Goodbye!" || line == "exit" || line == "logout";
}

}  // namespace client
