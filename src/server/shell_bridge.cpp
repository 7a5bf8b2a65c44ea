/*
 * Passes one session's bash request straight to bash::RunBashShell, so the server reaches the bash
 * bridge only through this function.
 */
#include "server/shell_bridge.h"

#include "bash/bash.h"

namespace server {

common::Status RunBashBridge(common::Conn& conn, session::StreamSession& stream,
                             const std::string& username, const std::string& client_ip,
                             std::chrono::nanoseconds idle_timeout,
                             const std::string& protocol_mode, const settings::Settings& settings) {
  // Arguments go through as given, and RunBashShell's status is returned without wrapping.
  return bash::RunBashShell(conn, stream, username, client_ip, idle_timeout, protocol_mode,
                            settings);
}

}  // namespace server
