// The registry of live main-port sessions, used at shutdown to close every
// one of them (which wipes its keys and wakes its connection's task).
//
// Every session is kept, one entry per connection, and looked up by the
// client's IP text: two connections from one address are both registered,
// and Remove takes out only the session it is given, so one connection's
// end never hides another from shutdown. After CloseAll the registry is
// closed for good: a session added later is closed at once.
//
// Threading: all operations are safe from any thread; each holds the
// registry lock for its whole run. CloseAll calls EncryptedSession::Close
// under that lock (registry lock first, session lock second).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "session/encrypted_session.h"
#include "settings/settings.h"

namespace session {

class Manager {
 public:
  explicit Manager(std::shared_ptr<const settings::Settings> settings);

  // Registers a session under the client IP. Returns false, after closing
  // the session, when the registry has already been closed by CloseAll.
  bool Add(const std::string& ip, std::shared_ptr<EncryptedSession> s);
  // Removes this session's entry; other sessions of the IP stay.
  void Remove(const std::string& ip, const EncryptedSession* s);
  // The live sessions of an IP, in registration order.
  std::vector<std::shared_ptr<EncryptedSession>> Lookup(const std::string& ip);
  size_t Count();
  // Closes every registered session, empties the table and refuses later
  // additions.
  void CloseAll();
  // Periodic clean-up hook; entries leave through Remove, so there is
  // nothing to sweep.
  void Cleanup();

 private:
  std::shared_mutex mu_;  // guards sessions_ and closed_
  // IP text -> live sessions of that IP in registration order.
  std::map<std::string, std::vector<std::shared_ptr<EncryptedSession>>> sessions_;
  bool closed_ = false;                                 // CloseAll has run
  std::shared_ptr<const settings::Settings> settings_;  // kept for future policy; may be null
};

std::unique_ptr<Manager> NewManager(std::shared_ptr<const settings::Settings> settings);

}  // namespace session
