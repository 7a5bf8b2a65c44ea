// The TPM connection lives only inside each call: opened for one seal or one
// unseal and closed on every path when the call returns.
#include "server/tpm_seal.h"

#include "common/log.h"
#include "tpm/tpm.h"

namespace server {

namespace {

// Builds the settings path from the directory: "cfg/" and "cfg" both give "cfg/settings.json", and
// an empty directory gives a bare "settings.json".
std::string SettingsPath(const std::string& config_dir) {
  if (config_dir.empty()) return "settings.json";
  if (config_dir.back() == '/') return config_dir + "settings.json";
  return config_dir + "/settings.json";
}

// Closes the connection whatever way the caller leaves.
struct ClosedOnExit {
  std::unique_ptr<tpm::Connection> conn;
  // The close result is dropped because a destructor cannot report it; this runs on every return
  // of the enclosing function, the early error returns included.
  ~ClosedOnExit() { (void)tpm::CloseTPM(std::move(conn)); }
};

// Opens the TPM named by an enabled configuration.
common::Status Open(const tpm::TPMConfig& cfg, ClosedOnExit& out) {
  auto conn = tpm::InitTPM(cfg);
  // Two failures are possible: InitTPM itself reports an error, which is wrapped, or it succeeds
  // but hands back a null device, which gets its own message.
  if (!conn) return common::FailWrap("failed to initialize TPM", conn.error());
  if (*conn == nullptr) return common::Fail("failed to get TPM device");
  // The holder receives a connection only on success.
  out.conn = std::move(*conn);
  return {};
}

}  // namespace

common::Result<std::string> UnsealMasterMnemonic(const std::string& config_dir,
                                                 const BootstrapData& record) {
  auto cfg = tpm::LoadConfig(SettingsPath(config_dir));
  if (!cfg) return common::FailWrap("failed to load TPM config", cfg.error());
  // SealMasterMnemonic leaves this check to its caller, but unsealing refuses a disabled
  // configuration outright.
  if (!cfg->Enabled) {
    return common::Fail("TPM-sealed identity found but TPM is disabled in settings");
  }
  // Declared before the key lookup, so the early return for a missing key still closes the opened
  // connection.
  ClosedOnExit tpm_conn;
  if (auto st = Open(*cfg, tpm_conn); !st) return common::Fail(st.error());
  const tpm::TPMKey* key = tpm::FindKey(record.TPMKeys, tpm::kMasterMnemonicKeyType);
  if (key == nullptr) return common::Fail("no master mnemonic TPM key found");
  auto plain = tpm::UnsealKey(*tpm_conn.conn, *cfg, *key);
  if (!plain) return common::FailWrap("failed to unseal master mnemonic from TPM", plain.error());
  // Copies the bytes by count, so any zero bytes in the secret are kept.
  return std::string(plain->data(), plain->data() + plain->size());
}

bool TPMEnabledForFirstRun(const std::string& config_dir) {
  auto cfg = tpm::LoadConfig(SettingsPath(config_dir));
  if (!cfg) {
    // The failure is only logged; the first run then proceeds as if the TPM were disabled.
    common::Logf("⚠️ Warning: Failed to load TPM config: %s", cfg.error().Text().c_str());
    return false;
  }
  return cfg->Enabled;
}

common::Result<tpm::TPMKey> SealMasterMnemonic(const std::string& config_dir,
                                               const std::string& mnemonic) {
  auto cfg = tpm::LoadConfig(SettingsPath(config_dir));
  if (!cfg) return common::FailWrap("failed to load TPM config", cfg.error());
  ClosedOnExit tpm_conn;
  if (auto st = Open(*cfg, tpm_conn); !st) return common::Fail(st.error());
  // The mnemonic's characters are passed as a byte view, with no copy made here.
  auto sealed = tpm::SealKey(*tpm_conn.conn, *cfg,
                             {reinterpret_cast<const uint8_t*>(mnemonic.data()), mnemonic.size()},
                             tpm::kMasterMnemonicKeyType);
  if (!sealed) return common::FailWrap("failed to seal master mnemonic to TPM", sealed.error());
  return sealed;
}

}  // namespace server
