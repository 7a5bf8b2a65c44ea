// The audit log: a tamper-evident, append-only record of security events.
//
// One Logger exists per process. Every record is a JSON entry wrapped in a
// chain record that carries the SHA3-256 hash of the previous chain record
// and its own hash. The chain record is appended as one line to "audit.chain"
// and to the audit log (the same bytes in both), and an HMAC-SHA3-256 of the
// line (LF included) goes to "audit.integrity", keyed by ".hmac_key", which
// is held in locked memory while the logger is open. Optionally a one-line
// summary of every record goes to a syslog receiver, and a retention task
// sets files aside that have not been written for the retention period.
//
// Chain invariants: the SHA3-256 of a chain line without its LF and with its
// "hash" value replaced by "" equals that "hash"; each "prev_hash" equals the
// "hash" of the line before it ("0" at the start of a chain); line n of
// "audit.integrity" carries the HMAC of line n of "audit.chain".
//
// Thread safety: every public operation may be called from any thread. One
// mutex serialises each record write (serialisation, hashing, the three
// appends, queueing the syslog line, the three fsyncs), the retention pass
// and the setting of the session id, so records are chained in exactly the
// order in which they take the lock. No network send or connect happens
// under it: the syslog forwarder sends from a thread of its own
// (syslog.h), so a receiver that hangs delays no record. Write failures never reach the caller:
// they are reported on standard error and the logger stays usable. After Close every later record
// is dropped with a report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audit/syslog.h"
#include "common/error.h"
#include "common/tasks.h"
#include "knock/knock_logger.h"

namespace memsec {
class SecureMemory;
}

namespace audit {

// One audit record. Keys are written in this order; empty severity, trace id
// and session id are left out, and absent fields are written as null.
struct LogEntry {
  std::string timestamp;  // RFC 3339 with trimmed nanoseconds, local zone
  std::string event_type;
  std::string severity;
  std::optional<std::map<std::string, std::string>> fields;
  std::string trace_id;
  std::string session_id;
};

// One line of the chain file and of the audit log.
struct ChainedLogEntry {
  LogEntry entry;
  std::string prev_hash;   // 64 lower-case hex digits, or "0" at a chain start
  std::string hash;        // 64 lower-case hex digits; "" while being hashed
  int64_t chain_time = 0;  // nanoseconds since the Unix epoch
};

// The exact compact JSON bytes of a chain record (no final LF). These bytes
// are what the hash covers, so they follow Go's encoding/json byte for byte.
std::string MarshalChainedEntry(const ChainedLogEntry& e);

// The record's hash: SHA3-256, as 64 lower-case hex digits, of the record
// serialised with "hash" set to "".
std::string ComputeEntryHash(const ChainedLogEntry& e);

// Parses one chain line (without its LF). Fails on anything that is not a
// JSON object whose members have the types above.
common::Result<ChainedLogEntry> ParseChainedEntry(std::string_view line);

// The hash of the last record of a chain file: "0" when the file is missing,
// empty or its last line is not a chain record with a hash. Other read
// failures are returned (the caller then starts from "0" as well).
common::Result<std::string> loadLastHash(const std::string& chain_path);

// 16 random bytes as 32 lower-case hex digits.
std::string generateTraceID();

// The mode bits an audit log is created with, from the configured octal text:
// the nine permission bits plus set-user-ID, set-group-ID and sticky taken
// from Go's file-mode bit positions (23, 22, 20). Text that is not octal
// gives 0; a number beyond 32 bits gives the largest 32-bit value.
unsigned ParseLogPermissions(std::string_view text);

// Knobs that tests and benchmarks turn; the daemon uses the defaults.
struct Options {
  // Period of the retention task, and the clock that drives it (null: the
  // real clock). Tests pass a FakeClock and advance it.
  std::chrono::nanoseconds retention_interval = std::chrono::hours(24);
  common::Clock* clock = nullptr;
  // Upper bound on one syslog send, on one re-dial and on the first
  // connection (name lookup and connect), which the forwarder thread makes.
  std::chrono::milliseconds syslog_timeout = std::chrono::seconds(3);
  // SO_SNDBUF of the syslog socket; 0 keeps the system default.
  int syslog_send_buffer = 0;
  // The forwarder's queue, re-dial back-off, the time Close gives it to
  // send what is queued, and the shortest time between two summaries of
  // dropped lines (on `clock`), and how long a new connection must stay up
  // before an outage counts as over; see ForwarderOptions.
  size_t syslog_queue_capacity = 1024;
  std::chrono::milliseconds syslog_retry_min = std::chrono::seconds(1);
  std::chrono::milliseconds syslog_retry_max = std::chrono::minutes(1);
  std::chrono::milliseconds syslog_drain_limit = std::chrono::seconds(2);
  std::chrono::nanoseconds syslog_drop_report_interval = std::chrono::minutes(1);
  std::chrono::milliseconds syslog_recovery_period = std::chrono::seconds(30);
  // Receives every report that goes to standard error (write failures,
  // dropped records, syslog warnings). Null writes to standard error.
  std::function<void(std::string_view)> report;
};

class Logger final : public knock::KnockLogger {
 public:
  // Refuses, before it makes anything, a log_permissions text whose mode
  // does not let the owner read and write (kInvalid): such an audit log
  // could not be opened again by a daemon that does not run as root.
  // Opens (creating when needed) and locks the log directory: a second
  // logger on it, in this process or another, fails with an error naming
  // the directory. Then gives the audit files that exist the modes they
  // would be created with (regular files of this process's user only; one
  // warning line each), repairs files left torn or a record apart by a stop
  // (torn_tail.h), opens the audit log, the integrity log, the chain file
  // and the HMAC key, sets up syslog forwarding when syslog_server is not
  // empty ("host:port" for UDP or "<network>://host:port"; a text that
  // cannot be used is reported at once, a receiver that cannot be reached
  // is reported by the forwarder thread, which makes the connection),
  // continues the chain from the last line of "audit.chain" and starts the
  // retention task.
  static common::Result<std::unique_ptr<Logger>> NewLogger(const std::string& log_dir,
                                                           const std::string& log_filename,
                                                           const std::string& log_permissions,
                                                           int64_t retention_days,
                                                           const std::string& syslog_server,
                                                           Options options = {});
  ~Logger() override;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Stops the retention task, wipes the key, closes every file and releases
  // the directory lock, then closes the syslog forwarder: it gets at most
  // syslog_drain_limit to send what is queued, and what is left unsent is
  // reported. Takes the lock, so it waits for a record in progress; records
  // written later are dropped with a report. Returns the result of closing
  // the audit log; a second call returns none.
  common::Status Close();

  // Event operations. None reports failures to the caller.
  void LogAuthAttempt(const std::string& client_ip, const std::string& username, bool success,
                      const std::string& reason);
  void LogKnockAttempt(const std::string& client_ip, bool success,
                       const std::string& reason) override;
  void LogSecurityEvent(const std::string& event, const std::string& details);
  // shell_error, when not empty, is why the session's shell did not run; it
  // goes into the record as "shell_error" (absent otherwise).
  void LogSessionEnd(const std::string& client_ip, const std::string& username,
                     const std::string& session_id, std::chrono::nanoseconds duration,
                     uint64_t bytes_in, uint64_t bytes_out, const std::string& shell_error = {});
  void LogSessionStart(const std::string& client_ip, const std::string& username,
                       const std::string& session_id);
  void LogSystemEvent(const std::string& event, const std::string& message,
                      const std::string& details);
  // Sets the one process-wide current session id ("" clears it).
  void SetSessionID(const std::string& session_id);

  // One retention pass: sets the audit log and the chain file aside under
  // "<path>.YYYY-MM-DD" when they were last written before now minus the
  // retention period, and starts them afresh (a new chain). The integrity
  // log is never set aside. Failures are silent. Runs under the lock.
  void rotateOldLogs();

  // Hash of the last record written ("0" at the start of a chain).
  std::string GetLastHash();
  // Records hashed since the logger was opened.
  int64_t GetEntryCount();

  // Paths of the files in use.
  const std::string& path() const { return path_; }
  const std::string& chain_path() const { return chain_path_; }
  const std::string& integrity_path() const { return integrity_path_; }

 private:
  Logger() = default;

  // Writes one record. Failures are reported, never returned.
  void logEntry(const std::string& event_type, const std::string& severity,
                std::map<std::string, std::string> fields);
  void logEntryJSON(const std::string& event_type, const std::string& severity,
                    std::map<std::string, std::string> fields);
  std::array<uint8_t, 32> generateHMAC(std::string_view data) const;
  common::Status verifyHMACKeyPermissions() const;
  // Queues the record's summary line for the forwarder; called under mu_,
  // never waits for the network.
  void forwardToSyslog(const ChainedLogEntry& e, const std::string& severity);
  // Starts the retention task: one pass per retention interval. Fails
  // when its thread cannot be had.
  common::Status monitorLogRetention();
  void Report(std::string_view text) const;
  // The two warning lines of a syslog_server that cannot be used; from the
  // start or from the forwarder thread's first dial.
  void ReportUnusableSyslog(const std::string& syslog_server, const common::Error& err) const;

  std::mutex mu_;  // guards everything below that changes after NewLogger
  // Open descriptors; -1 once closed. Owned: closed in Close or the
  // destructor, exactly once.
  int file_ = -1;
  int integrity_log_ = -1;
  int chain_file_ = -1;
  int lock_fd_ = -1;                                // flock on ".audit.lock" in the log directory
  std::string path_;                                // the audit log: log directory + file name
  std::string integrity_path_;                      // "audit.integrity" in the log directory
  std::string chain_path_;                          // "audit.chain" in the log directory
  std::unique_ptr<memsec::SecureMemory> hmac_key_;  // locked; null once closed
  std::string trace_id_;                            // fixed for the process run
  std::string session_id_;                          // "" when none
  int64_t retention_days_ = 0;
  std::unique_ptr<SyslogConfig> syslog_;  // null: no syslog server configured
  std::string last_hash_ = "0";
  int64_t entry_count_ = 0;
  bool closed_ = false;  // set by Close; later records are dropped
  Options options_;

  // Runs the retention task on its own thread; stopped and joined by Close
  // or the destructor.
  std::unique_ptr<common::TimerService> retention_timer_;
};

}  // namespace audit
