// Banner texts: the boxed welcome banner of the embedded shell and the two
// short lines (encryption, authentication) of the bash bridge, per protocol
// mode ("NIRV/2.0-PQ-HYBRID", "NIRV/2.0-PQ-ONLY").
//
// The texts come from "config/nirv-server/banners.json", read once per
// process (relative to the daemon's working directory, which never changes
// after start-up) and created with built-in defaults when missing. The box
// follows the layout of help/box.h.
//
// Thread safety: the first request loads under a lock; afterwards the
// configuration and the render width are only read. Any thread may call.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace banner {

struct WispConfig {
  std::string title;
  std::string subtitle;  // a second centred row when not empty
  std::vector<std::string> features;
  // Any JSON value: a string gives one row, an array one row per string
  // element; null or absent gives no footnote part at all.
  nlohmann::json footnote;
};

struct BashConfig {
  std::string encryption;
  std::string authentication;
};

struct BannerConfig {
  int width = 0;  // the render width when greater than 0
  std::vector<std::string> shared_features;
  std::map<std::string, WispConfig> wisp;  // keyed by protocol mode
  std::map<std::string, BashConfig> bash;  // keyed by protocol mode
};

inline constexpr const char* kConfigPath = "config/nirv-server/banners.json";

// The largest banner file read, far above any real one. A larger file, or
// one that is not a regular file, is refused with a log line and the
// built-in banners are shown; the file is left as it is.
inline constexpr size_t kMaxConfigFileBytes = size_t{1} << 20;

// Loads the banner file on the first call; later calls return the first
// result, error included.
common::Result<const BannerConfig*> LoadConfig();

// The boxed banner of `mode`, ending in "┛" without a line feed. The user
// name does not change the text.
common::Result<std::string> GetWispBanner(std::string_view mode, std::string_view user);

// The bash bridge's two lines for `mode`, unchanged from the file.
struct BashBanner {
  std::string encryption;
  std::string authentication;
};
common::Result<BashBanner> GetBashBanner(std::string_view mode);

// ---- Pieces exposed for the package's own tests ----

BannerConfig createDefaultConfig();
// Creates missing directories (0755) and writes the file with mode 0644.
common::Status saveConfig(const std::string& path, const BannerConfig& config);
std::string MarshalConfig(const BannerConfig& config);
common::Result<BannerConfig> ParseConfig(const std::string& text);
// Renders a banner at `width` columns.
std::string RenderWispBanner(const WispConfig& wisp, const std::vector<std::string>& shared,
                             int width);

namespace testing {
// Forgets the loaded configuration and loads `path` next time (empty: the
// fixed path); the render width starts at 78 again.
void ResetForTesting(const std::string& path = "");
// The render width in force.
int RenderWidth();
}  // namespace testing

}  // namespace banner
