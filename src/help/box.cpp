/*
 * Builds the rows of a text box from heavy box-drawing characters, each row ending in LF.
 * displayWidth decodes UTF-8 with common::DecodeRune and counts runes that match isDoubleWidth as
 * two columns. Border rows put width - 2 horizontal units between two corners, and text rows pad
 * with spaces to the box width. Repeat and Spaces treat a negative count as zero, so text that is
 * too long widens its row.
 */
#include "help/box.h"

#include <algorithm>

#include "common/utf8.h"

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

int displayWidth(std::string_view s) {
  int width = 0;
  while (!s.empty()) {
    const common::DecodedRune d = common::DecodeRune(s);
    width += isDoubleWidth(d.rune) ? 2 : 1;
    // The loop ends only if DecodeRune consumes at least one byte for any non-empty input.
    s.remove_prefix(d.size);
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
  // With width 20 and text width 7, pad is 11, left is 5 and right is 6. A negative pad truncates
  // toward zero and both sides get no spaces.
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
  // The 4 covers "┃ " and " ┃", two columns each.
  row += Spaces(width - displayWidth(text) - 4);
  row += " ┃\n";
  return row;
}

std::string CutContentRow(std::string_view text, int width) {
  // The fit test uses the same padding sum as ContentRow.
  if (width - displayWidth(text) - 4 >= 0) return ContentRow(text, width);
  // limit counts bytes, not columns, and only whole runes are kept. With width 20 the limit is 10,
  // so a run of 4-byte emoji keeps two, because a third would reach 12.
  const std::size_t limit = static_cast<std::size_t>(std::max(0, width - 10));
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t n = common::DecodeRune(text.substr(end)).size;
    if (end + n > limit) break;
    end += n;
  }
  std::string cut(text.substr(0, end));
  cut += "...";
  return ContentRow(cut, width);
}

std::string TitleRow(std::string_view text, int width) { return ContentRow(text, width); }

}  // namespace help
