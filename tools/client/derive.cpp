/*
 * Runs the client's three memory-hard derivations on a few worker threads and hands their results
 * to the owning thread. Workers take task numbers in order (pepper, words, keys) from next_task_
 * under mu_ until they reach limit_, then leave and decrement live_workers_. Each result or error
 * lands in its own slot with done_ set, and done_cv_ wakes waiters. WaitFor runs a pending task on
 * the caller's thread whenever no worker is alive, so results arrive even without threads. With
 * kOnRequest, limit_ holds the session keys back until StartSessionKeys or SessionKeys raises it.
 */
#include "tools/client/derive.h"

#include <algorithm>
#include <system_error>

#include "core/identity.h"
#include "core/mnemonic.h"

namespace client {

DerivedSecrets::~DerivedSecrets() {
  for (auto& v : knock_values) common::SecureWipe(v);
}

common::Result<std::vector<std::string>> SplitMnemonic(std::string_view text) {
  std::vector<std::string> words = core::SplitMnemonic(text);
  // The words are wiped before the failure returns, so a miscounted mnemonic leaves no copy
  // behind.
  if (words.size() != 9) {
    for (auto& w : words) common::SecureWipe(w);
    return common::Fail("the master mnemonic must be nine words");
  }
  return words;
}

PendingSecrets::PendingSecrets(const std::vector<std::string>& words, int server_index,
                               int user_index, KeysStart keys)
    : words_(words), server_index_(server_index), user_index_(user_index) {
  // limit_ becomes kKeys (2), so workers take only the pepper and the words. With eight cores that
  // gives two workers; kAtOnce gives three; one core gives one worker taking the tasks in turn.
  if (keys == KeysStart::kOnRequest) limit_ = kKeys;
  // Each derivation is a 4-lane Argon2id: more at once than there are
  // cores would only make the urgent ones wait for the later one.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned workers = std::min<unsigned>(static_cast<unsigned>(limit_), cores);
  for (unsigned i = 0; i < workers; ++i) {
    // Fewer workers when the system gives no more; with none, the waiting
    // caller runs the tasks.
    if (!AddWorker()) break;
  }
}

bool PendingSecrets::AddWorker() {
  {
    std::lock_guard lk(mu_);
    // Counted before the thread exists, so a worker that finishes at once cannot drive the count
    // below zero.
    ++live_workers_;
  }
  try {
    workers_.emplace_back([this] { Work(); });
    return true;
  } catch (const std::system_error&) {
    std::lock_guard lk(mu_);
    --live_workers_;
    done_cv_.notify_all();
    return false;
  }
}

void PendingSecrets::Work() {
  for (;;) {
    Task t;
    {
      std::lock_guard lk(mu_);
      if (next_task_ >= limit_) {
        // A caller waiting for a task no worker will take runs it itself.
        --live_workers_;
        done_cv_.notify_all();
        return;
      }
      t = static_cast<Task>(next_task_++);
    }
    Run(t);
  }
}

void PendingSecrets::StartSessionKeys() {
  {
    std::lock_guard lk(mu_);
    if (limit_ == kTaskCount) return;
    limit_ = kTaskCount;
  }
  (void)AddWorker();  // without a thread, SessionKeys runs the derivation
}

PendingSecrets::~PendingSecrets() {
  for (auto& w : workers_) w.join();
  for (auto& w : words_) common::SecureWipe(w);
  for (auto& w : knock_words_) common::SecureWipe(w);
}

// The derivation runs without mu_; only its result is stored under the lock, together with done_,
// so a waiter sees both at once.
void PendingSecrets::Run(Task t) {
  std::optional<common::Error> error;
  common::SecretBytes pepper;
  std::vector<std::string> knock_words;
  std::optional<core::SessionKeys> keys;
  switch (t) {
    case kPepper: {
      auto r = core::DeriveServerPepper(words_, server_index_);
      if (r)
        pepper = std::move(*r);
      else
        error = common::Error::Wrap("derive pepper", r.error());
      break;
    }
    case kWords: {
      auto r = core::DeriveKnockWords(words_, server_index_, user_index_);
      if (r)
        knock_words = std::move(*r);
      else
        error = common::Error::Wrap("derive knock words", r.error());
      break;
    }
    case kKeys: {
      auto r = core::DeriveSessionKeys(words_, server_index_, user_index_);
      if (r)
        keys = std::move(*r);
      else
        error = common::Error::Wrap("derive session keys", r.error());
      break;
    }
    case kTaskCount:
      return;
  }
  std::lock_guard lk(mu_);
  if (t == kPepper) pepper_ = std::move(pepper);
  if (t == kWords) knock_words_ = std::move(knock_words);
  if (t == kKeys) keys_ = std::move(keys);
  errors_[t] = std::move(error);
  done_[t] = true;
  done_cv_.notify_all();
}

void PendingSecrets::WaitFor(std::unique_lock<std::mutex>& lk, Task t) {
  while (!done_[t]) {
    // The caller takes whatever task is next, not necessarily t, and keeps going until t is done:
    // with no threads, waiting for kWords first runs the pepper, then the words.
    if (live_workers_ == 0 && next_task_ < limit_) {
      const auto next = static_cast<Task>(next_task_++);
      lk.unlock();
      Run(next);
      lk.lock();
      continue;
    }
    done_cv_.wait(lk);
  }
}

common::Result<std::vector<std::string>> PendingSecrets::KnockValues() {
  std::unique_lock lk(mu_);
  WaitFor(lk, kPepper);
  WaitFor(lk, kWords);
  if (errors_[kPepper]) return common::Fail(*errors_[kPepper]);
  if (errors_[kWords]) return common::Fail(*errors_[kWords]);
  std::vector<std::string> values;
  // The pepper and words are wiped after one use, so a later call would return an empty list; each
  // caller calls this once.
  for (auto& w : knock_words_) {
    values.push_back(core::KnockValue(pepper_.span(), w));
    common::SecureWipe(w);
  }
  knock_words_.clear();
  pepper_.Clear();
  return values;
}

common::Result<core::SessionKeys> PendingSecrets::SessionKeys() {
  std::unique_lock lk(mu_);
  // Raising limit_ lets a live worker take kKeys or lets WaitFor run it here.
  limit_ = kTaskCount;  // not started yet: runs here, or on a worker still taking tasks
  WaitFor(lk, kKeys);
  if (errors_[kKeys]) return common::Fail(*errors_[kKeys]);
  // Reached on a second call, after the first moved the keys out.
  if (!keys_) return common::Fail("session keys already taken");
  core::SessionKeys keys = std::move(*keys_);
  keys_.reset();
  return keys;
}

common::Result<DerivedSecrets> DeriveSecrets(const std::vector<std::string>& words,
                                             int server_index, int user_index) {
  DerivedSecrets out;
  auto identity = core::DeriveUsernameFromIndex(words, user_index);
  if (!identity) return common::FailWrap("derive user identity", identity.error());
  out.user_identity = *identity;
  PendingSecrets pending(words, server_index, user_index);
  auto values = pending.KnockValues();
  if (!values) return common::Fail(values.error());
  out.knock_values = std::move(*values);
  auto keys = pending.SessionKeys();
  if (!keys) return common::Fail(keys.error());
  out.client_to_server = std::move(keys->client_to_server);
  out.server_to_client = std::move(keys->server_to_client);
  return out;
}

}  // namespace client
