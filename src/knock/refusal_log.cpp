#include "knock/refusal_log.h"

#include "common/gofmt.h"
#include "common/log.h"

namespace knock {

RefusalLog::RefusalLog(common::Clock& clock, KnockLogger* audit, RefusalLogOptions options)
    : audit_(audit),
      budget_(
          clock, [this](const common::BudgetCount& c) { report(c); },
          common::LogBudgetOptions{.per_address = options.per_minute,
                                   .total = options.total_per_minute,
                                   .addresses = options.addresses,
                                   .networks = options.networks,
                                   .window = options.window,
                                   .timer_name = "knock refusal count"}) {}

bool RefusalLog::Note(const std::string& ip) { return budget_.Note(ip); }

void RefusalLog::Flush() { budget_.Flush(); }

void RefusalLog::report(const common::BudgetCount& c) {
  std::string audit_ip;
  switch (c.group) {
    case common::BudgetGroup::kAddress:
      common::Logf(
          "⚠️  %zu more knock refusals from %s in the last minute (counted, not logged "
          "one by one)",
          c.counted, c.who.c_str());
      audit_ip = c.who;
      break;
    case common::BudgetGroup::kNetwork:
      common::Logf(
          "⚠️  %zu more knock refusals from network %s in the last minute (counted, not "
          "logged one by one)",
          c.counted, c.who.c_str());
      audit_ip = c.who;
      break;
    case common::BudgetGroup::kOthers:
      common::Logf("⚠️  %zu more knock refusals from untracked addresses in the last minute",
                   c.counted);
      break;
    case common::BudgetGroup::kUnknown:
      common::Logf(
          "⚠️  %zu more knock refusals from connections whose address could not be read in "
          "the last minute",
          c.counted);
      audit_ip = "unknown";
      break;
  }
  if (audit_ != nullptr) {
    audit_->LogKnockAttempt(audit_ip, false,
                            common::Sprintf("refusals_counted (%zu more)", c.counted));
  }
}

}  // namespace knock
