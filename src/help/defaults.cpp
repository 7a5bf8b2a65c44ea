// The built-in help texts written to a new help file.
#include "help/help.h"

namespace help {

// Builds the help configuration used when the help file is missing or refused: LoadLocked keeps it
// in memory and, for a missing file, saveConfig writes it out through MarshalConfig. It fills the
// width, the general texts, five command groups and five list sections. Each command entry maps a
// name to a description, a usage line and examples. Each list section is a title with lines shown
// in the order given.
HelpConfig createDefaultConfig() {
  HelpConfig c;
  // Used as is when the built-in help is shown directly; once this value is written to the file
  // and read back, ParseConfig caps it at kMaxBoxWidth.
  c.width = 90;
  // The values go to title, subtitle and welcome in that order; formatGeneralHelp shows the first
  // two, and the welcome text stays in the file only.
  c.general = {"Embedded WISP Shell", "Part of Korvane Server",
               "Welcome to the WISP embedded shell. Type 'help [command]' for specific command "
               "information."};

  c.commands.navigation.title = "Navigation Commands";
  // The items are stored in a std::map, so the help and the file list them sorted by name (cd, ls,
  // pwd), not in the order written here.
  c.commands.navigation.items = {
      {"pwd", {"Print working directory", "pwd", {}}},
      {"cd", {"Change directory", "cd [dir]", {"cd /home"}}},
      {"ls", {"List files", "ls [options]", {"ls -la"}}},
  };

  c.commands.file_operations.title = "File Operations";
  c.commands.file_operations.items = {
      {"cat", {"Display file contents", "cat [file]", {"cat file.txt", "cat main.cpp"}}},
  };

  c.commands.environment.title = "Environment Commands";
  c.commands.environment.items = {
      {"env", {"Show environment variables", "env", {}}},
      {"echo", {"Print text", "echo [text]", {"echo Hello", "echo $PATH"}}},
      {"export", {"Set environment variable", "export VAR=value", {}}},
      {"unset", {"Remove environment variable", "unset VAR", {"unset TEMP_VAR"}}},
  };

  c.commands.shell_management.title = "Shell Management";
  // The "help" entry here is what FormatHelp finds for the topic "help".
  c.commands.shell_management.items = {
      {"clear", {"Clear terminal", "clear", {}}},
      {"exit", {"Exit shell — disconnect session", "exit", {}}},
      {"history", {"Show command history", "history [-c]", {"history", "history -c"}}},
      {"theme", {"Manage shell theme", "theme [export|reload]", {"theme export", "theme reload"}}},
      {"shell",
       {"External shell access — bash/zsh/fish instructions",
        "shell [name]",
        {"shell bash", "shell zsh"}}},
      {"help", {"Show this help message", "help [command]", {"help", "help cd"}}},
  };

  // This group is rendered fifth in the general help, and FormatHelp looks up its names only when
  // none of the four regular groups has the topic.
  c.internal_commands.title = "Internal Commands (@ prefix)";
  c.internal_commands.items = {
      {"@scroll", {"Pause clock for terminal scrolling", "@scroll", {}}},
      {"@resume", {"Resume clock after scrolling", "@resume", {}}},
      {"@help", {"Show internal commands help", "@help", {}}},
      {"@clock", {"Toggle clock display", "@clock [on|off]", {"@clock off", "@clock on"}}},
  };

  // Like the other list sections, these lines keep their order and are shown one per row, each cut
  // to the box width.
  c.features = {"Shell Features",
                {
                    "Tab completion for commands and files",
                    "Command history with up/down arrow keys",
                    "Customizable powerline prompt with LIVE clock",
                    "Git branch detection in prompt",
                    "Reverse history search with Ctrl+R",
                    "Full-screen programs (vim, less, top) on a pseudo-terminal",
                    "Per-session working directory and environment variables",
                }};

  // The spaces after each key align the dashes when the rows are shown in a monospaced terminal.
  c.history_expansion = {"History Expansion (Bash-style)",
                         {
                             "!!                — Repeat last command",
                             "!n                — Command number n in history",
                             "!ls               — Last ls command",
                             "!cd               — Last cd command",
                             "!$                — Last word of the last command",
                             "!^                — First argument of the last command",
                             "!:0               — Command word of the last command",
                         }};

  c.search = {"Reverse-i-Search (Ctrl+R)",
              {
                  "Ctrl+R            — Search history backwards",
                  "Up/Down           — Previous or next match",
                  "Enter             — Accept search result",
                  "Backspace         — Delete a search character",
                  "Ctrl+C / Ctrl+G   — Cancel search",
              }};

  c.server_features = {"Underlying Server Features — Korvane",
                       {
                           "Port knocking — pre-auth access control",
                           "ChaCha20-Poly1305 — quantum-resilient authenticated encryption",
                           "SHA3-512 — quantum-resilient hashing",
                           "Argon2id — memory-hard password protection",
                           "Hash-chained audit log with HMAC integrity check",
                           "🔑 Session keys derived from ZRK-41 — no key exchange",
                           "👤 User index authorization — config/nirv-server/settings.json",
                       }};

  // The notes are printed after the box closes, each line prefixed with "• " and ending in CR LF,
  // with no cut to the width.
  c.notes = {"Important Notes",
             {
                 "WISP is an embedded shell — part of the Korvane server",
                 "Interactive shells (bash, zsh, etc.) cannot be run directly in WISP",
                 "Use 'shell' command for instructions on accessing external shells",
                 "Press Tab for auto-completion",
                 "Ctrl+C to cancel, Ctrl+D or 'exit' to disconnect",
             }};
  return c;
}

}  // namespace help
