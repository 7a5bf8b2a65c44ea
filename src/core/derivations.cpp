/*
 * Derives the knock pepper, knock words, knock values and the two session keys from the mnemonic
 * words joined by single spaces. Each secret derivation runs one Argon2id stretch under a salt
 * built from the formatted indices, then hashes the result (pepper, each knock word) or splits it
 * (session keys). KnockValue keys HMAC-SHA256 with the pepper. The joined password and each digest
 * are wiped once used, and the functions share no state.
 */
#include "core/derivations.h"

#include <algorithm>

#include "common/gofmt.h"
#include "core/mnemonic.h"
#include "wordlists/wordlists.h"

namespace core {

common::Result<common::SecretBytes> DeriveServerPepper(std::span<const std::string> words,
                                                       int server_index) {
  // The salt pads the index to seven digits but the label does not: server 1234 gives salt
  // "nirv-pep-salt-0001234" and label "nirv-pep-info-1234".
  const std::string salt = common::Sprintf(kPepperSaltFormat, server_index);
  const std::string label = common::Sprintf(kPepperLabelFormat, server_index);
  std::string password = JoinWords(words);
  auto stretched = crypto::Argon2id(crypto::AsBytes(password), crypto::AsBytes(salt), kPepperArgon2,
                                    kPepperArgon2Output);
  // Wiped before the error check, so the password is cleared on the failure path too.
  common::SecureWipe(password);
  if (!stretched) return common::FailWrap("pepper derivation failed", stretched.error());
  // The 64 stretched bytes and the label are hashed back to back with no separator, and only the
  // first 32 digest bytes are kept.
  common::SecretBytes input(stretched->size() + label.size());
  std::copy(stretched->span().begin(), stretched->span().end(), input.data());
  std::copy(label.begin(), label.end(), input.data() + stretched->size());
  auto digest = crypto::Sha3_512(input);
  common::SecretBytes pepper(digest.data(), kPepperSize);
  common::SecureWipe(digest.data(), digest.size());
  return pepper;
}

common::Result<std::vector<std::string>> DeriveKnockWords(std::span<const std::string> words,
                                                          int server_index, int user_index,
                                                          size_t count) {
  const auto& list = wordlists::FingerprintWords();
  // Checked before Argon2id, so a missing list fails without the 64 MiB run.
  if (list.empty()) return common::Fail("wordlist not loaded");

  const std::string salt = common::Sprintf(kKnockSaltFormat, server_index, user_index);
  std::string password = JoinWords(words);
  auto key = crypto::Argon2id(crypto::AsBytes(password), crypto::AsBytes(salt), kKnockArgon2,
                              kKnockArgon2Output);
  common::SecureWipe(password);
  if (!key) return common::FailWrap("knock key derivation failed", key.error());

  std::vector<std::string> out;
  out.reserve(count);
  // The 24 spare bytes hold the decimal round number, at most 20 digits for a size_t. Each round
  // overwrites them and hashes only the key plus that many digits, so round 10 hashes key || "10".
  common::SecretBytes input(key->size() + 24);
  std::copy(key->span().begin(), key->span().end(), input.data());
  for (size_t i = 0; i < count; ++i) {
    const std::string index = std::to_string(i);
    std::copy(index.begin(), index.end(), input.data() + key->size());
    auto digest = crypto::Sha3_512(crypto::ByteView(input.data(), key->size() + index.size()));
    // Big-endian u32 of digest bytes 0..3: bytes 00 00 08 01 give 2049, which picks word 1 of a
    // 2048-word list.
    const uint32_t v = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) |
                       (uint32_t{digest[2]} << 8) | digest[3];
    common::SecureWipe(digest.data(), digest.size());
    out.push_back(list[v % list.size()]);
  }
  return out;
}

std::string KnockValue(crypto::ByteView pepper, std::string_view word) {
  auto mac = crypto::HmacSha256(pepper, crypto::AsBytes(word));
  std::string hex = crypto::HexEncode(mac);
  common::SecureWipe(mac.data(), mac.size());
  return hex;
}

common::Result<SessionKeys> DeriveSessionKeys(std::span<const std::string> words, int server_index,
                                              int user_index) {
  const std::string salt = common::Sprintf(kSessionSaltFormat, server_index, user_index);
  std::string password = JoinWords(words);
  // One 64-byte output is split: bytes 0..31 become client_to_server and 32..63 server_to_client.
  auto out = crypto::Argon2id(crypto::AsBytes(password), crypto::AsBytes(salt), kSessionArgon2,
                              2 * kSessionKeySize);
  common::SecureWipe(password);
  if (!out) return common::FailWrap("session key derivation failed", out.error());
  SessionKeys keys;
  keys.client_to_server = common::SecretBytes(out->data(), kSessionKeySize);
  keys.server_to_client = common::SecretBytes(out->data() + kSessionKeySize, kSessionKeySize);
  return keys;
}

}  // namespace core
