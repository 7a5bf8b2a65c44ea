// Threshold secret sharing (Shamir) over GF(2^8), byte by byte, and the
// share files that keep a server's master mnemonic when no TPM protects it.
//
// A share of an L-byte secret is L + 1 bytes: byte k is the value, at this
// share's x coordinate, of a random polynomial whose constant term is secret
// byte k; the last byte is x (1 to 255). Any `threshold` shares of one split
// rebuild the secret; fewer give an unrelated value, and Combine cannot tell
// (it knows no threshold), so callers check the result where they can.
//
// Manager binds sharing to one server index: nine shares, threshold five, in
// the directory ".bootstrap_%07d" of the configuration directory, one file
// ".bootstrap_%07d.json.share<i>" per share holding standard base64 without a
// line end.
//
// Thread safety: the functions are pure; a Manager is an immutable value.
// Share files are meant to be used on the start-up path only.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/secret.h"

namespace shamir {

// Splits `secret` into `parts` shares of which `threshold` rebuild it.
// Checks in order: parts < threshold, parts > 255, threshold < 2, empty
// secret.
common::Result<std::vector<common::SecretBytes>> Split(std::span<const uint8_t> secret, int parts,
                                                       int threshold);

// Rebuilds a secret from shares of one split; every share given is used.
// Checks in order: fewer than two shares, first share shorter than two
// bytes, unequal lengths, a repeated x coordinate.
common::Result<common::SecretBytes> Combine(std::span<const common::SecretBytes> shares);

// What a checked combine of the share files found.
struct Recovery {
  // The accepted secret; empty when no combination was accepted.
  std::optional<common::SecretBytes> secret;
  // Share file names that could not be read or decoded, and, when a secret
  // was accepted, those whose share does not lie on its polynomials (with
  // more than three damaged shares the choice can be ambiguous).
  std::vector<std::string> bad;
  // Share files 1 to 9 that are not there at all (a split cut short, or
  // files removed by hand).
  std::vector<std::string> missing;
  // How many share files decoded.
  int readable = 0;
};

// A file written beside the shares (mode 0600), such as the record that the
// shares belong to.
struct BesideFile {
  std::string name;
  std::string_view data;
};

// What Manager::RemoveStaging found.
struct StagingCleanup {
  std::vector<std::string> removed;   // paths of the staging directories removed
  std::vector<common::Error> failed;  // those that could not be removed, and why
};

class Manager {
 public:
  static constexpr int kTotalShares = 9;
  static constexpr int kThreshold = 5;

  Manager(std::string config_dir, int server_index);

  int ServerIndex() const { return server_index_; }
  int TotalShares() const { return total_shares_; }
  int Threshold() const { return threshold_; }

  // <config dir>/.bootstrap_%07d
  std::string ShareDir() const;
  // <share dir>/.bootstrap_%07d.json.share<i>, i from 1.
  std::string SharePath(int i) const;

  // Splits the secret and writes share files 1 to 9 (0600) and the `beside`
  // files into a new directory beside the share directory, each file
  // fsynced, and only then puts that directory in place, so that no crash
  // or full disk can leave a partial set under the share directory's name.
  // An existing share directory is never written into: it is moved to
  // `aside` in the same step (an atomic exchange where the file system has
  // one) and `old_set_at`, when given, is set to where it ended up; without
  // an `aside` path an existing share directory is an error. Returns the
  // share paths in order.
  common::Result<std::vector<std::string>> Split(std::span<const uint8_t> secret,
                                                 std::span<const BesideFile> beside = {},
                                                 const std::string& aside = {},
                                                 std::string* old_set_at = nullptr) const;
  common::Result<std::vector<std::string>> SplitString(std::string_view secret,
                                                       std::span<const BesideFile> beside = {},
                                                       const std::string& aside = {},
                                                       std::string* old_set_at = nullptr) const;

  // Finds the share files by name, decodes them (files that cannot be read
  // or decoded are skipped silently) and combines all that decode.
  common::Result<common::SecretBytes> Combine() const;
  // Combine, as text. The caller wipes the returned text when done.
  common::Result<std::string> CombineString() const;

  // Rebuilds a secret that `accept` approves, so that a few damaged share
  // files cannot stop a restore: first from all decodable shares, then from
  // each subset of `threshold` of them in turn. Fails as Combine does when
  // the directory is missing or too few files exist or decode; a search
  // that finds nothing is not an error (Recovery::secret stays empty).
  using Acceptor = std::function<bool(std::span<const uint8_t> secret)>;
  common::Result<Recovery> CombineChecked(const Acceptor& accept) const;

  // Removes the staging directories "<share dir>.new-XXXXXX" that a split
  // stopped part-way (a killed first run or repair) left beside the share
  // directory. They were never put in place, so nothing reads them; they
  // hold share files and a record. Call only while no split can run (under
  // the daemon's directory lock).
  StagingCleanup RemoveStaging() const;

  // True when the share directory holds at least the threshold of files
  // whose names match the share-file prefix; contents are not examined.
  bool Exists() const;

 private:
  // Names in the share directory that match the share-file prefix, sorted.
  std::vector<std::string> ListShareFiles() const;
  // Checks the directory and the file count as Combine does, then decodes
  // each file; names of files that do not decode go to `unreadable`.
  struct Decoded {
    std::vector<std::string> names;
    std::vector<common::SecretBytes> shares;
    std::vector<std::string> unreadable;
  };
  common::Result<Decoded> ReadShares() const;
  std::string SharePrefix() const;

  std::string config_dir_;  // configuration directory, as given
  int server_index_;        // written with seven digits in names
  int total_shares_;        // 9
  int threshold_;           // 5
};

inline Manager NewManager(std::string config_dir, int server_index) {
  return Manager(std::move(config_dir), server_index);
}

}  // namespace shamir
