// TCP connections and listeners: the one socket layer of the daemon.
//
// A Conn owns exactly one socket descriptor (opened with SOCK_CLOEXEC) and
// closes it exactly once, in Close() or the destructor. Reads honour an
// optional absolute read deadline implemented with poll(2); writes use
// MSG_NOSIGNAL and write everything or fail. Failures are typed through
// common::ErrorCode: kTimeout (deadline passed; text "i/o timeout"),
// kEndOfStream (peer closed cleanly; "EOF"), kReset (ECONNRESET, EPIPE,
// ECONNABORTED, or ETIMEDOUT from keepalive: the connection is gone), kClosed
// (Shutdown/Close was called; "use of closed network connection"). Callers
// branch on the code, never on the text. As in Go, a read whose deadline has
// passed fails even when bytes are waiting; clearing the deadline makes the
// connection usable again.
//
// Threading: one reader and any number of writers may use a Conn at once;
// concurrent writers must serialise themselves if their bytes must not
// interleave. Shutdown() may be called from any thread and wakes a reader
// blocked in Read(). Close() may also be called from any thread: it shuts the
// socket down, waits until calls in progress on other threads have returned
// (they return promptly once shut down) and only then closes the descriptor,
// so a descriptor number is never reused under a running call. Close() must
// not be called from inside a call on the same Conn.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"
#include "common/syserror.h"

namespace common {

using Deadline = std::chrono::steady_clock::time_point;

class Conn {
 public:
  // Takes ownership of a connected socket descriptor. Without `wakeable`
  // the Conn holds no wake descriptor (one descriptor per connection, for
  // connections read only when an event loop finds them ready); a blocked
  // reader then notices Shutdown and deadline changes within 100 ms.
  // `peer` is the peer's address as accept4 reported it (a peer that has
  // reset since still has its address); without it the socket is asked.
  explicit Conn(int fd, bool wakeable = true, const sockaddr_storage* peer = nullptr,
                socklen_t peer_len = 0);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads at most buf.size() bytes (at least one unless buf is empty),
  // waiting no later than the read deadline. 0 bytes from the peer is an
  // error with kEndOfStream.
  Result<size_t> Read(std::span<uint8_t> buf);
  // Reads what is already waiting, never blocking: 0 when nothing is (and
  // for an empty buf). Fails like Read otherwise; ignores the deadline.
  Result<size_t> ReadAvailable(std::span<uint8_t> buf);
  // Waits, no later than the read deadline, until input is waiting, and
  // leaves it there for the next Read. Fails like Read (end of stream
  // included).
  Status WaitForInput();
  // Waits, no later than the read deadline, until at least n bytes are
  // waiting, and leaves them there. The kernel is asked to wake the reader
  // only then (SO_RCVLOWAT, put back to one byte before returning), so a
  // peer that trickles bytes costs no wake-up per byte. Fails like Read; a
  // stream that ends with fewer bytes fails with kEndOfStream.
  Status WaitForInputBytes(size_t n);
  // Copies what is waiting into buf without taking it, never blocking: 0
  // when nothing is (and for an empty buf). Fails like Read otherwise;
  // ignores the deadline.
  Result<size_t> PeekAvailable(std::span<uint8_t> buf);
  // Reads exactly buf.size() bytes; on error the bytes read so far are lost
  // to the caller, so framed readers buffer instead (see session).
  Status ReadFull(std::span<uint8_t> buf);
  // Writes all of data (looping over partial writes).
  Status Write(std::span<const uint8_t> data);
  Status Write(std::string_view data);

  // Absolute read deadline; nullopt means wait forever. Takes effect for
  // reads already blocked as well as later ones (they re-check it).
  void SetReadDeadline(std::optional<Deadline> deadline);
  // Relative convenience form: now + d.
  void SetReadTimeout(std::chrono::nanoseconds d);
  void ClearReadDeadline() { SetReadDeadline(std::nullopt); }
  std::optional<Deadline> ReadDeadline() const;
  // Sets the deadline to `desired` only while it is still `expected`, so a
  // reader that tightens its deadline for a while and then puts the old one
  // back never undoes a wake-up (a deadline moved to now) from another
  // thread. False only when the deadline was not `expected`.
  bool ReplaceReadDeadline(std::optional<Deadline> expected, std::optional<Deadline> desired);

  // Half-close our sending side (shutdown(SHUT_WR)).
  Status CloseWrite();
  // shutdown(SHUT_RDWR): wakes blocked readers and writers; later calls fail
  // with kClosed. Idempotent; safe from any thread.
  void Shutdown();
  // Shutdown() and close the descriptor. Idempotent.
  void Close();
  bool IsClosed() const { return closed_.load(); }

  Status SetNoDelay(bool on);
  Status SetKeepAlive(bool on, std::chrono::seconds period);

  // Peer and local addresses in Go's host:port form ("127.0.0.1:5000",
  // "[::1]:5000"); IPv4-mapped IPv6 peers are shown as dotted IPv4.
  std::string RemoteAddr() const;
  std::string LocalAddr() const;
  // The peer's IP address text without the port (same rules as above).
  std::string RemoteIP() const;

  // For socket options and poll only; the Conn alone closes it.
  int fd() const { return fd_; }

 private:
  bool BeginOp();  // false once closed; otherwise the caller must EndOp()
  void EndOp();
  // One read, waiting for input as Read does; `flags` go to recv.
  Result<size_t> ReadOnce(std::span<uint8_t> buf, int flags = 0);
  // What is waiting, without waiting for more; `flags` go to recv.
  Result<size_t> RecvAvailable(std::span<uint8_t> buf, int flags);
  // The poll time-out until the read deadline: -1 without one, a timeout
  // error once it has passed.
  Result<int> ReadPollTimeout() const;

  int fd_;                                 // owned socket; closed by Close() once ops_ is 0
  int wake_fd_;                            // eventfd poked on deadline change/Shutdown; -1 if none
  std::atomic<bool> shut_{false};          // Shutdown() has been called
  std::atomic<bool> closed_{false};        // Close() has been called
  mutable std::mutex deadline_mu_;         // guards read_deadline_
  std::optional<Deadline> read_deadline_;  // absolute; nullopt = none
  std::mutex ops_mu_;                      // guards ops_
  std::condition_variable ops_cv_;         // signalled when ops_ drops to 0
  int ops_ = 0;                            // calls in progress that use fd_
  std::string remote_addr_;                // fixed at construction; survives Close
  std::string local_addr_;                 // fixed at construction; survives Close
  std::string remote_ip_;                  // remote_addr_ without the port
};

// "ip:port" of a socket address in Go's form (IPv6 in brackets, IPv4-mapped
// IPv6 as dotted IPv4); empty for other families.
std::string FormatSockaddr(const sockaddr_storage& ss, socklen_t len);

// A listen address split into its parts, as Listener::Listen reads it.
struct ListenAddress {
  std::string host;   // brackets of an IPv6 literal removed; empty: every address
  uint16_t port = 0;  // 0: a port the kernel chooses
};

// Splits Go's listen form ("host:port", ":port", "[v6]:port") without
// resolving the host. Errors are the texts Listen gives after its
// "listen tcp <addr>: " prefix: "missing port in address", "invalid port",
// "too many colons in address".
Result<ListenAddress> ParseListenAddress(const std::string& addr);

// A listening TCP socket. Accept() blocks until a connection arrives or
// Close() is called from another thread (then it fails with kClosed).
class Listener {
 public:
  // addr is Go's form: ":2020" listens on all IPv4 and IPv6 addresses,
  // "127.0.0.1:0" on loopback with a kernel-chosen port.
  static Result<std::unique_ptr<Listener>> Listen(const std::string& addr);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // `wakeable` as for Conn's constructor.
  Result<std::unique_ptr<Conn>> Accept(bool wakeable = true);
  // Wakes a blocked Accept(), waits for it to return and closes the socket
  // (the port is free afterwards); idempotent; safe from any thread.
  void Close();
  uint16_t Port() const;
  std::string Addr() const;  // "[::]:2020", "127.0.0.1:40000"

 private:
  Listener(int fd, int wake_fd);
  int fd_;                           // owned listening socket (non-blocking)
  int wake_fd_;                      // eventfd that Close() signals
  std::atomic<bool> closed_{false};  // Close() has been called
  std::mutex ops_mu_;                // guards accepting_
  std::condition_variable ops_cv_;   // signalled when accepting_ drops to 0
  int accepting_ = 0;                // Accept() calls in progress
  std::string addr_;                 // bound address text, fixed after Listen
  uint16_t port_ = 0;                // bound port
};

// Connects to host:port with a time-out (used by the client and tests).
// `local_ip`, when not empty, is the numeric address to connect from.
Result<std::unique_ptr<Conn>> Dial(const std::string& host, uint16_t port,
                                   std::chrono::milliseconds timeout,
                                   const std::string& local_ip = "");

// Makes a connected pair of stream sockets (tests of framed protocols).
Result<std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>> SocketPair();

}  // namespace common
