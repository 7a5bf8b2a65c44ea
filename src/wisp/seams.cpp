// Stand-ins for the pieces that live outside this part of the shell: the
// external-command runner, tab completion, help and banner texts. Each has
// exactly one definition here; when the real implementation lands (in its
// own file, e.g. external.cpp or completion.cpp, or in the help and banner
// packages), its stand-in here is deleted or turned into a one-line call.
#include "common/gofmt.h"
#include "wisp/hooks.h"
#include "wisp/wisp.h"

namespace wisp {

void SetHelpConfigPath(const std::string& /*path*/) {}

common::Result<std::string> FormatHelp(const std::vector<std::string>& /*args*/) {
  return common::Fail("help is not available", common::ErrorCode::kNotFound);
}

std::string FormatShellHelp(const std::string& /*shell*/) { return ""; }

std::string FormatBlockedShellError(const std::string& shell) {
  return common::Sprintf("\r\nCannot run %s directly in WISP shell.\r\n", shell.c_str());
}

common::Result<std::string> WispBanner(const std::string& /*mode*/, const std::string& /*user*/) {
  return common::Fail("banner is not available", common::ErrorCode::kNotFound);
}

// Until the external-command runner is linked in, no program is allowed.
common::Status WispShell::executeExternal(const std::vector<std::string>& args) {
  if (args.empty()) return {};
  std::string name = args[0];
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  writeCmdOutput(common::Sprintf("Command not allowed: %s\r\n", name.c_str()));
  return {};
}

// Completion is not linked in yet: Tab is accepted and changes nothing.
void WispShell::handleTabCompletion() {
  tabCount++;
  lastTabTime = std::chrono::steady_clock::now();
}

}  // namespace wisp
