#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string_view>

namespace common {
namespace {

using namespace std::string_view_literals;

// Expected results follow Go's utf8.DecodeRuneInString; each was also
// checked against Python's strict UTF-8 decoder, which accepts and refuses
// the same sequences.
struct Case {
  std::string_view in;
  char32_t rune;
  size_t size;
};

constexpr Case kCases[] = {
    {""sv, 0xFFFD, 0},
    {"\0"sv, 0x00, 1},
    {"a"sv, 'a', 1},
    {"ab"sv, 'a', 1},
    {"\x7f"sv, 0x7F, 1},
    {"\xc2\x80"sv, 0x80, 2},
    {"\xc3\xa9"sv, 0xE9, 2},
    {"\xdf\xbf"sv, 0x7FF, 2},
    {"\xe0\xa0\x80"sv, 0x800, 3},
    {"\xe2\x82\xac"sv, 0x20AC, 3},
    {"\xed\x9f\xbf"sv, 0xD7FF, 3},
    {"\xee\x80\x80"sv, 0xE000, 3},
    {"\xef\xbf\xbd"sv, 0xFFFD, 3},  // an encoded U+FFFD is valid
    {"\xef\xbf\xbf"sv, 0xFFFF, 3},
    {"\xf0\x90\x80\x80"sv, 0x10000, 4},
    {"\xf0\x9f\x98\x80x"sv, 0x1F600, 4},
    {"\xf4\x8f\xbf\xbf"sv, 0x10FFFF, 4},
    // Invalid: one byte, U+FFFD.
    {"\x80"sv, 0xFFFD, 1},  // stray continuation byte
    {"\xbf\x80"sv, 0xFFFD, 1},
    {"\xc0\x80"sv, 0xFFFD, 1},  // overlong NUL
    {"\xc1\xbf"sv, 0xFFFD, 1},
    {"\xc3"sv, 0xFFFD, 1},   // truncated
    {"\xc3("sv, 0xFFFD, 1},  // not a continuation byte
    {"\xe2\x82"sv, 0xFFFD, 1},
    {"\xe2\x82\x41"sv, 0xFFFD, 1},
    {"\xe0\x80\x80"sv, 0xFFFD, 1},  // overlong
    {"\xe0\x9f\xbf"sv, 0xFFFD, 1},
    {"\xed\xa0\x80"sv, 0xFFFD, 1},  // surrogates
    {"\xed\xbf\xbf"sv, 0xFFFD, 1},
    {"\xf0\x80\x80\x80"sv, 0xFFFD, 1},  // overlong
    {"\xf0\x8f\xbf\xbf"sv, 0xFFFD, 1},
    {"\xf0\x9f\x98"sv, 0xFFFD, 1},      // truncated
    {"\xf4\x90\x80\x80"sv, 0xFFFD, 1},  // above U+10FFFF
    {"\xf5\x80\x80\x80"sv, 0xFFFD, 1},
    {"\xf8\x88\x80\x80\x80"sv, 0xFFFD, 1},  // old five-byte form
    {"\xff"sv, 0xFFFD, 1},
};

TEST(Utf8Test, DecodeRuneFollowsGoRules) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
    const DecodedRune got = DecodeRune(c.in);
    EXPECT_EQ(static_cast<uint32_t>(got.rune), static_cast<uint32_t>(c.rune));
    EXPECT_EQ(got.size, c.size);
  }
}

}  // namespace
}  // namespace common
