/*
 * Checks GF(2^8) arithmetic: Mul against known products, including the commuted pair and products
 * with 0 and 1, then that each non-zero element times its Inv is 1, with Inv(0) returning 0, and
 * that Div is undone by Mul.
 */
#include "shamir/gf256.h"

#include <gtest/gtest.h>

namespace shamir::gf256 {
namespace {

TEST(Gf256Test, Fips197Products) {
  // FIPS-197 section 4.2 and 4.2.1.
  struct Case {
    uint8_t a, b, want;
  } cases[] = {
      {0x57, 0x83, 0xC1}, {0x57, 0x13, 0xFE}, {0x57, 0x02, 0xAE}, {0x57, 0x04, 0x47},
      {0x57, 0x08, 0x8E}, {0x57, 0x10, 0x07}, {0x83, 0x57, 0xC1}, {0x57, 0x00, 0x00},
      {0x00, 0x57, 0x00}, {0x57, 0x01, 0x57},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Mul(c.a, c.b), c.want) << std::hex << int(c.a) << "*" << int(c.b);
  }
}

TEST(Gf256Test, InverseOfEveryNonZeroElement) {
  EXPECT_EQ(Inv(0), 0);
  for (int a = 1; a < 256; a++) {
    EXPECT_EQ(Mul(static_cast<uint8_t>(a), Inv(static_cast<uint8_t>(a))), 1) << a;
  }
}

TEST(Gf256Test, Division) {
  for (int b = 1; b < 256; b++) {
    EXPECT_EQ(Div(0, static_cast<uint8_t>(b)), 0);
    // Stepping by 17 samples 15 numerators per divisor, 1 through 239, to keep the nested loop
    // short.
    for (int a = 1; a < 256; a += 17) {
      EXPECT_EQ(Mul(Div(static_cast<uint8_t>(a), static_cast<uint8_t>(b)), static_cast<uint8_t>(b)),
                a);
    }
  }
}

}  // namespace
}  // namespace shamir::gf256
