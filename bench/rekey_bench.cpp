// Kyber-1024 (round 3) per operation, and the whole rekey exchange: request,
// response, ciphertext and both key schedules, between a server session (on
// its own thread, as the connection's reader) and the client library on a
// Unix socket pair. Each exchange is salted with the previous one's secret.
// The server logs two lines per exchange; run with 2>/dev/null.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "common/conn.h"
#include "crypto/kyber.h"
#include "session/encrypted_session.h"
#include "settings/settings.h"
#include "tools/client/codec.h"
#include "tools/client/rekey.h"

namespace {

void BM_Kyber1024KeyGen(benchmark::State& state) {
  for (auto _ : state) {
    auto pair = crypto::Kyber1024GenerateKey();
    benchmark::DoNotOptimize(pair);
  }
}
BENCHMARK(BM_Kyber1024KeyGen);

void BM_Kyber1024Encaps(benchmark::State& state) {
  auto pair = crypto::Kyber1024GenerateKey();
  for (auto _ : state) {
    auto enc = crypto::Kyber1024Encapsulate(pair->public_key);
    benchmark::DoNotOptimize(enc);
  }
}
BENCHMARK(BM_Kyber1024Encaps);

void BM_Kyber1024Decaps(benchmark::State& state) {
  auto pair = crypto::Kyber1024GenerateKey();
  auto enc = crypto::Kyber1024Encapsulate(pair->public_key);
  for (auto _ : state) {
    auto ss = crypto::Kyber1024Decapsulate(pair->secret_key, enc->ciphertext);
    benchmark::DoNotOptimize(ss);
  }
}
BENCHMARK(BM_Kyber1024Decaps);

void BM_RekeyExchange(benchmark::State& state) {
  auto pair = common::SocketPair();
  if (!pair) {
    state.SkipWithError("socket pair failed");
    return;
  }
  std::unique_ptr<common::Conn> server_conn = std::move(pair->first);
  std::unique_ptr<common::Conn> client_conn = std::move(pair->second);
  auto settings = std::make_shared<const settings::Settings>(settings::generateDefaults());
  const std::vector<uint8_t> c2s(32, 0x11), s2c(32, 0x22);
  auto session = session::NewWithKeys(*server_conn, c2s, s2c, 0, settings);
  if (!session) {
    state.SkipWithError("session failed");
    return;
  }
  client::Channel channel(*client_conn, c2s, s2c);
  std::atomic<bool> stop{false};
  // The server's reader: one exchange per request until the client side
  // shuts the socket.
  std::jthread server([&] {
    while (!stop.load()) (*session)->handlePossibleRekeyMessage(*server_conn, {});
  });
  common::SecretBytes salt;
  for (auto _ : state) {
    auto keys = client::Rekey(channel, salt);
    if (!keys) {
      state.SkipWithError("exchange failed");
      break;
    }
    salt = std::move(keys->next_salt);
  }
  stop.store(true);
  client_conn->Shutdown();
  server.join();
}
BENCHMARK(BM_RekeyExchange)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
