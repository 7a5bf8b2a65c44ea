// Stream throughput of the main-port session over loopback TCP: 4096-byte
// chunks written with WriteStream and read back from the other end with
// ReadStream on a session keyed the other way round (same thread: a chunk
// fits the socket buffer). Arg = padding size
// (0 = legacy frames).
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "common/conn.h"
#include "session/encrypted_session.h"
#include "settings/settings.h"

namespace {

void BM_StreamThroughput(benchmark::State& state) {
  const int64_t padding = state.range(0);
  constexpr size_t kChunk = 4096;
  auto listener = common::Listener::Listen("127.0.0.1:0");
  if (!listener) {
    state.SkipWithError("listen failed");
    return;
  }
  std::unique_ptr<common::Conn> accepted;
  std::jthread acceptor([&] {
    auto c = (*listener)->Accept();
    if (c) accepted = std::move(*c);
  });
  auto dialed = common::Dial("127.0.0.1", (*listener)->Port(), std::chrono::seconds(5));
  acceptor.join();
  if (!dialed || !accepted) {
    state.SkipWithError("connect failed");
    return;
  }
  (void)accepted->SetNoDelay(true);
  (void)(*dialed)->SetNoDelay(true);
  auto settings = std::make_shared<const settings::Settings>(settings::generateDefaults());
  std::vector<uint8_t> k1(32, 0x11), k2(32, 0x22);
  // The sender seals with k2; the receiver opens with its first key, k2.
  auto sender = session::NewWithKeys(*accepted, k1, k2, padding, settings);
  auto receiver = session::NewWithKeys(**dialed, k2, k1, padding, settings);
  if (!sender || !receiver) {
    state.SkipWithError("session failed");
    return;
  }
  const std::vector<uint8_t> chunk(kChunk, 'x');
  std::vector<uint8_t> buf(65536);
  size_t total = 0;
  // A 4096-byte write fits the loopback socket buffer, so one thread can
  // write and then read without blocking; both seal and open are measured.
  for (auto _ : state) {
    if (!(*sender)->WriteStream(*accepted, chunk)) {
      state.SkipWithError("write failed");
      break;
    }
    size_t got = 0;
    while (got < kChunk) {
      auto n = (*receiver)->ReadStream(**dialed, buf);
      if (!n) {
        state.SkipWithError("read failed");
        break;
      }
      got += *n;
    }
    total += got;
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  (*sender)->Close();
  (*receiver)->Close();
}

BENCHMARK(BM_StreamThroughput)->Arg(0)->Arg(1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
