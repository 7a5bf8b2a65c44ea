// Checks and cleaning of text that comes from clients.
//
// Sanitize tests one input against a rule record (SanitizeOptions): a byte
// length limit, control characters dropped, an allowed-character set or a
// printable-ASCII rule, and forbidden substrings. Five fixed presets cover
// the daemon's uses; callers may build further records of their own.
// ValidateUsername checks a user name in one of its three accepted forms.
//
// Thread safety: every function is pure; the presets are constants and may be
// read from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace validation {

// Why an input was refused. Input is the raw text as received; it may hold
// anything a client sent, so it is for the caller's decisions, not for logs.
struct ValidationError {
  std::string Field;   // name of the input as the caller gave it
  std::string Reason;  // what is wrong with it
  std::string Input;   // raw input, before cleaning

  // "invalid <field>: <reason>".
  std::string Error() const;
  // The same text as a common::Error (code kInvalid).
  common::Error ToError() const;
};

struct SanitizeOptions {
  int64_t MaxLength = 0;                       // most bytes allowed
  std::string AllowedChars;                    // allowed characters; empty: no set
  std::vector<std::string> ForbiddenPatterns;  // substrings that must not occur
  bool AllowNewlines = false;                  // keep LF
  bool AllowTabs = false;                      // keep TAB
  bool PassThrough = false;                    // only length and forbidden substrings; no change
};

// The presets (process-wide, never changed).
extern const SanitizeOptions UsernameOptions;
extern const SanitizeOptions CommandArgOptions;
extern const SanitizeOptions PathOptions;
extern const SanitizeOptions VariableNameOptions;
extern const SanitizeOptions BashInputOptions;

// Returns the cleaned input, or why it was refused.
std::expected<std::string, ValidationError> Sanitize(std::string_view input,
                                                     const SanitizeOptions& options,
                                                     std::string_view field);

// Checks a client-supplied user name: first.last, first.last:word-word[-word].kivo
// or first.last@<host>.kivo. A name that cleaning would change (control bytes,
// invalid UTF-8) is refused, since callers keep the name as received and use
// it in paths and commands.
common::Status ValidateUsername(std::string_view name);

// The three forms; they serve ValidateUsername and are exposed for tests.
common::Status validateKIVOUserIdentity(std::string_view text);
common::Status validateLegacyEmailFormat(std::string_view text);
common::Status validateFirstLastFormat(std::string_view text);

}  // namespace validation
