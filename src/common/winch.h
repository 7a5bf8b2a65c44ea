// Process-wide SIGWINCH delivery to the sessions that want it (the bash
// bridge and full-screen programs of the embedded shell).
//
// A subscription holds an eventfd that becomes readable after every SIGWINCH
// of the daemon process. The signal handler is installed while at least one
// subscription exists; when the last one goes, the previous disposition is
// restored. The handler only writes to eventfds that are never closed (a
// slot's eventfd is reused by later subscriptions), so it cannot hit a
// descriptor number that meanwhile belongs to something else.
//
// Thread safety: Subscribe and the destructor may run on any thread.
#pragma once

#include <cstddef>
#include <memory>

namespace common {

class WinchSubscription {
 public:
  // nullptr when every slot is taken or no eventfd can be made; the session
  // then runs without a window-size watcher.
  static std::unique_ptr<WinchSubscription> Subscribe();
  ~WinchSubscription();  // withdraws the registration
  WinchSubscription(const WinchSubscription&) = delete;
  WinchSubscription& operator=(const WinchSubscription&) = delete;

  // Readable after a SIGWINCH; Drain() makes it unreadable again.
  int fd() const { return fd_; }
  void Drain();

 private:
  WinchSubscription(size_t slot, int fd) : slot_(slot), fd_(fd) {}
  size_t slot_;  // index into the process-wide slot table
  int fd_;       // the slot's eventfd; owned by the table, not by this object
};

}  // namespace common
