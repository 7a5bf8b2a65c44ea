/*
 * Tests the mnemonic pipeline step by step: secret rules, NFKD normalisation, picking words from
 * entropy, entropy stretching and the derivation salt. It then checks whole mnemonics against the
 * mnemonics.json golden pairs, along with mnemonic validation and splitting. In the table-driven
 * tests an empty expected error means the input must pass. Several cases feed composed and
 * decomposed forms of the same text and expect the same result, which ties derivation to NFKD.
 */
#include "core/mnemonic.h"

#include <gtest/gtest.h>

#include <string>

#include "core/constants.h"
#include "core/golden.h"
#include "core/normalize.h"
#include "wordlists/wordlists.h"

namespace core {
namespace {

using core_test::Golden;

TEST(ValidateSecret, Rules) {
  const std::string kShort = "secret must be at least 8 characters";
  const std::string kDigits = "secret cannot be numbers only - please include letters or symbols";
  struct Case {
    std::string secret;
    std::string error;  // empty: passes
  };
  // Length is counted in bytes, not characters: four two-byte letters (8 bytes) pass and three (6
  // bytes) fail. The full-width digits are 12 bytes and are not treated as digits by the
  // digits-only rule. A trailing space or an undecodable byte is enough to pass that rule.
  const Case cases[] = {
      {"abcdefg", kShort},
      {"abcdefgh", ""},
      {"12345678", kDigits},
      {"1234567a", ""},
      {"12345678 ", ""},
      {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94", ""},  // full-width digits 1..4
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", ""},                  // four 2-byte letters: 8 bytes
      {"\xc3\xa9\xc3\xa9\xc3\xa9", kShort},                      // three: 6 bytes
      {"1234567\xff", ""},                                       // undecodable byte
      {"", kShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    auto st = ValidateSecret(c.secret);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

TEST(NormalizeNFKD, KnownFormsAndInvalidUtf8PassThrough) {
  struct Case {
    std::string in, want;
  };
  // Compatibility forms fold as well: ligature, circled and full-width characters become plain
  // letters and digits. As soon as any byte is invalid the whole input comes back unchanged, so
  // the é before a bad byte stays composed.
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xc3\xa9", "cafe\xcc\x81"},                   // é -> e + U+0301
      {"cafe\xcc\x81", "cafe\xcc\x81"},                  // already decomposed
      {"\xef\xac\x81", "fi"},                            // U+FB01 ligature
      {"\xe2\x91\xa0\xef\xbc\x92", "12"},                // circled 1, full-width 2
      {"\xc7\x84", "D\x5a\xcc\x8c"},                     // U+01C4 -> D Z U+030C
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL kept
      {"", ""},
      // Not valid UTF-8: returned byte for byte, the valid parts included.
      {"\xff\xfe"
       "abc",
       "\xff\xfe"
       "abc"},
      {"caf\xc3\xa9\xff", "caf\xc3\xa9\xff"},
      {"\xed\xa0\x80", "\xed\xa0\x80"},  // UTF-8 encoded surrogate
      {"\xc0\xaf", "\xc0\xaf"},          // overlong "/"
      {"caf\xc3", "caf\xc3"},            // truncated sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeNFKD(c.in), c.want) << c.in;
  }
}

TEST(MnemonicSteps, WordPicksAndTheirFailures) {
  const auto& list = wordlists::FingerprintWords();
  ASSERT_EQ(list.size(), 2048u);
  // All-zero entropy leaves only the position mix: word i = (i*0x9E3779B1 mod
  // 2^32) mod 2048, so 0 for i=0 and 0x1B1 = 433 for i=1.
  std::vector<uint8_t> zeros(8, 0);
  // Eight zero bytes give two words, four bytes per word, and the mix shown above alone decides
  // each pick.
  auto words = GenerateWordsFromEntropy(zeros, 2, list);
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ((*words)[0], list[0]);
  EXPECT_EQ((*words)[1], list[433]);
  // 0xFFFFFFFF ^ 0 = 4294967295 mod 2048 = 2047.
  std::vector<uint8_t> ones(4, 0xFF);
  EXPECT_EQ((*GenerateWordsFromEntropy(ones, 1, list))[0], list[2047]);

  // Nine words at four bytes each need 36 bytes, so 35 is refused with both counts in the message.
  std::vector<uint8_t> short_entropy(35, 1);
  auto too_short = GenerateWordsFromEntropy(short_entropy, 9, list);
  ASSERT_FALSE(too_short.has_value());
  EXPECT_EQ(too_short.error().Text(), "insufficient entropy: need 36 bytes, have 35");

  std::vector<std::string> empty;
  // The entropy is long enough here, so the only failure left is the empty list.
  auto no_list = GenerateWordsFromEntropy(std::vector<uint8_t>(36, 1), 9, empty);
  ASSERT_FALSE(no_list.has_value());
  EXPECT_EQ(no_list.error().Text(), "wordlist not loaded");
}

TEST(MnemonicSteps, StretchingKeepsAtMost32Bytes) {
  std::vector<uint8_t> in(64);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i);
  // Zero or negative rounds return the input unchanged at 64 bytes. Three rounds cut it to 32, and
  // a 16-byte input stays at 16, so the output is never longer than the input or than 32 bytes.
  auto same = StretchEntropy(in, 0);
  EXPECT_TRUE(std::equal(in.begin(), in.end(), same.data(), same.data() + same.size()));
  EXPECT_EQ(StretchEntropy(in, -2).size(), 64u);
  EXPECT_EQ(StretchEntropy(in, 3).size(), 32u);
  EXPECT_EQ(StretchEntropy(std::vector<uint8_t>(16, 7), 2).size(), 16u);
}

TEST(MnemonicSteps, DerivationSaltMatchesGoldenAndSeparatesFields) {
  // Every golden pair also carries the salt the independent implementation computed for it.
  for (const auto& v : Golden("mnemonics.json")["pairs"]) {
    auto salt =
        DeriveDerivationSalt(v["secret"].get<std::string>(), v["passphrase"].get<std::string>(), 9,
                             0, kBaseIdentityContext);
    ASSERT_TRUE(salt.has_value());
    EXPECT_EQ(crypto::HexEncode(*salt), v["derivation_salt"].get<std::string>());
  }
  // Moving letters from the passphrase to the secret keeps the Argon2id
  // password but must change the salt.
  auto a = DeriveDerivationSalt("abcdefgh", "ij", 9, 0, kBaseIdentityContext);
  auto b = DeriveDerivationSalt("abcdefghi", "j", 9, 0, kBaseIdentityContext);
  EXPECT_NE(crypto::HexEncode(*a), crypto::HexEncode(*b));
  // Composed and decomposed input give the same salt.
  auto composed = DeriveDerivationSalt("caf\xc3\xa9-secret", "", 9, 0, kBaseIdentityContext);
  auto decomposed = DeriveDerivationSalt("cafe\xcc\x81-secret", "", 9, 0, kBaseIdentityContext);
  EXPECT_EQ(crypto::HexEncode(*composed), crypto::HexEncode(*decomposed));
}

TEST(Mnemonic, GoldenPairs) {
  for (const auto& v : Golden("mnemonics.json")["pairs"]) {
    const auto secret = v["secret"].get<std::string>();
    SCOPED_TRACE(secret);
    // Each derived mnemonic must also pass ValidateMnemonic: single spaces, nine words, all of
    // them on the fingerprint list.
    auto m = DeriveBaseIdentityMnemonic(secret, v["passphrase"].get<std::string>());
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ(*m, v["mnemonic"].get<std::string>());
    EXPECT_TRUE(ValidateMnemonic(*m).has_value());
  }
}

TEST(Mnemonic, OtherContextCountAndIndexStretch) {
  const auto& v = Golden("mnemonics.json")["with_context"];
  // This golden entry sets its own word count, index and context, unlike the pairs, which use the
  // base context.
  auto m = DeriveMnemonicWithContext(v["secret"].get<std::string>(),
                                     v["passphrase"].get<std::string>(), v["word_count"].get<int>(),
                                     v["index"].get<int>(), v["context"].get<std::string>());
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(*m, v["mnemonic"].get<std::string>());
}

TEST(Mnemonic, DecomposedInputGivesTheSameMnemonic) {
  const auto& v = Golden("mnemonics.json")["pairs"][2];
  // The golden secret and passphrase in NFKD form already.
  auto m = DeriveBaseIdentityMnemonic(NormalizeNFKD(v["secret"].get<std::string>()),
                                      NormalizeNFKD(v["passphrase"].get<std::string>()));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, v["mnemonic"].get<std::string>());
}

TEST(Mnemonic, SecretRulesComeFirst) {
  // Both derivation entry points turn away a bad secret with ValidateSecret's message, unchanged.
  auto m = DeriveBaseIdentityMnemonic("short", "");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(), "secret must be at least 8 characters");
  auto d = DeriveMnemonicWithContext("99999999", "", 9, 0, kBaseIdentityContext);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), "secret cannot be numbers only - please include letters or symbols");
  // The wordlist still loads after the refused calls.
  EXPECT_TRUE(EnsureWordlistLoaded().has_value());
}

TEST(ValidateMnemonic, Forms) {
  const std::string good = "legal winner thank year wave sausage worth useful legal";
  struct Case {
    std::string text;
    std::string error;  // empty: valid
  };
  const std::string kSpaces = "mnemonic words must be separated by single spaces";
  // Any leading, trailing, doubled or tab separator, and the empty string, gives the spacing error
  // rather than a word count. After that the count is checked, then list membership, which is
  // case-sensitive and numbers words from 1.
  const Case cases[] = {
      {good, ""},
      {" " + good, kSpaces},
      {good + " ", kSpaces},
      {"legal  winner thank year wave sausage worth useful legal", kSpaces},
      {"legal\twinner thank year wave sausage worth useful legal", kSpaces},
      {"legal winner thank year wave sausage worth useful", "mnemonic must have 9 words, got 8"},
      {good + " legal", "mnemonic must have 9 words, got 10"},
      {"legal winner thank year Wave sausage worth useful legal",
       "mnemonic word 5 is not in the fingerprint list"},
      {"", kSpaces},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = ValidateMnemonic(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

TEST(SplitMnemonic, FieldsAndJoin) {
  // Splitting drops every run of whitespace, including the ends. Joining puts single spaces back,
  // and an empty list joins to an empty string.
  auto words = SplitMnemonic("  a\tb  c\n");
  EXPECT_EQ(words, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(JoinWords(words), "a b c");
  EXPECT_TRUE(SplitMnemonic(" \t ").empty());
  EXPECT_EQ(JoinWords({}), "");
}

}  // namespace
}  // namespace core
