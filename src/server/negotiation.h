// The two negotiation requests of the main-port handshake, read after
// authentication: "PROTOCOL:<mode>" and "PADDING:<size>". Each function
// takes one request as received (already trimmed), logs what it decided and
// returns the value the session will use. Anything else than the request it
// expects keeps the configured value.
//
// Thread safety: pure apart from the log lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace server {

// "NIRV/2.0-PQ-ONLY" or "NIRV/2.0-PQ-HYBRID" when the request names one of
// them, else `configured`.
std::string ChooseProtocolMode(std::string_view request, const std::string& configured);

// 0 for "0" or "LEGACY"; otherwise the leading integer of the request,
// rounded up to a multiple of 16, when the stream layer can serve it; else
// `configured`.
int64_t ChoosePaddingSize(std::string_view request, int64_t configured);

}  // namespace server
