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
  common::Log(common::SummaryLine(c, "knock refusals",
                                  "more knock refusals from connections whose address "
                                  "could not be read in the last minute"));
  // The audit record names the address or network it sums up.
  std::string audit_ip;
  if (c.group == common::BudgetGroup::kAddress || c.group == common::BudgetGroup::kNetwork) {
    audit_ip = c.who;
  } else if (c.group == common::BudgetGroup::kUnknown) {
    audit_ip = "unknown";
  }
  if (audit_ != nullptr) {
    audit_->LogKnockAttempt(audit_ip, false,
                            common::Sprintf("refusals_counted (%zu more)", c.counted));
  }
}

}  // namespace knock
