// The master mnemonic: nine fingerprint-list words derived from the master
// secret and an optional passphrase, the root of every key of one server.
//
// The derivation is deterministic (the same secret and passphrase give the
// same mnemonic on any machine), memory-hard (Argon2id, 256 MiB) and bound to
// the fixed labels of core/constants.h. docs/PROTOCOL.md describes each step.
//
// Secrets: the functions wipe every temporary that holds the secret, the
// passphrase, the stretched entropy or the mnemonic. Returned mnemonics and
// words are the caller's to wipe (common::SecureWipe).
//
// Thread safety: all functions are safe to call concurrently. The only shared
// state is the once-only word-list check behind EnsureWordlistLoaded.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/secret.h"
#include "crypto/crypto.h"

namespace core {

// At least 8 bytes (counted before normalisation) and not only ASCII digits.
common::Status ValidateSecret(std::string_view secret);

// Runs the word-list integrity check once per process and returns its
// outcome on every call.
common::Status EnsureWordlistLoaded();

// The master mnemonic of a secret and passphrase (may be empty).
common::Result<std::string> DeriveBaseIdentityMnemonic(std::string_view secret,
                                                       std::string_view passphrase);

// Checks the form of a stored or restored mnemonic: exactly nine words of the
// fingerprint list separated by single spaces, nothing before or after. The
// error never quotes the mnemonic.
common::Status ValidateMnemonic(std::string_view mnemonic);

// Splits a mnemonic at runs of ASCII white space, dropping empty pieces.
std::vector<std::string> SplitMnemonic(std::string_view mnemonic);
// Joins words with single spaces. The result holds the mnemonic: wipe it.
std::string JoinWords(std::span<const std::string> words);

// Steps of the derivation, exposed for tests and for clients that derive
// with another context, word count or index.
common::Result<std::string> DeriveMnemonicWithContext(std::string_view secret,
                                                      std::string_view passphrase, int word_count,
                                                      int index, std::string_view context_label);
common::Result<common::SecretBytes> DeriveDerivationSalt(std::string_view secret,
                                                         std::string_view passphrase,
                                                         int word_count, int index,
                                                         std::string_view context_label);
common::Result<common::SecretBytes> ExpandEntropy(std::string_view secret,
                                                  std::string_view passphrase,
                                                  crypto::ByteView derivation_salt, int word_count,
                                                  int index);
// iterations <= 0 returns the bytes unchanged; otherwise each round keeps the
// first min(32, input length) bytes of SHA-256(current || round as u32 BE).
common::SecretBytes StretchEntropy(crypto::ByteView entropy, int iterations);
// Word i is list[(u32 BE of bytes 4i..4i+3 XOR low 32 bits of i*0x9E3779B1)
// mod list size]. Fails on short entropy or an empty list.
common::Result<std::vector<std::string>> GenerateWordsFromEntropy(
    crypto::ByteView entropy, int word_count, std::span<const std::string> list);

}  // namespace core
