// Knock round trips over loopback: connect, send a valid request, half-close,
// read the reply. "Cached" measures a user whose words are already derived;
// "FirstKnock" a fresh verifier, so each knock pays one Argon2id derivation
// (64 MiB). The fake clock is moved past the replay-cache wipe before each
// knock, since a client repeats the same values. Run with 2>/dev/null: the
// standard log writes a few lines per knock.
//
// Target: bench_knock (built with -DNIRV_BENCH=ON).
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/conn.h"
#include "common/tasks.h"
#include "core/derivations.h"
#include "core/mnemonic.h"
#include "knock/admission.h"
#include "knock/knock_pepper.h"
#include "knock/knock_port.h"
#include "knock/port_knocker.h"
#include "settings/settings.h"

namespace {

constexpr int kServerIndex = 1000;
constexpr int kUserIndex = 7;

const std::vector<std::string>& Words() {
  static const std::vector<std::string> words =
      core::SplitMnemonic("legal winner thank year wave sausage worth useful legal");
  return words;
}

struct Fixture {
  Fixture() {
    settings.rate_limiting.knock_max_attempts_per_minute = 1 << 30;
    pepper_bytes = core::DeriveServerPepper(Words(), kServerIndex).value();
    pepper->SetSecret(pepper_bytes).value();
    auto words = core::DeriveKnockWords(Words(), kServerIndex, kUserIndex).value();
    request = "USER:alice.smith\nUSER-INDEX:7\nSHELL:wisp\n";
    for (const auto& w : words) request += core::KnockValue(pepper_bytes, w) + "\n";
    NewKnocker();
    listener = std::move(common::Listener::Listen("127.0.0.1:0").value());
    server = std::jthread([this] {
      for (;;) {
        auto c = listener->Accept();
        if (!c) return;
        std::lock_guard lock(mu);
        knock::HandleKnockConnection(**c, *knocker, admissions, nullptr);
      }
    });
  }
  ~Fixture() {
    listener->Close();
    server.join();
  }
  void NewKnocker() {
    std::lock_guard lock(mu);  // the server may still be finishing a knock
    knocker = knock::PortKnocker::NewInMemory(settings, Words(), kServerIndex, clock);
    knocker->SetPepper(pepper);
  }
  bool Knock() {
    clock.Advance(std::chrono::seconds(31));
    auto conn = common::Dial("127.0.0.1", listener->Port(), std::chrono::seconds(5));
    if (!conn) return false;
    if (!(*conn)->Write(request) || !(*conn)->CloseWrite()) return false;
    std::string reply;
    uint8_t buf[64];
    for (auto n = (*conn)->Read(buf); n; n = (*conn)->Read(buf)) {
      reply.append(reinterpret_cast<char*>(buf), *n);
    }
    return reply == knock::kKnockSuccessReply;
  }

  settings::Settings settings = settings::generateDefaults();
  common::FakeClock clock;
  common::SecretBytes pepper_bytes;
  std::shared_ptr<knock::KnockPepper> pepper = std::make_shared<knock::KnockPepper>();
  std::string request;
  std::mutex mu;  // guards knocker against replacement mid-knock
  std::unique_ptr<knock::PortKnocker> knocker;
  knock::AdmissionTable admissions{clock};
  std::unique_ptr<common::Listener> listener;
  std::jthread server;
};

void BM_KnockCached(benchmark::State& state) {
  Fixture f;
  if (!f.Knock()) state.SkipWithError("first knock failed");
  for (auto _ : state) {
    if (!f.Knock()) state.SkipWithError("knock failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KnockCached)->UseRealTime();

void BM_KnockFirst(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    state.PauseTiming();
    f.NewKnocker();
    state.ResumeTiming();
    if (!f.Knock()) state.SkipWithError("knock failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KnockFirst)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
