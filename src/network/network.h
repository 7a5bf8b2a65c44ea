// Client address and read-error helpers for the connection handlers.
//
// ExtractClientIP gives the text under which everything kept per client is
// keyed (admission records, session registry). IsTimeoutError tells a read
// loop whether a failed read means that its read deadline passed (an idle
// time-out) rather than that the connection is gone. ClassifyReadError is
// the one rule by which every stream read loop decides whether it may read
// again: only after a time-out.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace network {

// The host part of a remote address in "host:port" form ("[v6]:port" for
// IPv6). The text is returned as it stands, without normalisation: callers
// compare addresses as texts.
std::string ExtractClientIP(std::string_view address);

// True when the error, or any error it wraps, is a passed deadline
// (common::ErrorCode::kTimeout). The decision rests on the code alone, never
// on the error's text.
bool IsTimeoutError(const common::Error& err);
// No error (nullptr) is not a time-out.
bool IsTimeoutError(const common::Error* err);
template <typename T>
bool IsTimeoutError(const common::Result<T>& r) {
  return !r.has_value() && IsTimeoutError(r.error());
}

// What a failed stream read means for the loop that made it.
enum class ReadFailure {
  // The read deadline passed; the connection and any partly received frame
  // are intact. The only failure after which a loop may read again.
  kTimeout,
  // The connection is gone: the peer's orderly end of stream, a reset or
  // broken pipe, or our own shutdown or close.
  kDisconnected,
  // Anything else: a frame cut short, malformed or not authentic, or a
  // socket error. The stream cannot get back in step, so reading again
  // would fail the same way for ever; the session ends.
  kBroken,
};

// Classifies by the error codes in the chain, never by text. A time-out
// anywhere in the chain wins.
ReadFailure ClassifyReadError(const common::Error& err);

}  // namespace network
