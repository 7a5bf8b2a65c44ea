// The shell's single call sites into the help and banner texts. Until those
// packages are linked in, the texts fall back to the shell's own short forms
// (the same forms the help and banner code uses when its file cannot be
// loaded).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace wisp {

// Sets the process-wide help file path.
void SetHelpConfigPath(const std::string& path);
// General help or the help of one command; fails when no help is available.
common::Result<std::string> FormatHelp(const std::vector<std::string>& args);
// Instructions for reaching an external shell.
std::string FormatShellHelp(const std::string& shell);
// The refusal shown for a shell program started from inside the shell.
std::string FormatBlockedShellError(const std::string& shell);
// The boxed banner of a protocol mode (without a final line end).
common::Result<std::string> WispBanner(const std::string& mode, const std::string& user);

}  // namespace wisp
