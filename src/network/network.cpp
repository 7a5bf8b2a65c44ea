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

}  // namespace network
