// Dilithium mode 5 against the NIST known-answer file (rebuilt here from the
// NIST PQC AES-256 CTR_DRBG and pinned by the SHA-256 of its text), plus
// round trips and rejections.
#include "crypto/dilithium.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "nist_drbg.h"

namespace crypto {
namespace {

using crypto_test::NistDrbg;

// The NIST response files print hex in uppercase, and the pinned hash covers the exact text, so
// the case must match.
std::string UpperHex(ByteView b) {
  std::string s = HexEncode(b);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Builds the whole known-answer response text in memory and compares only its SHA-256. A wrong
// byte in any key, signature or formatting line of any of the 100 entries therefore fails this one
// check.
TEST(DilithiumTest, NistKnownAnswerFile) {
  Bytes entropy(48);
  // The outer generator's entropy is the bytes 0 through 47.
  for (size_t i = 0; i < entropy.size(); ++i) entropy[i] = static_cast<uint8_t>(i);
  NistDrbg outer(entropy);
  std::string rsp = "# Dilithium5\n\n";
  for (int i = 0; i < 100; ++i) {
    const Bytes seed = outer.Generate(48);
    // Message lengths grow by 33 bytes per entry: 33, 66, up to 3300.
    const size_t mlen = 33 * (i + 1);
    const Bytes msg = outer.Generate(mlen);
    // Each entry seeds a fresh generator with its own 48-byte seed. The key seed is that
    // generator's first 32-byte draw.
    NistDrbg inner(seed);
    const Bytes key_seed = inner.Generate(32);
    const DilithiumKeyPair pair = Dilithium5KeyPairFromSeed(key_seed);
    ASSERT_EQ(pair.public_key.size(), kDilithium5PublicKeySize);
    ASSERT_EQ(pair.private_key.size(), kDilithium5PrivateKeySize);
    const Bytes sig = Dilithium5Sign(pair.private_key, msg);
    ASSERT_EQ(sig.size(), kDilithium5SignatureSize);
    EXPECT_TRUE(Dilithium5Verify(pair.public_key, msg, sig)) << "count " << i;
    char line[64];
    std::snprintf(line, sizeof line, "count = %d\n", i);
    rsp += line;
    rsp += "seed = " + UpperHex(seed) + "\n";
    std::snprintf(line, sizeof line, "mlen = %zu\n", mlen);
    rsp += line;
    rsp += "msg = " + UpperHex(msg) + "\n";
    rsp += "pk = " + UpperHex(pair.public_key) + "\n";
    rsp += "sk = " + UpperHex(pair.private_key.span()) + "\n";
    std::snprintf(line, sizeof line, "smlen = %zu\n", mlen + kDilithium5SignatureSize);
    rsp += line;
    // The signed message is the signature followed by the message, which is why smlen is the
    // message length plus the signature size.
    rsp += "sm = " + UpperHex(sig) + UpperHex(msg) + "\n\n";
  }
  EXPECT_EQ(HexEncode(Sha256(AsBytes(rsp))),
            "7ded97a6e6c809b43b54c248171d7504fa6a0cab651bf288bb00034782667481");
}

// One key pair is shared by every test in the suite. It is created on the heap before the first
// test and deleted after the last.
class DilithiumKeyTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bytes seed(32);
    // The seed bytes run from 0xa0 to 0xbf.
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(0xa0 + i);
    pair_ = new DilithiumKeyPair(Dilithium5KeyPairFromSeed(seed));
  }
  static void TearDownTestSuite() {
    delete pair_;
    pair_ = nullptr;
  }
  static DilithiumKeyPair* pair_;
};
DilithiumKeyPair* DilithiumKeyTest::pair_ = nullptr;

TEST_F(DilithiumKeyTest, SignsDeterministicallyAndVerifies) {
  const Bytes msg(100, 0x5a);
  const Bytes sig = Dilithium5Sign(pair_->private_key, msg);
  // Signing the same message with the same key twice must give identical bytes.
  EXPECT_EQ(sig, Dilithium5Sign(pair_->private_key, msg));
  EXPECT_TRUE(Dilithium5Verify(pair_->public_key, msg, sig));
  const Bytes empty_sig = Dilithium5Sign(pair_->private_key, {});
  EXPECT_TRUE(Dilithium5Verify(pair_->public_key, {}, empty_sig));
  // The empty message must sign and verify, and give a signature different from the 100-byte
  // message's.
  EXPECT_NE(sig, empty_sig);
}

TEST_F(DilithiumKeyTest, RejectsAnyFlippedBit) {
  const Bytes msg = Bytes{'h', 'e', 'l', 'l', 'o'};
  const Bytes sig = Dilithium5Sign(pair_->private_key, msg);
  // One position in each part of the signature: challenge, z, hint
  // positions, hint counts; and in the message and the key.
  for (size_t pos : {size_t{0}, size_t{31}, size_t{32}, size_t{2000}, size_t{4511},
                     kDilithium5SignatureSize - 9, kDilithium5SignatureSize - 1}) {
    Bytes bad = sig;
    bad[pos] ^= 0x01;
    EXPECT_FALSE(Dilithium5Verify(pair_->public_key, msg, bad)) << "signature byte " << pos;
  }
  Bytes bad_msg = msg;
  bad_msg[2] ^= 0x10;
  EXPECT_FALSE(Dilithium5Verify(pair_->public_key, bad_msg, sig));
  for (size_t pos : {size_t{0}, size_t{100}, kDilithium5PublicKeySize - 1}) {
    Bytes bad_pk = pair_->public_key;
    bad_pk[pos] ^= 0x02;
    EXPECT_FALSE(Dilithium5Verify(bad_pk, msg, sig)) << "key byte " << pos;
  }
  // A signature one byte short and a public key cut to 100 bytes must fail to verify.
  EXPECT_FALSE(Dilithium5Verify(pair_->public_key, msg, ByteView(sig).first(sig.size() - 1)));
  EXPECT_FALSE(Dilithium5Verify(ByteView(pair_->public_key).first(100), msg, sig));
  // A truncated private key makes Dilithium5Sign return an empty signature, since it has no error
  // result to report.
  EXPECT_TRUE(Dilithium5Sign(ByteView(pair_->private_key).first(100), msg).empty());
}

TEST(DilithiumGenerateKeyTest, ReadsExactlyThirtyTwoBytes) {
  Bytes seed(40);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 3);
  // A source that hands out at most 10 bytes a call, like a short reader.
  size_t off = 0;
  size_t calls = 0;
  // Hands out at most 10 bytes per call. Reading 32 bytes therefore takes 10 + 10 + 10 + 2, four
  // calls. Ending with off at 32 shows nothing beyond the 32 needed bytes was consumed from the 40
  // available.
  auto source = [&](std::span<uint8_t> buf) -> common::Result<size_t> {
    ++calls;
    if (off == seed.size()) return common::Fail("EOF", common::ErrorCode::kEndOfStream);
    const size_t n = std::min({buf.size(), seed.size() - off, size_t{10}});
    std::copy_n(seed.begin() + static_cast<ptrdiff_t>(off), n, buf.begin());
    off += n;
    return n;
  };
  auto pair = Dilithium5GenerateKey(source);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(off, 32u);
  EXPECT_EQ(calls, 4u);
  // The key must equal the one derived from the first 32 source bytes, so the bytes are used in
  // the order they were read.
  EXPECT_EQ(pair->public_key, Dilithium5KeyPairFromSeed(ByteView(seed).first(32)).public_key);

  Bytes short_seed(20, 1);
  size_t short_off = 0;
  // Reports 20 bytes and then end of stream. Reaching end of stream before 32 bytes must surface
  // as "unexpected EOF", not as the source's own "EOF" text.
  auto short_source = [&](std::span<uint8_t> buf) -> common::Result<size_t> {
    if (short_off == short_seed.size()) return common::Fail("EOF", common::ErrorCode::kEndOfStream);
    const size_t n = std::min(buf.size(), short_seed.size() - short_off);
    short_off += n;
    return n;
  };
  auto err = Dilithium5GenerateKey(short_source);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Text(), "unexpected EOF");
  // Any other source error must reach the caller with its text unchanged.
  auto failing = [](std::span<uint8_t>) -> common::Result<size_t> {
    return common::Fail("device gone");
  };
  auto err2 = Dilithium5GenerateKey(failing);
  ASSERT_FALSE(err2.has_value());
  EXPECT_EQ(err2.error().Text(), "device gone");
}

}  // namespace
}  // namespace crypto
