// One secret sealed by a TPM 2.0 device, as the bootstrap record keeps it in
// its "tpm_keys" list.
//
// As JSON a TPMKey is one object with the keys, in this order,
// "encrypted_blob", "iv", "wrapped_key", "public_blob", "key_type" and
// "pcr_hash" (left out when empty); byte fields are standard base64 with
// padding. The record has no operations of its own: sealing and unsealing
// fill and consume it.
//
// Thread safety: a plain value type.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tpm {

// Key type under which the master mnemonic is sealed.
inline constexpr std::string_view kMasterMnemonicKeyType = "master_mnemonic";

struct TPMKey {
  std::vector<uint8_t> EncryptedBlob;  // AES-256-GCM ciphertext followed by the 16-byte tag
  std::vector<uint8_t> IV;             // 12-byte GCM nonce
  std::vector<uint8_t> WrappedKey;     // TPM2B_PRIVATE contents, without the size field
  std::vector<uint8_t> PublicBlob;     // TPMT_PUBLIC in wire form, without a size field
  std::string KeyType;                 // what the sealed data is
  std::vector<uint8_t> PCRHash;        // SHA-256 over the selected PCRs; recorded only

  bool operator==(const TPMKey&) const = default;
};

// The JSON object of a key, members in the record's order.
nlohmann::ordered_json ToJSON(const TPMKey& key);

// Reads one key from a parsed JSON value. Unknown members are ignored and
// missing or null ones leave their field empty; a member of the wrong type or
// invalid base64 fails.
common::Result<TPMKey> FromJSON(const nlohmann::json& j);

// The first key of the given type, or nullptr.
const TPMKey* FindKey(std::span<const TPMKey> keys, std::string_view key_type);

}  // namespace tpm
