// CRYSTALS-Dilithium, security level 5 ("mode 5"), as in round 3 of the NIST
// process (round-3 algorithm document, version 3.1): SHAKE-based expansion and
// deterministic signing. Keys and signatures use the round-3 byte encodings,
// so they interoperate with other round-3 implementations of the same mode.
//
// All functions are pure and thread-safe. Secret intermediates are wiped
// before return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "common/error.h"
#include "common/secret.h"
#include "crypto/crypto.h"

namespace crypto {

constexpr size_t kDilithium5SeedSize = 32;
constexpr size_t kDilithium5PublicKeySize = 2592;
constexpr size_t kDilithium5PrivateKeySize = 4864;
constexpr size_t kDilithium5SignatureSize = 4595;

struct DilithiumKeyPair {
  Bytes public_key;                 // 2592 bytes: rho || packed t1
  common::SecretBytes private_key;  // 4864 bytes: rho || key || tr || s1 || s2 || t0
};

// The key pair that key generation derives from its 32 random bytes. Only the
// first 32 bytes of seed32 are used; a shorter seed is a programming error
// and aborts (callers that take seeds from outside check the length first).
DilithiumKeyPair Dilithium5KeyPairFromSeed(ByteView seed32);

// A byte source in the manner of a stream read: fills a prefix of the buffer
// and returns how many bytes it wrote; at the end of its data it returns 0 or
// an error.
using ByteSource = std::function<common::Result<size_t>(std::span<uint8_t>)>;

// Key generation drawing its randomness from `random`: reads exactly 32 bytes
// (calling it as often as needed, never asking for more than is still
// missing) and derives the key pair from them. A source that ends early gives
// "unexpected EOF" ("EOF" when it gave nothing); a source error is returned
// as it is.
common::Result<DilithiumKeyPair> Dilithium5GenerateKey(const ByteSource& random);

// Deterministic signature (4595 bytes) of message under a 4864-byte private
// key. Returns an empty vector when the private key has the wrong length.
Bytes Dilithium5Sign(ByteView private_key, ByteView message);

// True only for a 4595-byte signature of message under the 2592-byte key.
bool Dilithium5Verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace crypto
