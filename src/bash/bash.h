// The bash bridge: runs an interactive /bin/bash on a pseudo-terminal for one
// authenticated main-port session and pumps bytes between the terminal and
// the session's stream.
//
// RunBashShell owns everything it creates: the temporary rc file (mode 0600,
// removed on every way out), the child and its pseudo-terminal (closed only
// after both pumps have stopped), the two pump threads and the window-size
// watcher (all joined before it returns). It returns when bash and every
// process on its terminal have ended, or when the input side ends the session
// (Ctrl-D, idle termination, client gone).
//
// bash runs under the daemon's own account; the user name only selects the
// home directory and fills the environment. The allow list applied to pasted
// lines is a convenience, not a security boundary: keys typed one by one
// always reach bash.
//
// Thread safety: RunBashShell may run for many sessions at once. It uses the
// connection only for read deadlines and its local address and writes to the
// client only through session.WriteStream, which must accept concurrent
// callers (session::StreamSession promises this).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/conn.h"
#include "common/error.h"
#include "session/stream.h"
#include "settings/settings.h"

namespace bash {

using StreamSession = session::StreamSession;

// Knobs that tests use to avoid real waits, the real temporary directory and
// the daemon's own environment. The daemon passes the defaults.
struct Options {
  // Overrides timeouts.warning_period_seconds (tests use milliseconds).
  std::optional<std::chrono::nanoseconds> warning_period;
  // Directory for the rc file; default $TMPDIR, or /tmp when that is empty.
  std::optional<std::string> temp_dir;
  // Overrides the daemon's environment (the base of the child's and the
  // source of HOME and TMPDIR).
  std::optional<std::vector<std::string>> environ;
};

// Runs one bash session. username must be the validated name (it is checked
// again here and a session with any other name is refused); clientAddr is the
// client's IP text; idleTimeout is server.idle_timeout_minutes as a duration.
//
// Fails when bash never ran for the client: the name, the home directory or
// the rc file could not be had, the child could not be started, or the pumps
// could not run. The error's text is the reason; the client has been told
// and one "[SHELL] ..." line naming the user and the reason has been logged,
// so the caller only records it. A session that ran returns success however
// it ended.
common::Status RunBashShell(common::Conn& conn, StreamSession& session, const std::string& username,
                            const std::string& clientAddr, std::chrono::nanoseconds idleTimeout,
                            const std::string& protocolMode, const settings::Settings& settings,
                            const Options& opts = {});

}  // namespace bash
