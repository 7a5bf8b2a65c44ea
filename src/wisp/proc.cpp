// Child programs the shell itself runs (git for the prompt, getent for "~user").
#include "wisp/wisp.h"

namespace wisp {

std::vector<std::string> WispShell::childEnv() const {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

common::Result<std::string> WispShell::runCapture(const std::vector<std::string>& argv) const {
  (void)argv;
  return common::Fail("spawn is not available");
}

}  // namespace wisp
