// Knock requests sent at a fixed rate from many addresses, as a stranger's
// machines would: each connection binds a source address of its own, sends
// one whole request as soon as it is up, half-closes and is held open (its
// reply left unread) until `hold` newer ones of its thread are open, then
// reset. The rate is fixed, so the load is the same on every machine; a
// machine that cannot keep up sends as fast as it can, and the count sent
// says so. The threads run at the lowest priority: a stranger's machines are
// not the daemon's.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace e2e {

// A socket address from an IPv4 or IPv6 text; 0 when the text is neither.
inline socklen_t Address(const std::string& ip, int port, sockaddr_storage* ss) {
  *ss = {};
  auto* a4 = reinterpret_cast<sockaddr_in*>(ss);
  if (::inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    return sizeof(sockaddr_in);
  }
  auto* a6 = reinterpret_cast<sockaddr_in6*>(ss);
  if (::inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) != 1) return 0;
  a6->sin6_family = AF_INET6;
  a6->sin6_port = htons(static_cast<uint16_t>(port));
  return sizeof(sockaddr_in6);
}

class FixedRateKnocks {
 public:
  // Connection n comes from `from(n)` and sends `request(n)`. Both run on
  // the flood's threads: they must be safe to call at once for distinct n.
  FixedRateKnocks(std::function<std::string(uint64_t)> from,
                  std::function<std::string(uint64_t)> request, std::string to, int port,
                  int per_second, size_t hold)
      : from_(std::move(from)), request_(std::move(request)), to_(std::move(to)), port_(port) {
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < kThreads; ++t) {
      threads_.emplace_back([this, t, start, per_second, hold](std::stop_token st) {
        Run(st, t, start, per_second, hold / kThreads + 1);
      });
    }
  }
  ~FixedRateKnocks() { Stop(); }
  void Stop() {
    for (auto& t : threads_) t.request_stop();
    threads_.clear();
  }
  // Requests sent in full so far.
  uint64_t sent() const { return sent_.load(); }

 private:
  static constexpr int kThreads = 4;

  void Run(std::stop_token st, int t, std::chrono::steady_clock::time_point start, int per_second,
           size_t hold) {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return;
    sockaddr_storage dst;
    const socklen_t dst_len = Address(to_, port_, &dst);
    const linger reset{1, 0};                     // closed with a reset: no TIME_WAIT left behind
    std::deque<int> held;                         // connections opened, oldest first
    std::unordered_map<int, std::string> unsent;  // their requests, until sent
    // Connection k of thread t is due at start + k * gap.
    const auto gap = std::chrono::nanoseconds(1'000'000'000LL * kThreads / per_second);
    uint64_t k = 0;
    epoll_event events[64];
    while (!st.stop_requested()) {
      const auto due = start + gap * static_cast<int64_t>(k);
      const auto now = std::chrono::steady_clock::now();
      // Sends what has come up, waiting for it until the next one is due
      // (not at all when behind schedule).
      const int ms =
          now < due ? static_cast<int>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count())
                    : 0;
      const int ready = ::epoll_wait(ep, events, 64, ms);
      for (int i = 0; i < ready; ++i) SendTo(ep, events[i].data.fd, unsent);
      if (std::chrono::steady_clock::now() < due) continue;
      const uint64_t n = static_cast<uint64_t>(t) + static_cast<uint64_t>(kThreads) * k++;
      sockaddr_storage src;
      const socklen_t src_len = Address(from_(n), 0, &src);
      if (src_len == 0) continue;
      const int fd = ::socket(src.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&src), src_len) != 0 ||
          (::connect(fd, reinterpret_cast<sockaddr*>(&dst), dst_len) != 0 &&
           errno != EINPROGRESS)) {
        ::close(fd);
        continue;
      }
      unsent[fd] = request_(n);
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ev.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      held.push_back(fd);
      if (held.size() > hold) {
        unsent.erase(held.front());
        ::close(held.front());  // also leaves the epoll set
        held.pop_front();
      }
    }
    for (int fd : held) ::close(fd);
    ::close(ep);
  }

  // Sends a connection's request once it is up.
  void SendTo(int ep, int fd, std::unordered_map<int, std::string>& unsent) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    auto it = unsent.find(fd);
    if (it == unsent.end()) return;
    const std::string req = std::move(it->second);
    unsent.erase(it);
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return;
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      ::shutdown(fd, SHUT_WR);
      ++sent_;
    }
  }

  const std::function<std::string(uint64_t)> from_;
  const std::function<std::string(uint64_t)> request_;
  const std::string to_;
  const int port_;
  std::atomic<uint64_t> sent_{0};
  std::vector<std::jthread> threads_;  // last: stopped before the rest goes
};

}  // namespace e2e
