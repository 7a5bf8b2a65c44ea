// Refused knock requests, written so that no address can fill the disk.
//
// Per client address and minute, the first refusals (10 by default) are
// logged and audited one by one, as every refusal would be; the later ones
// are only counted, and when the minute ends each such address gets one log
// line and one audit record that carry its count. A flood of wrong knocks
// from one address therefore costs a few kilobytes a minute instead of a
// megabyte a second. Once an address has used up its share, its requests
// are also read without logging their lines (Quiet).
//
// Addresses are cheap to come by (an IPv6 /64 holds 2^64), so the minute
// also has a budget of refusals written one by one in all, and at most
// `max_addresses` addresses are tracked (and summed up) per minute;
// refusals of further addresses are counted together. The disk thus grows
// by a bounded amount per minute, however many addresses take part.
//
// Ownership: the server keeps one for the life of the process. It owns the
// timer thread that closes each minute; the audit sink must outlive it.
//
// Thread safety: every public member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/tasks.h"
#include "knock/knock_logger.h"

namespace knock {

struct RefusalLogOptions {
  size_t per_minute = 10;  // refusals per address and minute written one by one
  std::chrono::nanoseconds window = std::chrono::minutes(1);
  size_t total_per_minute = 200;  // refusals per minute written one by one, all addresses
  size_t max_addresses = 1024;    // addresses tracked (and summed up) in one minute
};

class RefusalLog {
 public:
  // `audit` may be null (no audit records). The first minute starts now.
  explicit RefusalLog(common::Clock& clock, KnockLogger* audit = nullptr,
                      RefusalLogOptions options = {});
  ~RefusalLog();
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // True when the address has used up this minute's refusals written one
  // by one: log nothing about its next request unless it succeeds.
  bool Quiet(const std::string& ip);
  // Counts one refusal of the address; true when this one is to be logged
  // and audited in full, false when it is only counted.
  bool Note(const std::string& ip);
  // Writes the counts of the minute that ends now and starts a new one (the
  // timer does this every minute; shutdown calls it for the last minute).
  void Flush();

  // Empty when the minute timer's thread runs; otherwise why it could not
  // start.
  common::Status Started() const { return timers_.Started(); }

 private:
  const RefusalLogOptions opt_;
  KnockLogger* const audit_;  // may be null; not owned

  struct Count {
    size_t refused = 0;  // refusals this minute
    size_t written = 0;  // of them written one by one
  };
  std::mutex mu_;                                  // guards the counts
  std::unordered_map<std::string, Count> counts_;  // this minute's, by address
  size_t written_ = 0;                             // written one by one this minute
  size_t others_ = 0;                              // refusals of untracked addresses

  std::mutex flush_mu_;          // one Flush writes at a time, in order
  common::TimerService timers_;  // last member: stopped before the rest goes
};

}  // namespace knock
