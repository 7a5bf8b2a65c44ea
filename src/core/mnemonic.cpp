/*
 * Derives the master mnemonic from a secret and passphrase, and checks mnemonic text.
 * DeriveBaseIdentityMnemonic checks the secret and the word lists, then DeriveMnemonicWithContext
 * runs four steps. It builds an HKDF salt from "|"-joined fields, stretches secret plus passphrase
 * with Argon2id under that salt, and hashes the result further for a positive index. It then
 * expands it to four bytes per word and maps each group of four bytes to a list word. Process-wide
 * state is the once-computed list verification outcome and the lazily built fingerprint set;
 * secret intermediates are wiped through WipeOnExit and WipeWords.
 */
#include "core/mnemonic.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_set>

#include "common/gofmt.h"
#include "common/text.h"
#include "core/constants.h"
#include "core/normalize.h"
#include "wordlists/wordlists.h"

namespace core {
namespace {

// Wipes a std::string holding secret text when it goes out of scope.
class WipeOnExit {
 public:
  // Keeps only a reference, so the string must outlive the guard. Each guard is declared right
  // after its string and is therefore destroyed before it.
  explicit WipeOnExit(std::string& s) : s_(s) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { common::SecureWipe(s_); }

 private:
  std::string& s_;
};

void WipeWords(std::vector<std::string>& words) {
  for (auto& w : words) common::SecureWipe(w);
  words.clear();
}

// The fingerprint list as a set, built once from the published list.
const std::unordered_set<std::string_view>& FingerprintSet() {
  // The views point into the list FingerprintWords returns and stay valid only while it does. The
  // local static is built once, thread-safely, on first call.
  static const std::unordered_set<std::string_view> set = [] {
    const auto& words = wordlists::FingerprintWords();
    return std::unordered_set<std::string_view>(words.begin(), words.end());
  }();
  return set;
}

}  // namespace

common::Status ValidateSecret(std::string_view secret) {
  // Length is counted in bytes, so a multi-byte character counts as its encoded length.
  if (secret.size() < kMinSecretBytes) {
    return common::Fail(
        common::Sprintf("secret must be at least %d characters", static_cast<int>(kMinSecretBytes)),
        common::ErrorCode::kInvalid);
  }
  // Any byte outside '0'..'9' belongs to a character that is not an ASCII
  // digit (a letter, a blank, a multi-byte character or an undecodable byte).
  if (std::all_of(secret.begin(), secret.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // For example, "12345678" fails here while "1234567a" passes.
    return common::Fail("secret cannot be numbers only - please include letters or symbols",
                        common::ErrorCode::kInvalid);
  }
  return {};
}

common::Status EnsureWordlistLoaded() {
  static std::once_flag once;
  static common::Status outcome;
  // The check runs once per process and its outcome is cached, failure included, so later calls
  // never retry; concurrent first callers wait for it. The default Status left when both checks
  // pass counts as success.
  std::call_once(once, [] {
    if (auto st = wordlists::VerifyWordlists(); !st) {
      outcome = common::FailWrap("🔐 CRITICAL: Wordlist integrity check failed", st.error());
      return;
    }
    if (wordlists::FingerprintWords().empty()) {
      outcome = common::Fail("🔐 CRITICAL: Wordlist is empty after verification");
    }
  });
  return outcome;
}

common::Result<std::string> DeriveBaseIdentityMnemonic(std::string_view secret,
                                                       std::string_view passphrase) {
  // The secret is checked before the lists, so a bad secret reports its own error unwrapped.
  if (auto st = ValidateSecret(secret); !st) return common::Fail(st.error());
  if (auto st = EnsureWordlistLoaded(); !st) {
    return common::FailWrap("wordlist integrity check failed", st.error());
  }
  return DeriveMnemonicWithContext(secret, passphrase, kMnemonicWordCount, kMnemonicIndex,
                                   kBaseIdentityContext);
}

common::Result<std::string> DeriveMnemonicWithContext(std::string_view secret,
                                                      std::string_view passphrase, int word_count,
                                                      int index, std::string_view context_label) {
  // Repeated because this entry point can be called directly; here the list is only tested for
  // emptiness, not verified.
  if (auto st = ValidateSecret(secret); !st) return common::Fail(st.error());
  const auto& list = wordlists::FingerprintWords();
  if (list.empty()) return common::Fail("wordlist not loaded - integrity check required");

  auto salt = DeriveDerivationSalt(secret, passphrase, word_count, index, context_label);
  if (!salt) return common::FailWrap("salt derivation failed", salt.error());
  auto entropy = ExpandEntropy(secret, passphrase, *salt, word_count, index);
  if (!entropy) return common::FailWrap("entropy expansion failed", entropy.error());
  auto words = GenerateWordsFromEntropy(*entropy, word_count, list);
  if (!words) return common::FailWrap("word generation failed", words.error());
  std::string mnemonic = JoinWords(*words);
  // The separate words are wiped; the joined mnemonic belongs to the caller.
  WipeWords(*words);
  return mnemonic;
}

common::Result<common::SecretBytes> DeriveDerivationSalt(std::string_view secret,
                                                         std::string_view passphrase,
                                                         int word_count, int index,
                                                         std::string_view context_label) {
  // NFKD makes composed and decomposed forms of the same text derive the same salt.
  std::string norm_secret = NormalizeNFKD(secret);
  WipeOnExit wipe_secret(norm_secret);
  std::string norm_pass = NormalizeNFKD(passphrase);
  WipeOnExit wipe_pass(norm_pass);

  std::string input;
  WipeOnExit wipe_input(input);
  input.reserve(kFixedSalt.size() + norm_secret.size() + context_label.size() + norm_pass.size() +
                32);
  // The layout is
  // "ZRK-41-STABLE-KDF-PEPPERS|<secret>|<word_count>|<context>|<passphrase>|<index>", so the base
  // mnemonic's input ends in "|9|ZRK41-BASE-IDENTITY|<passphrase>|0".
  input.append(kFixedSalt).append("|");
  input.append(norm_secret).append("|");
  input.append(std::to_string(word_count)).append("|");
  input.append(context_label).append("|");
  input.append(norm_pass).append("|");
  input.append(std::to_string(index));
  // Uses an empty HKDF salt: the fields above are the key material and kSaltLabel is the info,
  // giving 32 bytes.
  return crypto::HkdfSha256(crypto::AsBytes(input), {}, crypto::AsBytes(kSaltLabel), 32);
}

common::Result<common::SecretBytes> ExpandEntropy(std::string_view secret,
                                                  std::string_view passphrase,
                                                  crypto::ByteView derivation_salt, int word_count,
                                                  int index) {
  // Rejected before the 256 MiB Argon2id run, which would otherwise be spent on a zero or negative
  // output length.
  if (word_count <= 0) {
    return common::Fail("word count must be positive", common::ErrorCode::kInvalid);
  }
  std::string password = NormalizeNFKD(secret);
  WipeOnExit wipe_password(password);
  {
    std::string norm_pass = NormalizeNFKD(passphrase);
    // Secret and passphrase are joined with no separator to form the Argon2id password.
    password.append(norm_pass);
    common::SecureWipe(norm_pass);
  }
  // The derivation salt serves both as the Argon2id salt here and as the HKDF salt below.
  auto stretched = crypto::Argon2id(crypto::AsBytes(password), derivation_salt, kMnemonicArgon2,
                                    kMnemonicArgon2Output);
  if (!stretched) return common::Fail(stretched.error());
  // Index 0, the base mnemonic, skips this step. Index n > 0 adds n SHA-256 rounds, which also cut
  // the 64 bytes to 32.
  if (index > 0) *stretched = StretchEntropy(*stretched, index);
  // Four bytes per word, so nine words need 36 bytes.
  auto expanded = crypto::HkdfSha256(*stretched, derivation_salt, crypto::AsBytes(kExpansionLabel),
                                     4 * static_cast<size_t>(word_count));
  if (!expanded) return common::FailWrap("hkdf expansion failed", expanded.error());
  return expanded;
}

common::SecretBytes StretchEntropy(crypto::ByteView entropy, int iterations) {
  // When iterations is zero or less, this copy is returned unchanged at its full length.
  common::SecretBytes current(entropy);
  if (iterations <= 0) return current;
  // A SHA-256 digest has 32 bytes, so a shorter input, say 16 bytes, keeps 16 bytes in every
  // round.
  const size_t keep = std::min<size_t>(32, entropy.size());
  common::SecretBytes block;
  for (int r = 0; r < iterations; ++r) {
    block = common::SecretBytes(current.size() + 4);
    std::copy(current.span().begin(), current.span().end(), block.data());
    const auto round = static_cast<uint32_t>(r);
    // The round number is appended big-endian after the current bytes: round 0 appends 00 00 00 00
    // and round 1 appends 00 00 00 01.
    block[current.size() + 0] = static_cast<uint8_t>(round >> 24);
    block[current.size() + 1] = static_cast<uint8_t>(round >> 16);
    block[current.size() + 2] = static_cast<uint8_t>(round >> 8);
    block[current.size() + 3] = static_cast<uint8_t>(round);
    auto digest = crypto::Sha256(block);
    current = common::SecretBytes(digest.data(), keep);
    common::SecureWipe(digest.data(), digest.size());
  }
  return current;
}

common::Result<std::vector<std::string>> GenerateWordsFromEntropy(
    crypto::ByteView entropy, int word_count, std::span<const std::string> list) {
  // A zero or negative count needs no entropy; with a loaded list it yields an empty vector.
  const size_t count = word_count > 0 ? static_cast<size_t>(word_count) : 0;
  if (entropy.size() < 4 * count) {
    return common::Fail(common::Sprintf("insufficient entropy: need %zu bytes, have %zu", 4 * count,
                                        entropy.size()),
                        common::ErrorCode::kInvalid);
  }
  if (list.empty()) return common::Fail("wordlist not loaded");
  std::vector<std::string> words;
  words.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = entropy.data() + 4 * i;
    // Word i uses entropy bytes 4i..4i+3 big-endian, XORed with i times the multiplier. For i = 1
    // and bytes 00 00 00 05, 5 ^ 0x9E3779B1 = 0x9E3779B4, which picks word 436 of a 2048-word
    // list. Bytes past 4 × count are ignored.
    uint32_t v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    v ^= static_cast<uint32_t>(i) * kWordPickMultiplier;
    words.push_back(list[v % list.size()]);
  }
  return words;
}

common::Status ValidateMnemonic(std::string_view mnemonic) {
  if (auto st = EnsureWordlistLoaded(); !st) {
    return common::FailWrap("wordlist integrity check failed", st.error());
  }
  const auto& set = FingerprintSet();
  size_t count = 0;
  size_t pos = 0;
  while (true) {
    // Splits only at single ' ' bytes, so a leading, trailing or doubled space yields an empty
    // word. An empty mnemonic fails the same way.
    size_t end = mnemonic.find(' ', pos);
    std::string_view word =
        mnemonic.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    ++count;
    // Tabs, line feeds and other ASCII white space inside a word are rejected with the same
    // message.
    if (word.empty() || std::any_of(word.begin(), word.end(), common::IsAsciiSpace)) {
      return common::Fail("mnemonic words must be separated by single spaces",
                          common::ErrorCode::kInvalid);
    }
    // Membership is tested word by word before the count, so a ten-word mnemonic of listed words
    // fails only after the loop. In messages, count is the word's 1-based position.
    if (!set.contains(word)) {
      return common::Fail(
          common::Sprintf("mnemonic word %zu is not in the fingerprint list", count),
          common::ErrorCode::kInvalid);
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (count != static_cast<size_t>(kMnemonicWordCount)) {
    return common::Fail(
        common::Sprintf("mnemonic must have %d words, got %zu", kMnemonicWordCount, count),
        common::ErrorCode::kInvalid);
  }
  return {};
}

std::vector<std::string> SplitMnemonic(std::string_view mnemonic) {
  // Splits at any run of ASCII white space, which is more lenient than ValidateMnemonic, so
  // callers that need the strict form validate first.
  return common::SplitFields(mnemonic);
}

std::string JoinWords(std::span<const std::string> words) {
  size_t total = 0;
  // Reserves one byte more than needed; an empty span gives an empty string.
  for (const auto& w : words) total += w.size() + 1;
  std::string out;
  out.reserve(total);
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(words[i]);
  }
  return out;
}

}  // namespace core
