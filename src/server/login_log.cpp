/*
 * Counts logins per user index in a LogBudget keyed by the index's decimal text. When a minute
 * closes, the budget hands each overflow count to report, which logs it and, given an audit
 * function, audits it. budget_ is built after audit_, which report reads.
 */
#include "server/login_log.h"

#include <optional>
#include <utility>

#include "common/gofmt.h"
#include "common/log.h"

namespace server {

LoginLog::LoginLog(common::Clock& clock, Audit audit, LoginLogOptions options)
    : audit_(std::move(audit)),
      budget_(
          clock, [this](const common::BudgetCount& c) { report(c); },
          common::IndexBudgetOptions(options.per_minute, options.total_per_minute, options.indices,
                                     options.window, "login count")) {}

bool LoginLog::Note(int user_index) { return budget_.Note(std::to_string(user_index)); }

void LoginLog::Flush() { budget_.Flush(); }

void LoginLog::report(const common::BudgetCount& c) {
  // A key means the count of one index; no key means the count summed over the further indices.
  const std::optional<std::string> index = common::SummaryKey(c);
  if (index) {
    common::Logf(
        "⚠️  %zu more logins of user index %s in the last minute (counted, not logged one by "
        "one)",
        c.counted, index->c_str());
  } else {
    common::Logf(
        "⚠️  %zu more logins of further user indices in the last minute (counted, not logged "
        "one by one)",
        c.counted);
  }
  if (audit_) {
    audit_(index ? common::Sprintf("logins_counted (%zu more, user index %s)", c.counted,
                                   index->c_str())
                 : common::Sprintf("logins_counted (%zu more, further user indices)", c.counted));
  }
}

}  // namespace server
