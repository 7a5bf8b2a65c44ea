/*
 * Keeps a flood of refused or accepted knocks from filling the log. Each class routes every event
 * through one common::LogBudget: Note passes the key, either the address or the user index as
 * text, and learns whether to log the event in full. When a window closes, through the budget's
 * timer or Flush, the budget calls report once per summary count, and report writes a log line
 * and, when a sink is set, one audit record.
 */
#include "knock/refusal_log.h"

#include <optional>

#include "common/gofmt.h"
#include "common/log.h"

namespace knock {

// The callback captures this, so report may run on the budget's timer thread for as long as the
// budget lives.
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
  // Any other group leaves audit_ip empty, so its audit record names no address.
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

AcceptanceLog::AcceptanceLog(common::Clock& clock, KnockLogger* audit, AcceptanceLogOptions options)
    : audit_(audit),
      budget_(
          clock, [this](const common::BudgetCount& c) { report(c); },
          common::IndexBudgetOptions(options.per_minute, options.total_per_minute, options.indices,
                                     options.window, "knock acceptance count")) {}

// The index goes in as decimal text, so 7 becomes "7" and uses the same string-keyed budget as
// addresses.
bool AcceptanceLog::Note(int user_index) { return budget_.Note(std::to_string(user_index)); }

void AcceptanceLog::Flush() { budget_.Flush(); }

void AcceptanceLog::report(const common::BudgetCount& c) {
  const std::optional<std::string> index = common::SummaryKey(c);
  if (index) {
    common::Logf(
        "⚠️  %zu more accepted knocks for user index %s in the last minute (counted, not "
        "logged one by one)",
        c.counted, index->c_str());
  } else {
    common::Logf(
        "⚠️  %zu more accepted knocks for further user indices in the last minute (counted, "
        "not logged one by one)",
        c.counted);
  }
  if (audit_ != nullptr) {
    // Summaries of acceptances carry an empty address and the success flag, since each counted
    // knock was accepted.
    audit_->LogKnockAttempt(
        "", true,
        index ? common::Sprintf("accepted_counted (%zu more, user index %s)", c.counted,
                                index->c_str())
              : common::Sprintf("accepted_counted (%zu more, further user indices)", c.counted));
  }
}

}  // namespace knock
