/*
 * Implements the per-minute log budget. Note and NoteUnknown count events into minute_ under mu_
 * and decide, call by call, whether the caller writes a full line. Flush runs each window from the
 * timer and from the owner; it swaps that Minute out and turns its counts into BudgetCount
 * reports. As the tables fill, addresses spill into per-network sums and then into one others
 * count. Free helpers format summaries and derive networks and index-keyed options.
 */
#include "common/log_budget.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <utility>

#include "common/gofmt.h"

namespace common {

// Address, network and others summaries use `what`. The unknown group, or any value the switch
// does not return for, falls to the last line, which uses `unreadable` and has no "more".
std::string SummaryLine(const BudgetCount& c, std::string_view what, std::string_view unreadable) {
  const std::string w(what);
  switch (c.group) {
    case BudgetGroup::kAddress:
      return Sprintf(
          "⚠️  %zu more %s from %s in the last minute (counted, not logged one by one)",
          c.counted, w.c_str(), c.who.c_str());
    case BudgetGroup::kNetwork:
      return Sprintf(
          "⚠️  %zu more %s from network %s in the last minute (counted, not logged one by one)",
          c.counted, w.c_str(), c.who.c_str());
    case BudgetGroup::kOthers:
      return Sprintf("⚠️  %zu more %s from untracked addresses in the last minute", c.counted,
                     w.c_str());
    case BudgetGroup::kUnknown:
      break;
  }
  return Sprintf("⚠️  %zu %s", c.counted, std::string(unreadable).c_str());
}

std::string SummaryNetwork(std::string_view ip_text) {
  const std::string ip(ip_text.substr(0, ip_text.find('%')));
  in_addr v4{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    const auto* b = reinterpret_cast<const uint8_t*>(&v4.s_addr);
    return Sprintf("%u.%u.%u.0/24", b[0], b[1], b[2]);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    const uint8_t* b = v6.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return Sprintf("%u.%u.%u.0/24", b[12], b[13], b[14]);
    in6_addr net{};
    // The first 8 bytes are copied and the rest stay zero, so "2001:db8::1" becomes
    // "2001:db8::/64".
    for (int i = 0; i < 8; ++i) net.s6_addr[i] = b[i];
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET6, &net, text, sizeof text) != nullptr) {
      return std::string(text) + "/64";
    }
  }
  // Text that parses as neither family is its own network, so each index key gets its own summary.
  return ip;
}

LogBudgetOptions IndexBudgetOptions(size_t per_index, size_t total, size_t indices,
                                    std::chrono::nanoseconds window, const char* timer_name) {
  // The odd index goes to addresses: indices 5 gives addresses 3 and networks 2. Keys with counts
  // beyond the first 3 become single-key networks through SummaryNetwork's fallback.
  return LogBudgetOptions{.per_address = per_index,
                          .total = total,
                          .addresses = indices - indices / 2,
                          .networks = indices / 2,
                          .window = window,
                          .timer_name = timer_name};
}

std::optional<std::string> SummaryKey(const BudgetCount& c) {
  if (c.group == BudgetGroup::kAddress || c.group == BudgetGroup::kNetwork) return c.who;
  return std::nullopt;
}

LogBudget::LogBudget(Clock& clock, Report report, LogBudgetOptions options)
    : opt_(options), report_(std::move(report)), timers_(clock, opt_.timer_name) {
  timers_.Every(opt_.window, [this] { Flush(); });
}

// Stopped first, so no timer Flush runs while members are destroyed.
LogBudget::~LogBudget() { timers_.Stop(); }

// Works on minute_ under mu_, or on a Minute already swapped out by Flush. A known network adds n.
// A new one takes a slot while fewer than opt_.networks exist. Otherwise n goes to others.
void LogBudget::countNetwork(Minute& m, const std::string& ip, size_t n) const {
  std::string net = SummaryNetwork(ip);
  auto it = m.network_at.find(net);
  if (it != m.network_at.end()) {
    m.networks[it->second].second += n;
  } else if (m.networks.size() < opt_.networks) {
    m.network_at.emplace(net, m.networks.size());
    m.networks.emplace_back(std::move(net), n);
  } else {
    m.others += n;
  }
}

bool LogBudget::Note(const std::string& ip) {
  // Handled before taking mu_, because NoteUnknown locks mu_ itself and std::mutex is not
  // recursive.
  if (ip.empty()) {
    NoteUnknown();
    return false;
  }
  std::lock_guard lk(mu_);
  Minute& m = minute_;
  Count* c = nullptr;
  if (auto it = m.address_at.find(ip); it != m.address_at.end()) {
    c = &m.addresses[it->second].second;
  } else if (m.addresses.size() < opt_.total + opt_.addresses) {
    // While the minute's budget lasts every new address is taken in (it
    // gets a line), so no address that could be written is ever left out.
    m.address_at.emplace(ip, m.addresses.size());
    c = &m.addresses.emplace_back(ip, Count{}).second;
  } else {
    // Past total + addresses distinct addresses, an event is only summed by network and is never
    // written.
    countNetwork(m, ip, 1);
    return false;
  }
  // Both budgets must remain. With per_address 10 and total 20, A's 11th event is only counted.
  // Once A and B have written 10 each, a third address's first event is counted too.
  if (c->written < opt_.per_address && m.written < opt_.total) {
    ++c->written;
    ++m.written;
    return true;
  }
  ++c->counted;
  return false;
}

void LogBudget::NoteUnknown() {
  std::lock_guard lk(mu_);
  ++minute_.unknown;
}

size_t LogBudget::TrackedForTesting() {
  std::lock_guard lk(mu_);
  return minute_.addresses.size() + minute_.networks.size();
}

void LogBudget::Flush() {
  // flush_mu_ keeps a timer Flush and an owner Flush from interleaving reports. mu_ is held only
  // for the swap, which leaves minute_ empty for the new minute.
  std::lock_guard flush(flush_mu_);
  Minute m;
  {
    std::lock_guard lk(mu_);
    std::swap(m, minute_);
  }
  // Reported outside mu_: reports may write audit records that are synced
  // to disk, and the new minute's events must not wait for that.
  std::vector<BudgetCount> out;
  size_t own = 0;
  for (auto& [ip, c] : m.addresses) {
    // An address that only wrote full lines has nothing to summarise.
    if (c.counted == 0) continue;
    // The first opt_.addresses counted addresses, in first-seen order, get their own summary.
    // Later ones are folded into m.networks, which the next loop reads.
    if (own < opt_.addresses) {
      ++own;
      out.push_back({BudgetGroup::kAddress, ip, c.counted});
    } else {
      countNetwork(m, ip, c.counted);
    }
  }
  for (auto& [net, n] : m.networks) out.push_back({BudgetGroup::kNetwork, net, n});
  if (m.others > 0) out.push_back({BudgetGroup::kOthers, "", m.others});
  if (m.unknown > 0) out.push_back({BudgetGroup::kUnknown, "", m.unknown});
  for (const auto& c : out) report_(c);
}

}  // namespace common
