// Until the TPM stack is linked in, a record or settings that ask for the
// TPM fail the start with the same texts a machine without a TPM device gets.
#include "server/tpm_seal.h"

#include "common/files.h"
#include "common/log.h"
#include "settings/settings.h"

namespace server {

namespace {

common::Result<bool> TPMEnabled(const std::string& config_dir) {
  auto text = common::ReadFile(config_dir + "/settings.json");
  if (!text) {
    if (text.error().Is(common::ErrorCode::kNotFound)) return false;
    return common::Fail(text.error());
  }
  auto parsed = settings::ParseSettings(*text);
  if (!parsed) return common::Fail(parsed.error());
  return parsed->tpm.enabled;
}

}  // namespace

common::Result<std::string> UnsealMasterMnemonic(const std::string& config_dir,
                                                 const BootstrapData& /*record*/) {
  auto enabled = TPMEnabled(config_dir);
  if (!enabled) return common::FailWrap("failed to load TPM config", enabled.error());
  if (!*enabled) return common::Fail("TPM-sealed identity found but TPM is disabled in settings");
  return common::Fail("failed to get TPM device");
}

bool TPMEnabledForFirstRun(const std::string& config_dir) {
  auto enabled = TPMEnabled(config_dir);
  if (!enabled) {
    common::Logf("⚠️ Warning: Failed to load TPM config: %s", enabled.error().Text().c_str());
    return false;
  }
  return *enabled;
}

common::Result<tpm::TPMKey> SealMasterMnemonic(const std::string& /*config_dir*/,
                                               const std::string& /*mnemonic*/) {
  return common::Fail("failed to get TPM device");
}

}  // namespace server
