// Identities derived on demand from the master mnemonic and an index.
//
// A user index (below 1000: users are 1..999) names a person-like identity
// ("jane.doe:word-word.kivo"); a server index (1000 and above) names a
// machine-like one made of fingerprint words. Nothing is stored: the same
// nine words and index always give the same identity (apart from
// created_at). The hash behind the picks, SHA3-512 of "<words>|<index>", is
// also the seed of the server keys (IdentitySeed).
//
// Thread safety: pure functions apart from the clock; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/secret.h"

namespace core {

// Always "zrk41" for identities derived here.
using Mode = std::string;

// Field names follow the record's JSON keys ("identity_index", "first_name",
// "last_name", "full_name", "user_identity", "fingerprint", "full_fp",
// "mode", "created_at"), in that order.
struct KIVOIdentity {
  int64_t IdentityIndex = 0;  // the index derived for
  std::string FirstName;      // name (user form) or "word-word" (server form)
  std::string LastName;       // name (user form) or "word-word" (server form)
  std::string FullName;       // FirstName "." LastName
  std::string UserIdentity;   // the identity string, ending in ".kivo"
  std::string Fingerprint;    // 2 (user) or 4 (server) words joined by "-"
  std::string FullFP;         // 5 (user) or 6 (server) words joined by "-"
  ::core::Mode Mode;          // "zrk41"
  int64_t CreatedAt = 0;      // Unix seconds when derived
};

// SHA3-512 of the words joined by single spaces, "|" and the index in
// decimal. Holds key material for server indices: the caller owns and wipes.
common::SecretBytes IdentitySeed(std::span<const std::string> words, int64_t index);

// Fails with "identity mnemonic must be exactly 9 words" unless nine words are
// given; the words themselves are not checked against the list. Fails with
// "wordlist not loaded" when a list it draws from is empty.
common::Result<KIVOIdentity> DeriveIdentityFromMnemonic(std::span<const std::string> words,
                                                        int64_t index);

// The user identity a user index is expected to present on the main port
// ("failed to derive identity: %w" on error).
common::Result<std::string> DeriveUsernameFromIndex(std::span<const std::string> words,
                                                    int64_t user_index);

// Start-up check for a mnemonic restored from shares or the TPM: it must be
// nine fingerprint-list words separated by single spaces and must re-derive
// the fingerprint recorded for the server index. Never quotes the mnemonic.
common::Status CheckMnemonicFingerprint(std::string_view mnemonic, int64_t server_index,
                                        std::string_view recorded_fingerprint);

}  // namespace core
