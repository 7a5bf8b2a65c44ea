// Thin wrappers over OpenSSL 3.0 (EVP) and libargon2: the one place the
// daemon calls a cryptographic library. Every function is thread-safe and
// returns a Result; a failure inside the library is reported as an Error,
// never thrown. Buffers that hold secrets are common::SecretBytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/secret.h"

namespace crypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Views of text as bytes, for hashing strings without copies.
inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Hashes (FIPS 180-4, FIPS 202).
std::array<uint8_t, 32> Sha256(ByteView data);
std::array<uint8_t, 32> Sha3_256(ByteView data);
std::array<uint8_t, 64> Sha3_512(ByteView data);
// SHAKE128/256 with an output length of the caller's choice.
Bytes Shake128(ByteView data, size_t out_len);
Bytes Shake256(ByteView data, size_t out_len);

// HMAC (RFC 2104 / 4231).
std::array<uint8_t, 32> HmacSha256(ByteView key, ByteView data);
std::array<uint8_t, 32> HmacSha3_256(ByteView key, ByteView data);

// HKDF extract-and-expand (RFC 5869). An empty salt means HashLen zeros.
common::Result<common::SecretBytes> HkdfSha256(ByteView ikm, ByteView salt, ByteView info,
                                               size_t out_len);
common::Result<common::SecretBytes> HkdfSha3_512(ByteView ikm, ByteView salt, ByteView info,
                                                 size_t out_len);

// Argon2id, version 0x13 (RFC 9106). memory_kib is the memory cost in KiB.
struct Argon2Params {
  uint32_t time_cost;
  uint32_t memory_kib;
  uint32_t lanes;
};
// All lanes are computed on the calling thread, one after another: the
// output depends on the lane count alone, and libargon2's own worker threads
// are unsafe where a thread limit can refuse one (it then returns while the
// threads it did start go on using the memory it frees). So a call starts no
// thread, and a failure, memory that cannot be had included, is an Error that
// costs the caller nothing else. Memory comes from the scratch pool below.
common::Result<common::SecretBytes> Argon2id(ByteView password, ByteView salt,
                                             const Argon2Params& params, size_t out_len);

// Scratch memory of Argon2id. A fresh mapping must be faulted in page by
// page, which can cost more than the hash itself, so up to `count` idle areas
// of exactly `bytes` bytes are kept for later calls; areas of other sizes, or
// beyond the count, are unmapped when their call ends. libargon2 wipes an
// area before it comes back. Kept areas stay resident and are left out of
// core dumps. The default keeps none. Thread-safe.
void SetArgon2ScratchRetention(size_t count, size_t bytes);
// Idle areas kept now (tests).
size_t Argon2ScratchIdleForTesting();

// ChaCha20-Poly1305 (RFC 8439): 32-byte key, 12-byte nonce, 16-byte tag
// appended to the ciphertext.
constexpr size_t kAeadKeySize = 32;
constexpr size_t kAeadNonceSize = 12;
constexpr size_t kAeadTagSize = 16;
common::Result<Bytes> ChaCha20Poly1305Seal(ByteView key, ByteView nonce, ByteView plaintext,
                                           ByteView aad);
// Fails (without detail) when the tag does not verify.
common::Result<Bytes> ChaCha20Poly1305Open(ByteView key, ByteView nonce, ByteView ciphertext,
                                           ByteView aad);

// One direction's ChaCha20-Poly1305 state for many messages under one key:
// the key schedule is set up once and each message re-initialises only the
// nonce, so sealing a small frame costs no context set-up and no allocation.
// Output goes into caller-owned buffers; `out` may be the input itself (in
// place) but must not overlap it otherwise. Same bytes as
// ChaCha20Poly1305Seal/Open. Not thread-safe: its owner serialises calls.
// Never seal two messages under one nonce: the owner's counter guarantees it.
class AeadContext {
 public:
  AeadContext();
  ~AeadContext();
  AeadContext(const AeadContext&) = delete;
  AeadContext& operator=(const AeadContext&) = delete;

  // Keys (or re-keys) the context; the key must be kAeadKeySize bytes.
  common::Status SetKey(ByteView key);
  // Forgets the key: later calls fail until SetKey.
  void Clear();
  bool HasKey() const { return keyed_; }

  // Writes plaintext.size() + kAeadTagSize bytes to out.
  common::Status Seal(ByteView nonce, ByteView aad, ByteView plaintext, std::span<uint8_t> out);
  // Writes sealed.size() - kAeadTagSize bytes to out; fails when the tag
  // does not verify (out is wiped then).
  common::Status Open(ByteView nonce, ByteView aad, ByteView sealed, std::span<uint8_t> out);

 private:
  void* enc_;           // EVP_CIPHER_CTX, keyed for sealing
  void* dec_;           // EVP_CIPHER_CTX, keyed for opening
  bool keyed_ = false;  // SetKey succeeded and Clear has not run since
};

// AES-256-GCM with a 12-byte IV and a 16-byte tag appended to the ciphertext.
common::Result<Bytes> Aes256GcmSeal(ByteView key, ByteView iv, ByteView plaintext, ByteView aad);
common::Result<Bytes> Aes256GcmOpen(ByteView key, ByteView iv, ByteView ciphertext, ByteView aad);

// Ed25519 (RFC 8032) from a 32-byte seed. The private key in the 64-byte
// form is seed || public key.
struct Ed25519KeyPair {
  std::array<uint8_t, 32> public_key;
  common::SecretBytes private_key;  // 64 bytes: seed || public key
};
common::Result<Ed25519KeyPair> Ed25519FromSeed(ByteView seed32);
common::Result<Bytes> Ed25519Sign(ByteView seed32, ByteView message);
bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature);

// X25519 (RFC 7748).
common::Result<std::array<uint8_t, 32>> X25519(ByteView scalar32, ByteView point32);
common::Result<std::array<uint8_t, 32>> X25519PublicKey(ByteView scalar32);

// Cryptographically secure random bytes.
common::Status RandomBytes(std::span<uint8_t> out);

// Constant-time comparison; false when the lengths differ.
bool ConstantTimeEqual(ByteView a, ByteView b);

// Lowercase hexadecimal and standard base64 (RFC 4648, with padding).
std::string HexEncode(ByteView data);
common::Result<Bytes> HexDecode(std::string_view hex);
std::string Base64Encode(ByteView data);
common::Result<Bytes> Base64Decode(std::string_view text);

}  // namespace crypto
