// What the client derives from the master mnemonic before it connects: the
// knock values of its user, the two main-port direction keys and the user
// identity it presents by default. The same derivations the server runs
// (src/core), so both sides hold the same values without an exchange.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/secret.h"
#include "core/derivations.h"

namespace client {

struct DerivedSecrets {
  std::vector<std::string> knock_values;  // twelve lowercase hex HMACs, word order
  common::SecretBytes client_to_server;   // 32 bytes
  common::SecretBytes server_to_client;   // 32 bytes
  std::string user_identity;              // the identity derived for the user index

  DerivedSecrets() = default;
  DerivedSecrets(DerivedSecrets&&) = default;
  DerivedSecrets& operator=(DerivedSecrets&&) = default;
  ~DerivedSecrets();
};

// Splits the mnemonic text at white space; it must hold nine words.
common::Result<std::vector<std::string>> SplitMnemonic(std::string_view text);

// The three memory-hard derivations (pepper, knock words, session keys),
// run on threads of their own, most urgent first: the knock needs the
// pepper and the words, the session keys are needed only after the knock's
// round trip, so they overlap it. At most as many derivations run at once
// as the machine has cores. The destructor waits for the ones still running
// and wipes every result.
//
// Threading: KnockValues, StartSessionKeys and SessionKeys are called by the
// owner's thread, each at most once.
class PendingSecrets {
 public:
  enum class KeysStart {
    kAtOnce,     // all three derivations start at construction
    kOnRequest,  // the session keys wait for StartSessionKeys (or SessionKeys)
  };

  // The words are copied (and wiped with the object).
  PendingSecrets(const std::vector<std::string>& words, int server_index, int user_index,
                 KeysStart keys = KeysStart::kAtOnce);
  ~PendingSecrets();
  PendingSecrets(const PendingSecrets&) = delete;
  PendingSecrets& operator=(const PendingSecrets&) = delete;

  // Waits for the pepper and the knock words; the twelve knock values.
  common::Result<std::vector<std::string>> KnockValues();
  // Starts the session-key derivation on a thread of its own (kOnRequest),
  // so that it runs while the knock's reply is on its way. When no thread
  // can be had, SessionKeys runs it on the caller's thread instead.
  void StartSessionKeys();
  // Waits for the session keys.
  common::Result<core::SessionKeys> SessionKeys();

 private:
  enum Task { kPepper, kWords, kKeys, kTaskCount };
  void Run(Task t);
  // Body of a worker thread: takes tasks until none below limit_ is left.
  void Work();
  // Starts one worker; false when the system gives no thread.
  bool AddWorker();
  void WaitFor(std::unique_lock<std::mutex>& lk, Task t);

  std::vector<std::string> words_;  // wiped in the destructor, after the workers are joined
  const int server_index_;
  const int user_index_;

  std::mutex mu_;                    // guards everything below
  std::condition_variable done_cv_;  // signalled when a task finishes
  int next_task_ = 0;                // the next task a free worker takes
  int limit_ = kTaskCount;           // tasks from here on wait for StartSessionKeys
  int live_workers_ = 0;             // workers that may still take a task
  bool done_[kTaskCount] = {};       // task finished (result or error set)
  std::optional<common::Error> errors_[kTaskCount];
  common::SecretBytes pepper_;
  std::vector<std::string> knock_words_;
  std::optional<core::SessionKeys> keys_;
  std::vector<std::jthread> workers_;  // last member: joined before the rest is destroyed
};

// Runs every derivation (four Argon2id passes of 64 MiB each) and waits.
common::Result<DerivedSecrets> DeriveSecrets(const std::vector<std::string>& words,
                                             int server_index, int user_index);

}  // namespace client
