// Set-up steps of bench/compare_openssh.sh that need the daemon's own code:
//   compare_setup settings DIR KNOCK_PORT MAIN_PORT
//       writes DIR/config/nirv-server/settings.json: the defaults, both ports
//       on 127.0.0.1, and knock limits that the benchmark's many connections
//       from one address never reach;
//   compare_setup mnemonic CONFIG_DIR SERVER_INDEX OUT_FILE
//       combines the first run's share set into the master mnemonic (mode
//       0600), for the client's --mnemonic-file.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/files.h"
#include "common/secret.h"
#include "settings/settings.h"
#include "shamir/shamir.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: compare_setup settings DIR KNOCK_PORT MAIN_PORT\n"
               "       compare_setup mnemonic CONFIG_DIR SERVER_INDEX OUT_FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return Usage();
  const std::string what = argv[1];
  if (what == "settings") {
    const std::string dir = argv[2];
    settings::Settings s = settings::generateDefaults();
    s.server.knock_port = std::string("127.0.0.1:") + argv[3];
    s.server.ssh_port = std::string("127.0.0.1:") + argv[4];
    s.rate_limiting.knock_max_attempts_per_minute = 1000000;
    // A knock repeated after this long is no replay: the same user can
    // connect again in the next round.
    s.timeouts.knock_authorization_window_seconds = 1;
    auto text = s.Marshal();
    if (!text) return 1;
    if (!common::MkdirAll(dir + "/config/nirv-server", 0700)) return 1;
    return common::WriteFileAtomic(dir + "/config/nirv-server/settings.json", *text, 0600) ? 0 : 1;
  }
  if (what == "mnemonic") {
    shamir::Manager mgr(argv[2], std::atoi(argv[3]));
    auto mnemonic = mgr.CombineString();
    if (!mnemonic) {
      std::fprintf(stderr, "combine shares: %s\n", mnemonic.error().Text().c_str());
      return 1;
    }
    const bool ok = static_cast<bool>(common::WriteFileAtomic(argv[4], *mnemonic, 0600));
    common::SecureWipe(*mnemonic);
    return ok ? 0 : 1;
  }
  return Usage();
}
