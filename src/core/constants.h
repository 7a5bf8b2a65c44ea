// Fixed texts mixed into the derivations of the master mnemonic, the server
// keys and pepper, the knock words, the session keys and the rekey exchange.
//
// Every client and key service that derives the same mnemonics, knock values
// and session keys must use exactly these bytes; docs/PROTOCOL.md publishes
// them. They are part of the derivation format: never change one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/crypto.h"

namespace core {

// --- Master mnemonic ---

// First field of the derivation-salt input.
inline constexpr std::string_view kFixedSalt = "ZRK-41-STABLE-KDF-PEPPERS";
// Context label of the master mnemonic (19 upper-case characters).
inline constexpr std::string_view kBaseIdentityContext = "ZRK41-BASE-IDENTITY";
// HKDF info of the salt step (21 bytes).
inline constexpr std::string_view kSaltLabel = "nirv/zrk41/kdf-salt/1";
// HKDF info of the expansion step (21 bytes, differs from kSaltLabel).
inline constexpr std::string_view kExpansionLabel = "nirv/zrk41/kdf-expand";
// Words of the master mnemonic and the index it is derived for.
inline constexpr int kMnemonicWordCount = 9;
inline constexpr int kMnemonicIndex = 0;
// Mixes the word position into each word pick.
inline constexpr uint32_t kWordPickMultiplier = 0x9E3779B1u;
// Memory-hard step of the master mnemonic: 8 passes, 256 MiB, 4 lanes.
inline constexpr crypto::Argon2Params kMnemonicArgon2{8, 262144, 4};
inline constexpr size_t kMnemonicArgon2Output = 64;
inline constexpr size_t kMinSecretBytes = 8;

// --- Identities ---

inline constexpr std::string_view kIdentitySuffix = ".kivo";
inline constexpr std::string_view kModeZrk41 = "zrk41";
// Indices at or above this take the server (machine-like) form.
inline constexpr int64_t kServerIndexMin = 1000;

// --- Server keys and knock pepper ---

// Appended to bytes 32..63 of the key seed before SHA3-256 (7 bytes).
inline constexpr std::string_view kEd25519SeedLabel = "ed25519";
// Argon2id salt of the pepper: 14-byte prefix + server index as "%07d".
inline constexpr char kPepperSaltFormat[] = "nirv-pep-salt-%07d";
// Appended to the pepper's Argon2id output before SHA3-512: 14-byte prefix +
// server index as "%d".
inline constexpr char kPepperLabelFormat[] = "nirv-pep-info-%d";
// Pepper step: 1 pass, 64 MiB, 4 lanes, 64-byte output; pepper is 32 bytes.
inline constexpr crypto::Argon2Params kPepperArgon2{1, 65536, 4};
inline constexpr size_t kPepperArgon2Output = 64;
inline constexpr size_t kPepperSize = 32;

// --- Knock words and values ---

// Argon2id salt of the knock words (27-character template, 29-byte salt):
// server index as "%07d", then user index as "%03d".
inline constexpr char kKnockSaltFormat[] = "nirv-knock-word-s%07d-u%03d";
inline constexpr crypto::Argon2Params kKnockArgon2{1, 65536, 4};
inline constexpr size_t kKnockArgon2Output = 64;
// Knock values a client sends, one per word.
inline constexpr size_t kKnockWordCount = 12;

// --- Session keys ---

// Argon2id salt of the two direction keys (22-character template, 24-byte
// salt): server index as "%07d", then user index as "%03d".
inline constexpr char kSessionSaltFormat[] = "nirv-session-%07d-%03d";
inline constexpr crypto::Argon2Params kSessionArgon2{1, 65536, 4};
inline constexpr size_t kSessionKeySize = 32;

// --- Rekey exchange ---

// HKDF-SHA3-512 info labels of the rekey key schedule (13 and 20 bytes):
// the first expansion yields the two record keys, the second the two
// stream keys.
inline constexpr std::string_view kRekeyRecordLabel = "rekey-records";
inline constexpr std::string_view kRekeyStreamLabel = "rekey-stream-keys/v1";
static_assert(kRekeyRecordLabel.size() == 13 && kRekeyStreamLabel.size() == 20);

}  // namespace core
