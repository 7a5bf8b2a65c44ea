#include "validation/validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using validation::SanitizeOptions;

// options points at one of the shared presets, so no preset is copied per case.
struct SanitizeCase {
  const SanitizeOptions* options;
  std::string input;
  std::string want;    // cleaned text when reason is empty
  std::string reason;  // expected refusal reason, empty when accepted
};

TEST(SanitizeTest, Table) {
  const auto& cmd = validation::CommandArgOptions;
  const auto& path = validation::PathOptions;
  const auto& var = validation::VariableNameOptions;
  const auto& bash = validation::BashInputOptions;
  const auto& user = validation::UsernameOptions;
  const std::vector<SanitizeCase> cases = {
      {&cmd, "", "", ""},
      {&path, "", "", ""},
      {&cmd, std::string(4096, 'a'), std::string(4096, 'a'), ""},
      {&cmd, std::string(4097, 'a'), "", "too long (max 4096 characters)"},
      {&cmd, "a&b", "", "contains forbidden pattern: \"&\""},
      {&cmd, "a||b", "", "contains forbidden pattern: \"|\""},
      {&cmd, "a\rb\x01", "ab", ""},
      {&cmd, "a\nb\tc", "a\nb\tc", ""},
      {&cmd, "caf\xc3\xa9", "", "contains non-printable characters"},
      {&cmd, "a\x7f", "", "contains non-printable characters"},
      {&cmd, "a\xff", "", "contains non-printable characters"},
      {&path, "../x", "", "contains forbidden pattern: \"..\""},
      {&path, "a b", "", "contains invalid character: ' '"},
      {&path, "a\nb", "ab", ""},
      {&path, "a/b_c-d.e", "a/b_c-d.e", ""},
      {&path, "a'", "", "contains invalid character: '\\''"},
      {&path, "a\"", "", "contains invalid character: '\"'"},
      {&path, "a\x7f", "", "contains invalid character: '\\x7f'"},
      {&path, "a\xc3\xa9", "", "contains invalid character: '\xc3\xa9'"},
      {&path, "a\xff", "", "contains invalid character: '\xef\xbf\xbd'"},
      {&path, "a\xe2\x80\x8b", "", "contains invalid character: '\\u200b'"},
      {&var, "PATH", "PATH", ""},
      {&var, "A=B", "", "contains invalid character: '='"},
      {&bash, "\x01\x03\r\n\x1b[A\xff", "\x01\x03\r\n\x1b[A\xff", ""},
      {&bash, std::string(65537, 'x'), "", "too long (max 65536 characters)"},
      {&user, "a\\\\b", "", "contains invalid character: '\\\\'"},
  };
  for (const auto& c : cases) {
    // The trace shows at most 40 characters, so the 4097- and 65537-character inputs don't flood
    // the output.
    SCOPED_TRACE(c.input.substr(0, 40));
    auto r = validation::Sanitize(c.input, *c.options, "arg");
    if (c.reason.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Error();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Field, "arg");
      EXPECT_EQ(r.error().Reason, c.reason);
      EXPECT_EQ(r.error().Input, c.input);
      EXPECT_EQ(r.error().Error(), "invalid arg: " + c.reason);
    }
  }
}

// PassThrough skips character filtering and stripping: "zz\x01" passes unchanged even though z is
// not in AllowedChars. Length and forbidden patterns still apply to the raw text, and the reason
// shows a newline in a pattern escaped as \n.
TEST(SanitizeTest, PassThroughChecksOnlyLengthAndPatterns) {
  SanitizeOptions o{
      .MaxLength = 10, .AllowedChars = "ab", .ForbiddenPatterns = {"x\ny"}, .PassThrough = true};
  EXPECT_EQ(*validation::Sanitize("zz\x01", o, "f"), "zz\x01");
  auto r = validation::Sanitize("ax\ny", o, "f");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Reason, "contains forbidden pattern: \"x\\ny\"");
}

// The error texts show the layers: length 1..256, then control characters, then the sanitizer's
// patterns and invalid characters (prefixed "invalid username:"), then the structure. Fingerprints
// take 2 or 3 hyphen-separated, letters-only words of at most 20 characters. Name parts must start
// with a letter and hold at most 64 characters. The .kivo suffix is matched case-sensitively, and
// "@.kivo" with an empty domain label is accepted.
TEST(ValidateUsernameTest, Table) {
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"john.smith", ""},
      {"John.Smith", ""},
      {"john.smith:apple-river.kivo", ""},
      {"john.smith:apple-river-stone.kivo", ""},
      {"john.smith@example.kivo", ""},
      {"john.smith@.kivo", ""},
      {"john.smith:apple.kivo", "fingerprint must be 2 or 3 words separated by hyphens (got 1)"},
      {"john.smith:a-b-c-d.kivo", "fingerprint must be 2 or 3 words separated by hyphens (got 4)"},
      {"john.smith:apple-river.KIVO", "domain part must end with .kivo"},
      {"john.smith:kivo", "domain part must end with .kivo"},
      {"john.smith:-river.kivo", "fingerprint word 1 is empty"},
      {"john.smith:apple-" + std::string(21, 'r') + ".kivo",
       "fingerprint word 2 is too long (max 20)"},
      {"john.smith:apple-r1ver.kivo", "fingerprint word 'r1ver' must contain only letters"},
      {"john:apple-river.kivo", "invalid name part: name must be in format: firstname.lastname"},
      {"john.smith@example.org", "domain must end with .kivo"},
      {"john@example.kivo", "invalid local part: name must be in format: firstname.lastname"},
      {"a.b@@c.kivo", "invalid username: contains forbidden pattern: \"@@\""},
      {"a.b@c@d.kivo", "invalid email format: must contain exactly one @"},
      {"john", "name must be in format: firstname.lastname"},
      {"a.b.c", "name must be in format: firstname.lastname"},
      {".smith", "name part 1 is empty"},
      {"john.", "name part 2 is empty"},
      {"john." + std::string(65, 's'), "name part 2 is too long (max 64)"},
      {"john2.smith", "name part 'john2' must contain only letters and start with a letter"},
      {"a.b:c:d.kivo", "invalid KIVO user identity format: must contain exactly one ':' (got 2)"},
      {"john..smith", "invalid username: contains forbidden pattern: \"..\""},
      {"john/smith", "invalid username: contains invalid character: '/'"},
      {"", "username length must be between 1 and 256 characters"},
      {std::string(257, 'a'), "username length must be between 1 and 256 characters"},
      {"john.smith\n", "invalid username: contains control characters"},
      {"jo\x01hn.smith", "invalid username: contains control characters"},
      {"john.sm\xffith", "invalid username: contains invalid character: '\xef\xbf\xbd'"},
  };
  for (const auto& c : cases) {
    // The trace is capped at 60 characters because one case is 257 characters long.
    SCOPED_TRACE(c.name.substr(0, 60));
    auto st = validation::ValidateUsername(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

}  // namespace
