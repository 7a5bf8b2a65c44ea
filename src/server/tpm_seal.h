// The server start's use of the TPM: unsealing the master mnemonic of a
// restored record and sealing a new one on a first run. Each branch of the
// start has exactly one call here, so the TPM stack stays behind these three
// functions. The TPM connection is opened and closed inside each call.
//
// Thread safety: start-up only.
#pragma once

#include <string>

#include "common/error.h"
#include "server/bootstrap.h"
#include "tpm/tpm_key.h"

namespace server {

// Restore: loads the "tpm" section of "settings.json" in the configuration
// directory, opens the TPM and unseals the record's first "master_mnemonic"
// key. The caller wipes the returned text.
common::Result<std::string> UnsealMasterMnemonic(const std::string& config_dir,
                                                 const BootstrapData& record);

// First run: whether "settings.json" in the configuration directory enables
// the TPM. A configuration that cannot be loaded is logged and counts as
// disabled.
bool TPMEnabledForFirstRun(const std::string& config_dir);

// First run with the TPM enabled: seals the mnemonic under
// "master_mnemonic".
common::Result<tpm::TPMKey> SealMasterMnemonic(const std::string& config_dir,
                                               const std::string& mnemonic);

}  // namespace server
