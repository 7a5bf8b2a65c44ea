// The server's one call into the bash bridge.
#pragma once

#include <chrono>
#include <string>

#include "common/conn.h"
#include "common/error.h"
#include "session/stream.h"
#include "settings/settings.h"

namespace server {

// Runs bash on a pseudo-terminal for one session until it ends. Fails, with
// the reason as its text, when bash never ran (bash::RunBashShell has told
// the client and logged it).
common::Status RunBashBridge(common::Conn& conn, session::StreamSession& stream,
                             const std::string& username, const std::string& client_ip,
                             std::chrono::nanoseconds idle_timeout,
                             const std::string& protocol_mode, const settings::Settings& settings);

}  // namespace server
