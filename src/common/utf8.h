// UTF-8 decoding by Go's rules (utf8.DecodeRuneInString), which the
// daemon's quoting, JSON writing, input checks and box widths were defined
// with.
//
// A byte that does not begin a valid sequence (a stray continuation byte,
// C0, C1, F5..FF, a truncated sequence, an overlong form, a surrogate or a
// value above U+10FFFF) decodes as U+FFFD with a size of one byte, so a
// caller stepping by the size always moves forward. A correctly encoded
// U+FFFD decodes with a size of three and is told apart that way.
//
// Pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace common {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // the code point, or kReplacementChar for an invalid byte
  size_t size;    // bytes consumed: 1..4, and 0 only for an empty input
};

// Decodes the first code point of `s`. An empty input gives
// {kReplacementChar, 0}.
DecodedRune DecodeRune(std::string_view s);

}  // namespace common
