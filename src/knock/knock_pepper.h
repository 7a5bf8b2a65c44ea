// The knock pepper holder: the server's 32-byte knock pepper, the key under
// which every knock value and every replay-cache key is an HMAC-SHA256.
//
// The pepper lives in a page-private mapping of its own (memsec), locked
// into RAM before the bytes are copied in and wiped when it is replaced or
// released. The bytes never leave the holder: callers get HMACs, never the
// key itself.
//
// Ownership: the server start creates one holder, fills it with SetSecret
// and shares it with the knock verifier (std::shared_ptr); shutdown releases
// the pepper with Close while knock handlers may still be running.
//
// Thread safety: every member may be called from any thread. HMAC takes the
// holder's lock for reading and SetSecret/Close take it for writing, so a
// release never wipes or unmaps the buffer under an HMAC in flight.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>

#include "common/error.h"
#include "memsec/secure_memory.h"

namespace knock {

// Length of the pepper: the HMAC-SHA256 key size.
inline constexpr size_t kPepperSize = 32;

class KnockPepper {
 public:
  KnockPepper() = default;
  ~KnockPepper();  // Close()
  KnockPepper(const KnockPepper&) = delete;
  KnockPepper& operator=(const KnockPepper&) = delete;

  // Installs a copy of `secret`, which must be exactly 32 bytes ("pepper must
  // be 32 bytes for HMAC-SHA256, got %d"; the holder is then unchanged). A
  // pepper held before is wiped and released first. When the memory cannot
  // be locked the error is "failed to mlock pepper: <system error>" and the
  // holder holds nothing. The caller's bytes are not retained.
  common::Status SetSecret(std::span<const uint8_t> secret);

  // HMAC-SHA256 of data under the pepper. Fails (and logs a critical line)
  // when no pepper is held, so a missing pepper can never make a knock value
  // match.
  common::Result<std::array<uint8_t, 32>> HMAC(std::span<const uint8_t> data) const;

  // Bytes held: 32 while a pepper is set, else 0.
  size_t Size() const;
  bool IsValid() const { return Size() == kPepperSize; }

  // Wipes, unlocks and releases the pepper. Always succeeds; a second call
  // does nothing.
  common::Status Close();

 private:
  mutable std::shared_mutex mu_;                  // readers: HMAC, Size; writers: Set/Close
  std::unique_ptr<memsec::SecureMemory> secret_;  // locked 32 bytes; null while none is held
};

}  // namespace knock
