#include "settings/settings.h"

namespace settings {

bool AuthConfig::IsClientAllowed(int64_t) const { return true; }

common::Status Settings::Validate() { return {}; }
common::Status Settings::Save(const std::string&) { return common::Fail("not implemented"); }
common::Status Settings::Backup(const std::string&) const {
  return common::Fail("not implemented");
}
common::Result<std::string> Settings::Marshal() const { return common::Fail("not implemented"); }
std::string Settings::String() const { return {}; }
std::vector<std::string> DefaultAllowedCommands() { return {}; }
Settings generateDefaults() { return {}; }
common::Result<Settings> ParseSettings(std::string_view) { return common::Fail("not implemented"); }
common::Result<Settings> LoadSettings(const std::string&) {
  return common::Fail("not implemented");
}

}  // namespace settings
