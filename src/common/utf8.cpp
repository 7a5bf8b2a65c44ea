#include "common/utf8.h"

namespace common {

DecodedRune DecodeRune(std::string_view s) {
  constexpr DecodedRune kInvalid{kReplacementChar, 1};
  if (s.empty()) return {kReplacementChar, 0};
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t need;
  char32_t rune;
  // The second byte's range excludes overlong forms (E0, F0), surrogates
  // (ED) and values past U+10FFFF (F4) before any value is built.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
    rune = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    rune = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    rune = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  if (s.size() < need) return kInvalid;
  if (b(1) < lo || b(1) > hi) return kInvalid;
  for (size_t i = 1; i < need; i++) {
    if (b(i) < 0x80 || b(i) > 0xBF) return kInvalid;
    rune = (rune << 6) | (b(i) & 0x3F);
  }
  return {rune, need};
}

}  // namespace common
