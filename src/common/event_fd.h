// A wake-up flag that poll(2) and epoll can wait on: once Signal() has been
// called the descriptor stays readable until Clear(). The shells use it to
// tell its pumps that the session is ending; an event loop clears it after
// each wake-up.
//
// Thread safety: Signal, Clear, IsSignalled and fd may be called from any
// thread.
#pragma once

#include <atomic>

namespace common {

class EventFd {
 public:
  EventFd();
  ~EventFd();
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;

  // False when no descriptor could be made; Signal still sets the flag.
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Signal();
  // Lowers the flag again; a Signal that races with it is either kept or
  // seen by the caller's next look at its own state.
  void Clear();
  bool IsSignalled() const { return signalled_.load(); }

 private:
  int fd_;                              // owned eventfd; -1 if none could be made
  std::atomic<bool> signalled_{false};  // Signal() has been called
};

}  // namespace common
