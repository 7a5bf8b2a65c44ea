#include "network/network.h"

namespace network {

std::string ExtractClientIP(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close != std::string_view::npos) return std::string(address.substr(1, close - 1));
  }
  auto colon = address.rfind(':');
  if (colon != std::string_view::npos) return std::string(address.substr(0, colon));
  return std::string(address);
}

bool IsTimeoutError(const common::Error& err) { return err.Is(common::ErrorCode::kTimeout); }

bool IsTimeoutError(const common::Error* err) { return err != nullptr && IsTimeoutError(*err); }

ReadFailure ClassifyReadError(const common::Error& err) {
  if (IsTimeoutError(err)) return ReadFailure::kTimeout;
  // The code of the outermost error only: a frame reader reports the end of
  // stream inside a frame as a broken stream of its own, keeping the cause.
  switch (err.Code()) {
    case common::ErrorCode::kEndOfStream:
    case common::ErrorCode::kReset:
    case common::ErrorCode::kClosed:
      return ReadFailure::kDisconnected;
    default:
      return ReadFailure::kBroken;
  }
}

}  // namespace network
