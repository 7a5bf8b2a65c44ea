/*
 * Wraps OpenSSL 3 and libargon2 in small functions that take byte views and return fixed arrays,
 * Results or Statuses. The hashes, XOFs and HMAC abort the process on any library failure. HKDF,
 * the AEADs, Argon2id, Ed25519 and X25519 return Fail instead. The one-shot AEAD calls build a
 * fresh cipher context for each message through AeadSeal and AeadOpen. AeadContext keys two
 * contexts once in SetKey and then changes only the nonce in each Seal or Open, so SetKey must
 * come before them and Clear takes the key away again. Argon2id gets its block memory from a
 * process-wide ScratchPool, which SetArgon2ScratchRetention tunes.
 */
#include "crypto/crypto.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/mman.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace crypto {
namespace {

using common::Fail;
using common::Result;
using common::SecretBytes;

// One owner per OpenSSL object; the deleters free (and, for cipher contexts,
// wipe) the key schedules they hold.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MacFree {
  void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Mac = std::unique_ptr<EVP_MAC, MacFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
using Kdf = std::unique_ptr<EVP_KDF, KdfFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// OpenSSL takes non-const pointers in OSSL_PARAM even for inputs.
void* Mutable(const void* p) { return const_cast<void*>(p); }

// Fixed-size digests. These cannot fail for valid algorithms short of memory
// exhaustion, which we treat as fatal like an allocation failure elsewhere.
template <size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, ByteView data) {
  // The output is zeroed first, and the returned length must equal N. A template size that does
  // not match the algorithm therefore aborts instead of returning a partly filled array:
  // Digest<64> with EVP_sha256 reports 32 bytes and aborts.
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    std::abort();
  }
  return out;
}

Bytes Xof(const EVP_MD* md, ByteView data, size_t out_len) {
  Bytes out(out_len);
  // A zero length returns an empty vector before OpenSSL is touched. Any other length is squeezed
  // in one final call, so Shake256(data, 64) returns exactly 64 bytes.
  if (out_len == 0) return out;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) != 1) {
    std::abort();
  }
  return out;
}

std::array<uint8_t, 32> Hmac(const char* digest, ByteView key, ByteView data) {
  std::array<uint8_t, 32> out{};
  // HMAC is fetched on every call. A failed fetch leaves ctx null, and the check below turns that
  // into an abort along with every other failure.
  Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  MacCtx ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  // The digest is named by string; a length of 0 lets OpenSSL measure the string itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end()};
  // A zero-length key is legal for HMAC; OpenSSL wants a non-null pointer.
  static const uint8_t kEmpty = 0;
  const uint8_t* key_ptr = key.empty() ? &kEmpty : key.data();
  size_t len = 0;
  // The output is fixed at 32 bytes, so only digests with a 32-byte result pass the len check;
  // SHA256 and SHA3-256 both do.
  if (!ctx || EVP_MAC_init(ctx.get(), key_ptr, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    std::abort();
  }
  return out;
}

Result<SecretBytes> Hkdf(const char* digest, ByteView ikm, ByteView salt, ByteView info,
                         size_t out_len) {
  // Only a zero output length is reported as kInvalid. A missing algorithm, a context that cannot
  // be allocated and a failed derivation all return plain failures.
  if (out_len == 0) return Fail("hkdf: zero output length", common::ErrorCode::kInvalid);
  Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return Fail("hkdf: not available");
  KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return Fail("hkdf: out of memory");
  static const uint8_t kEmpty = 0;
  // There are five slots: digest, key, optional salt, optional info and the end marker. n counts
  // the slots filled, so the end marker sits right after the last one used.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] =
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0);
  // An empty ikm is passed as a pointer to kEmpty with size 0, the same way Hmac passes an empty
  // key.
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, Mutable(ikm.empty() ? &kEmpty : ikm.data()), ikm.size());
  // No salt is the same as HashLen zero bytes: HMAC pads short keys with
  // zeros, so OpenSSL's empty default already gives the RFC 5869 behaviour.
  if (!salt.empty()) {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, Mutable(salt.data()), salt.size());
  }
  // Empty info is left out of the parameter list instead of being passed as a zero-length string.
  if (!info.empty()) {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, Mutable(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  // The output holds key material, so it is SecretBytes. On failure it is dropped and never
  // returned.
  SecretBytes out(out_len);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return Fail("hkdf: derivation failed");
  }
  return out;
}

// Shared AEAD code for ChaCha20-Poly1305 and AES-256-GCM: both take a 32-byte
// key, a 12-byte nonce and append a 16-byte tag.
Result<Bytes> AeadSeal(const EVP_CIPHER* cipher, const char* name, ByteView key, ByteView nonce,
                       ByteView plaintext, ByteView aad) {
  // Checks run in this order: key size, nonce size, then length limits. All of them are reported
  // as kInvalid before any OpenSSL object exists.
  if (key.size() != kAeadKeySize) {
    return Fail(std::string(name) + ": bad key size", common::ErrorCode::kInvalid);
  }
  if (nonce.size() != kAeadNonceSize) {
    return Fail(std::string(name) + ": bad nonce size", common::ErrorCode::kInvalid);
  }
  // The int casts below need these bounds. The plaintext limit leaves room for the tag, so the
  // size of out still fits in an int.
  if (plaintext.size() > static_cast<size_t>(INT_MAX) - kAeadTagSize ||
      aad.size() > static_cast<size_t>(INT_MAX)) {
    return Fail(std::string(name) + ": message too long", common::ErrorCode::kInvalid);
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size() + kAeadTagSize);
  int len = 0;
  int total = 0;
  // The cipher is chosen first and the IV length set before the key and nonce are installed,
  // because the nonce is read at the length set there.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return Fail(std::string(name) + ": init failed");
  }
  // AAD goes in with a null output buffer, which makes it authenticated-only input. Empty AAD
  // skips the call.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return Fail(std::string(name) + ": seal failed");
  }
  // An empty plaintext skips the update, so total stays 0 and Final writes at the start of out.
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1) {
      return Fail(std::string(name) + ": seal failed");
    }
    total = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) {
    return Fail(std::string(name) + ": seal failed");
  }
  total += len;
  // Ciphertext must be exactly as long as the plaintext so that the tag lands right after it. For
  // a 10-byte plaintext, out is 26 bytes: ciphertext in 0..9 and tag in 10..25.
  if (static_cast<size_t>(total) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize),
                          out.data() + total) != 1) {
    return Fail(std::string(name) + ": seal failed");
  }
  return out;
}

Result<Bytes> AeadOpen(const EVP_CIPHER* cipher, const char* name, ByteView key, ByteView nonce,
                       ByteView ciphertext, ByteView aad) {
  if (key.size() != kAeadKeySize) {
    return Fail(std::string(name) + ": bad key size", common::ErrorCode::kInvalid);
  }
  if (nonce.size() != kAeadNonceSize) {
    return Fail(std::string(name) + ": bad nonce size", common::ErrorCode::kInvalid);
  }
  // Input shorter than a tag is rejected as kInvalid. Input exactly one tag long opens to an empty
  // plaintext.
  if (ciphertext.size() < kAeadTagSize) {
    return Fail(std::string(name) + ": ciphertext too short", common::ErrorCode::kInvalid);
  }
  if (ciphertext.size() > static_cast<size_t>(INT_MAX) ||
      aad.size() > static_cast<size_t>(INT_MAX)) {
    return Fail(std::string(name) + ": message too long", common::ErrorCode::kInvalid);
  }
  // The last kAeadTagSize bytes are the tag. For a 26-byte input, body is 10 and the tag is bytes
  // 10..25.
  const size_t body = ciphertext.size() - kAeadTagSize;
  // The tag is copied because the control call takes a non-const pointer.
  std::array<uint8_t, kAeadTagSize> tag{};
  std::copy(ciphertext.begin() + static_cast<ptrdiff_t>(body), ciphertext.end(), tag.begin());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(body);
  int len = 0;
  int total = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return Fail(std::string(name) + ": init failed");
  }
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return Fail(std::string(name) + ": open failed");
  }
  // An empty body skips the decrypt update and leaves out empty. The tag is still checked below.
  if (body > 0) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), static_cast<int>(body)) !=
        1) {
      return Fail(std::string(name) + ": open failed");
    }
    total = len;
  }
  // The tag must be set before Final, which is where it is verified. Any earlier failure returns
  // before out has been written.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) {
    // Plaintext of a forged message must not leave this function.
    common::SecureWipe(out);
    return Fail(std::string(name) + ": message authentication failed");
  }
  return out;
}

}  // namespace

// Public one-line wrappers that pick the algorithm and fix the output size for the templates
// above.
std::array<uint8_t, 32> Sha256(ByteView data) { return Digest<32>(EVP_sha256(), data); }
std::array<uint8_t, 32> Sha3_256(ByteView data) { return Digest<32>(EVP_sha3_256(), data); }
std::array<uint8_t, 64> Sha3_512(ByteView data) { return Digest<64>(EVP_sha3_512(), data); }
Bytes Shake128(ByteView data, size_t out_len) { return Xof(EVP_shake128(), data, out_len); }
Bytes Shake256(ByteView data, size_t out_len) { return Xof(EVP_shake256(), data, out_len); }

std::array<uint8_t, 32> HmacSha256(ByteView key, ByteView data) {
  return Hmac("SHA256", key, data);
}
std::array<uint8_t, 32> HmacSha3_256(ByteView key, ByteView data) {
  return Hmac("SHA3-256", key, data);
}

Result<SecretBytes> HkdfSha256(ByteView ikm, ByteView salt, ByteView info, size_t out_len) {
  return Hkdf("SHA256", ikm, salt, info, out_len);
}
Result<SecretBytes> HkdfSha3_512(ByteView ikm, ByteView salt, ByteView info, size_t out_len) {
  return Hkdf("SHA3-512", ikm, salt, info, out_len);
}

namespace {

// The process's Argon2id scratch areas; see SetArgon2ScratchRetention.
// libargon2's allocation callbacks carry no context, hence one pool.
class ScratchPool {
 public:
  // A heap object reached through a function-local static: it is built once, even under concurrent
  // first calls, and it is never destroyed.
  static ScratchPool& Get() {
    static ScratchPool* pool = new ScratchPool();  // never destroyed: callers may outlive statics
    return *pool;
  }

  // Null when the memory cannot be had (libargon2 then reports it).
  uint8_t* Take(size_t bytes) {
    {
      std::lock_guard lock(mu_);
      // An area is reused only when the request has exactly the kept size and an idle area exists.
      // Before any retention is set, keep_bytes_ is 0 and idle_ is empty, so every request maps a
      // fresh area.
      if (bytes == keep_bytes_ && !idle_.empty()) {
        uint8_t* area = idle_.back();
        idle_.pop_back();
        return area;
      }
    }
    // Mapping happens outside the lock, so a slow mmap never blocks other threads that are taking
    // or giving areas.
    return Map(bytes);
  }

  // `area` has been wiped by libargon2.
  void Give(uint8_t* area, size_t bytes) {
    {
      std::lock_guard lock(mu_);
      // An area goes back to the idle list only if its size is the kept one and fewer than
      // keep_count_ are idle. Every other area is unmapped after the lock is released.
      if (bytes == keep_bytes_ && idle_.size() < keep_count_) {
        idle_.push_back(area);
        return;
      }
    }
    ::munmap(area, bytes);
  }

  void SetRetention(size_t count, size_t bytes) {
    std::vector<uint8_t*> drop;
    size_t drop_bytes = 0;
    {
      std::lock_guard lock(mu_);
      // A new size drops every idle area, since they all have the old size. The same size only
      // trims the list down to count. With three idle 64 MiB areas, SetRetention(1, 64 MiB) unmaps
      // two. SetRetention(2, another size) unmaps all three and keeps up to two of the new size as
      // they are given back.
      if (bytes != keep_bytes_) {
        drop.swap(idle_);
        drop_bytes = keep_bytes_;
      } else if (idle_.size() > count) {
        drop.assign(idle_.begin() + static_cast<std::ptrdiff_t>(count), idle_.end());
        idle_.resize(count);
        drop_bytes = keep_bytes_;
      }
      keep_count_ = count;
      keep_bytes_ = bytes;
    }
    // Unmapping happens after the lock is released. drop_bytes is the old keep_bytes_, the size
    // every dropped area was mapped with.
    for (uint8_t* area : drop) ::munmap(area, drop_bytes);
  }

  size_t Idle() {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  // A fresh area on a huge-page boundary with huge pages asked for: where
  // the kernel grants them, faulting 64 MiB in takes a few dozen faults
  // instead of sixteen thousand, so areas beyond the kept ones stay cheap.
  static uint8_t* Map(size_t bytes) {
    constexpr size_t kHugePage = size_t{2} << 20;
    constexpr size_t kPage = 4096;
    // The length is rounded up to whole 4 KiB pages: a request of 64 MiB plus 1 byte maps 64 MiB
    // plus 4096.
    const size_t len = (bytes + kPage - 1) & ~(kPage - 1);
    // One extra huge page is mapped, so a 2 MiB-aligned start with len bytes after it always lies
    // inside the mapping.
    const size_t span = len + kHugePage;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
    const size_t head = aligned - start;
    // The unused head and tail are unmapped. If raw starts 4 KiB past a 2 MiB boundary, head is 2
    // MiB minus 4 KiB and tail is 4 KiB. If raw is already aligned, head is 0 and the whole extra
    // huge page is the tail.
    const size_t tail = span - head - len;
    if (head > 0) ::munmap(raw, head);
    if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + len), tail);
    auto* area = reinterpret_cast<uint8_t*>(aligned);
    // Password-derived blocks: never in a core dump.
    (void)::madvise(area, len, MADV_DONTDUMP);
    (void)::madvise(area, len, MADV_HUGEPAGE);
    return area;
  }

  std::mutex mu_;
  // Only the two madvise hints' results are ignored; a refused hint leaves a usable area.
  std::vector<uint8_t*> idle_;  // each keep_bytes_ long, wiped, not in use
  size_t keep_count_ = 0;       // idle areas kept at most
  size_t keep_bytes_ = 0;       // the one size that is kept
};

// Has the signature of libargon2's allocation callback. A null area becomes
// ARGON2_MEMORY_ALLOCATION_ERROR, which libargon2 reports back as the failure.
int TakeScratch(uint8_t** memory, size_t bytes) {
  *memory = ScratchPool::Get().Take(bytes);
  return *memory != nullptr ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

// Has the signature of libargon2's free callback and returns the area to the pool, which keeps it
// or unmaps it.
void GiveScratch(uint8_t* memory, size_t bytes) { ScratchPool::Get().Give(memory, bytes); }

}  // namespace

// Tunes the process-wide pool: at most count idle areas, each exactly bytes long, are kept between
// Argon2id calls.
void SetArgon2ScratchRetention(size_t count, size_t bytes) {
  ScratchPool::Get().SetRetention(count, bytes);
}

size_t Argon2ScratchIdleForTesting() { return ScratchPool::Get().Idle(); }

Result<SecretBytes> Argon2id(ByteView password, ByteView salt, const Argon2Params& params,
                             size_t out_len) {
  // libargon2 takes uint32_t lengths. Larger inputs are rejected here instead of being truncated
  // by the casts below.
  if (password.size() > UINT32_MAX || salt.size() > UINT32_MAX || out_len > UINT32_MAX) {
    return Fail("argon2id: input too long", common::ErrorCode::kInvalid);
  }
  SecretBytes out(out_len);
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(out.size());
  // libargon2 reads these only; the casts drop a const its API lacks.
  ctx.pwd = const_cast<uint8_t*>(password.data());
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = const_cast<uint8_t*>(salt.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = params.time_cost;
  // memory_kib is in KiB, so a 256 MiB setting is 262144.
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.lanes;  // RFC 9106's p: part of the output
  ctx.threads = 1;           // not part of it: see the header
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = TakeScratch;
  ctx.free_cbk = GiveScratch;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // This call gets and releases its block memory through TakeScratch and GiveScratch. Any error
  // code is turned into a failure that carries libargon2's message.
  const int rc = argon2id_ctx(&ctx);
  if (rc != ARGON2_OK) {
    return Fail(std::string("argon2id: ") + argon2_error_message(rc));
  }
  return out;
}

// Ciphers fetched once per process. Passing OpenSSL 3's legacy
// EVP_chacha20_poly1305() makes every EncryptInit look the algorithm up in the
// provider store again, which costs more than sealing a small frame. Fetched
// objects are immutable and safe to share between threads.
const EVP_CIPHER* ChaCha20Poly1305Cipher() {
  // The fetch runs once, even with concurrent first callers, and the fetched cipher is never
  // freed. If the fetch fails, the legacy getter is used instead.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher != nullptr ? cipher : EVP_chacha20_poly1305();
}
const EVP_CIPHER* Aes256GcmCipher() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher != nullptr ? cipher : EVP_aes_256_gcm();
}

// The four public AEAD calls differ only in the cipher and the name used in errors. The AES "iv"
// is held to the same 12-byte size as the nonce.
Result<Bytes> ChaCha20Poly1305Seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
  return AeadSeal(ChaCha20Poly1305Cipher(), "chacha20-poly1305", key, nonce, plaintext, aad);
}
Result<Bytes> ChaCha20Poly1305Open(ByteView key, ByteView nonce, ByteView ciphertext,
                                   ByteView aad) {
  return AeadOpen(ChaCha20Poly1305Cipher(), "chacha20-poly1305", key, nonce, ciphertext, aad);
}
Result<Bytes> Aes256GcmSeal(ByteView key, ByteView iv, ByteView plaintext, ByteView aad) {
  return AeadSeal(Aes256GcmCipher(), "aes-256-gcm", key, iv, plaintext, aad);
}
Result<Bytes> Aes256GcmOpen(ByteView key, ByteView iv, ByteView ciphertext, ByteView aad) {
  return AeadOpen(Aes256GcmCipher(), "aes-256-gcm", key, iv, ciphertext, aad);
}

// --- AeadContext ---

AeadContext::AeadContext() : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {}

AeadContext::~AeadContext() {
  // EVP_CIPHER_CTX_free cleanses the key schedule.
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(enc_));
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(dec_));
}

// keyed_ is cleared first, so a failed SetKey leaves the object refusing Seal and Open instead of
// keeping the old key. Both contexts get the same key with no nonce; the nonce comes with each
// message.
common::Status AeadContext::SetKey(ByteView key) {
  keyed_ = false;
  auto* enc = static_cast<EVP_CIPHER_CTX*>(enc_);
  auto* dec = static_cast<EVP_CIPHER_CTX*>(dec_);
  if (key.size() != kAeadKeySize) {
    return Fail("chacha20-poly1305: bad key size", common::ErrorCode::kInvalid);
  }
  if (enc == nullptr || dec == nullptr ||
      EVP_EncryptInit_ex(enc, ChaCha20Poly1305Cipher(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(dec, ChaCha20Poly1305Cipher(), nullptr, key.data(), nullptr) != 1) {
    return Fail("chacha20-poly1305: init failed");
  }
  keyed_ = true;
  return {};
}

// Until SetKey succeeds again, Seal and Open fail with "no key".
void AeadContext::Clear() {
  keyed_ = false;
  // Resetting drops the key schedule (the provider cleanses it).
  if (enc_ != nullptr) EVP_CIPHER_CTX_reset(static_cast<EVP_CIPHER_CTX*>(enc_));
  if (dec_ != nullptr) EVP_CIPHER_CTX_reset(static_cast<EVP_CIPHER_CTX*>(dec_));
}

// out must hold plaintext plus a 16-byte tag. Ciphertext fills the front and the tag follows it: a
// 100-byte plaintext needs 116 bytes, ciphertext in 0..99 and tag in 100..115.
common::Status AeadContext::Seal(ByteView nonce, ByteView aad, ByteView plaintext,
                                 std::span<uint8_t> out) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(enc_);
  if (!keyed_) return Fail("chacha20-poly1305: no key");
  if (nonce.size() != kAeadNonceSize) {
    return Fail("chacha20-poly1305: bad nonce size", common::ErrorCode::kInvalid);
  }
  if (out.size() < plaintext.size() + kAeadTagSize ||
      plaintext.size() > static_cast<size_t>(INT_MAX) ||
      aad.size() > static_cast<size_t>(INT_MAX)) {
    return Fail("chacha20-poly1305: bad buffer size", common::ErrorCode::kInvalid);
  }
  int len = 0;
  // A null cipher and key keep the key schedule: only the nonce changes.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!plaintext.empty() && EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(),
                                               static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize),
                          out.data() + plaintext.size()) != 1) {
    return Fail("chacha20-poly1305: seal failed");
  }
  return {};
}

common::Status AeadContext::Open(ByteView nonce, ByteView aad, ByteView sealed,
                                 std::span<uint8_t> out) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(dec_);
  if (!keyed_) return Fail("chacha20-poly1305: no key");
  if (nonce.size() != kAeadNonceSize) {
    return Fail("chacha20-poly1305: bad nonce size", common::ErrorCode::kInvalid);
  }
  // The size is checked against the tag first, so the subtraction that follows cannot wrap. out
  // needs room for the body only.
  if (sealed.size() < kAeadTagSize || out.size() < sealed.size() - kAeadTagSize ||
      sealed.size() > static_cast<size_t>(INT_MAX) || aad.size() > static_cast<size_t>(INT_MAX)) {
    return Fail("chacha20-poly1305: bad buffer size", common::ErrorCode::kInvalid);
  }
  const size_t body = sealed.size() - kAeadTagSize;
  // The tag is copied first: opening in place overwrites nothing past the
  // body, but the control call takes a non-const pointer.
  std::array<uint8_t, kAeadTagSize> tag{};
  std::copy(sealed.begin() + static_cast<ptrdiff_t>(body), sealed.end(), tag.begin());
  int len = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (body > 0 &&
       EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(body)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize), tag.data()) !=
          1 ||
      EVP_DecryptFinal_ex(ctx, out.data() + body, &len) != 1) {
    // Plaintext of a forged message must not leave this function.
    common::SecureWipe(out.data(), body);
    return Fail("chacha20-poly1305: message authentication failed");
  }
  return {};
}

// Rejects any seed that is not 32 bytes. The 64-byte private key is the seed followed by its
// public key: bytes 0..31 are the seed and 32..63 the public key.
Result<Ed25519KeyPair> Ed25519FromSeed(ByteView seed32) {
  if (seed32.size() != 32)
    return Fail("ed25519: seed must be 32 bytes", common::ErrorCode::kInvalid);
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed32.data(), seed32.size()));
  if (!key) return Fail("ed25519: bad seed");
  Ed25519KeyPair pair;
  size_t len = pair.public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &len) != 1 || len != 32) {
    return Fail("ed25519: public key failed");
  }
  pair.private_key = SecretBytes(64);
  std::copy(seed32.begin(), seed32.end(), pair.private_key.data());
  std::copy(pair.public_key.begin(), pair.public_key.end(), pair.private_key.data() + 32);
  return pair;
}

// The key is rebuilt from the 32-byte seed on every call. Ed25519 signs the whole message, so no
// digest is given to the init call.
Result<Bytes> Ed25519Sign(ByteView seed32, ByteView message) {
  if (seed32.size() != 32)
    return Fail("ed25519: seed must be 32 bytes", common::ErrorCode::kInvalid);
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed32.data(), seed32.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Fail("ed25519: sign init failed");
  }
  Bytes sig(64);
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != 64) {
    return Fail("ed25519: sign failed");
  }
  return sig;
}

// Wrong sizes, setup failures and bad signatures all give false, with nothing to tell them apart.
bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

// scalar32 becomes the private key and point32 the peer key. The 32-byte shared secret is returned
// as it is, not hashed.
Result<std::array<uint8_t, 32>> X25519(ByteView scalar32, ByteView point32) {
  if (scalar32.size() != 32 || point32.size() != 32) {
    return Fail("x25519: inputs must be 32 bytes", common::ErrorCode::kInvalid);
  }
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar32.data(), 32));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point32.data(), 32));
  if (!priv || !peer) return Fail("x25519: bad key");
  PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  std::array<uint8_t, 32> out{};
  size_t len = out.size();
  // OpenSSL refuses an all-zero shared secret (a small-order peer point), as
  // RFC 7748 section 6.1 recommends; that surfaces here as an error.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return Fail("x25519: derivation failed");
  }
  return out;
}

// The public key is the one OpenSSL derives from the scalar. Any scalar size other than 32 is
// kInvalid.
Result<std::array<uint8_t, 32>> X25519PublicKey(ByteView scalar32) {
  if (scalar32.size() != 32)
    return Fail("x25519: scalar must be 32 bytes", common::ErrorCode::kInvalid);
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar32.data(), 32));
  if (!priv) return Fail("x25519: bad key");
  std::array<uint8_t, 32> out{};
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(priv.get(), out.data(), &len) != 1 || len != out.size()) {
    return Fail("x25519: public key failed");
  }
  return out;
}

common::Status RandomBytes(std::span<uint8_t> out) {
  // RAND_bytes takes an int length; large requests go in pieces.
  size_t done = 0;
  while (done < out.size()) {
    // Requests are split into pieces of at most 1 MiB: 2.5 MiB takes calls of 1, 1 and 0.5 MiB. An
    // empty span succeeds without calling RAND_bytes.
    const size_t chunk = std::min<size_t>(out.size() - done, 1 << 20);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      return Fail("random: generator failed");
    }
    done += chunk;
  }
  return {};
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  // Only the contents are compared in constant time. A length mismatch returns false at once, and
  // two empty views are equal without a library call.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string HexEncode(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // Lower-case, high nibble first: the byte 0xAB becomes "ab". An empty input gives an empty
  // string.
  for (uint8_t b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

namespace {
// Accepts both cases and returns -1 for anything else, which HexDecode reports as an invalid
// character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns the character's index in kBase64Alphabet, or -1 for anything else, '=' included.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

// An odd length is rejected before any character is read. Either case is accepted, so "0aFf"
// decodes to {0x0a, 0xff}, and an empty string decodes to no bytes.
common::Result<Bytes> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return Fail("hex: odd length", common::ErrorCode::kInvalid);
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexValue(hex[2 * i]);
    const int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Fail("hex: invalid character", common::ErrorCode::kInvalid);
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(ByteView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Each full group of three bytes becomes four characters of six bits each. A leftover 1 byte
  // gives two characters and "==", and 2 bytes give three characters and "=". For example, "M"
  // (0x4D) encodes as "TQ==".
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out.push_back(kBase64Alphabet[v >> 18 & 63]);
    out.push_back(kBase64Alphabet[v >> 12 & 63]);
    out.push_back(kBase64Alphabet[v >> 6 & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out.push_back(kBase64Alphabet[v >> 18 & 63]);
    out.push_back(kBase64Alphabet[v >> 12 & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Strict: the length must be a multiple of four, only the alphabet and final
// padding may appear, and the unused bits before padding must be zero, so
// every byte string has exactly one accepted encoding.
common::Result<Bytes> Base64Decode(std::string_view text) {
  // Padding is looked for only in the last group. An '=' anywhere else reaches Base64Value, which
  // rejects it. Empty text decodes to no bytes.
  if (text.size() % 4 != 0) return Fail("base64: bad length", common::ErrorCode::kInvalid);
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    size_t pad = 0;
    if (last) {
      if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    }
    int v[4] = {0, 0, 0, 0};
    // Padded positions are not read and stay 0. An '=' in the third place of a group whose fourth
    // place is not '=' is still read, and so rejected.
    for (size_t j = 0; j < 4 - pad; ++j) {
      v[j] = Base64Value(text[i + j]);
      if (v[j] < 0) return Fail("base64: invalid character", common::ErrorCode::kInvalid);
    }
    const uint32_t n =
        uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    // The bits that padding throws away must be zero. "TQ==" leaves 0 in n & 0xffff and decodes to
    // 0x4D. "TR==" leaves 0x1000 there and is rejected, so each byte string has one accepted
    // encoding.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) {
      return Fail("base64: non-canonical padding bits", common::ErrorCode::kInvalid);
    }
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

}  // namespace crypto
