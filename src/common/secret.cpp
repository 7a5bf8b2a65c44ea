/*
 * Wipes through OPENSSL_cleanse, skipping null pointers and zero lengths.
 */
#include "common/secret.h"

#include <openssl/crypto.h>

namespace common {

void SecureWipe(void* p, size_t n) {
  if (p != nullptr && n > 0) OPENSSL_cleanse(p, n);
}

}  // namespace common
