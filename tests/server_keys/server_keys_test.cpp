#include "server/server_keys.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "core/golden.h"

namespace server {
namespace {

using core_test::FixedWords;

const nlohmann::json& Chain() { return core_test::Golden("chain.json"); }

std::string Hex(crypto::ByteView b) { return crypto::HexEncode(b); }

// Derived once per binary: Dilithium key generation and the 64 MiB pepper
// step are the slow parts.
struct Derived {
  ServerKeys keys;
  common::SecretBytes pepper;
};
const Derived& At(int server_index) {
  static std::map<int, Derived> cache;
  auto it = cache.find(server_index);
  if (it == cache.end()) {
    auto keys = deriveServerKeysFromMnemonic(FixedWords(), server_index);
    auto pepper = deriveServerPepper(FixedWords(), server_index);
    EXPECT_TRUE(keys.has_value() && pepper.has_value());
    it = cache.emplace(server_index, Derived{std::move(*keys), std::move(*pepper)}).first;
  }
  return it->second;
}

TEST(ServerKeys, MatchGoldenVectors) {
  const auto& want = Chain()["server_keys"];
  const auto& d = At(1000);
  EXPECT_EQ(Hex(d.keys.Ed25519Private), want["ed25519_private"].get<std::string>());
  EXPECT_EQ(Hex(d.keys.Ed25519Public), want["ed25519_public"].get<std::string>());
  EXPECT_EQ(Hex(d.pepper), Chain()["pepper"].get<std::string>());
  EXPECT_EQ(d.pepper.size(), 32u);
  EXPECT_TRUE(d.keys.Fingerprint.empty());
  EXPECT_TRUE(d.keys.Pepper.empty());
}

TEST(ServerKeys, DilithiumComesFromTheFirstHalfOfTheKeySeed) {
  const auto& d = At(1000);
  ASSERT_EQ(d.keys.DilithiumPublic.size(), 2592u);
  ASSERT_EQ(d.keys.DilithiumPrivate.size(), 4864u);
  auto seed = crypto::HexDecode(Chain()["server_keys"]["dilithium_seed"].get<std::string>());
  ASSERT_TRUE(seed.has_value());
  auto direct = crypto::Dilithium5KeyPairFromSeed(*seed);
  EXPECT_EQ(d.keys.DilithiumPublic, direct.public_key);
  EXPECT_EQ(Hex(d.keys.DilithiumPrivate), Hex(direct.private_key));
  // The pair signs and verifies, so the two halves belong together.
  auto sig = crypto::Dilithium5Sign(d.keys.DilithiumPrivate, crypto::AsBytes("nirv"));
  EXPECT_TRUE(crypto::Dilithium5Verify(d.keys.DilithiumPublic, crypto::AsBytes("nirv"), sig));
}

TEST(ServerKeys, DeterministicPerIndex) {
  const auto& a = At(1000);
  auto again = deriveServerKeysFromMnemonic(FixedWords(), 1000);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->DilithiumPublic, a.keys.DilithiumPublic);
  EXPECT_EQ(Hex(again->Ed25519Private), Hex(a.keys.Ed25519Private));

  const auto& b = At(1001);
  EXPECT_NE(b.keys.DilithiumPublic, a.keys.DilithiumPublic);
  EXPECT_NE(b.keys.Ed25519Public, a.keys.Ed25519Public);
  EXPECT_NE(Hex(b.pepper), Hex(a.pepper));
  // The private key's last half is its public key.
  EXPECT_EQ(Hex(b.keys.Ed25519Private.span().subspan(32)), Hex(b.keys.Ed25519Public));
}

TEST(SeedReader, HandsOutTheSeedThenEndOfStream) {
  std::vector<uint8_t> seed(32);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i + 1);
  seedReader r(seed);
  std::vector<uint8_t> buf(100, 0);
  auto n = r.Read(std::span(buf).first(10));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 10u);
  n = r.Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 22u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 22, seed.begin() + 10));
  EXPECT_EQ(buf[22], 0);
  EXPECT_EQ(r.Offset(), 32u);
  auto end = r.Read(buf);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(common::ErrorCode::kEndOfStream));
}

TEST(GenerateDilithiumFromSeed, ShortSeedAndExtraBytes) {
  auto short_seed = generateDilithiumFromSeed(std::vector<uint8_t>(31, 1));
  ASSERT_FALSE(short_seed.has_value());
  EXPECT_EQ(short_seed.error().Text(), "seed too short: need at least 32 bytes");

  // Only the first 32 bytes are read.
  std::vector<uint8_t> long_seed(64, 9);
  long_seed[40] = 1;
  auto a = generateDilithiumFromSeed(long_seed);
  auto b = generateDilithiumFromSeed(std::span(long_seed).first(32));
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->public_key, b->public_key);
}

}  // namespace
}  // namespace server
