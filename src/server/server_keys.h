// The server's signing key pairs and knock pepper, derived from the master
// mnemonic and the server index.
//
// Both key pairs (CRYSTALS-Dilithium mode 5 and Ed25519) come from one 64-byte
// key seed, SHA3-512 of "<nine words>|<server index>" (core::IdentitySeed, the
// same bytes the server identity's words are picked from): bytes 0..31 seed
// the Dilithium key generation, bytes 32..63 (with a label, through SHA3-256)
// are the Ed25519 seed. The pepper comes from core::DeriveServerPepper. All
// of it is deterministic: the same words and index give the same bytes.
//
// The server start derives these once, on a first run, stores them in the
// bootstrap record and moves the private parts into secure memory; private
// parts here are SecretBytes that wipe themselves.
//
// Thread safety: pure functions; seedReader is owned by one caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/secret.h"
#include "crypto/crypto.h"
#include "crypto/dilithium.h"

namespace server {

// The key material derived for one server index; fields in record order.
struct ServerKeys {
  common::SecretBytes DilithiumPrivate;  // 4864 bytes, packed round-3 encoding
  common::SecretBytes Ed25519Private;    // 64 bytes: seed || public key
  std::vector<uint8_t> DilithiumPublic;  // 2592 bytes: rho || packed t1
  std::vector<uint8_t> Ed25519Public;    // 32 bytes
  std::string Fingerprint;               // left empty by the derivation
  common::SecretBytes Pepper;            // left empty by the derivation
};

// Hands out a fixed seed to a key generation that reads its randomness from
// a byte source: each Read copies as much of the rest as fits, and once all
// bytes are handed out reports end of stream ("EOF", kEndOfStream).
class seedReader {
 public:
  explicit seedReader(crypto::ByteView seed) : seed_(seed) {}
  common::Result<size_t> Read(std::span<uint8_t> buf);
  size_t Offset() const { return off_; }

 private:
  common::SecretBytes seed_;  // the bytes to hand out
  size_t off_ = 0;            // how many have been handed out; <= seed_.size()
};

// The Dilithium mode 5 key pair whose key generation reads its 32 random
// bytes from a seedReader over `seed` (only the first 32 bytes are read).
// Fails with "seed too short: need at least 32 bytes" or "Dilithium key
// generation failed: %w".
common::Result<crypto::DilithiumKeyPair> generateDilithiumFromSeed(crypto::ByteView seed);

// Both key pairs of a server index ("failed to generate Dilithium keys: %w").
common::Result<ServerKeys> deriveServerKeysFromMnemonic(std::span<const std::string> words,
                                                        int server_index);

// The 32-byte knock pepper of a server index.
common::Result<common::SecretBytes> deriveServerPepper(std::span<const std::string> words,
                                                       int server_index);

}  // namespace server
