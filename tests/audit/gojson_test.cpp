// The Go-compatible JSON writer. Expected texts are Go encoding/json's
// documented output for each byte class (json.Marshal with HTML escaping).
#include "common/gojson.h"

#include <gtest/gtest.h>

namespace {

using common::gojson::Quote;
using common::gojson::Writer;

// Each case pairs raw input bytes with the expected quoted output, including the surrounding
// quotes. `in` is a std::string so that the "other controls" case, built with an explicit length
// of 3, keeps its leading NUL byte.
struct Case {
  const char* name;
  std::string in;
  std::string want;
};

TEST(GoJson, StringEscapes) {
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"html", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"other U+20xx kept", "\xe2\x80\xa6", "\"\xe2\x80\xa6\""},
      {"DEL kept", "\x7f", "\"\x7f\""},
      {"genuine U+FFFD kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"multi-byte kept", "\xc3\xa9\xe4\xb8\x96\xf0\x9f\x94\x90",
       "\"\xc3\xa9\xe4\xb8\x96\xf0\x9f\x94\x90\""},
      {"stray continuation", "\x80", R"("\ufffd")"},
      {"invalid lead", "\xff\xfe", R"("\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"truncated then ASCII", "\xe2\x82x", R"("\ufffd\ufffdx")"},
      {"truncated at end", "\xf0\x9f\x94", R"("\ufffd\ufffd\ufffd")"},
      {"max code point kept", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
  };
  // The case name is streamed into the failure message, so a failing expectation shows which byte
  // class broke.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.name;
}

TEST(GoJson, WriterKeepsKeyOrderAndSortsMapsByBytes) {
  Writer w;
  w.BeginObject();
  w.Key("z");
  w.Int(-5);
  w.Key("a");
  w.BeginObject();
  w.Key("n");
  w.Null();
  w.Key("t");
  w.Bool(true);
  w.EndObject();
  w.Key("m");
  // Upper case before lower case, ASCII before multi-byte text.
  w.Map({{"\xc3\xa9", "1"}, {"b", "2"}, {"B", "3"}, {"a<", "4"}});
  w.Key("empty");
  // An empty map is written as {}, not null.
  w.Map({});
  w.Key("u");
  // The largest uint64 value must print exactly, with no rounding through a floating-point type.
  w.Uint(18446744073709551615ull);
  w.Key("f");
  w.Bool(false);
  w.EndObject();
  EXPECT_EQ(w.str(),
            "{\"z\":-5,\"a\":{\"n\":null,\"t\":true},"
            "\"m\":{\"B\":\"3\",\"a\\u003c\":\"4\",\"b\":\"2\",\"\xc3\xa9\":\"1\"},"
            "\"empty\":{},\"u\":18446744073709551615,\"f\":false}");
}

}  // namespace
