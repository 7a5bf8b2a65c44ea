// TPM 2.0 sealing of the master mnemonic.
//
// The TPM protects a secret indirectly: it generates a random 32-byte key and
// keeps it as a sealed keyed-hash object under the storage root key (a
// primary RSA-2048 key made afresh from the standard template for every
// operation); the secret itself is encrypted with AES-256-GCM under that key.
// What persists is a TPMKey (tpm_key.h): the ciphertext, its nonce and the
// sealed object's private and public areas. Only the same TPM, with the same
// owner hierarchy seed, can load the object again and hand the key back.
//
// The storage root key always has an empty authorisation value; a configured
// password protects only the sealed object. Unsealing relies on that
// password (userWithAuth); the PCR policy digest recorded in the object and
// the PCR hash in the record are informational.
//
// Transport: production opens the TPM device ("/dev/tpmrm0", then
// "/dev/tpm0", or the configured path). Tests point every connection at a
// software TPM with SetTctiConfForTesting.
//
// Log lines: sealing and unsealing write to standard output with "[TPM] "
// before the date and time; the policy step writes to the standard log.
//
// Thread safety: a Connection is used by one thread at a time (the server
// start). No TPM object outlives an operation: every handle an operation
// creates is flushed before it returns, on every path.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/secret.h"
#include "tpm/tpm_key.h"

struct ESYS_CONTEXT;
struct TSS2_TCTI_OPAQUE_CONTEXT_BLOB;

namespace tpm {

// The "tpm" section of the settings file.
struct TPMConfig {
  bool Enabled = false;           // "enabled": seal on a first run; required to unseal
  std::string DevicePath;         // "device_path": empty means detect
  std::string Password;           // "password": authorisation of the sealed object
  std::vector<int> PCRSelection;  // "pcr_selection": [7] when the section lacks it
};

// Longest password the sealed object accepts: an authorisation value may not
// be longer than the digest of the object's name algorithm (SHA-256).
inline constexpr size_t kMaxPasswordBytes = 32;

// Reads the "tpm" section of the settings file at path. A missing file or a
// file without the section gives the zero configuration (disabled); a
// section without "pcr_selection" (or with an empty one) selects PCR 7. Read
// and parse errors are returned as they are; a member of the wrong JSON type
// fails.
common::Result<TPMConfig> LoadConfig(const std::string& path);

// The first of "/dev/tpmrm0" and "/dev/tpm0" that exists, else "".
std::string DetectHardwareTPM();

// The SHA-256-bank selection bitmap of PCRs 0 to 23: PCR p sets bit p % 8 of
// byte p / 8; indices outside 0..23 set nothing.
std::array<uint8_t, 3> PCRBitmap(std::span<const int> indices);

// An open TPM: the ESAPI context and the transport beneath it. Closing (or
// destroying) it finalises both, context first.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The ESAPI context, for the operations below and for tests that inspect
  // the TPM (PCR extends, handle counts). Valid until the Connection dies.
  ESYS_CONTEXT* esys() const { return esys_; }

 private:
  friend common::Result<std::unique_ptr<Connection>> OpenTransport(const std::string&,
                                                                   const std::string&);
  Connection() = default;

  TSS2_TCTI_OPAQUE_CONTEXT_BLOB* tcti_ = nullptr;  // owned; finalised after esys_
  ESYS_CONTEXT* esys_ = nullptr;                   // owned; null only while opening
};

// Opens the TPM for a configuration. Disabled, or enabled without a device
// path and without a device file: no connection (nullptr) and no error.
// Otherwise the transport's error when the device cannot be opened.
common::Result<std::unique_ptr<Connection>> InitTPM(const TPMConfig& config);

// Closes a connection; nullptr is fine.
common::Status CloseTPM(std::unique_ptr<Connection> conn);

// Test seam: while set to a TCTI configuration such as
// "swtpm:host=127.0.0.1,port=2321", InitTPM opens that transport instead of
// a device whenever the configuration is enabled. An empty text restores the
// device. Not meant to be changed while a connection is being opened.
void SetTctiConfForTesting(std::string tcti_conf);

// n random bytes from the TPM (asked for repeatedly, since the TPM returns
// at most one digest's worth per call).
common::Result<common::SecretBytes> GetRandom(Connection& conn, size_t n);

// The SHA-256-bank value of PCR p; nullopt when the TPM returns none.
common::Result<std::optional<std::vector<uint8_t>>> ReadPCR(Connection& conn, int p);

// Seals data: a fresh TPM-generated key kept in a sealed object under the
// storage root key, the data encrypted under it with AES-256-GCM.
// Errors: "failed to generate symmetric key: %w", "failed to create SRK: %w",
// "failed to create sealed symmetric key: %w" (also for a password longer
// than kMaxPasswordBytes), "failed to encrypt key data: %w".
common::Result<TPMKey> SealKey(Connection& conn, const TPMConfig& config,
                               std::span<const uint8_t> data, std::string_view key_type);

// Recovers the data of a sealed key. Errors: "failed to create SRK: %w",
// "failed to unmarshal public blob: %w", "failed to load sealed key: %w"
// (also for a private area too long for the TPM), "failed to unseal
// symmetric key: %w" (also for an over-long password), "failed to decrypt
// key data: %w" (around "invalid IV size" for a nonce that is not 12 bytes).
common::Result<common::SecretBytes> UnsealKey(Connection& conn, const TPMConfig& config,
                                              const TPMKey& key);

}  // namespace tpm
