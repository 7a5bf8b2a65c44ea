// CRYSTALS-Kyber-1024 key encapsulation as in round 3 of the NIST process
// (submission document version 3.02): k = 4, eta1 = eta2 = 2, du = 11,
// dv = 5. Encapsulation hashes its 32 random bytes before use, and the
// shared secret is SHAKE-256(K' || SHA3-256(ciphertext)); decapsulation
// rejects implicitly (a ciphertext that does not re-encrypt gives a secret
// derived from the key's z instead of an error). This is not ML-KEM
// (FIPS 203), whose hashing differs.
//
// Every function is pure and thread-safe. Work on the secret key or the
// encapsulated message runs without secret-dependent branches or table
// indices, and every secret intermediate is wiped before return.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "common/secret.h"
#include "crypto/crypto.h"

namespace crypto {

constexpr size_t kKyber1024PublicKeySize = 1568;
constexpr size_t kKyber1024SecretKeySize = 3168;
constexpr size_t kKyber1024CiphertextSize = 1568;
constexpr size_t kKyberSharedSecretSize = 32;
constexpr size_t kKyberSeedSize = 32;

struct KyberKeyPair {
  Bytes public_key;                // 1568 bytes: packed t || rho
  common::SecretBytes secret_key;  // 3168 bytes: packed s || public key || H(pk) || z
};

struct KyberEncapsulation {
  Bytes ciphertext;                   // 1568 bytes
  common::SecretBytes shared_secret;  // 32 bytes
};

// Key generation from its two 32-byte draws: d (the seed of the key pair)
// and z (the implicit-rejection secret). Inputs shorter than 32 bytes are a
// programming error and abort.
KyberKeyPair Kyber1024KeyPairFromSeeds(ByteView d32, ByteView z32);
// Key generation from the system's random source (d first, then z).
common::Result<KyberKeyPair> Kyber1024GenerateKey();

// Checks that a peer's public key has the Kyber-1024 form (its length; round
// 3 defines no other test).
common::Status Kyber1024CheckPublicKey(ByteView public_key);

// Encapsulation to public_key with the caller's 32 random bytes.
common::Result<KyberEncapsulation> Kyber1024EncapsulateWithSeed(ByteView public_key, ByteView m32);
// Encapsulation with 32 bytes from the system's random source.
common::Result<KyberEncapsulation> Kyber1024Encapsulate(ByteView public_key);

// The shared secret of ciphertext under secret_key. Fails only on wrong
// lengths; a ciphertext that was tampered with yields the implicit-rejection
// secret, indistinguishable from a real one to the caller.
common::Result<common::SecretBytes> Kyber1024Decapsulate(ByteView secret_key, ByteView ciphertext);

}  // namespace crypto
