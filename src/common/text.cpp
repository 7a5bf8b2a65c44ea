/*
 * Small text helpers: splitting and trimming on ASCII white space, trimming on Unicode white space
 * encoded in UTF-8, strict parsing of signed 64-bit integers, and a line and column text for error
 * messages. Every function works on its arguments alone and keeps no state.
 */
#include "common/text.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace common {

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string> SplitFields(std::string_view text) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsAsciiSpace(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !IsAsciiSpace(text[i])) ++i;
    // Runs of white space yield no empty fields: "  a  b " gives {"a", "b"}, and empty or
    // all-space text gives an empty vector.
    if (i > start) fields.emplace_back(text.substr(start, i - start));
  }
  return fields;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

namespace {

// Length of the white-space code point at the start of s, or 0.
size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  // Bytes '\t' through '\r' are tab, newline, vertical tab, form feed and carriage return.
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (s.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;  // U+0085, U+00A0
  }
  if (s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 &&
        ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the white-space code point ending s, or 0.
size_t TrailingSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    // Tries suffixes of 1, 2 and 3 bytes: for "a\xC2\xA0" the 1-byte suffix is no space, but the
    // 2-byte one is U+00A0, so 2 is returned.
    if (LeadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view text) {
  while (size_t n = LeadingSpace(text)) text.remove_prefix(n);
  while (size_t n = TrailingSpace(text)) text.remove_suffix(n);
  return text;
}

std::optional<int64_t> ParseInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A bare sign or empty text is rejected.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    // Only digits are allowed, so leading spaces, "0x" prefixes and inner signs fail.
    if (c < '0' || c > '9') return std::nullopt;
  }
  // The magnitude is read unsigned so that the most negative value fits.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Digits beyond the uint64_t range give result_out_of_range and fail here.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax + 1) return std::nullopt;
  // Negating kMax + 1 as int64_t would overflow, so "-9223372036854775808" is returned as the
  // minimum directly.
  if (magnitude == kMax + 1) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(magnitude);
}

std::string TextPosition(std::string_view text, size_t bytes_read) {
  const size_t n = std::min(bytes_read, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < n; i++) {
    if (text[i] == '\n') {
      line++;
      line_start = i + 1;
    }
  }
  const size_t column = bytes_read >= line_start ? bytes_read - line_start : 0;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace common
