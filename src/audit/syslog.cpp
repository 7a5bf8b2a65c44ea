#include "audit/syslog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>

#include "common/gofmt.h"
#include "common/spawn.h"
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

common::Result<SyslogTarget> SyslogTarget::Parse(const std::string& network,
                                                 const std::string& address) {
  SyslogTarget t;
  t.network = network;
  t.address = address;
  t.family = AF_UNSPEC;
  if (network == "udp" || network == "udp4" || network == "udp6") {
    t.socktype = SOCK_DGRAM;
  } else if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    t.socktype = SOCK_STREAM;
  } else {
    return Fail(Sprintf("dial %s: unknown network %s", network.c_str(), network.c_str()));
  }
  if (network.back() == '4') t.family = AF_INET;
  if (network.back() == '6') t.family = AF_INET6;
  if (!SplitHostPort(address, t.host, t.port)) {
    return Fail(
        Sprintf("dial %s: address %s: missing port in address", network.c_str(), address.c_str()));
  }
  return t;
}

namespace {

using AddrList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// The most a lookup's answer may hold; a real one is a few lines.
constexpr size_t kMaxLookupOutput = 64 * 1024;

// The resolver settings of the daemon's environment, which getaddrinfo
// would honour in-process, passed on to the lookup program.
std::vector<std::string> ResolverEnvironment() {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  for (const char* name : {"RES_OPTIONS", "LOCALDOMAIN", "HOSTALIASES"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

// True for an IPv4-mapped IPv6 address ("::ffff:192.0.2.1").
bool IsV4Mapped(const std::string& addr) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, addr.c_str(), &a) == 1 && IN6_IS_ADDR_V4MAPPED(&a);
}

// Looks a host name up in a child process and returns the addresses it
// printed, in its order.
//
// The child is getent, which calls the C library's getaddrinfo with the
// system's resolver and name-service configuration, as a call in this
// process would. Two of its options make it ask as getaddrinfo without flags
// does: -A drops AI_ADDRCONFIG, which returns no address of a family the
// host has no address of besides loopback (so "localhost" would not resolve
// on a host whose only network is loopback), and -i drops the IDN
// conversion. For an IPv6-only lookup getent also sets AI_V4MAPPED, which
// answers a name without IPv6 addresses with IPv4-mapped ones; those are
// dropped, so the answer is what getaddrinfo gives for AF_INET6 alone.
//
// getaddrinfo cannot be interrupted and a thread blocked in it cannot be
// joined; a child process can be killed: at the deadline or at cancel_fd
// the Child's destructor kills and reaps it, so no caller waits for a
// resolver that does not answer. The child also dies with the daemon
// (die_with_parent; this thread owns it until it is reaped), so a daemon
// that crashes or is killed leaves no lookup running behind.
common::Result<std::vector<std::string>> LookUpName(const SyslogTarget& t, SteadyDeadline deadline,
                                                    int cancel_fd) {
  const std::string label = t.Label();
  auto failed = [&](const std::string& why, common::ErrorCode code = common::ErrorCode::kGeneric) {
    return Fail(Sprintf("dial %s: lookup %s: %s", label.c_str(), t.host.c_str(), why.c_str()),
                code);
  };
  const char* db = t.family == AF_INET ? "ahostsv4" : t.family == AF_INET6 ? "ahostsv6" : "ahosts";
  // "--": a host that begins with "-" is a name to look up, not an option.
  // One initializer rather than member assignments: g++ 12 at -O3 warns
  // falsely (-Wrestrict) about assigning a string literal to a member here.
  const common::SpawnOptions so{.program = "getent",
                                .args = {"getent", "-A", "-i", "--", db, t.host},
                                .env = ResolverEnvironment(),
                                .dir = "/",
                                .stderr_mode = common::StdioMode::kNull,
                                .die_with_parent = true};
  auto child = common::Spawn(so);
  if (!child) return failed(child.error().Text());
  std::string out;
  const int fd = (*child)->stdout_fd();
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    const int n = ::poll(p, cancel_fd >= 0 ? 2 : 1, RemainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(common::SysErrorText(errno));
    if (cancel_fd >= 0 && p[1].revents != 0) {
      return failed("operation was canceled", common::ErrorCode::kClosed);
    }
    if (n == 0) return failed("i/o timeout", common::ErrorCode::kTimeout);
    char buf[4096];
    const ssize_t got = ::read(fd, buf, sizeof(buf));
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
    if (out.size() > kMaxLookupOutput) return failed("answer too long");
  }
  // Its output is complete; it ends at once (bounded all the same).
  auto status = (*child)->WaitFor(std::chrono::seconds(1));
  if (!status || !*status) return failed("lookup program did not end");
  if ((*status)->Exited() && (*status)->Code() == 2) return failed("no such host");
  if (!(*status)->Success()) return failed("lookup failed: " + (*status)->String());
  std::vector<std::string> addrs;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    const std::string line = out.substr(start, nl - start);
    start = nl + 1;
    const std::string addr = line.substr(0, line.find_first_of(" \t"));
    if (addr.empty() || std::find(addrs.begin(), addrs.end(), addr) != addrs.end()) continue;
    if (t.family == AF_INET6 && IsV4Mapped(addr)) continue;
    addrs.push_back(addr);
  }
  if (addrs.empty()) return failed("no such host");
  return addrs;
}

// The addresses for a numeric host (or the local system), or nullopt when
// the host is a name.
common::Result<std::optional<AddrList>> NumericHost(const SyslogTarget& t, const std::string& host,
                                                    bool named) {
  addrinfo hints{};
  hints.ai_family = t.family;
  hints.ai_socktype = t.socktype;
  if (!host.empty()) hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* res = nullptr;
  const int gai =
      ::getaddrinfo(host.empty() ? nullptr : host.c_str(), t.port.c_str(), &hints, &res);
  if (gai == 0) return std::optional<AddrList>(AddrList(res, ::freeaddrinfo));
  if (gai == EAI_NONAME && !host.empty() && !named) return std::optional<AddrList>();
  return Fail(
      Sprintf("dial %s: lookup %s: %s", t.Label().c_str(), t.host.c_str(), gai_strerror(gai)));
}

}  // namespace

common::Result<std::vector<SyslogPeer>> ResolveSyslogTarget(const SyslogTarget& target,
                                                            SteadyDeadline deadline,
                                                            int cancel_fd) {
  std::vector<SyslogPeer> peers;
  auto add = [&](const addrinfo* list) {
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
      SyslogPeer peer;
      std::memcpy(&peer.addr, ai->ai_addr, ai->ai_addrlen);
      peer.len = ai->ai_addrlen;
      peer.family = ai->ai_family;
      peer.socktype = ai->ai_socktype;
      peer.protocol = ai->ai_protocol;
      peers.push_back(peer);
    }
  };
  // A numeric host needs no resolver: converted here, at once.
  auto numeric = NumericHost(target, target.host, /*named=*/false);
  if (!numeric) return std::unexpected(numeric.error());
  if (*numeric) {
    add(numeric->value().get());
    return peers;
  }
  auto names = LookUpName(target, deadline, cancel_fd);
  if (!names) return std::unexpected(names.error());
  for (const std::string& addr : *names) {
    auto one = NumericHost(target, addr, /*named=*/true);
    if (one && *one) add(one->value().get());
  }
  if (peers.empty()) {
    return Fail(
        Sprintf("dial %s: lookup %s: no such host", target.Label().c_str(), target.host.c_str()));
  }
  return peers;
}

common::Result<std::unique_ptr<SyslogConn>> SyslogConn::Connect(
    const SyslogTarget& target, const std::vector<SyslogPeer>& peers, SteadyDeadline deadline,
    int send_buffer, int cancel_fd) {
  const std::string label = target.Label();
  int last_err = EADDRNOTAVAIL;
  for (const SyslogPeer& peer : peers) {
    int fd = ConnectOne(peer.family, peer.socktype, peer.protocol,
                        reinterpret_cast<const sockaddr*>(&peer.addr), peer.len, send_buffer,
                        deadline, cancel_fd);
    if (fd >= 0) return std::unique_ptr<SyslogConn>(new SyslogConn(fd, label, peer, send_buffer));
    last_err = errno;
    if (last_err == ECANCELED || RemainingMs(deadline) == 0) break;
  }
  return std::unexpected(DialError(label, last_err));
}

common::Result<std::unique_ptr<SyslogConn>> SyslogConn::Dial(const std::string& network,
                                                             const std::string& address,
                                                             SteadyDeadline deadline,
                                                             int send_buffer, int cancel_fd) {
  auto target = SyslogTarget::Parse(network, address);
  if (!target) return std::unexpected(target.error());
  auto peers = ResolveSyslogTarget(*target, deadline, cancel_fd);
  if (!peers) return std::unexpected(peers.error());
  return Connect(*target, *peers, deadline, send_buffer, cancel_fd);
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

common::Result<std::unique_ptr<SyslogForwarder>> SyslogForwarder::Start(SyslogTarget target,
                                                                        int send_buffer,
                                                                        ForwarderOptions options) {
  std::unique_ptr<SyslogForwarder> f(
      new SyslogForwarder(std::move(target), send_buffer, std::move(options)));
  f->cancel_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (f->cancel_fd_ < 0) {
    return Fail(Sprintf("cannot start the syslog forwarder: eventfd: %s",
                        common::SysErrorText(errno).c_str()));
  }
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
    if (unusable_) return;  // forwarding is off, as the start was told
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
    // A thread waiting out a re-dial back-off or a name lookup would most
    // likely send nothing before the limit either: no reason to keep the
    // stop waiting for it.
    idle_.wait_for(lock, options_.drain_limit, [&] {
      return (queue_.empty() && !busy_) || waiting_to_redial_ || looking_up_ || unusable_;
    });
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

void SyslogForwarder::CountDropped() {
  std::lock_guard lock(mu_);
  dropped_++;
  unreported_++;
}

bool SyslogForwarder::FirstDial(std::stop_token st) {
  // One bound for the lookup and the connect, as for a re-dial.
  const auto deadline = std::chrono::steady_clock::now() + options_.send_timeout;
  {
    std::lock_guard lock(mu_);
    looking_up_ = true;
    idle_.notify_all();
  }
  auto peers = ResolveSyslogTarget(target_, deadline, cancel_fd_);
  {
    std::lock_guard lock(mu_);
    looking_up_ = false;
  }
  auto conn = peers ? SyslogConn::Connect(target_, *peers, deadline, send_buffer_, cancel_fd_)
                    : std::unexpected(peers.error());
  if (st.stop_requested()) return false;
  if (!conn) {
    {
      std::lock_guard lock(mu_);
      unusable_ = true;
      queue_.clear();
      idle_.notify_all();
    }
    if (options_.unusable) options_.unusable(conn.error());
    return false;
  }
  conn_ = std::move(*conn);
  if (options_.connected) options_.connected();
  return true;
}

void SyslogForwarder::Run(std::stop_token st) {
  if (!FirstDial(st)) return;
  using SteadyClock = std::chrono::steady_clock;
  bool connected = true;  // conn_ is the peer's template only while false
  auto connected_at = SteadyClock::now();
  // An outage runs from a failed send to a line sent over a connection
  // that has been up for recovery_period.
  bool in_outage = false;
  uint64_t lost_in_outage = 0;
  bool reconnect_reported = false;  // a failed re-dial was reported in this outage
  auto backoff = options_.retry_min;
  std::optional<common::SteadyTime> redial_at;  // no re-dial before this (real steady time)
  auto next_backoff = [&] {
    redial_at = SteadyClock::now() + backoff;
    backoff = std::min(backoff * 2, options_.retry_max);
  };
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(mu_);
      busy_ = false;
      idle_.notify_all();
      if (!wake_.wait(lock, st, [&] { return !queue_.empty(); })) return;
      if (!connected && redial_at && SteadyClock::now() < *redial_at) {
        waiting_to_redial_ = true;
        idle_.notify_all();
        wake_.wait_until(lock, st, *redial_at, [] { return false; });
        waiting_to_redial_ = false;
        if (st.stop_requested()) return;
      }
      line = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    if (!connected) {
      auto fresh = conn_->Redial(SteadyClock::now() + options_.send_timeout, cancel_fd_);
      if (!fresh) {
        if (st.stop_requested()) return;
        // Once per outage; the drop summaries tell the rest.
        if (!reconnect_reported) {
          options_.report(
              Sprintf("Syslog reconnect failed: %s; retrying after %s, then up to "
                      "every %s, while lines queue\n",
                      fresh.error().Text().c_str(), common::FormatDuration(backoff).c_str(),
                      common::FormatDuration(options_.retry_max).c_str()));
          reconnect_reported = true;
        }
        next_backoff();
        // The line waits for the next connection at the head of the queue.
        std::lock_guard lock(mu_);
        queue_.push_front(std::move(line));
        continue;
      }
      conn_ = std::move(*fresh);
      connected = true;
      connected_at = SteadyClock::now();
    }
    auto sent = conn_->Send(line, SteadyClock::now() + options_.send_timeout, cancel_fd_);
    if (sent) {
      if (in_outage && SteadyClock::now() - connected_at >= options_.recovery_period) {
        options_.report(Sprintf("Syslog forwarding resumed: %llu lines lost in the outage\n",
                                static_cast<unsigned long long>(lost_in_outage)));
        in_outage = false;
        lost_in_outage = 0;
        reconnect_reported = false;
        backoff = options_.retry_min;
        redial_at.reset();
      }
      continue;
    }
    if (st.stop_requested()) return;
    lost_in_outage++;
    if (!in_outage) {
      // The first failure of an outage is reported and re-dialled at once.
      options_.report(Sprintf("Syslog forward failed: %s\n", sent.error().Text().c_str()));
      in_outage = true;
    } else {
      // A connection that failed before it proved itself: the same outage.
      // Counted, not reported (a datagram receiver that is gone, or a
      // collector that accepts and resets, fails like this over and over),
      // and the next re-dial waits out the back-off.
      CountDropped();
      next_backoff();
    }
    // The line is lost. A stream that timed out may hold part of a line, so
    // nothing more goes over it.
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
