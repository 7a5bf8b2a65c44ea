// The shell's single call sites into the help and banner packages. The
// external-command runner, completion and full-screen programs live in
// external.cpp, completion.cpp and interactive.cpp.
#include "banner/banner.h"
#include "help/help.h"
#include "wisp/hooks.h"
#include "wisp/wisp.h"

namespace wisp {

void SetHelpConfigPath(const std::string& path) { help::SetConfigPath(path); }

common::Result<std::string> FormatHelp(const std::vector<std::string>& args) {
  return help::FormatHelp(args);
}

std::string FormatShellHelp(const std::string& shell) { return help::FormatShellHelp(shell); }

std::string FormatBlockedShellError(const std::string& shell) {
  return help::FormatBlockedShellError(shell);
}

common::Result<std::string> WispBanner(const std::string& mode, const std::string& user) {
  return banner::GetWispBanner(mode, user);
}

}  // namespace wisp
