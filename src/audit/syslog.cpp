#include "audit/syslog.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>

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
// value (ETIMEDOUT when the deadline passed).
int WaitWritable(int fd, SteadyDeadline deadline) {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, RemainingMs(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ETIMEDOUT;
    return 0;
  }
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
                                                             int send_buffer) {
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
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    if (send_buffer > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      int err = WaitWritable(fd, deadline);
      if (err == 0) {
        socklen_t len = sizeof(err);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc == 0) return std::unique_ptr<SyslogConn>(new SyslogConn(fd, label));
    last_err = errno;
    ::close(fd);
    if (RemainingMs(deadline) == 0) break;
  }
  if (last_err == ETIMEDOUT) {
    return Fail(Sprintf("dial %s: i/o timeout", label.c_str()), common::ErrorCode::kTimeout);
  }
  return Fail(
      Sprintf("dial %s: connect: %s", label.c_str(), common::SysErrorText(last_err).c_str()));
}

SyslogConn::~SyslogConn() {
  if (fd_ >= 0) ::close(fd_);
}

common::Status SyslogConn::Send(std::string_view line, SteadyDeadline deadline) {
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      int err = WaitWritable(fd_, deadline);
      if (err == ETIMEDOUT) {
        return Fail(Sprintf("write %s: i/o timeout", label_.c_str()), common::ErrorCode::kTimeout);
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
