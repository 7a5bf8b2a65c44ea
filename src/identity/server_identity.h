// The running server's holder of its own identity.
//
// ServerIdentity keeps the public keys, the fingerprint and the record's
// times as plain fields, and the two private signing keys (Dilithium mode 5,
// 4864 bytes; Ed25519, 64 bytes) only in locked, canary-guarded buffers. The
// server start fills the public fields and moves the private keys in with the
// setters, which wipe the caller's copy; the periodic integrity check calls
// VerifyCanaries; shutdown calls ZeroPrivateKeys once. Nothing reads a
// private key back out.
//
// Ownership: the holder owns both buffers and is the only one that releases
// them; its destructor releases buffers that are still held.
//
// Thread safety: no lock of its own. The setters run before the periodic
// check starts and ZeroPrivateKeys after it has stopped; each buffer's own
// lock serialises a canary check against its release.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/secret.h"
#include "memsec/secure_memory.h"

namespace identity {

class ServerIdentity {
 public:
  ServerIdentity() = default;
  ~ServerIdentity();
  ServerIdentity(const ServerIdentity&) = delete;
  ServerIdentity& operator=(const ServerIdentity&) = delete;

  std::vector<uint8_t> DilithiumPublicKey;  // 2592 bytes
  std::vector<uint8_t> Ed25519PublicKey;    // 32 bytes
  std::string Fingerprint;
  std::chrono::system_clock::time_point CreatedAt;
  std::chrono::system_clock::time_point ExpiresAt;
  std::string RotatedFrom;  // never set in this system
  int Version = 0;

  // Copies the key into a new locked buffer, then overwrites every byte of
  // *key with zeros (its length stays). A null key changes nothing and
  // succeeds; an empty one fails ("... : invalid size: 0"). On failure the
  // slot keeps what it held and *key is left as it was.
  common::Status SetDilithiumPrivateKey(common::SecretBytes* key);
  common::Status SetEd25519PrivateKey(common::SecretBytes* key);

  // Checks the Dilithium buffer's canaries, then the Ed25519 buffer's; the
  // first damage found is returned as "Dilithium key: ..." or
  // "Ed25519 key: ...". Absent buffers count as intact.
  common::Status VerifyCanaries() const;

  // Checks, wipes and releases both buffers (Dilithium first) and leaves both
  // slots empty. Damage found first is logged, never returned. A second call
  // does nothing.
  void ZeroPrivateKeys();

  // Views of the held buffers, or null; for tests and diagnostics only.
  const memsec::SecureMemory* DilithiumPrivateKeyBuffer() const { return dilithium_.get(); }
  const memsec::SecureMemory* Ed25519PrivateKeyBuffer() const { return ed25519_.get(); }
  memsec::SecureMemory* MutableDilithiumPrivateKeyBufferForTesting() { return dilithium_.get(); }
  memsec::SecureMemory* MutableEd25519PrivateKeyBufferForTesting() { return ed25519_.get(); }

 private:
  std::unique_ptr<memsec::SecureMemory> dilithium_;  // null or locked, holds the key exactly
  std::unique_ptr<memsec::SecureMemory> ed25519_;    // null or locked, holds the key exactly
};

}  // namespace identity
