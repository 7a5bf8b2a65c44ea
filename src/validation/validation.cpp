/*
 * Cleans and checks client text against SanitizeOptions presets, and validates user names.
 * Sanitize runs in stages: a byte-length limit on the raw input, then a short path for
 * pass-through presets that only searches substrings. Other presets decode the input rune by rune,
 * drop control characters, re-encode, check each rune against the allowed set or the
 * printable-ASCII rule, and finally search the cleaned text for forbidden substrings.
 * ValidateUsername runs Sanitize first, then chooses one of three form checkers, which share Split
 * and AllLetters.
 */
#include "validation/validation.h"

#include <cstdint>

#include "common/gofmt.h"
#include "common/utf8.h"

namespace validation {
namespace {

constexpr char kLettersDigits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kMaxUsernameBytes = 256;
constexpr size_t kMaxNamePartBytes = 64;
constexpr size_t kMaxFingerprintWordBytes = 20;
constexpr std::string_view kKivoSuffix = ".kivo";

// Encodes one code point as UTF-8, choosing the byte count by its size. For example, U+00E9 takes
// the two-byte branch: 0xc0|(0xe9>>6) gives 0xc3, and 0x80|(0xe9&0x3f) gives 0xa9.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

// %q of a single character: single quotes, with the single quote escaped
// and the double quote left bare.
std::string QuoteRune(char32_t r) {
  if (r == '\'') return "'\\''";
  if (r == '"') return "'\"'";
  std::string utf8;
  AppendRune(utf8, r);
  const std::string q = common::Quote(utf8);
  // Built in place: GCC 12 warns (-Wrestrict) on "'" + std::string at -O3.
  std::string out(1, '\'');
  // Keeps only the bytes between the first and last byte of the quoted form, so the escaping done
  // by Quote survives but its enclosing quotes do not.
  out.append(q, 1, q.size() - 2);
  out.push_back('\'');
  return out;
}

// The set is decoded as UTF-8, so a multi-byte member matches only the whole code point, never a
// single byte of it.
bool ContainsRune(std::string_view set, char32_t r) {
  for (size_t i = 0; i < set.size();) {
    const common::DecodedRune d = common::DecodeRune(set.substr(i));
    if (d.rune == r) return true;
    i += d.size;
  }
  return false;
}

std::unexpected<ValidationError> Refuse(std::string_view field, std::string reason,
                                        std::string_view input) {
  return std::unexpected<ValidationError>(
      ValidationError{std::string(field), std::move(reason), std::string(input)});
}

// Keeps empty parts, so n separators always give n+1 parts. For example, "a..b" on '.' gives "a",
// "" and "b", and an empty string gives one empty part. The views point into s.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Only ASCII letters count, and an empty string is refused. This is what lets the form checkers
// report empty parts and letter rules as separate errors.
bool AllLetters(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string ValidationError::Error() const { return "invalid " + Field + ": " + Reason; }

common::Error ValidationError::ToError() const {
  return common::Error(Error(), common::ErrorCode::kInvalid);
}

const SanitizeOptions UsernameOptions{
    .MaxLength = 256,
    .AllowedChars = std::string(kLettersDigits) + "._-@:",
    .ForbiddenPatterns = {"..", "//", "\\\\", "@@", "::"},
    .AllowNewlines = false,
    .AllowTabs = false,
    .PassThrough = false,
};

// AllowedChars is empty, so any rune above 0x7e is refused. Control bytes other than LF and TAB
// were already dropped by then.
const SanitizeOptions CommandArgOptions{
    .MaxLength = 4096,
    .AllowedChars = "",
    .ForbiddenPatterns = {";", "|", "&", "$", "`", "(", ")", "<", ">", "&&", "||"},
    .AllowNewlines = true,
    .AllowTabs = true,
    .PassThrough = false,
};

const SanitizeOptions PathOptions{
    .MaxLength = 4096,
    .AllowedChars = std::string(kLettersDigits) + "_-./",
    .ForbiddenPatterns = {"..", "//"},
    .AllowNewlines = false,
    .AllowTabs = false,
    .PassThrough = false,
};

const SanitizeOptions VariableNameOptions{
    .MaxLength = 256,
    .AllowedChars = std::string(kLettersDigits) + "_",
    .ForbiddenPatterns = {"=", ":", ";", " "},
    .AllowNewlines = false,
    .AllowTabs = false,
    .PassThrough = false,
};

// PassThrough with no patterns, so only the 65536-byte limit applies and the input comes back
// unchanged.
const SanitizeOptions BashInputOptions{
    .MaxLength = 65536,
    .AllowedChars = "",
    .ForbiddenPatterns = {},
    .AllowNewlines = true,
    .AllowTabs = true,
    .PassThrough = true,
};

std::expected<std::string, ValidationError> Sanitize(std::string_view input,
                                                     const SanitizeOptions& options,
                                                     std::string_view field) {
  // Empty input succeeds before any rule is applied, for every preset.
  if (input.empty()) return std::string();
  // Length is counted in bytes of the raw input, before cleaning. A 257-byte username is refused
  // even if cleaning would have shortened it.
  if (static_cast<int64_t>(input.size()) > options.MaxLength) {
    return Refuse(field,
                  common::Sprintf("too long (max %lld characters)",
                                  static_cast<long long>(options.MaxLength)),
                  input);
  }
  if (options.PassThrough) {
    for (const auto& p : options.ForbiddenPatterns) {
      if (input.find(p) != std::string_view::npos) {
        return Refuse(field, "contains forbidden pattern: " + common::Quote(p), input);
      }
    }
    return std::string(input);
  }

  std::string cleaned;
  cleaned.reserve(input.size());
  for (size_t i = 0; i < input.size();) {
    const auto [r, len] = common::DecodeRune(input.substr(i));
    i += len;
    // Only runes below 0x20 are dropped here. DEL (0x7f) is kept, and then refused in the next
    // loop when no allowed set is given.
    if (r < 0x20) {
      bool keep = (r == '\n' && options.AllowNewlines) || (r == '\t' && options.AllowTabs);
      if (!keep) continue;
    }
    AppendRune(cleaned, r);
  }

  // This pass works on the cleaned text, so control bytes that were dropped are never reported as
  // invalid characters.
  for (size_t i = 0; i < cleaned.size();) {
    const auto [r, len] = common::DecodeRune(std::string_view(cleaned).substr(i));
    i += len;
    if (!options.AllowedChars.empty()) {
      if (!ContainsRune(options.AllowedChars, r)) {
        return Refuse(field, "contains invalid character: " + QuoteRune(r), input);
      }
    } else if (r > 0x7e) {
      return Refuse(field, "contains non-printable characters", input);
    }
  }

  // Patterns are searched in the cleaned text, so a dropped control byte cannot split one. For
  // example, "a.\x01.b" cleans to "a..b" and is refused for "..".
  for (const auto& p : options.ForbiddenPatterns) {
    if (cleaned.find(p) != std::string::npos) {
      return Refuse(field, "contains forbidden pattern: " + common::Quote(p), input);
    }
  }
  return cleaned;
}

// Requires exactly one dot and two parts of 1 to 64 ASCII letters each. "john.smith" passes, and
// "john.smith2" fails the letter rule on "smith2".
common::Status validateFirstLastFormat(std::string_view text) {
  auto parts = Split(text, '.');
  if (parts.size() != 2) return common::Fail("name must be in format: firstname.lastname");
  for (size_t i = 0; i < parts.size(); i++) {
    const int n = static_cast<int>(i) + 1;
    if (parts[i].empty()) return common::Fail(common::Sprintf("name part %d is empty", n));
    if (parts[i].size() > kMaxNamePartBytes) {
      return common::Fail(common::Sprintf("name part %d is too long (max 64)", n));
    }
    if (!AllLetters(parts[i])) {
      return common::Fail("name part '" + std::string(parts[i]) +
                          "' must contain only letters and start with a letter");
    }
  }
  return {};
}

common::Status validateKIVOUserIdentity(std::string_view text) {
  auto parts = Split(text, ':');
  // parts.size() - 1 is the number of colons. "a.b:c:d" reports 2.
  if (parts.size() != 2) {
    return common::Fail(
        common::Sprintf("invalid KIVO user identity format: must contain exactly one ':' (got %zu)",
                        parts.size() - 1));
  }
  if (auto st = validateFirstLastFormat(parts[0]); !st) {
    return common::FailWrap("invalid name part", st.error());
  }
  std::string_view domain = parts[1];
  if (domain.size() < kKivoSuffix.size() || !EndsWith(domain, kKivoSuffix)) {
    return common::Fail("domain part must end with .kivo");
  }
  // The suffix is removed before splitting on hyphens. "a.b:c-d.kivo" gives the words "c" and "d";
  // a domain of just ".kivo" leaves one empty word and fails the word count with 1.
  domain.remove_suffix(kKivoSuffix.size());
  auto words = Split(domain, '-');
  if (words.size() != 2 && words.size() != 3) {
    return common::Fail(common::Sprintf(
        "fingerprint must be 2 or 3 words separated by hyphens (got %zu)", words.size()));
  }
  for (size_t i = 0; i < words.size(); i++) {
    const int n = static_cast<int>(i) + 1;
    if (words[i].empty()) return common::Fail(common::Sprintf("fingerprint word %d is empty", n));
    if (words[i].size() > kMaxFingerprintWordBytes) {
      return common::Fail(common::Sprintf("fingerprint word %d is too long (max 20)", n));
    }
    if (!AllLetters(words[i])) {
      return common::Fail("fingerprint word '" + std::string(words[i]) +
                          "' must contain only letters");
    }
  }
  return {};
}

common::Status validateLegacyEmailFormat(std::string_view text) {
  auto parts = Split(text, '@');
  if (parts.size() != 2) {
    return common::Fail("invalid email format: must contain exactly one @");
  }
  if (auto st = validateFirstLastFormat(parts[0]); !st) {
    return common::FailWrap("invalid local part", st.error());
  }
  // The host part is checked only for the suffix, so "a.b@.kivo" is accepted.
  if (parts[1].size() < kKivoSuffix.size() || !EndsWith(parts[1], kKivoSuffix)) {
    return common::Fail("domain must end with .kivo");
  }
  return {};
}

common::Status ValidateUsername(std::string_view name) {
  // This length check runs on the raw bytes before Sanitize, so overlong names get this message
  // rather than the preset's.
  if (name.empty() || name.size() > kMaxUsernameBytes) {
    return common::Fail("username length must be between 1 and 256 characters");
  }
  auto cleaned = Sanitize(name, UsernameOptions, "username");
  if (!cleaned) return common::Fail(cleaned.error().ToError());
  // The name is used as received (paths, home directory, shell rc files), so
  // bytes that cleaning would silently drop must not pass.
  if (*cleaned != name) {
    return common::Fail(
        ValidationError{"username", "contains control characters", std::string(name)}.ToError());
  }
  // A colon takes precedence over '@'. "a.b@x:c-d.kivo" goes to the identity form, where its name
  // part "a.b@x" fails the letter rule.
  if (cleaned->find(':') != std::string::npos) return validateKIVOUserIdentity(*cleaned);
  if (cleaned->find('@') != std::string::npos) return validateLegacyEmailFormat(*cleaned);
  return validateFirstLastFormat(*cleaned);
}

}  // namespace validation
