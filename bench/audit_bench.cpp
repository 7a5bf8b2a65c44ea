// Audited events per second: every record pays its three appends and three
// fsyncs, as in the daemon. The log directory is created under
// $NIRV_BENCH_DIR (default: the current directory) so that the numbers come
// from the disk the daemon would use, not from a tmpfs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "audit/logger.h"

namespace {

std::string BenchDir() {
  const char* base = std::getenv("NIRV_BENCH_DIR");
  std::string tmpl = std::string(base != nullptr ? base : ".") + "/audit-bench-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

// Records with the field sizes of a knock attempt.
void BM_AuditedKnockEvent(benchmark::State& state) {
  const std::string dir = BenchDir();
  auto l = audit::Logger::NewLogger(dir, "audit.log", "0600", 365, "");
  if (!l) {
    state.SkipWithError(l.error().Text().c_str());
    return;
  }
  for (auto _ : state) (*l)->LogKnockAttempt("192.0.2.7", false, "invalid_sequence");
  state.SetItemsProcessed(state.iterations());
  l->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AuditedKnockEvent)->UseRealTime();

// The same with syslog forwarding to a local UDP receiver that discards.
void BM_AuditedKnockEventWithSyslog(benchmark::State& state) {
  int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string dir = BenchDir();
  auto l = audit::Logger::NewLogger(dir, "audit.log", "0600", 365,
                                    "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  if (!l) {
    state.SkipWithError(l.error().Text().c_str());
    ::close(rx);
    return;
  }
  for (auto _ : state) (*l)->LogKnockAttempt("192.0.2.7", false, "invalid_sequence");
  state.SetItemsProcessed(state.iterations());
  l->reset();
  ::close(rx);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AuditedKnockEventWithSyslog)->UseRealTime();

// Eight threads contending for the one logger.
void BM_AuditedEventEightThreads(benchmark::State& state) {
  static std::unique_ptr<audit::Logger> shared;
  static std::string dir;
  if (state.thread_index() == 0) {
    dir = BenchDir();
    auto l = audit::Logger::NewLogger(dir, "audit.log", "0600", 365, "");
    if (l) shared = std::move(*l);
  }
  for (auto _ : state) {
    if (shared) shared->LogSessionStart("192.0.2.7", "user", "1773061387012300000");
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    shared.reset();
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_AuditedEventEightThreads)->Threads(8)->UseRealTime();

// Serialisation and hashing alone, without the disk.
void BM_MarshalAndHash(benchmark::State& state) {
  audit::ChainedLogEntry e;
  e.entry.timestamp = "2026-03-09T14:03:07.012345678+01:00";
  e.entry.event_type = "KNOCK";
  e.entry.severity = "ERROR";
  e.entry.fields = std::map<std::string, std::string>{
      {"ip", "192.0.2.7"}, {"success", "false"}, {"reason", "invalid_sequence"}};
  e.entry.trace_id = "00112233445566778899aabbccddeeff";
  e.prev_hash = std::string(64, 'a');
  e.chain_time = 1773061387012345678;
  for (auto _ : state) benchmark::DoNotOptimize(audit::ComputeEntryHash(e));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarshalAndHash);

}  // namespace

BENCHMARK_MAIN();
