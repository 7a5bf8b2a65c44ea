// Keccak-f[1600] and the sponge construction of FIPS 202, for code that must
// squeeze a SHAKE stream in several steps (the post-quantum samplers read
// their output a block at a time and stop when they have enough). One-shot
// hashes go through crypto.h, which uses OpenSSL.
//
// A KeccakSponge is a plain value owned by one thread at a time; it wipes its
// state on destruction because the samplers absorb secret seeds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace crypto {

// Applies the 24-round permutation to the 25 lanes in place.
void KeccakF1600(std::array<uint64_t, 25>& state);

class KeccakSponge {
 public:
  // rate_bytes: 168 for SHAKE128, 136 for SHAKE256 and SHA3-256, 72 for
  // SHA3-512. domain: the padding byte with its domain bits, 0x1f for SHAKE
  // and 0x06 for SHA-3.
  KeccakSponge(size_t rate_bytes, uint8_t domain);
  static KeccakSponge Shake128() { return KeccakSponge(168, 0x1f); }
  static KeccakSponge Shake256() { return KeccakSponge(136, 0x1f); }

  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;
  ~KeccakSponge();

  // Adds input. Every Absorb must come before the first Squeeze; absorbing
  // after squeezing has begun is a programming error and aborts.
  void Absorb(std::span<const uint8_t> data);
  // Pads on the first call, then hands out the next out.size() bytes of the
  // output stream. Any split of the output into calls gives the same bytes.
  void Squeeze(std::span<uint8_t> out);

  size_t rate() const { return rate_; }

 private:
  std::array<uint64_t, 25> state_{};  // lanes, little-endian byte order
  size_t rate_;                       // bytes per block, a multiple of 8, < 200
  size_t pos_ = 0;                    // absorb: bytes in the block; squeeze: bytes used
  uint8_t domain_;                    // padding byte, domain bits included
  bool squeezing_ = false;            // set by the first Squeeze
};

}  // namespace crypto
