#include "audit/syslog.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "common/gofmt.h"
#include "common/syserror.h"

namespace audit {
namespace {

using common::Fail;
using common::Sprintf;

// Milliseconds left until the deadline, for poll(2); 0 once it has passed.
int RemainingMs(SteadyDeadline deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  if (left.count() > INT_MAX) return INT_MAX;
  return static_cast<int>(left.count());
}

// Waits until fd is writable or the deadline passes. Returns 0, or an errno
// value: ETIMEDOUT when the deadline passed, ECANCELED when cancel_fd (when
// >= 0) became readable first.
int WaitWritable(int fd, SteadyDeadline deadline, int cancel_fd) {
  for (;;) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {cancel_fd, POLLIN, 0}};
    int n = ::poll(p, cancel_fd >= 0 ? 2 : 1, RemainingMs(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ETIMEDOUT;
    if (cancel_fd >= 0 && p[1].revents != 0) return ECANCELED;
    return 0;
  }
}

// One non-blocking connect of a new socket, bounded by the deadline and
// cancel_fd. Returns the connected socket, or -1 with errno set.
int ConnectOne(int family, int socktype, int protocol, const sockaddr* addr, socklen_t len,
               int send_buffer, SteadyDeadline deadline, int cancel_fd) {
  int fd = ::socket(family, socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (fd < 0) return -1;
  if (send_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));
  }
  int rc = ::connect(fd, addr, len);
  if (rc != 0 && errno == EINPROGRESS) {
    int err = WaitWritable(fd, deadline, cancel_fd);
    if (err == 0) {
      socklen_t elen = sizeof(err);
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
    }
    rc = err == 0 ? 0 : -1;
    errno = err;
  }
  if (rc == 0) return fd;
  const int err = errno;
  ::close(fd);
  errno = err;
  return -1;
}

common::Error DialError(const std::string& label, int err) {
  if (err == ETIMEDOUT) {
    return common::Error(Sprintf("dial %s: i/o timeout", label.c_str()),
                         common::ErrorCode::kTimeout);
  }
  if (err == ECANCELED) {
    return common::Error(Sprintf("dial %s: operation was canceled", label.c_str()),
                         common::ErrorCode::kClosed);
  }
  return common::Error(
      Sprintf("dial %s: connect: %s", label.c_str(), common::SysErrorText(err).c_str()));
}

// Splits Go's host:port form; the host may be bracketed ("[::1]:514").
bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;  // an IPv6 literal must be bracketed
  }
  return !port.empty();
}

}  // namespace

common::Result<std::unique_ptr<SyslogConn>> SyslogConn::Dial(const std::string& network,
                                                             const std::string& address,
                                                             SteadyDeadline deadline,
                                                             int send_buffer, int cancel_fd) {
  int socktype = 0;
  int family = AF_UNSPEC;
  if (network == "udp" || network == "udp4" || network == "udp6") {
    socktype = SOCK_DGRAM;
  } else if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    socktype = SOCK_STREAM;
  } else {
    return Fail(Sprintf("dial %s: unknown network %s", network.c_str(), network.c_str()));
  }
  if (network.back() == '4') family = AF_INET;
  if (network.back() == '6') family = AF_INET6;

  const std::string label = network + " " + address;
  std::string host, port;
  if (!SplitHostPort(address, host, port)) {
    return Fail(
        Sprintf("dial %s: address %s: missing port in address", network.c_str(), address.c_str()));
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  // An empty host means the local system, as for Go's Dial.
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    return Fail(Sprintf("dial %s: lookup %s: %s", label.c_str(), host.c_str(), gai_strerror(gai)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(res, ::freeaddrinfo);

  int last_err = EADDRNOTAVAIL;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    int fd = ConnectOne(ai->ai_family, ai->ai_socktype, ai->ai_protocol, ai->ai_addr,
                        ai->ai_addrlen, send_buffer, deadline, cancel_fd);
    if (fd >= 0) {
      Peer peer;
      std::memcpy(&peer.addr, ai->ai_addr, ai->ai_addrlen);
      peer.len = ai->ai_addrlen;
      peer.family = ai->ai_family;
      peer.socktype = ai->ai_socktype;
      peer.protocol = ai->ai_protocol;
      return std::unique_ptr<SyslogConn>(new SyslogConn(fd, label, peer, send_buffer));
    }
    last_err = errno;
    if (last_err == ECANCELED || RemainingMs(deadline) == 0) break;
  }
  return std::unexpected(DialError(label, last_err));
}

common::Result<std::unique_ptr<SyslogConn>> SyslogConn::Redial(SteadyDeadline deadline,
                                                               int cancel_fd) const {
  int fd = ConnectOne(peer_.family, peer_.socktype, peer_.protocol,
                      reinterpret_cast<const sockaddr*>(&peer_.addr), peer_.len, send_buffer_,
                      deadline, cancel_fd);
  if (fd < 0) return std::unexpected(DialError(label_, errno));
  return std::unique_ptr<SyslogConn>(new SyslogConn(fd, label_, peer_, send_buffer_));
}

SyslogConn::~SyslogConn() { Disconnect(); }

void SyslogConn::Disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

common::Status SyslogConn::Send(std::string_view line, SteadyDeadline deadline, int cancel_fd) {
  if (fd_ < 0) return Fail(Sprintf("write %s: use of closed network connection", label_.c_str()));
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      int err = WaitWritable(fd_, deadline, cancel_fd);
      if (err == ETIMEDOUT) {
        return Fail(Sprintf("write %s: i/o timeout", label_.c_str()), common::ErrorCode::kTimeout);
      }
      if (err == ECANCELED) {
        return Fail(Sprintf("write %s: operation was canceled", label_.c_str()),
                    common::ErrorCode::kClosed);
      }
      if (err != 0) {
        return Fail(Sprintf("write %s: %s", label_.c_str(), common::SysErrorText(err).c_str()));
      }
      continue;
    }
    return Fail(Sprintf("write %s: %s", label_.c_str(), common::SysErrorText(errno).c_str()));
  }
  return {};
}

// ---- the forwarder ---------------------------------------------------------

common::Result<std::unique_ptr<SyslogForwarder>> SyslogForwarder::Start(
    std::unique_ptr<SyslogConn> conn, ForwarderOptions options) {
  std::unique_ptr<SyslogForwarder> f(new SyslogForwarder(std::move(options)));
  f->cancel_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (f->cancel_fd_ < 0) {
    return Fail(Sprintf("cannot start the syslog forwarder: eventfd: %s",
                        common::SysErrorText(errno).c_str()));
  }
  f->conn_ = std::move(conn);
  SyslogForwarder* raw = f.get();
  auto thread =
      common::StartThread("syslog forwarder", [raw](std::stop_token st) { raw->Run(st); });
  if (!thread) return std::unexpected(thread.error());
  f->thread_ = std::move(*thread);
  return f;
}

SyslogForwarder::~SyslogForwarder() {
  Close();
  if (cancel_fd_ >= 0) ::close(cancel_fd_);
}

common::Clock& SyslogForwarder::clock() const {
  return options_.clock != nullptr ? *options_.clock : common::Clock::Real();
}

void SyslogForwarder::Enqueue(std::string line) {
  std::string summary;
  {
    std::lock_guard lock(mu_);
    if (!closed_ && queue_.size() < options_.queue_capacity) {
      queue_.push_back(std::move(line));
      wake_.notify_one();
      return;
    }
    dropped_++;
    unreported_++;
    const auto now = clock().Now();
    if (closed_ || (last_summary_ && now - *last_summary_ < options_.drop_report_interval)) {
      return;
    }
    last_summary_ = now;
    summary = Sprintf(
        "⚠️  Syslog forward queue full (%zu lines): %llu lines dropped, %llu since the start\n",
        options_.queue_capacity, static_cast<unsigned long long>(unreported_),
        static_cast<unsigned long long>(dropped_));
    unreported_ = 0;
  }
  options_.report(summary);
}

void SyslogForwarder::Close() {
  uint64_t unsent = 0, unreported = 0, dropped = 0;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    // A thread waiting out a re-dial back-off would send nothing before
    // the limit either: no reason to keep the stop waiting for it.
    idle_.wait_for(lock, options_.drain_limit,
                   [&] { return (queue_.empty() && !busy_) || waiting_to_redial_; });
    unsent = queue_.size();
    queue_.clear();
    dropped_ += unsent;
    unreported = unreported_;
    unreported_ = 0;
    dropped = dropped_;
  }
  // The stop request ends the thread's waits for lines and for the
  // back-off; the eventfd cuts a send or connect in progress short. Stop
  // first, so that the thread takes the cut for the stop, not a failure.
  if (thread_.joinable()) {
    thread_.request_stop();
    if (cancel_fd_ >= 0) {
      const uint64_t one = 1;
      (void)!::write(cancel_fd_, &one, sizeof(one));
    }
    thread_.join();
  }
  conn_.reset();
  if (unsent > 0 || unreported > 0) {
    options_.report(
        Sprintf("⚠️  Syslog forwarding stopped: %llu lines not sent at the stop, "
                "%llu dropped since the start\n",
                static_cast<unsigned long long>(unsent), static_cast<unsigned long long>(dropped)));
  }
}

uint64_t SyslogForwarder::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void SyslogForwarder::Run(std::stop_token st) {
  bool connected = true;     // conn_ is the peer's template only while false
  bool last_send_ok = true;  // no failed send since the last one that went out
  auto backoff = options_.retry_min;
  bool backing_off = false;      // a re-dial failed; none before redial_at
  common::SteadyTime redial_at;  // real steady time of the next re-dial
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(mu_);
      busy_ = false;
      idle_.notify_all();
      if (!wake_.wait(lock, st, [&] { return !queue_.empty(); })) return;
      if (!connected && backing_off && std::chrono::steady_clock::now() < redial_at) {
        waiting_to_redial_ = true;
        idle_.notify_all();
        wake_.wait_until(lock, st, redial_at, [] { return false; });
        waiting_to_redial_ = false;
        if (st.stop_requested()) return;
      }
      line = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    if (!connected) {
      // After a failed send, or after the last back-off: one attempt, then
      // a longer wait before the next.
      auto fresh =
          conn_->Redial(std::chrono::steady_clock::now() + options_.send_timeout, cancel_fd_);
      if (!fresh) {
        if (st.stop_requested()) return;
        // Once per outage; the drop summaries tell the rest.
        if (!backing_off) {
          options_.report(
              Sprintf("Syslog reconnect failed: %s; retrying after %s, then up to "
                      "every %s, while lines queue\n",
                      fresh.error().Text().c_str(), common::FormatDuration(backoff).c_str(),
                      common::FormatDuration(options_.retry_max).c_str()));
        }
        backing_off = true;
        redial_at = std::chrono::steady_clock::now() + backoff;
        backoff = std::min(backoff * 2, options_.retry_max);
        // The line waits for the next connection at the head of the queue.
        std::lock_guard lock(mu_);
        queue_.push_front(std::move(line));
        continue;
      }
      conn_ = std::move(*fresh);
      connected = true;
      backing_off = false;
      backoff = options_.retry_min;
    }
    auto sent =
        conn_->Send(line, std::chrono::steady_clock::now() + options_.send_timeout, cancel_fd_);
    if (sent) {
      last_send_ok = true;
      continue;
    }
    if (st.stop_requested()) return;
    // One report per outage: a datagram receiver that is gone fails every
    // other send, and each of those would be a line of its own otherwise.
    // The lines lost later go into the drop summaries.
    if (last_send_ok) {
      options_.report(Sprintf("Syslog forward failed: %s\n", sent.error().Text().c_str()));
    } else {
      std::lock_guard lock(mu_);
      dropped_++;
      unreported_++;
    }
    last_send_ok = false;
    // The line is lost; the next one re-dials the same peer first. A stream
    // that timed out may hold part of a line, so nothing more goes over it.
    conn_->Disconnect();
    connected = false;
  }
}

std::string_view SyslogPriority(std::string_view severity) {
  if (severity == "ERROR") return "<3>";
  if (severity == "WARNING") return "<4>";
  return "<6>";
}

std::string SyslogTime(std::chrono::system_clock::time_point t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return Sprintf("%s %d %02d:%02d:%02d", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min,
                 tm.tm_sec);
}

std::string FormatSyslogLine(std::string_view severity, std::chrono::system_clock::time_point t,
                             std::string_view host, long pid, std::string_view event_type,
                             std::string_view hash, std::string_view prev_hash) {
  const std::string h(hash.substr(0, 8));
  const std::string p(prev_hash.substr(0, 8));
  const std::string pri(SyslogPriority(severity));
  const std::string host_s(host);
  const std::string event(event_type);
  return Sprintf("%s%s %s nirv[%ld]: %s hash=%s prev=%s\n", pri.c_str(), SyslogTime(t).c_str(),
                 host_s.c_str(), pid, event.c_str(), h.c_str(), p.c_str());
}

const std::string& hostname() {
  static std::once_flag once;
  static std::string name;
  std::call_once(once, [] {
    char buf[256] = {};
    if (::gethostname(buf, sizeof(buf) - 1) == 0 && buf[0] != '\0') {
      name = buf;
    } else {
      name = "localhost";
    }
  });
  return name;
}

}  // namespace audit
