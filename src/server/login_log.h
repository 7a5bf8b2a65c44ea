// Authenticated main-port logins, written so that a replayed login cannot
// fill the disk.
//
// The protocol repeats a user's session keys and record counters on every
// connection, so a stranger who recorded a login can send its records
// again, from any address the replayed knock admits, and each replay
// authenticates. Whether a login is written is decided when it
// authenticates, through one common::LogBudget keyed by user index: per
// index and minute the first logins (5 by default) are logged and audited
// in full, with every line and record their connection causes (the lines
// held until then, the session's start and end records, the shell's own
// lines on whatever thread); the minute has a budget of such logins in all
// (30), and the later ones are only counted. When the minute ends the
// counts go out as summaries, each one log line and one audit record of a
// success ("logins_counted (N more, user index I)"): per index for the
// first 32 indices, then one for every further index. Every login is thus
// in the audit, one by one or in a count.
//
// A real user's logins beyond the share are counted like the replays of
// its recording: the two cannot be told apart.
//
// Ownership: the server keeps one for the life of the process. The budget
// owns the timer thread that closes each minute; the audit function must
// stay callable until the log is destroyed.
//
// Thread safety: every public member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "common/error.h"
#include "common/log_budget.h"
#include "common/tasks.h"

namespace server {

struct LoginLogOptions {
  size_t per_minute = 5;  // logins per user index and minute written in full
  std::chrono::nanoseconds window = std::chrono::minutes(1);
  size_t total_per_minute = 30;  // logins per minute written in full, all indices
  size_t indices = 32;           // indices summed up one by one per minute
};

class LoginLog {
 public:
  // Writes one summary's audit record: a success with the given reason.
  // May be null (no audit records).
  using Audit = std::function<void(const std::string& reason)>;

  // The first minute starts now.
  explicit LoginLog(common::Clock& clock, Audit audit = nullptr, LoginLogOptions options = {});
  LoginLog(const LoginLog&) = delete;
  LoginLog& operator=(const LoginLog&) = delete;

  // Counts one authenticated login of the user index; true when it is to
  // be logged and audited in full, false when it is only counted.
  bool Note(int user_index);
  // Writes the counts of the minute that ends now and starts a new one (the
  // timer does this every minute; shutdown calls it for the last minute).
  void Flush();

  // Empty when the minute timer's thread runs; otherwise why it could not
  // start.
  common::Status Started() const { return budget_.Started(); }

 private:
  void report(const common::BudgetCount& c);

  const Audit audit_;
  common::LogBudget budget_;  // last member: its timer stops before audit_ goes
};

}  // namespace server
