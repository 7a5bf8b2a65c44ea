// Command-line processing: sanitising, splitting and dispatching an entered
// line, variable and home-directory expansion, the variable check and the
// "@" commands.
#include <array>
#include <regex>

#include "common/gofmt.h"
#include "common/log.h"
#include "common/text.h"
#include "validation/validation.h"
#include "wisp/hooks.h"
#include "wisp/internal.h"
#include "wisp/wisp.h"

namespace wisp {

namespace {

// Names compared whole and case-sensitively with the first argument; processInput refuses a match
// before the line is recorded, so a refused shell never enters the history.
constexpr std::array<std::string_view, 10> kBlockedShells = {
    "bash", "zsh", "sh", "ksh", "dash", "fish", "tcsh", "csh", "powershell", "pwsh"};
// processInput reads this before running the command and, on a match, leaves the edit line alone
// afterwards instead of clearing and redrawing it.
constexpr std::array<std::string_view, 12> kInteractiveCommands = {
    "vi", "vim", "nvim", "nano", "emacs", "less", "more", "htop", "top", "tail", "watch", "ping"};
// After one of these commands processInput does not clear and redraw the edit line.
constexpr std::array<std::string_view, 11> kNoPromptCommands = {
    "help", "shell", "theme", "history", "clear", "env", "export", "unset", "pwd", "echo", "cd"};

// A linear scan with exact comparison; the lists hold at most a dozen names.
template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view name) {
  for (std::string_view s : set) {
    if (s == name) return true;
  }
  return false;
}

}  // namespace

// Fields not set here keep their SanitizeOptions defaults.
validation::SanitizeOptions FreeTextOptions(int64_t max_length) {
  validation::SanitizeOptions o;
  o.MaxLength = max_length;
  o.AllowNewlines = true;
  o.AllowTabs = true;
  return o;
}

// The forbidden patterns are shell metacharacters, so a value containing any of them (for example
// "a;b") fails the whole check rather than being trimmed.
validation::SanitizeOptions VariableValueOptions() {
  validation::SanitizeOptions o;
  o.MaxLength = 4096;
  o.AllowedChars = "";
  o.ForbiddenPatterns = {";", "|", "&", "$", "`", "(", ")", "<", ">"};
  o.AllowNewlines = false;
  o.AllowTabs = false;
  o.PassThrough = false;
  return o;
}

bool isShellBlocked(std::string_view name) { return contains(kBlockedShells, name); }
bool isInteractiveCommand(std::string_view name) { return contains(kInteractiveCommands, name); }
bool isNoPromptCommand(std::string_view name) { return contains(kNoPromptCommands, name); }

// A quote opens with ' or " and closes only on the same character, so the other kind is kept
// literally; quoted and unquoted text join into one token, so a"b c"d gives the single token "ab
// cd". An unclosed quote runs to the end of the line, and an empty pair ("") produces no token.
std::vector<std::string> parseArgs(std::string_view line) {
  std::vector<std::string> out;
  std::string token;
  bool inQuote = false;
  char quote = 0;
  for (char c : line) {
    if (inQuote) {
      if (c == quote) {
        inQuote = false;
      } else {
        token.push_back(c);
      }
    } else if (c == ' ' || c == '\t') {
      if (!token.empty()) {
        out.push_back(std::move(token));
        token.clear();
      }
    } else if (c == '"' || c == '\'') {
      inQuote = true;
      quote = c;
    } else {
      token.push_back(c);
    }
  }
  if (!token.empty()) out.push_back(std::move(token));
  return out;
}

// The name must come through sanitising unchanged and then match the identifier pattern; the value
// only has to pass its own options. The first failure is returned.
common::Status validateEnvVar(std::string_view name, std::string_view value) {
  auto cleanName = validation::Sanitize(name, validation::VariableNameOptions, "variable name");
  if (!cleanName) return common::FailWrap("invalid variable name", cleanName.error().ToError());
  if (*cleanName != name) return common::Fail("variable name contained invalid characters");
  auto cleanValue = validation::Sanitize(value, VariableValueOptions(), "variable value");
  if (!cleanValue) return common::FailWrap("invalid variable value", cleanValue.error().ToError());
  // Built once, on the first call.
  static const std::regex kNameFormat("^[a-zA-Z_][a-zA-Z0-9_]*$");
  if (!std::regex_match(name.begin(), name.end(), kNameFormat)) {
    return common::Fail("invalid variable name format: " + std::string(name));
  }
  return {};
}

void WispShell::processInput(const std::string& line) {
  // Command lines are capped at 8192 bytes; a failure prints the reason and leaves the prompt as
  // it is.
  auto clean = validation::Sanitize(line, FreeTextOptions(8192), "command input");
  if (!clean) {
    writeCmdOutput("Invalid input: " + clean.error().Error() + "\r\n");
    return;
  }
  std::string trimmed(common::TrimSpace(*clean));
  // Blank lines and lines starting with '#' only redraw the prompt.
  if (trimmed.empty() || trimmed[0] == '#') {
    write("\r\n");
    writePrompt();
    return;
  }
  // Checked before recordLine, so "exit" is never stored in the history.
  if (trimmed == "exit") {
    shouldExit.store(true);
    writeCmdOutput("Goodbye!\r\n");
    return;
  }
  // SplitFields joins with single spaces, so runs of whitespace collapse even inside quotes: echo
  // "a  b" prints "a b".
  std::string normalized;
  for (const std::string& w : common::SplitFields(trimmed)) {
    if (!normalized.empty()) normalized += ' ';
    normalized += w;
  }
  std::vector<std::string> args = parseArgs(normalized);
  if (args.empty()) {
    write("\r\n");
    writePrompt();
    return;
  }
  if (isShellBlocked(args[0])) {
    writeCmdOutput(FormatBlockedShellError(args[0]));
    return;
  }
  // The normalised form is what the history keeps; recordLine drops a line equal to the newest
  // entry.
  recordLine(normalized);

  // Resets browsing, completion, escape parsing and search, so the next key starts from a clean
  // state.
  historyIndex = -1;
  currentLine.clear();
  tabCount = 0;
  escapeState = 0;
  escapeSequence.clear();
  exitSearchMode();
  refreshLine();

  // Taken before execution, because the command itself may change the interactive flags read
  // below.
  bool interactive = isInteractiveCommand(args[0]);
  if (!executeBuiltin(args)) {
    if (auto st = executeExternal(args); !st) {
      writeCmdOutput("error: " + st.error().Text() + "\r\n");
    }
  }
  // runInteractiveCommand sets justReturnedFromInteractive and redraws the line itself, so the
  // line is cleared here only after ordinary commands that stayed in the shell.
  if (!isNoPromptCommand(args[0]) && !interactive && !shouldExit.load() && !inInteractive &&
      !justReturnedFromInteractive) {
    lineBuffer.clear();
    cursorPos = 0;
    refreshLine();
  }
  // Cleared last so that it covers exactly one line.
  justReturnedFromInteractive = false;
}

// One pass over the text; at each "$" the longest variable name that follows
// is replaced, and replaced values are not expanded again.
std::string WispShell::expandVars(std::string_view text) const {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$') {
      out.push_back(text[i++]);
      continue;
    }
    std::string_view rest = text.substr(i + 1);
    const std::pair<const std::string, std::string>* best = nullptr;
    // With variables HOME=/h and HOMEDIR=/d, "$HOMEDIR/x" becomes "/d/x" and "$HOMEX" becomes
    // "/hX"; a "$" that no name follows is copied as it is.
    for (const auto& kv : env) {
      if (kv.first.empty() || !rest.starts_with(kv.first)) continue;
      if (best == nullptr || kv.first.size() > best->first.size()) best = &kv;
    }
    if (best == nullptr) {
      out.push_back('$');
      ++i;
      continue;
    }
    out += best->second;
    i += 1 + best->first.size();
  }
  return out;
}

// Falls back to /home/$USER, then to /tmp.
std::string WispShell::homeDir() const {
  if (!home_.empty()) return home_;
  auto it = env.find("USER");
  if (it != env.end() && !it->second.empty()) return "/home/" + it->second;
  return "/tmp";
}

common::Result<std::string> WispShell::expandPath(std::string_view path) const {
  if (path.empty()) return std::string();
  // A parent reference is refused rather than silently turned into another
  // directory.
  if (path.find("..") != std::string_view::npos) {
    return common::Fail("contains forbidden pattern: \"..\"", common::ErrorCode::kInvalid);
  }
  // Paths that do not start with "~" are returned unchanged.
  if (path[0] != '~') return std::string(path);
  std::string home = homeDir();
  if (path == "~") return home;
  if (path.starts_with("~/")) return JoinPath(home, path.substr(2));

  std::string_view rest = path.substr(1);
  std::string_view name = rest, tail;
  bool hasTail = false;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    name = rest.substr(0, slash);
    tail = rest.substr(slash + 1);
    hasTail = true;
  }
  auto user = env.find("USER");
  // "~" followed by the session's own USER name uses homeDir, not the password database.
  if (user != env.end() && name == user->second) {
    return hasTail ? JoinPath(home, tail) : home;
  }
  // A name that looks like an option is no user name; it never reaches getent.
  if (name.empty() || name[0] == '-') return std::string(path);
  // For a passwd line such as "u1:x:1000:1000::/home/u1:/bin/sh", fields[5] is "/home/u1". Any
  // failure returns the path unchanged.
  auto out = runCapture({"getent", "passwd", std::string(name)});
  if (!out) return std::string(path);
  std::vector<std::string> fields;
  std::string_view s = *out;
  size_t start = 0;
  while (true) {
    size_t colon = s.find(':', start);
    fields.emplace_back(s.substr(start, colon == std::string_view::npos ? s.npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (fields.size() < 6) return std::string(path);
  return hasTail ? JoinPath(fields[5], tail) : fields[5];
}

// Always returns true, even for an unknown "@" command, which only gets an error message;
// arguments after the first one that matters are ignored.
bool WispShell::handleInternalCommand(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string& cmd = args[0];
  if (cmd == "@help") {
    auto text = FormatHelp({"@help"});
    if (text) {
      writeCmdOutput(*text);
    } else {
      writeCmdOutput("Error loading help. Please check config/nirv-server/help.json");
    }
  } else if (cmd == "@clock" && args.size() > 1 && args[1] == "off") {
    writeCmdOutput("⏸️  Clock paused.\r\n");
    pauseClock();
  } else if (cmd == "@clock" && args.size() > 1 && args[1] == "on") {
    liftClockPause();
    writeCmdOutput("▶️  Clock running.\r\n");
  } else if (cmd == "@clock") {
    writeCmdOutput(common::Sprintf("Clock: %s\r\n", clockPaused ? "paused" : "running"));
  } else if (cmd == "@resume") {
    liftClockPause();
    writeCmdOutput("▶️  Clock resumed.\r\n");
  } else if (cmd == "@scroll") {
    writeCmdOutput("⏸️  Clock paused for scrolling. Use @resume to restart.\r\n");
    pauseClock();
  } else {
    writeCmdOutput(common::Sprintf("Unknown internal command: %s. Try @help\r\n", cmd.c_str()));
  }
  return true;
}

}  // namespace wisp
