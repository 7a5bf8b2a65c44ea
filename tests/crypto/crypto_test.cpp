// Library wrappers against published vectors (FIPS 202, RFC 4231, 5869, 8439,
// 9106, 8032, 7748, 4648, the GCM submission's test case 16) and Argon2id tags
// computed with python3-argon2 (tests/data/crypto/gen_argon2id.py).
#include "crypto/crypto.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace crypto {
namespace {

// Decodes a hex literal for test input. A malformed literal records a non-fatal failure that names
// the literal and returns an empty Bytes, so the test goes on and reports the mismatch it causes.
Bytes H(std::string_view hex) {
  auto r = HexDecode(hex);
  EXPECT_TRUE(r.has_value()) << hex;
  return r.value_or(Bytes{});
}

// Hex-encodes any contiguous container that has data() and size(), such as a fixed-size digest
// array or a Bytes, by viewing it as bytes. Results of different types can then be compared
// against one lowercase hex string.
template <typename C>
std::string Hex(const C& c) {
  return HexEncode(ByteView(c.data(), c.size()));
}

// Expected values are written in lowercase, because that is the case HexEncode produces (see the
// Hex test, where "00ff10Ab" encodes back as "00ff10ab").
TEST(HashTest, Fips202Vectors) {
  EXPECT_EQ(Hex(Sha3_256(AsBytes(""))),
            "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(Hex(Sha3_256(AsBytes("abc"))),
            "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  EXPECT_EQ(Hex(Sha3_512(AsBytes(""))),
            "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
            "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26");
  EXPECT_EQ(Hex(Sha3_512(AsBytes("abc"))),
            "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
            "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0");
  EXPECT_EQ(Hex(Shake128(AsBytes(""), 32)),
            "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  EXPECT_EQ(Hex(Shake256(AsBytes(""), 64)),
            "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
            "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be");
  // Asking SHAKE for zero output bytes must give an empty result rather than an error or a default
  // length.
  EXPECT_TRUE(Shake256(AsBytes("x"), 0).empty());
  EXPECT_EQ(Hex(Sha256(AsBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HmacTest, Rfc4231) {
  // The first RFC case uses a 20-byte key of 0x0b. The second uses a 4-byte key, far shorter than
  // the hash block, so it is zero-padded as HMAC prescribes.
  EXPECT_EQ(Hex(HmacSha256(Bytes(20, 0x0b), AsBytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(Hex(HmacSha256(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(HkdfTest, Rfc5869) {
  const Bytes ikm(22, 0x0b);
  // The 42 output bytes are not a multiple of the 32-byte SHA-256 block, so the second expansion
  // block is cut to 10 bytes.
  auto c1 = HkdfSha256(ikm, H("000102030405060708090a0b0c"), H("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(c1.has_value());
  EXPECT_EQ(Hex(c1->span()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Empty salt and info passed as {} reproduce the RFC case that has neither.
  auto c3 = HkdfSha256(ikm, {}, {}, 42);
  ASSERT_TRUE(c3.has_value());
  EXPECT_EQ(Hex(c3->span()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // An empty salt stands for HashLen zero bytes.
  auto zeros = HkdfSha3_512(ikm, Bytes(64, 0), AsBytes("i"), 80);
  // Sixty-four is the SHA3-512 output size. Because HMAC zero-pads short keys, an explicit 64-byte
  // zero salt and an empty salt must give identical output.
  auto empty = HkdfSha3_512(ikm, {}, AsBytes("i"), 80);
  ASSERT_TRUE(zeros.has_value() && empty.has_value());
  EXPECT_EQ(Hex(zeros->span()), Hex(empty->span()));
  // HKDF allows at most 255 blocks. With 32-byte SHA-256 blocks, 255 * 32 = 8160 bytes is the
  // largest length, so 8161 has to be refused.
  EXPECT_FALSE(HkdfSha256(ikm, {}, {}, 255 * 32 + 1).has_value());
}

// Cases without a published vector, computed by
// tests/data/crypto/gen_extra_vectors.py.
TEST(HkdfTest, MatchesIndependentValues) {
  std::map<std::string, std::string> want;
  // The file holds whitespace-separated name and hex pairs. A repeated name overwrites the earlier
  // value in the map.
  std::ifstream in(std::string(NIRV_TEST_DATA_DIR) + "/crypto/extra_vectors.txt");
  std::string name, hex;
  while (in >> name >> hex) want[name] = hex;
  // If the file is missing or unreadable, the map stays empty, so this count stops the test before
  // the six lookups below could silently compare against empty strings.
  ASSERT_EQ(want.size(), 6u);
  // Turns a failed derivation into an "error: " text, so the comparison prints the error instead
  // of aborting. That text contains a space and a colon, so it cannot match a hex value.
  auto hex_of = [](const common::Result<common::SecretBytes>& r) {
    return r ? HexEncode(r->span()) : "error: " + r.error().Text();
  };
  // Empty input keying material combined with a non-empty salt.
  EXPECT_EQ(hex_of(HkdfSha256({}, AsBytes("salt"), AsBytes("info"), 32)),
            want["hkdf_sha256_empty_ikm"]);
  // Asking for 100 bytes needs two 64-byte SHA3-512 expansion blocks, and the second is cut to 36
  // bytes.
  EXPECT_EQ(hex_of(HkdfSha3_512(AsBytes("ikm"), {}, {}, 100)), want["hkdf_sha3_512_no_salt_100"]);
  EXPECT_EQ(hex_of(HkdfSha3_512(AsBytes("shared secret"), AsBytes("rekey-salt"),
                                AsBytes("rekey-info"), 64)),
            want["hkdf_sha3_512_salt_info_64"]);
  EXPECT_EQ(Hex(HmacSha3_256({}, {})), want["hmac_sha3_256_empty"]);
  EXPECT_EQ(Hex(HmacSha3_256(AsBytes("key"), AsBytes("The quick brown fox"))),
            want["hmac_sha3_256_fox"]);
  // The 200-byte key is longer than the 136-byte SHA3-256 block, so HMAC hashes the key before
  // using it. This path is not reached by the shorter keys above.
  EXPECT_EQ(Hex(HmacSha3_256(Bytes(200, 'k'), AsBytes("data"))), want["hmac_sha3_256_long_key"]);
}

// Calls the Argon2 library directly rather than the crypto wrapper, because the vector needs the
// secret and associated-data fields.
TEST(Argon2Test, Rfc9106Section53) {
  // The RFC vector uses a secret and associated data, which only the full
  // context interface accepts.
  uint8_t pwd[32], salt[16], secret[8], ad[12], out[32];
  std::fill(std::begin(pwd), std::end(pwd), 0x01);
  std::fill(std::begin(salt), std::end(salt), 0x02);
  std::fill(std::begin(secret), std::end(secret), 0x03);
  std::fill(std::begin(ad), std::end(ad), 0x04);
  argon2_context ctx{};
  ctx.out = out;
  ctx.outlen = sizeof out;
  ctx.pwd = pwd;
  ctx.pwdlen = sizeof pwd;
  ctx.salt = salt;
  ctx.saltlen = sizeof salt;
  ctx.secret = secret;
  ctx.secretlen = sizeof secret;
  ctx.ad = ad;
  ctx.adlen = sizeof ad;
  ctx.t_cost = 3;
  // Memory is given in KiB. Thirty-two KiB across 4 lanes is exactly the Argon2 minimum of 8
  // blocks per lane.
  ctx.m_cost = 32;
  ctx.lanes = 4;
  ctx.threads = 4;
  ctx.version = ARGON2_VERSION_13;
  // ASSERT stops the test on any library error, so the output buffer is never read after a failed
  // call.
  ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
  EXPECT_EQ(HexEncode(ByteView(out, sizeof out)),
            "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// Each line holds: password hex, salt hex, time cost, memory in KiB, lanes, and the tag in hex.
// The output length requested is half the tag's hex length, so the file alone decides the tag
// size, for example 64 hex characters request 32 bytes.
TEST(Argon2Test, MatchesIndependentTags) {
  std::ifstream in(std::string(NIRV_TEST_DATA_DIR) + "/crypto/argon2id.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string pw, salt, tag;
    Argon2Params p{};
    ss >> pw >> salt >> p.time_cost >> p.memory_kib >> p.lanes >> tag;
    // The marker "-" stands for an empty password, because stream extraction cannot read an empty
    // token.
    const Bytes password = pw == "-" ? Bytes{} : H(pw);
    auto got = Argon2id(password, H(salt), p, tag.size() / 2);
    ASSERT_TRUE(got.has_value()) << line;
    EXPECT_EQ(Hex(got->span()), tag) << line;
    ++cases;
  }
  // Checks that all four lines were read, which catches a truncated file that would otherwise pass
  // with fewer cases.
  EXPECT_EQ(cases, 4);
  // The salt "short" is only five bytes, below the Argon2 minimum of eight, so the wrapper must
  // fail rather than derive a tag.
  EXPECT_FALSE(Argon2id(AsBytes("pw"), AsBytes("short"), {1, 64, 1}, 32).has_value());
}

// Pairs one AEAD algorithm with one known answer. Seal and open both take the key, the nonce, the
// plaintext or sealed data, and then the AAD, in that order. The sealed field is the ciphertext
// hex followed directly by the tag hex.
struct AeadCase {
  const char* name;
  common::Result<Bytes> (*seal)(ByteView, ByteView, ByteView, ByteView);
  common::Result<Bytes> (*open)(ByteView, ByteView, ByteView, ByteView);
  const char* key;
  const char* nonce;
  const char* aad;
  // An empty plaintext means the binary GCM plaintext below is used in its place. This is also why
  // no case can test a genuinely empty plaintext through this field.
  std::string plaintext;
  const char* sealed;
};

TEST(AeadTest, KnownAnswersAndTagFailure) {
  const AeadCase cases[] = {
      {"rfc8439 2.8.2", ChaCha20Poly1305Seal, ChaCha20Poly1305Open,
       "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
       "070000004041424344454647", "50515253c0c1c2c3c4c5c6c7",
       "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
       "future, sunscreen would be it.",
       "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da"
       "92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585"
       "808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
       "1ae10b594f09e26a7e902ecbd0600691"},
      {"gcm test case 16", Aes256GcmSeal, Aes256GcmOpen,
       "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2", "",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
       "56828838c5f61e6393ba7a0abcc9f662"
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  // The GCM case's plaintext is binary, so it lives outside the table, which stores readable text.
  const Bytes gcm_pt =
      H("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449"
        "a6b525b16aedf5aa0de657ba637b39");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes pt = c.plaintext.empty() ? gcm_pt : Bytes(c.plaintext.begin(), c.plaintext.end());
    auto sealed = c.seal(H(c.key), H(c.nonce), pt, H(c.aad));
    ASSERT_TRUE(sealed.has_value());
    // The seal output must be the ciphertext with the tag appended, matching the concatenated hex
    // exactly.
    EXPECT_EQ(HexEncode(*sealed), c.sealed);
    auto opened = c.open(H(c.key), H(c.nonce), *sealed, H(c.aad));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, pt);
    Bytes bad = *sealed;
    // Flipping the lowest bit of the last tag byte must make open fail.
    bad.back() ^= 1;
    EXPECT_FALSE(c.open(H(c.key), H(c.nonce), bad, H(c.aad)).has_value());
    bad = *sealed;
    // Flipping the top bit of the first ciphertext byte must also fail authentication, not just
    // decrypt to altered text.
    bad[0] ^= 0x80;
    EXPECT_FALSE(c.open(H(c.key), H(c.nonce), bad, H(c.aad)).has_value());
    EXPECT_FALSE(c.open(H(c.key), H(c.nonce), *sealed, AsBytes("other aad")).has_value());
    // Fifteen bytes cannot hold a 16-byte tag, so open must refuse the input before any
    // authentication.
    EXPECT_FALSE(c.open(H(c.key), H(c.nonce), Bytes(15), {}).has_value());
    // A 31-byte key and an 8-byte nonce are each one size short of what both ciphers require (32
    // and 12 bytes), so seal must refuse them.
    EXPECT_FALSE(c.seal(Bytes(31), H(c.nonce), pt, {}).has_value());
    EXPECT_FALSE(c.seal(H(c.key), Bytes(8), pt, {}).has_value());
    // Empty plaintext and AAD still produce and check a tag.
    auto tag_only = c.seal(H(c.key), H(c.nonce), {}, {});
    ASSERT_TRUE(tag_only.has_value());
    // A seal with nothing to encrypt still returns exactly one tag.
    EXPECT_EQ(tag_only->size(), kAeadTagSize);
    auto empty = c.open(H(c.key), H(c.nonce), *tag_only, {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
  }
}

// RFC 8032 test 1 signs the empty message, which is why every sign and verify call below passes
// {}.
TEST(Ed25519Test, Rfc8032Test1) {
  const Bytes seed = H("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const std::string pub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  const std::string sig =
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b";
  auto pair = Ed25519FromSeed(seed);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(Hex(pair->public_key), pub);
  // The 64-byte private key is the 32-byte seed followed by the 32-byte public key.
  EXPECT_EQ(Hex(pair->private_key.span()), HexEncode(seed) + pub);
  // Ed25519Sign takes the seed, not the 64-byte private key. Ed25519 signing is deterministic, so
  // the output must equal the published signature byte for byte.
  auto s = Ed25519Sign(seed, {});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(HexEncode(*s), sig);
  EXPECT_TRUE(Ed25519Verify(H(pub), {}, *s));
  Bytes bad = *s;
  // Flips a bit inside the first 32 bytes, the R half of the signature.
  bad[10] ^= 4;
  EXPECT_FALSE(Ed25519Verify(H(pub), {}, bad));
  EXPECT_FALSE(Ed25519Verify(H(pub), AsBytes("x"), *s));
  // A 63-byte signature must be refused by its length alone.
  EXPECT_FALSE(Ed25519Verify(H(pub), {}, ByteView(s->data(), 63)));
  EXPECT_FALSE(Ed25519FromSeed(Bytes(31)).has_value());
}

TEST(X25519Test, Rfc7748) {
  // X25519 takes the scalar first and the u-coordinate second, the same order used in the key
  // exchange below.
  auto out = X25519(H("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                    H("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(Hex(*out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  // The RFC 7748 Diffie-Hellman example: each side's public key is derived from its own private
  // key, and both shared results must equal the same value.
  const Bytes alice = H("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = H("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = X25519PublicKey(alice);
  auto bob_pub = X25519PublicKey(bob);
  ASSERT_TRUE(alice_pub.has_value() && bob_pub.has_value());
  EXPECT_EQ(Hex(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(Hex(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  auto k1 = X25519(alice, *bob_pub);
  auto k2 = X25519(bob, *alice_pub);
  ASSERT_TRUE(k1.has_value() && k2.has_value());
  EXPECT_EQ(Hex(*k1), shared);
  EXPECT_EQ(Hex(*k2), shared);
  // A small-order point yields the all-zero secret, which is refused.
  EXPECT_FALSE(X25519(alice, Bytes(32, 0)).has_value());
}

TEST(RandomTest, FillsAndDiffers) {
  Bytes a(64), b(64);
  ASSERT_TRUE(RandomBytes(a).has_value());
  ASSERT_TRUE(RandomBytes(b).has_value());
  // Two independent 64-byte draws are equal only with probability 2^-512, so an inequality here
  // detects a generator that leaves its buffer untouched or repeats itself.
  EXPECT_NE(a, b);
}

TEST(CompareTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abc")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abd")));
  // Inputs of different lengths compare unequal, even though "ab" is a prefix of "abc".
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("ab")));
  // Two empty inputs compare equal.
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
}

TEST(EncodingTest, Rfc4648Base64) {
  // These inputs give zero, two, one, zero, two, one and zero padding characters, so every
  // remainder of the length modulo 3 is exercised in both directions.
  const std::pair<std::string, std::string> table[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : table) {
    EXPECT_EQ(Base64Encode(AsBytes(plain)), encoded);
    auto d = Base64Decode(encoded);
    ASSERT_TRUE(d.has_value()) << encoded;
    EXPECT_EQ(std::string(d->begin(), d->end()), plain);
  }
  // 0xfb 0xff splits into the 6-bit groups 62, 63 and 60, giving "+/8=". This pins the standard
  // alphabet, not the URL-safe one.
  EXPECT_EQ(Base64Encode(H("fbff")), "+/8=");
}

TEST(EncodingTest, Base64RejectsMalformedInput) {
  // Covers missing padding, extra padding, whitespace and newline, URL-safe characters, data after
  // padding, and padding at the start or middle. "Zh==" and "Zm9=" leave nonzero unused low bits
  // in the last character, so non-canonical encodings are refused too.
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "Zm9v\n", "Zm 9", "Zm9-", "Zg==Zm9v",
                          "Zh==", "Zm9=", "=Zm9", "Zm=v", "Zm9v====", "Zm_v"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

TEST(EncodingTest, Hex) {
  // Decoding accepts uppercase digits, while encoding always writes lowercase.
  EXPECT_EQ(HexEncode(H("00ff10Ab")), "00ff10ab");
  // An odd number of hex digits is refused, so is a non-hex character, and an empty string decodes
  // to an empty value.
  EXPECT_FALSE(HexDecode("abc").has_value());
  EXPECT_FALSE(HexDecode("zz").has_value());
  EXPECT_TRUE(HexDecode("").has_value());
}

}  // namespace
}  // namespace crypto
