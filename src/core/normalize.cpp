#include "core/normalize.h"

#include <utf8proc.h>

#include <cstdint>

#include "common/secret.h"

namespace core {

std::string NormalizeNFKD(std::string_view text) {
  constexpr auto kOptions =
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE);
  const auto* in = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto in_len = static_cast<utf8proc_ssize_t>(text.size());

  // First pass sizes the code-point buffer (and rejects invalid UTF-8); the
  // buffers are ours rather than utf8proc_map's so that they can be wiped.
  utf8proc_ssize_t needed = utf8proc_decompose(in, in_len, nullptr, 0, kOptions);
  if (needed < 0) return std::string(text);

  // One spare code point: re-encoding in place needs a byte beyond the data.
  common::SecretBytes buf((static_cast<size_t>(needed) + 1) * sizeof(utf8proc_int32_t));
  auto* cps = reinterpret_cast<utf8proc_int32_t*>(buf.data());
  utf8proc_ssize_t n = utf8proc_decompose(in, in_len, cps, needed, kOptions);
  if (n < 0 || n > needed) return std::string(text);
  utf8proc_ssize_t bytes = utf8proc_reencode(cps, n, kOptions);
  if (bytes < 0) return std::string(text);
  return std::string(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(bytes));
}

}  // namespace core
