// The sponge against FIPS 202 values and against OpenSSL's one-shot SHAKE,
// including inputs and outputs that cross block boundaries and squeezes split
// into uneven pieces.
#include "crypto/keccak.h"

#include <gtest/gtest.h>

#include "crypto/crypto.h"

namespace crypto {
namespace {

// Fills a new buffer of n bytes. Successive calls on the same sponge continue one output stream.
Bytes Squeeze(KeccakSponge& s, size_t n) {
  Bytes out(n);
  s.Squeeze(out);
  return out;
}

TEST(KeccakTest, Fips202Values) {
  // A 136-byte rate with domain byte 0x06 gives SHA3-256; 72 gives SHA3-512 below. The result must
  // match the library's digest of the same input.
  KeccakSponge sha3(136, 0x06);
  sha3.Absorb(AsBytes("abc"));
  EXPECT_EQ(HexEncode(Squeeze(sha3, 32)),
            "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  KeccakSponge sha3_empty(136, 0x06);
  EXPECT_EQ(HexEncode(Squeeze(sha3_empty, 32)),
            "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  KeccakSponge sha3_512(72, 0x06);
  sha3_512.Absorb(AsBytes("abc"));
  EXPECT_EQ(HexEncode(Squeeze(sha3_512, 64)),
            "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
            "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0");
  auto shake128 = KeccakSponge::Shake128();
  EXPECT_EQ(HexEncode(Squeeze(shake128, 32)),
            "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  auto shake256 = KeccakSponge::Shake256();
  EXPECT_EQ(HexEncode(Squeeze(shake256, 64)),
            "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
            "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be");
}

TEST(KeccakTest, MatchesOpenSslAcrossBlockBoundaries) {
  Bytes input(500);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 7 + 3);
  // Lengths sit at 0, at 8, and at 135/136/137 and 167/168/169 around the SHAKE256 and SHAKE128
  // rates of 136 and 168 bytes, plus multi-block sizes.
  const size_t in_lens[] = {0, 1, 7, 8, 135, 136, 137, 167, 168, 169, 336, 500};
  const size_t out_lens[] = {1, 32, 136, 168, 169, 500, 1000};
  for (size_t in_len : in_lens) {
    const ByteView in(input.data(), in_len);
    for (size_t out_len : out_lens) {
      SCOPED_TRACE(testing::Message() << "in " << in_len << " out " << out_len);
      // Absorb in two uneven pieces, squeeze in three.
      const size_t cut = in_len / 3;
      auto s128 = KeccakSponge::Shake128();
      auto s256 = KeccakSponge::Shake256();
      for (auto* s : {&s128, &s256}) {
        s->Absorb(in.first(cut));
        s->Absorb(in.subspan(cut));
      }
      for (auto [sponge, expected] :
           {std::pair{&s128, Shake128(in, out_len)}, std::pair{&s256, Shake256(in, out_len)}}) {
        // Squeezes out_len / 2 bytes, then 1, then the rest. For out_len 1 the pieces are 0, 1 and
        // 0, so zero-length squeezes must leave the stream position untouched.
        Bytes got = Squeeze(*sponge, out_len / 2);
        Bytes b = Squeeze(*sponge, 1);
        Bytes c = Squeeze(*sponge, out_len - got.size() - 1);
        got.insert(got.end(), b.begin(), b.end());
        got.insert(got.end(), c.begin(), c.end());
        EXPECT_EQ(got, expected);
      }
    }
  }
}

}  // namespace
}  // namespace crypto
