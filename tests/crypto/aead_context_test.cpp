// The reusable ChaCha20-Poly1305 context against RFC 8439 section 2.8.2:
// many messages under one key, with only the nonce changing between them.
#include <gtest/gtest.h>

#include <string>

#include "crypto/crypto.h"

namespace crypto {
namespace {

Bytes H(std::string_view hex) { return HexDecode(hex).value_or(Bytes{}); }

const std::string kKey = "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f";
const std::string kNonce = "070000004041424344454647";
const std::string kAad = "50515253c0c1c2c3c4c5c6c7";
const std::string kPlain =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
    "future, sunscreen would be it.";
const std::string kSealed =
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da"
    "92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585"
    "808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
    "1ae10b594f09e26a7e902ecbd0600691";

TEST(AeadContextTest, KnownAnswerSurvivesOtherNoncesAndFailures) {
  AeadContext ctx;
  EXPECT_FALSE(ctx.SetKey(Bytes(31)).has_value());
  ASSERT_TRUE(ctx.SetKey(H(kKey)).has_value());
  const Bytes plain(kPlain.begin(), kPlain.end());
  Bytes out(plain.size() + kAeadTagSize);
  const Bytes other_nonce = H("000000000000000000000001");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // A message under another nonce between two uses of the vector's nonce.
    Bytes scratch(5 + kAeadTagSize);
    ASSERT_TRUE(ctx.Seal(other_nonce, {}, AsBytes("hello"), scratch).has_value());
    EXPECT_EQ(scratch, *ChaCha20Poly1305Seal(H(kKey), other_nonce, AsBytes("hello"), {}));
    ASSERT_TRUE(ctx.Seal(H(kNonce), H(kAad), plain, out).has_value());
    EXPECT_EQ(HexEncode(out), kSealed);
    // A forged message fails and leaves the context usable.
    Bytes forged = out;
    forged[3] ^= 1;
    Bytes opened(plain.size());
    EXPECT_FALSE(ctx.Open(H(kNonce), H(kAad), forged, opened).has_value());
    EXPECT_FALSE(ctx.Open(other_nonce, H(kAad), out, opened).has_value());
    ASSERT_TRUE(ctx.Open(H(kNonce), H(kAad), out, opened).has_value());
    EXPECT_EQ(opened, plain);
  }
}

TEST(AeadContextTest, InPlaceRekeyAndClear) {
  AeadContext ctx;
  ASSERT_TRUE(ctx.SetKey(Bytes(32, 7)).has_value());
  ASSERT_TRUE(ctx.SetKey(H(kKey)).has_value());  // re-keying replaces the first key
  Bytes buf(kPlain.begin(), kPlain.end());
  buf.resize(kPlain.size() + kAeadTagSize);
  ASSERT_TRUE(ctx.Seal(H(kNonce), H(kAad), std::span(buf).first(kPlain.size()), buf).has_value());
  EXPECT_EQ(HexEncode(buf), kSealed);
  ASSERT_TRUE(ctx.Open(H(kNonce), H(kAad), buf, buf).has_value());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(kPlain.size())), kPlain);
  // Empty plaintext still carries a tag that is checked.
  Bytes tag(kAeadTagSize);
  ASSERT_TRUE(ctx.Seal(H(kNonce), {}, {}, tag).has_value());
  Bytes none;
  EXPECT_TRUE(ctx.Open(H(kNonce), {}, tag, none).has_value());
  tag[0] ^= 1;
  EXPECT_FALSE(ctx.Open(H(kNonce), {}, tag, none).has_value());
  // Too small an output buffer is refused, not overrun.
  Bytes small(kAeadTagSize);
  EXPECT_FALSE(ctx.Seal(H(kNonce), {}, AsBytes("x"), small).has_value());
  ctx.Clear();
  EXPECT_FALSE(ctx.HasKey());
  EXPECT_FALSE(ctx.Seal(H(kNonce), {}, {}, tag).has_value());
}

}  // namespace
}  // namespace crypto
