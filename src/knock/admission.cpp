#include "knock/admission.h"

#include <mutex>

#include "common/log.h"

namespace knock {

AdmissionTable::AdmissionTable(common::Clock& clock) : timers_(clock, "knock admission expiry") {}

AdmissionTable::~AdmissionTable() { timers_.Stop(); }

void AdmissionTable::setUserDataForIP(const std::string& client_ip, int user_index,
                                      const std::string& shell) {
  std::unique_lock lock(userDataMu);
  userIndexByIP[client_ip] = user_index;
  shellByIP[client_ip] = shell;
  timers_.After(kAdmissionLifetime, [this, client_ip] {
    std::unique_lock lock(userDataMu);
    userIndexByIP.erase(client_ip);
    shellByIP.erase(client_ip);
    common::Logf("🧹 Cleared user data for IP %s", client_ip.c_str());
  });
}

Admission AdmissionTable::getUserDataForIP(const std::string& client_ip) const {
  std::shared_lock lock(userDataMu);
  Admission a;
  if (auto it = userIndexByIP.find(client_ip); it != userIndexByIP.end()) a.user_index = it->second;
  if (auto it = shellByIP.find(client_ip); it != shellByIP.end()) a.shell = it->second;
  return a;
}

}  // namespace knock
