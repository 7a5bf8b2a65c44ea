#include "common/winch.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>


namespace common {
namespace {

// More concurrent subscribers than this run without a watcher.
constexpr size_t kSlots = 1024;

// Slot table read by the signal handler: lock-free atomics only.
std::atomic<int> g_slot_fd[kSlots];     // eventfd + 1; 0 = not yet made
std::atomic<bool> g_slot_used[kSlots];  // a subscription holds the slot
std::atomic<size_t> g_slot_high{0};     // slots below this may be in use

std::mutex g_mu;              // guards subscriptions and the installed handler
size_t g_subscribers = 0;     // live subscriptions
struct sigaction g_previous;  // disposition to restore when the last one goes

void OnWinch(int) {
  int saved = errno;
  size_t high = g_slot_high.load(std::memory_order_acquire);
  for (size_t i = 0; i < high; i++) {
    if (!g_slot_used[i].load(std::memory_order_acquire)) continue;
    int fd = g_slot_fd[i].load(std::memory_order_acquire) - 1;
    if (fd < 0) continue;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
  errno = saved;
}

void DrainFd(int fd) {
  uint64_t v;
  while (::read(fd, &v, sizeof v) > 0) {
  }
}

}  // namespace

std::unique_ptr<WinchSubscription> WinchSubscription::Subscribe() {
  std::lock_guard lk(g_mu);
  for (size_t i = 0; i < kSlots; i++) {
    if (g_slot_used[i].load()) continue;
    int fd = g_slot_fd[i].load() - 1;
    if (fd < 0) {
      fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (fd < 0) return nullptr;
      g_slot_fd[i].store(fd + 1, std::memory_order_release);
    }
    DrainFd(fd);
    g_slot_used[i].store(true, std::memory_order_release);
    if (g_slot_high.load() < i + 1) g_slot_high.store(i + 1, std::memory_order_release);
    if (g_subscribers++ == 0) {
      struct sigaction sa;
      std::memset(&sa, 0, sizeof sa);
      sa.sa_handler = OnWinch;
      sa.sa_flags = SA_RESTART;
      sigemptyset(&sa.sa_mask);
      ::sigaction(SIGWINCH, &sa, &g_previous);
    }
    return std::unique_ptr<WinchSubscription>(new WinchSubscription(i, fd));
  }
  return nullptr;
}

WinchSubscription::~WinchSubscription() {
  std::lock_guard lk(g_mu);
  g_slot_used[slot_].store(false, std::memory_order_release);
  if (--g_subscribers == 0) ::sigaction(SIGWINCH, &g_previous, nullptr);
}

void WinchSubscription::Drain() { DrainFd(fd_); }

}  // namespace common
