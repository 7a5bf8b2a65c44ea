#include "help/box.h"

#include <gtest/gtest.h>

namespace help {
namespace {

TEST(DisplayWidth, Table) {
  const struct {
    const char* text;
    int width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xF0\x9F\x94\x91", 2},          // U+1F511 key
      {"\xF0\x9F\x98\x80", 2},          // U+1F600
      {"\xF0\x9F\x9A\x80", 2},          // U+1F680
      {"\xF0\x9F\xA4\x96", 2},          // U+1F916
      {"\xE2\x9A\xA0\xEF\xB8\x8F", 3},  // U+26A0 U+FE0F
      {"\xE2\x9A\xA1", 2},              // U+26A1
      {"\xE2\x8F\xB0", 2},              // U+23F0
      {"\xE2\x9C\x85", 1},              // U+2705: drawn wide, counted one
      {"\xF0\x9F\x92\x8E", 2},          // U+1F48E
      {"\xF0\x9F\x9B\xBF", 2},          // U+1F6FF, last of its range
      {"\xF0\x9F\x9C\x80", 1},          // U+1F700, outside every range
      {"\xE6\xBC\xA2\xE5\xAD\x97", 2},  // two CJK ideographs, one each
      {"\xE2\x80\x94", 1},              // em dash
      {"\xFF", 1},                      // invalid byte
      {"a\x80"
       "b",
       3},                  // stray continuation byte
      {"\xF0\x9F\x94", 3},  // truncated sequence: three bytes
      {"\xC0\xAF", 2},      // overlong form: two bytes
      {"\xED\xA0\x80", 3},  // encoded surrogate: three bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(displayWidth(c.text), c.width);
  }
}

TEST(BoxRows, Shapes) {
  EXPECT_EQ(TopBorder(5), "┏━━━┓\n");
  EXPECT_EQ(Separator(5), "┣━━━┫\n");
  EXPECT_EQ(BottomBorder(5), "┗━━━┛\n");
  EXPECT_EQ(BlankRow(5), "┃   ┃\n");
  EXPECT_EQ(CenteredRow("ab", 7), "┃ ab  ┃\n");  // odd space to the right
  EXPECT_EQ(CenteredRow("\xF0\x9F\x94\x91", 8), "┃  \xF0\x9F\x94\x91  ┃\n");
  EXPECT_EQ(ContentRow("ab", 8), "┃ ab   ┃\n");
  EXPECT_EQ(ContentRow("abcdef", 8), "┃ abcdef ┃\n");  // wider than the box
  EXPECT_EQ(TitleRow("ab", 8), "┃ ab   ┃\n");
}

TEST(BoxRows, CutContentRow) {
  // Fits: unchanged.
  EXPECT_EQ(CutContentRow("abcd", 8), "┃ abcd ┃\n");
  // Too wide: at most W - 10 bytes of whole characters plus "...".
  EXPECT_EQ(CutContentRow(std::string(20, 'x'), 14), "┃ xxxx...    ┃\n");
  // A two-byte character that would cross the byte limit is dropped whole.
  EXPECT_EQ(CutContentRow("xxx\xC3\xA9yyyyyyyyyy", 14), "┃ xxx...     ┃\n");
}

TEST(BoxRows, NoNegativeCounts) {
  for (int w : {-5, 0, 1, 2}) {
    SCOPED_TRACE(w);
    EXPECT_EQ(TopBorder(w), "┏┓\n");
    EXPECT_NO_THROW(CenteredRow("long title", w));
    EXPECT_EQ(ContentRow("x", w), "┃ x ┃\n");
    EXPECT_EQ(CutContentRow("xyz", w), "┃ ... ┃\n");
    EXPECT_EQ(BlankRow(w), "┃┃\n");
  }
}

}  // namespace
}  // namespace help
