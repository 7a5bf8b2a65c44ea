/*
 * Turns nine words and an index into a KIVOIdentity: SHA3-512 of "<words>|<index>" is cut into
 * two-byte picks that choose names and fingerprint words. Indices below kServerIndexMin take the
 * person-like form from seven picks, and the others take the machine-like form from ten.
 * CheckMnemonicFingerprint validates the text, splits it, derives for the server index and
 * compares the Fingerprint field. Apart from CreatedAt, the same words, index and lists always
 * give the same identity.
 */
#include "core/identity.h"

#include <ctime>
#include <vector>

#include "common/gofmt.h"
#include "core/constants.h"
#include "core/mnemonic.h"
#include "crypto/crypto.h"
#include "wordlists/wordlists.h"

namespace core {
namespace {

// Folds only ASCII A..Z; other bytes, UTF-8 included, pass through unchanged.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Pick k: bytes 2k and 2k+1 of the digest as a big-endian u16, modulo the
// list's length.
const std::string& Pick(const common::SecretBytes& h, size_t k,
                        const std::vector<std::string>& list) {
  // Bytes 0x12 0x34 give 4660, which picks entry 564 of a 2048-word list. The highest pick used is
  // 9, which reads bytes 18 and 19 of the 64-byte seed.
  const size_t v = (size_t{h[2 * k]} << 8) | h[2 * k + 1];
  return list[v % list.size()];
}

}  // namespace

common::SecretBytes IdentitySeed(std::span<const std::string> words, int64_t index) {
  std::string input = JoinWords(words);
  // Words "a b" and index 3 hash "a b|3"; a negative index keeps its '-' sign.
  input.append("|").append(std::to_string(index));
  auto digest = crypto::Sha3_512(crypto::AsBytes(input));
  common::SecureWipe(input);
  common::SecretBytes seed(digest.data(), digest.size());
  common::SecureWipe(digest.data(), digest.size());
  return seed;
}

common::Result<KIVOIdentity> DeriveIdentityFromMnemonic(std::span<const std::string> words,
                                                        int64_t index) {
  // Only the count is checked here; words outside the lists still derive.
  if (words.size() != static_cast<size_t>(kMnemonicWordCount)) {
    return common::Fail("identity mnemonic must be exactly 9 words", common::ErrorCode::kInvalid);
  }
  const auto& fp = wordlists::FingerprintWords();
  const auto& firsts = wordlists::FirstNames();
  const auto& lasts = wordlists::LastNames();
  if (fp.empty() || firsts.empty() || lasts.empty()) return common::Fail("wordlist not loaded");

  const common::SecretBytes h = IdentitySeed(words, index);
  KIVOIdentity id;
  id.IdentityIndex = index;
  // Negative indices also take this user form. With names "Jane" and "Doe" and picks p0 "x" and p1
  // "y", UserIdentity is "jane.doe:x-y.kivo"; FullFP extends the two-word fingerprint with picks
  // 4..6.
  if (index < kServerIndexMin) {
    id.FirstName = Pick(h, 0, firsts);
    id.LastName = Pick(h, 1, lasts);
    const std::string& p0 = Pick(h, 2, fp);
    const std::string& p1 = Pick(h, 3, fp);
    id.Fingerprint = p0 + "-" + p1;
    id.FullFP = id.Fingerprint + "-" + Pick(h, 4, fp) + "-" + Pick(h, 5, fp) + "-" + Pick(h, 6, fp);
    id.UserIdentity = Lower(id.FirstName) + "." + Lower(id.LastName) + ":" + p0 + "-" + p1 +
                      std::string(kIdentitySuffix);
  } else {
    // Server form: picks 0..3 make the two hyphenated name halves, picks 4..7 the fingerprint, and
    // picks 8..9 extend it to FullFP. UserIdentity carries no fingerprint.
    id.FirstName = Pick(h, 0, fp) + "-" + Pick(h, 1, fp);
    id.LastName = Pick(h, 2, fp) + "-" + Pick(h, 3, fp);
    id.UserIdentity = id.FirstName + "." + id.LastName + std::string(kIdentitySuffix);
    id.Fingerprint =
        Pick(h, 4, fp) + "-" + Pick(h, 5, fp) + "-" + Pick(h, 6, fp) + "-" + Pick(h, 7, fp);
    id.FullFP = id.Fingerprint + "-" + Pick(h, 8, fp) + "-" + Pick(h, 9, fp);
  }
  id.FullName = id.FirstName + "." + id.LastName;
  id.Mode = std::string(kModeZrk41);
  // The only field that differs between two derivations of the same inputs.
  id.CreatedAt = static_cast<int64_t>(std::time(nullptr));
  return id;
}

common::Result<std::string> DeriveUsernameFromIndex(std::span<const std::string> words,
                                                    int64_t user_index) {
  auto id = DeriveIdentityFromMnemonic(words, user_index);
  if (!id) return common::FailWrap("failed to derive identity", id.error());
  return std::move(id->UserIdentity);
}

common::Status CheckMnemonicFingerprint(std::string_view mnemonic, int64_t server_index,
                                        std::string_view recorded_fingerprint) {
  // Validation first enforces single-space separation, so the white-space split below yields
  // exactly the nine checked words.
  if (auto st = ValidateMnemonic(mnemonic); !st) return st;
  std::vector<std::string> words = SplitMnemonic(mnemonic);
  auto id = DeriveIdentityFromMnemonic(words, server_index);
  // Wiped before the result is inspected, so both the success and the failure path clear the
  // words.
  for (auto& w : words) common::SecureWipe(w);
  if (!id) return common::FailWrap("failed to derive server identity", id.error());
  if (id->Fingerprint != recorded_fingerprint) {
    // Uses %.*s because a string_view need not end in a NUL. The message quotes the fingerprint
    // and index, never the mnemonic.
    return common::Fail(common::Sprintf(
        "mnemonic does not re-derive the recorded fingerprint %.*s for server index %07lld",
        static_cast<int>(recorded_fingerprint.size()), recorded_fingerprint.data(),
        static_cast<long long>(server_index)));
  }
  return {};
}

}  // namespace core
