// The builtins. cd, export and unset act on the session's own working
// directory and variables only; the daemon's process state never changes.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/files.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/syserror.h"
#include "validation/validation.h"
#include "wisp/hooks.h"
#include "wisp/internal.h"
#include "wisp/wisp.h"

namespace wisp {

namespace {

validation::SanitizeOptions subcommandOptions() {
  validation::SanitizeOptions o;
  o.MaxLength = 32;
  o.AllowedChars = "abcdefghijklmnopqrstuvwxyz";
  o.ForbiddenPatterns = {";", "|", "&", "$", "`"};
  o.AllowNewlines = false;
  o.AllowTabs = false;
  o.PassThrough = false;
  return o;
}

}  // namespace

// Returns true when the command was handled here and false when the list is empty, the first word
// is empty, or the word is not a builtin. Any word that starts with '@' goes to
// handleInternalCommand, and that call's result is returned as it is.
bool WispShell::executeBuiltin(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return false;
  const std::string& w = args[0];
  if (w[0] == '@') return handleInternalCommand(args);
  if (w == "cd") return cmdCD(args);
  if (w == "pwd") return cmdPWD(args);
  if (w == "export") return cmdExport(args);
  if (w == "unset") return cmdUnset(args);
  if (w == "echo") return cmdEcho(args);
  if (w == "env") return cmdEnv(args);
  if (w == "history") return cmdHistory(args);
  if (w == "theme") return cmdTheme(args);
  if (w == "help") return cmdHelp(args);
  if (w == "shell") return cmdShell(args);
  if (w == "exit") {
    writeCmdOutput("Goodbye!\r\n");
    // processChunk checks shouldExit after every byte, so the bytes left in the current chunk are
    // not processed.
    shouldExit.store(true);
    return true;
  }
  if (w == "clear") return cmdClear(args);
  return false;
}

// Fails with the ENOENT text when no directory has been set, and with stat's errno when cwd_ names
// a directory that no longer exists (for example, one removed after the cd). Callers fall back to
// cwd_ or to the home directory on failure.
common::Result<std::string> WispShell::workingDir() const {
  struct stat sb {};
  if (cwd_.empty()) return common::Fail("getwd: " + common::SysErrorText(ENOENT));
  if (::stat(cwd_.c_str(), &sb) != 0) return common::Fail("getwd: " + common::SysErrorText(errno));
  return cwd_;
}

bool WispShell::cmdCD(const std::vector<std::string>& args) {
  std::string target;
  // A bare "cd" goes to home_. If home_ is empty, abs is empty below and the result is ENOENT.
  if (args.size() < 2) {
    target = home_;
  } else {
    auto clean = validation::Sanitize(args[1], validation::PathOptions, "path");
    if (!clean) {
      writeCmdOutput("cd: " + clean.error().Error() + "\r\n");
      return true;
    }
    target = *clean;
  }
  // The ticker is stopped here and reset at the end on both the success and the error path, so no
  // clock redraw lands between the message and the new prompt.
  if (promptTicker) promptTicker->Stop();

  // Resolved against the session's directory, as a chdir of the session
  // would; the result is the physical path, as getcwd would report it.
  std::string abs = target.empty() || target[0] == '/' ? target : JoinPath(cwd_, target);
  int err = 0;
  std::string resolved;
  if (abs.empty()) {
    err = ENOENT;
  } else {
    // realpath resolves "..", "." and symbolic links. After cd into a link, cwd_ holds the link's
    // target, not the link.
    char buf[PATH_MAX];
    if (::realpath(abs.c_str(), buf) == nullptr) {
      err = errno;
    } else {
      resolved = buf;
      struct stat sb {};
      // The checks run in order. A file gives ENOTDIR, and a directory without search permission
      // gives access's errno, so cd refuses the same directories a real chdir would.
      if (::stat(resolved.c_str(), &sb) != 0) {
        err = errno;
      } else if (!S_ISDIR(sb.st_mode)) {
        err = ENOTDIR;
      } else if (::access(resolved.c_str(), X_OK) != 0) {
        err = errno;
      }
    }
  }
  if (err != 0) {
    // The message names the target as given after sanitizing, not the joined or resolved path.
    writeCmdOutput("cd: chdir " + target + ": " + common::SysErrorText(err) + "\r\n");
  } else {
    // As a POSIX shell's cd does; children started later see both.
    env["OLDPWD"] = cwd_;
    env["PWD"] = resolved;
    cwd_ = resolved;
    // The prompt shows the directory and branch, so both caches are dropped and the prompt is
    // redrawn in place over the current row.
    cachedPrompt.clear();
    gitBranch_.reset();
    write("\r\033[K" + getPrompt());
  }
  if (promptTicker) promptTicker->Reset(liveClockPeriod());
  return true;
}

bool WispShell::cmdPWD(const std::vector<std::string>& /*args*/) {
  auto wd = workingDir();
  if (!wd) {
    writeCmdOutput("pwd: " + wd.error().Text() + "\r\n");
  } else {
    writeCmdOutput(*wd + "\r\n");
  }
  return true;
}

bool WispShell::cmdExport(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    writeCmdOutput("export: usage: export VAR=value\r\n");
    return true;
  }
  // Each argument is handled on its own: one that fails a check is reported and the rest still
  // apply. An argument without '=' is skipped silently. "A=b=c" splits at the first '=' into name
  // "A" and value "b=c".
  for (size_t i = 1; i < args.size(); ++i) {
    auto eq = args[i].find('=');
    if (eq == std::string::npos) continue;
    std::string name = args[i].substr(0, eq), value = args[i].substr(eq + 1);
    auto cleanName = validation::Sanitize(name, validation::VariableNameOptions, "variable name");
    if (!cleanName) {
      writeCmdOutput("export: " + cleanName.error().Error() + "\r\n");
      continue;
    }
    auto cleanValue = validation::Sanitize(value, VariableValueOptions(), "variable value");
    if (!cleanValue) {
      writeCmdOutput("export: " + cleanValue.error().Error() + "\r\n");
      continue;
    }
    if (auto st = validateEnvVar(*cleanName, *cleanValue); !st) {
      writeCmdOutput("export: " + st.error().Text() + "\r\n");
      continue;
    }
    // An existing variable of the same name is overwritten.
    env[*cleanName] = *cleanValue;
  }
  return true;
}

bool WispShell::cmdUnset(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    writeCmdOutput("unset: usage: unset VAR\r\n");
    return true;
  }
  for (size_t i = 1; i < args.size(); ++i) {
    auto clean = validation::Sanitize(args[i], validation::VariableNameOptions, "variable name");
    if (!clean) {
      writeCmdOutput("unset: " + clean.error().Error() + "\r\n");
      continue;
    }
    // The empty value lets unset apply the same name rules validateEnvVar enforces for export.
    if (auto st = validateEnvVar(*clean, ""); !st) {
      writeCmdOutput("unset: " + st.error().Text() + "\r\n");
      continue;
    }
    // Erasing a name that is not set does nothing.
    env.erase(*clean);
  }
  return true;
}

bool WispShell::cmdEcho(const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 1; i < args.size(); ++i) {
    // Each argument may be up to 4096 bytes. If one is refused, only the error is printed and
    // nothing is echoed.
    auto clean = validation::Sanitize(args[i], FreeTextOptions(4096), "echo argument");
    if (!clean) {
      writeCmdOutput("echo: " + clean.error().Error() + "\r\n");
      return true;
    }
    if (i > 1) joined += ' ';
    joined += *clean;
  }
  // Expansion runs on the joined text, so a "$" form in any argument is replaced after sanitizing.
  writeCmdOutput(expandVars(joined) + "\r\n");
  return true;
}

bool WispShell::cmdEnv(const std::vector<std::string>& /*args*/) {
  // Lines come out in the map's iteration order.
  for (const auto& [name, value] : env) {
    writeCmdOutput(name + "=" + value + "\r\n");
  }
  return true;
}

bool WispShell::cmdHistory(const std::vector<std::string>& args) {
  // Only "-c" as the first argument clears; any other arguments just print the list.
  if (args.size() > 1 && args[1] == "-c") {
    history.clear();
    // Through the session's one writer, so a save queued for the line
    // "history -c" itself cannot bring the old entries back.
    if (historyWriter_) {
      historyWriter_->Queue({}, /*clearing=*/true);
      historyWriter_->Flush();
    }
    return true;
  }
  for (size_t i = 0; i < history.size(); ++i) {
    // Entries are numbered from 1, oldest first.
    writeCmdOutput(common::Sprintf("%zu  %s\r\n", i + 1, history[i].c_str()));
  }
  return true;
}

bool WispShell::cmdTheme(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    writeCmdOutput(
        "Current theme loaded. Use 'theme export' to save, 'theme reload' to reload\r\n");
    return true;
  }
  auto sub = validation::Sanitize(args[1], subcommandOptions(), "theme subcommand");
  if (!sub) {
    writeCmdOutput("theme: " + sub.error().Error() + "\r\n");
    return true;
  }
  if (*sub == "export") {
    // Without a home directory, the file goes to the session's working directory.
    std::string path = JoinPath(home_.empty() ? cwd_ : home_, ".wisp_theme.json");
    if (auto st = common::WriteFileKeepingMode(path, MarshalTheme(theme), 0644); !st) {
      writeCmdOutput("Error saving theme: " + st.error().Text() + "\r\n");
    } else {
      writeCmdOutput("Theme exported to " + path + "\r\n");
    }
  } else if (*sub == "reload") {
    loadTheme();
    // The cached prompt is dropped so the next prompt is rebuilt after the reload.
    cachedPrompt.clear();
    writeCmdOutput("Theme reloaded\r\n");
  } else {
    writeCmdOutput("Usage: theme [export|reload]\r\n");
  }
  return true;
}

bool WispShell::cmdHelp(const std::vector<std::string>& args) {
  auto text = FormatHelp(args);
  if (!text) {
    common::Logf("[ERROR] Failed to load help: %s", text.error().Text().c_str());
    // No line end is needed: writeCmdOutput adds "\r\n" when output does not end in '\n'.
    writeCmdOutput("Error loading help. Please check config/nirv-server/help.json");
  } else {
    writeCmdOutput(*text);
  }
  return true;
}

bool WispShell::cmdShell(const std::vector<std::string>& args) {
  // Without an argument, the help shown is for "bash".
  std::string name = "bash";
  if (args.size() > 1) {
    auto clean = validation::Sanitize(args[1], subcommandOptions(), "shell name");
    if (!clean) {
      writeCmdOutput("shell: " + clean.error().Error() + "\r\n");
      return true;
    }
    name = *clean;
  }
  writeCmdOutput(FormatShellHelp(name));
  return true;
}

bool WispShell::cmdClear(const std::vector<std::string>& /*args*/) {
  // Clears the whole screen and moves the cursor to the top left before the prompt is drawn.
  write("\033[2J\033[H");
  writePrompt();
  return true;
}

}  // namespace wisp
