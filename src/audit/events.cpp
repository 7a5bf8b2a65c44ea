// The event operations: one record type per kind of event, with fixed field
// keys and severities.
#include <map>
#include <string>

#include "audit/logger.h"
#include "common/gofmt.h"

namespace audit {
namespace {

// Failed attempts are logged at ERROR and successful ones at INFO, so the auth and knock records
// rise in severity on failure.
const char* severityFromSuccess(bool success) { return success ? "INFO" : "ERROR"; }
// Field values are all strings, so flags are written as the words "true" and "false".
const char* BoolText(bool b) { return b ? "true" : "false"; }

}  // namespace

void Logger::LogAuthAttempt(const std::string& client_ip, const std::string& username, bool success,
                            const std::string& reason) {
  // The reason is stored as given, even when empty, so every AUTH record has the same four keys.
  logEntry("AUTH", severityFromSuccess(success),
           {{"ip", client_ip},
            {"username", username},
            {"success", BoolText(success)},
            {"reason", reason}});
}

void Logger::LogKnockAttempt(const std::string& client_ip, bool success,
                             const std::string& reason) {
  logEntry("KNOCK", severityFromSuccess(success),
           {{"ip", client_ip}, {"success", BoolText(success)}, {"reason", reason}});
}

void Logger::LogSecurityEvent(const std::string& event, const std::string& details) {
  // Security events always carry WARNING, whatever the details say.
  logEntry("SECURITY", "WARNING", {{"event", event}, {"details", details}});
}

void Logger::LogSessionEnd(const std::string& client_ip, const std::string& username,
                           const std::string& session_id, std::chrono::nanoseconds duration,
                           uint64_t bytes_in, uint64_t bytes_out, const std::string& shell_error) {
  // The duration is turned into fractional seconds and printed with one decimal: 2,500,000,000 ns
  // becomes "2.5s".
  const double seconds = std::chrono::duration<double>(duration).count();
  std::map<std::string, std::string> fields = {{"ip", client_ip},
                                               {"username", username},
                                               {"sessionID", session_id},
                                               {"duration", common::Sprintf("%.1fs", seconds)},
                                               {"bytes_in", std::to_string(bytes_in)},
                                               {"bytes_out", std::to_string(bytes_out)}};
  // Only a session whose shell never ran carries the field: every other
  // record keeps its fields.
  if (!shell_error.empty()) fields.emplace("shell_error", shell_error);
  logEntry("SESSION_END", "INFO", std::move(fields));
  // Reset only after the end record is written, so the ID set by LogSessionStart is held for the
  // span between the two calls.
  SetSessionID("");
}

void Logger::LogSessionStart(const std::string& client_ip, const std::string& username,
                             const std::string& session_id) {
  // Set before the start record is written, not after it.
  SetSessionID(session_id);
  logEntry("SESSION_START", "INFO",
           {{"ip", client_ip}, {"username", username}, {"sessionID", session_id}});
}

void Logger::LogSystemEvent(const std::string& event, const std::string& message,
                            const std::string& details) {
  logEntry("SYSTEM", "INFO", {{"event", event}, {"message", message}, {"details", details}});
}

void Logger::SetSessionID(const std::string& session_id) {
  // Takes mu_ so this write does not race other holders of that lock.
  std::lock_guard lock(mu_);
  session_id_ = session_id;
}

}  // namespace audit
