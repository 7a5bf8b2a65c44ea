// Dilithium mode 5 over Z_q[X]/(X^256 + 1), q = 8380417.
//
// Arithmetic follows the round-3 design: polynomials are multiplied in the
// NTT domain with Montgomery reduction (R = 2^32), coefficients are kept in
// signed 32-bit form and reduced lazily at the points where the bounds below
// would otherwise be exceeded. The inverse NTT needs inputs below q in
// absolute value (its sums grow by a factor of up to 256, and 256 q < 2^31),
// which is why every accumulated product is reduced before it.
#include "crypto/dilithium.h"

#include <array>
#include <cstdlib>
#include <memory>
#include <type_traits>

#include "crypto/keccak.h"

namespace crypto {
namespace {

constexpr int kN = 256;
constexpr int32_t kQ = 8380417;
constexpr int kD = 13;
constexpr int kK = 8;
constexpr int kL = 7;
constexpr int kEta = 2;
constexpr int kTau = 60;
constexpr int32_t kBeta = kTau * kEta;
constexpr int32_t kGamma1 = 1 << 19;
constexpr int32_t kGamma2 = (kQ - 1) / 32;
constexpr int kOmega = 75;

constexpr size_t kSeedBytes = 32;
constexpr size_t kCrhBytes = 64;
constexpr size_t kPolyT1Bytes = 320;  // 10 bits per coefficient
constexpr size_t kPolyT0Bytes = 416;  // 13 bits
constexpr size_t kPolyEtaBytes = 96;  // 3 bits
constexpr size_t kPolyZBytes = 640;   // 20 bits
constexpr size_t kPolyW1Bytes = 128;  // 4 bits

static_assert(kSeedBytes + kK * kPolyT1Bytes == kDilithium5PublicKeySize);
static_assert(3 * kSeedBytes + (kL + kK) * kPolyEtaBytes + kK * kPolyT0Bytes ==
              kDilithium5PrivateKeySize);
static_assert(kSeedBytes + kL * kPolyZBytes + kOmega + kK == kDilithium5SignatureSize);

// q^-1 mod 2^32, for Montgomery reduction.
constexpr uint32_t kQInv = 58728449;
static_assert(static_cast<uint32_t>(kQ) * kQInv == 1u);

struct Poly {
  std::array<int32_t, kN> c;
};
using PolyVecL = std::array<Poly, kL>;
using PolyVecK = std::array<Poly, kK>;
using Matrix = std::array<PolyVecL, kK>;

// Wipes a trivially copyable object when the scope ends.
template <typename T>
class WipeOnExit {
 public:
  static_assert(std::is_trivially_copyable_v<T>);
  explicit WipeOnExit(T& t) : t_(t) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { common::SecureWipe(&t_, sizeof(T)); }

 private:
  T& t_;
};

// ---- modular arithmetic ----------------------------------------------------

// a * 2^-32 mod q, for |a| < 2^31 q; result in (-q, q).
int32_t MontgomeryReduce(int64_t a) {
  const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(a) * kQInv);
  return static_cast<int32_t>((a - static_cast<int64_t>(t) * kQ) >> 32);
}

// A representative of a mod q in [-6283009, 6283007], for a <= 2^31 - 2^22.
int32_t Reduce32(int32_t a) {
  const int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

// Adds q to a negative coefficient.
int32_t CAddQ(int32_t a) { return a + ((a >> 31) & kQ); }

constexpr int64_t PowMod(int64_t b, int64_t e) {
  int64_t r = 1;
  b %= kQ;
  while (e > 0) {
    if (e & 1) r = r * b % kQ;
    b = b * b % kQ;
    e >>= 1;
  }
  return r;
}

// zetas[k] = 2^32 * 1753^brv8(k) mod q, centred; 1753 is a primitive 512th
// root of unity mod q.
constexpr std::array<int32_t, kN> MakeZetas() {
  std::array<int32_t, kN> z{};
  const int64_t mont = (int64_t{1} << 32) % kQ;
  for (int k = 0; k < kN; ++k) {
    int br = 0;
    for (int b = 0; b < 8; ++b) br |= ((k >> b) & 1) << (7 - b);
    int64_t v = PowMod(1753, br) * mont % kQ;
    if (v > kQ / 2) v -= kQ;
    z[k] = static_cast<int32_t>(v);
  }
  return z;
}
constexpr std::array<int32_t, kN> kZetas = MakeZetas();
static_assert(PowMod(1753, 256) == kQ - 1);

// 2^64 / 256 mod q: undoes the inverse transform's factor 256 and leaves the
// result in normal (not Montgomery) form after the pointwise products.
constexpr int32_t kInvNttFactor = static_cast<int32_t>(PowMod(2, 56));
static_assert(kInvNttFactor == 41978);

// Forward NTT in place, bit-reversed output. Inputs below q in absolute
// value give outputs below 9q.
void Ntt(Poly& p) {
  auto& a = p.c;
  int k = 0;
  for (int len = 128; len > 0; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int32_t zeta = kZetas[++k];
      for (int j = start; j < start + len; ++j) {
        const int32_t t = MontgomeryReduce(static_cast<int64_t>(zeta) * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

// Inverse NTT, multiplying by the Montgomery factor 2^32 on the way so that
// it cancels the 2^-32 of one pointwise product. Inputs below q in absolute
// value; outputs below q.
void InvNttToMont(Poly& p) {
  auto& a = p.c;
  int k = kN;
  for (int len = 1; len < kN; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int32_t zeta = -kZetas[--k];
      for (int j = start; j < start + len; ++j) {
        const int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = MontgomeryReduce(static_cast<int64_t>(zeta) * (t - a[j + len]));
      }
    }
  }
  for (auto& x : a) x = MontgomeryReduce(static_cast<int64_t>(kInvNttFactor) * x);
}

void PointwiseMont(Poly& out, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) {
    out.c[i] = MontgomeryReduce(static_cast<int64_t>(a.c[i]) * b.c[i]);
  }
}

void Reduce(Poly& p) {
  for (auto& x : p.c) x = Reduce32(x);
}
void CAddQ(Poly& p) {
  for (auto& x : p.c) x = CAddQ(x);
}
void Add(Poly& out, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) out.c[i] = a.c[i] + b.c[i];
}
void Sub(Poly& out, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) out.c[i] = a.c[i] - b.c[i];
}

// True when some coefficient (of a reduced polynomial) has a centred absolute
// value of at least bound. Runs in time independent of where that happens.
bool ExceedsNorm(const Poly& p, int32_t bound) {
  if (bound > (kQ - 1) / 8) return true;
  int32_t bad = 0;
  for (int32_t x : p.c) {
    const int32_t abs = x - ((x >> 31) & (2 * x));
    bad |= (bound - 1 - abs) >> 31;
  }
  return bad != 0;
}
template <size_t M>
bool ExceedsNorm(const std::array<Poly, M>& v, int32_t bound) {
  bool bad = false;
  for (const auto& p : v) bad |= ExceedsNorm(p, bound);
  return bad;
}

// w = A v in the NTT domain; each row is a sum of L products below q each.
void MatrixMul(PolyVecK& w, const Matrix& a, const PolyVecL& v) {
  Poly t;
  for (int i = 0; i < kK; ++i) {
    PointwiseMont(w[i], a[i][0], v[0]);
    for (int j = 1; j < kL; ++j) {
      PointwiseMont(t, a[i][j], v[j]);
      Add(w[i], w[i], t);
    }
  }
}

// ---- rounding ----------------------------------------------------------------

// a = a1 * 2^13 + a0 with a0 in (-2^12, 2^12]; a in [0, q).
int32_t Power2Round(int32_t& a0, int32_t a) {
  const int32_t a1 = (a + (1 << (kD - 1)) - 1) >> kD;
  a0 = a - (a1 << kD);
  return a1;
}

// a = a1 * 2 gamma2 + a0 with a0 centred mod 2 gamma2, except that the top
// value a1 = 16 folds to 0 with a0 reduced by one; a in [0, q).
int32_t Decompose(int32_t& a0, int32_t a) {
  int32_t a1 = (a + 127) >> 7;
  a1 = (a1 * 1025 + (1 << 21)) >> 22;
  a1 &= 15;
  a0 = a - a1 * 2 * kGamma2;
  a0 -= (((kQ - 1) / 2 - a0) >> 31) & kQ;
  return a1;
}

// Whether adding the centred low part a0 carries into the high part a1.
int32_t MakeHint(int32_t a0, int32_t a1) {
  return (a0 > kGamma2 || a0 < -kGamma2 || (a0 == -kGamma2 && a1 != 0)) ? 1 : 0;
}

int32_t UseHint(int32_t a, int32_t hint) {
  int32_t a0 = 0;
  const int32_t a1 = Decompose(a0, a);
  if (hint == 0) return a1;
  return a0 > 0 ? (a1 + 1) & 15 : (a1 - 1) & 15;
}

// ---- sampling ----------------------------------------------------------------

void AbsorbNonce(KeccakSponge& s, uint16_t nonce) {
  const uint8_t n[2] = {static_cast<uint8_t>(nonce), static_cast<uint8_t>(nonce >> 8)};
  s.Absorb(n);
}

// Uniform coefficients mod q from SHAKE128(rho || nonce), 23 bits of every
// three bytes, rejecting values >= q.
void PolyUniform(Poly& p, ByteView rho, uint16_t nonce) {
  auto s = KeccakSponge::Shake128();
  s.Absorb(rho);
  AbsorbNonce(s, nonce);
  std::array<uint8_t, 168> buf;
  int ctr = 0;
  while (ctr < kN) {
    s.Squeeze(buf);
    for (size_t pos = 0; pos + 3 <= buf.size() && ctr < kN; pos += 3) {
      const uint32_t t =
          (uint32_t{buf[pos]} | uint32_t{buf[pos + 1]} << 8 | uint32_t{buf[pos + 2]} << 16) &
          0x7fffff;
      if (t < static_cast<uint32_t>(kQ)) p.c[ctr++] = static_cast<int32_t>(t);
    }
  }
}

// Coefficients in [-2, 2] from SHAKE256(seed || nonce), one per half-byte
// below 15.
void PolyUniformEta(Poly& p, ByteView seed, uint16_t nonce) {
  auto s = KeccakSponge::Shake256();
  s.Absorb(seed);
  AbsorbNonce(s, nonce);
  std::array<uint8_t, 136> buf;
  WipeOnExit wipe(buf);
  int ctr = 0;
  while (ctr < kN) {
    s.Squeeze(buf);
    for (size_t pos = 0; pos < buf.size() && ctr < kN; ++pos) {
      for (uint32_t t : {uint32_t{buf[pos]} & 0x0f, uint32_t{buf[pos]} >> 4}) {
        if (t < 15 && ctr < kN) {
          t = t - (205 * t >> 10) * 5;  // t mod 5
          p.c[ctr++] = 2 - static_cast<int32_t>(t);
        }
      }
    }
  }
}

// Packs coefficients f(c) of `bits` bits each, least significant bit first.
template <typename F>
void PackPoly(uint8_t* out, const Poly& p, int bits, F f) {
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  uint64_t acc = 0;
  int n = 0;
  for (int32_t x : p.c) {
    acc |= (static_cast<uint64_t>(static_cast<uint32_t>(f(x))) & mask) << n;
    n += bits;
    while (n >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      n -= 8;
    }
  }
}

template <typename F>
void UnpackPoly(Poly& p, const uint8_t* in, int bits, F f) {
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  uint64_t acc = 0;
  int n = 0;
  for (int32_t& x : p.c) {
    while (n < bits) {
      acc |= uint64_t{*in++} << n;
      n += 8;
    }
    x = f(static_cast<int32_t>(acc & mask));
    acc >>= bits;
    n -= bits;
  }
}

// y coefficients in (-gamma1, gamma1] from the first 640 bytes of
// SHAKE256(seed || nonce).
void PolyUniformGamma1(Poly& p, ByteView seed, uint16_t nonce) {
  auto s = KeccakSponge::Shake256();
  s.Absorb(seed);
  AbsorbNonce(s, nonce);
  std::array<uint8_t, kPolyZBytes> buf;
  WipeOnExit wipe(buf);
  s.Squeeze(buf);
  UnpackPoly(p, buf.data(), 20, [](int32_t t) { return kGamma1 - t; });
}

// The challenge: tau coefficients of +-1 placed by a Fisher-Yates style
// shuffle driven by SHAKE256(c_tilde); the first 8 bytes give the signs.
void PolyChallenge(Poly& c, ByteView c_tilde) {
  auto s = KeccakSponge::Shake256();
  s.Absorb(c_tilde);
  std::array<uint8_t, 136> buf;
  s.Squeeze(buf);
  uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= uint64_t{buf[i]} << (8 * i);
  size_t pos = 8;
  c.c.fill(0);
  for (int i = kN - kTau; i < kN; ++i) {
    int b;
    do {
      if (pos >= buf.size()) {
        s.Squeeze(buf);
        pos = 0;
      }
      b = buf[pos++];
    } while (b > i);
    c.c[i] = c.c[b];
    c.c[b] = 1 - 2 * static_cast<int32_t>(signs & 1);
    signs >>= 1;
  }
}

void ExpandA(Matrix& a, ByteView rho) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kL; ++j) PolyUniform(a[i][j], rho, static_cast<uint16_t>((i << 8) + j));
  }
}

void Shake256Into(std::span<uint8_t> out, std::initializer_list<ByteView> parts) {
  auto s = KeccakSponge::Shake256();
  for (ByteView part : parts) s.Absorb(part);
  s.Squeeze(out);
}

void PackW1(uint8_t* out, const PolyVecK& w1) {
  for (int i = 0; i < kK; ++i) {
    PackPoly(out + i * kPolyW1Bytes, w1[i], 4, [](int32_t x) { return x; });
  }
}

// Everything the key generation and signing hold that must not outlive them.
struct SigningState {
  Matrix mat;  // public, but sized with the rest
  PolyVecL s1;
  PolyVecK s2;
  PolyVecK t0;
  PolyVecL y;
  PolyVecL z;
  PolyVecK w0;
  PolyVecK w1;
  PolyVecK h;
  Poly cp;
  std::array<uint8_t, kSeedBytes> rho;
  std::array<uint8_t, kSeedBytes> key;
  std::array<uint8_t, kSeedBytes> tr;
  std::array<uint8_t, kCrhBytes> mu;
  std::array<uint8_t, kCrhBytes> rhoprime;
  std::array<uint8_t, 2 * kSeedBytes + kCrhBytes> seedbuf;
  std::array<uint8_t, kK * kPolyW1Bytes> w1_packed;
};

// Large (about 90 KiB): kept off the stack and wiped before it is freed.
struct StateDeleter {
  void operator()(SigningState* s) const {
    common::SecureWipe(s, sizeof *s);
    delete s;
  }
};
using StatePtr = std::unique_ptr<SigningState, StateDeleter>;
StatePtr NewState() { return StatePtr(new SigningState()); }

}  // namespace

DilithiumKeyPair Dilithium5KeyPairFromSeed(ByteView seed32) {
  if (seed32.size() < kDilithium5SeedSize) std::abort();
  StatePtr st = NewState();
  SigningState& s = *st;

  Shake256Into(s.seedbuf, {seed32.first(kDilithium5SeedSize)});
  const ByteView rho(s.seedbuf.data(), kSeedBytes);
  const ByteView rhoprime(s.seedbuf.data() + kSeedBytes, kCrhBytes);
  const ByteView key(s.seedbuf.data() + kSeedBytes + kCrhBytes, kSeedBytes);

  ExpandA(s.mat, rho);
  for (int i = 0; i < kL; ++i) PolyUniformEta(s.s1[i], rhoprime, static_cast<uint16_t>(i));
  for (int i = 0; i < kK; ++i) PolyUniformEta(s.s2[i], rhoprime, static_cast<uint16_t>(kL + i));

  // t = A s1 + s2, split into t1 (public) and t0 (private).
  s.z = s.s1;
  for (auto& p : s.z) Ntt(p);
  MatrixMul(s.w1, s.mat, s.z);
  for (int i = 0; i < kK; ++i) {
    Reduce(s.w1[i]);
    InvNttToMont(s.w1[i]);
    Add(s.w1[i], s.w1[i], s.s2[i]);
    CAddQ(s.w1[i]);
    for (int j = 0; j < kN; ++j) s.w1[i].c[j] = Power2Round(s.t0[i].c[j], s.w1[i].c[j]);
  }

  DilithiumKeyPair pair;
  pair.public_key.resize(kDilithium5PublicKeySize);
  uint8_t* pk = pair.public_key.data();
  std::copy(rho.begin(), rho.end(), pk);
  for (int i = 0; i < kK; ++i) {
    PackPoly(pk + kSeedBytes + i * kPolyT1Bytes, s.w1[i], 10, [](int32_t x) { return x; });
  }
  Shake256Into(s.tr, {pair.public_key});

  pair.private_key = common::SecretBytes(kDilithium5PrivateKeySize);
  uint8_t* sk = pair.private_key.data();
  std::copy(rho.begin(), rho.end(), sk);
  std::copy(key.begin(), key.end(), sk + kSeedBytes);
  std::copy(s.tr.begin(), s.tr.end(), sk + 2 * kSeedBytes);
  uint8_t* out = sk + 3 * kSeedBytes;
  const auto eta = [](int32_t x) { return kEta - x; };
  for (const auto& p : s.s1) {
    PackPoly(out, p, 3, eta);
    out += kPolyEtaBytes;
  }
  for (const auto& p : s.s2) {
    PackPoly(out, p, 3, eta);
    out += kPolyEtaBytes;
  }
  for (const auto& p : s.t0) {
    PackPoly(out, p, 13, [](int32_t x) { return (1 << (kD - 1)) - x; });
    out += kPolyT0Bytes;
  }
  return pair;
}

common::Result<DilithiumKeyPair> Dilithium5GenerateKey(const ByteSource& random) {
  std::array<uint8_t, kDilithium5SeedSize> seed{};
  WipeOnExit wipe(seed);
  size_t have = 0;
  while (have < seed.size()) {
    auto n = random(std::span<uint8_t>(seed).subspan(have));
    if (!n) {
      if (have > 0 && n.error().Is(common::ErrorCode::kEndOfStream)) {
        return common::Fail("unexpected EOF", common::ErrorCode::kEndOfStream);
      }
      return common::Fail(n.error());
    }
    if (*n == 0) {
      return common::Fail(have > 0 ? "unexpected EOF" : "EOF", common::ErrorCode::kEndOfStream);
    }
    if (*n > seed.size() - have) return common::Fail("source returned more bytes than asked");
    have += *n;
  }
  return Dilithium5KeyPairFromSeed(seed);
}

Bytes Dilithium5Sign(ByteView private_key, ByteView message) {
  if (private_key.size() != kDilithium5PrivateKeySize) return {};
  StatePtr st = NewState();
  SigningState& s = *st;

  const uint8_t* sk = private_key.data();
  std::copy(sk, sk + kSeedBytes, s.rho.begin());
  std::copy(sk + kSeedBytes, sk + 2 * kSeedBytes, s.key.begin());
  std::copy(sk + 2 * kSeedBytes, sk + 3 * kSeedBytes, s.tr.begin());
  const uint8_t* in = sk + 3 * kSeedBytes;
  const auto eta = [](int32_t t) { return kEta - t; };
  for (auto& p : s.s1) {
    UnpackPoly(p, in, 3, eta);
    in += kPolyEtaBytes;
  }
  for (auto& p : s.s2) {
    UnpackPoly(p, in, 3, eta);
    in += kPolyEtaBytes;
  }
  for (auto& p : s.t0) {
    UnpackPoly(p, in, 13, [](int32_t t) { return (1 << (kD - 1)) - t; });
    in += kPolyT0Bytes;
  }

  Shake256Into(s.mu, {s.tr, message});
  // Deterministic: the masking seed depends only on the key and the message.
  Shake256Into(s.rhoprime, {s.key, s.mu});

  ExpandA(s.mat, s.rho);
  for (auto& p : s.s1) Ntt(p);
  for (auto& p : s.s2) Ntt(p);
  for (auto& p : s.t0) Ntt(p);

  Bytes sig(kDilithium5SignatureSize);
  for (uint32_t nonce = 0;; ++nonce) {
    for (int i = 0; i < kL; ++i) {
      PolyUniformGamma1(s.y[i], s.rhoprime, static_cast<uint16_t>(kL * nonce + i));
    }

    // w = A y, split into high bits w1 (hashed) and low bits w0.
    s.z = s.y;
    for (auto& p : s.z) Ntt(p);
    MatrixMul(s.w1, s.mat, s.z);
    for (int i = 0; i < kK; ++i) {
      Reduce(s.w1[i]);
      InvNttToMont(s.w1[i]);
      CAddQ(s.w1[i]);
      for (int j = 0; j < kN; ++j) s.w1[i].c[j] = Decompose(s.w0[i].c[j], s.w1[i].c[j]);
    }
    PackW1(s.w1_packed.data(), s.w1);
    Shake256Into(std::span<uint8_t>(sig.data(), kSeedBytes), {s.mu, s.w1_packed});
    PolyChallenge(s.cp, ByteView(sig.data(), kSeedBytes));
    Ntt(s.cp);

    // z = y + c s1
    for (int i = 0; i < kL; ++i) {
      PointwiseMont(s.z[i], s.cp, s.s1[i]);
      InvNttToMont(s.z[i]);
      Add(s.z[i], s.z[i], s.y[i]);
      Reduce(s.z[i]);
    }
    if (ExceedsNorm(s.z, kGamma1 - kBeta)) continue;

    // w0 - c s2
    for (int i = 0; i < kK; ++i) {
      PointwiseMont(s.h[i], s.cp, s.s2[i]);
      InvNttToMont(s.h[i]);
      Sub(s.w0[i], s.w0[i], s.h[i]);
      Reduce(s.w0[i]);
    }
    if (ExceedsNorm(s.w0, kGamma2 - kBeta)) continue;

    // c t0, and the hints that let the verifier recover w1 without it.
    for (int i = 0; i < kK; ++i) {
      PointwiseMont(s.h[i], s.cp, s.t0[i]);
      InvNttToMont(s.h[i]);
      Reduce(s.h[i]);
    }
    if (ExceedsNorm(s.h, kGamma2)) continue;
    int hints = 0;
    for (int i = 0; i < kK; ++i) {
      Add(s.w0[i], s.w0[i], s.h[i]);
      for (int j = 0; j < kN; ++j) {
        s.h[i].c[j] = MakeHint(s.w0[i].c[j], s.w1[i].c[j]);
        hints += s.h[i].c[j];
      }
    }
    if (hints > kOmega) continue;

    uint8_t* out = sig.data() + kSeedBytes;
    for (const auto& p : s.z) {
      PackPoly(out, p, 20, [](int32_t x) { return kGamma1 - x; });
      out += kPolyZBytes;
    }
    // Hints: positions of the ones, polynomial by polynomial, then the
    // running count after each polynomial.
    int k = 0;
    for (int i = 0; i < kK; ++i) {
      for (int j = 0; j < kN; ++j) {
        if (s.h[i].c[j] != 0) out[k++] = static_cast<uint8_t>(j);
      }
      out[kOmega + i] = static_cast<uint8_t>(k);
    }
    return sig;
  }
}

bool Dilithium5Verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kDilithium5PublicKeySize ||
      signature.size() != kDilithium5SignatureSize) {
    return false;
  }
  auto st = std::make_unique<SigningState>();
  SigningState& s = *st;

  const ByteView rho = public_key.first(kSeedBytes);
  PolyVecK& t1 = s.t0;
  for (int i = 0; i < kK; ++i) {
    UnpackPoly(t1[i], public_key.data() + kSeedBytes + i * kPolyT1Bytes, 10,
               [](int32_t t) { return t; });
  }

  const ByteView c_tilde = signature.first(kSeedBytes);
  const uint8_t* in = signature.data() + kSeedBytes;
  for (auto& p : s.z) {
    UnpackPoly(p, in, 20, [](int32_t t) { return kGamma1 - t; });
    in += kPolyZBytes;
  }
  // Hints must be encoded in the one canonical way: counts that never
  // decrease or pass omega, strictly increasing positions within each
  // polynomial, zeros after the last position.
  int k = 0;
  for (int i = 0; i < kK; ++i) {
    s.h[i].c.fill(0);
    const int end = in[kOmega + i];
    if (end < k || end > kOmega) return false;
    for (int j = k; j < end; ++j) {
      if (j > k && in[j] <= in[j - 1]) return false;
      s.h[i].c[in[j]] = 1;
    }
    k = end;
  }
  for (int j = k; j < kOmega; ++j) {
    if (in[j] != 0) return false;
  }
  if (ExceedsNorm(s.z, kGamma1 - kBeta)) return false;

  Shake256Into(s.tr, {public_key});
  Shake256Into(s.mu, {s.tr, message});

  // w1' = UseHint(h, A z - c t1 2^d)
  PolyChallenge(s.cp, c_tilde);
  ExpandA(s.mat, rho);
  for (auto& p : s.z) Ntt(p);
  MatrixMul(s.w1, s.mat, s.z);
  Ntt(s.cp);
  for (int i = 0; i < kK; ++i) {
    for (auto& x : t1[i].c) x <<= kD;
    Ntt(t1[i]);
    PointwiseMont(t1[i], s.cp, t1[i]);
    Sub(s.w1[i], s.w1[i], t1[i]);
    Reduce(s.w1[i]);
    InvNttToMont(s.w1[i]);
    CAddQ(s.w1[i]);
    for (int j = 0; j < kN; ++j) s.w1[i].c[j] = UseHint(s.w1[i].c[j], s.h[i].c[j]);
  }
  PackW1(s.w1_packed.data(), s.w1);

  std::array<uint8_t, kSeedBytes> c2{};
  Shake256Into(c2, {s.mu, s.w1_packed});
  return ConstantTimeEqual(c2, c_tilde);
}

}  // namespace crypto
