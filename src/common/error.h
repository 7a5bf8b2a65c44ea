// Error values for the whole code base.
//
// An Error carries a human-readable text (lower case, no final full stop), an
// optional machine-readable code and an optional cause. Wrapping an error
// ("read settings: %w" in the daemon's message style) yields a new Error whose
// text is "<context>: <cause text>" and which keeps the cause, so callers can
// still ask whether any error in the chain carries a given code.
//
// Result<T> is std::expected<T, Error>; Status is Result<void>. No exception
// crosses a package boundary: library exceptions are caught where the library
// is called and turned into an Error.
//
// Thread safety: Error is an immutable value type; copies may be used from any
// thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace common {

// Machine-readable kinds that callers branch on. Most errors are kGeneric.
enum class ErrorCode {
  kGeneric,
  kTimeout,      // a deadline passed before the operation completed
  kEndOfStream,  // the peer closed its side cleanly (EOF)
  kReset,        // the peer reset the connection / broken pipe
  kClosed,       // the local object was already closed or shut down
  kNotFound,     // a file or entry does not exist
  kInvalid,      // malformed input
};

class Error {
 public:
  explicit Error(std::string text, ErrorCode code = ErrorCode::kGeneric)
      : text_(std::move(text)), code_(code) {}

  // "<context>: <cause text>", keeping cause (and its code) reachable.
  static Error Wrap(std::string_view context, const Error& cause) {
    Error e(std::string(context) + ": " + cause.text_, cause.code_);
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  const std::string& Text() const { return text_; }
  // The code of this error; a wrapped error inherits its cause's code.
  ErrorCode Code() const { return code_; }
  // The directly wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }
  // True when this error or any cause carries `code`.
  bool Is(ErrorCode code) const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->code_ == code) return true;
    }
    return false;
  }

 private:
  std::string text_;                    // full text, context prefixes included
  ErrorCode code_;                      // kGeneric unless a typed failure
  std::shared_ptr<const Error> cause_;  // wrapped error; null when none
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// Shorthands for the failing side of a Result.
inline std::unexpected<Error> Fail(std::string text, ErrorCode code = ErrorCode::kGeneric) {
  return std::unexpected<Error>(Error(std::move(text), code));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> FailWrap(std::string_view context, const Error& cause) {
  return std::unexpected<Error>(Error::Wrap(context, cause));
}

}  // namespace common
