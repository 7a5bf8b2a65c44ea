// Derives every allowed user index's knock words and session keys once
// after a start, in the background, so that afterwards every knock is a
// lookup and every login starts at once.
//
// Nothing a stranger sends can then cost a derivation: a made-up index, a
// recorded knock replayed under other indices, credentials at a shared
// address all find the caches full. The work runs on one thread at the
// lowest CPU priority (nice 19), one index at a time, and takes a
// derivation slot only while no request waits for one (DerivationSlots): a
// real knock or login is always served before the next step, and one that
// needs an index not reached yet derives it itself (which fills the same
// caches).
//
// It costs, once per start, two Argon2id runs (64 MiB, one pass) per
// allowed index: 1,998 with the default settings (every index allowed),
// about 1.5 minutes of one core on a current machine, and one 64 MiB
// scratch area while it runs. Its log says when it starts and ends, in two
// lines, not one per index.
//
// Ownership: the server starts one after its listeners are up and stops it
// at shutdown. The object owns its thread; Stop (or the destructor) asks it
// to end after the current step and joins it.
//
// Thread safety: RequestStop and Finished may be called from any thread;
// Stop from the owner's.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/error.h"

namespace server {

class BackgroundDerivation {
 public:
  // One index's work: fails only when a derivation failed.
  using Step = std::function<common::Status(int user_index, std::stop_token stop)>;

  // Starts the thread over `indices`, in order; `done` (may be null) runs on
  // it at the end, whether the work was finished (true), failed or stopped.
  static common::Result<std::unique_ptr<BackgroundDerivation>> Start(
      std::vector<int> indices, Step step, std::function<void(bool finished)> done = nullptr);
  ~BackgroundDerivation();
  BackgroundDerivation(const BackgroundDerivation&) = delete;
  BackgroundDerivation& operator=(const BackgroundDerivation&) = delete;

  // Asks the thread to end after its current step, and joins it.
  void Stop();
  // Asks the thread to end after its current step, without waiting.
  void RequestStop() { thread_.request_stop(); }
  // True once every index has been prepared.
  bool Finished() const { return finished_.load(); }

 private:
  BackgroundDerivation(std::vector<int> indices, Step step, std::function<void(bool)> done)
      : indices_(std::move(indices)), step_(std::move(step)), done_(std::move(done)) {}
  void Run(std::stop_token stop);

  const std::vector<int> indices_;
  const Step step_;
  const std::function<void(bool)> done_;
  std::atomic<bool> finished_{false};
  std::jthread thread_;  // last: stopped and joined before the members above go
};

}  // namespace server
