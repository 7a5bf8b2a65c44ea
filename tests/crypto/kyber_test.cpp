// Kyber-1024 (round 3) against the NIST known-answer file: every entry's
// randomness comes from the NIST AES-256 CTR_DRBG seeded with its seed.
#include "crypto/kyber.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "nist_drbg.h"

namespace crypto {
namespace {

using crypto_test::NistDrbg;

// The path is joined at compile time by adjacent string literals.
constexpr char kKatPath[] = NIRV_TEST_DATA_DIR "/crypto/kyber1024-round3-PQCkemKAT_3168.rsp";
// The pinned SHA-256 of the file text ties every comparison to one exact copy of the known-answer
// file.
constexpr char kKatSha256[] = "89248f2f33f7f4f7051729111f3049c409a933ec904aedadf035f30fa5646cd5";

struct KatEntry {
  // Stays -1 until a count line is parsed, so a missing count shows up in the trace.
  int count = -1;
  Bytes seed, pk, sk, ct, ss;
};

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads "name = value" lines. Each count line starts a new entry, and later named lines fill that
// entry. Lines without " = ", and named lines before the first count, are skipped. Undecodable hex
// records a failure and leaves the field empty.
std::vector<KatEntry> ParseKat(const std::string& text) {
  std::vector<KatEntry> entries;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    const std::string value = line.substr(eq + 3);
    if (name == "count") {
      entries.emplace_back().count = std::stoi(value);
      continue;
    }
    if (entries.empty()) continue;
    auto bytes = HexDecode(value);
    EXPECT_TRUE(bytes.has_value()) << name;
    KatEntry& e = entries.back();
    // The map is rebuilt for each line because it points into entries.back(), which can move when
    // a later emplace_back grows the vector.
    std::map<std::string, Bytes*> fields = {
        {"seed", &e.seed}, {"pk", &e.pk}, {"sk", &e.sk}, {"ct", &e.ct}, {"ss", &e.ss}};
    if (auto it = fields.find(name); it != fields.end() && bytes) *it->second = *bytes;
  }
  return entries;
}

class KyberKatTest : public testing::Test {
 protected:
  // The file is read and parsed once and kept on the heap for every test in the suite.
  static void SetUpTestSuite() {
    const std::string text = ReadFile(kKatPath);
    file_sha256_ = new std::string(HexEncode(Sha256(AsBytes(text))));
    entries_ = new std::vector<KatEntry>(ParseKat(text));
  }
  static void TearDownTestSuite() {
    delete entries_;
    delete file_sha256_;
  }
  static std::vector<KatEntry>* entries_;
  static std::string* file_sha256_;
};
std::vector<KatEntry>* KyberKatTest::entries_ = nullptr;
std::string* KyberKatTest::file_sha256_ = nullptr;

TEST_F(KyberKatTest, AllHundredEntries) {
  // The hash is checked before any entry, so a changed file fails here instead of through
  // confusing per-entry mismatches.
  ASSERT_EQ(*file_sha256_, kKatSha256);
  ASSERT_EQ(entries_->size(), 100u);
  for (const KatEntry& e : *entries_) {
    SCOPED_TRACE("count " + std::to_string(e.count));
    // The draws must follow the reference order: d and z for key generation, then m for
    // encapsulation, each as a separate 32-byte Generate call. The generator updates its state
    // after every call, so merged draws would differ.
    NistDrbg drbg(e.seed);
    const Bytes d = drbg.Generate(32);
    const Bytes z = drbg.Generate(32);
    const KyberKeyPair pair = Kyber1024KeyPairFromSeeds(d, z);
    ASSERT_EQ(HexEncode(pair.public_key), HexEncode(e.pk));
    ASSERT_EQ(HexEncode(pair.secret_key.span()), HexEncode(e.sk));

    const Bytes m = drbg.Generate(32);
    auto enc = Kyber1024EncapsulateWithSeed(pair.public_key, m);
    ASSERT_TRUE(enc.has_value()) << enc.error().Text();
    ASSERT_EQ(HexEncode(enc->ciphertext), HexEncode(e.ct));
    ASSERT_EQ(HexEncode(enc->shared_secret.span()), HexEncode(e.ss));

    // Decapsulation uses the file's own secret key and ciphertext, so it is checked independently
    // of the key generation above.
    auto dec = Kyber1024Decapsulate(e.sk, e.ct);
    ASSERT_TRUE(dec.has_value()) << dec.error().Text();
    ASSERT_EQ(HexEncode(dec->span()), HexEncode(e.ss));
  }
}

// A ciphertext that does not re-encrypt gives SHAKE-256(z || SHA3-256(c'))
// (z: the last 32 bytes of the secret key), computed here with OpenSSL.
TEST_F(KyberKatTest, FlippedCiphertextBitGivesImplicitRejection) {
  ASSERT_FALSE(entries_->empty());
  const KatEntry& e = entries_->front();
  // Checks the first, a middle and the last ciphertext byte.
  for (size_t pos : {size_t{0}, size_t{700}, kKyber1024CiphertextSize - 1}) {
    Bytes bad = e.ct;
    bad[pos] ^= 0x10;
    auto dec = Kyber1024Decapsulate(e.sk, bad);
    ASSERT_TRUE(dec.has_value());
    // The implicit-rejection value z is the last 32 bytes of the secret key.
    Bytes input(e.sk.end() - 32, e.sk.end());
    const auto hc = Sha3_256(bad);
    input.insert(input.end(), hc.begin(), hc.end());
    EXPECT_EQ(HexEncode(dec->span()), HexEncode(Shake256(input, 32))) << "byte " << pos;
    // The rejection secret must also differ from the genuine shared secret.
    EXPECT_NE(HexEncode(dec->span()), HexEncode(e.ss));
  }
}

TEST(KyberTest, RandomKeysAgree) {
  auto pair = Kyber1024GenerateKey();
  ASSERT_TRUE(pair.has_value());
  auto enc = Kyber1024Encapsulate(pair->public_key);
  ASSERT_TRUE(enc.has_value());
  auto dec = Kyber1024Decapsulate(pair->secret_key, enc->ciphertext);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(HexEncode(dec->span()), HexEncode(enc->shared_secret.span()));
}

TEST(KyberTest, RefusesWrongLengths) {
  const Bytes seed(32, 7);
  // Fixed seeds make the key pair reproducible without the random source.
  const KyberKeyPair pair = Kyber1024KeyPairFromSeeds(seed, seed);
  const Bytes short_pk(pair.public_key.begin(), pair.public_key.end() - 1);
  EXPECT_FALSE(Kyber1024CheckPublicKey(short_pk).has_value());
  EXPECT_TRUE(Kyber1024CheckPublicKey(pair.public_key).has_value());
  EXPECT_FALSE(Kyber1024EncapsulateWithSeed(short_pk, seed).has_value());
  // The encapsulation seed must be exactly 32 bytes.
  EXPECT_FALSE(Kyber1024EncapsulateWithSeed(pair.public_key, Bytes(31)).has_value());
  const Bytes ct(kKyber1024CiphertextSize);
  EXPECT_FALSE(Kyber1024Decapsulate(pair.secret_key, Bytes(ct.size() - 1)).has_value());
  // A public key passed where the secret key belongs has the wrong length and must be refused.
  EXPECT_FALSE(Kyber1024Decapsulate(pair.public_key, ct).has_value());
}

}  // namespace
}  // namespace crypto
