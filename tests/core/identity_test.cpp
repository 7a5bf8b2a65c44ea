/*
 * Tests identity derivation from the fixed nine-word golden mnemonic. For every golden index it
 * checks the names, the identity string and both fingerprints. It checks how the forms relate at
 * 1000 and 999, and the word-count error with its whitespace handling. It also checks the username
 * helper, the key seed, and whether a mnemonic re-derives a recorded fingerprint. CreatedAt is the
 * only field not taken from the golden data.
 */
#include "core/identity.h"

#include <gtest/gtest.h>

#include <ctime>

#include "core/golden.h"
#include "core/mnemonic.h"
#include "crypto/crypto.h"

namespace core {
namespace {

using core_test::FixedWords;
using core_test::Golden;

TEST(Identity, GoldenUserAndServerForms) {
  const auto words = FixedWords();
  for (const auto& want : Golden("chain.json")["identities"]) {
    const int64_t index = want["identity_index"].get<int64_t>();
    SCOPED_TRACE(index);
    // CreatedAt comes from the clock, so it is bounded by readings taken before and after the call
    // instead of compared to a golden value.
    const int64_t before = std::time(nullptr);
    auto id = DeriveIdentityFromMnemonic(words, index);
    ASSERT_TRUE(id.has_value()) << id.error().Text();
    EXPECT_EQ(id->IdentityIndex, index);
    EXPECT_EQ(id->FirstName, want["first_name"].get<std::string>());
    EXPECT_EQ(id->LastName, want["last_name"].get<std::string>());
    EXPECT_EQ(id->FullName, want["full_name"].get<std::string>());
    EXPECT_EQ(id->UserIdentity, want["user_identity"].get<std::string>());
    EXPECT_EQ(id->Fingerprint, want["fingerprint"].get<std::string>());
    EXPECT_EQ(id->FullFP, want["full_fp"].get<std::string>());
    EXPECT_EQ(id->Mode, "zrk41");
    EXPECT_GE(id->CreatedAt, before);
    EXPECT_LE(id->CreatedAt, static_cast<int64_t>(std::time(nullptr)));
  }
}

TEST(Identity, FormRelations) {
  const auto words = FixedWords();
  auto server = DeriveIdentityFromMnemonic(words, 1000);
  auto user = DeriveIdentityFromMnemonic(words, 999);
  ASSERT_TRUE(server && user);
  // At 1000 the identity is the full name followed by ".kivo". At 999 it ends, after a colon, in
  // the fingerprint followed by ".kivo". In both forms the full fingerprint starts with the short
  // one and a dash.
  EXPECT_EQ(server->FullName + ".kivo", server->UserIdentity);
  EXPECT_TRUE(server->FullFP.starts_with(server->Fingerprint + "-"));
  EXPECT_TRUE(user->FullFP.starts_with(user->Fingerprint + "-"));
  const auto colon = user->UserIdentity.find(':');
  ASSERT_NE(colon, std::string::npos);
  EXPECT_EQ(user->UserIdentity.substr(colon + 1), user->Fingerprint + ".kivo");
  // The user identity holds no ASCII capitals, even though the first name it comes from starts
  // with one.
  for (char c : user->UserIdentity) EXPECT_FALSE(c >= 'A' && c <= 'Z');
  EXPECT_TRUE(user->FirstName[0] >= 'A' && user->FirstName[0] <= 'Z');
}

TEST(Identity, WordCountAndSplitting) {
  auto words = FixedWords();
  // Eight words, ten words and no words all give the same exact-count message.
  auto eight = std::vector<std::string>(words.begin(), words.end() - 1);
  auto ten = words;
  ten.push_back("legal");
  for (const auto& w : {eight, ten, std::vector<std::string>{}}) {
    auto id = DeriveIdentityFromMnemonic(w, 5);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().Text(), "identity mnemonic must be exactly 9 words");
  }
  // Words outside the list are accepted.
  std::vector<std::string> foreign(9, "Nirv");
  // Nine copies of a capitalised word that is not on the list still derive, whereas
  // ValidateMnemonic would refuse it.
  EXPECT_TRUE(DeriveIdentityFromMnemonic(foreign, 5).has_value());
  // Several blanks between words split to the same nine words.
  auto spaced = SplitMnemonic("  legal   winner thank year wave sausage worth\tuseful legal ");
  EXPECT_EQ(DeriveIdentityFromMnemonic(spaced, 5)->UserIdentity,
            Golden("chain.json")["identities"][1]["user_identity"].get<std::string>());
}

TEST(Identity, UsernameFromIndex) {
  const auto words = FixedWords();
  auto name = DeriveUsernameFromIndex(words, 5);
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, Golden("chain.json")["identities"][1]["user_identity"].get<std::string>());
  // The username helper passes the identity error on with a "failed to derive identity: " prefix.
  auto bad = DeriveUsernameFromIndex(std::vector<std::string>(3, "a"), 5);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "failed to derive identity: identity mnemonic must be exactly 9 words");
}

TEST(Identity, SeedIsTheKeySeed) {
  auto seed = IdentitySeed(FixedWords(), 1000);
  EXPECT_EQ(crypto::HexEncode(seed),
            Golden("chain.json")["server_keys"]["key_seed"].get<std::string>());
}

TEST(Identity, RestoredMnemonicMustMatchTheRecord) {
  const auto& chain = Golden("chain.json");
  const auto mnemonic = chain["mnemonic"].get<std::string>();
  const auto fingerprint = chain["identities"][0]["fingerprint"].get<std::string>();
  EXPECT_TRUE(CheckMnemonicFingerprint(mnemonic, 1000, fingerprint).has_value());

  // The message shows the index zero-padded to seven digits, so 1001 appears as 0001001.
  auto other_index = CheckMnemonicFingerprint(mnemonic, 1001, fingerprint);
  ASSERT_FALSE(other_index.has_value());
  EXPECT_EQ(other_index.error().Text(), "mnemonic does not re-derive the recorded fingerprint " +
                                            fingerprint + " for server index 0001001");

  // Only the last word is misspelled, and the check is that the error text does not echo it back.
  const std::string broken = "legal winner thank year wave sausage worth useful legall";
  auto malformed = CheckMnemonicFingerprint(broken, 1000, fingerprint);
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().Text().find("legall"), std::string::npos);
}

}  // namespace
}  // namespace core
