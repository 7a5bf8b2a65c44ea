// The embedded shell's line editor: every typed byte goes through its byte
// dispatcher (keys, escape sequences, history browsing and search, tab
// completion). Each run starts from a fresh editor with a short history.
#include "wisp_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ShellWorld world;
  static auto shell = world.NewShell();
  static const std::vector<std::string> history = {"ls -la", "cd /tmp", "echo $HOME", "git status",
                                                   "ls"};
  wisp::testing::ShellPeer peer(*shell);
  peer.Reset(&history);
  peer.Keys(fuzz::Text(data, size));
  return 0;
}
