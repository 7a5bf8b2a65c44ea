/*
 * Keeps one record per client IP in byIP_, and files each record's sequence number in three
 * places: order_ (expiry order) and the user index's sets in byIndex_ and usedByIndex_. Stores,
 * MarkUsed and the timer's Sweep all change these four containers under the exclusive lock. Every
 * removal goes through erase, so the four stay in step.
 */
#include "knock/admission.h"

#include <mutex>
#include <vector>

#include "common/log.h"

namespace knock {

AdmissionTable::AdmissionTable(common::Clock& clock)
    : clock_(clock), timers_(clock, "knock admission expiry") {
  timers_.Every(kAdmissionSweepInterval, [this] { Sweep(); });
}

AdmissionTable::~AdmissionTable() { timers_.Stop(); }

// Deletes any set that becomes empty, so byIndex_ never holds one; byIP_ is erased last because r
// refers into it.
void AdmissionTable::erase(std::map<std::string, Record>::iterator it) {
  const Record& r = it->second;
  order_.erase(r.seq);
  for (auto* sets : {&byIndex_, &usedByIndex_}) {
    if (auto idx = sets->find(r.user_index); idx != sets->end()) {
      idx->second.erase(r.seq);
      if (idx->second.empty()) sets->erase(idx);
    }
  }
  byIP_.erase(it);
}

std::optional<std::string> AdmissionTable::setUserDataForIP(const std::string& client_ip,
                                                            int user_index,
                                                            const std::string& shell) {
  std::unique_lock lock(mu_);
  // Erasing the IP's old record first frees its own slot, so a repeat knock from the same IP never
  // evicts another IP.
  if (auto it = byIP_.find(client_ip); it != byIP_.end()) erase(it);
  std::optional<std::string> replaced;
  auto& mine = byIndex_[user_index];
  if (mine.size() >= kMaxAdmissionsPerIndex) {
    // One whose client is in goes before one still waiting for it.
    auto used = usedByIndex_.find(user_index);
    // Sets are ordered by seq, so begin() is the oldest. With used seqs 7 and 12, seq 7 goes even
    // when an unused seq 3 is older.
    const uint64_t oldest = used != usedByIndex_.end() ? *used->second.begin() : *mine.begin();
    replaced = order_.at(oldest);
    erase(byIP_.find(*replaced));
  }
  const uint64_t seq = next_seq_++;
  byIP_[client_ip] = Record{user_index, shell, clock_.Now() + kAdmissionLifetime, seq};
  order_.emplace(seq, client_ip);
  byIndex_[user_index].insert(seq);
  return replaced;
}

Admission AdmissionTable::getUserDataForIP(const std::string& client_ip) const {
  const auto now = clock_.Now();
  std::shared_lock lock(mu_);
  auto it = byIP_.find(client_ip);
  // A record past its time is gone, whether or not the sweep has run.
  if (it == byIP_.end() || it->second.expires <= now) return {};
  return Admission{it->second.user_index, it->second.shell};
}

void AdmissionTable::MarkUsed(const std::string& client_ip, int user_index) {
  std::unique_lock lock(mu_);
  auto it = byIP_.find(client_ip);
  // Ignored when the IP's record is gone, belongs to another index or is already marked, so a seq
  // enters usedByIndex_ at most once.
  if (it == byIP_.end() || it->second.user_index != user_index || it->second.used) return;
  it->second.used = true;
  usedByIndex_[user_index].insert(it->second.seq);
}

void AdmissionTable::Sweep() {
  std::vector<std::string> cleared;
  size_t more = 0;
  {
    const auto now = clock_.Now();
    std::unique_lock lock(mu_);
    // Records run out in the order they were stored.
    while (!order_.empty()) {
      auto it = byIP_.find(order_.begin()->second);
      // The first unexpired record ends the loop, since every later one expires no sooner.
      if (it->second.expires > now) break;
      // With 20 expired records, 8 IPs are logged by name and more ends at 12.
      if (cleared.size() < kSweepLinesLogged) {
        cleared.push_back(it->first);
      } else {
        ++more;
      }
      erase(it);
    }
  }
  // Logging waits until the lock is released, so knocks and reads do not wait on log output.
  for (const auto& ip : cleared) common::Logf("🧹 Cleared user data for IP %s", ip.c_str());
  if (more > 0) common::Logf("🧹 Cleared user data for %zu more IPs", more);
}

size_t AdmissionTable::SizeForTesting() const {
  std::shared_lock lock(mu_);
  return byIP_.size();
}

size_t AdmissionTable::CountForTesting(int user_index) const {
  std::shared_lock lock(mu_);
  auto it = byIndex_.find(user_index);
  return it == byIndex_.end() ? 0 : it->second.size();
}

}  // namespace knock
