// Arithmetic in GF(2^8) with the AES polynomial x^8 + x^4 + x^3 + x + 1
// (0x11B). Every operation runs in constant time: no branch and no table
// lookup depends on the operands, which carry secret bytes during sharing.
#pragma once

#include <cstdint>

namespace shamir::gf256 {

// a + b (and a - b).
inline uint8_t Add(uint8_t a, uint8_t b) { return a ^ b; }

// a * b by shift-and-add from the top bit of b down.
uint8_t Mul(uint8_t a, uint8_t b);

// a^254, the multiplicative inverse of a; 0 for 0.
uint8_t Inv(uint8_t a);

// a / b for b != 0; 0 when a is 0.
uint8_t Div(uint8_t a, uint8_t b);

}  // namespace shamir::gf256
