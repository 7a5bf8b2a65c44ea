/*
 * Checks the derivation constants and the derivation functions against fixed lengths and against
 * the golden chain.json vectors, all derived from the fixed mnemonic with 1000 (and 7 where a
 * second number is taken). The knock test reads the pepper from the golden file rather than
 * deriving it, so a wrong pepper fails only PepperMatchesGolden and not the knock words.
 * KnockValue is also pinned to a published HMAC vector that has nothing to do with the chain.
 */
#include "core/derivations.h"

#include <gtest/gtest.h>

#include "common/gofmt.h"
#include "core/golden.h"
#include "core/mnemonic.h"
#include "crypto/crypto.h"

namespace core {
namespace {

using core_test::FixedWords;
using core_test::Golden;

TEST(Derivations, ConstantsHaveTheirLengths) {
  EXPECT_EQ(kBaseIdentityContext.size(), 19u);
  EXPECT_EQ(kSaltLabel.size(), 21u);
  EXPECT_EQ(kExpansionLabel.size(), 21u);
  EXPECT_NE(kSaltLabel, kExpansionLabel);
  EXPECT_EQ(kEd25519SeedLabel.size(), 7u);
  EXPECT_EQ(std::string_view(kPepperSaltFormat).size(), 18u);
  EXPECT_EQ(std::string_view(kPepperLabelFormat).size(), 16u);
  // The salt and label formats must already differ within their first 14 bytes.
  EXPECT_NE(std::string_view(kPepperSaltFormat).substr(0, 14),
            std::string_view(kPepperLabelFormat).substr(0, 14));
  EXPECT_EQ(std::string_view(kKnockSaltFormat).size(), 27u);
  EXPECT_EQ(std::string_view(kSessionSaltFormat).size(), 22u);
  // Filling in the numbers grows each format by two bytes: the knock format goes from 27 to 29
  // with 1000 and 7, and the session format from 22 to 24 with 9999999 and 999.
  EXPECT_EQ(common::Sprintf(kKnockSaltFormat, 1000, 7).size(), 29u);
  EXPECT_EQ(common::Sprintf(kSessionSaltFormat, 9999999, 999).size(), 24u);
  // The salt format zero-pads the number to seven digits (1000 becomes 0001000), while the label
  // format prints it as is.
  EXPECT_EQ(common::Sprintf(kPepperSaltFormat, 1000), "nirv-pep-salt-0001000");
  EXPECT_EQ(common::Sprintf(kPepperLabelFormat, 1000), "nirv-pep-info-1000");
}

TEST(Derivations, KnockWordsAndValuesMatchGolden) {
  const auto& chain = Golden("chain.json");
  // The second argument, 7, is the same value the session keys test uses.
  auto words = DeriveKnockWords(FixedWords(), 1000, 7);
  ASSERT_TRUE(words.has_value()) << words.error().Text();
  ASSERT_EQ(words->size(), 12u);
  auto pepper = crypto::HexDecode(chain["pepper"].get<std::string>());
  ASSERT_TRUE(pepper.has_value());
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ((*words)[i], chain["knock_words"][i].get<std::string>()) << i;
    EXPECT_EQ(KnockValue(*pepper, (*words)[i]), chain["knock_values"][i].get<std::string>()) << i;
  }
}

TEST(Derivations, PepperMatchesGolden) {
  auto pepper = DeriveServerPepper(FixedWords(), 1000);
  ASSERT_TRUE(pepper.has_value()) << pepper.error().Text();
  EXPECT_EQ(crypto::HexEncode(*pepper), Golden("chain.json")["pepper"].get<std::string>());
}

TEST(Derivations, SessionKeysMatchGolden) {
  const auto& want = Golden("chain.json")["session_keys"];
  auto keys = DeriveSessionKeys(FixedWords(), 1000, 7);
  ASSERT_TRUE(keys.has_value()) << keys.error().Text();
  EXPECT_EQ(crypto::HexEncode(keys->client_to_server), want["client_to_server"].get<std::string>());
  EXPECT_EQ(crypto::HexEncode(keys->server_to_client), want["server_to_client"].get<std::string>());
}

// Matching RFC 4231 case 2 shows that KnockValue is HMAC-SHA-256 keyed by its first argument and
// returned as lowercase hex.
TEST(Derivations, KnockValueIsRfc4231Hmac) {
  // RFC 4231 test case 2: key "Jefe", data "what do ya want for nothing?".
  EXPECT_EQ(KnockValue(crypto::AsBytes("Jefe"), "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace core
