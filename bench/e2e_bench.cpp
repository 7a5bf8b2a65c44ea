// Whole-daemon timings: the real nirv-server on loopback, driven by the
// client library.
//
//   BM_KnockToFirstShellByte  knock, main-port connect, handshake, until the
//                             first byte of the shell arrives. Every iteration
//                             is the first knock of a new user index (the
//                             same values twice from one address would be a
//                             replay), so the server derives the knock words
//                             and the session keys each time (two Argon2id
//                             runs of 64 MiB).
//   BM_SeenUserToFirstShellByte  the same for a user whose knock words the
//                             server holds already: only the session keys
//                             are derived (one Argon2id run of 64 MiB). Each
//                             iteration knocks from its own loopback address,
//                             since the same values twice from one address
//                             would be a replay.
//   BM_BulkOutput/<padding>   `cat` of a 16 MiB file through the embedded
//                             shell, with legacy frames (0) or padded frames.
//   BM_TypingPastLineCap/<MiB>  that many MiB of one printable key typed into
//                             the embedded shell (most of it past the edit
//                             line's cap), then Enter. Reports the daemon's
//                             CPU time (utime + stime of the whole process)
//                             and the frames and bells that came back.
//
// The client's own derivations run outside the timed region.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/conn.h"
#include "common/files.h"
#include "e2e/daemon.h"
#include "tools/client/codec.h"
#include "tools/client/derive.h"
#include "tools/client/protocol.h"

namespace {

constexpr size_t kBulkBytes = 16 << 20;
constexpr char kBulkEnd[] = "END-OF-BULK";

struct Fixture {
  std::unique_ptr<e2e::ScratchDir> dir;
  std::unique_ptr<e2e::ScratchDir> keys;
  std::unique_ptr<e2e::Daemon> daemon;
  int knock_port = 0;
  int ssh_port = 0;
  std::vector<std::string> words;
  int next_user = 100;
};

Fixture* g = nullptr;

common::Result<client::DerivedSecrets> Secrets(int user_index) {
  return client::DeriveSecrets(g->words, e2e::kServerIndex, user_index);
}

bool Knock(const client::DerivedSecrets& s, int user_index, const std::string& from = "") {
  auto conn = common::Dial("127.0.0.1", static_cast<uint16_t>(g->knock_port),
                           std::chrono::seconds(10), from);
  if (!conn) return false;
  (*conn)->SetReadTimeout(std::chrono::seconds(30));
  auto reply = client::Knock(**conn, {s.user_identity, user_index, "", s.knock_values});
  return reply && *reply == client::kKnockSuccess;
}

struct Session {
  std::unique_ptr<common::Conn> conn;
  std::unique_ptr<client::Channel> channel;
};

std::unique_ptr<Session> Connect(const client::DerivedSecrets& s,
                                 std::optional<std::string> padding, const std::string& from = "") {
  auto out = std::make_unique<Session>();
  auto conn =
      common::Dial("127.0.0.1", static_cast<uint16_t>(g->ssh_port), std::chrono::seconds(10), from);
  if (!conn) return nullptr;
  out->conn = std::move(*conn);
  (void)out->conn->SetNoDelay(true);
  out->conn->SetReadTimeout(std::chrono::seconds(60));
  out->channel = std::make_unique<client::Channel>(*out->conn, s.client_to_server.span(),
                                                   s.server_to_client.span());
  client::HandshakeOptions o;
  o.user = s.user_identity;
  o.padding = std::move(padding);
  if (!client::Handshake(*out->channel, o)) return nullptr;
  return out;
}

bool ReadUntil(Session& s, const std::string& needle, size_t* bytes) {
  std::string tail;
  for (;;) {
    auto data = s.channel->ReadData();
    if (!data) return false;
    if (bytes != nullptr) *bytes += data->size();
    tail.append(data->begin(), data->end());
    if (tail.find(needle) != std::string::npos) return true;
    if (tail.size() > 4 * needle.size()) tail.erase(0, tail.size() - 2 * needle.size());
  }
}

void BM_KnockToFirstShellByte(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const int user = g->next_user++;
    auto secrets = Secrets(user);
    if (!secrets) {
      state.SkipWithError("derive");
      break;
    }
    state.ResumeTiming();
    if (!Knock(*secrets, user)) {
      state.SkipWithError("knock refused");
      break;
    }
    auto s = Connect(*secrets, std::nullopt);
    if (!s) {
      state.SkipWithError("handshake");
      break;
    }
    auto first = s->channel->ReadData();
    if (!first) {
      state.SkipWithError("no shell output");
      break;
    }
  }
}
BENCHMARK(BM_KnockToFirstShellByte)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_SeenUserToFirstShellByte(benchmark::State& state) {
  const int user = g->next_user++;
  auto secrets = Secrets(user);
  // The first knock (outside the timed loop) makes the server derive and
  // keep the user's knock words.
  if (!secrets || !Knock(*secrets, user, "127.0.2.1")) {
    state.SkipWithError("first knock");
    return;
  }
  int host = 2;
  for (auto _ : state) {
    const std::string from = "127.0.2." + std::to_string(host++);
    if (!Knock(*secrets, user, from)) {
      state.SkipWithError("knock refused");
      break;
    }
    auto s = Connect(*secrets, std::nullopt, from);
    if (!s || !s->channel->ReadData()) {
      state.SkipWithError("handshake");
      break;
    }
  }
}
BENCHMARK(BM_SeenUserToFirstShellByte)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

void BM_BulkOutput(benchmark::State& state) {
  const int user = g->next_user++;
  auto secrets = Secrets(user);
  if (!secrets || !Knock(*secrets, user)) {
    state.SkipWithError("knock");
    return;
  }
  auto s = Connect(*secrets, std::to_string(state.range(0)));
  if (!s || !ReadUntil(*s, "Welcome,", nullptr)) {
    state.SkipWithError("handshake");
    return;
  }
  const std::string cmd = "cat bulk.txt\r";
  for (auto _ : state) {
    size_t got = 0;
    if (!s->channel->WriteData(
            client::ByteView(reinterpret_cast<const uint8_t*>(cmd.data()), cmd.size())) ||
        !ReadUntil(*s, kBulkEnd, &got)) {
      state.SkipWithError("cat");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBytes));
}
BENCHMARK(BM_BulkOutput)
    ->Arg(0)
    ->Arg(1024)
    ->Arg(16384)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

// CPU seconds (user and system) the daemon's process has used so far.
double DaemonCpuSeconds() {
  std::ifstream f("/proc/" + std::to_string(g->daemon->Pid()) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The fields after the command name, which ends with the last ')': state
  // is field 3, utime field 14 and stime field 15.
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void BM_TypingPastLineCap(benchmark::State& state) {
  const size_t typed = static_cast<size_t>(state.range(0)) << 20;
  // The reply of the shell to a line longer than its command-line limit,
  // which the whole typed line is.
  const std::string kRejected = "too long (max 8192 characters)";
  for (auto _ : state) {
    state.PauseTiming();
    const int user = g->next_user++;
    auto secrets = Secrets(user);
    if (!secrets || !Knock(*secrets, user)) {
      state.SkipWithError("knock");
      break;
    }
    auto s = Connect(*secrets, std::nullopt);
    if (!s || !ReadUntil(*s, "Welcome,", nullptr)) {
      state.SkipWithError("handshake");
      break;
    }
    // The client's relay reads at most this much of its input per write.
    constexpr size_t kRead = 4096;
    const std::string keys(kRead, 'q');
    // The reader below waits as long as the daemon takes.
    s->conn->ClearReadDeadline();
    state.ResumeTiming();
    const double before = DaemonCpuSeconds();
    // The echo and the bells are read while the keys go out, as a
    // terminal client does; a reader that stopped would stall the daemon.
    size_t frames = 0, bells = 0, bytes = 0;
    bool seen = false;
    std::jthread reader([&] {
      std::vector<client::ByteView> pieces;
      std::string tail;
      while (s->channel->ReadBatch(pieces)) {
        for (client::ByteView p : pieces) {
          ++frames;
          bytes += p.size();
          bells += static_cast<size_t>(std::count(p.begin(), p.end(), uint8_t{0x07}));
          tail.append(p.begin(), p.end());
        }
        if (tail.find(kRejected) != std::string::npos) {
          seen = true;
          return;
        }
        if (tail.size() > 4 * kRejected.size()) tail.erase(0, tail.size() - 2 * kRejected.size());
      }
      s->conn->Shutdown();  // wakes the writer
    });
    bool sent = true;
    for (size_t off = 0; sent && off < typed; off += kRead) {
      sent = static_cast<bool>(s->channel->WriteData(client::ByteView(
          reinterpret_cast<const uint8_t*>(keys.data()), std::min(kRead, typed - off))));
    }
    const uint8_t enter = '\r';
    sent = sent && s->channel->WriteData(client::ByteView(&enter, 1));
    if (!sent) s->conn->Shutdown();  // wakes the reader
    reader.join();
    const double after = DaemonCpuSeconds();
    state.PauseTiming();
    if (!sent || !seen) {
      state.SkipWithError("typing");
      break;
    }
    state.counters["daemon_cpu_s"] = after - before;
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["bells"] = static_cast<double>(bells);
    state.counters["bytes_back"] = static_cast<double>(bytes);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * typed));
}
BENCHMARK(BM_TypingPastLineCap)
    ->Arg(1)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Fixture f;
  g = &f;
  f.dir = std::make_unique<e2e::ScratchDir>();
  f.keys = std::make_unique<e2e::ScratchDir>();
  f.knock_port = e2e::FreePort();
  f.ssh_port = e2e::FreePort();
  e2e::WriteSettings(f.dir->path(), f.knock_port, f.ssh_port);
  {
    std::string line(63, 'x');
    line += '\n';
    std::string bulk;
    bulk.reserve(kBulkBytes + 64);
    while (bulk.size() < kBulkBytes) bulk += line;
    bulk += std::string(kBulkEnd) + "\n";
    if (!common::WriteFileAtomic(f.dir->path() + "/bulk.txt", bulk, 0644)) return 1;
  }
  f.daemon = std::make_unique<e2e::Daemon>(
      f.dir->path(),
      std::vector<std::string>{"-index", std::to_string(e2e::kServerIndex), "-secret", e2e::kSecret,
                               "-passphrase", e2e::kPassphrase});
  if (!f.daemon->WaitReady(std::chrono::seconds(180))) {
    std::fprintf(stderr, "server did not start:\n%s", f.daemon->Stderr().c_str());
    return 1;
  }
  auto path = e2e::WriteMnemonicFile(f.dir->path() + "/config/nirv-server", f.keys->path());
  auto text = common::ReadFile(path);
  if (!text) return 1;
  auto words = client::SplitMnemonic(*text);
  if (!words) return 1;
  f.words = *words;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  f.daemon.reset();
  return 0;
}
