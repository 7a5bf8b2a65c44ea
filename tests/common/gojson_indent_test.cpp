// The indented writer. Expected texts are what Go's
// json.MarshalIndent(v, "", "  ") prints for the same values.
#include <gtest/gtest.h>

#include "common/gojson.h"

namespace common::gojson {
namespace {

using Json = nlohmann::ordered_json;

// Each case appends to a string that already holds "prefix:", so the check also shows
// AppendIndented adds to `out` and leaves earlier text alone. `depth` indents every line after the
// first by two more spaces per level: at depth 1 the object opens at four spaces, its key sits at
// six, and the closing bracket at two.
TEST(GoJsonIndentTest, MatchesMarshalIndent) {
  struct Case {
    const char* name;
    Json in;
    int depth;
    std::string want;
  } cases[] = {
      {"scalars", Json::array({nullptr, true, false, -7, 18446744073709551615ULL, "<a>"}), 0,
       "[\n  null,\n  true,\n  false,\n  -7,\n  18446744073709551615,\n  \"\\u003ca\\u003e\"\n]"},
      {"floats", Json::array({2.0, -0.0, 1e20, 0.5}), 0,
       "[\n  2,\n  -0,\n  100000000000000000000,\n  0.5\n]"},
      {"empty containers", Json{{"a", Json::object()}, {"b", Json::array()}}, 0,
       "{\n  \"a\": {},\n  \"b\": []\n}"},
      {"keys keep their order", Json{{"z", 1}, {"a", Json{{"y", "x"}}}}, 0,
       "{\n  \"z\": 1,\n  \"a\": {\n    \"y\": \"x\"\n  }\n}"},
      {"nested one level deep", Json::array({Json{{"k", "v"}}}), 1,
       "[\n    {\n      \"k\": \"v\"\n    }\n  ]"},
  };
  // SCOPED_TRACE puts the case name into any failure, since the expected texts differ mostly in
  // whitespace and are hard to tell apart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "prefix:";
    AppendIndented(out, c.in, c.depth);
    EXPECT_EQ(out, "prefix:" + c.want);
  }
}

}  // namespace
}  // namespace common::gojson
