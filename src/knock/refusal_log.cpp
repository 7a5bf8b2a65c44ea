#include "knock/refusal_log.h"

#include <utility>
#include <vector>

#include "common/gofmt.h"
#include "common/log.h"

namespace knock {

RefusalLog::RefusalLog(common::Clock& clock, KnockLogger* audit, RefusalLogOptions options)
    : opt_(options), audit_(audit), timers_(clock, "knock refusal count") {
  timers_.Every(opt_.window, [this] { Flush(); });
}

RefusalLog::~RefusalLog() { timers_.Stop(); }

bool RefusalLog::Quiet(const std::string& ip) {
  std::lock_guard lk(mu_);
  if (written_ >= opt_.total_per_minute) return true;
  auto it = counts_.find(ip);
  if (it == counts_.end()) return counts_.size() >= opt_.max_addresses;
  return it->second.refused >= opt_.per_minute;
}

bool RefusalLog::Note(const std::string& ip) {
  std::lock_guard lk(mu_);
  auto it = counts_.find(ip);
  if (it == counts_.end()) {
    if (counts_.size() >= opt_.max_addresses) {
      // Untracked: counted with the others, so memory stays bounded.
      ++others_;
      return false;
    }
    it = counts_.emplace(ip, Count{}).first;
  }
  Count& c = it->second;
  ++c.refused;
  if (c.refused > opt_.per_minute || written_ >= opt_.total_per_minute) return false;
  ++c.written;
  ++written_;
  return true;
}

void RefusalLog::Flush() {
  std::lock_guard flush(flush_mu_);
  std::unordered_map<std::string, Count> counts;
  size_t others = 0;
  {
    std::lock_guard lk(mu_);
    counts.swap(counts_);
    others = std::exchange(others_, 0);
    written_ = 0;
  }
  // Written outside mu_: audit records are synced to disk, and refusals of
  // the new minute must not wait for that.
  for (const auto& [ip, c] : counts) {
    const size_t counted = c.refused - c.written;
    if (counted == 0) continue;
    common::Logf(
        "⚠️  %zu more knock refusals from %s in the last minute (counted, not logged "
        "one by one)",
        counted, ip.c_str());
    if (audit_ != nullptr) {
      audit_->LogKnockAttempt(ip, false, common::Sprintf("refusals_counted (%zu more)", counted));
    }
  }
  if (others > 0) {
    common::Logf("⚠️  %zu more knock refusals from untracked addresses in the last minute",
                 others);
    if (audit_ != nullptr) {
      audit_->LogKnockAttempt("", false, common::Sprintf("refusals_counted (%zu more)", others));
    }
  }
}

}  // namespace knock
