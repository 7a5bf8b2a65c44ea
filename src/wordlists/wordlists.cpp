/*
 * Checks the three embedded word lists against a checksum record held as a JSON literal, then
 * serves the checked lists. A function-local static State does the check once, during static
 * initialisation or on first use. It publishes all three lists only if every one passes and
 * otherwise prints a warning and leaves them empty. Each list is checked in turn: the SHA3-512 hex
 * digest of its exact bytes, then its word count, then duplicate words. VerifyWordlists re-runs
 * the check on demand under the exclusive lock and refreshes the stored record. GetWordlistInfo
 * reports counts from the published lists and the algorithm and checksum from that record.
 */
#include "wordlists/wordlists.h"

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <unordered_set>

#include "common/gofmt.h"
#include "common/text.h"
#include "crypto/crypto.h"

namespace wordlists {
namespace embedded {
// These extern declarations are defined in another translation unit; View pairs each array with
// its size, so no terminator is relied on.
extern const uint8_t k_firstname[];
extern const size_t k_firstname_size;
extern const uint8_t k_lastname[];
extern const size_t k_lastname_size;
extern const uint8_t k_fingerprint[];
extern const size_t k_fingerprint_size;
}  // namespace embedded

namespace {

// The digests and counts of the lists in data/. They are literals on purpose:
// a list changed by accident must fail here rather than silently re-key every
// derived identity.
constexpr std::string_view kChecksumsJson = R"({
  "firstname": {
    "file": "src/wordlists/data/firstname.txt",
    "algorithm": "SHA3-512",
    "checksum": "b6ede7ef9d628d2a1ae0d0d9ac287e7caed50388598c6a834051125a5f7a46e1b6a44a9ac5b48ddf7edb541bd43516b6c6dae816ba404dcf33300aa0d30f8fa1",
    "count": 9000
  },
  "lastname": {
    "file": "src/wordlists/data/lastname.txt",
    "algorithm": "SHA3-512",
    "checksum": "34e804ef2aae6f39a6f7ebc12b7d608ba5372ead2ba1913acf98ca4cf4d29a7b0a07ac1192ca25582d1a250ac6f61284b1d19e13896782c193e656fb4f909c93",
    "count": 9000
  },
  "fingerprint": {
    "file": "src/wordlists/data/fingerprint.txt",
    "algorithm": "SHA3-512",
    "checksum": "0ff419a03f2ad690f06a5d012a98c8bac718fc997c93d6cc48bf9620d39558579453892d8e7f1b2699e99e112545958c765b4c7d760bcceac0b4a78b069d1418",
    "count": 2048
  }
})";

// Reinterprets the bytes as characters without copying; the view lives as long as the static array
// does.
std::string_view View(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// Gives kInvalid "missing entry" when the key is absent or not an object. Gives "malformed entry"
// when file, algorithm or checksum is not a string, or count is not an integer; 9000.0 is refused.
// Extra fields are ignored.
common::Result<ListChecksum> ParseEntry(const nlohmann::json& root, const char* key) {
  auto it = root.find(key);
  if (it == root.end() || !it->is_object()) {
    return common::Fail(common::Sprintf("missing entry %s", key), common::ErrorCode::kInvalid);
  }
  const auto& e = *it;
  // A field of the wrong type counts as absent.
  auto text = [&](const char* field) -> const nlohmann::json* {
    auto f = e.find(field);
    return (f != e.end() && f->is_string()) ? &*f : nullptr;
  };
  const auto* file = text("file");
  const auto* algorithm = text("algorithm");
  const auto* checksum = text("checksum");
  auto count = e.find("count");
  if (file == nullptr || algorithm == nullptr || checksum == nullptr || count == e.end() ||
      !count->is_number_integer()) {
    return common::Fail(common::Sprintf("malformed entry %s", key), common::ErrorCode::kInvalid);
  }
  return ListChecksum{file->get<std::string>(), algorithm->get<std::string>(),
                      checksum->get<std::string>(), count->get<int64_t>()};
}

// Package state: the record parsed last and the published lists. The lists
// are written once, while the state is constructed, and only read afterwards.
struct State {
  // The record can be replaced later by VerifyWordlists, so readers take a shared lock on it.
  std::shared_mutex mu;  // guards record; the lists below are immutable
  Checksums record;
  Lists published;

  State() {
    auto all = LoadAndVerifyAll(kChecksumsJson, BuiltinTexts());
    if (!all) {
      std::string line =
          "⚠️  Warning: Wordlist verification failed at init: " + all.error().Text() + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      // If even the record fails to parse, it keeps its defaults: empty strings and zero counts.
      if (auto parsed = ParseChecksums(kChecksumsJson)) record = *parsed;
      return;
    }
    // Unchecked because LoadAndVerifyAll has just parsed this same literal successfully.
    record = *ParseChecksums(kChecksumsJson);
    published = std::move(*all);
  }
};

// Every accessor calls this, so whichever runs first, kInitialised included, builds State; the
// language makes that construction happen once even across threads.
State& GetState() {
  static State state;
  return state;
}

// Verify and publish during static initialisation, before main runs, so the
// warning (if any) appears at start-up and no later task races the first use.
[[maybe_unused]] const bool kInitialised = (GetState(), true);

}  // namespace

// No lock is needed: published is written only in the constructor, and the references stay valid
// until exit.
const std::vector<std::string>& FirstNames() { return GetState().published.first_names; }
const std::vector<std::string>& LastNames() { return GetState().published.last_names; }
const std::vector<std::string>& FingerprintWords() {
  return GetState().published.fingerprint_words;
}

ListTexts BuiltinTexts() {
  return {View(embedded::k_firstname, embedded::k_firstname_size),
          View(embedded::k_lastname, embedded::k_lastname_size),
          View(embedded::k_fingerprint, embedded::k_fingerprint_size)};
}

std::string_view BuiltinChecksumsJson() { return kChecksumsJson; }

common::Result<std::vector<std::string>> LoadAndVerify(std::string_view name, std::string_view text,
                                                       const ListChecksum& expected) {
  // Compared as exact strings, so the record's checksum must match HexEncode's letter case.
  std::string got = crypto::HexEncode(crypto::Sha3_512(crypto::AsBytes(text)));
  if (got != expected.Checksum) {
    return common::Fail(common::Sprintf(
        "%.*s wordlist checksum mismatch:\n  expected: %s\n  got:      %s\n  ⚠️  FILE MAY BE "
        "TAMPERED!",
        static_cast<int>(name.size()), name.data(), expected.Checksum.c_str(), got.c_str()));
  }
  // Count is checked after the digest, so altered text is reported as a checksum mismatch first.
  auto words = common::SplitFields(text);
  if (static_cast<int64_t>(words.size()) != expected.Count) {
    return common::Fail(common::Sprintf("%.*s wordlist count mismatch: expected %lld, got %zu",
                                        static_cast<int>(name.size()), name.data(),
                                        static_cast<long long>(expected.Count), words.size()));
  }
  // The views point into words, which is not modified in this loop; the error names the first
  // repeat in list order.
  std::unordered_set<std::string_view> seen;
  seen.reserve(words.size());
  for (const auto& w : words) {
    if (!seen.insert(w).second) {
      return common::Fail(common::Sprintf("%.*s wordlist contains duplicate: %s",
                                          static_cast<int>(name.size()), name.data(), w.c_str()));
    }
  }
  return words;
}

common::Result<Checksums> ParseChecksums(std::string_view json) {
  nlohmann::json root;
  try {
    // Parse errors are caught and returned as kInvalid wrapped in "failed to parse checksums",
    // never thrown.
    root = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return common::FailWrap("failed to parse checksums",
                            common::Error(e.what(), common::ErrorCode::kInvalid));
  }
  if (!root.is_object()) {
    return common::FailWrap("failed to parse checksums",
                            common::Error("record is not an object", common::ErrorCode::kInvalid));
  }
  Checksums c;
  // Each slot points into c, so writing through it fills c; keys are parsed in this order and the
  // first failure is returned.
  for (auto [key, slot] : {std::pair{"firstname", &c.Firstname}, std::pair{"lastname", &c.Lastname},
                           std::pair{"fingerprint", &c.Fingerprint}}) {
    auto entry = ParseEntry(root, key);
    if (!entry) return common::FailWrap("failed to parse checksums", entry.error());
    *slot = std::move(*entry);
  }
  return c;
}

common::Result<Lists> LoadAndVerifyAll(std::string_view checksums_json, const ListTexts& texts) {
  auto record = ParseChecksums(checksums_json);
  if (!record) return common::Fail(record.error());
  Lists lists;
  auto first = LoadAndVerify("firstname", texts.firstname, record->Firstname);
  if (!first) return common::Fail(first.error());
  auto last = LoadAndVerify("lastname", texts.lastname, record->Lastname);
  if (!last) return common::Fail(last.error());
  auto fp = LoadAndVerify("fingerprint", texts.fingerprint, record->Fingerprint);
  if (!fp) return common::Fail(fp.error());
  // The lists are moved into place only after all three pass, so a failure never yields a partial
  // Lists.
  lists.first_names = std::move(*first);
  lists.last_names = std::move(*last);
  lists.fingerprint_words = std::move(*fp);
  return lists;
}

common::Status VerifyWordlists() {
  State& s = GetState();
  // Exclusive because the record is overwritten, even when a later list then fails; the verified
  // words are discarded and published is untouched.
  std::unique_lock lock(s.mu);
  auto record = ParseChecksums(kChecksumsJson);
  if (!record) return common::Fail(record.error());
  s.record = *record;
  const ListTexts texts = BuiltinTexts();
  for (auto [name, text, entry] :
       {std::tuple{"firstname", texts.firstname, &s.record.Firstname},
        std::tuple{"lastname", texts.lastname, &s.record.Lastname},
        std::tuple{"fingerprint", texts.fingerprint, &s.record.Fingerprint}}) {
    auto words = LoadAndVerify(name, text, *entry);
    if (!words) return common::Fail(words.error());
  }
  return {};
}

common::Result<std::map<std::string, WordlistInfo>> GetWordlistInfo() {
  // The exclusive lock taken inside VerifyWordlists is released before the shared lock below.
  if (auto st = VerifyWordlists(); !st) return common::Fail(st.error());
  State& s = GetState();
  std::shared_lock lock(s.mu);
  std::map<std::string, WordlistInfo> info;
  // The count comes from the published vector, not from the record.
  info["firstname"] = {static_cast<int64_t>(s.published.first_names.size()),
                       s.record.Firstname.Algorithm, s.record.Firstname.Checksum};
  info["lastname"] = {static_cast<int64_t>(s.published.last_names.size()),
                      s.record.Lastname.Algorithm, s.record.Lastname.Checksum};
  info["fingerprint"] = {static_cast<int64_t>(s.published.fingerprint_words.size()),
                         s.record.Fingerprint.Algorithm, s.record.Fingerprint.Checksum};
  return info;
}

}  // namespace wordlists
