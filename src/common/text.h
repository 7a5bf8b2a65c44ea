// Small text helpers in the conventions of Go's strings package, which the
// daemon's formats (word lists, mnemonics) were defined with.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// True for the six ASCII white-space bytes: space, \t, \n, \v, \f, \r.
bool IsAsciiSpace(char c);

// Go's strings.Fields over ASCII: the pieces of `text` between runs of ASCII
// white space, with no empty pieces. Other bytes (UTF-8 included) are kept
// as they stand.
std::vector<std::string> SplitFields(std::string_view text);

// Go's strings.TrimSpace over ASCII: `text` without the ASCII white space at
// either end. The result views `text`.
std::string_view TrimSpace(std::string_view text);

// Go's strings.TrimSpace: `text` without the white space at either end,
// ASCII and the Unicode White_Space code points in UTF-8 (U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Used for
// what peers send: knock lines and the main port's user name and requests.
// The result views `text`.
std::string_view TrimUnicodeSpace(std::string_view text);

// Go's strconv.Atoi on a 64-bit platform: one optional '+' or '-', then one
// or more ASCII digits (leading zeros allowed) and nothing else, within the
// range of int64_t. Anything else, white space included, gives nullopt.
std::optional<int64_t> ParseInt(std::string_view text);

// "line L, column C" (both from 1) of the byte a parser stopped at, given
// as the count of bytes it had read (nlohmann's parse_error::byte; a line
// feed ends a line). Parse errors are reported with this instead of the
// library's message, which quotes the bytes read last: in a settings file
// or a key record those may be a password or key material.
std::string TextPosition(std::string_view text, size_t bytes_read);

}  // namespace common
