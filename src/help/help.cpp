/*
 * Loads the help file once per process into shared state behind a single mutex, and turns the
 * result into boxed terminal text. LoadConfig runs LoadLocked on its first call. LoadLocked either
 * parses the file with ParseConfig or falls back to createDefaultConfig, writing the defaults
 * through saveConfig when the file is missing. The configuration or the error from that first call
 * is cached for every later call. ParseConfig walks the JSON with the field readers and ReadGroup
 * and ReadList, and MarshalConfig reverses this with GroupJSON and ListJSON. Each Format function
 * calls LoadConfig first, takes the width from the result and assembles rows with the box helpers.
 */
#include "help/help.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/files.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "help/box.h"
#include "help/config_fields.h"

namespace help {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Example: {"width":0} and a file without a width both parse to 78, which is then capped by
// kMaxBoxWidth.
constexpr int kFallbackWidth = 78;
// Only FormatBlockedShellError uses this, when the loaded width is 0 or less; ParseConfig already
// turns 0 into 78, so in practice only a negative width from the file reaches it.
constexpr int kBlockedShellFallbackWidth = 60;

// Process-wide state. The path may be set by every new shell; the load reads
// it once. `loaded` flips once per process (tests may reset it).
struct State {
  std::mutex mu;
  std::string path;
  // Set after the first LoadLocked whether it succeeded or failed, so a failed load is not retried
  // until ResetForTesting.
  bool loaded = false;
  std::unique_ptr<HelpConfig> config;  // null after a failed load
  std::optional<common::Error> error;  // set after a failed load
};

// A function-local static is constructed on first use, and C++ makes that construction
// thread-safe.
State& GlobalState() {
  static State state;
  return state;
}

// ---- Reading -----------------------------------------------------------------

common::Status Expect(bool ok, const char* what) {
  // Returns an empty status on success. Otherwise it returns the wrong-type error named by `what`,
  // which callers pass as the member key, or "items" for a bad entry.
  if (ok) return {};
  return FieldTypeError(what);
}

// Looks up an object member; absent or null gives nullptr.
common::Result<const json*> ReadObject(const json& obj, const char* key) {
  auto it = obj.find(key);
  // Null counts as absent, so {"general": null} leaves the target's current values untouched.
  if (it == obj.end() || it->is_null()) return nullptr;
  // Any other non-object type, e.g. "general": 5, fails with the error named by key.
  if (auto st = Expect(it->is_object(), key); !st) return std::unexpected(st.error());
  // The pointer points into obj and is only valid while obj lives; each caller uses it within the
  // same parse.
  return &*it;
}

common::Status ReadGroup(const json& obj, const char* key, CommandGroup* out) {
  auto group = ReadObject(obj, key);
  if (!group) return std::unexpected(group.error());
  // For an absent or null group, out keeps its current title and items.
  if (*group == nullptr) return {};
  // The title is read before the items, so a bad title fails first; an absent title leaves
  // out->title as it is.
  if (auto st = ReadString(**group, "title", &out->title); !st) return st;
  auto items = ReadObject(**group, "items");
  if (!items) return std::unexpected(items.error());
  if (*items == nullptr) return {};
  // Assigning by name replaces an entry of the same name and keeps the others in out->items.
  for (const auto& [name, value] : (*items)->items()) {
    CommandHelp entry;
    // A null entry value still adds the name, with an empty description, usage and examples.
    if (!value.is_null()) {
      // The error names the member "items", not the entry's own name.
      if (auto st = Expect(value.is_object(), "items"); !st) return st;
      if (auto st = ReadString(value, "description", &entry.description); !st) return st;
      if (auto st = ReadString(value, "usage", &entry.usage); !st) return st;
      if (auto st = ReadStrings(value, "examples", &entry.examples); !st) return st;
    }
    out->items[name] = std::move(entry);
  }
  return {};
}

common::Status ReadList(const json& obj, const char* key, ListSection* out) {
  auto section = ReadObject(obj, key);
  if (!section) return std::unexpected(section.error());
  if (*section == nullptr) return {};
  if (auto st = ReadString(**section, "title", &out->title); !st) return st;
  // An absent items member keeps out->items; null elements become empty strings.
  return ReadStrings(**section, "items", &out->items);
}

// ---- Writing -----------------------------------------------------------------

ordered_json GroupJSON(const CommandGroup& group) {
  // ordered_json keeps insertion order, so every entry in the file lists description, usage and
  // examples in that order.
  ordered_json items = ordered_json::object();
  for (const auto& [name, entry] : group.items) {  // std::map: sorted by name
    ordered_json e = ordered_json::object();
    e["description"] = entry.description;
    e["usage"] = entry.usage;
    // ParseConfig reads an absent examples member as an empty list for a fresh entry, so omitting
    // it here does not change a round trip.
    if (!entry.examples.empty()) e["examples"] = entry.examples;
    items[name] = std::move(e);
  }
  // The group object is written with title first, then items.
  ordered_json out = ordered_json::object();
  out["title"] = group.title;
  out["items"] = std::move(items);
  return out;
}

ordered_json ListJSON(const ListSection& section) {
  ordered_json out = ordered_json::object();
  out["title"] = section.title;
  out["items"] = section.items;
  return out;
}

// ---- Loading -----------------------------------------------------------------

void LoadLocked(State& s) {
  // The path is read only here, so a SetConfigPath call after the first load has no effect.
  const std::string path = s.path.empty() ? kDefaultConfigPath : s.path;
  // Reads at most kMaxConfigFileBytes; the error codes checked below choose the fallback.
  auto data = common::ReadFileCapped(path, kMaxConfigFileBytes);
  if (!data && data.error().Is(common::ErrorCode::kInvalid)) {
    // Too large or not a regular file: the file stays as it is (no default
    // is written over it) and the built-in help is shown.
    common::Logf("⚠️  Warning: Help file refused, using the built-in help: %s",
                 data.error().Text().c_str());
    s.config = std::make_unique<HelpConfig>(createDefaultConfig());
    return;
  }
  // A missing file still gives the defaults in memory when writing them fails; that failure is
  // only reported on stderr.
  if (!data && data.error().Is(common::ErrorCode::kNotFound)) {
    std::fprintf(stderr, "📝 Help file not found, creating default at %s\n", path.c_str());
    s.config = std::make_unique<HelpConfig>(createDefaultConfig());
    if (auto st = saveConfig(path, *s.config); !st) {
      std::fprintf(stderr, "⚠️ Warning: Failed to save default help config: %s\n",
                   st.error().Text().c_str());
    } else {
      std::fprintf(stderr, "✅ Created default help config at %s\n", path.c_str());
    }
    std::fflush(stderr);
    return;
  }
  // Any other read error leaves config null and records the error, which LoadConfig then returns
  // on every call.
  if (!data) {
    s.error = common::Error::Wrap("failed to read help config", data.error());
    return;
  }
  auto parsed = ParseConfig(*data);
  if (!parsed) {
    s.error = common::Error::Wrap("failed to parse help config", parsed.error());
    return;
  }
  // Only a successful parse sets config; each failure path above leaves it null.
  s.config = std::make_unique<HelpConfig>(std::move(*parsed));
}

// The string is passed through c_str to a single %s, so any text after an embedded NUL byte is
// dropped.
std::string Fmt1(const char* fmt, const std::string& s) { return common::Sprintf(fmt, s.c_str()); }

// Rows of the two built-in shell texts: an empty line gives a blank row, any
// other a cut content row.
std::string LinesInBox(const std::vector<std::string>& lines, int width) {
  std::string out;
  for (const auto& line : lines) {
    // Empty lines become blank rows, which keeps the box closed on both sides; every other line is
    // cut to the width, not wrapped.
    out += line.empty() ? BlankRow(width) : CutContentRow(line, width);
  }
  return out;
}

}  // namespace

// ---- Public operations ---------------------------------------------------------

void SetConfigPath(const std::string& path) {
  State& s = GlobalState();
  // This takes the same mutex as the load, so a path set at the same time as the first LoadConfig
  // is either used in full or not at all.
  std::lock_guard lock(s.mu);
  s.path = path;
}

common::Result<const HelpConfig*> LoadConfig() {
  State& s = GlobalState();
  std::lock_guard lock(s.mu);
  // Only the first caller loads; callers that arrive at the same time wait on the lock and then
  // share the result.
  if (!s.loaded) {
    LoadLocked(s);
    s.loaded = true;
  }
  if (s.error) return std::unexpected(*s.error);
  // The pointer stays valid until ResetForTesting, because config is never replaced after the
  // load.
  return s.config.get();
}

common::Result<HelpConfig> ParseConfig(const std::string& text) {
  json doc;
  try {
    // A syntax error becomes kInvalid, with the json exception's message as its text.
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return common::Fail(e.what(), common::ErrorCode::kInvalid);
  }
  // A top-level array, string or number is refused, and so is a bare null, since it is not an
  // object.
  if (!doc.is_object())
    return common::Fail("json: help config is not an object", common::ErrorCode::kInvalid);
  HelpConfig c;
  // The width is read first; if that fails, st carries the error past the whole block to the
  // return below.
  common::Status st = ReadWidth(doc, &c.width);
  if (st) {
    auto general = ReadObject(doc, "general");
    if (!general) return std::unexpected(general.error());
    // Each of the three strings is read only when present, so a partial general object keeps empty
    // strings for the others.
    if (*general != nullptr) {
      if (st = ReadString(**general, "title", &c.general.title); !st)
        return std::unexpected(st.error());
      if (st = ReadString(**general, "subtitle", &c.general.subtitle); !st) {
        return std::unexpected(st.error());
      }
      if (st = ReadString(**general, "welcome", &c.general.welcome); !st) {
        return std::unexpected(st.error());
      }
    }
    auto commands = ReadObject(doc, "commands");
    if (!commands) return std::unexpected(commands.error());
    // The four groups are read in a fixed order, and the first wrong-typed member stops the parse.
    if (*commands != nullptr) {
      const json& cmds = **commands;
      if (st = ReadGroup(cmds, "navigation", &c.commands.navigation); !st) {
        return std::unexpected(st.error());
      }
      if (st = ReadGroup(cmds, "file_operations", &c.commands.file_operations); !st) {
        return std::unexpected(st.error());
      }
      if (st = ReadGroup(cmds, "environment", &c.commands.environment); !st) {
        return std::unexpected(st.error());
      }
      if (st = ReadGroup(cmds, "shell_management", &c.commands.shell_management); !st) {
        return std::unexpected(st.error());
      }
    }
    // internal_commands sits at the top level of the file, next to commands rather than inside it.
    if (st = ReadGroup(doc, "internal_commands", &c.internal_commands); !st) {
      return std::unexpected(st.error());
    }
    // The chain stops at the first failing list and leaves its error in st for the check below.
    st = ReadList(doc, "features", &c.features);
    if (st) st = ReadList(doc, "history_expansion", &c.history_expansion);
    if (st) st = ReadList(doc, "search", &c.search);
    if (st) st = ReadList(doc, "server_features", &c.server_features);
    if (st) st = ReadList(doc, "notes", &c.notes);
  }
  if (!st) return std::unexpected(st.error());
  // This runs after all reads, so a missing width and a width of 0 both become 78; a negative
  // width passes through unchanged.
  if (c.width == 0) c.width = kFallbackWidth;
  // Example: a width above kMaxBoxWidth is reduced to it; std::min leaves negative widths as they
  // are.
  c.width = std::min(c.width, kMaxBoxWidth);
  return c;
}

std::string MarshalConfig(const HelpConfig& c) {
  ordered_json doc = ordered_json::object();
  // The width is written as held, so saving a parsed configuration stores the capped width or 78,
  // not the original 0.
  doc["width"] = c.width;
  doc["general"] = ordered_json{
      {"title", c.general.title}, {"subtitle", c.general.subtitle}, {"welcome", c.general.welcome}};
  ordered_json commands = ordered_json::object();
  commands["navigation"] = GroupJSON(c.commands.navigation);
  commands["file_operations"] = GroupJSON(c.commands.file_operations);
  commands["environment"] = GroupJSON(c.commands.environment);
  commands["shell_management"] = GroupJSON(c.commands.shell_management);
  doc["commands"] = std::move(commands);
  doc["internal_commands"] = GroupJSON(c.internal_commands);
  doc["features"] = ListJSON(c.features);
  doc["history_expansion"] = ListJSON(c.history_expansion);
  doc["search"] = ListJSON(c.search);
  doc["server_features"] = ListJSON(c.server_features);
  doc["notes"] = ListJSON(c.notes);
  // Invalid UTF-8 in a text is replaced rather than aborting the save.
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

common::Status saveConfig(const std::string& path, const HelpConfig& config) {
  // parent_path of a bare file name such as "help.json" is empty, so no directory is created for
  // it.
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // Owner only, like every other file the daemon writes into its
  // configuration directory.
  if (!dir.empty()) {
    if (auto st = common::MkdirAll(dir, 0700); !st) {
      return common::FailWrap("failed to create directory", st.error());
    }
  }
  // The whole marshalled text is passed to WriteFileKeepingMode with 0600 as its mode argument.
  if (auto st = common::WriteFileKeepingMode(path, MarshalConfig(config), 0600); !st) {
    return common::FailWrap("failed to write file", st.error());
  }
  return {};
}

std::string formatCommandHelp(const std::string& name, const CommandHelp& entry, int width) {
  // Only the example rows go through CutContentRow; the description and usage rows use ContentRow.
  std::string out = TopBorder(width);
  out += CenteredRow("Help: " + name, width);
  out += Separator(width);
  out += ContentRow(entry.description, width);
  out += BlankRow(width);
  out += ContentRow("Usage: " + entry.usage, width);
  if (!entry.examples.empty()) {
    out += BlankRow(width);
    // This row is built by hand. The 11 characters before the spaces plus the closing ┃ make 12,
    // so the row is width characters wide, e.g. 66 spaces at width 78; below width 12 no spaces
    // are added.
    out +=
        "┃ Examples:" + std::string(static_cast<std::size_t>(std::max(0, width - 12)), ' ') + "┃\n";
    // Each example is indented by two spaces before it is cut to the width.
    for (const auto& example : entry.examples) out += CutContentRow("  " + example, width);
  }
  out += BottomBorder(width);
  return out;
}

std::string formatGeneralHelp(const HelpConfig& c) {
  const int w = c.width;
  std::string out = TopBorder(w);
  out += CenteredRow(c.general.title, w);
  // An empty subtitle adds no row, so the title sits directly above the separator.
  if (!c.general.subtitle.empty()) out += CenteredRow(c.general.subtitle, w);
  out += Separator(w);

  const CommandGroup* groups[] = {&c.commands.navigation, &c.commands.file_operations,
                                  &c.commands.environment, &c.commands.shell_management,
                                  &c.internal_commands};
  // `first` suppresses the blank row before the first group, so blank rows appear only between
  // groups.
  bool first = true;
  for (const CommandGroup* group : groups) {
    if (!first) out += BlankRow(w);
    first = false;
    out += TitleRow(group->title, w);
    // Names come in map order, e.g. cd, ls, pwd for the default navigation group.
    for (const auto& [name, entry] : group->items) {
      // "%-10s" pads by characters, not bytes.
      std::string padded = name;
      // Counts code points by skipping UTF-8 continuation bytes (10xxxxxx). Example: "café" is 5
      // bytes but 4 characters, so 6 spaces pad it to 10.
      const int chars = static_cast<int>(
          std::count_if(name.begin(), name.end(), [](char ch) { return (ch & 0xC0) != 0x80; }));
      // Names of 10 or more characters get no padding and push the dash to the right.
      if (chars < 10) padded.append(static_cast<std::size_t>(10 - chars), ' ');
      out += CutContentRow("  • " + padded + " - " + entry.description, w);
    }
  }

  // notes is left out here because it is printed after the box as plain lines.
  const ListSection* sections[] = {&c.features, &c.history_expansion, &c.search,
                                   &c.server_features};
  for (const ListSection* section : sections) {
    out += Separator(w);
    out += TitleRow(section->title, w);
    for (const auto& item : section->items) out += CutContentRow("  • " + item, w);
  }
  out += BottomBorder(w);

  // The lines below the box end in CR LF and are not cut to the width.
  out += "\r\n" + c.notes.title + ":\r\n";
  for (const auto& note : c.notes.items) out += "• " + note + "\r\n";
  out += "\r\n";
  return out;
}

common::Result<std::string> FormatHelp(const std::vector<std::string>& args) {
  auto loaded = LoadConfig();
  if (!loaded) return std::unexpected(loaded.error());
  const HelpConfig& c = **loaded;
  std::string out = "\r\n";
  // args[0] is the command word, so ["help"] or an empty vector gives the general help.
  if (args.size() <= 1) {
    out += formatGeneralHelp(c);
  } else {
    const std::string& topic = args[1];
    // Entries are merged in group order, so a name that appears in two groups resolves to the
    // later group's entry.
    std::map<std::string, CommandHelp> all;
    for (const CommandGroup* group : {&c.commands.navigation, &c.commands.file_operations,
                                      &c.commands.environment, &c.commands.shell_management}) {
      for (const auto& [name, entry] : group->items) all[name] = entry;
    }
    // hit points either into the local map or into the loaded configuration, and both outlive its
    // use below.
    const CommandHelp* hit = nullptr;
    // internal_commands is searched only when no regular group has the topic.
    if (auto it = all.find(topic); it != all.end()) {
      hit = &it->second;
    } else if (auto it2 = c.internal_commands.items.find(topic);
               it2 != c.internal_commands.items.end()) {
      hit = &it2->second;
    }
    if (hit != nullptr) {
      out += formatCommandHelp(topic, *hit, c.width);
    } else {
      // An unknown topic is reported inside the returned text, not as an error.
      out += Fmt1("No help available for '%s'\r\n", topic);
    }
  }
  out += "\r\n";
  return out;
}

// nirv-client asks for its shell at the knock (--shell) and knows two names:
// a name it cannot ask for is told so and shown the way to bash instead.
std::string FormatShellHelp(const std::string& shell) {
  auto loaded = LoadConfig();
  // Unlike FormatBlockedShellError, a failed load gives empty text here.
  if (!loaded) return "";
  const int w = (*loaded)->width;
  // Example: "zsh" is not offered, so target becomes "bash" and an extra line explains why; "wisp"
  // is offered and named as itself.
  const bool offered = shell == "bash" || shell == "wisp";
  const std::string target = offered ? shell : "bash";
  std::vector<std::string> lines = {
      "  Nested shells cannot be launched from within WISP.",
      "",
  };
  if (!offered) {
    lines.push_back("  " + Fmt1("%s is not offered: nirv-client asks for bash or wisp.", shell));
  }
  // These lines follow the optional refusal line, and their empty strings become blank rows in
  // LinesInBox.
  const std::vector<std::string> rest = {
      "  " + Fmt1("To use %s with full functionality, reconnect with:", target),
      Fmt1("     nirv-client --host H ... --shell %s", target),
      "",
      "  Why this limitation?",
      "  • Nested shells have poor terminal support",
      "  • Input/output conflicts with readline",
      "  • Better experience with direct connection",
      "",
      "  WISP provides these features:",
      "  • Tab completion",
      "  • Command history with up/down arrow keys",
      "  • Customizable powerline prompt with live clock",
      "  • Git integration in prompt",
      "  • All system commands (ls, cat, grep, vim, etc.)",
      "  • Quantum-Resistant authentication with port knocking",
      "",
      "  Shells nirv-client asks for with --shell NAME:",
      "  • bash  - Standard Bourne Again Shell",
      "  • wisp  - Embedded WISP shell (current; the default)",
  };
  lines.insert(lines.end(), rest.begin(), rest.end());
  // Box rows end in LF, the numbered steps below also end in LF, and only the final line ends in
  // CR LF.
  std::string out = "\r\n" + TopBorder(w) + CenteredRow("External Shell Access", w) + Separator(w);
  out += LinesInBox(lines, w);
  out += BottomBorder(w);
  out += "\n";
  out += "1. Type 'exit' to disconnect from WISP\n";
  out +=
      Fmt1("2. Run: nirv-client --host H ... --shell %s (your other options as before)\n", target);
  out += Fmt1("3. You'll be connected directly to %s\n", target);
  out += "Note: You can also run most commands directly in WISP without\n";
  out += "needing a nested shell (ls, vim, git, etc. all work normally).\n";
  out += "\r\n";
  return out;
}

std::string FormatBlockedShellError(const std::string& shell) {
  auto loaded = LoadConfig();
  // A failed load still gives a one-line refusal, without a box.
  if (!loaded) return Fmt1("\r\nCannot run %s directly in WISP shell.\r\n", shell);
  int w = (*loaded)->width;
  // This also catches negative widths, which ParseConfig lets through.
  if (w <= 0) w = kBlockedShellFallbackWidth;
  // nirv-client asks for bash or wisp only: another shell is pointed to bash.
  const std::string target = shell == "bash" || shell == "wisp" ? shell : "bash";
  const std::vector<std::string> lines = {
      "  Nested interactive shells are not supported",
      "  due to technical limitations with terminal",
      "  handling and readline integration.",
      "",
      "  Solutions:",
      "  1. " + Fmt1("Use 'shell %s' for instructions", shell),
      "  2. " + Fmt1("Reconnect with --shell %s:", target),
      "     " + Fmt1("nirv-client --host H ... --shell %s", target),
      "",
      "  Most commands work directly in WISP:",
      "  • File operations: ls, cat, grep, find",
      "  • Text editors: vim, nano",
      "  • Version control: git",
      "  • System commands: ps, top, df",
      "",
      "  WISP provides:",
      "  • Tab completion",
      "  • Command history with up/down arrows",
      "  • Customizable powerline prompt with LIVE clock",
      "  • Git integration in prompt",
      "  • Quantum-resistant authentication",
  };
  std::string out =
      "\r\n" + TopBorder(w) + CenteredRow(Fmt1("Cannot Run %s Directly", shell), w) + Separator(w);
  out += LinesInBox(lines, w);
  out += BottomBorder(w);
  out += "\r\n";
  return out;
}

namespace testing {
// The path set by SetConfigPath is kept, so the next LoadConfig reloads from it.
void ResetForTesting() {
  State& s = GlobalState();
  std::lock_guard lock(s.mu);
  s.loaded = false;
  s.config.reset();
  s.error.reset();
}
}  // namespace testing

}  // namespace help
