/*
 * Checks the JSON form of a TPMKey: which keys appear and in what order, a round trip that loses
 * nothing with and without a PCR hash, which documents FromJSON rejects or accepts, and how
 * FindKey chooses among several keys of one type.
 */
#include "tpm/tpm_key.h"

#include <gtest/gtest.h>

#include <vector>

namespace tpm {
namespace {

TPMKey Sample(std::string type, std::vector<uint8_t> pcr) {
  return TPMKey{.EncryptedBlob = {1, 2, 3, 4, 5},
                .IV = std::vector<uint8_t>(12, 0xAB),
                .WrappedKey = {0xFF, 0x00, 0x7F},
                .PublicBlob = {0x00, 0x01},
                .KeyType = std::move(type),
                .PCRHash = std::move(pcr)};
}

TEST(TPMKeyTest, JsonFormInKeyOrder) {
  // An empty PCRHash leaves its key out, so the expected dump holds only the other five fields.
  auto j = ToJSON(Sample("master_mnemonic", {}));
  EXPECT_EQ(j.dump(),
            R"({"encrypted_blob":"AQIDBAU=","iv":"q6urq6urq6urq6ur","wrapped_key":"/wB/",)"
            R"("public_blob":"AAE=","key_type":"master_mnemonic"})");
  // A non-empty hash is written as the object's last value, after key_type.
  auto with_pcr = ToJSON(Sample("x", std::vector<uint8_t>(32, 0x11)));
  EXPECT_EQ(with_pcr.back(), "ERERERERERERERERERERERERERERERERERERERERERE=");
}

TEST(TPMKeyTest, RoundTripKeepsEveryField) {
  for (auto pcr : {std::vector<uint8_t>{}, std::vector<uint8_t>(32, 0x5A)}) {
    TPMKey k = Sample("master_mnemonic", pcr);
    auto back = FromJSON(nlohmann::json::parse(ToJSON(k).dump()));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, k);
  }
}

TEST(TPMKeyTest, FromJsonRejectsWrongTypes) {
  for (const char* doc : {R"([])", R"({"iv":5})", R"({"iv":"@@@@"})", R"({"key_type":1})"}) {
    EXPECT_FALSE(FromJSON(nlohmann::json::parse(doc))) << doc;
  }
  // A null value and an unknown key are both accepted, and every field stays at its default.
  auto empty = FromJSON(nlohmann::json::parse(R"({"iv":null,"other":1})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, TPMKey{});
}

TEST(TPMKeyTest, FindKeyTakesFirstOfType) {
  std::vector<TPMKey> keys = {Sample("other", {}), Sample("master_mnemonic", {9}),
                              Sample("master_mnemonic", {8})};
  // The second entry wins over the third, so the first match in vector order is returned.
  const TPMKey* k = FindKey(keys, kMasterMnemonicKeyType);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->PCRHash, std::vector<uint8_t>{9});
  EXPECT_EQ(FindKey(keys, "none"), nullptr);
}

}  // namespace
}  // namespace tpm
