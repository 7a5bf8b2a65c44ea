/*
 * Tests Split and Combine directly on byte vectors: the exact error text for bad arguments and the
 * order of the checks, known-answer shares read from a JSON file, every subset of a 9-share,
 * threshold-5 split, and a one-byte secret. Each share is expected to be the secret's length plus
 * one trailing byte, which is nonzero and different for every share of a split. Nothing here
 * touches files or a Manager.
 */
#include "shamir/shamir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "crypto/crypto.h"

namespace shamir {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> ToVec(const common::SecretBytes& s) {
  return {s.span().begin(), s.span().end()};
}

const std::string kMnemonic =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

TEST(ShamirTest, SplitErrors) {
  auto secret = Bytes("x");
  struct Case {
    std::vector<uint8_t> secret;
    int parts, threshold;
    std::string want;
  } cases[] = {
      {secret, 4, 5, "parts cannot be less than threshold"},
      {secret, 256, 5, "parts cannot exceed 255"},
      {secret, 1, 1, "threshold must be at least 2"},
      {{}, 9, 5, "cannot split an empty secret"},
      // Order of the checks: the parts test wins over the empty secret.
      {{}, 300, 2, "parts cannot exceed 255"},
  };
  for (const auto& c : cases) {
    auto r = Split(c.secret, c.parts, c.threshold);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(ShamirTest, CombineErrors) {
  // The lambda copies a byte vector into SecretBytes. In the last case the first and third parts
  // both end in byte 2, and that case is expected to fail as a duplicate.
  auto mk = [](std::vector<uint8_t> v) { return common::SecretBytes(std::span<const uint8_t>(v)); };
  struct Case {
    std::vector<common::SecretBytes> shares;
    std::string want;
  } cases[] = {
      {{}, "less than two parts cannot be used to reconstruct the secret"},
      {{mk({1, 2})}, "less than two parts cannot be used to reconstruct the secret"},
      {{mk({1}), mk({2})}, "parts must be at least two bytes"},
      {{mk({1, 2}), mk({1, 2, 3})}, "all parts must be the same length"},
      {{mk({1, 2}), mk({3, 4}), mk({5, 2})}, "duplicate part detected"},
  };
  for (const auto& c : cases) {
    auto r = Combine(c.shares);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(ShamirTest, KnownAnswerShares) {
  // NIRV_TEST_DATA_DIR must be defined by the build. The file must exist and be non-empty, so a
  // missing or empty file fails the test instead of letting it pass with no checks.
  std::ifstream in(std::string(NIRV_TEST_DATA_DIR) + "/shamir/vectors.json");
  ASSERT_TRUE(in);
  auto doc = nlohmann::json::parse(in);
  ASSERT_FALSE(doc.empty());
  for (const auto& c : doc) {
    auto secret = crypto::HexDecode(c["secret_hex"].get<std::string>());
    ASSERT_TRUE(secret);
    std::vector<common::SecretBytes> shares;
    for (const auto& h : c["shares_hex"]) {
      auto raw = crypto::HexDecode(h.get<std::string>());
      ASSERT_TRUE(raw);
      shares.emplace_back(std::span<const uint8_t>(*raw));
    }
    const size_t t = c["threshold"].get<size_t>();
    // Any t consecutive shares and the whole set rebuild the secret.
    for (size_t start = 0; start + t <= shares.size(); start++) {
      auto r = Combine(std::span<const common::SecretBytes>(shares).subspan(start, t));
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(ToVec(*r), *secret);
    }
    auto all = Combine(shares);
    ASSERT_TRUE(all);
    EXPECT_EQ(ToVec(*all), *secret);
  }
}

// Calls fn with every k-subset of 0..n-1.
template <typename Fn>
void ForEachSubset(int n, int k, Fn fn) {
  // The loop walks all 2^n masks and keeps those with k bits set, so n must stay below 32. For n =
  // 9 that is 512 masks.
  for (unsigned mask = 0; mask < (1u << n); mask++) {
    if (__builtin_popcount(mask) != k) continue;
    std::vector<int> idx;
    for (int i = 0; i < n; i++) {
      if (mask & (1u << i)) idx.push_back(i);
    }
    fn(idx);
  }
}

TEST(ShamirTest, EveryFiveOrMoreOfNineRebuildAndFourDoNot) {
  auto secret = Bytes(kMnemonic);
  auto shares = Split(secret, 9, 5);
  ASSERT_TRUE(shares);
  ASSERT_EQ(shares->size(), 9u);
  std::set<uint8_t> xs;
  // Each share must be one byte longer than the secret, and its last byte must be nonzero. The set
  // catches any repeat of that last byte among the nine shares.
  for (const auto& s : *shares) {
    ASSERT_EQ(s.size(), secret.size() + 1);
    EXPECT_NE(s[secret.size()], 0);
    xs.insert(s[secret.size()]);
  }
  EXPECT_EQ(xs.size(), 9u);
  int combos = 0;
  for (int k = 5; k <= 9; k++) {
    ForEachSubset(9, k, [&](const std::vector<int>& idx) {
      std::vector<common::SecretBytes> pick;
      for (int i : idx) pick.push_back((*shares)[static_cast<size_t>(i)]);
      auto r = Combine(pick);
      ASSERT_TRUE(r);
      EXPECT_EQ(ToVec(*r), secret);
      combos++;
    });
  }
  // These are C(9,5) through C(9,9), which add up to 256 subsets.
  EXPECT_EQ(combos, 126 + 84 + 36 + 9 + 1);
  // Four shares are below the threshold, yet Combine still succeeds. It just yields bytes that
  // differ from the secret.
  ForEachSubset(9, 4, [&](const std::vector<int>& idx) {
    std::vector<common::SecretBytes> pick;
    for (int i : idx) pick.push_back((*shares)[static_cast<size_t>(i)]);
    auto r = Combine(pick);
    ASSERT_TRUE(r);
    EXPECT_NE(ToVec(*r), secret);
  });
}

TEST(ShamirTest, OneByteSecretAndFreshRandomness) {
  auto one = Split(Bytes("k"), 3, 2);
  ASSERT_TRUE(one);
  for (const auto& s : *one) EXPECT_EQ(s.size(), 2u);
  // Shares 2 and 3 are used, leaving out the first one.
  auto r = Combine(std::span<const common::SecretBytes>(*one).subspan(1, 2));
  ASSERT_TRUE(r);
  EXPECT_EQ(ToVec(*r), Bytes("k"));

  auto a = Split(Bytes(kMnemonic), 9, 5);
  auto b = Split(Bytes(kMnemonic), 9, 5);
  ASSERT_TRUE(a && b);
  // Two splits of one secret must differ already in their first share. If the randomness repeated,
  // these would be equal.
  EXPECT_NE(ToVec((*a)[0]), ToVec((*b)[0]));
}

}  // namespace
}  // namespace shamir
