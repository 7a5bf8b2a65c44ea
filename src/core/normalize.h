// Unicode NFKD normalisation of secrets and passphrases.
//
// A text that is valid UTF-8 is returned in NFKD form. A text that is not
// valid UTF-8 (stray continuation bytes, overlong forms, surrogates) is
// returned unchanged, byte for byte, so that such a secret still derives the
// same keys on every run instead of failing or being silently altered.
//
// The result may hold a secret: wipe it with common::SecureWipe when done.
// The working buffers are wiped before they are released. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace core {

std::string NormalizeNFKD(std::string_view text);

}  // namespace core
