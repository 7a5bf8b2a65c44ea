/*
 * Writes JSON text byte for byte as Go's encoding/json does. AppendString is the one string
 * encoder, shared by Quote, the Writer methods and AppendIndented. Writer appends tokens to one
 * buffer and keeps a stack with one flag per open object, which Key reads to place commas. Values
 * add no separators, so commas come only before keys. AppendIndented instead walks an nlohmann
 * value recursively and tracks depth for indentation.
 */
#include "common/gojson.h"

#include <cmath>

#include "common/gofmt.h"
#include "common/utf8.h"

namespace common::gojson {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    // A valid sequence starting at 0x80 or above is 2 to 4 bytes long. A length of 1 marks a byte
    // that begins none, so only that byte is replaced and decoding resumes at the next one.
    const size_t n = DecodeRune(s.substr(i)).size;
    if (n == 1) {  // not a valid sequence: only ASCII decodes in one byte
      out += "\\ufffd";
      i++;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The masked test above matched both A8 and A9; the exact third byte picks the escape.
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendString(out, s);
  return out;
}

void Writer::BeginObject() {
  out_.push_back('{');
  // A fresh "no member yet" flag for this object; EndObject pops it.
  has_member_.push_back(false);
}

void Writer::EndObject() {
  out_.push_back('}');
  if (!has_member_.empty()) has_member_.pop_back();
}

// Commas are written only before keys. A key with no open object writes no comma and sets no flag.
void Writer::Key(std::string_view key) {
  if (!has_member_.empty()) {
    if (has_member_.back()) out_.push_back(',');
    has_member_.back() = true;
  }
  AppendString(out_, key);
  out_.push_back(':');
}

void AppendIndented(std::string& out, const nlohmann::ordered_json& v, int depth) {
  using Json = nlohmann::ordered_json;
  const auto newline = [&out](int level) {
    out += '\n';
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  switch (v.type()) {
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // 3.0 prints "3" and 1e20 prints "100000000000000000000"; 2.5, 1e21, NaN and infinities go
      // to dump().
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e21) {
        out += Sprintf("%.0f", d);
      } else {
        out += v.dump();
      }
      break;
    }
    case Json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendIndented(out, e, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      // ordered_json keeps insertion order, so keys come out as they were added.
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendString(out, k);
        out += ": ";
        AppendIndented(out, e, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
    default:  // null, and the binary and discarded kinds JSON text cannot hold
      out += "null";
      break;
  }
}

void Writer::String(std::string_view s) { AppendString(out_, s); }

void Writer::Int(int64_t v) { out_ += std::to_string(v); }

void Writer::Uint(uint64_t v) { out_ += std::to_string(v); }

void Writer::Bool(bool v) { out_ += v ? "true" : "false"; }

void Writer::Null() { out_ += "null"; }

void Writer::Map(const std::map<std::string, std::string>& m) {
  BeginObject();
  // std::map iterates in ascending key order, and std::string compares characters as unsigned
  // bytes, which gives the sorted keys Go writes for maps.
  for (const auto& [k, v] : m) {
    Key(k);
    String(v);
  }
  EndObject();
}

}  // namespace common::gojson
