// A compact JSON writer that produces the exact bytes of Go's encoding/json
// (json.Marshal with its default HTML escaping).
//
// Where a hash or a signature covers serialised JSON, the byte form is part of
// the format, so it is written here by hand rather than by nlohmann-json (which
// stays the parser). The rules, byte for byte:
//   - no white space between tokens;
//   - object keys in the order the caller writes them; string maps (Map) with
//     their keys in ascending byte order;
//   - in strings: '"' and '\\' escaped with a backslash; 08, 0C, 0A, 0D, 09 as
//     \b \f \n \r \t; every other byte below 0x20 as \u00xx (lower-case hex);
//     '<', '>', '&' as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 and
//     \u2029; each byte that does not begin a valid UTF-8 sequence (stray
//     continuation bytes, overlong forms, surrogates, code points beyond
//     U+10FFFF, truncated sequences) as \ufffd; everything else, DEL and a
//     genuine U+FFFD included, as it stands.
//
// The writer checks no structure: callers emit a well-formed sequence of
// calls (every Key inside an object is followed by exactly one value).
// Not thread-safe; one writer builds one document.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace common::gojson {

// Appends s to out as a quoted JSON string under the rules above.
void AppendString(std::string& out, std::string_view s);

// Returns s as a quoted JSON string.
std::string Quote(std::string_view s);

// Appends `v` the way Go's json.MarshalIndent(v, "", "  ") writes a value
// that sits `depth` levels deep: each member or element on its own line,
// indented two spaces per level, ": " after keys, "{}" and "[]" when empty,
// keys in the order `v` holds them and strings by AppendString. A float with
// no fraction below 1e21 is written as an integer, as Go does; any other float
// as nlohmann-json writes it. The first line is not indented (the caller has
// placed it) and no newline follows the last.
void AppendIndented(std::string& out, const nlohmann::ordered_json& v, int depth);

class Writer {
 public:
  void BeginObject();
  void EndObject();
  // Writes the key of the next member of the innermost object.
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v);
  void Null();
  // An object of string values, keys in ascending byte order.
  void Map(const std::map<std::string, std::string>& m);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
  // One entry per open object: true once it holds a member, so the next
  // member needs a comma.
  std::vector<bool> has_member_;
};

}  // namespace common::gojson
