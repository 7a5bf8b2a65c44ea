#include "session/manager.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace session {

Manager::Manager(std::shared_ptr<const settings::Settings> settings)
    : settings_(std::move(settings)) {}

bool Manager::Add(const std::string& ip, std::shared_ptr<EncryptedSession> s) {
  if (!s) return false;
  std::unique_lock lk(mu_);
  if (closed_) {
    // Shutdown has already swept the table; a session that slipped in
    // afterwards must not outlive it.
    s->Close();
    return false;
  }
  sessions_[ip].push_back(std::move(s));
  return true;
}

void Manager::Remove(const std::string& ip, const EncryptedSession* s) {
  std::unique_lock lk(mu_);
  auto it = sessions_.find(ip);
  if (it == sessions_.end()) return;
  auto& list = it->second;
  list.erase(
      std::remove_if(list.begin(), list.end(),
                     [s](const std::shared_ptr<EncryptedSession>& p) { return p.get() == s; }),
      list.end());
  if (list.empty()) sessions_.erase(it);
}

std::vector<std::shared_ptr<EncryptedSession>> Manager::Lookup(const std::string& ip) {
  std::unique_lock lk(mu_);
  auto it = sessions_.find(ip);
  if (it == sessions_.end()) return {};
  return it->second;
}

size_t Manager::Count() {
  std::unique_lock lk(mu_);
  size_t n = 0;
  for (const auto& [ip, list] : sessions_) n += list.size();
  return n;
}

void Manager::CloseAll() {
  std::unique_lock lk(mu_);
  closed_ = true;
  for (auto& [ip, list] : sessions_) {
    for (auto& s : list) s->Close();
  }
  sessions_.clear();
}

void Manager::Cleanup() { std::unique_lock lk(mu_); }

std::unique_ptr<Manager> NewManager(std::shared_ptr<const settings::Settings> settings) {
  return std::make_unique<Manager>(std::move(settings));
}

}  // namespace session
