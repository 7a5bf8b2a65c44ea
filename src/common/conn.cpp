/*
 * Wraps TCP and local stream sockets for the daemon: Conn does blocking sends and reads that wait
 * in poll against an optional read deadline, Listener accepts connections, and Dial and SocketPair
 * create new ones. A Conn may hold an eventfd; Poke makes it readable so a blocked poll wakes when
 * the deadline changes or the socket is shut down. Every public Conn call is bracketed by BeginOp
 * and EndOp, which count calls in progress so that Close can wait for them before closing
 * descriptors. Listener keeps the same kind of count for Accept. Failures carry Go-style texts
 * with codes such as kClosed, kTimeout, kEndOfStream and kReset.
 */
#include "common/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace common {
namespace {

// Texts follow the Go runtime's, so log lines read the same as the daemon's
// other messages ("i/o timeout", "EOF", "use of closed network connection").
constexpr const char* kClosedText = "use of closed network connection";

// Without a wake eventfd a blocked reader re-checks its deadline this often.
constexpr int kPollSliceMs = 100;

// Returned by every operation that starts after Close, or that finds shut_ set after Shutdown or
// Close, with the code kClosed.
Error ClosedError() { return Error(kClosedText, ErrorCode::kClosed); }

// These errno values are reported with ErrorCode::kReset, so callers can tell a vanished peer from
// other socket failures.
bool IsResetErrno(int err) {
  // ETIMEDOUT here comes from keepalive or retransmission giving up: the
  // connection is gone, which is not the same as our own read deadline.
  return err == ECONNRESET || err == EPIPE || err == ECONNABORTED || err == ETIMEDOUT;
}

// Adds one to the eventfd counter, which makes it readable and ends any poll that includes it;
// with no wake descriptor (-1) this does nothing.
void Poke(int wake_fd) {
  if (wake_fd < 0) return;
  uint64_t one = 1;
  // A full counter already guarantees a wake-up, so a failed write is fine.
  [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
}

// One read of a non-semaphore eventfd returns the counter and resets it to zero, so later polls
// block again; the descriptor is non-blocking, so an empty counter just fails with EAGAIN.
void Drain(int wake_fd) {
  uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(wake_fd, &v, sizeof v);
}

// Milliseconds until `deadline`, rounded up so that a poll never returns just
// before the deadline and spins.
int MillisUntil(Deadline deadline, Deadline now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
  if (ns <= 0) return 0;
  // Rounds up to whole milliseconds: with 1.2 ms left, (1,200,000 + 999,999) / 1,000,000 = 2, so
  // poll waits past the deadline instead of waking at 1 ms and looping.
  long long ms = (ns + 999'999) / 1'000'000;
  // poll takes an int, so a very distant deadline is capped at INT_MAX milliseconds and then
  // re-checked when that wait ends.
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

std::string IPText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return buf;
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
      return buf;
    }
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    std::string ip = buf;
    // A scoped address gets "%" plus the interface name, for example "fe80::1%eth0"; when the
    // index has no name the number is used instead, for example "fe80::1%3".
    if (a->sin6_scope_id != 0) {
      // Appended piece by piece: GCC 12 warns (-Wrestrict, -Warray-bounds)
      // on a temporary built from "%" + std::string.
      char ifname[IF_NAMESIZE] = {};
      ip.push_back('%');
      if (::if_indextoname(a->sin6_scope_id, ifname) != nullptr) {
        ip.append(ifname);
      } else {
        ip.append(std::to_string(a->sin6_scope_id));
      }
    }
    return ip;
  }
  return "";
}

uint16_t PortOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  }
  // Families other than IPv4 and IPv6 have no port here and give 0.
  return 0;
}

std::string JoinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Parses a decimal port 0..65535.
bool ParsePort(const std::string& s, uint16_t* out) {
  // Limiting the text to five digits keeps v from overflowing before the range check. "", "+1" and
  // "65536" are refused, and "00022" is accepted as 22.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

// Runs a function when the scope ends.
template <typename F>
class Defer {
 public:
  // Its destructor runs f_ on every return path; callers use it to pair BeginOp with EndOp and to
  // undo SO_RCVLOWAT.
  explicit Defer(F f) : f_(std::move(f)) {}
  ~Defer() { f_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F f_;
};

}  // namespace

std::string FormatSockaddr(const sockaddr_storage& ss, socklen_t len) {
  // Gives "" for an empty address or a family other than IPv4 and IPv6, so connections from
  // SocketPair (AF_UNIX) have empty remote and local addresses.
  if (len == 0) return "";
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return "";
  return JoinHostPort(IPText(ss), PortOf(ss));
}

// ---------------------------------------------------------------------------
// Conn

Conn::Conn(int fd, bool wakeable, const sockaddr_storage* peer, socklen_t peer_len)
    : fd_(fd), wake_fd_(wakeable ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1) {
  // Writes rely on blocking sends; reads never block outside poll.
  int fl = ::fcntl(fd_, F_GETFL);
  // Sockets from Dial and Listen are created non-blocking, so the flag is cleared here and send
  // can block until all of its data is queued.
  if (fl >= 0 && (fl & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // The peer address that Accept captured is used when given; otherwise getpeername is asked, and
  // if that fails len 0 leaves the remote address and IP empty.
  if (peer != nullptr && peer_len > 0 && peer_len <= sizeof ss) {
    ss = *peer;
    len = peer_len;
  } else if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    len = 0;
  }
  if (len > 0) {
    remote_addr_ = FormatSockaddr(ss, len);
    // remote_ip_ is filled only when the full address could be formatted, so the two are either
    // both set or both empty.
    if (!remote_addr_.empty()) remote_ip_ = IPText(ss);
  }
  // The storage is reset before getsockname, so nothing is left over from the peer address.
  ss = {};
  len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    local_addr_ = FormatSockaddr(ss, len);
  }
}

Conn::~Conn() { Close(); }

// Holding ops_mu_ makes the closed_ check and the increment atomic with respect to Close, so once
// Close has set closed_ no new call can start and ops_ can only fall.
bool Conn::BeginOp() {
  std::lock_guard lk(ops_mu_);
  if (closed_.load()) return false;
  ops_++;
  return true;
}

void Conn::EndOp() {
  std::lock_guard lk(ops_mu_);
  // The last call to finish wakes Close, which is waiting for ops_ to reach zero before it closes
  // the descriptors.
  if (--ops_ == 0) ops_cv_.notify_all();
}

Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  if (!BeginOp()) return Fail(ClosedError());
  Defer end([this] { EndOp(); });
  // An empty buffer succeeds with 0 without touching the socket; otherwise one ReadOnce returns at
  // least one byte, but possibly fewer than the buffer holds.
  if (buf.empty()) return size_t{0};
  return ReadOnce(buf);
}

Result<int> Conn::ReadPollTimeout() const {
  std::optional<Deadline> deadline;
  {
    std::lock_guard lk(deadline_mu_);
    // The deadline is copied under its mutex so that setters on other threads can change it at any
    // time; they Poke the wake descriptor so a waiting reader comes back here.
    deadline = read_deadline_;
  }
  // -1 tells poll to wait without limit; a deadline that has already passed is reported as "i/o
  // timeout" with kTimeout before any wait starts.
  if (!deadline) return -1;
  auto now = std::chrono::steady_clock::now();
  if (now >= *deadline) return Fail("i/o timeout", ErrorCode::kTimeout);
  return MillisUntil(*deadline, now);
}

Result<size_t> Conn::ReadOnce(std::span<uint8_t> buf, int flags) {
  // Bytes already waiting are taken at once; poll only when the read would
  // block (it also watches the wake descriptor and the deadline).
  bool try_first = true;
  for (;;) {
    if (shut_.load()) return Fail(ClosedError());
    auto poll_timeout = ReadPollTimeout();
    if (!poll_timeout) return Fail(poll_timeout.error());
    int timeout_ms = *poll_timeout;
    // Only the first pass reads before polling. Later passes poll first, so a reader that found
    // nothing does not spin on recv.
    if (try_first) {
      try_first = false;
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT | flags);
      if (n > 0) return static_cast<size_t>(n);
      // shutdown(SHUT_RDWR) makes recv return 0, so shut_ is checked before the n == 0 test to
      // report a local Shutdown or Close as closed and not as the peer's EOF.
      if (shut_.load()) return Fail(ClosedError());
      if (n == 0) return Fail("EOF", ErrorCode::kEndOfStream);
      int err = errno;
      if (IsResetErrno(err)) return Fail("read: " + SysErrorText(err), ErrorCode::kReset);
      if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
        return Fail("read: " + SysErrorText(err));
      }
    }
    // Without a wake descriptor nothing can interrupt poll, so it waits at most 100 ms at a time:
    // with no deadline the wait is 100, and with 30 ms left it is 30. Deadline changes and
    // Shutdown are therefore seen within one slice.
    if (wake_fd_ < 0)
      timeout_ms = timeout_ms < 0 ? kPollSliceMs : std::min(timeout_ms, kPollSliceMs);

    pollfd pfds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // When there is no wake descriptor only the first pollfd is passed, so the -1 entry is never
    // examined.
    int r = ::poll(pfds, wake_fd_ >= 0 ? 2 : 1, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail("read: " + SysErrorText(errno));
    }
    // The wake counter must be drained here; otherwise it stays readable and every later poll
    // returns at once.
    if (wake_fd_ >= 0 && (pfds[1].revents & POLLIN)) Drain(wake_fd_);
    if (pfds[0].revents == 0) continue;  // deadline, deadline change or wake: re-check

    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT | flags);
    if (n > 0) return static_cast<size_t>(n);
    if (shut_.load()) return Fail(ClosedError());
    if (n == 0) return Fail("EOF", ErrorCode::kEndOfStream);
    int err = errno;
    // Readiness that turns out to be empty (another reader took the bytes, or a signal interrupted
    // recv) goes back to polling.
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
    if (IsResetErrno(err)) return Fail("read: " + SysErrorText(err), ErrorCode::kReset);
    return Fail("read: " + SysErrorText(err));
  }
}

Status Conn::WaitForInput() {
  if (!BeginOp()) return Fail(ClosedError());
  Defer end([this] { EndOp(); });
  uint8_t probe = 0;
  // MSG_PEEK leaves the byte queued: the call returns once at least one byte can be read, and
  // reports EOF, reset and timeout exactly as ReadOnce does, without consuming anything.
  auto n = ReadOnce(std::span<uint8_t>(&probe, 1), MSG_PEEK);
  if (!n) return Fail(n.error());
  return {};
}

Status Conn::WaitForInputBytes(size_t n) {
  if (!BeginOp()) return Fail(ClosedError());
  Defer end([this] { EndOp(); });
  // Zero bytes are always available, so this succeeds at once without changing the socket.
  if (n == 0) return {};
  const int mark = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
  // SO_RCVLOWAT asks the kernel not to report the socket readable until n bytes are queued; the
  // Defer below sets it back to 1 on every way out.
  const bool marked = ::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0;
  Defer unmark([this, marked] {
    if (!marked) return;
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  });
  // Without the mark (or where the kernel wakes early: memory pressure, a
  // small receive window, sockets other than TCP) the wait re-checks in
  // slices instead of spinning.
  bool slices = !marked || wake_fd_ < 0;
  auto waiting = [this]() -> size_t {
    int avail = 0;
    // FIONREAD gives the number of queued bytes; if the ioctl fails the count is treated as 0, so
    // the wait goes on until the deadline or the end of the stream.
    if (::ioctl(fd_, FIONREAD, &avail) != 0 || avail < 0) return 0;
    return static_cast<size_t>(avail);
  };
  for (;;) {
    if (shut_.load()) return Fail(ClosedError());
    if (waiting() >= n) return {};
    auto poll_timeout = ReadPollTimeout();
    if (!poll_timeout) return Fail(poll_timeout.error());
    int timeout_ms = *poll_timeout;
    if (slices) timeout_ms = timeout_ms < 0 ? kPollSliceMs : std::min(timeout_ms, kPollSliceMs);
    // In slice mode only POLLRDHUP is asked for (poll always reports hang-up and errors as well),
    // so a socket that holds fewer than n bytes does not wake poll again and again; the byte count
    // is checked after each slice instead.
    pollfd pfds[2] = {{fd_, static_cast<short>(slices ? POLLRDHUP : POLLIN | POLLRDHUP), 0},
                      {wake_fd_, POLLIN, 0}};
    int r = ::poll(pfds, wake_fd_ >= 0 ? 2 : 1, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail("read: " + SysErrorText(errno));
    }
    if (wake_fd_ >= 0 && (pfds[1].revents & POLLIN)) Drain(wake_fd_);
    const short ev = pfds[0].revents;
    if (ev == 0) continue;  // deadline, deadline change, wake or slice: re-check
    if (shut_.load()) return Fail(ClosedError());
    if (waiting() >= n) return {};
    // The peer has hung up or the socket has failed. A peeked byte means the stream ended with
    // only part of the n bytes present, for example 3 of 8, which is "unexpected EOF"; no byte
    // means a plain "EOF".
    if (ev & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
      // The stream has ended (or broken) short of n bytes.
      uint8_t probe = 0;
      ssize_t got = ::recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got > 0) return Fail("unexpected EOF", ErrorCode::kEndOfStream);
      if (got == 0) return Fail("EOF", ErrorCode::kEndOfStream);
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
      if (IsResetErrno(err)) return Fail("read: " + SysErrorText(err), ErrorCode::kReset);
      return Fail("read: " + SysErrorText(err));
    }
    slices = true;  // readable short of the mark: the kernel does not keep it here
  }
}

// Never waits and ignores the read deadline. A result of 0 means nothing is queued right now,
// which is different from the EOF error returned when the peer has closed.
Result<size_t> Conn::RecvAvailable(std::span<uint8_t> buf, int flags) {
  if (!BeginOp()) return Fail(ClosedError());
  Defer end([this] { EndOp(); });
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (shut_.load()) return Fail(ClosedError());
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), flags | MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail("EOF", ErrorCode::kEndOfStream);
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return size_t{0};
    if (IsResetErrno(err)) return Fail("read: " + SysErrorText(err), ErrorCode::kReset);
    return Fail("read: " + SysErrorText(err));
  }
}

Result<size_t> Conn::PeekAvailable(std::span<uint8_t> buf) { return RecvAvailable(buf, MSG_PEEK); }

Result<size_t> Conn::ReadAvailable(std::span<uint8_t> buf) { return RecvAvailable(buf, 0); }

Status Conn::ReadFull(std::span<uint8_t> buf) {
  size_t off = 0;
  while (off < buf.size()) {
    // Each Read may return only part of what is asked for, so the loop continues from off. For
    // example, with 10 bytes requested, 4 read and then EOF, the result is "unexpected EOF"; with
    // EOF before any byte it is a plain "EOF".
    auto n = Read(buf.subspan(off));
    if (!n) {
      // A stream that ends inside the requested bytes is a truncated message,
      // not a clean end (Go's io.ErrUnexpectedEOF); the code stays end of stream.
      if (off > 0 && n.error().Code() == ErrorCode::kEndOfStream) {
        return Fail("unexpected EOF", ErrorCode::kEndOfStream);
      }
      return Fail(n.error());
    }
    off += *n;
  }
  return {};
}

Status Conn::Write(std::span<const uint8_t> data) {
  if (!BeginOp()) return Fail(ClosedError());
  Defer end([this] { EndOp(); });
  size_t off = 0;
  while (off < data.size()) {
    if (shut_.load()) return Fail(ClosedError());
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE, reported as kReset, instead of
    // raising SIGPIPE. A partial send continues from off.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    // If the send would block, the loop waits for writability in 100 ms slices and re-checks shut_
    // on each pass, so Shutdown stops a stalled writer within one slice. Writes have no deadline.
    if (err == EAGAIN || err == EWOULDBLOCK) {
      pollfd pfds[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(pfds, wake_fd_ >= 0 ? 2 : 1, kPollSliceMs) > 0 && wake_fd_ >= 0 &&
          (pfds[1].revents & POLLIN)) {
        Drain(wake_fd_);
      }
      continue;
    }
    // After Shutdown or Close, a send fails because of the local shutdown; that failure is
    // reported as closed and not as a reset by the peer.
    if (shut_.load()) return Fail(ClosedError());
    if (IsResetErrno(err)) return Fail("write: " + SysErrorText(err), ErrorCode::kReset);
    return Fail("write: " + SysErrorText(err));
  }
  return {};
}

Status Conn::Write(std::string_view data) {
  return Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

void Conn::SetReadDeadline(std::optional<Deadline> deadline) {
  // Does nothing after Close. nullopt removes the deadline; the Poke makes a blocked reader
  // recompute its poll timeout at once.
  if (!BeginOp()) return;
  {
    std::lock_guard lk(deadline_mu_);
    read_deadline_ = deadline;
  }
  Poke(wake_fd_);
  EndOp();
}

std::optional<Deadline> Conn::ReadDeadline() const {
  std::lock_guard lk(deadline_mu_);
  return read_deadline_;
}

bool Conn::ReplaceReadDeadline(std::optional<Deadline> expected, std::optional<Deadline> desired) {
  // Works as compare-and-set: the deadline changes only if it still equals expected, and the
  // result is false when another thread has set a different one. It reports true after Close,
  // because reads fail whatever the deadline is.
  if (!BeginOp()) return true;  // closed: reads fail whatever the deadline
  bool replaced = false;
  {
    std::lock_guard lk(deadline_mu_);
    if (read_deadline_ == expected) {
      read_deadline_ = desired;
      replaced = true;
    }
  }
  if (replaced) Poke(wake_fd_);
  EndOp();
  return replaced;
}

void Conn::SetReadTimeout(std::chrono::nanoseconds d) {
  // The timeout counts from now on the steady clock; it is a one-time deadline and is not renewed
  // by later reads.
  SetReadDeadline(std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

Status Conn::CloseWrite() {
  if (!BeginOp()) return Fail(ClosedError());
  Defer end([this] { EndOp(); });
  // Half-close: the peer sees EOF, but this side can still read its replies.
  if (::shutdown(fd_, SHUT_WR) != 0) return Fail("shutdown: " + SysErrorText(errno));
  return {};
}

void Conn::Shutdown() {
  if (!BeginOp()) return;  // Close() has shut the socket down already
  // The exchange makes sure the socket is shut down only once. The descriptor stays open until
  // Close, so calls still in progress never use a closed descriptor number.
  if (!shut_.exchange(true)) {
    ::shutdown(fd_, SHUT_RDWR);
    Poke(wake_fd_);
  }
  EndOp();
}

void Conn::Close() {
  {
    std::lock_guard lk(ops_mu_);
    // closed_ is set under ops_mu_, so BeginOp cannot slip in between the check and the store; a
    // second Close returns at once.
    if (closed_.load()) return;
    closed_.store(true);
  }
  if (!shut_.exchange(true)) {
    ::shutdown(fd_, SHUT_RDWR);
    Poke(wake_fd_);
  }
  {
    // Calls in progress see shut_ and return; only then may the number go.
    std::unique_lock lk(ops_mu_);
    // Shutting the socket down and poking the wake descriptor make blocked reads and writes
    // return. Only once ops_ reaches zero can the descriptors be closed without any call using a
    // number the process may already have reused.
    ops_cv_.wait(lk, [this] { return ops_ == 0; });
  }
  ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Status Conn::SetNoDelay(bool on) {
  if (!BeginOp()) return Fail(ClosedError());
  Defer end([this] { EndOp(); });
  int v = on ? 1 : 0;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
    return Fail("setsockopt: " + SysErrorText(errno));
  }
  return {};
}

Status Conn::SetKeepAlive(bool on, std::chrono::seconds period) {
  if (!BeginOp()) return Fail(ClosedError());
  Defer end([this] { EndOp(); });
  int v = on ? 1 : 0;
  if (::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v) != 0) {
    return Fail("setsockopt: " + SysErrorText(errno));
  }
  if (!on) return {};
  long long secs = period.count();
  // One period serves as both the idle time and the probe interval; it is clamped to between 1 and
  // INT_MAX seconds, so a period of 0 gives 1 second. The probe count keeps the kernel's default.
  int p = secs < 1 ? 1 : (secs > INT_MAX ? INT_MAX : static_cast<int>(secs));
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &p, sizeof p) != 0 ||
      ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &p, sizeof p) != 0) {
    return Fail("setsockopt: " + SysErrorText(errno));
  }
  return {};
}

// These return strings fixed in the constructor; they do not change after Close.
std::string Conn::RemoteAddr() const { return remote_addr_; }
std::string Conn::LocalAddr() const { return local_addr_; }
std::string Conn::RemoteIP() const { return remote_ip_; }

// ---------------------------------------------------------------------------
// Listener

Listener::Listener(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // If getsockname fails, addr_ stays empty and port_ keeps its initial value.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    addr_ = FormatSockaddr(ss, len);
    port_ = PortOf(ss);
    // A dual-stack wildcard socket is shown as Go shows it.
    if (ss.ss_family == AF_INET6 &&
        IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr)) {
      addr_ = "[::]:" + std::to_string(port_);
    }
  }
}

Result<ListenAddress> ParseListenAddress(const std::string& addr) {
  // The address is split at the last colon: "[::1]:8080" gives host "::1" and port 8080, ":22"
  // gives host "" and port 22, and the unbracketed "::1:22" is refused with "too many colons".
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail("missing port in address");
  ListenAddress out;
  out.host = addr.substr(0, colon);
  if (!ParsePort(addr.substr(colon + 1), &out.port)) return Fail("invalid port");
  std::string& host = out.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Fail("too many colons in address");
  }
  return out;
}

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& addr) {
  const std::string prefix = "listen tcp " + addr + ": ";
  auto parsed = ParseListenAddress(addr);
  if (!parsed) return Fail(prefix + parsed.error().Text());
  const std::string& host = parsed->host;
  const uint16_t port = parsed->port;

  sockaddr_storage ss{};
  socklen_t len = 0;
  bool dual_stack = false;
  // An empty host or "::" listens on the IPv6 wildcard with IPV6_V6ONLY turned off, so one socket
  // takes both IPv6 and IPv4 clients.
  if (host.empty() || host == "::") {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    a6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    dual_stack = true;
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
      return Fail(prefix + "lookup " + host + ": " + ::gai_strerror(rc));
    }
    // Only the first address the lookup returns is used; the port is then written into it by
    // family.
    std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
    len = res->ai_addrlen;
    ::freeaddrinfo(res);
    if (ss.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(port);
    } else if (ss.ss_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(port);
    } else {
      return Fail(prefix + "unsupported address family");
    }
  }

  // The listening socket is non-blocking, so accept4 after a readiness that turns out to be empty
  // fails with EAGAIN instead of hanging.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && dual_stack && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    // A host without IPv6 still serves IPv4 on the wildcard address.
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    ss = {};
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    a4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    dual_stack = false;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) return Fail(prefix + "socket: " + SysErrorText(errno));
  // errno is saved before close, which could overwrite it.
  auto fail = [&](const char* op) {
    int err = errno;
    ::close(fd);
    return Fail(prefix + op + ": " + SysErrorText(err));
  };
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("setsockopt");
  if (dual_stack) {
    int zero = 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
      return fail("setsockopt");
    }
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind");
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen");
  // The wake eventfd lets Close end every Accept that is blocked in poll.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail("eventfd");
  return std::unique_ptr<Listener>(new Listener(fd, wake));
}

Listener::~Listener() { Close(); }

Result<std::unique_ptr<Conn>> Listener::Accept(bool wakeable) {
  {
    std::lock_guard lk(ops_mu_);
    if (closed_.load()) return Fail(ClosedError());
    // accepting_ counts the Accept calls in progress so that Close waits for them before it closes
    // the descriptors.
    accepting_++;
  }
  Defer end([this] {
    std::lock_guard lk(ops_mu_);
    if (--accepting_ == 0) ops_cv_.notify_all();
  });
  for (;;) {
    if (closed_.load()) return Fail(ClosedError());
    pollfd pfds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Waits without a time limit; only a new connection or the wake descriptor ends the wait.
    int r = ::poll(pfds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail("accept tcp " + addr_ + ": poll: " + SysErrorText(errno));
    }
    // The wake counter is left set so that every concurrent Accept sees it.
    if (pfds[1].revents & POLLIN) return Fail(ClosedError());
    if (pfds[0].revents == 0) continue;
    // The peer's address comes with the connection: read later, it would be
    // gone for a peer that has already reset.
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (c >= 0) {
      // If allocation fails, the accepted descriptor is closed here, so it is not leaked.
      try {
        return std::make_unique<Conn>(c, wakeable, &peer, peer_len);
      } catch (const std::bad_alloc&) {
        ::close(c);
        return Fail("accept tcp " + addr_ + ": out of memory");
      }
    }
    int err = errno;
    // The peer may have gone between poll and accept; wait for the next one.
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED ||
        err == EPROTO) {
      continue;
    }
    return Fail("accept tcp " + addr_ + ": accept4: " + SysErrorText(err));
  }
}

void Listener::Close() {
  {
    std::lock_guard lk(ops_mu_);
    if (closed_.load()) return;
    closed_.store(true);
  }
  // The counter is never drained, so every concurrent and later Accept sees it readable and
  // returns closed.
  Poke(wake_fd_);
  {
    std::unique_lock lk(ops_mu_);
    ops_cv_.wait(lk, [this] { return accepting_ == 0; });
  }
  ::close(fd_);
  ::close(wake_fd_);
}

uint16_t Listener::Port() const { return port_; }
std::string Listener::Addr() const { return addr_; }

// ---------------------------------------------------------------------------
// Dial and SocketPair

Result<std::unique_ptr<Conn>> Dial(const std::string& host, uint16_t port,
                                   std::chrono::milliseconds timeout, const std::string& local_ip) {
  // One deadline, fixed before the lookup, covers every address tried, so the time spent on failed
  // attempts shortens the time left for the next ones.
  const std::string prefix = "dial tcp " + JoinHostPort(host, port) + ": ";
  auto deadline = std::chrono::steady_clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) return Fail(prefix + "lookup " + host + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
  addrinfo* local = nullptr;
  if (!local_ip.empty()) {
    addrinfo lhints{};
    lhints.ai_family = AF_UNSPEC;
    lhints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST means local_ip must be a literal address and is never looked up; a bad one
    // fails with kInvalid before any connection is tried.
    lhints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    rc = ::getaddrinfo(local_ip.c_str(), nullptr, &lhints, &local);
    if (rc != 0 || local == nullptr) {
      return Fail(prefix + "local address " + local_ip + ": " + ::gai_strerror(rc),
                  ErrorCode::kInvalid);
    }
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> local_guard(local, ::freeaddrinfo);

  Error last("no addresses");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // A local address can only be bound to a socket of its own family, so remote addresses of the
    // other family are skipped.
    if (local != nullptr && local->ai_family != ai->ai_family) {
      last = Error(prefix + "no address of the local address's family");
      continue;
    }
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = Error(prefix + "socket: " + SysErrorText(errno));
      continue;
    }
    if (local != nullptr && ::bind(fd, local->ai_addr, local->ai_addrlen) != 0) {
      last = Error(prefix + "bind " + local_ip + ": " + SysErrorText(errno));
      ::close(fd);
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      // A non-blocking connect in progress is finished by polling for writability until the
      // deadline; SO_ERROR then gives the connect's result, and 0 means success.
      if (err == EINPROGRESS) {
        err = 0;
        for (;;) {
          auto now = std::chrono::steady_clock::now();
          // When the deadline passes, Dial returns a timeout at once, without trying any further
          // addresses.
          if (now >= deadline) {
            ::close(fd);
            return Fail(prefix + "i/o timeout", ErrorCode::kTimeout);
          }
          pollfd p{fd, POLLOUT, 0};
          int r = ::poll(&p, 1, MillisUntil(deadline, now));
          if (r < 0 && errno == EINTR) continue;
          if (r < 0) {
            err = errno;
            break;
          }
          // A poll that ends without an event goes back to check the deadline; MillisUntil's
          // rounding up keeps this from spinning.
          if (r == 0) continue;
          socklen_t elen = sizeof err;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
          break;
        }
      }
    }
    if (err != 0) {
      ::close(fd);
      // A connect that the kernel itself timed out keeps the kTimeout code; other connect errors
      // are generic, and the loop moves on to the next address.
      ErrorCode code = err == ETIMEDOUT ? ErrorCode::kTimeout : ErrorCode::kGeneric;
      last = Error(prefix + "connect: " + SysErrorText(err), code);
      continue;
    }
    return std::make_unique<Conn>(fd);
  }
  // The error from the last failed attempt is returned.
  return Fail(last);
}

Result<std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>> SocketPair() {
  int sv[2];
  // AF_UNIX sockets have no IP address, so FormatSockaddr leaves both ends' addresses empty.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return Fail("socketpair: " + SysErrorText(errno));
  }
  return std::make_pair(std::make_unique<Conn>(sv[0]), std::make_unique<Conn>(sv[1]));
}

}  // namespace common
