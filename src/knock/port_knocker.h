// The knock verifier: decides whether one knock request is valid.
//
// For every knock request that arrived complete, the knock port hands the
// verifier the client IP, the user name, the user index and the request's
// lines. The verifier checks the index against auth.allow_clients, applies a
// per-IP rate limit with lock-out, refuses a knock sequence already seen from
// the same IP (replay cache), derives the user's twelve knock words (through
// core::DeriveKnockWords, cached per user index) and compares each received
// value, in constant time, with the hex HMAC-SHA256 of its word under the
// knock pepper. Each outcome is reported to the audit sink.
//
// Secrets: knock words and values never reach a log line. Cached words and
// the verifier's copy of the mnemonic live in ordinary memory and are wiped
// when the verifier is destroyed.
//
// Ownership: the server start creates one verifier with NewInMemory, installs
// the pepper holder with SetPepper and keeps the verifier for the life of the
// process. The verifier owns a timer thread (replay entry expiry and the
// 30-second replay-cache wipe) that its destructor stops.
//
// Thread safety: every public member may be called from any thread. One
// mutex guards the rate check, the replay check, the timers' callbacks,
// SetPepper and the word cache. A first knock derives its words outside it,
// so other users' knocks and cached knocks go on meanwhile; one derivation
// per user index runs at a time (a second first knock of that index waits
// for it), and each takes a slot of the derivation gate. The HMAC
// comparisons and the audit calls run outside the mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/tasks.h"
#include "knock/knock_logger.h"
#include "knock/knock_pepper.h"
#include "settings/settings.h"

namespace knock {

// Period of the replay-cache wipe.
inline constexpr std::chrono::seconds kReplayWipeInterval{30};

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
// every successful acquire is followed by one `release`.
struct DerivationGate {
  std::function<bool()> acquire;
  std::function<void()> release;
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
  // audited through `audit` when it is not null. `quiet`: log no line on
  // the way to a refusal (the address's refusals are being counted).
  KnockDecision HandleKnockConnection(const std::string& client_ip, const std::string& user_name,
                                      int user_index, std::span<const std::string> lines,
                                      KnockLogger* audit, bool quiet = false);

  // True when `values` are exactly the user's twelve knock values in order.
  bool VerifyKnockSequence(const std::string& user_name, int user_index,
                           std::span<const std::string> values);

  // The knock words of `user_index` (derived once, then cached by index).
  // `user_name` only labels log lines. The caller should wipe the copy.
  common::Result<std::vector<std::string>> GetUserKnockWords(const std::string& user_name,
                                                             int user_index, size_t count);

  // Knock values expected from a user: always 12.
  int GetExpectedWordCount(const std::string& user_name) const;

  // Releases the pepper holder's pepper (shutdown).
  common::Status Close();

  // Empty when the replay-cache timer's thread runs; otherwise why it could
  // not start.
  common::Status Started() const { return timers_.Started(); }

  // Number of Argon2id derivations run so far (tests and benchmarks).
  uint64_t DerivationCountForTesting() const;

 private:
  // Per-IP rate record; nullopt times mean "never".
  struct knockRateState {
    std::optional<common::SteadyTime> lastAttempt;
    int64_t attemptCount = 0;
    std::optional<common::SteadyTime> lockoutUntil;
  };

  PortKnocker(const settings::Settings& settings,
              std::optional<std::vector<std::string>> mnemonic_words, int server_index,
              common::Clock& clock);

  // Rate check: allowed, or the refusal text.
  std::pair<bool, std::string> isKnockAllowed(const std::string& client_ip);
  // Replay check; records the sequence when it is new.
  bool isKnockReplay(const std::string& client_ip, std::span<const std::string> values, bool quiet);
  // VerifyKnockSequence and GetUserKnockWords, with their log lines on the
  // way to a refusal left out when `quiet`.
  bool verify(const std::string& user_name, int user_index, std::span<const std::string> values,
              bool quiet);
  common::Result<std::vector<std::string>> knockWords(const std::string& user_name, int user_index,
                                                      size_t count, bool quiet);
  void cleanupReplayCache();
  std::shared_ptr<KnockPepper> pepper() const;

  const settings::Settings& settings_;  // read at every check
  common::Clock& clock_;
  const std::chrono::seconds replayCacheTTL;                    // life of one replay entry
  std::optional<std::vector<std::string>> serverMnemonicWords;  // password; wiped at the end
  const int serverIndex;                                        // part of the salt

  mutable std::mutex mu;                                      // guards everything below
  std::map<std::string, knockRateState> knockRateLimit;       // by client IP; never pruned
  std::map<std::string, std::set<std::string>> recentKnocks;  // replay keys by client IP
  std::shared_ptr<KnockPepper> pepper_;                       // null until SetPepper
  std::map<int, std::vector<std::string>> userWords;          // knock words by user index
  std::set<int> deriving_;                                    // indexes being derived now
  std::condition_variable derived_;                           // signalled when a derivation ends
  uint64_t derivations_ = 0;                                  // Argon2id runs
  DerivationGate gate_;                                       // empty functions: no bound

  // Last member: its thread stops first, before the state its callbacks use.
  common::TimerService timers_;
};

}  // namespace knock
