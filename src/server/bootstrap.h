// Bootstrap records: everything a server needs to start again without its
// master secret (identity, both key pairs, knock pepper, tokens, times, and
// either nothing about the master mnemonic or the mnemonic sealed by a TPM).
//
// File format: one JSON object, indented by two spaces, without a final line
// feed, keys in the order of the BootstrapData fields below; byte fields are
// standard base64 with padding; "master_mnemonic" and "tpm_keys" are left out
// when empty; strings are escaped exactly as Go's encoding/json does. The
// file holds private keys and the pepper, so it is written with mode 0600
// and always atomically (temporary file, fsync, rename).
//
// Places: "bootstrap_%07d.json" directly in the configuration directory (TPM
// storage) or in the share directory beside the nine share files (share-set
// storage).
//
// Thread safety: start-up only; the functions share no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/secret.h"
#include "shamir/shamir.h"
#include "tpm/tpm_key.h"

namespace server {

struct BootstrapData {
  BootstrapData() = default;
  BootstrapData(const BootstrapData&) = default;
  BootstrapData(BootstrapData&&) = default;
  BootstrapData& operator=(const BootstrapData&) = default;
  BootstrapData& operator=(BootstrapData&&) = default;
  // Wipes the texts that are secrets; the byte secrets wipe themselves.
  ~BootstrapData();

  std::string ServerID;                  // "server_id"
  int64_t ServerIndex = 0;               // "server_index"
  std::string BootstrapToken;            // "bootstrap_token", 64 hex digits
  std::string ZRK41Addr;                 // "zrk41_addr"
  bool ZRK41UseHTTPS = false;            // "zrk41_use_https"
  std::string Fingerprint;               // "fingerprint"
  std::string DeviceName;                // "device_name"
  std::vector<uint8_t> DilithiumPublic;  // "dilithium_public", 2592 bytes
  common::SecretBytes DilithiumPrivate;  // "dilithium_private", 4864 bytes
  std::vector<uint8_t> Ed25519Public;    // "ed25519_public", 32 bytes
  common::SecretBytes Ed25519Private;    // "ed25519_private", 64 bytes
  common::SecretBytes Pepper;            // "pepper", 32 bytes
  std::string MasterMnemonic;            // "master_mnemonic", left out when empty
  std::string ZRK41Token;                // "zrk41_token"
  int64_t CreatedAt = 0;                 // "created_at", Unix seconds
  int64_t ExpiresAt = 0;                 // "expires_at", Unix seconds
  std::vector<tpm::TPMKey> TPMKeys;      // "tpm_keys", left out when empty
};

// "bootstrap_%07d.json"
std::string bootstrapFileName(int64_t server_index);

// The file text of a record. The text holds secrets: the caller wipes it.
common::Result<std::string> marshalBootstrapData(const BootstrapData& data);

// Parses a record. Unknown keys are ignored, missing or null keys leave
// their field empty; a key of the wrong type, invalid base64 or a document
// that is not a JSON object fails. Error texts never quote the input.
common::Result<BootstrapData> unmarshalBootstrapData(std::string_view text);

// Writes the record to path (parent directories 0700, file 0600, atomic).
// Errors: "failed to create config directory: %w", "failed to marshal
// bootstrap data: %w", "failed to write bootstrap data: %w".
common::Status saveBootstrapData(const std::string& path, const BootstrapData& data);

// Reads a record. A missing file gives no record and no error; a file whose
// permission bits are not 0600 is repaired (and logged) before it is parsed.
// Errors: "failed to read bootstrap data: %w", "failed to parse bootstrap
// data: %w".
common::Result<std::optional<BootstrapData>> loadBootstrapData(const std::string& path);

// Stores the record's master mnemonic as share files and the record without
// it in the share directory, and prints the share list to standard output.
// Record and shares are written into a new directory that takes the share
// directory's place only when complete, so a crash or a full disk leaves
// either no set or a whole one. An existing share directory (what is left of
// a set that could not restore the server) is moved aside to its
// "unreadable" side name in the same step, never overwritten or mixed with
// the new split. On success the caller's mnemonic is wiped and cleared.
common::Status saveBootstrapWithShamir(const shamir::Manager& manager, BootstrapData& data);

// What a restore found wrong with the share set it restored from.
struct ShareSetDamage {
  std::vector<std::string> missing;  // share file names 1 to 9 not there
  std::vector<std::string> damaged;  // there, but unreadable or off the polynomials
  // No `threshold` of the readable shares re-derive the record's
  // fingerprint: only the master secret can restore the server now.
  bool unmatched = false;
  bool empty() const { return missing.empty() && damaged.empty(); }
};

// Restores the record of the share directory with the master mnemonic
// rebuilt from the share files. The rebuilt mnemonic must re-derive the
// record's fingerprint; when all shares together do not give one that does,
// each 5-share subset is tried. Missing and damaged share files are reported
// through `damage` (nothing is logged or written here: the entry point's
// lookup uses this too); a search that finds no subset sets
// `damage->unmatched` beside its error. Errors: "no shamir shares found" (kNotFound: no
// share set, a first run may follow); "bootstrap record <path> is missing",
// "... cannot be parsed: %w", "... cannot be read: %w"; "failed to
// reconstruct from shares: %w", also when no subset re-derives the
// fingerprint.
common::Result<BootstrapData> loadBootstrapFromShamir(const shamir::Manager& manager,
                                                      ShareSetDamage* damage = nullptr);

// Writes "🔍 Found hidden Shamir shares in <share directory>" to standard
// output, as every look at an existing share set does.
void announceShareSet(const shamir::Manager& manager);

// After a restore from a share set with missing or damaged files: logs a
// warning naming them and writes a full set again from the record's
// (checked) mnemonic, beside a byte-for-byte copy of the share directory's
// record, so that nine good shares exist again. The old set is moved to its
// "replaced" side name in the same step. A failure (a read-only directory, a
// full disk) is logged and returned; the old set then stays as it was.
common::Status repairShareSet(const shamir::Manager& manager, const BootstrapData& record,
                              const ShareSetDamage& damage);

// For a share directory that cannot restore the server by itself, beside a
// record with a fingerprint: it holds fewer share files than a restore
// needs, or (`unmatched`) no `threshold` of its shares re-derive the
// fingerprint. The secret and passphrase are accepted only when they derive
// that fingerprint. Then the record comes back with the derived mnemonic
// and the full share set is written again (as repairShareSet does, the old
// set moved aside); otherwise the start stops with an error naming the
// record and the ways out, and nothing is written. Too few files and no
// record (no such directory, a full share set, no usable record there, or a
// secret the first run refuses anyway) means an ordinary first run; an
// unmatched set never leads to one.
common::Result<std::optional<BootstrapData>> restoreFromSecret(const shamir::Manager& manager,
                                                               std::string_view secret,
                                                               std::string_view passphrase,
                                                               bool unmatched = false);

// The ways out of a share set that cannot restore the server, for messages:
// "start with that identity's secret and passphrase, or move <share dir>
// away to make a new identity".
std::string shareSetWayOut(const shamir::Manager& manager);

// 32 random bytes as 64 lower-case hexadecimal digits.
common::Result<std::string> generateBootstrapToken();

// The first free name "<path>.<tag>-YYYYMMDD-HHMMSS" (UTC; "-1", "-2", ...
// appended when taken) under which a file or directory is kept when it is
// replaced or cannot be read.
std::string sideName(const std::string& path, std::string_view tag,
                     std::chrono::system_clock::time_point now);

// Moves an existing record at path aside to its "unreadable" side name, so
// a first run never overwrites a record it could not read. Returns the new
// path, or an empty text when there was nothing at path.
common::Result<std::string> setAsideBootstrapData(const std::string& path,
                                                  std::chrono::system_clock::time_point now);

// Checks a mnemonic restored from shares or the TPM before the server runs
// with it: nine words of the fingerprint list that re-derive the record's
// fingerprint for the record's server index. "restored master mnemonic
// rejected: %w".
common::Status verifyRestoredMnemonic(const BootstrapData& record);

}  // namespace server
