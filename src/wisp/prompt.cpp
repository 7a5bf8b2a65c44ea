// Prompt themes, prompt rendering and its cache, the git branch and the live
// clock's in-place redraw.
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "wisp/internal.h"
#include "wisp/wisp.h"

namespace wisp {

namespace {

// A prompt built less than this long ago is returned from the cache unchanged, so a change such as
// a new directory or branch shows only after the cache expires or resetEditor(true) clears it.
constexpr auto kPromptCacheLife = std::chrono::milliseconds(500);

// Maps a theme colour name to a 256-colour palette index; names not in kColours, like a code of
// -1, produce no escape sequence.
struct Colour {
  std::string_view name;
  int code;  // -1: no code
};
constexpr Colour kColours[] = {
    {"#5B21B6", 93},  {"#2563EB", 27}, {"#059669", 35}, {"#0891B2", 37},
    {"#A855F7", 141}, {"#7C3AED", 99}, {"#3B82F6", 39}, {"#10B981", 42},
    {"#06B6D4", 44},  {"#FFFFFF", 15}, {"#000000", 0},  {"transparent", -1},
};

// Builds the SGR sequence ESC[layer;5;codem, where layer 38 selects the foreground and 48 the
// background. For example, "#2563EB" with layer 48 gives "\033[48;5;27m".
std::string colourCode(std::string_view name, int layer) {
  for (const Colour& c : kColours) {
    if (c.name == name) {
      if (c.code < 0) return "";
      return common::Sprintf("\033[%d;5;%dm", layer, c.code);
    }
  }
  // Unknown names render uncoloured instead of failing, so a theme with a typo still draws.
  return "";
}
std::string fgCode(std::string_view name) { return colourCode(name, 38); }
std::string bgCode(std::string_view name) { return colourCode(name, 48); }

// Code points in s (after escape sequences are removed by the caller).
int64_t width(std::string_view s) {
  // The function strips escape sequences itself, then counts every byte that is not a UTF-8
  // continuation byte (10xxxxxx). For example, "é" (0xC3 0xA9) counts 1. Each code point counts as
  // one column, whatever its display width.
  int64_t n = 0;
  for (unsigned char c : stripANSI(s)) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position and never advance, so it is a no-op.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Drops C0 and C1 control characters and DEL; invalid UTF-8 bytes are kept
// as they are (they cannot start an escape sequence).
std::string stripControls(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Tab, newline and carriage return are dropped along with the other C0 bytes, so theme text
    // stays on one line.
    if (c < 0x20 || c == 0x7f) continue;
    // C1 controls U+0080 to U+009F are encoded in UTF-8 as 0xC2 followed by 0x80 to 0x9F. Both
    // bytes are skipped together; for example, 0xC2 0x85 disappears.
    if (c == 0xC2 && i + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

using json = nlohmann::json;

// Absent and null members both yield an empty string. Any other non-text value is an error, and
// text values are returned with control characters removed.
common::Result<std::string> textMember(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return common::Fail(std::string("theme member ") + key + " is not a text");
  return stripControls(it->get<std::string>());
}

// Each listed member goes through textMember, and the first failure aborts the whole segment.
// "properties" must be an object whose values are all strings, and both its keys and values are
// stripped of controls.
common::Result<Segment> parseSegment(const json& j) {
  if (!j.is_object()) return common::Fail("theme segment is not an object");
  Segment s;
  std::pair<const char*, std::string*> fields[] = {{"type", &s.type},
                                                   {"style", &s.style},
                                                   {"foreground", &s.foreground},
                                                   {"background", &s.background},
                                                   {"template", &s.template_},
                                                   {"powerline_symbol", &s.powerline_symbol}};
  for (auto& [key, dst] : fields) {
    auto v = textMember(j, key);
    if (!v) return common::Fail(v.error());
    *dst = std::move(*v);
  }
  if (auto it = j.find("properties"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return common::Fail("theme properties is not an object");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return common::Fail("theme property is not a text");
      s.properties[stripControls(k)] = stripControls(v.get<std::string>());
    }
  }
  return s;
}

// Parses the block's text members and then its segments in order. One bad segment fails the block,
// and a missing or null "segments" leaves the block empty.
common::Result<Block> parseBlock(const json& j) {
  if (!j.is_object()) return common::Fail("theme block is not an object");
  Block b;
  std::pair<const char*, std::string*> fields[] = {
      {"type", &b.type}, {"style", &b.style}, {"alignment", &b.alignment}};
  for (auto& [key, dst] : fields) {
    auto v = textMember(j, key);
    if (!v) return common::Fail(v.error());
    *dst = std::move(*v);
  }
  if (auto it = j.find("segments"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return common::Fail("theme segments is not a list");
    for (const json& sj : *it) {
      auto seg = parseSegment(sj);
      if (!seg) return common::Fail(seg.error());
      b.segments.push_back(std::move(*seg));
    }
  }
  return b;
}

}  // namespace

// The default theme has one powerline block: four coloured segments joined by the same separator
// glyph, plus a transparent plain text segment.
Theme BuiltinTheme() {
  auto seg = [](std::string type, std::string style, std::string bg, std::string glyph,
                std::string placeholder, std::string symbol) {
    Segment s;
    s.type = std::move(type);
    s.style = std::move(style);
    // Only the "text" segment gets a coloured foreground; every other built-in segment draws in
    // white on its background.
    s.foreground = s.type == "text" ? "#A855F7" : "#FFFFFF";
    s.background = std::move(bg);
    // The template is space, glyph, space, then the placeholder and a trailing space when there is
    // one. The text segment, with no placeholder, becomes " ⋯ ".
    s.template_ = " " + glyph + " " + (placeholder.empty() ? "" : placeholder + " ");
    s.powerline_symbol = std::move(symbol);
    return s;
  };
  const std::string sep = "\uE0B0";
  Block b;
  b.type = "prompt";
  b.style = "powerline";
  b.segments = {
      seg("session", "powerline", "#5B21B6", "\uF007", "{{ .UserName }}", sep),
      seg("path", "powerline", "#2563EB", "\uF07C", "{{ .Path }}", sep),
      seg("git", "powerline", "#059669", "\uE0A0", "{{ .HEAD }}", sep),
      seg("time", "powerline", "#0891B2", "\uF017", "{{ .CurrentDate }}", sep),
      seg("text", "plain", "transparent", "\u22EF", "", ""),
  };
  Theme t;
  t.blocks.push_back(std::move(b));
  return t;
}

// Every JSON library error, including malformed input, is caught and returned as a failure. A
// valid document without "blocks" yields a theme with no blocks.
common::Result<Theme> ParseTheme(std::string_view json_text) {
  try {
    json j = json::parse(json_text);
    if (!j.is_object()) return common::Fail("theme is not an object");
    Theme t;
    if (auto it = j.find("blocks"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return common::Fail("theme blocks is not a list");
      for (const json& bj : *it) {
        auto b = parseBlock(bj);
        if (!b) return common::Fail(b.error());
        t.blocks.push_back(std::move(*b));
      }
    }
    return t;
  } catch (const json::exception& e) {
    return common::Fail(std::string("parse theme: ") + e.what());
  }
}

// ordered_json keeps members in insertion order, so output always lists type, style, foreground,
// background, template and then the optional members. The block's "alignment" comes after
// "segments".
std::string MarshalTheme(const Theme& theme) {
  using ojson = nlohmann::ordered_json;
  ojson blocks = ojson::array();
  for (const Block& b : theme.blocks) {
    ojson segs = ojson::array();
    for (const Segment& s : b.segments) {
      ojson js = ojson::object();
      js["type"] = s.type;
      js["style"] = s.style;
      js["foreground"] = s.foreground;
      js["background"] = s.background;
      js["template"] = s.template_;
      if (!s.powerline_symbol.empty()) js["powerline_symbol"] = s.powerline_symbol;
      if (!s.properties.empty()) {
        ojson props = ojson::object();
        for (const auto& [k, v] : s.properties) props[k] = v;
        js["properties"] = std::move(props);
      }
      segs.push_back(std::move(js));
    }
    ojson jb = ojson::object();
    jb["type"] = b.type;
    jb["style"] = b.style;
    jb["segments"] = std::move(segs);
    if (!b.alignment.empty()) jb["alignment"] = b.alignment;
    blocks.push_back(std::move(jb));
  }
  ojson root = ojson::object();
  root["blocks"] = std::move(blocks);
  std::string text;
  try {
    // The replace handler writes U+FFFD for invalid UTF-8 instead of throwing. Any other dump
    // exception falls back to an empty object.
    text = root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const nlohmann::ordered_json::exception&) {
    return "{}";
  }
  // Go's encoder escapes these even in indented output; they can only occur
  // inside strings, so replacing them in the text is exact.
  replaceAll(text, "<", "\\u003c");
  replaceAll(text, ">", "\\u003e");
  // "&" is handled after "<" and ">", and their replacements contain no "&", so nothing is escaped
  // twice.
  replaceAll(text, "&", "\\u0026");
  replaceAll(text, "\u2028", "\\u2028");
  replaceAll(text, "\u2029", "\\u2029");
  return text;
}

// An ESC starts a sequence that runs through the next ASCII letter, and all of it is dropped. For
// example, "\033[38;5;93mhi" becomes "hi" because '[', the digits and ';' are skipped up to 'm'.
std::string stripANSI(std::string_view s) {
  std::string out;
  bool inEscape = false;
  for (char c : s) {
    if (inEscape) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) inEscape = false;
      continue;
    }
    if (c == '\033') {
      inEscape = true;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

void WispShell::loadTheme() {
  // The built-in theme is set first, so any failure below leaves it in place instead of an older
  // theme.
  theme = BuiltinTheme();
  // With no home directory, a relative theme file name is resolved against the session's working
  // directory.
  std::string home = home_.empty() ? cwd_ : home_;
  std::string name = settings.wisp.theme_file;
  if (name.starts_with("~/")) name = name.substr(2);
  const std::string path = JoinPath(home, name);
  auto text = common::ReadFileCapped(path, kMaxThemeFileBytes);
  if (!text) {
    // A missing theme file is normal and stays silent; any other read error is logged. A parse
    // failure below falls back silently.
    if (!text.error().Is(common::ErrorCode::kNotFound)) {
      common::Logf("⚠️  Theme file not used, keeping the built-in theme: %s",
                   text.error().Text().c_str());
    }
    return;
  }
  auto parsed = ParseTheme(*text);
  if (parsed) theme = std::move(*parsed);
}

std::string WispShell::timeText() const {
  std::time_t t = std::chrono::system_clock::to_time_t(now());
  std::tm tm{};
  localtime_r(&t, &tm);
  // Local time as HH:MM:SS, taken from now(), so a test clock in opts_.now controls it.
  return common::Sprintf("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string WispShell::displayPath() const {
  auto wd = workingDir();
  // "?" stands in when the working directory cannot be determined.
  if (!wd) return "?";
  std::string p = AbbreviateHome(*wd, home_);
  // Only paths longer than 40 bytes with more than three slash-separated parts are shortened, to
  // the first and last part. For example, "/usr/share/doc/pkg/x" has first part "" and becomes
  // "/.../x".
  if (p.size() > 40) {
    std::vector<std::string_view> parts;
    std::string_view sv = p;
    size_t start = 0;
    while (true) {
      size_t slash = sv.find('/', start);
      parts.push_back(sv.substr(start, slash == sv.npos ? sv.npos : slash - start));
      if (slash == sv.npos) break;
      start = slash + 1;
    }
    if (parts.size() > 3) {
      p = std::string(parts.front()) + "/.../" + std::string(parts.back());
    }
  }
  return p;
}

// Fills the placeholder that matches the segment type. Unknown types keep their template
// unchanged, and an empty result hides the segment in getPrompt.
std::string WispShell::renderSegment(const Segment& seg) const {
  std::string text = seg.template_;
  if (seg.type == "session") {
    std::string user;
    if (auto it = env.find("USER"); it != env.end()) user = it->second;
    if (user.empty()) user = "user";
    // Anything from the first colon on is dropped from the user name.
    if (auto colon = user.find(':'); colon != std::string::npos) user = user.substr(0, colon);
    replaceAll(text, "{{ .UserName }}", user);
  } else if (seg.type == "path") {
    replaceAll(text, "{{ .Path }}", displayPath());
  } else if (seg.type == "git") {
    // The branch comes from the value cached by the last getPrompt, so a clock redraw never runs
    // git.
    std::string branch = gitBranch_.value_or("");
    if (branch.empty()) return "";
    replaceAll(text, "{{ .HEAD }}", branch);
  } else if (seg.type == "time") {
    replaceAll(text, "{{ .CurrentDate }}", timeText());
  }
  return text;
}

std::string WispShell::getGitBranch() const {
  auto wd = workingDir();
  if (!wd) return "";
  bool found = false;
  struct stat sb {};
  // Any lstat outcome other than "does not exist" for ./.git counts as a repository, including
  // permission errors. Parent directories count only when lstat succeeds.
  if (::lstat(JoinPath(*wd, ".git").c_str(), &sb) == 0 || errno != ENOENT) {
    found = true;
  } else {
    std::string dir = *wd;
    while (dir != "/" && !dir.empty()) {
      auto slash = dir.rfind('/');
      // Walks up one component at a time. For example, "/a/b" checks "/a" and then "/", and the
      // loop stops once "/" has been checked.
      dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
      if (::lstat(JoinPath(dir, ".git").c_str(), &sb) == 0) {
        found = true;
        break;
      }
    }
  }
  if (!found) return "";
  auto branch = runCapture({"git", "rev-parse", "--abbrev-ref", "HEAD"});
  if (!branch) return "";
  // A detached HEAD makes --abbrev-ref print the literal "HEAD", so the short commit hash is shown
  // instead.
  if (*branch == "HEAD") {
    auto shortHash = runCapture({"git", "rev-parse", "--short", "HEAD"});
    return shortHash ? *shortHash : "";
  }
  return *branch;
}

std::string WispShell::getPrompt() {
  auto start = std::chrono::steady_clock::now();
  if (!cachedPrompt.empty() && start - lastPromptGen < kPromptCacheLife) return cachedPrompt;
  // git is asked once per prompt build; the clock reuses the answer.
  gitBranch_ = getGitBranch();

  std::string out;
  // Segments that render empty are left out first, so separators are chosen only between segments
  // that are actually shown.
  for (size_t bi = 0; bi < theme.blocks.size(); ++bi) {
    const Block& block = theme.blocks[bi];
    std::vector<std::pair<const Segment*, std::string>> visible;
    for (const Segment& seg : block.segments) {
      std::string text = renderSegment(seg);
      if (!text.empty()) visible.emplace_back(&seg, std::move(text));
    }
    bool powerlineBlock = block.style == "powerline";
    for (size_t i = 0; i < visible.size(); ++i) {
      const Segment& seg = *visible[i].first;
      const std::string& text = visible[i].second;
      std::string fg = fgCode(seg.foreground), bg = bgCode(seg.background);
      if (powerlineBlock && seg.style == "powerline") {
        out += bg + fg + "\033[1m" + text;
        // The separator is drawn in the current segment's background colour over the next
        // segment's background, which produces the joined powerline look. It appears only when the
        // next shown segment is also powerline.
        if (i + 1 < visible.size() && visible[i + 1].first->style == "powerline") {
          out += "\033[0m" + bgCode(visible[i + 1].first->background) + fgCode(seg.background) +
                 seg.powerline_symbol;
        }
      } else {
        out += fg + "\033[1m" + text + "\033[0m";
      }
    }
    // The block's closing symbol comes from the last shown powerline segment. It is drawn in that
    // segment's background colour over the default background, after every segment of the block.
    if (powerlineBlock && !visible.empty()) {
      for (auto it = visible.rbegin(); it != visible.rend(); ++it) {
        if (it->first->style != "powerline") continue;
        out += "\033[0m" + fgCode(it->first->background) + it->first->powerline_symbol;
        break;
      }
    }
    // Every block ends with a reset, except a final block of type "newline".
    if (!(bi + 1 == theme.blocks.size() && block.type == "newline")) out += "\033[0m";
  }
  cachedPrompt = out;
  lastPromptGen = start;
  return out;
}

// Counts columns before the first "time" segment, adding each non-empty rendered segment and each
// powerline symbol. The result is a 0-based column; with no time segment, it is the full length.
int64_t WispShell::calculateTimePosition() const {
  int64_t n = 0;
  for (const Block& b : theme.blocks) {
    for (const Segment& seg : b.segments) {
      if (seg.type == "time") return n;
      std::string text = renderSegment(seg);
      if (text.empty()) continue;
      n += width(text);
      if (seg.style == "powerline" && !seg.powerline_symbol.empty()) {
        n += width(seg.powerline_symbol);
      }
    }
  }
  return n;
}

// Same count as calculateTimePosition but over every segment. It gives the column the cursor
// returns to after a clock redraw.
int64_t WispShell::calculateFullPromptLength() const {
  int64_t n = 0;
  for (const Block& b : theme.blocks) {
    for (const Segment& seg : b.segments) {
      std::string text = renderSegment(seg);
      if (text.empty()) continue;
      n += width(text);
      if (seg.style == "powerline" && !seg.powerline_symbol.empty()) {
        n += width(seg.powerline_symbol);
      }
    }
  }
  return n;
}

void WispShell::updateTimeInPrompt() {
  // The redraw only moves the cursor within one line. It is skipped while anything is typed or a
  // mode owns the screen, because it would overwrite that text.
  if (typingNow() || clockPaused || searchMode || inInteractive || shouldExit.load() ||
      !lineBuffer.empty()) {
    return;
  }
  std::string t = timeText();
  // Nothing is written unless the displayed HH:MM:SS has changed, so ticks shorter than a second
  // cost no output.
  if (t == lastTimeValue) return;
  lastTimeValue = t;
  int64_t c = calculateTimePosition();
  int64_t w = calculateFullPromptLength();
  // One write: the whole redraw goes out in one frame.
  std::string out = common::Sprintf("\033[%lldG", static_cast<long long>(c + 1));
  for (const Block& b : theme.blocks) {
    for (const Segment& seg : b.segments) {
      if (seg.type != "time") continue;
      std::string text = seg.template_;
      replaceAll(text, "{{ .CurrentDate }}", t);
      out += bgCode(seg.background) + fgCode(seg.foreground) + "\033[1m" + text + "\033[0m";
    }
  }
  out += common::Sprintf("\033[%lldG", static_cast<long long>(w + 1));
  write(out);
}

}  // namespace wisp
