// Help texts of the embedded shell.
//
// The general help and the help of single commands come from a JSON help
// file that is read once per process (created with built-in defaults when it
// is missing); the external-shell instructions and the blocked-shell refusal
// are built in. Every operation returns finished text for the client: box
// rows end in LF alone, the lines around and below a box in CR LF.
//
// Thread safety: the load runs once under std::call_once; afterwards the
// configuration is only read. SetConfigPath may be called from any thread;
// only the path in force at the first load counts.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/error.h"

namespace help {

struct CommandHelp {
  std::string description;
  std::string usage;
  std::vector<std::string> examples;  // left out of the file when empty
};

struct CommandGroup {
  std::string title;
  std::map<std::string, CommandHelp> items;  // written sorted by name
};

using InternalSection = CommandGroup;

struct ListSection {
  std::string title;
  std::vector<std::string> items;
};

using FeaturesSection = ListSection;
using HistorySection = ListSection;
using SearchSection = ListSection;
using ServerFeaturesSection = ListSection;
using NotesSection = ListSection;

struct GeneralSection {
  std::string title;
  std::string subtitle;  // a second centred row when not empty
  std::string welcome;   // kept in the file, never shown
};

struct CommandsSection {
  CommandGroup navigation;
  CommandGroup file_operations;
  CommandGroup environment;
  CommandGroup shell_management;
};

struct HelpConfig {
  int width = 0;  // a file without it (or with 0) renders at 78
  GeneralSection general;
  CommandsSection commands;
  InternalSection internal_commands;
  FeaturesSection features;
  HistorySection history_expansion;
  SearchSection search;
  ServerFeaturesSection server_features;
  NotesSection notes;
};

// The help file used when none is set: relative to the daemon's working
// directory, which the daemon never changes after start-up.
inline constexpr const char* kDefaultConfigPath = "config/nirv-server/help.json";

// The largest help file read, far above any real one (the default is a few
// KiB). A larger file, or one that is not a regular file, is refused with a
// log line and the built-in help is shown; the file is left as it is.
inline constexpr size_t kMaxConfigFileBytes = size_t{1} << 20;

// Sets the process-wide help file path (empty: the default path).
void SetConfigPath(const std::string& path);

// Loads the help file on the first call; every later call returns the first
// result, error included.
common::Result<const HelpConfig*> LoadConfig();

// `args` is the whole command line split into words, command word first.
// With at most one word: the general help; otherwise the help of the second
// word. Fails with the load error when no configuration could be loaded.
common::Result<std::string> FormatHelp(const std::vector<std::string>& args);

// Instructions for reaching `shell` directly; empty when no configuration
// could be loaded.
std::string FormatShellHelp(const std::string& shell);

// The refusal box for a shell program started inside the embedded shell.
std::string FormatBlockedShellError(const std::string& shell);

// ---- Pieces exposed for the package's own tests ----

HelpConfig createDefaultConfig();
// Creates missing directories (0755) and writes the file with mode 0644.
common::Status saveConfig(const std::string& path, const HelpConfig& config);
// The file's JSON text: two-space indentation, no final line feed.
std::string MarshalConfig(const HelpConfig& config);
// Parses a help file; a width of 0 or no width becomes 78.
common::Result<HelpConfig> ParseConfig(const std::string& text);
std::string formatCommandHelp(const std::string& name, const CommandHelp& entry, int width);
std::string formatGeneralHelp(const HelpConfig& config);

namespace testing {
// Forgets the loaded configuration so that a test can load another file.
void ResetForTesting();
}  // namespace testing

}  // namespace help
