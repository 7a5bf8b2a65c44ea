/*
 * Turns the mnemonic words and server index into the server's two signing key pairs. One identity
 * seed is split in two: its first half is the only randomness the Dilithium key generation gets,
 * handed out through seedReader, and its second half is hashed with a label into the Ed25519 seed.
 * The pepper is passed through from core unchanged.
 */
#include "server/server_keys.h"

#include <algorithm>

#include "core/constants.h"
#include "core/derivations.h"
#include "core/identity.h"

namespace server {

common::Result<size_t> seedReader::Read(std::span<uint8_t> buf) {
  // Once off_ reaches the end, every further Read fails, so a key generation that asks for more
  // than the seed holds fails instead of reading other bytes.
  if (off_ >= seed_.size()) return common::Fail("EOF", common::ErrorCode::kEndOfStream);
  // Example: a 32-byte seed read through a 20-byte buffer gives 20 bytes, then 12, then end of
  // stream.
  const size_t n = std::min(buf.size(), seed_.size() - off_);
  std::copy_n(seed_.data() + off_, n, buf.data());
  off_ += n;
  return n;
}

common::Result<crypto::DilithiumKeyPair> generateDilithiumFromSeed(crypto::ByteView seed) {
  if (seed.size() < crypto::kDilithium5SeedSize) {
    return common::Fail("seed too short: need at least 32 bytes", common::ErrorCode::kInvalid);
  }
  // Only the first kDilithium5SeedSize bytes are handed out, so a longer seed gives the same key
  // pair as its prefix.
  seedReader reader(seed.first(crypto::kDilithium5SeedSize));
  auto pair =
      crypto::Dilithium5GenerateKey([&reader](std::span<uint8_t> buf) { return reader.Read(buf); });
  if (!pair) return common::FailWrap("Dilithium key generation failed", pair.error());
  return pair;
}

common::Result<ServerKeys> deriveServerKeysFromMnemonic(std::span<const std::string> words,
                                                        int server_index) {
  const common::SecretBytes seed = core::IdentitySeed(words, server_index);

  auto dilithium = generateDilithiumFromSeed(seed.span().first(32));
  if (!dilithium) return common::FailWrap("failed to generate Dilithium keys", dilithium.error());

  // The copy below reads seed bytes 32..63, so this relies on IdentitySeed returning at least 64
  // bytes.
  common::SecretBytes ed_input(32 + core::kEd25519SeedLabel.size());
  std::copy_n(seed.data() + 32, 32, ed_input.data());
  std::copy(core::kEd25519SeedLabel.begin(), core::kEd25519SeedLabel.end(), ed_input.data() + 32);
  auto ed_seed = crypto::Sha3_256(ed_input);
  auto ed = crypto::Ed25519FromSeed(ed_seed);
  // The hashed seed is wiped before the error check, so it is wiped on failure as well.
  common::SecureWipe(ed_seed.data(), ed_seed.size());
  if (!ed) return common::FailWrap("failed to generate Ed25519 keys", ed.error());

  ServerKeys keys;
  // Fingerprint and Pepper stay empty here for the caller to fill.
  keys.DilithiumPrivate = std::move(dilithium->private_key);
  keys.Ed25519Private = std::move(ed->private_key);
  keys.DilithiumPublic = std::move(dilithium->public_key);
  keys.Ed25519Public.assign(ed->public_key.begin(), ed->public_key.end());
  return keys;
}

common::Result<common::SecretBytes> deriveServerPepper(std::span<const std::string> words,
                                                       int server_index) {
  return core::DeriveServerPepper(words, server_index);
}

}  // namespace server
