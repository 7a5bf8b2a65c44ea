// Setup mode: registration of this server with the key service ZRK-41
// instead of a normal start.
//
// The flow announces a server id and the local address, shows the operator
// a registration URL, waits (polling every 2 seconds on the caller's clock)
// until the service approves the server and hands out a bootstrap token,
// writes "bootstrap.json" into the configuration directory and ends the
// process with status 0. It runs on the caller's thread alone and starts no
// listener and no task.
//
// What the service sends is untrusted: bodies are never logged (their size
// and top-level key names are), tokens are shown to at most 16 characters,
// its other texts are cleaned of control characters and cut to 256 bytes
// before they reach the log or the terminal, answers nested deeper than 64
// levels do not decode, and answers are wiped once decoded.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "server/http_client.h"
#include "server/server.h"

namespace server {

// The result file "bootstrap.json". The token is wiped on destruction.
struct BootstrapConfig {
  std::string ServerID;        // "server_id"
  std::string BootstrapToken;  // "bootstrap_token"
  std::string ZRK41Addr;       // "zrk41_addr"
  bool ZRK41UseHTTPS = false;  // "zrk41_use_https", left out when false

  BootstrapConfig() = default;
  BootstrapConfig(const BootstrapConfig&) = delete;
  BootstrapConfig& operator=(const BootstrapConfig&) = delete;
  ~BootstrapConfig();
};

// Runs the registration. Never returns a server: success ends the process
// through opts.exit_process (std::exit when null) with status 0; when that
// seam returns, the result is a null server. Failures come back as errors.
common::Result<std::unique_ptr<Server>> setupServer(const Config& cfg, const Options& opts);

// "<http|https>://<ZRK41Addr><path>"; logs the URL (token values hidden).
std::string getZRK41URL(const Config& cfg, std::string_view path);

// The registration's HTTP client; logs a warning when certificates go
// unchecked.
HttpClient httpClientWithTimeout(const Config& cfg);

// Writes <dir>/bootstrap.json (mode 0600; dir made 0700 when missing). The
// new file is written and fsynced under a side name first; only then is an
// earlier file kept under its dated "replaced" name (mode 0600: it holds a
// token) and the new one renamed into place, so a failed write leaves the
// earlier file where it was. An empty dir is an error.
common::Status saveBootstrapConfig(const std::string& dir, const BootstrapConfig& config);

// 16 random bytes as 32 lower-case hexadecimal digits.
common::Result<std::string> generateServerID();

// The first non-loopback IPv4 address of the host's interfaces; "127.0.0.1"
// when there is none, "unknown" when they cannot be listed.
std::string getLocalAddress();

}  // namespace server
