#include "knock/port_knocker.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "common/gofmt.h"
#include "common/log.h"
#include "common/secret.h"
#include "common/text.h"
#include "core/derivations.h"
#include "crypto/crypto.h"
#include "wordlists/wordlists.h"

namespace knock {

namespace {

constexpr std::string_view kShellPrefix = "SHELL:";
constexpr std::string_view kUserPrefix = "USER:";
constexpr std::string_view kUserIndexPrefix = "USER-INDEX:";

void WipeWords(std::vector<std::string>& words) {
  for (auto& w : words) common::SecureWipe(w);
  words.clear();
}

double Seconds(common::SteadyTime::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::unique_ptr<PortKnocker> PortKnocker::NewInMemory(
    const settings::Settings& settings, std::optional<std::vector<std::string>> mnemonic_words,
    int server_index, common::Clock& clock) {
  return std::unique_ptr<PortKnocker>(
      new PortKnocker(settings, std::move(mnemonic_words), server_index, clock));
}

PortKnocker::PortKnocker(const settings::Settings& settings,
                         std::optional<std::vector<std::string>> mnemonic_words, int server_index,
                         common::Clock& clock)
    : settings_(settings),
      clock_(clock),
      replayCacheTTL(settings.timeouts.knock_authorization_window_seconds),
      serverMnemonicWords(std::move(mnemonic_words)),
      serverIndex(server_index),
      timers_(clock, "knock replay-cache wipe") {
  timers_.Every(kReplayWipeInterval, [this] { cleanupReplayCache(); });
}

PortKnocker::~PortKnocker() {
  // Stop the timer thread before tearing down what its callbacks touch.
  timers_.Stop();
  std::lock_guard lock(mu);
  for (auto& [index, words] : userWords) WipeWords(words);
  if (serverMnemonicWords.has_value()) WipeWords(*serverMnemonicWords);
}

namespace {

uint64_t ValueFingerprint(const std::array<uint8_t, 32>& key, std::string_view value) {
  const auto mac = crypto::HmacSha256(key, crypto::AsBytes(value));
  uint64_t fp = 0;
  std::memcpy(&fp, mac.data(), sizeof fp);
  return fp;
}

}  // namespace

void PortKnocker::SetPepper(std::shared_ptr<KnockPepper> pepper) {
  // The set of values a knock can hold, computed before the lock is taken.
  std::array<uint8_t, 32> key{};
  std::unordered_set<uint64_t> possible;
  if (pepper != nullptr && pepper->IsValid() && crypto::RandomBytes(key)) {
    possible.reserve(wordlists::FingerprintWords().size());
    for (const std::string& word : wordlists::FingerprintWords()) {
      auto mac = pepper->HMAC(crypto::AsBytes(word));
      if (!mac) {
        possible.clear();
        break;
      }
      std::string value = crypto::HexEncode(*mac);
      common::SecureWipe(mac->data(), mac->size());
      possible.insert(ValueFingerprint(key, value));
      common::SecureWipe(value);
    }
  }
  std::lock_guard lock(mu);
  valueKey_ = key;
  possibleValues_ = std::move(possible);
  // Digests under the old key mean nothing now.
  triedRequests_.clear();
  triedOrder_.clear();
  common::SecureWipe(key.data(), key.size());
  pepper_ = std::move(pepper);
  // The server's pepper comes from its bootstrap record, not from the key
  // service, so the line names no source.
  common::Logf("✅ Pepper set in knocker (%zu bytes)",
               pepper_ == nullptr ? size_t{0} : pepper_->Size());
}

std::shared_ptr<KnockPepper> PortKnocker::pepper() const {
  std::lock_guard lock(mu);
  return pepper_;
}

common::Status PortKnocker::Close() {
  if (auto p = pepper(); p != nullptr) return p->Close();
  return {};
}

uint64_t PortKnocker::DerivationCountForTesting() const {
  std::lock_guard lock(mu);
  return derivations_;
}

void PortKnocker::SetTableLimitsForTesting(size_t rate_records, size_t replay_entries) {
  std::lock_guard lock(mu);
  if (rate_records > 0) rateLimit_ = rate_records;
  if (replay_entries > 0) replayLimit_ = replay_entries;
}

size_t PortKnocker::RateRecordCountForTesting() const {
  std::lock_guard lock(mu);
  return knockRateLimit.size();
}

size_t PortKnocker::ReplayEntryCountForTesting() const {
  std::lock_guard lock(mu);
  return recentKnocks.size();
}

size_t PortKnocker::TriedRequestCountForTesting() const {
  std::lock_guard lock(mu);
  return triedRequests_.size();
}

bool PortKnocker::HasRateRecordForTesting(const std::string& client_ip) const {
  const AddressKey address = KeyOf(client_ip);
  std::lock_guard lock(mu);
  auto it = knockRateLimit.lower_bound(RateKey{address, std::numeric_limits<int>::min()});
  return it != knockRateLimit.end() && it->first.address == address;
}

PortKnocker::AddressKey PortKnocker::KeyOf(const std::string& client_ip) {
  AddressKey key{};
  in_addr v4{};
  if (::inet_pton(AF_INET, client_ip.c_str(), &v4) == 1) {
    key.bytes[10] = 0xff;
    key.bytes[11] = 0xff;
    std::memcpy(key.bytes.data() + 12, &v4, 4);
    return key;
  }
  if (::inet_pton(AF_INET6, client_ip.c_str(), key.bytes.data()) == 1) return key;
  const auto digest = crypto::Sha256(crypto::AsBytes(client_ip));
  std::copy_n(digest.begin(), key.bytes.size(), key.bytes.begin());
  key.digest = true;
  return key;
}

KnockDecision PortKnocker::HandleKnockConnection(const std::string& client_ip,
                                                 const std::string& user_name, int user_index,
                                                 std::span<const std::string> lines,
                                                 KnockLogger* audit) {
  std::string shell;
  std::vector<std::string> values;
  for (const auto& line : lines) {
    std::string_view l = line;
    if (l.starts_with(kShellPrefix)) {
      shell = std::string(l.substr(kShellPrefix.size()));
    } else if (l.starts_with(kUserPrefix) || l.starts_with(kUserIndexPrefix)) {
      continue;
    } else {
      values.push_back(line);
    }
  }
  auto refuse = [&](const std::string& audit_reason, std::string reason) {
    WipeWords(values);
    if (audit != nullptr) audit->LogKnockAttempt(client_ip, false, audit_reason);
    return KnockDecision{false, std::move(reason)};
  };

  common::Logf("🔍 HandleKnockConnection for user %s (index %d) from %s with %zu knock words",
               common::Quote(user_name).c_str(), user_index, client_ip.c_str(), values.size());

  if (!settings_.auth.IsClientAllowed(user_index)) {
    common::Logf("❌ User index %d not allowed by configuration", user_index);
    return refuse("user_index_not_allowed", "user_index_not_allowed");
  }
  // Refusals that cost nothing come before the rate check and leave the
  // address's record alone: a stranger at a user's address must not spend
  // the user's knocks with them.
  ValueScreen screen;
  if (values.size() == static_cast<size_t>(GetExpectedWordCount(user_name))) {
    const std::vector<std::string_view> views(values.begin(), values.end());
    screen = screenValues(views);
  }
  if (refusedForNothing(values.size(), screen)) {
    return refuse("invalid_sequence", "invalid_sequence");
  }
  // A replay is refused by a lookup, so it spends nothing either.
  if (isKnockReplay(client_ip, user_index, values)) {
    return refuse("replay_attack", "replay_detected");
  }
  // Only a request that costs a derivation spends a rate, the one of its
  // address and user index: one for a cached index is decided by a lookup.
  if (!Cached(user_index)) {
    if (auto [allowed, reason] = isKnockAllowed(client_ip, user_index); !allowed) {
      return refuse(reason, "rate_limited");
    }
  }
  if (!verifyScreened(user_name, user_index, values, screen)) {
    return refuse("invalid_sequence", "invalid_sequence");
  }
  WipeWords(values);
  if (audit != nullptr) audit->LogKnockAttempt(client_ip, true, "success");
  return KnockDecision{true, shell};
}

KnockCost PortKnocker::Classify(std::span<const std::string> lines) const {
  std::optional<int> user_index;
  std::vector<std::string_view> values;
  for (const auto& line : lines) {
    std::string_view l = line;
    if (l.starts_with(kUserIndexPrefix)) {
      // The request checked its index lines as they came; the last one counts.
      const auto v = common::ParseInt(l.substr(kUserIndexPrefix.size()));
      user_index = v.has_value() ? std::optional<int>(static_cast<int>(*v)) : std::nullopt;
    } else if (!l.starts_with(kShellPrefix) && !l.starts_with(kUserPrefix)) {
      values.push_back(l);
    }
  }
  if (!user_index.has_value() || !settings_.auth.IsClientAllowed(*user_index) ||
      values.size() != core::kKnockWordCount) {
    return KnockCost::kCheap;
  }
  const ValueScreen screen = screenValues(values);
  if (screen.impossible.has_value()) return KnockCost::kCheap;
  std::lock_guard lock(mu);
  if (userWords.contains(*user_index)) return KnockCost::kCheap;
  if (!screen.known) return KnockCost::kFirstSeen;
  // Tried under another index: a copy. Tried under this one: the same
  // user's knock again (from another of its machines, say), which waits for
  // the derivation already running.
  const auto tried = triedRequests_.find(screen.request);
  return tried != triedRequests_.end() && tried->second != *user_index ? KnockCost::kReplayed
                                                                       : KnockCost::kFirstSeen;
}

bool PortKnocker::Cached(int user_index) const {
  std::lock_guard lock(mu);
  return userWords.contains(user_index);
}

void PortKnocker::markTried(uint64_t request, int user_index) {
  if (!triedRequests_.emplace(request, user_index).second) return;
  triedOrder_.push_back(request);
  if (triedOrder_.size() > kMaxTriedRequests) {
    triedRequests_.erase(triedOrder_.front());
    triedOrder_.pop_front();
  }
}

std::pair<bool, std::string> PortKnocker::isKnockAllowed(const std::string& client_ip,
                                                         int user_index) {
  const RateKey key{KeyOf(client_ip), user_index};
  std::lock_guard lock(mu);
  const auto now = clock_.Now();
  const int64_t max_attempts = settings_.rate_limiting.knock_max_attempts_per_minute;
  const auto base = std::chrono::seconds(settings_.rate_limiting.knock_lockout_base_seconds);
  const auto cap = std::chrono::seconds(settings_.rate_limiting.knock_lockout_max_seconds);

  auto it = knockRateLimit.find(key);
  if (it == knockRateLimit.end()) {
    while (knockRateLimit.size() >= rateLimit_ && evictRate(now)) {
    }
    it = knockRateLimit.emplace(key, knockRateState{}).first;
  } else if (it->second.lockoutUntil.has_value() && *it->second.lockoutUntil > now) {
    const knockRateState& st = it->second;
    return {false, common::Sprintf("rate_limit_exceeded (try again in %.0f seconds)",
                                   Seconds(*st.lockoutUntil - now))};
  } else {
    unindexRate(key, it->second);
  }
  knockRateState& st = it->second;
  // Every path below changes the record and puts it back in the index.
  struct Reindex {
    PortKnocker& k;
    const RateKey& key;
    const knockRateState& st;
    common::SteadyTime now;
    ~Reindex() { k.indexRate(key, st, now); }
  } reindex{*this, key, st, now};

  if (st.attemptCount < max_attempts) {
    ++st.attemptCount;
    st.lastAttempt = now;
    return {true, ""};
  }
  if (!st.lastAttempt.has_value() || Seconds(now - *st.lastAttempt) >= 60.0) {
    st.attemptCount = 1;
    st.lastAttempt = now;
    return {true, ""};
  }
  auto lockout = std::min<std::chrono::seconds>(base * (st.attemptCount - max_attempts + 1), cap);
  st.lockoutUntil = now + lockout;
  st.attemptCount = 0;
  return {false,
          common::Sprintf("rate_limit_exceeded (locked out for %.0f seconds)", Seconds(lockout))};
}

void PortKnocker::unindexRate(const RateKey& key, const knockRateState& st) {
  // The record sits in one of the two indexes; which one depends on when its
  // ended lock-out was last looked at, so try both.
  if (st.lockoutUntil.has_value()) rateLocked_.erase({*st.lockoutUntil, key});
  rateIdle_.erase({st.lastAttempt.value_or(common::SteadyTime::min()), key});
}

void PortKnocker::indexRate(const RateKey& key, const knockRateState& st, common::SteadyTime now) {
  if (st.lockoutUntil.has_value() && *st.lockoutUntil > now) {
    rateLocked_.emplace(*st.lockoutUntil, key);
  } else {
    rateIdle_.emplace(st.lastAttempt.value_or(common::SteadyTime::min()), key);
  }
}

bool PortKnocker::evictRate(common::SteadyTime now) {
  // Lock-outs that have ended count by their last attempt from now on.
  while (!rateLocked_.empty() && rateLocked_.begin()->first <= now) {
    const RateKey key = rateLocked_.begin()->second;
    rateLocked_.erase(rateLocked_.begin());
    if (auto it = knockRateLimit.find(key); it != knockRateLimit.end()) {
      indexRate(key, it->second, now);
    }
  }
  RateIndex& from = rateIdle_.empty() ? rateLocked_ : rateIdle_;
  if (from.empty()) return false;
  knockRateLimit.erase(from.begin()->second);
  from.erase(from.begin());
  return true;
}

bool PortKnocker::isKnockReplay(const std::string& client_ip, int user_index,
                                std::span<const std::string> values) {
  const RateKey owner{KeyOf(client_ip), user_index};
  std::lock_guard lock(mu);
  if (pepper_ == nullptr) {
    common::Log("❌ CRITICAL: No pepper available for replay detection");
    return true;
  }
  // The key is an HMAC under the pepper, so the cache holds nothing from
  // which a knock value could be recovered.
  std::string joined;
  size_t total = 0;
  for (const auto& v : values) total += v.size() + 1;
  joined.reserve(total);  // one buffer, so the wipe below reaches every copy
  for (const auto& v : values) {
    joined += v;
    joined += ':';
  }
  auto mac = pepper_->HMAC(crypto::AsBytes(joined));
  common::SecureWipe(joined);
  if (!mac) return true;  // a released pepper fails closed
  uint64_t prefix = 0;
  std::memcpy(&prefix, mac->data(), sizeof prefix);
  const ReplayKey key{owner, prefix};

  // Entries live replayCacheTTL: the oldest ones go once that has passed.
  const auto now = clock_.Now();
  while (!replayOrder_.empty() && now - replayOrder_.front().added >= replayCacheTTL) {
    recentKnocks.erase(replayOrder_.front().key);
    replayOrder_.pop_front();
  }
  if (recentKnocks.contains(key)) {
    common::Logf("🔒 REPLAY DETECTED from %s: duplicate knock sequence", client_ip.c_str());
    return true;
  }
  if (recentKnocks.size() >= replayLimit_ && !replayOrder_.empty()) {
    recentKnocks.erase(replayOrder_.front().key);
    replayOrder_.pop_front();
  }
  recentKnocks.insert(key);
  replayOrder_.push_back({now, key});
  return false;
}

void PortKnocker::cleanupReplayCache() {
  std::lock_guard lock(mu);
  recentKnocks.clear();
  replayOrder_.clear();
}

int PortKnocker::GetExpectedWordCount(const std::string& /*user_name*/) const {
  return static_cast<int>(core::kKnockWordCount);
}

bool PortKnocker::VerifyKnockSequence(const std::string& user_name, int user_index,
                                      std::span<const std::string> values) {
  ValueScreen screen;
  if (values.size() == static_cast<size_t>(GetExpectedWordCount(user_name))) {
    const std::vector<std::string_view> views(values.begin(), values.end());
    screen = screenValues(views);
  }
  if (refusedForNothing(values.size(), screen)) return false;
  return verifyScreened(user_name, user_index, values, screen);
}

bool PortKnocker::refusedForNothing(size_t count, const ValueScreen& screen) const {
  const size_t n = core::kKnockWordCount;
  if (count != n) {
    common::Logf("❌ Word count mismatch: got %zu, expected %zu", count, n);
    return true;
  }
  // A value no knock can hold fails here, at the position the comparison
  // would report, without deriving the index's words.
  if (const auto& bad = screen.impossible) {
    common::Logf(bad->wrong_length ? "❌ Hash length mismatch at position %zu"
                                   : "❌ Hash mismatch at position %zu",
                 bad->position);
    return true;
  }
  return false;
}

bool PortKnocker::verifyScreened(const std::string& user_name, int user_index,
                                 std::span<const std::string> values, const ValueScreen& screen) {
  const size_t n = values.size();
  if (screen.known) {
    // Marked before the derivation starts, so that copies of this request
    // under other indices that arrive while it runs are known as replayed.
    std::lock_guard lock(mu);
    if (!userWords.contains(user_index)) markTried(screen.request, user_index);
  }
  auto words = GetUserKnockWords(user_name, user_index, n);
  if (!words) {
    common::Logf("❌ Failed to derive knock words: %s", words.error().Text().c_str());
    return false;
  }
  struct Wiper {
    std::vector<std::string>& w;
    ~Wiper() { WipeWords(w); }
  } wiper{*words};
  if (words->size() != n) return false;

  auto p = pepper();
  if (p == nullptr) {
    common::Log("❌ CRITICAL: No pepper available");
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    auto mac = p->HMAC(crypto::AsBytes((*words)[i]));
    if (!mac) return false;
    std::string expected = crypto::HexEncode(*mac);
    common::SecureWipe(mac->data(), mac->size());
    if (values[i].size() != expected.size()) {
      common::SecureWipe(expected);
      common::Logf("❌ Hash length mismatch at position %zu", i);
      return false;
    }
    // Every byte is compared, so the time taken says nothing about where the
    // first difference lies.
    const bool equal =
        crypto::ConstantTimeEqual(crypto::AsBytes(values[i]), crypto::AsBytes(expected));
    common::SecureWipe(expected);
    if (!equal) {
      common::Logf("❌ Hash mismatch at position %zu", i);
      return false;
    }
  }
  common::Logf("✅ Knock sequence verified for user %s (index %d)", common::Quote(user_name).c_str(),
               user_index);
  return true;
}

PortKnocker::ValueScreen PortKnocker::screenValues(std::span<const std::string_view> values) const {
  ValueScreen screen;
  // The fingerprints are computed without the lock, which every knock takes.
  std::array<uint8_t, 32> key{};
  {
    std::lock_guard lock(mu);
    if (possibleValues_.empty()) return screen;
    key = valueKey_;
  }
  screen.known = true;
  constexpr size_t kValueLength = 64;  // hex of an HMAC-SHA256
  screen.fingerprints.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].size() != kValueLength) {
      screen.impossible = ImpossibleValue{i, true};
      break;
    }
    screen.fingerprints.push_back(ValueFingerprint(key, values[i]));
  }
  if (!screen.impossible.has_value()) {
    // The whole request in order: the values' fingerprints, one after the
    // other, under the same key.
    std::string joined(screen.fingerprints.size() * sizeof(uint64_t), '\0');
    std::memcpy(joined.data(), screen.fingerprints.data(), joined.size());
    screen.request = ValueFingerprint(key, joined);
  }
  common::SecureWipe(key.data(), key.size());
  std::lock_guard lock(mu);
  for (size_t i = 0; i < screen.fingerprints.size(); ++i) {
    if (!possibleValues_.contains(screen.fingerprints[i])) {
      screen.impossible = ImpossibleValue{i, false};
      break;
    }
  }
  if (screen.impossible.has_value()) {
    screen.fingerprints.clear();
    screen.request = 0;
  }
  return screen;
}

void PortKnocker::SetDerivationGate(DerivationGate gate) {
  std::lock_guard lock(mu);
  gate_ = std::move(gate);
}

common::Result<std::vector<std::string>> PortKnocker::GetUserKnockWords(
    const std::string& user_name, int user_index, size_t count) {
  std::unique_lock lock(mu);
  // A first knock of this index already deriving: wait for its words
  // instead of deriving them a second time. The background's derivation is
  // not waited for: it runs at the lowest priority.
  derived_.wait(lock, [&] { return !deriving_.contains(user_index); });
  if (auto it = userWords.find(user_index); it != userWords.end()) {
    if (it->second.size() != count) {
      return common::Fail(common::Sprintf("word count mismatch for user %s: have %zu, need %zu",
                                          common::Quote(user_name).c_str(), it->second.size(),
                                          count));
    }
    common::Logf("📦 Using cached knock words for user %s", common::Quote(user_name).c_str());
    return it->second;
  }
  if (!serverMnemonicWords.has_value()) {
    return common::Fail("server mnemonic not available - cannot derive knock words");
  }
  common::Logf("🔐 Deriving knock words for user index %d", user_index);
  deriving_.insert(user_index);
  lock.unlock();
  common::Result<std::vector<std::string>> words = deriveWords(user_index, count, false);
  lock.lock();
  deriving_.erase(user_index);
  derived_.notify_all();
  if (!words) return common::Fail(words.error());
  if (auto [it, added] = userWords.try_emplace(user_index, *words); !added) {
    WipeWords(it->second);  // the background's copy: the same words
    it->second = *words;
  }
  common::Logf("✅ Derived and cached %zu knock words for user %s (index %d)", words->size(),
               common::Quote(user_name).c_str(), user_index);
  return std::move(*words);
}

common::Status PortKnocker::Prepare(int user_index) {
  {
    std::lock_guard lock(mu);
    if (userWords.contains(user_index)) return {};
    if (!serverMnemonicWords.has_value()) {
      return common::Fail("server mnemonic not available - cannot derive knock words");
    }
    // A request derives it now: the cache fills without us.
    if (deriving_.contains(user_index) || !backgroundDeriving_.insert(user_index).second) {
      return {};
    }
  }
  auto words = deriveWords(user_index, core::kKnockWordCount, true);
  std::lock_guard lock(mu);
  backgroundDeriving_.erase(user_index);
  if (!words) return common::Fail(words.error());
  if (!userWords.try_emplace(user_index, *words).second) WipeWords(*words);
  return {};
}

common::Result<std::vector<std::string>> PortKnocker::deriveWords(int user_index, size_t count,
                                                                  bool background) {
  DerivationGate gate;
  {
    std::lock_guard lock(mu);
    gate = gate_;
  }
  const std::function<bool()>& acquire =
      background && gate.acquire_background ? gate.acquire_background : gate.acquire;
  // The derivation (64 MiB, tens of milliseconds) runs without the lock.
  // The mnemonic is only read here and changes only in the destructor.
  if (acquire && !acquire()) {
    return common::Fail("server is shutting down - cannot derive knock words");
  }
  {
    std::lock_guard count_lock(mu);
    ++derivations_;
  }
  auto words = core::DeriveKnockWords(*serverMnemonicWords, serverIndex, user_index, count);
  if (gate.release) gate.release();
  return words;
}

}  // namespace knock
