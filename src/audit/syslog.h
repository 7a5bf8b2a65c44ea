// Syslog forwarding of the audit logger: the connection to one receiver,
// the thread that sends to it, and the line format.
//
// A SyslogConn owns one connected UDP or TCP socket (SOCK_CLOEXEC, closed
// exactly once by its destructor). Every connect and send is bounded by a
// deadline and can be cut short through a cancel descriptor, so a receiver
// that stops reading or accepting holds up nothing but the thread that
// sends. Not thread-safe: one SyslogForwarder thread uses it.
//
// A SyslogForwarder takes the lines of the audit records from the logger
// into a bounded queue and sends them on a thread of its own, so that no
// name lookup, connect, network send or re-dial happens on the start path
// or under the logger's lock. See the class.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/tasks.h"

namespace audit {

using SteadyDeadline = std::chrono::steady_clock::time_point;

// A receiver's address as configured, checked without any network or
// resolver call.
struct SyslogTarget {
  std::string network;  // "udp", "udp4", "udp6", "tcp", "tcp4" or "tcp6"
  std::string address;  // as given: "host:port", "[v6]:port"
  std::string host;     // without brackets; empty: the local system
  std::string port;
  int family = 0;    // AF_UNSPEC, AF_INET or AF_INET6
  int socktype = 0;  // SOCK_DGRAM or SOCK_STREAM

  // Fails, with Go's texts, on an unknown network or an address without a
  // port.
  static common::Result<SyslogTarget> Parse(const std::string& network, const std::string& address);
  std::string Label() const { return network + " " + address; }
};

// One address a target resolved to.
struct SyslogPeer {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
  int socktype = 0;
  int protocol = 0;
};

// Resolves the target's host. A numeric host is converted at once; a name
// is looked up by a child process (getent, which asks the system's
// resolver as getaddrinfo without flags does: no AI_ADDRCONFIG, so a name
// resolves on a host whose only network is loopback), and the wait for it
// ends at the deadline (ErrorCode::kTimeout) or when cancel_fd (>= 0)
// becomes readable (ErrorCode::kClosed); the child is then killed and
// reaped. getaddrinfo itself cannot be interrupted, and a thread blocked in
// it could be neither joined nor left behind, so no caller ever waits for a
// resolver that does not answer. The child dies with the process, however
// that ends, so none outlives a daemon that crashed during a lookup.
common::Result<std::vector<SyslogPeer>> ResolveSyslogTarget(const SyslogTarget& target,
                                                            SteadyDeadline deadline,
                                                            int cancel_fd = -1);

class SyslogConn {
 public:
  // Connects to the first of the peers that accepts, giving up at the
  // deadline. send_buffer > 0 sets SO_SNDBUF. A readable cancel_fd (>= 0)
  // ends a wait for the connection at once with ErrorCode::kClosed.
  static common::Result<std::unique_ptr<SyslogConn>> Connect(const SyslogTarget& target,
                                                             const std::vector<SyslogPeer>& peers,
                                                             SteadyDeadline deadline,
                                                             int send_buffer = 0,
                                                             int cancel_fd = -1);
  // Parse, ResolveSyslogTarget and Connect, all bounded by the deadline.
  static common::Result<std::unique_ptr<SyslogConn>> Dial(const std::string& network,
                                                          const std::string& address,
                                                          SteadyDeadline deadline,
                                                          int send_buffer = 0, int cancel_fd = -1);
  ~SyslogConn();
  SyslogConn(const SyslogConn&) = delete;
  SyslogConn& operator=(const SyslogConn&) = delete;

  // A new connection to the peer this one reached, with the same options.
  // No name is looked up again, so a re-dial never waits on a resolver that
  // nothing could interrupt.
  common::Result<std::unique_ptr<SyslogConn>> Redial(SteadyDeadline deadline,
                                                     int cancel_fd = -1) const;

  // Writes the whole line in one datagram (UDP) or as stream bytes (TCP).
  // Fails with ErrorCode::kTimeout when the deadline passes first, and with
  // ErrorCode::kClosed when cancel_fd becomes readable first; a stream may
  // then hold part of the line, so the caller reconnects.
  common::Status Send(std::string_view line, SteadyDeadline deadline, int cancel_fd = -1);

  // Closes the socket and keeps what Redial needs; later sends fail.
  void Disconnect();

 private:
  SyslogConn(int fd, std::string label, SyslogPeer peer, int send_buffer)
      : fd_(fd), label_(std::move(label)), peer_(peer), send_buffer_(send_buffer) {}
  int fd_;             // owned connected socket; -1 once disconnected
  std::string label_;  // "<network> <address>" for error texts
  SyslogPeer peer_;    // the address the connection reached, for Redial
  int send_buffer_;    // SO_SNDBUF asked for; 0 for the system default
};

// Limits of a SyslogForwarder. The daemon uses the defaults; tests shorten
// them so that nothing waits for real multi-second time-outs.
struct ForwarderOptions {
  // Bound on one send, on one re-dial and on the first connection (name
  // lookup and connect together).
  std::chrono::milliseconds send_timeout = std::chrono::seconds(3);
  // Lines waiting to be sent; a line that finds the queue full is dropped.
  size_t queue_capacity = 1024;
  // After a failed re-dial the next one waits retry_min, doubling with each
  // further failure up to retry_max: a receiver that is down costs one
  // connection attempt per wait, not one per record.
  std::chrono::milliseconds retry_min = std::chrono::seconds(1);
  std::chrono::milliseconds retry_max = std::chrono::minutes(1);
  // An outage ends only with a line sent over a connection that has been up
  // this long: a write that the kernel took proves nothing about a
  // collector that accepts, reads and then resets.
  std::chrono::milliseconds recovery_period = std::chrono::seconds(30);
  // How long Close lets the thread send what is queued before it gives up.
  std::chrono::milliseconds drain_limit = std::chrono::seconds(2);
  // Dropped lines are reported as one summary line at most this often,
  // measured on `clock` (null: the real clock).
  std::chrono::nanoseconds drop_report_interval = std::chrono::minutes(1);
  common::Clock* clock = nullptr;
  // Receives the reports (failed sends, drop summaries); must be set.
  std::function<void(std::string_view)> report;
  // Called on the thread once the first connection is up, or with the
  // reason it could not be made (forwarding then ends for good). Either
  // may be empty. Neither is called when Close cuts the first dial short.
  std::function<void()> connected;
  std::function<void(const common::Error&)> unusable;
};

// Sends audit summary lines to one receiver from a thread of its own.
//
// Start never waits for the network: the thread makes the first
// connection (name lookup and connect, bounded by send_timeout) while lines
// queue. If that fails, `unusable` is told and later lines are dropped
// without a count: forwarding is off until the daemon stops.
//
// Enqueue never waits for the network: it appends to a bounded queue and
// returns. The thread sends the lines in order over the connection it owns.
// An outage begins at the first failed send, which is reported ("Syslog
// forward failed: ..."; its line is lost) and re-dialled at once. It ends
// only when a line goes out over a connection that has been up for
// recovery_period ("Syslog forwarding resumed: ..." with the lines lost).
// Within an outage every further failure is counted, not reported, and
// each further re-dial, whether the last one failed or its connection
// failed before it proved itself, waits a back-off that grows from
// retry_min to retry_max; a failed re-dial is reported once per outage.
// Lines queue up to the capacity meanwhile.
// Lines that find the queue full are counted and reported in summaries, at
// most one per drop_report_interval, never one per line.
//
// Close gives the thread at most drain_limit to empty the queue (no time at
// all while it waits out a back-off or a name lookup, which could send
// nothing sooner), then cuts a lookup, send or connect in progress short (through an eventfd that
// every wait of the connection watches), joins the thread and reports what was left unsent. Owned
// by the logger, which closes it after its last record.
//
// Thread safety: Enqueue and Close may be called from any thread; Close
// more than once. No lock of the forwarder is held during a network call.
class SyslogForwarder {
 public:
  // Starts the thread, which connects to the target first. Fails only
  // when the system has no thread or eventfd to give.
  static common::Result<std::unique_ptr<SyslogForwarder>> Start(SyslogTarget target,
                                                                int send_buffer,
                                                                ForwarderOptions options);
  ~SyslogForwarder();  // Close()
  SyslogForwarder(const SyslogForwarder&) = delete;
  SyslogForwarder& operator=(const SyslogForwarder&) = delete;

  // Queues one line (with its LF). Drops and counts it when the queue is
  // full or the forwarder is closed.
  void Enqueue(std::string line);
  void Close();

  // Lines dropped so far: refused by a full queue or left unsent by Close.
  uint64_t Dropped() const;

 private:
  SyslogForwarder(SyslogTarget target, int send_buffer, ForwarderOptions options)
      : target_(std::move(target)), send_buffer_(send_buffer), options_(std::move(options)) {}
  void Run(std::stop_token st);
  // The first connection; false when there is none (unusable or stopped).
  bool FirstDial(std::stop_token st);
  void CountDropped();
  common::Clock& clock() const;

  const SyslogTarget target_;
  const int send_buffer_;
  const ForwarderOptions options_;
  mutable std::mutex mu_;                           // guards queue_ up to last_summary_
  std::condition_variable_any wake_;                // a line was queued, or the stop came
  std::condition_variable idle_;                    // the thread finished a line or began to wait
  std::deque<std::string> queue_;                   // at most options_.queue_capacity lines
  bool busy_ = false;                               // the thread holds a line taken from queue_
  bool waiting_to_redial_ = false;                  // the thread waits out a re-dial back-off
  bool looking_up_ = false;                         // the thread waits for the name lookup
  bool unusable_ = false;                           // the first connection failed; no forwarding
  bool closed_ = false;                             // Close has begun; later lines are dropped
  uint64_t dropped_ = 0;                            // all lines dropped
  uint64_t unreported_ = 0;                         // lines dropped since the last summary
  std::optional<common::SteadyTime> last_summary_;  // time of the last summary
  int cancel_fd_ = -1;                              // eventfd, owned; readable once Close gives up
  std::unique_ptr<SyslogConn> conn_;                // the thread's alone; null until connected
  std::jthread thread_;                             // last: starts after the rest exists
};

// The forwarding target of one logger.
struct SyslogConfig {
  bool Enabled = false;  // false when the configured value cannot be parsed
  std::string Protocol;  // "udp" unless the configured text names one
  std::string Address;   // host:port
  // Owns the connection and its thread; null when forwarding is disabled
  // or the logger is closed.
  std::unique_ptr<SyslogForwarder> Forwarder;
};

// "<3>" for "ERROR", "<4>" for "WARNING", "<6>" otherwise.
std::string_view SyslogPriority(std::string_view severity);

// "Jan 2 15:04:05" in the local zone: day of month without padding.
std::string SyslogTime(std::chrono::system_clock::time_point t);

// "<pri>Mon D hh:mm:ss host nirv[pid]: EVENT hash=xxxxxxxx prev=yyyyyyyy\n";
// hash and prev are cut to their first 8 characters.
std::string FormatSyslogLine(std::string_view severity, std::chrono::system_clock::time_point t,
                             std::string_view host, long pid, std::string_view event_type,
                             std::string_view hash, std::string_view prev_hash);

// The host name, read once per process; "localhost" when it cannot be read.
const std::string& hostname();

}  // namespace audit
