// Admission records of the knock port: which user index and shell a client
// IP was admitted with by its last successful knock.
//
// Each successful knock stores (or replaces) the IP's record, which lasts
// 300 seconds from that knock: a later knock from the same IP gives it a
// new 300 seconds, and a record past its time is never returned, however
// late the sweep that frees it runs. Records are keyed by the IP text alone,
// so clients behind one address share one record; the main port reads them
// without consuming them.
//
// Bounds: a user's knock values travel in plain text and repeat, so a
// stranger who recorded them can replay them from ever new addresses, each
// replay admitting its address. One user index holds at most
// kMaxAdmissionsPerIndex records at once; a newer knock of that index
// replaces its oldest record that a connection has already authenticated
// on (MarkUsed: its client is in), and only when there is none its oldest
// record (which may be the user's own, if the replays come faster than the
// user's client reaches the main port). So clients of one index that knock
// at once push out no admission still waiting for its connection while
// another has done its job. The table
// thus holds at most 999 * kMaxAdmissionsPerIndex records, and one timer,
// a sweep every kAdmissionSweepInterval, frees those whose time is up (no
// timer per knock).
//
// Ownership: the server keeps one table for the life of the process. The
// table owns the timer thread of its sweep (on an injectable clock); its
// destructor stops that thread.
//
// Thread safety: every public member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/tasks.h"

namespace knock {

// Life of an admission record after the knock that stored it.
inline constexpr std::chrono::seconds kAdmissionLifetime{300};
// Most records one user index holds at once.
inline constexpr size_t kMaxAdmissionsPerIndex = 32;
// How often records whose time is up are freed.
inline constexpr std::chrono::seconds kAdmissionSweepInterval{10};
// Records whose removal the sweep logs one by one; the rest in one line.
inline constexpr size_t kSweepLinesLogged = 8;

// One admitted IP. user_index 0 means "no record".
struct Admission {
  int user_index = 0;
  std::string shell;
};

class AdmissionTable {
 public:
  explicit AdmissionTable(common::Clock& clock = common::Clock::Real());
  ~AdmissionTable();
  AdmissionTable(const AdmissionTable&) = delete;
  AdmissionTable& operator=(const AdmissionTable&) = delete;

  // Records (replacing) the IP's admission for the next 300 seconds. When
  // the index already held its most records, one goes (its oldest used
  // one, else its oldest): the result is that record's IP (nullopt when
  // none went). Logs nothing, so that the caller decides what a knock
  // writes.
  std::optional<std::string> setUserDataForIP(const std::string& client_ip, int user_index,
                                              const std::string& shell);
  // The IP's admission; user index 0 and an empty shell when it has none.
  Admission getUserDataForIP(const std::string& client_ip) const;
  // A connection from the IP has authenticated on its admission, if it
  // still has one of `user_index`.
  void MarkUsed(const std::string& client_ip, int user_index);

  // Frees the records whose time is up (the sweep timer calls it).
  void Sweep();

  // Records held now, in all and for one index (tests).
  size_t SizeForTesting() const;
  size_t CountForTesting(int user_index) const;

  // Empty when the sweep timer's thread runs; otherwise why it could not
  // start.
  common::Status Started() const { return timers_.Started(); }

 private:
  struct Record {
    int user_index = 0;
    std::string shell;
    common::SteadyTime expires;
    uint64_t seq = 0;   // key in order_ and in its index's sets
    bool used = false;  // in usedByIndex_
  };
  // Removes a record and its places in order_ and byIndex_; under the lock.
  void erase(std::map<std::string, Record>::iterator it);

  common::Clock& clock_;
  mutable std::shared_mutex mu_;  // guards everything below
  std::map<std::string, Record> byIP_;
  // Every record's IP by the order it was stored in, which is the order its
  // time runs out in (all records live kAdmissionLifetime).
  std::map<uint64_t, std::string> order_;
  // Each index's records (their seq), oldest first; at most
  // kMaxAdmissionsPerIndex each, no empty sets.
  std::unordered_map<int, std::set<uint64_t>> byIndex_;
  // The same, of the used records only.
  std::unordered_map<int, std::set<uint64_t>> usedByIndex_;
  uint64_t next_seq_ = 1;
  common::TimerService timers_;  // the sweep; last member, stopped first
};

}  // namespace knock
