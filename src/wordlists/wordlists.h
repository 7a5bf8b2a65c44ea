// The three built-in word lists and their integrity check.
//
// Every name, identity, mnemonic and knock word the system derives picks
// words by position from one of three lists compiled into the program: 9000
// invented first names, 9000 invented last names and the 2048-word BIP-39
// English list ("fingerprint" words). The order of each list is part of the
// derivation format, so a built-in checksum record pins each list's exact
// bytes (SHA3-512) and word count.
//
// Publication: the lists are verified the first time any function of this
// package runs (at the latest during static initialisation of the program)
// and published only when all three pass. When verification fails, a warning
// goes to standard output and all three published lists stay empty for the
// life of the process.
//
// Thread safety: every function may be called from any thread. The published
// lists never change after publication, so the references returned by
// FirstNames() and friends may be read without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace wordlists {

// One entry of the checksum record.
struct ListChecksum {
  std::string File;       // "file": path of the list in the source tree; informative only
  std::string Algorithm;  // "algorithm": "SHA3-512"; reported, never consulted
  std::string Checksum;   // "checksum": 128 lower-case hex digits of the list's exact bytes
  int64_t Count = 0;      // "count": number of words
};

// The checksum record, one entry per list.
struct Checksums {
  ListChecksum Firstname;    // "firstname"
  ListChecksum Lastname;     // "lastname"
  ListChecksum Fingerprint;  // "fingerprint"
};

// The three lists in verified form.
struct Lists {
  std::vector<std::string> first_names;
  std::vector<std::string> last_names;
  std::vector<std::string> fingerprint_words;
};

// The exact built-in texts, as hashed by the integrity check.
struct ListTexts {
  std::string_view firstname;
  std::string_view lastname;
  std::string_view fingerprint;
};

// What GetWordlistInfo reports for one list.
struct WordlistInfo {
  int64_t count = 0;  // length of the published list (not the record's count)
  std::string algorithm;
  std::string checksum;
};

// Published lists; empty when the start-up verification failed.
const std::vector<std::string>& FirstNames();
const std::vector<std::string>& LastNames();
const std::vector<std::string>& FingerprintWords();

// Re-parses the checksum record and re-verifies the three built-in lists in
// the order firstname, lastname, fingerprint, returning the first failure.
// Publishes nothing.
common::Status VerifyWordlists();

// Verifies, then reports count, algorithm and checksum per list name
// ("firstname", "lastname", "fingerprint").
common::Result<std::map<std::string, WordlistInfo>> GetWordlistInfo();

// The built-in texts and checksum record.
ListTexts BuiltinTexts();
std::string_view BuiltinChecksumsJson();

// Building blocks of the check, exposed for tests and tools.
//
// Verifies one list text: digest, then word count, then duplicates. The words
// are the text split at runs of white space.
common::Result<std::vector<std::string>> LoadAndVerify(std::string_view name, std::string_view text,
                                                       const ListChecksum& expected);
// Parses a checksum record ("failed to parse checksums: %w" on error).
common::Result<Checksums> ParseChecksums(std::string_view json);
// Parses the record and verifies all three texts; yields all three lists or
// the first failure, never a partial result.
common::Result<Lists> LoadAndVerifyAll(std::string_view checksums_json, const ListTexts& texts);

}  // namespace wordlists
