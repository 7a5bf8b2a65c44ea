// Field readers shared by the help and banner files, which are decoded the
// way Go's encoding/json fills a struct: unknown members are ignored, an
// absent or null member leaves the field as it is, and a member of the wrong
// type fails the whole parse with
// "json: cannot unmarshal into field <name> of wrong type".
//
// nlohmann-json converts loosely (true to 1, 15.7 to 15), so every reader
// checks the JSON type itself before converting.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/error.h"

namespace help {

// The wrong-type failure for the member `field`.
common::Status FieldTypeError(const char* field);

// A string member.
common::Status ReadString(const nlohmann::json& obj, const char* key, std::string* out);
// An array of strings; a null element becomes an empty string.
common::Status ReadStrings(const nlohmann::json& obj, const char* key,
                           std::vector<std::string>* out);
// The "width" member: an integer that fits a signed 32-bit int.
common::Status ReadWidth(const nlohmann::json& obj, int* out);

}  // namespace help
