#include "crypto/kyber.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "common/gofmt.h"
#include "crypto/keccak.h"

namespace crypto {
namespace {

using common::Fail;

constexpr size_t kN = 256;
constexpr size_t kK = 4;
constexpr uint32_t kQ = 3329;
constexpr size_t kSym = 32;
constexpr size_t kPolyBytes = 384;                 // 12 bits per coefficient
constexpr size_t kPolyVecBytes = kK * kPolyBytes;  // 1536
constexpr unsigned kDu = 11;
constexpr unsigned kDv = 5;
constexpr size_t kCompressedU = kK * kN * kDu / 8;  // 1408
constexpr size_t kCompressedV = kN * kDv / 8;       // 160
constexpr size_t kPrfBytes = 2 * kN / 4;            // eta = 2: 128 bytes per polynomial

static_assert(kPolyVecBytes + kSym == kKyber1024PublicKeySize);
static_assert(kCompressedU + kCompressedV == kKyber1024CiphertextSize);
static_assert(kPolyVecBytes + kKyber1024PublicKeySize + 2 * kSym == kKyber1024SecretKeySize);

// Offsets inside the secret key.
constexpr size_t kSkPublicKey = kPolyVecBytes;
constexpr size_t kSkPublicKeyHash = kSkPublicKey + kKyber1024PublicKeySize;
constexpr size_t kSkZ = kSkPublicKeyHash + kSym;

// --- Arithmetic modulo q, on values kept in [0, q) ---
// No branch or table index depends on a value: these run on secrets.

// r < 2q -> r mod q.
inline uint16_t CondSubQ(uint32_t r) {
  r -= kQ;
  r += kQ & (0u - (r >> 31));
  return static_cast<uint16_t>(r);
}

// Barrett reduction of any 32-bit value: floor(2^32 / q) = 1290167 makes the
// quotient estimate at most one short, so the remainder is below 2q.
inline uint16_t Reduce(uint32_t x) {
  const uint32_t t = static_cast<uint32_t>((uint64_t{x} * 1290167u) >> 32);
  return CondSubQ(x - t * kQ);
}

inline uint16_t Add(uint16_t a, uint16_t b) { return CondSubQ(uint32_t{a} + b); }
inline uint16_t Sub(uint16_t a, uint16_t b) { return CondSubQ(uint32_t{a} + kQ - b); }
inline uint16_t Mul(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} * b); }

// floor(n / q) for n < 2^23 by multiplication (2580335 = ceil(2^33 / q)):
// a division instruction may take time that depends on its operand.
inline uint32_t DivQ(uint32_t n) { return static_cast<uint32_t>((uint64_t{n} * 2580335u) >> 33); }

// round(2^d / q * x) mod 2^d.
inline uint16_t Compress(uint16_t x, unsigned d) {
  return static_cast<uint16_t>(DivQ((uint32_t{x} << d) + kQ / 2) & ((1u << d) - 1));
}
// round(q / 2^d * y).
inline uint16_t Decompress(uint16_t y, unsigned d) {
  return static_cast<uint16_t>((uint32_t{y} * kQ + (1u << (d - 1))) >> d);
}

// zeta^br7(i) for the primitive 256th root of unity zeta = 17, the twiddle
// factors of the transform in the order its layers use them.
constexpr std::array<uint16_t, 128> MakeZetas() {
  std::array<uint16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) {
    unsigned br = 0;
    for (unsigned b = 0; b < 7; ++b) br |= ((i >> b) & 1u) << (6 - b);
    uint32_t v = 1;
    for (unsigned e = 0; e < br; ++e) v = v * 17 % kQ;
    z[i] = static_cast<uint16_t>(v);
  }
  return z;
}
constexpr std::array<uint16_t, 128> kZetas = MakeZetas();
constexpr uint16_t kInv128 = 3303;  // 128^-1 mod q

// --- Containers that wipe themselves ---

struct Poly {
  std::array<uint16_t, kN> c{};
  Poly() = default;
  Poly(const Poly&) = default;
  Poly& operator=(const Poly&) = default;
  ~Poly() { common::SecureWipe(c.data(), sizeof c); }
};
using PolyVec = std::array<Poly, kK>;

template <size_t N>
struct Buf {
  std::array<uint8_t, N> b{};
  Buf() = default;
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  ~Buf() { common::SecureWipe(b.data(), N); }
  uint8_t* data() { return b.data(); }
  const uint8_t* data() const { return b.data(); }
  std::span<uint8_t> span() { return b; }
  std::span<const uint8_t> first(size_t n) const { return std::span<const uint8_t>(b).first(n); }
  std::span<const uint8_t> from(size_t off) const {
    return std::span<const uint8_t>(b).subspan(off);
  }
};

// --- Transform (bit-reversed output order, as the key and ciphertext
// encodings of round 3 store it) ---

void Ntt(Poly& p) {
  size_t k = 1;
  for (size_t len = 128; len >= 2; len >>= 1) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      const uint16_t zeta = kZetas[k++];
      for (size_t j = start; j < start + len; ++j) {
        const uint16_t t = Mul(zeta, p.c[j + len]);
        p.c[j + len] = Sub(p.c[j], t);
        p.c[j] = Add(p.c[j], t);
      }
    }
  }
}

// Walking the table backwards turns each zeta into -zeta^-1 of the matching
// forward block, so (b - a) * zeta undoes the forward butterfly.
void InvNtt(Poly& p) {
  size_t k = 127;
  for (size_t len = 2; len <= 128; len <<= 1) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      const uint16_t zeta = kZetas[k--];
      for (size_t j = start; j < start + len; ++j) {
        const uint16_t t = p.c[j];
        p.c[j] = Add(t, p.c[j + len]);
        p.c[j + len] = Mul(zeta, Sub(p.c[j + len], t));
      }
    }
  }
  for (auto& x : p.c) x = Mul(x, kInv128);
}

// acc += a * b in the transform domain: 128 products of degree-one
// polynomials modulo X^2 - gamma, gamma = +-zetas[64 + i].
void BaseMulAcc(Poly& acc, const Poly& a, const Poly& b) {
  for (size_t i = 0; i < kN / 4; ++i) {
    const uint16_t zeta = kZetas[64 + i];
    for (size_t h = 0; h < 2; ++h) {
      const size_t o = 4 * i + 2 * h;
      const uint16_t gamma = h == 0 ? zeta : static_cast<uint16_t>(kQ - zeta);
      const uint16_t a0 = a.c[o], a1 = a.c[o + 1], b0 = b.c[o], b1 = b.c[o + 1];
      const uint16_t r0 = Reduce(uint32_t{a0} * b0 + uint32_t{Mul(a1, b1)} * gamma);
      const uint16_t r1 = Reduce(uint32_t{a0} * b1 + uint32_t{a1} * b0);
      acc.c[o] = Add(acc.c[o], r0);
      acc.c[o + 1] = Add(acc.c[o + 1], r1);
    }
  }
}

void AddTo(Poly& r, const Poly& a) {
  for (size_t i = 0; i < kN; ++i) r.c[i] = Add(r.c[i], a.c[i]);
}

// --- Encodings: little-endian bit packing of 256 values of `bits` bits ---

void PackBits(const Poly& p, unsigned bits, uint8_t* out) {
  uint32_t acc = 0;
  unsigned have = 0;
  for (uint16_t v : p.c) {
    acc |= uint32_t{v} << have;
    have += bits;
    while (have >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      have -= 8;
    }
  }
}

void UnpackBits(const uint8_t* in, unsigned bits, Poly& p) {
  uint32_t acc = 0;
  unsigned have = 0;
  for (auto& v : p.c) {
    while (have < bits) {
      acc |= uint32_t{*in++} << have;
      have += 8;
    }
    v = static_cast<uint16_t>(acc & ((1u << bits) - 1));
    acc >>= bits;
    have -= bits;
  }
}

// 12-bit coefficients; values of q and above (possible in a peer's key)
// are taken modulo q.
void FromBytes(const uint8_t* in, Poly& p) {
  UnpackBits(in, 12, p);
  for (auto& v : p.c) v = CondSubQ(v);  // v < 4096 < 2q
}

void CompressTo(Poly& p, unsigned d, uint8_t* out) {
  for (auto& v : p.c) v = Compress(v, d);
  PackBits(p, d, out);
}

void DecompressFrom(const uint8_t* in, unsigned d, Poly& p) {
  UnpackBits(in, d, p);
  for (auto& v : p.c) v = Decompress(v, d);
}

// Message bit b becomes b * round(q / 2).
void FromMessage(const uint8_t* m, Poly& p) {
  for (size_t i = 0; i < kN; ++i) {
    const uint16_t bit = (m[i / 8] >> (i % 8)) & 1;
    p.c[i] = static_cast<uint16_t>((0u - bit) & ((kQ + 1) / 2));
  }
}

void ToMessage(const Poly& p, uint8_t* m) {
  std::memset(m, 0, kSym);
  for (size_t i = 0; i < kN; ++i) m[i / 8] |= static_cast<uint8_t>(Compress(p.c[i], 1) << (i % 8));
}

// --- Hashes and samplers, all on the shared Keccak sponge ---

void HashH(ByteView in, uint8_t out[32]) {
  KeccakSponge s(136, 0x06);  // SHA3-256
  s.Absorb(in);
  s.Squeeze({out, 32});
}

void HashG(ByteView a, ByteView b, uint8_t out[64]) {
  KeccakSponge s(72, 0x06);  // SHA3-512
  s.Absorb(a);
  s.Absorb(b);
  s.Squeeze({out, 64});
}

void Kdf(ByteView a, ByteView b, uint8_t out[32]) {
  auto s = KeccakSponge::Shake256();
  s.Absorb(a);
  s.Absorb(b);
  s.Squeeze({out, 32});
}

// Centered binomial distribution with eta = 2 from PRF(seed, nonce).
void SampleNoise(ByteView seed, uint8_t nonce, Poly& p) {
  Buf<kPrfBytes> buf;
  auto s = KeccakSponge::Shake256();
  s.Absorb(seed);
  s.Absorb({&nonce, 1});
  s.Squeeze(buf.span());
  for (size_t i = 0; i < kN / 8; ++i) {
    uint32_t t = 0;
    for (size_t b = 0; b < 4; ++b) t |= uint32_t{buf.b[4 * i + b]} << (8 * b);
    const uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (size_t j = 0; j < 8; ++j) {
      const uint16_t x = (d >> (4 * j)) & 3;
      const uint16_t y = (d >> (4 * j + 2)) & 3;
      p.c[8 * i + j] = Sub(x, y);
    }
  }
}

// One entry of the public matrix: rejection sampling of 12-bit values from
// SHAKE-128(rho || x || y). rho is public, so the loop may depend on it.
void SampleUniform(ByteView rho, uint8_t x, uint8_t y, Poly& p) {
  auto s = KeccakSponge::Shake128();
  s.Absorb(rho);
  const uint8_t xy[2] = {x, y};
  s.Absorb(xy);
  std::array<uint8_t, 168> block;
  size_t n = 0;
  while (n < kN) {
    s.Squeeze(block);
    for (size_t pos = 0; pos + 3 <= block.size() && n < kN; pos += 3) {
      const uint16_t d1 = static_cast<uint16_t>(block[pos] | ((block[pos + 1] & 0x0f) << 8));
      const uint16_t d2 = static_cast<uint16_t>((block[pos + 1] >> 4) | (block[pos + 2] << 4));
      if (d1 < kQ) p.c[n++] = d1;
      if (d2 < kQ && n < kN) p.c[n++] = d2;
    }
  }
}

// Row i of A (transposed = false) or of A^T: entry (i, j) is sampled from
// rho || j || i for A and rho || i || j for A^T.
void MatrixRow(ByteView rho, size_t i, bool transposed, PolyVec& row) {
  for (size_t j = 0; j < kK; ++j) {
    const auto a = static_cast<uint8_t>(i), b = static_cast<uint8_t>(j);
    SampleUniform(rho, transposed ? a : b, transposed ? b : a, row[j]);
  }
}

// --- The public-key encryption scheme underneath ---

// pk = encode(t) || rho, sk = encode(s).
void CpaKeyPair(ByteView d, uint8_t* pk, uint8_t* sk) {
  Buf<64> rho_sigma;
  HashG(d, {}, rho_sigma.data());
  const ByteView rho = rho_sigma.first(32);
  const ByteView sigma = rho_sigma.from(32);
  PolyVec s, e;
  uint8_t nonce = 0;
  for (auto& p : s) SampleNoise(sigma, nonce++, p);
  for (auto& p : e) SampleNoise(sigma, nonce++, p);
  for (auto& p : s) Ntt(p);
  for (auto& p : e) Ntt(p);
  for (size_t i = 0; i < kK; ++i) {
    PolyVec row;
    MatrixRow(rho, i, false, row);
    Poly t;
    for (size_t j = 0; j < kK; ++j) BaseMulAcc(t, row[j], s[j]);
    AddTo(t, e[i]);
    PackBits(t, 12, pk + i * kPolyBytes);
    PackBits(s[i], 12, sk + i * kPolyBytes);
  }
  std::memcpy(pk + kPolyVecBytes, rho.data(), kSym);
}

void CpaEncrypt(const uint8_t* m, const uint8_t* pk, ByteView coins, uint8_t* ct) {
  const ByteView rho(pk + kPolyVecBytes, kSym);
  PolyVec t, r, e1;
  Poly e2, v, mp;
  for (size_t i = 0; i < kK; ++i) FromBytes(pk + i * kPolyBytes, t[i]);
  uint8_t nonce = 0;
  for (auto& p : r) SampleNoise(coins, nonce++, p);
  for (auto& p : e1) SampleNoise(coins, nonce++, p);
  SampleNoise(coins, nonce++, e2);
  for (auto& p : r) Ntt(p);
  for (size_t i = 0; i < kK; ++i) {
    PolyVec row;
    MatrixRow(rho, i, true, row);
    Poly u;
    for (size_t j = 0; j < kK; ++j) BaseMulAcc(u, row[j], r[j]);
    InvNtt(u);
    AddTo(u, e1[i]);
    CompressTo(u, kDu, ct + i * (kN * kDu / 8));
  }
  for (size_t j = 0; j < kK; ++j) BaseMulAcc(v, t[j], r[j]);
  InvNtt(v);
  AddTo(v, e2);
  FromMessage(m, mp);
  AddTo(v, mp);
  CompressTo(v, kDv, ct + kCompressedU);
}

void CpaDecrypt(const uint8_t* ct, const uint8_t* sk, uint8_t* m) {
  PolyVec u, s;
  Poly v, w;
  for (size_t i = 0; i < kK; ++i) {
    DecompressFrom(ct + i * (kN * kDu / 8), kDu, u[i]);
    Ntt(u[i]);
    FromBytes(sk + i * kPolyBytes, s[i]);
    BaseMulAcc(w, s[i], u[i]);
  }
  InvNtt(w);
  DecompressFrom(ct + kCompressedU, kDv, v);
  for (size_t i = 0; i < kN; ++i) v.c[i] = Sub(v.c[i], w.c[i]);
  ToMessage(v, m);
}

}  // namespace

KyberKeyPair Kyber1024KeyPairFromSeeds(ByteView d32, ByteView z32) {
  if (d32.size() < kSym || z32.size() < kSym) std::abort();
  KyberKeyPair pair;
  pair.public_key.resize(kKyber1024PublicKeySize);
  pair.secret_key = common::SecretBytes(kKyber1024SecretKeySize);
  uint8_t* sk = pair.secret_key.data();
  CpaKeyPair(d32.first(kSym), pair.public_key.data(), sk);
  std::memcpy(sk + kSkPublicKey, pair.public_key.data(), kKyber1024PublicKeySize);
  HashH(pair.public_key, sk + kSkPublicKeyHash);
  std::memcpy(sk + kSkZ, z32.data(), kSym);
  return pair;
}

common::Result<KyberKeyPair> Kyber1024GenerateKey() {
  Buf<32> d, z;
  if (auto s = RandomBytes(d.span()); !s) return Fail(s.error());
  if (auto s = RandomBytes(z.span()); !s) return Fail(s.error());
  return Kyber1024KeyPairFromSeeds(d.b, z.b);
}

common::Status Kyber1024CheckPublicKey(ByteView public_key) {
  if (public_key.size() != kKyber1024PublicKeySize) {
    return Fail(common::Sprintf("invalid Kyber-1024 public key size: %zu bytes, want %zu",
                                public_key.size(), kKyber1024PublicKeySize));
  }
  return {};
}

common::Result<KyberEncapsulation> Kyber1024EncapsulateWithSeed(ByteView public_key, ByteView m32) {
  if (auto s = Kyber1024CheckPublicKey(public_key); !s) return Fail(s.error());
  if (m32.size() != kSym) return Fail("Kyber-1024 encapsulation needs 32 random bytes");
  // m = H(seed): the random source's output is never used directly.
  Buf<64> m_hpk;
  HashH(m32, m_hpk.data());
  HashH(public_key, m_hpk.data() + kSym);
  Buf<64> kr;  // K' || coins
  HashG(m_hpk.first(64), {}, kr.data());
  KyberEncapsulation out;
  out.ciphertext.resize(kKyber1024CiphertextSize);
  CpaEncrypt(m_hpk.data(), public_key.data(), kr.from(kSym), out.ciphertext.data());
  std::array<uint8_t, 32> hc;
  HashH(out.ciphertext, hc.data());
  out.shared_secret = common::SecretBytes(kKyberSharedSecretSize);
  Kdf(kr.first(kSym), hc, out.shared_secret.data());
  return out;
}

common::Result<KyberEncapsulation> Kyber1024Encapsulate(ByteView public_key) {
  Buf<32> seed;
  if (auto s = RandomBytes(seed.span()); !s) return Fail(s.error());
  return Kyber1024EncapsulateWithSeed(public_key, seed.b);
}

common::Result<common::SecretBytes> Kyber1024Decapsulate(ByteView secret_key, ByteView ciphertext) {
  if (secret_key.size() != kKyber1024SecretKeySize) {
    return Fail(common::Sprintf("invalid Kyber-1024 secret key size: %zu bytes, want %zu",
                                secret_key.size(), kKyber1024SecretKeySize));
  }
  if (ciphertext.size() != kKyber1024CiphertextSize) {
    return Fail(common::Sprintf("invalid Kyber-1024 ciphertext size: %zu bytes, want %zu",
                                ciphertext.size(), kKyber1024CiphertextSize));
  }
  const uint8_t* sk = secret_key.data();
  Buf<64> m_hpk;
  CpaDecrypt(ciphertext.data(), sk, m_hpk.data());
  std::memcpy(m_hpk.data() + kSym, sk + kSkPublicKeyHash, kSym);
  Buf<64> kr;
  HashG(m_hpk.first(64), {}, kr.data());
  Buf<kKyber1024CiphertextSize> again;
  CpaEncrypt(m_hpk.data(), sk + kSkPublicKey, kr.from(kSym), again.data());

  // Compare without branching, then select K' or z the same way.
  uint8_t diff = 0;
  for (size_t i = 0; i < kKyber1024CiphertextSize; ++i) diff |= ciphertext[i] ^ again.b[i];
  // Keeps the compiler from turning the mask below back into a branch.
  __asm__("" : "+r"(diff));
  const uint8_t reject = static_cast<uint8_t>(0u - ((uint32_t{diff} + 0xff) >> 8));  // 0xff or 0
  for (size_t i = 0; i < kSym; ++i) {
    kr.b[i] = static_cast<uint8_t>((kr.b[i] & ~reject) | (sk[kSkZ + i] & reject));
  }
  std::array<uint8_t, 32> hc;
  HashH(ciphertext, hc.data());
  common::SecretBytes ss(kKyberSharedSecretSize);
  Kdf(kr.first(kSym), hc, ss.data());
  return ss;
}

}  // namespace crypto
