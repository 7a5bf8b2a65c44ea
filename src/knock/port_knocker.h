// The knock verifier: decides whether one knock request is valid.
//
// For every knock request that arrived complete, the knock port hands the
// verifier the client IP, the user name, the user index and the request's
// lines. The verifier checks the index against auth.allow_clients, refuses a
// knock sequence already seen from the same IP for the same index (replay
// cache), applies a rate limit with lock-out per IP and user index, derives
// the user's twelve knock words (through
// core::DeriveKnockWords, cached per user index) and compares each received
// value, in constant time, with the hex HMAC-SHA256 of its word under the
// knock pepper. Each outcome is reported to the audit sink.
//
// A stranger's made-up index costs no derivation: a request holding a value
// that is no fingerprint word's HMAC under the pepper (which only holders of
// the master secret can compute) is refused before any words are derived.
// That check costs 2048 HMACs once, when the pepper is installed.
//
// Rate records and replay entries are kept per address and user index, so
// a stranger who shares a user's address (a NAT, say) and names other
// indices spends none of that user's knocks and plants nothing the user's
// own knock would run into. A rate counts only requests that cost a
// derivation: one whose index's words are not cached yet. A refusal for a
// wrong number of values or an impossible value, a replay, a request for an
// index not allowed, and every request for a cached index are decided
// without one and leave the rate records alone. Once the server's
// background derivation has cached every allowed index (Prepare), no
// request costs one.
//
// Knock values travel in plain text and are the same on every knock of a
// user, so a stranger who recorded one real knock can send its values under
// other user indices; they pass the fingerprint set and, until the index is
// cached, cost a derivation. Classify tells such a request apart at no cost:
// the verifier remembers a digest of every whole request (its twelve values
// in order) that it starts a derivation for, with the index it was tried
// under, marked when the derivation starts so that the copies of a flood
// that arrive meanwhile are recognised, and a request that needs a
// derivation while that very request was tried under another index is
// "replayed". The knock reader serves replayed requests last, one at a time
// and from a short queue (knock_reader.h). Another user's first knock is a
// request never tried, whatever values earlier knocks held, and the same
// user's knock from several machines at once is tried under its own index,
// so neither waits with the copies. The table holds at most
// kMaxTriedRequests digests (the oldest go first); it matters only until
// every allowed index is cached.
//
// Strangers cannot grow it without bound: at most kMaxRateRecords rate
// records and kMaxReplayEntries replay entries are kept (see below for what
// a full table lets go first), each keyed by the 16 bytes of the address
// and the user index.
//
// Secrets: knock words and values never reach a log line. Cached words and
// the verifier's copy of the mnemonic live in ordinary memory and are wiped
// when the verifier is destroyed.
//
// Ownership: the server start creates one verifier with NewInMemory, installs
// the pepper holder with SetPepper and keeps the verifier for the life of the
// process. The verifier owns a timer thread (the 30-second replay-cache
// wipe) that its destructor stops.
//
// Thread safety: every public member may be called from any thread. One
// mutex guards the rate check, the replay check, the timers' callbacks,
// SetPepper and the word cache. A first knock derives its words outside it,
// so other users' knocks and cached knocks go on meanwhile; one request's
// derivation per user index runs at a time (a second first knock of that
// index waits for it), and each takes a slot of the derivation gate. A
// request never waits for the background's derivation of its index (which
// runs at the lowest priority): it derives the words itself. The HMAC
// comparisons and the audit calls run outside the mutex.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/build_info.h"
#include "common/error.h"
#include "common/tasks.h"
#include "knock/knock_logger.h"
#include "knock/knock_pepper.h"
#include "settings/settings.h"

namespace knock {

// Period of the replay-cache wipe.
inline constexpr std::chrono::seconds kReplayWipeInterval{30};

// Most per-address rate records kept (about 12.6 MB when full). A full table
// makes room for a new address by letting go of the record whose last
// attempt is oldest among those without a pending lock-out, and when every
// record is locked out, of the one whose lock-out ends first: nothing
// changes for anyone until a flood of addresses fills it, and lock-outs
// outlive the flood. Sanitizer builds keep fewer, so that tests can fill
// the table in reasonable time.
inline constexpr size_t kMaxRateRecords = common::kSanitizedBuild ? 8192 : 65536;
// Most replay-cache entries kept (about 8 MB when full); a full cache lets
// go of its oldest entry.
inline constexpr size_t kMaxReplayEntries = common::kSanitizedBuild ? 8192 : 65536;
// Most digests of tried requests kept (see Classify); the oldest go first.
inline constexpr size_t kMaxTriedRequests = 4096;

// What a complete request would cost the verifier (see Classify).
enum class KnockCost {
  kCheap,      // decided without a derivation: a refusal, or the index's words are cached
  kFirstSeen,  // needs a derivation, and this request (its values in order) was never tried
  kReplayed,   // needs a derivation, and this very request was tried under another index
};

// What HandleKnockConnection decided.
struct KnockDecision {
  bool accepted = false;
  // Accepted: the requested shell (empty when the request named none).
  // Refused: "user_index_not_allowed", "rate_limited", "replay_detected" or
  // "invalid_sequence".
  std::string text;
};

// Bounds the memory-hard derivations running at once (the server shares
// one gate between knock words and session keys). `acquire` blocks until a
// slot is free and returns false when the caller should give up (shutdown);
// `acquire_background` is the background derivation's, which waits while a
// request's derivation waits (empty: `acquire`). Every successful acquire is
// followed by one `release`.
struct DerivationGate {
  std::function<bool()> acquire;
  std::function<void()> release;
  std::function<bool()> acquire_background{};
};

class PortKnocker {
 public:
  // A new verifier with empty tables and no pepper; starts the replay-cache
  // wipe. `settings` must outlive the verifier and is read at every check.
  // `mnemonic_words` is the derivation password (nullopt: no mnemonic, so
  // every derivation fails; an empty sequence derives with an empty
  // password). `clock` drives the rate limit and the replay timers.
  static std::unique_ptr<PortKnocker> NewInMemory(
      const settings::Settings& settings, std::optional<std::vector<std::string>> mnemonic_words,
      int server_index, common::Clock& clock = common::Clock::Real());

  ~PortKnocker();
  PortKnocker(const PortKnocker&) = delete;
  PortKnocker& operator=(const PortKnocker&) = delete;

  // Installs the pepper holder, shared with the server.
  void SetPepper(std::shared_ptr<KnockPepper> pepper);
  // Installs the derivation gate (without one, derivations are not bounded
  // beyond one per user index). Call before the first knock.
  void SetDerivationGate(DerivationGate gate);

  // Checks one request: `lines` are all its non-empty trimmed lines in order
  // ("USER:", "USER-INDEX:" and "SHELL:" lines included). The outcome is
  // audited through `audit` when it is not null. Its log lines are written
  // as they come; a caller that counts refusals holds them (common::LogHold).
  KnockDecision HandleKnockConnection(const std::string& client_ip, const std::string& user_name,
                                      int user_index, std::span<const std::string> lines,
                                      KnockLogger* audit);

  // What checking the request would cost, told from its lines (as given to
  // HandleKnockConnection) without a derivation: fingerprints of its values
  // and a few lookups. A request without a user index is cheap (it is
  // refused before the verifier sees it).
  KnockCost Classify(std::span<const std::string> lines) const;

  // True when `values` are exactly the user's twelve knock values in order.
  bool VerifyKnockSequence(const std::string& user_name, int user_index,
                           std::span<const std::string> values);

  // The knock words of `user_index` (derived once, then cached by index).
  // `user_name` only labels log lines. The caller should wipe the copy.
  common::Result<std::vector<std::string>> GetUserKnockWords(const std::string& user_name,
                                                             int user_index, size_t count);

  // The background derivation's step: derives and caches the words of
  // `user_index` unless they are cached or being derived already; writes no
  // log line. Passes through the gate's acquire_background. True when the
  // words are cached afterwards.
  common::Status Prepare(int user_index);
  // True when the words of `user_index` are cached.
  bool Cached(int user_index) const;

  // Knock values expected from a user: always 12.
  int GetExpectedWordCount(const std::string& user_name) const;

  // Releases the pepper holder's pepper (shutdown).
  common::Status Close();

  // Empty when the replay-cache timer's thread runs; otherwise why it could
  // not start.
  common::Status Started() const { return timers_.Started(); }

  // Number of Argon2id derivations run so far (tests and benchmarks).
  uint64_t DerivationCountForTesting() const;
  // Lowers the table bounds (tests that fill them); call before the first
  // knock. Zero leaves a bound as it is.
  void SetTableLimitsForTesting(size_t rate_records, size_t replay_entries);
  // Records and entries held now (tests).
  size_t RateRecordCountForTesting() const;
  size_t ReplayEntryCountForTesting() const;
  // Digests of requests tried in a derivation, kept now.
  size_t TriedRequestCountForTesting() const;
  // Whether the address holds a rate record (under any user index).
  bool HasRateRecordForTesting(const std::string& client_ip) const;

 private:
  // Per-IP rate record; nullopt times mean "never".
  struct knockRateState {
    std::optional<common::SteadyTime> lastAttempt;
    int64_t attemptCount = 0;
    std::optional<common::SteadyTime> lockoutUntil;
  };
  // A client address: the 16 bytes of an IPv6 address (IPv4 as IPv4-mapped
  // IPv6), so that every text form of one address is one key. A text that
  // is no address is keyed by a digest of it, marked so that it never
  // equals an address.
  // (No member initialisers: the keys are used as map keys inside this
  // class; value-initialise them, as KeyOf does.)
  struct AddressKey {
    std::array<uint8_t, 16> bytes;
    bool digest;
    auto operator<=>(const AddressKey&) const = default;
  };
  static AddressKey KeyOf(const std::string& client_ip);
  // What a rate record and a replay entry belong to: an address and the user
  // index its request named. A stranger who shares a user's address and
  // names other indices spends none of that user's knocks, and plants no
  // replay entry that the user's own knock would run into.
  struct RateKey {
    AddressKey address;
    int user_index;
    auto operator<=>(const RateKey&) const = default;
  };
  // Eviction order of rate records: (time, record).
  using RateIndex = std::set<std::pair<common::SteadyTime, RateKey>>;
  // One replay-cache entry: an address and user index, and the first 8
  // bytes of the HMAC of its knock values.
  using ReplayKey = std::pair<RateKey, uint64_t>;
  struct ReplayEntry {
    common::SteadyTime added;
    ReplayKey key;
  };

  PortKnocker(const settings::Settings& settings,
              std::optional<std::vector<std::string>> mnemonic_words, int server_index,
              common::Clock& clock);

  // Rate check of the address and user index: allowed, or the refusal text.
  std::pair<bool, std::string> isKnockAllowed(const std::string& client_ip, int user_index);
  // Replay check of the address and user index; records the sequence when
  // it is new.
  bool isKnockReplay(const std::string& client_ip, int user_index,
                     std::span<const std::string> values);
  void cleanupReplayCache();
  // Rate-table upkeep, under mu: take a record out of the eviction index,
  // put it back where its state now places it, and drop one record (false
  // when there is none).
  void unindexRate(const RateKey& key, const knockRateState& st);
  void indexRate(const RateKey& key, const knockRateState& st, common::SteadyTime now);
  bool evictRate(common::SteadyTime now);
  std::shared_ptr<KnockPepper> pepper() const;
  // The first position of `values` that no knock can hold (see
  // possibleValues_), and whether its length is what is wrong.
  struct ImpossibleValue {
    size_t position;
    bool wrong_length;
  };
  // What the fingerprint set says of a request's values.
  struct ValueScreen {
    bool known = false;                         // the set was there (the pepper is set)
    std::optional<ImpossibleValue> impossible;  // a value no knock can hold
    std::vector<uint64_t> fingerprints;         // of every value, when none is impossible
    uint64_t request = 0;                       // digest of the values in order, likewise
  };
  // The fingerprints are computed outside the lock.
  ValueScreen screenValues(std::span<const std::string_view> values) const;
  // Logs why a request with a wrong number of values or an impossible value
  // fails; true when it does.
  bool refusedForNothing(size_t count, const ValueScreen& screen) const;
  // VerifyKnockSequence once the values passed the fingerprint set.
  bool verifyScreened(const std::string& user_name, int user_index,
                      std::span<const std::string> values, const ValueScreen& screen);
  // Under mu: remembers a tried request's digest (bounded, oldest first).
  void markTried(uint64_t request, int user_index);
  // Runs one derivation of the words through the gate (without mu); empty
  // gate functions mean no bound.
  common::Result<std::vector<std::string>> deriveWords(int user_index, size_t count,
                                                       bool background);

  const settings::Settings& settings_;  // read at every check
  common::Clock& clock_;
  const std::chrono::seconds replayCacheTTL;                    // life of one replay entry
  std::optional<std::vector<std::string>> serverMnemonicWords;  // password; wiped at the end
  const int serverIndex;                                        // part of the salt

  mutable std::mutex mu;  // guards everything below
  // Rate records by address and user index; at most rateLimit_ of them. Each record is in
  // exactly one of the two indexes: rateLocked_ by lockoutUntil while its
  // lock-out may still be pending, rateIdle_ by lastAttempt otherwise. A
  // lock-out that has ended moves to rateIdle_ when the record is next
  // touched or when the table makes room.
  std::map<RateKey, knockRateState> knockRateLimit;
  RateIndex rateIdle_;
  RateIndex rateLocked_;
  size_t rateLimit_ = kMaxRateRecords;
  // Replay cache: the set and, in the order added (and so of expiry, all
  // entries living replayCacheTTL), the same entries; both change together,
  // so removing the oldest entry never removes a key added again later. At
  // most replayLimit_ entries.
  std::set<ReplayKey> recentKnocks;
  std::deque<ReplayEntry> replayOrder_;
  size_t replayLimit_ = kMaxReplayEntries;
  std::shared_ptr<KnockPepper> pepper_;  // null until SetPepper
  // Every knock value is the HMAC of one of the 2048 fingerprint words under
  // the pepper, so a value outside that set is wrong for every user index:
  // such a request is refused without deriving any words. The set holds
  // fingerprints of the values under a random key of this process, never the
  // values themselves; empty until SetPepper.
  std::array<uint8_t, 32> valueKey_{};
  std::unordered_set<uint64_t> possibleValues_;
  // Digests (ValueScreen::request) of the requests a derivation was started
  // for, and the same in the order added; both change together, at most
  // kMaxTriedRequests. See Classify.
  std::unordered_map<uint64_t, int> triedRequests_;  // and the index first tried under
  std::deque<uint64_t> triedOrder_;
  std::map<int, std::vector<std::string>> userWords;  // knock words by user index
  std::set<int> deriving_;                            // indexes a request's derivation runs for now
  std::set<int> backgroundDeriving_;                  // indexes the background derives now
  std::condition_variable derived_;                   // signalled when a request's derivation ends
  uint64_t derivations_ = 0;                          // Argon2id runs
  DerivationGate gate_;                               // empty functions: no bound

  // Last member: its thread stops first, before the state its callbacks use.
  common::TimerService timers_;
};

}  // namespace knock
