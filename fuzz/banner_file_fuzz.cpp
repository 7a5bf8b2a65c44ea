// The banner file: loaded through the real loader, then the banner of every
// mode it names is rendered.
#include "banner/banner.h"
#include "wisp_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::ScratchDir() + "/banners.json";
  fuzz::WriteFile(path, fuzz::Text(data, size));
  banner::testing::ResetForTesting(path);
  auto cfg = banner::LoadConfig();
  if (!cfg) return 0;
  std::vector<std::string> modes = {"NIRV/2.0-PQ-HYBRID", "nosuch"};
  for (const auto& m : (*cfg)->wisp) modes.push_back(m.first);
  for (const auto& m : (*cfg)->bash) modes.push_back(m.first);
  for (const auto& m : modes) {
    (void)banner::GetWispBanner(m, "fuzz");
    (void)banner::GetBashBanner(m);
  }
  if (!banner::ParseConfig(banner::MarshalConfig(**cfg))) abort();
  return 0;
}
