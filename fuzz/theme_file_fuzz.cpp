// The prompt theme file: parse, its own file form reads back the same, and a
// shell renders a prompt from it.
#include "wisp_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ShellWorld world;
  static auto shell = world.NewShell();
  const std::string_view text = fuzz::Text(data, size);
  auto theme = wisp::ParseTheme(text);
  if (theme) {
    const std::string once = wisp::MarshalTheme(*theme);
    auto back = wisp::ParseTheme(once);
    if (!back || wisp::MarshalTheme(*back) != once) abort();
  }
  fuzz::WriteFile(world.home + "/theme.json", text);
  wisp::testing::ShellPeer peer(*shell);
  peer.ReloadTheme();
  (void)peer.Prompt();
  return 0;
}
