// The bridge's internal operations, exposed for its tests. Nothing outside
// src/bash and tests/bash uses this header.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "settings/settings.h"

namespace bash {

// ---- Environment, home directory and rc file (rcfile.cpp) -----------------

// The daemon's own environment as "NAME=value" entries, in order.
std::vector<std::string> DaemonEnviron();
// The value of the last entry for `name`, or "" when there is none.
std::string EnvValue(const std::vector<std::string>& env, std::string_view name);

// The machine's host name up to the first "."; "localhost" when it cannot be
// read.
std::string shortHostName();

// The home directory for a user name: /home/<name> when it exists, else the
// account database entry when it exists, else daemonHome, or "/tmp" when
// daemonHome is empty. Only "does not exist" moves on to the next choice: any
// other failure to look at a candidate (a name too long for the file system,
// a directory without search permission) is returned as the error
// "stat <path>: <reason>". The name must be validated: it becomes a path
// component.
common::Result<std::string> getUserHomeDir(const std::string& username,
                                           const std::string& daemonHome);

// A text as one single-quoted shell word that bash reads back unchanged.
std::string ShellQuote(std::string_view s);

// The rc file's contents for these values (each written as a quoted word).
std::string rcFileText(const std::string& username, const std::string& home,
                       const std::string& term, const std::string& shortHost);

// Creates the rc file in tempDir: name bash.temp_rcfile_prefix followed by a
// unique part, created exclusively with mode 0600, the text written in one
// write. A prefix containing "/" is refused. Returns the file's path; on any
// failure no file is left behind.
common::Result<std::string> createTempBashrc(const std::string& username, const std::string& home,
                                             const std::string& shortHost,
                                             const settings::Settings& settings,
                                             const std::string& tempDir);

// The child's environment: the bridge's fifteen entries followed by the
// daemon's environment without ZRK41_TOKEN (later entries win in the child).
std::vector<std::string> childEnv(const std::string& username, const std::string& home,
                                  const std::string& clientAddr, const std::string& localAddr,
                                  const std::string& protocolMode,
                                  const std::vector<std::string>& daemonEnv);

// ---- Welcome (welcome.cpp) ------------------------------------------------

struct BannerTexts {
  std::string encryption;
  std::string authentication;
};

// The encryption and authentication lines of a protocol mode from the banner
// texts; the single call site into the banner package.
common::Result<BannerTexts> BashBanner(const std::string& protocolMode);
// The bridge's own pair for a mode, used when no banner text is available.
BannerTexts FallbackBannerTexts(const std::string& protocolMode);

// The whole welcome text sent before bash starts.
std::string welcomeText(const std::string& header, const std::string& username,
                        const std::string& shortHost, const BannerTexts& texts);

// ---- Input checks (bash.cpp) ----------------------------------------------

// Exact, case-sensitive membership.
bool isCommandAllowed(std::string_view name, const std::vector<std::string>& allowed);

// For a chunk that carries a line end: the last path element of its first
// word, or "" when it has no word. nullopt for a chunk without CR or LF.
std::optional<std::string> pastedCommand(std::string_view chunk);

}  // namespace bash
