/*
 * Loads the banner configuration once per process from a JSON file and renders banners from it.
 * Every getter goes through Loaded, which runs LoadLocked under the state mutex on first use.
 * After that, every call gets the same config pointer, render width or stored error until the
 * testing reset clears the state. A missing file is replaced by the built-in defaults, which are
 * also written to disk. A refused file falls back to the defaults without writing. Any other read
 * or parse failure is kept and returned to every caller.
 */
#include "banner/banner.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "common/files.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "help/box.h"
#include "help/config_fields.h"

namespace banner {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Render width used when the file gives no positive width; the testing reset restores it.
constexpr int kFallbackWidth = 78;

// Process-wide load state; each field is read or written only with mu held.
struct State {
  std::mutex mu;
  std::string path;  // empty: kConfigPath
  // Set after the first load attempt, whether it succeeded or not, so a failed load is never
  // retried.
  bool loaded = false;
  int render_width = kFallbackWidth;
  std::unique_ptr<BannerConfig> config;  // null after a failed load
  std::optional<common::Error> error;    // set after a failed load
};

State& GlobalState() {
  static State state;
  return state;
}

// Calls `each` for every member of the object at `key`; absent or null is
// an empty object.
template <typename F>
common::Status ForEachMember(const json& obj, const char* key, F each) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // A present key that is neither null nor an object, e.g. "wisp": [], fails with that field's
  // type error; so does any member whose value is not null or an object.
  if (!it->is_object()) return help::FieldTypeError(key);
  for (const auto& [name, value] : it->items()) {
    if (!value.is_null() && !value.is_object()) return help::FieldTypeError(key);
    if (auto st = each(name, value); !st) return st;
  }
  return {};
}

void LoadLocked(State& s) {
  // An empty s.path stands for kConfigPath, which is also where the defaults get written.
  const std::string path = s.path.empty() ? kConfigPath : s.path;
  auto data = common::ReadFileCapped(path, kMaxConfigFileBytes);
  if (!data && data.error().Is(common::ErrorCode::kInvalid)) {
    // Too large or not a regular file: the file stays as it is (no default
    // is written over it) and the built-in banner is shown.
    common::Logf("⚠️  Warning: Banner file refused, using the built-in banner: %s",
                 data.error().Text().c_str());
    s.config = std::make_unique<BannerConfig>(createDefaultConfig());
    s.render_width = s.config->width;
    return;
  }
  // Missing file: the defaults serve this process and are written to path; a failed write is only
  // reported on stderr.
  if (!data && data.error().Is(common::ErrorCode::kNotFound)) {
    s.config = std::make_unique<BannerConfig>(createDefaultConfig());
    s.render_width = s.config->width;
    if (auto st = saveConfig(path, *s.config); !st) {
      std::fprintf(stderr, "⚠️ Warning: Failed to save default banner config: %s\n",
                   st.error().Text().c_str());
    } else {
      std::fprintf(stderr, "✅ Created default banner config at %s\n", path.c_str());
    }
    std::fflush(stderr);
    return;
  }
  // Any other read failure leaves config null and records the error, which Loaded returns to every
  // later caller.
  if (!data) {
    s.error = common::Error::Wrap("failed to read banner config", data.error());
    return;
  }
  auto parsed = ParseConfig(*data);
  if (!parsed) {
    s.error = common::Error::Wrap("failed to parse banner config", parsed.error());
    return;
  }
  s.config = std::make_unique<BannerConfig>(std::move(*parsed));
  // Only a positive width counts, capped at help::kMaxBoxWidth; a width of 0 or below leaves
  // render_width at 78.
  if (s.config->width > 0) s.render_width = std::min(s.config->width, help::kMaxBoxWidth);
}

// The loaded configuration and the render width settled with it.
common::Result<std::pair<const BannerConfig*, int>> Loaded() {
  State& s = GlobalState();
  // The lock is held for the whole first load, file write included, so concurrent first callers
  // wait and then see the one result.
  std::lock_guard lock(s.mu);
  if (!s.loaded) {
    LoadLocked(s);
    s.loaded = true;
  }
  if (s.error) return std::unexpected(*s.error);
  // The pointer stays owned by the state and is valid until ResetForTesting resets config.
  return std::pair<const BannerConfig*, int>{s.config.get(), s.render_width};
}

}  // namespace

common::Result<const BannerConfig*> LoadConfig() {
  auto loaded = Loaded();
  if (!loaded) return std::unexpected(loaded.error());
  return loaded->first;
}

// Reads width, shared_features, wisp, bash in that order and stops at the first failing field,
// returning its error; JSON syntax errors come back as kInvalid. A wisp or bash member whose value
// is null yields an entry with empty fields.
common::Result<BannerConfig> ParseConfig(const std::string& text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return common::Fail(e.what(), common::ErrorCode::kInvalid);
  }
  if (!doc.is_object()) {
    return common::Fail("json: banner config is not an object", common::ErrorCode::kInvalid);
  }
  BannerConfig c;
  common::Status st = help::ReadWidth(doc, &c.width);
  if (st) st = help::ReadStrings(doc, "shared_features", &c.shared_features);
  if (st) {
    st = ForEachMember(doc, "wisp", [&](const std::string& mode, const json& v) -> common::Status {
      WispConfig w;
      if (!v.is_null()) {
        if (auto r = help::ReadString(v, "title", &w.title); !r) return r;
        if (auto r = help::ReadString(v, "subtitle", &w.subtitle); !r) return r;
        if (auto r = help::ReadStrings(v, "features", &w.features); !r) return r;
        // The footnote is kept as whatever JSON value was given; RenderWispBanner later decides
        // which kinds produce rows.
        if (auto it = v.find("footnote"); it != v.end()) w.footnote = *it;
      }
      c.wisp[mode] = std::move(w);
      return {};
    });
  }
  if (st) {
    st = ForEachMember(doc, "bash", [&](const std::string& mode, const json& v) -> common::Status {
      BashConfig b;
      if (!v.is_null()) {
        if (auto r = help::ReadString(v, "encryption", &b.encryption); !r) return r;
        if (auto r = help::ReadString(v, "authentication", &b.authentication); !r) return r;
      }
      c.bash[mode] = std::move(b);
      return {};
    });
  }
  if (!st) return std::unexpected(st.error());
  return c;
}

std::string MarshalConfig(const BannerConfig& c) {
  // ordered_json keeps insertion order, so keys come out as width, shared_features, wisp, bash;
  // modes inside each follow the std::map's sorted key order.
  ordered_json doc = ordered_json::object();
  doc["width"] = c.width;
  doc["shared_features"] = c.shared_features;
  ordered_json wisp = ordered_json::object();
  for (const auto& [mode, w] : c.wisp) {
    ordered_json e = ordered_json::object();
    e["title"] = w.title;
    if (!w.subtitle.empty()) e["subtitle"] = w.subtitle;
    e["features"] = w.features;
    // Converts the json footnote to ordered_json by dumping and reparsing it; the replace handler
    // substitutes invalid UTF-8 instead of throwing.
    if (!w.footnote.is_null())
      e["footnote"] =
          ordered_json::parse(w.footnote.dump(-1, ' ', false, json::error_handler_t::replace));
    wisp[mode] = std::move(e);
  }
  doc["wisp"] = std::move(wisp);
  ordered_json bash = ordered_json::object();
  for (const auto& [mode, b] : c.bash) {
    bash[mode] = ordered_json{{"encryption", b.encryption}, {"authentication", b.authentication}};
  }
  doc["bash"] = std::move(bash);
  // Two-space indentation; invalid UTF-8 in any string is replaced rather than throwing.
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

common::Status saveConfig(const std::string& path, const BannerConfig& config) {
  // For "config/nirv-server/banners.json" this is "config/nirv-server"; a bare file name gives an
  // empty dir, so no directory is created.
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // Owner only, like every other file the daemon writes into its
  // configuration directory.
  if (!dir.empty()) {
    if (auto st = common::MkdirAll(dir, 0700); !st) return st;
  }
  return common::WriteFileKeepingMode(path, MarshalConfig(config), 0600);
}

// Rows in order: top border, centred title, optional centred subtitle, separator, the mode's
// features then the shared ones, a separator and footnote rows when a footnote is set, then the
// bottom border.
std::string RenderWispBanner(const WispConfig& w, const std::vector<std::string>& shared,
                             int width) {
  std::string out = help::TopBorder(width);
  out += help::CenteredRow(w.title, width);
  if (!w.subtitle.empty()) out += help::CenteredRow(w.subtitle, width);
  out += help::Separator(width);
  for (const auto& f : w.features) out += help::ContentRow(f, width);
  for (const auto& f : shared) out += help::ContentRow(f, width);
  if (!w.footnote.is_null()) {
    out += help::Separator(width);
    if (w.footnote.is_string()) {
      out += help::ContentRow(w.footnote.get<std::string>(), width);
    } else if (w.footnote.is_array()) {
      // Non-string elements of an array footnote are skipped; a footnote of any other kind still
      // adds the separator but no row.
      for (const auto& line : w.footnote) {
        if (line.is_string()) out += help::ContentRow(line.get<std::string>(), width);
      }
    }
  }
  std::string bottom = help::BottomBorder(width);
  bottom.pop_back();  // the caller adds the line end
  out += bottom;
  return out;
}

common::Result<std::string> GetWispBanner(std::string_view mode, std::string_view /*user*/) {
  auto loaded = Loaded();
  if (!loaded) return common::FailWrap("failed to load banner config", loaded.error());
  const auto& [config, width] = *loaded;
  // std::map::find here needs a std::string key, hence the copy of mode.
  auto it = config->wisp.find(std::string(mode));
  if (it == config->wisp.end()) {
    // %.*s with an explicit length prints a string_view that need not be null-terminated.
    return common::Fail(common::Sprintf("no banner found for mode: %.*s",
                                        static_cast<int>(mode.size()), mode.data()),
                        common::ErrorCode::kNotFound);
  }
  return RenderWispBanner(it->second, config->shared_features, width);
}

common::Result<BashBanner> GetBashBanner(std::string_view mode) {
  auto loaded = Loaded();
  if (!loaded) return common::FailWrap("failed to load banner config", loaded.error());
  auto it = loaded->first->bash.find(std::string(mode));
  if (it == loaded->first->bash.end()) {
    return common::Fail(common::Sprintf("no banner found for mode: %.*s",
                                        static_cast<int>(mode.size()), mode.data()),
                        common::ErrorCode::kNotFound);
  }
  return BashBanner{it->second.encryption, it->second.authentication};
}

namespace testing {
// Takes mu so a reset cannot interleave with a load; the next Loaded call loads from path again.
void ResetForTesting(const std::string& path) {
  State& s = GlobalState();
  std::lock_guard lock(s.mu);
  s.path = path;
  s.loaded = false;
  s.render_width = kFallbackWidth;
  s.config.reset();
  s.error.reset();
}

int RenderWidth() {
  State& s = GlobalState();
  std::lock_guard lock(s.mu);
  return s.render_width;
}
}  // namespace testing

}  // namespace banner
