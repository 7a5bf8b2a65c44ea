/*
 * Converts sealed-key records between TPMKey and JSON, and picks one out of a list by type. ToJSON
 * base64-encodes each byte field in the record's member order. FromJSON sends every byte member
 * through ReadBytes, which treats absent and null as empty, and then reads key_type under the same
 * rule. FindKey is a linear scan.
 */
#include "tpm/tpm_key.h"

#include "crypto/crypto.h"

namespace tpm {
namespace {

// An absent or null member returns success and leaves out as it was, which is empty for a freshly
// built TPMKey. Any error text names the member.
common::Status ReadBytes(const nlohmann::json& j, const char* key, std::vector<uint8_t>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return common::Fail(std::string("tpm key field ") + key + " is not a string",
                        common::ErrorCode::kInvalid);
  }
  auto raw = crypto::Base64Decode(it->get_ref<const std::string&>());
  if (!raw) {
    return common::FailWrap(std::string("tpm key field ") + key, raw.error());
  }
  out = std::move(*raw);
  return {};
}

}  // namespace

nlohmann::ordered_json ToJSON(const TPMKey& key) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["encrypted_blob"] = crypto::Base64Encode(key.EncryptedBlob);
  j["iv"] = crypto::Base64Encode(key.IV);
  j["wrapped_key"] = crypto::Base64Encode(key.WrappedKey);
  j["public_blob"] = crypto::Base64Encode(key.PublicBlob);
  j["key_type"] = key.KeyType;
  // Only pcr_hash is left out when empty. Reading the object back leaves PCRHash empty, so a round
  // trip keeps the record equal.
  if (!key.PCRHash.empty()) j["pcr_hash"] = crypto::Base64Encode(key.PCRHash);
  return j;
}

common::Result<TPMKey> FromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return common::Fail("tpm key is not an object", common::ErrorCode::kInvalid);
  TPMKey key;
  // Each member name is paired with the field it fills. The first failure returns at once, and the
  // partly filled local key is discarded.
  for (auto [name, field] :
       {std::pair{"encrypted_blob", &key.EncryptedBlob}, std::pair{"iv", &key.IV},
        std::pair{"wrapped_key", &key.WrappedKey}, std::pair{"public_blob", &key.PublicBlob},
        std::pair{"pcr_hash", &key.PCRHash}}) {
    if (auto st = ReadBytes(j, name, *field); !st) return common::Fail(st.error());
  }
  if (auto it = j.find("key_type"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) {
      return common::Fail("tpm key field key_type is not a string", common::ErrorCode::kInvalid);
    }
    key.KeyType = it->get<std::string>();
  }
  return key;
}

// When several keys share a type, the first one wins. The pointer refers into the caller's storage
// and is valid only while that storage lives.
const TPMKey* FindKey(std::span<const TPMKey> keys, std::string_view key_type) {
  for (const auto& k : keys) {
    if (k.KeyType == key_type) return &k;
  }
  return nullptr;
}

}  // namespace tpm
