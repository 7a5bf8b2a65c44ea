#include "settings/cli_flags.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "common/gofmt.h"

namespace settings {
namespace {

constexpr const char* kParseError = "parse error";
constexpr const char* kRangeError = "value out of range";

enum class FlagType { kString, kInt, kBool };

struct FlagDef {
  const char* name;
  FlagType type;
  const char* help;
  const char* default_text;  // shown in the listing when not the zero value
};

// In the listing's (alphabetical) order.
constexpr FlagDef kFlags[] = {
    {"auto-approve", FlagType::kBool, "Accepted for compatibility; changes nothing", nullptr},
    {"config", FlagType::kString, "Path to settings file", "config/nirv-server/settings.json"},
    {"config-dir", FlagType::kString, "Configuration directory", "config/nirv-server"},
    {"debug", FlagType::kBool, "Enable debug logging", nullptr},
    {"index", FlagType::kInt, "Server index (1000-9999999) - REQUIRED", nullptr},
    {"passphrase", FlagType::kString,
     "Optional passphrase for a first start (a restart from the share set does not use it)",
     nullptr},
    {"secret", FlagType::kString,
     "Master secret for a first start (will prompt if empty and no bootstrap file; a restart "
     "from the share set does not use it)",
     nullptr},
    {"zrk41-addr", FlagType::kString,
     "Accepted for compatibility; changes nothing (the key-service address of a registration "
     "flow that no flag starts)",
     "localhost:9990"},
    {"zrk41-https", FlagType::kBool, "Accepted for compatibility; changes nothing", nullptr},
};

const FlagDef* FindFlag(std::string_view name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

char Lower(char c) { return static_cast<char>(c | 0x20); }

// Go's underscoreOK: underscores only between digits (a base prefix counts
// as a digit).
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Go's strconv.ParseUint(s, 0, 64) without the sign handling.
common::Result<uint64_t> ParseGoUint(std::string_view s) {
  if (s.empty()) return common::Fail(kParseError, common::ErrorCode::kInvalid);
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return common::Fail(kParseError, common::ErrorCode::kInvalid);
    }
    if (d >= base) return common::Fail(kParseError, common::ErrorCode::kInvalid);
    if (n > (UINT64_MAX - d) / base) return common::Fail(kRangeError, common::ErrorCode::kInvalid);
    n = n * base + d;
  }
  if (underscores && !UnderscoreOK(s0)) {
    return common::Fail(kParseError, common::ErrorCode::kInvalid);
  }
  return n;
}

}  // namespace

common::Result<int64_t> ParseGoInt(std::string_view s) {
  if (s.empty()) return common::Fail(kParseError, common::ErrorCode::kInvalid);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = ParseGoUint(s);
  if (!u) {
    return common::Fail(u.error());
  }
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && *u >= kCutoff) return common::Fail(kRangeError, common::ErrorCode::kInvalid);
  if (neg && *u > kCutoff) return common::Fail(kRangeError, common::ErrorCode::kInvalid);
  if (neg) return static_cast<int64_t>(~*u + 1);
  return static_cast<int64_t>(*u);
}

common::Result<bool> ParseGoBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) return false;
  return common::Fail(kParseError, common::ErrorCode::kInvalid);
}

std::string Usage(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const auto& f : kFlags) {
    std::string line = std::string("  -") + f.name;
    if (f.type == FlagType::kString) line += " string";
    if (f.type == FlagType::kInt) line += " int";
    // A one-letter flag without a type fits on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f.help;
    if (f.default_text != nullptr) {
      line += " (default " + common::Quote(f.default_text) + ")";
    }
    out += line + "\n";
  }
  return out;
}

ParseOutcome ParseCommandLine(int argc, const char* const* argv) {
  ParseOutcome res;
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "nirv-server";
  auto fail = [&](const std::string& msg) {
    res.kind = ParseOutcome::Kind::kError;
    res.output = msg + "\n" + Usage(program);
    return res;
  };
  CommandLine& cl = res.flags;
  // What came just before the argument under way, for the text that
  // refuses a stray word.
  const FlagDef* bare_bool = nullptr;  // a boolean flag without "="
  const char* secret_value = nullptr;  // a -secret or -passphrase value
  auto stray = [&](std::string_view word) {
    if (secret_value != nullptr) {
      // Likely the rest of a value that holds a blank; not shown, since it
      // may be part of a secret.
      return fail(std::string("an argument after the -") + secret_value +
                  " value is not a flag: put a value that holds blanks in quotes");
    }
    std::string msg =
        "argument " + common::Quote(word) + " is not a flag: nirv-server takes flags only";
    if (bare_bool != nullptr && ParseGoBool(word)) {
      msg = "argument " + common::Quote(word) +
            " is not a flag: a boolean flag takes its value after \"=\", as in -" +
            bare_bool->name + "=" + std::string(word);
    }
    return fail(msg);
  };
  int i = 1;
  while (i < argc) {
    const std::string_view arg = argv[i];
    // Every word is a flag or a flag's value: a stray one (a value whose
    // flag was left out, "-debug false") would otherwise be dropped
    // without a word, and so would whatever follows it.
    if (arg.size() < 2 || arg[0] != '-') return stray(arg);
    bare_bool = nullptr;
    secret_value = nullptr;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags; nothing may follow
        if (i + 1 < argc) return stray(argv[i + 1]);
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    i++;
    bool has_value = false;
    std::string_view value;
    size_t value_offset = 0;
    int value_arg = i - 1;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      value_offset = dashes + eq + 1;
      name = name.substr(0, eq);
    }
    const FlagDef* def = FindFlag(name);
    if (def == nullptr) {
      if (name == "help" || name == "h") {
        res.kind = ParseOutcome::Kind::kHelp;
        res.output = Usage(program);
        return res;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (def->type == FlagType::kBool) {
      bool v = true;
      if (has_value) {
        auto b = ParseGoBool(value);
        if (!b) {
          return fail("invalid boolean value " + common::Quote(value) + " for -" +
                      std::string(name) + ": " + b.error().Text());
        }
        v = *b;
      } else {
        bare_bool = def;
      }
      if (name == "auto-approve") cl.auto_approve = v;
      if (name == "zrk41-https") cl.zrk41_https = v;
      if (name == "debug") cl.debug = v;
      continue;
    }
    if (!has_value && i < argc) {
      has_value = true;
      value = argv[i];
      value_arg = i;
      value_offset = 0;
      i++;
    }
    if (!has_value) return fail("flag needs an argument: -" + std::string(name));
    const bool secret = name == "secret" || name == "passphrase";
    if (secret) {
      cl.secret_spans.push_back({value_arg, value_offset, value.size()});
      secret_value = def->name;
    }
    if (def->type == FlagType::kInt) {
      auto n = ParseGoInt(value);
      if (!n) {
        return fail("invalid value " + common::Quote(value) + " for flag -" + std::string(name) +
                    ": " + n.error().Text());
      }
      cl.index = *n;
      cl.index_given = true;
      continue;
    }
    std::string v(value);
    if (name == "config") cl.config = std::move(v);
    if (name == "secret") cl.secret = std::move(v);
    if (name == "passphrase") {
      cl.passphrase = std::move(v);
      cl.passphrase_given = true;
    }
    if (name == "config-dir") cl.config_dir = std::move(v);
    if (name == "zrk41-addr") cl.zrk41_addr = std::move(v);
  }
  return res;
}

void WipeSecretArgs(char** argv, const std::vector<ArgSpan>& spans) {
  for (const auto& s : spans) {
    // Same length, so the rest of the command line keeps its shape.
    std::memset(argv[s.arg] + s.offset, 'x', s.length);
  }
}

}  // namespace settings
