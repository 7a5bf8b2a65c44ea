/*
 * Implements the Keccak-f[1600] permutation and a byte-oriented sponge built on it. KeccakF1600
 * runs 24 rounds of theta, rho and pi, chi and iota over 25 lanes indexed x + 5y. Absorb XORs
 * input into state_ at pos_ and permutes each time a block of rate_ bytes fills. The first Squeeze
 * pads and permutes once, then reads bytes from pos_ and permutes each time rate_ bytes have been
 * read. All Absorb calls must come before the first Squeeze.
 */
#include "crypto/keccak.h"

#include <cstdlib>

#include "common/secret.h"

namespace crypto {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rho offsets and pi destinations, walked along the single cycle of pi that
// starts at lane 1, so rho and pi run as one pass with one temporary.
constexpr int kRho[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                          27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPi[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                         15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

// n must lie in 1..63, because a shift by 64 is undefined. Each kRho entry and theta's 1 fall in
// that range.
constexpr uint64_t Rotl(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

}  // namespace

void KeccakF1600(std::array<uint64_t, 25>& a) {
  uint64_t c[5];
  for (uint64_t rc : kRoundConstants) {
    // theta
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      // (x + 4) % 5 is x - 1 taken without going negative, so d mixes the parity of the column on
      // the left with the rotated parity of the column on the right.
      const uint64_t d = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    // rho and pi
    uint64_t t = a[1];
    // Each step writes the carried lane, rotated, to its pi destination and carries the lane it
    // displaces. Lane 0 is never a destination, so it keeps its position and gets no rotation. The
    // last destination, 1, closes the cycle.
    for (int i = 0; i < 24; ++i) {
      const int j = kPi[i];
      const uint64_t next = a[j];
      a[j] = Rotl(t, kRho[i]);
      t = next;
    }
    // chi
    for (int y = 0; y < 25; y += 5) {
      // The row is copied first because each new lane reads the next two lanes of the row, and
      // those may already have been overwritten. c can be reused here because theta no longer
      // needs it.
      for (int x = 0; x < 5; ++x) c[x] = a[y + x];
      for (int x = 0; x < 5; ++x) a[y + x] = c[x] ^ (~c[(x + 1) % 5] & c[(x + 2) % 5]);
    }
    // iota
    a[0] ^= rc;
  }
}

KeccakSponge::KeccakSponge(size_t rate_bytes, uint8_t domain) : rate_(rate_bytes), domain_(domain) {
  // A constructor cannot return an error, so an unusable rate aborts.
  if (rate_ == 0 || rate_ % 8 != 0 || rate_ >= 200) std::abort();
}

KeccakSponge::~KeccakSponge() { common::SecureWipe(state_.data(), sizeof state_); }

void KeccakSponge::Absorb(std::span<const uint8_t> data) {
  if (squeezing_) std::abort();
  size_t i = 0;
  // Whole lanes when aligned, bytes otherwise.
  while (i < data.size()) {
    // Input is read little-endian on both paths, so byte k of the block always lands at bits
    // 8*(k%8) of lane k/8. For example, at pos_ = 5 the byte path runs three times until pos_
    // reaches 8.
    if (pos_ % 8 == 0 && data.size() - i >= 8) {
      uint64_t lane = 0;
      for (int b = 0; b < 8; ++b) lane |= uint64_t{data[i + b]} << (8 * b);
      state_[pos_ / 8] ^= lane;
      i += 8;
      pos_ += 8;
    } else {
      state_[pos_ / 8] ^= uint64_t{data[i]} << (8 * (pos_ % 8));
      ++i;
      ++pos_;
    }
    // rate_ is a multiple of 8 and lane steps start only at aligned positions, so pos_ reaches
    // rate_ exactly and never steps past it.
    if (pos_ == rate_) {
      KeccakF1600(state_);
      pos_ = 0;
    }
  }
}

void KeccakSponge::Squeeze(std::span<uint8_t> out) {
  if (!squeezing_) {
    // pos_ is below rate_ here because Absorb resets it at rate_. If pos_ is rate_ - 1, the domain
    // byte and 0x80 fall in the same byte, giving 0x9f for 0x1f.
    state_[pos_ / 8] ^= uint64_t{domain_} << (8 * (pos_ % 8));
    state_[(rate_ - 1) / 8] ^= uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
    KeccakF1600(state_);
    squeezing_ = true;
    pos_ = 0;
  }
  for (uint8_t& byte : out) {
    // The permutation runs only when another byte is needed, so a call that ends exactly on a
    // block boundary leaves the next block unpermuted.
    if (pos_ == rate_) {
      KeccakF1600(state_);
      pos_ = 0;
    }
    byte = static_cast<uint8_t>(state_[pos_ / 8] >> (8 * (pos_ % 8)));
    ++pos_;
  }
}

}  // namespace crypto
