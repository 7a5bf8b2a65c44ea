/*
 * Reads optional fields of a parsed nlohmann::json object into the caller's outputs. A missing or
 * null field succeeds and leaves the output as it was. A field of the wrong JSON type returns a
 * kInvalid status with one shared message format.
 */
#include "help/config_fields.h"

#include <cstdint>

#include "common/gofmt.h"

namespace help {

using nlohmann::json;

common::Status FieldTypeError(const char* field) {
  return common::Fail(common::Sprintf("json: cannot unmarshal into field %s of wrong type", field),
                      common::ErrorCode::kInvalid);
}

common::Status ReadString(const json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return FieldTypeError(key);
  *out = it->get<std::string>();
  return {};
}

common::Status ReadStrings(const json& obj, const char* key, std::vector<std::string>* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return FieldTypeError(key);
  // The clear runs after the array check, so an element of the wrong type fails with out cleared
  // and only partly refilled.
  out->clear();
  for (const auto& item : *it) {
    // A null element becomes an empty string.
    if (item.is_null()) {
      out->emplace_back();
    } else if (item.is_string()) {
      out->push_back(item.get<std::string>());
    } else {
      return FieldTypeError(key);
    }
  }
  return {};
}

common::Status ReadWidth(const json& obj, int* out) {
  auto it = obj.find("width");
  if (it == obj.end() || it->is_null()) return {};
  // A non-negative integer is reported as unsigned, so it is checked here first. A value above
  // INT_MAX, such as 4294967296, is rejected instead of truncated.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > 0x7fffffffULL) return FieldTypeError("width");
    *out = static_cast<int>(v);
    return {};
  }
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v < -0x80000000LL || v > 0x7fffffffLL) return FieldTypeError("width");
    *out = static_cast<int>(v);
    return {};
  }
  // Floats, strings and every other type fail.
  return FieldTypeError("width");
}

}  // namespace help
