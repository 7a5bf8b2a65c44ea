// Child programs the shell itself runs (git for the prompt, getent for
// "~user"), always with the session's directory and variables.
#include "common/spawn.h"
#include "common/text.h"
#include "wisp/internal.h"
#include "wisp/wisp.h"

namespace wisp {

std::vector<std::string> WispShell::childEnv() const {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

common::Result<std::string> WispShell::runCapture(const std::vector<std::string>& argv) const {
  if (argv.empty()) return common::Fail("no program", common::ErrorCode::kInvalid);
  common::SpawnOptions o;
  o.program = argv[0];
  o.args = argv;
  o.env = childEnv();
  o.dir = cwd_;
  auto out = common::CaptureOutput(std::move(o));
  if (!out) return common::Fail(out.error());
  return std::string(common::TrimSpace(*out));
}

}  // namespace wisp
