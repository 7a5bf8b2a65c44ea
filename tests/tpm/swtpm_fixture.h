// A software TPM (swtpm) on a free loopback port, for tests that need a real
// TPM 2.0 command interface. The process is started through common::Spawn
// and stopped by its own process id; its state directory survives a Stop, so
// a Start afterwards brings the same TPM back (same seeds, PCRs reset).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <tss2/tss2_esys.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/gofmt.h"
#include "common/spawn.h"

namespace tpmtest {

inline std::string MakeTempDir(const char* tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX"));
  char* p = ::mkdtemp(tmpl.data());
  return p == nullptr ? std::string() : std::string(p);
}

class TempDir {
 public:
  TempDir() : path_(MakeTempDir("nirv-tpm-test")) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Number of handles of one kind (transient objects, loaded sessions) the
// TPM holds; ~0u when it cannot be asked.
inline size_t CountHandles(ESYS_CONTEXT* ctx, TPM2_HANDLE first) {
  TPMI_YES_NO more = TPM2_NO;
  TPMS_CAPABILITY_DATA* data = nullptr;
  TSS2_RC rc = Esys_GetCapability(ctx, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES,
                                  first, TPM2_MAX_CAP_HANDLES, &more, &data);
  size_t n = rc == TSS2_RC_SUCCESS && data != nullptr ? data->data.handles.count : ~size_t{0};
  Esys_Free(data);
  return n;
}

// Binds port on 127.0.0.1 to see whether it is free; 0 asks for any port.
// Returns the bound port, or 0 when it is taken.
inline int ProbePort(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int result = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
    socklen_t len = sizeof(a);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) result = ntohs(a.sin_port);
  }
  ::close(fd);
  return result;
}

inline bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

class Swtpm {
 public:
  // A fresh state directory; nothing runs until Start.
  Swtpm() : state_dir_(MakeTempDir("nirv-swtpm")) {}
  ~Swtpm() {
    Stop();
    if (!state_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(state_dir_, ec);
    }
  }
  Swtpm(const Swtpm&) = delete;
  Swtpm& operator=(const Swtpm&) = delete;

  // Starts swtpm on a free port pair (server P, control P+1) and waits until
  // it accepts connections. Fails when swtpm is not installed.
  common::Status Start() {
    if (state_dir_.empty()) return common::Fail("no state directory");
    auto path = common::LookPath("swtpm", {"PATH=/usr/local/bin:/usr/bin:/bin"});
    if (!path) return common::Fail(path.error());
    for (int attempt = 0; attempt < 20; ++attempt) {
      int port = ProbePort(0);
      if (port == 0 || port >= 65535 || ProbePort(port + 1) == 0) continue;
      common::SpawnOptions o;
      o.program = *path;
      o.args = {"swtpm",
                "socket",
                "--tpm2",
                "--tpmstate",
                "dir=" + state_dir_,
                "--server",
                common::Sprintf("type=tcp,port=%d,bindaddr=127.0.0.1", port),
                "--ctrl",
                common::Sprintf("type=tcp,port=%d,bindaddr=127.0.0.1", port + 1),
                "--flags",
                "not-need-init,startup-clear"};
      o.env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
      o.stdout_mode = common::StdioMode::kNull;
      o.stderr_mode = common::StdioMode::kInherit;
      auto child = common::Spawn(o);
      if (!child) return common::Fail(child.error());
      // Readiness: the server port accepts, or the process ended (port lost
      // to a race; try another).
      for (int i = 0; i < 3000; ++i) {
        auto ended = (*child)->WaitFor(std::chrono::milliseconds(0));
        if (ended && ended->has_value()) break;
        if (Accepts(port)) {
          child_ = std::move(*child);
          port_ = port;
          return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      (void)(*child)->KillGroup(SIGKILL);
      (void)(*child)->Wait();
    }
    return common::Fail("swtpm did not start");
  }

  // Stops the process (by its pid) and reaps it; the state stays.
  void Stop() {
    if (!child_) return;
    (void)child_->Signal(SIGTERM);
    auto done = child_->WaitFor(std::chrono::seconds(10));
    if (!done || !done->has_value()) {
      (void)child_->KillGroup(SIGKILL);
      (void)child_->Wait();
    }
    child_.reset();
    port_ = 0;
  }

  int port() const { return port_; }
  std::string Tcti() const { return common::Sprintf("swtpm:host=127.0.0.1,port=%d", port_); }

 private:
  std::string state_dir_;
  std::unique_ptr<common::Child> child_;
  int port_ = 0;
};

}  // namespace tpmtest
