// Costs of the expensive primitives: Dilithium mode 5 and Argon2id with the
// parameters of the master and pepper derivations, through the wrapper and as
// a bare libargon2 call (the difference is the wrapper's overhead); and one
// AEAD seal or open per frame size, as the stream layer calls them (one keyed
// context, a new nonce per call), whose fixed part is the per-frame cost.
#include <argon2.h>
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "core/constants.h"
#include "crypto/crypto.h"
#include "crypto/dilithium.h"

namespace {

// Fills n bytes with start, start+1, … and wraps modulo 256, so Pattern(3, 254) gives 254, 255, 0;
// every input in this file is deterministic.
crypto::Bytes Pattern(size_t n, uint8_t start) {
  crypto::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

// The seed's first byte changes each iteration, so each key pair comes from a new seed; after 256
// iterations the seeds repeat.
void BM_Dilithium5KeyGen(benchmark::State& state) {
  crypto::Bytes seed = Pattern(32, 1);
  for (auto _ : state) {
    auto pair = crypto::Dilithium5KeyPairFromSeed(seed);
    benchmark::DoNotOptimize(pair.public_key.data());
    ++seed[0];
  }
}
BENCHMARK(BM_Dilithium5KeyGen)->Unit(benchmark::kMicrosecond);

void BM_Dilithium5Sign(benchmark::State& state) {
  // Uses the same seed and message as BM_Dilithium5Verify, so both benchmarks use the same key
  // pair.
  const auto pair = crypto::Dilithium5KeyPairFromSeed(Pattern(32, 2));
  crypto::Bytes msg = Pattern(64, 3);
  for (auto _ : state) {
    auto sig = crypto::Dilithium5Sign(pair.private_key, msg);
    benchmark::DoNotOptimize(sig.data());
    ++msg[0];  // a new message each time: signing time depends on it
  }
}
BENCHMARK(BM_Dilithium5Sign)->Unit(benchmark::kMicrosecond);

void BM_Dilithium5Verify(benchmark::State& state) {
  const auto pair = crypto::Dilithium5KeyPairFromSeed(Pattern(32, 2));
  const crypto::Bytes msg = Pattern(64, 3);
  // Signs once, outside the loop, so only verification is timed.
  const auto sig = crypto::Dilithium5Sign(pair.private_key, msg);
  for (auto _ : state) {
    bool ok = crypto::Dilithium5Verify(pair.public_key, msg, sig);
    // A rejected signature stops the run, so the timing never comes from a failing verify.
    if (!ok) std::abort();
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Dilithium5Verify)->Unit(benchmark::kMicrosecond);

// Uses the same password, salt and 64-byte output as Argon2Bare, so the pair differs only in the
// call path.
void Argon2Wrapper(benchmark::State& state, crypto::Argon2Params params) {
  const auto password = Pattern(60, 4);
  const auto salt = Pattern(32, 5);
  for (auto _ : state) {
    auto out = crypto::Argon2id(password, salt, params, 64);
    if (!out) std::abort();
    benchmark::DoNotOptimize(out->data());
  }
}

void Argon2Bare(benchmark::State& state, crypto::Argon2Params params) {
  const auto password = Pattern(60, 4);
  const auto salt = Pattern(32, 5);
  uint8_t out[64];
  for (auto _ : state) {
    // Passes the params fields positionally as time cost, memory in KiB and lanes, which matches
    // argon2id_hash_raw's parameter order.
    if (argon2id_hash_raw(params.time_cost, params.memory_kib, params.lanes, password.data(),
                          password.size(), salt.data(), salt.size(), out,
                          sizeof out) != ARGON2_OK) {
      std::abort();
    }
    benchmark::DoNotOptimize(out);
  }
}

// Iteration counts are fixed and small because each call is a full memory-hard derivation.
BENCHMARK_CAPTURE(Argon2Wrapper, master, core::kMnemonicArgon2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(Argon2Bare, master, core::kMnemonicArgon2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(Argon2Wrapper, pepper, core::kPepperArgon2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(Argon2Bare, pepper, core::kPepperArgon2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// Writes the counter little-endian into bytes 4 to 11 and leaves the others zero. Counter 1 gives
// byte 4 = 1. This needs kAeadNonceSize of at least 12.
std::array<uint8_t, crypto::kAeadNonceSize> Nonce(uint64_t counter) {
  std::array<uint8_t, crypto::kAeadNonceSize> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return nonce;
}

void BM_AeadSeal(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  crypto::AeadContext ctx;
  if (!ctx.SetKey(Pattern(crypto::kAeadKeySize, 6))) std::abort();
  const auto plain = Pattern(n, 7);
  // Output has room for the ciphertext plus the tag that Seal appends.
  crypto::Bytes out(n + crypto::kAeadTagSize);
  uint64_t counter = 0;
  for (auto _ : state) {
    // Pre-increment makes the first nonce use counter 1, and no nonce repeats under the one key.
    if (!ctx.Seal(Nonce(++counter), {}, plain, out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  // Counts plaintext bytes only, not the tag.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_AeadSeal)->Arg(1024)->Arg(4096)->Arg(65536);

void BM_AeadOpen(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  crypto::AeadContext ctx;
  if (!ctx.SetKey(Pattern(crypto::kAeadKeySize, 6))) std::abort();
  crypto::Bytes sealed(n + crypto::kAeadTagSize);
  // Seals once with nonce 1; every Open below must use that same nonce and buffer to authenticate.
  if (!ctx.Seal(Nonce(1), {}, Pattern(n, 7), sealed)) std::abort();
  crypto::Bytes out(n);
  for (auto _ : state) {
    if (!ctx.Open(Nonce(1), {}, sealed, out)) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_AeadOpen)->Arg(1024)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
