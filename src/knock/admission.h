// Admission records of the knock port: which user index and shell a client
// IP was admitted with by its last successful knock.
//
// Each successful knock stores (or replaces) the IP's record and arms its own
// removal 300 seconds later. Removals are never cancelled: the first one to
// fire removes whatever record the IP has by then, even one that a later
// knock stored. Records are keyed by the IP text alone, so clients behind one
// address share one record; the main port reads them without consuming them.
//
// Ownership: the server keeps one table for the life of the process. The
// table owns the timer thread of its removals (on an injectable clock); its
// destructor stops that thread, so pending removals never run afterwards.
//
// Thread safety: every public member may be called from any thread.
#pragma once

#include <chrono>
#include <map>
#include <shared_mutex>
#include <string>

#include "common/tasks.h"

namespace knock {

// Life of an admission record after the knock that stored it.
inline constexpr std::chrono::seconds kAdmissionLifetime{300};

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

  // Records (replacing) the IP's admission and arms its removal.
  void setUserDataForIP(const std::string& client_ip, int user_index, const std::string& shell);
  // The IP's admission; user index 0 and an empty shell when it has none.
  Admission getUserDataForIP(const std::string& client_ip) const;

  // Empty when the removal timer's thread runs; otherwise why it could not
  // start.
  common::Status Started() const { return timers_.Started(); }

 private:
  mutable std::shared_mutex userDataMu;          // guards both maps
  std::map<std::string, int> userIndexByIP;      // user index by client IP
  std::map<std::string, std::string> shellByIP;  // shell by client IP
  common::TimerService timers_;                  // removals; last member, stopped first
};

}  // namespace knock
