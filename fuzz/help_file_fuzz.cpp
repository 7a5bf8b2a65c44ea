// The help file: loaded through the real loader, then every text the shell
// can ask of it is rendered.
#include "help/help.h"
#include "wisp_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::ScratchDir() + "/help.json";
  fuzz::WriteFile(path, fuzz::Text(data, size));
  help::testing::ResetForTesting();
  help::SetConfigPath(path);
  auto cfg = help::LoadConfig();
  if (!cfg) return 0;
  (void)help::FormatHelp({"help"});
  std::vector<std::string> topics = {"cd", "nosuch", ""};
  for (const auto* group : {&(*cfg)->commands.navigation, &(*cfg)->commands.file_operations,
                            &(*cfg)->commands.environment, &(*cfg)->commands.shell_management,
                            &(*cfg)->internal_commands}) {
    for (const auto& item : group->items) topics.push_back(item.first);
  }
  for (const auto& t : topics) (void)help::FormatHelp({"help", t});
  (void)help::FormatShellHelp("bash");
  (void)help::FormatBlockedShellError("zsh");
  // The file form of what was read parses again.
  if (!help::ParseConfig(help::MarshalConfig(**cfg))) abort();
  return 0;
}
