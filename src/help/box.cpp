#include "help/box.h"

#include <algorithm>

namespace help {
namespace {

constexpr std::string_view kHorizontal = "━";
constexpr std::string_view kVertical = "┃";

std::string Repeat(std::string_view unit, int count) {
  std::string out;
  if (count <= 0) return out;
  out.reserve(unit.size() * static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out += unit;
  return out;
}

std::string Spaces(int count) {
  return std::string(static_cast<std::size_t>(std::max(0, count)), ' ');
}

std::string Border(std::string_view left, std::string_view right, int width) {
  std::string row(left);
  row += Repeat(kHorizontal, width - 2);
  row += right;
  row += '\n';
  return row;
}

}  // namespace

bool isDoubleWidth(char32_t cp) {
  return (cp >= 0x1F300 && cp <= 0x1F5FF) || (cp >= 0x1F600 && cp <= 0x1F64F) ||
         (cp >= 0x1F680 && cp <= 0x1F6FF) || (cp >= 0x1F900 && cp <= 0x1F9FF) || cp == 0x26A1 ||
         cp == 0x23F0 || cp == 0x26A0;
}

std::size_t DecodeChar(std::string_view s, char32_t* cp) {
  constexpr char32_t kReplacement = 0xFFFD;
  *cp = kReplacement;
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t value;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return 1;
  }
  if (s.size() < len) return 1;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 1;
    value = (value << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if (value < min || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 1;
  *cp = value;
  return len;
}

int displayWidth(std::string_view s) {
  int width = 0;
  while (!s.empty()) {
    char32_t cp;
    const std::size_t n = DecodeChar(s, &cp);
    width += isDoubleWidth(cp) ? 2 : 1;
    s.remove_prefix(n);
  }
  return width;
}

std::string TopBorder(int width) { return Border("┏", "┓", width); }
std::string Separator(int width) { return Border("┣", "┫", width); }
std::string BottomBorder(int width) { return Border("┗", "┛", width); }

std::string BlankRow(int width) {
  return std::string(kVertical) + Spaces(width - 2) + std::string(kVertical) + "\n";
}

std::string CenteredRow(std::string_view text, int width) {
  const int pad = width - displayWidth(text) - 2;
  const int left = pad / 2;
  const int right = pad - left;
  std::string row(kVertical);
  row += Spaces(left);
  row += text;
  row += Spaces(right);
  row += kVertical;
  row += '\n';
  return row;
}

std::string ContentRow(std::string_view text, int width) {
  std::string row("┃ ");
  row += text;
  row += Spaces(width - displayWidth(text) - 4);
  row += " ┃\n";
  return row;
}

std::string CutContentRow(std::string_view text, int width) {
  if (width - displayWidth(text) - 4 >= 0) return ContentRow(text, width);
  const std::size_t limit = static_cast<std::size_t>(std::max(0, width - 10));
  std::size_t end = 0;
  while (end < text.size()) {
    char32_t cp;
    const std::size_t n = DecodeChar(text.substr(end), &cp);
    if (end + n > limit) break;
    end += n;
  }
  std::string cut(text.substr(0, end));
  cut += "...";
  return ContentRow(cut, width);
}

std::string TitleRow(std::string_view text, int width) { return ContentRow(text, width); }

}  // namespace help
