// Syslog forwarding of the audit logger: the connection to one receiver and
// the line format.
//
// A SyslogConn owns one connected UDP or TCP socket (SOCK_CLOEXEC, closed
// exactly once by its destructor). Every send is bounded by a time-out, so a
// receiver that stops reading cannot hold up the audit logger, whose lock is
// held while it forwards. Not thread-safe: the logger uses it under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace audit {

using SteadyDeadline = std::chrono::steady_clock::time_point;

class SyslogConn {
 public:
  // Connects to address ("host:port", "[v6]:port") over network ("udp",
  // "udp4", "udp6", "tcp", "tcp4", "tcp6"), giving up at the deadline.
  // send_buffer > 0 sets SO_SNDBUF.
  static common::Result<std::unique_ptr<SyslogConn>> Dial(const std::string& network,
                                                          const std::string& address,
                                                          SteadyDeadline deadline,
                                                          int send_buffer = 0);
  ~SyslogConn();
  SyslogConn(const SyslogConn&) = delete;
  SyslogConn& operator=(const SyslogConn&) = delete;

  // Writes the whole line in one datagram (UDP) or as stream bytes (TCP).
  // Fails with ErrorCode::kTimeout when the deadline passes first; a stream
  // may then hold part of the line, so the caller reconnects.
  common::Status Send(std::string_view line, SteadyDeadline deadline);

 private:
  SyslogConn(int fd, std::string label) : fd_(fd), label_(std::move(label)) {}
  int fd_;             // owned connected socket
  std::string label_;  // "<network> <address>" for error texts
};

// The forwarding target of one logger.
struct SyslogConfig {
  bool Enabled = false;              // false for good after a failed first connection
  std::string Protocol;              // "udp" unless the configured text names one
  std::string Address;               // host:port
  std::unique_ptr<SyslogConn> Conn;  // null when not connected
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
