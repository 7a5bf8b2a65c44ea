#include "server/login_log.h"

#include <utility>

#include "common/gofmt.h"
#include "common/log.h"

namespace server {

LoginLog::LoginLog(common::Clock& clock, Audit audit, LoginLogOptions options)
    : audit_(std::move(audit)),
      // Keys are user indices, which are no addresses: each is a "network"
      // of its own, so the indices beyond the first half are summed up one
      // by one too, after them.
      budget_(
          clock, [this](const common::BudgetCount& c) { report(c); },
          common::LogBudgetOptions{.per_address = options.per_minute,
                                   .total = options.total_per_minute,
                                   .addresses = options.indices - options.indices / 2,
                                   .networks = options.indices / 2,
                                   .window = options.window,
                                   .timer_name = "login count"}) {}

bool LoginLog::Note(int user_index) { return budget_.Note(std::to_string(user_index)); }

void LoginLog::Flush() { budget_.Flush(); }

void LoginLog::report(const common::BudgetCount& c) {
  const bool one =
      c.group == common::BudgetGroup::kAddress || c.group == common::BudgetGroup::kNetwork;
  if (one) {
    common::Logf(
        "⚠️  %zu more logins of user index %s in the last minute (counted, not logged one by "
        "one)",
        c.counted, c.who.c_str());
  } else {
    common::Logf(
        "⚠️  %zu more logins of further user indices in the last minute (counted, not logged "
        "one by one)",
        c.counted);
  }
  if (audit_) {
    audit_(
        one ? common::Sprintf("logins_counted (%zu more, user index %s)", c.counted, c.who.c_str())
            : common::Sprintf("logins_counted (%zu more, further user indices)", c.counted));
  }
}

}  // namespace server
