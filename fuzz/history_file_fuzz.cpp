// The per-user history file, read as a new shell reads it, then browsed,
// searched and expanded.
#include "wisp_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ShellWorld world;
  static auto shell = world.NewShell();
  fuzz::WriteFile(world.HistoryPath("fuzz"), fuzz::Text(data, size));
  wisp::testing::ShellPeer peer(*shell);
  peer.Reset(nullptr);
  for (const char* line :
       {"!!", "!1", "!2", "!-1", "!$", "!^", "!:0", "!:1", "!l", "!99999999999"}) {
    (void)peer.Expand(line);
  }
  // Up twice, down once; reverse search for "l" and "s", older match, leave.
  peer.Keys("\x1b[A\x1b[A\x1b[B\x03\x12ls\x1b[A\x1b[B\x7f\x7f\x7f\x07");
  return 0;
}
