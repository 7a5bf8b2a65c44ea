#include "server/shell_bridge.h"

#include "common/log.h"

namespace server {

void RunBashBridge(common::Conn& /*conn*/, session::StreamSession& /*stream*/,
                   const std::string& username, const std::string& /*client_ip*/,
                   std::chrono::nanoseconds /*idle_timeout*/, const std::string& /*protocol_mode*/,
                   const settings::Settings& /*settings*/) {
  common::Logf("❌ bash bridge not available for %s", username.c_str());
}

}  // namespace server
