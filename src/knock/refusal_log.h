// Refused and accepted knock requests, written so that no stranger can fill
// the disk.
//
// RefusalLog: refused requests.
//
// Whether a refusal is written is decided when the request is refused,
// through one common::LogBudget: per client address and minute the first
// refusals (10 by default) are logged and audited one by one, with every
// line their request caused; the minute has a budget of such refusals in
// all (20), and the later ones are only counted. When the minute ends the
// counts go out as summaries, each one log line and one audit record
// ("refusals_counted (N more)"): per address for the first 16 addresses,
// then per network (16 networks), then one for every further address and
// one for refusals whose address could not be read. A flood of wrong knocks
// therefore costs a few tens of kilobytes a minute, however many addresses
// and networks take part.
//
// Ownership: the server keeps one for the life of the process. The budget
// owns the timer thread that closes each minute; the audit sink must
// outlive it.
//
// Thread safety: every public member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "common/log_budget.h"
#include "common/tasks.h"
#include "knock/knock_logger.h"

namespace knock {

struct RefusalLogOptions {
  size_t per_minute = 10;  // refusals per address and minute written one by one
  std::chrono::nanoseconds window = std::chrono::minutes(1);
  size_t total_per_minute = 20;  // refusals per minute written one by one, all addresses
  size_t addresses = 16;         // addresses summed up one by one per minute
  size_t networks = 16;          // networks summed up one by one after them
};

class RefusalLog {
 public:
  // `audit` may be null (no audit records). The first minute starts now.
  explicit RefusalLog(common::Clock& clock, KnockLogger* audit = nullptr,
                      RefusalLogOptions options = {});
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // Counts one refusal of the address (empty: the address could not be
  // read); true when this one is to be logged and audited in full, false
  // when it is only counted.
  bool Note(const std::string& ip);
  // Writes the counts of the minute that ends now and starts a new one (the
  // timer does this every minute; shutdown calls it for the last minute).
  void Flush();

  // Empty when the minute timer's thread runs; otherwise why it could not
  // start.
  common::Status Started() const { return budget_.Started(); }

 private:
  void report(const common::BudgetCount& c);

  KnockLogger* const audit_;  // may be null; not owned
  common::LogBudget budget_;  // last member: its timer stops before audit_ goes
};

// Accepted knocks, written so that a replayed knock cannot fill the disk.
//
// Knock values travel in plain text and repeat, so a stranger who recorded
// a user's knock can replay it under its own index from ever new addresses,
// and each replay is accepted. Whether an acceptance is written is decided
// when it is made, through one common::LogBudget keyed by user index: per
// index and minute the first acceptances (5 by default) are logged and
// audited one by one, with every line their request caused; the minute has
// a budget of such acceptances in all (30), and the later ones are only
// counted. When the minute ends the counts go out as summaries, each one log
// line and one audit record of a success ("accepted_counted (N more, user
// index I)"): per index for the first 32 indices, then one for every further
// index. What the audit calls a success is one: each counted knock was
// accepted and admitted its address.
//
// Ownership: the server keeps one for the life of the process. The budget
// owns the timer thread that closes each minute; the audit sink must
// outlive it.
//
// Thread safety: every public member may be called from any thread.
struct AcceptanceLogOptions {
  size_t per_minute = 5;  // acceptances per user index and minute written one by one
  std::chrono::nanoseconds window = std::chrono::minutes(1);
  size_t total_per_minute = 30;  // acceptances per minute written one by one, all indices
  size_t indices = 32;           // indices summed up one by one per minute
};

class AcceptanceLog {
 public:
  // `audit` may be null (no audit records). The first minute starts now.
  explicit AcceptanceLog(common::Clock& clock, KnockLogger* audit = nullptr,
                         AcceptanceLogOptions options = {});
  AcceptanceLog(const AcceptanceLog&) = delete;
  AcceptanceLog& operator=(const AcceptanceLog&) = delete;

  // Counts one accepted knock of the user index; true when this one is to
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

  KnockLogger* const audit_;  // may be null; not owned
  common::LogBudget budget_;  // last member: its timer stops before audit_ goes
};

}  // namespace knock
