// Derivations that the server and every client compute identically: the
// knock words and values of the knock port and the two direction keys of
// the main port. Each is a pure function of the master mnemonic's words, the
// server index and the user index; docs/PROTOCOL.md ("Key derivation")
// gives every step for client authors.
//
// Indices are formatted with "%07d" (server) and "%03d" (user); values
// outside 1000..9999999 and 1..999 still derive, but with salts of another
// length than a client expects.
//
// Secrets: returned words and keys are the caller's to wipe (knock words via
// common::SecureWipe; keys are SecretBytes). Temporaries are wiped here.
//
// Thread safety: pure functions; safe to call concurrently. Each Argon2id
// call takes 64 MiB of memory while it runs and starts no thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/secret.h"
#include "core/constants.h"
#include "crypto/crypto.h"

namespace core {

// The server's 32-byte knock pepper (the HMAC key of the knock values):
// SHA3-512(Argon2id(joined words, pepper salt) || pepper label)[0..31].
common::Result<common::SecretBytes> DeriveServerPepper(std::span<const std::string> words,
                                                       int server_index);

// The knock words of a user: Argon2id of the joined mnemonic words (an empty
// sequence gives an empty password) under the knock salt, then word i =
// fingerprint list[u32 BE of SHA3-512(key || decimal i)[0..3] mod 2048].
common::Result<std::vector<std::string>> DeriveKnockWords(std::span<const std::string> words,
                                                          int server_index, int user_index,
                                                          size_t count = kKnockWordCount);

// Scratch memory of one knock-word or session-key derivation (both have the
// same Argon2id memory cost, a multiple of the 4 lanes' block groups): what a
// derivation slot keeps for its next run.
inline constexpr size_t kDerivationScratchBytes = size_t{kSessionArgon2.memory_kib} * 1024;
static_assert(kKnockArgon2.memory_kib == kSessionArgon2.memory_kib);

// The knock value a client sends for one word: lowercase hex (64 characters)
// of HMAC-SHA256 keyed with the 32-byte pepper over the word's bytes.
std::string KnockValue(crypto::ByteView pepper, std::string_view word);

// The two main-port direction keys of a user.
struct SessionKeys {
  common::SecretBytes client_to_server;  // 32 bytes: Argon2id output bytes 0..31
  common::SecretBytes server_to_client;  // 32 bytes: Argon2id output bytes 32..63
};
common::Result<SessionKeys> DeriveSessionKeys(std::span<const std::string> words, int server_index,
                                              int user_index);

}  // namespace core
