#include "shamir/gf256.h"

namespace shamir::gf256 {

uint8_t Mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  for (int i = 7; i >= 0; i--) {
    // All-ones masks instead of branches: the top bit of r selects the
    // reduction, bit i of b selects a.
    uint8_t reduce = static_cast<uint8_t>(0u - static_cast<unsigned>(r >> 7));
    uint8_t take = static_cast<uint8_t>(0u - static_cast<unsigned>((b >> i) & 1u));
    r = static_cast<uint8_t>((r << 1) ^ (0x1B & reduce)) ^ (a & take);
  }
  return r;
}

uint8_t Inv(uint8_t a) {
  uint8_t b = Mul(a, a);
  uint8_t c = Mul(a, b);
  b = Mul(c, c);
  b = Mul(b, b);
  c = Mul(b, c);
  b = Mul(b, b);
  b = Mul(b, b);
  b = Mul(b, c);
  b = Mul(b, b);
  b = Mul(a, b);
  return Mul(b, b);
}

uint8_t Div(uint8_t a, uint8_t b) {
  uint8_t r = Mul(a, Inv(b));
  // (a + 255) >> 8 is 1 for any non-zero a and 0 for a == 0.
  uint8_t nonzero = static_cast<uint8_t>(0u - ((static_cast<unsigned>(a) + 0xFFu) >> 8));
  return r & nonzero;
}

}  // namespace shamir::gf256
