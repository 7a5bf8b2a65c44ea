// Cost of the memory-hard derivations against a bare argon2id_hash_raw call
// with the same parameters, so that any overhead of the wrappers (NFKD,
// HKDF, wiping) shows up as the difference between the pairs. The bare call
// runs libargon2's four worker threads on fresh memory; the wrappers run the
// lanes on the calling thread, and BM_SessionKeys_KeptScratch also reuses
// the scratch memory as the daemon's derivation slots do.
//
// Target: bench_derive (built with -DNIRV_BENCH=ON).
#include <argon2.h>
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/derivations.h"
#include "core/mnemonic.h"
#include "crypto/dilithium.h"

namespace {

const std::vector<std::string>& Words() {
  static const std::vector<std::string> words =
      core::SplitMnemonic("legal winner thank year wave sausage worth useful legal");
  return words;
}

void BareArgon2id(benchmark::State& state, uint32_t t, uint32_t m_kib) {
  const std::string password = "legal winner thank year wave sausage worth useful legal";
  const std::string salt = "nirv-knock-word-s0001000-u007";
  uint8_t out[64];
  for (auto _ : state) {
    int rc = argon2id_hash_raw(t, m_kib, 4, password.data(), password.size(), salt.data(),
                               salt.size(), out, sizeof(out));
    if (rc != ARGON2_OK) state.SkipWithError("argon2id failed");
    benchmark::DoNotOptimize(out);
  }
}

void BM_MasterMnemonic(benchmark::State& state) {
  for (auto _ : state) {
    auto m = core::DeriveBaseIdentityMnemonic("correct horse battery staple", "");
    if (!m) state.SkipWithError(m.error().Text().c_str());
    benchmark::DoNotOptimize(m);
  }
}
void BM_BareArgon2id_Master(benchmark::State& state) { BareArgon2id(state, 8, 262144); }

void BM_Pepper(benchmark::State& state) {
  for (auto _ : state) {
    auto p = core::DeriveServerPepper(Words(), 1000);
    if (!p) state.SkipWithError(p.error().Text().c_str());
    benchmark::DoNotOptimize(p);
  }
}

void BM_KnockWords(benchmark::State& state) {
  for (auto _ : state) {
    auto w = core::DeriveKnockWords(Words(), 1000, 7);
    if (!w) state.SkipWithError(w.error().Text().c_str());
    benchmark::DoNotOptimize(w);
  }
}

void BM_SessionKeys(benchmark::State& state) {
  for (auto _ : state) {
    auto k = core::DeriveSessionKeys(Words(), 1000, 7);
    if (!k) state.SkipWithError(k.error().Text().c_str());
    benchmark::DoNotOptimize(k);
  }
}
void BM_BareArgon2id_64MiB(benchmark::State& state) { BareArgon2id(state, 1, 65536); }

// As the daemon runs it: the scratch memory of the previous call is kept.
void BM_SessionKeys_KeptScratch(benchmark::State& state) {
  crypto::SetArgon2ScratchRetention(1, core::kDerivationScratchBytes);
  for (auto _ : state) {
    auto k = core::DeriveSessionKeys(Words(), 1000, 7);
    if (!k) state.SkipWithError(k.error().Text().c_str());
    benchmark::DoNotOptimize(k);
  }
  crypto::SetArgon2ScratchRetention(0, 0);
}

void BM_Dilithium5KeyGen(benchmark::State& state) {
  std::vector<uint8_t> seed(32, 7);
  for (auto _ : state) {
    auto pair = crypto::Dilithium5KeyPairFromSeed(seed);
    benchmark::DoNotOptimize(pair);
  }
}

BENCHMARK(BM_MasterMnemonic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareArgon2id_Master)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pepper)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KnockWords)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SessionKeys)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareArgon2id_64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SessionKeys_KeptScratch)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8)
    ->UseRealTime();
BENCHMARK(BM_Dilithium5KeyGen)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
