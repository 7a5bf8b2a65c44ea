// A per-address, per-minute budget for log lines that strangers can cause.
//
// Anything a stranger can repeat (a refused knock, a connection to the main
// port without a knock) is reported through one LogBudget. Per address and
// minute the first events (10 by default) are written in full by the caller,
// and the minute has a budget of such events in all (20), so that addresses,
// which are cheap to come by, cannot buy a line each. Every later event is
// only counted. When the minute ends, the counts go out as summaries:
//   - one per address, for the first `addresses` addresses (16) that have a
//     count, in the order they were first seen;
//   - the rest summed by network (/24 for IPv4, /64 for IPv6), one per
//     network for the first `networks` networks (16);
//   - one count for all further addresses;
//   - one count for events whose address could not be read.
// A minute thus costs at most `total` events written in full plus
// `addresses + networks + 2` summaries, however many addresses take part,
// and the tables hold at most `total + addresses` addresses and `networks`
// networks. The key is usually an address, but any text works: one that is
// no address (a user index, say) is a network of its own when summed up.
//
// Ownership: the owner keeps one budget per kind of event. The budget owns
// the timer thread that closes each minute; the report function must stay
// callable until the budget is destroyed.
//
// Thread safety: every public member may be called from any thread. Reports
// run on the timer thread (or the thread calling Flush), one at a time, in
// order, never under the budget's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/tasks.h"

namespace common {

struct LogBudgetOptions {
  size_t per_address = 10;  // events per address and minute written in full
  size_t total = 20;        // events per minute written in full, all addresses
  size_t addresses = 16;    // addresses summed up one by one at the end of a minute
  size_t networks = 16;     // networks summed up one by one after them
  std::chrono::nanoseconds window = std::chrono::minutes(1);
  const char* timer_name = "log budget minute";  // names the thread in start errors
};

// What one summary stands for.
enum class BudgetGroup {
  kAddress,  // `who` is the address
  kNetwork,  // `who` is the network, e.g. "192.0.2.0/24" or "2001:db8::/64"
  kOthers,   // every further address; `who` is empty
  kUnknown,  // events whose address could not be read; `who` is empty
};

struct BudgetCount {
  BudgetGroup group;
  std::string who;
  size_t counted;  // events counted, not written, in the minute (> 0)
};

// The log line of one summary: "⚠️  N more <what> from <address>|network
// <net>|untracked addresses in the last minute ...". Events whose address
// could not be read are told as "⚠️  N <unreadable>".
std::string SummaryLine(const BudgetCount& c, std::string_view what, std::string_view unreadable);

// The network an address belongs to for summing up: "a.b.c.0/24" for IPv4
// (also IPv4-mapped IPv6), the /64 for IPv6; the text itself otherwise.
std::string SummaryNetwork(std::string_view ip);

// The options of a budget keyed by user index (or any other text that is no
// address): per index and minute `per_index` events written in full,
// `total` in all, and the counts summed up one by one for `indices` indices
// (each key being a network of its own, half of them go out as networks),
// then one for all further ones.
LogBudgetOptions IndexBudgetOptions(size_t per_index, size_t total, size_t indices,
                                    std::chrono::nanoseconds window, const char* timer_name);

// The key a summary of such a budget stands for; nullopt for the summary of
// all further keys (and of unknown ones).
std::optional<std::string> SummaryKey(const BudgetCount& c);

class LogBudget {
 public:
  using Report = std::function<void(const BudgetCount&)>;

  // The first minute starts now.
  LogBudget(Clock& clock, Report report, LogBudgetOptions options = {});
  ~LogBudget();
  // Empty when the minute timer's thread runs; otherwise why it could not
  // start (the budget then never writes its summaries on its own).
  Status Started() const { return timers_.Started(); }
  LogBudget(const LogBudget&) = delete;
  LogBudget& operator=(const LogBudget&) = delete;

  // Counts one event of the address; true when the caller is to write it in
  // full, false when it is only counted. An empty address counts as unknown.
  bool Note(const std::string& ip);
  // Counts one event whose address could not be read (never written).
  void NoteUnknown();
  // Reports the counts of the minute that ends now and starts a new one
  // (the timer does this every window; the owner calls it at shutdown).
  void Flush();

  // Addresses and networks held now (tests: the tables stay bounded).
  size_t TrackedForTesting();

 private:
  struct Count {
    size_t written = 0;  // events written in full this minute
    size_t counted = 0;  // events only counted
  };
  struct Minute {
    std::vector<std::pair<std::string, Count>> addresses;  // in order first seen
    std::unordered_map<std::string, size_t> address_at;    // index into addresses
    std::vector<std::pair<std::string, size_t>> networks;  // counts, in order first seen
    std::unordered_map<std::string, size_t> network_at;    // index into networks
    size_t written = 0;                                    // written in full, all addresses
    size_t others = 0;                                     // beyond both tables
    size_t unknown = 0;                                    // no address
  };
  // Adds n to the network's count, or to the others' when the table is full.
  void countNetwork(Minute& m, const std::string& ip, size_t n) const;

  const LogBudgetOptions opt_;
  const Report report_;

  std::mutex mu_;  // guards minute_
  Minute minute_;  // the minute in progress

  std::mutex flush_mu_;          // one Flush reports at a time, in order
  common::TimerService timers_;  // last member: stopped before the rest goes
};

}  // namespace common
