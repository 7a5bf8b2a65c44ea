/*
 * Checks the JSON field readers: a missing or null field leaves the target as it was, a value of
 * the wrong type fails with one fixed text naming the field, and a failed read also leaves the
 * target unchanged.
 */
#include "help/config_fields.h"

#include <gtest/gtest.h>

namespace help {
namespace {

using nlohmann::json;

TEST(ConfigFieldsTest, WidthTakesOnlyIntegersThatFitAnInt) {
  // The lowest int is written as -2147483647 - 1 because the literal 2147483648 does not fit an
  // int; one past either int limit fails.
  struct Case {
    const char* doc;
    bool ok;
    int want;  // the width afterwards; it starts at 7
  } cases[] = {
      {R"({})", true, 7},
      {R"({"width": null})", true, 7},
      {R"({"width": 40})", true, 40},
      {R"({"width": -3})", true, -3},
      {R"({"width": 2147483647})", true, 2147483647},
      {R"({"width": -2147483648})", true, -2147483647 - 1},
      {R"({"width": 2147483648})", false, 7},
      {R"({"width": -2147483649})", false, 7},
      {R"({"width": 18446744073709551615})", false, 7},
      {R"({"width": 15.7})", false, 7},
      {R"({"width": true})", false, 7},
      {R"({"width": "40"})", false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    int width = 7;
    auto st = ReadWidth(json::parse(c.doc), &width);
    EXPECT_EQ(st.has_value(), c.ok);
    // The error text is the same for every wrong type: out of range, fractional, boolean or
    // string.
    if (!st) {
      EXPECT_EQ(st.error().Text(), "json: cannot unmarshal into field width of wrong type");
    }
    EXPECT_EQ(width, c.want);
  }
}

TEST(ConfigFieldsTest, StringsAcceptNullAndRefuseOtherTypes) {
  const json doc = json::parse(
      R"({"title": "T", "n": 5, "items": ["a", null, "b"], "bad": ["a", 1], "one": "a"})");
  std::string title = "old";
  ASSERT_TRUE(ReadString(doc, "title", &title));
  EXPECT_EQ(title, "T");
  ASSERT_TRUE(ReadString(doc, "missing", &title));
  EXPECT_EQ(title, "T");
  auto st = ReadString(doc, "n", &title);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "json: cannot unmarshal into field n of wrong type");

  std::vector<std::string> items;
  ASSERT_TRUE(ReadStrings(doc, "items", &items));
  // A null element reads as an empty string and keeps its place in the list.
  EXPECT_EQ(items, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_FALSE(ReadStrings(doc, "bad", &items));
  // A lone string is not taken as a list of one.
  EXPECT_FALSE(ReadStrings(doc, "one", &items));
}

}  // namespace
}  // namespace help
