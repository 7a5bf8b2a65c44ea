// The daemon's configuration record and its JSON file ("settings.json").
//
// Settings is loaded once at start-up by LoadSettings (from the file, or from
// the built-in defaults when the file is missing) and then shared read-only by
// every package through a pointer. Member names are the file's keys, so a key
// is found in code under the name it has in the file. Several keys are
// carried by the file but govern nothing; they are kept so that a load/save
// round trip preserves them.
//
// Reading starts from the defaults: a section or key absent from the file,
// or given as null, keeps its default (as a missing file does). Types are
// checked strictly (a boolean or a fraction for an integer key, or a number
// outside the key's type, fails the whole load), and Validate refuses values
// outside the ranges the daemon can act on, naming the key.
//
// Thread safety: after loading, the record is immutable and may be read from
// any thread. LoadSettings, Validate, Save and Backup run on the main thread
// before other tasks exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace settings {

// Section "server".
struct ServerConfig {
  std::string ssh_port;                    // main-port listen address
  std::string knock_port;                  // knock-port listen address
  int64_t tcp_keepalive_seconds = 0;       // keep-alive period of shell connections
  int64_t universal_sync_delay_ms = 0;     // carried only
  int64_t session_timeout_hours = 0;       // copied into the server object, unused
  int64_t idle_timeout_minutes = 0;        // shell idle time-out; 1..60 after Validate
  int64_t heartbeat_interval_seconds = 0;  // carried only
  bool heartbeat_enabled = false;          // carried only
  std::string callback_address;            // carried only; omitted when empty
  int64_t auth_callback_port = 0;          // carried only
};

// Section "timeouts".
struct TimeoutConfig {
  int64_t knock_authorization_window_seconds = 0;  // replay-cache entry life
  int64_t knock_read_deadline_seconds = 0;         // carried only
  int64_t padding_negotiation_seconds = 0;         // carried only
  int64_t warning_period_seconds = 0;              // idle warning to session end
  int64_t auth_timeout_seconds = 0;                // carried only
  int64_t browser_auth_timeout_seconds = 0;        // carried only
};

// Section "rate_limiting".
struct RateLimitConfig {
  int64_t knock_max_attempts_per_minute = 0;
  int64_t knock_lockout_base_seconds = 0;
  int64_t knock_lockout_max_seconds = 0;
  int64_t auth_ip_lockout_threshold = 0;            // carried only
  int64_t auth_user_lockout_threshold = 0;          // carried only
  int64_t auth_ip_lockout_base_seconds = 0;         // carried only
  int64_t auth_user_lockout_base_seconds = 0;       // carried only
  int64_t auth_user_lockout_escalated_seconds = 0;  // carried only
  int64_t auth_constant_time_delay_ms = 0;          // carried only
};

// Section "encryption".
struct EncryptionConfig {
  bool padding_enabled = false;    // carried only
  int64_t padding_size_bytes = 0;  // 0 or 16..65536 once validated (used unrounded)
  bool padding_enforced = false;   // carried only
  std::string protocol_version;    // server mode line / default protocol mode
};

// Section "session_rekey".
struct SessionRekeyConfig {
  bool enabled = false;
  uint64_t bytes_threshold = 0;
  uint64_t messages_threshold = 0;
  int64_t time_threshold_seconds = 0;
};

// Section "argon2": validated only; every Argon2 use has fixed parameters.
struct Argon2Config {
  uint32_t time_cost = 0;
  uint32_t memory_kb = 0;  // at least 65536 once validated
  uint8_t parallelism = 0;
  uint32_t output_length = 0;
};

// Section "wisp" (the embedded shell).
struct WispConfig {
  std::string history_dir;
  int64_t history_max_entries = 0;
  std::string history_permissions;  // octal text, e.g. "0600"
  std::string theme_file;           // "~/..." is under the home directory
  int64_t live_clock_interval_seconds = 0;
  std::vector<std::string> allowed_commands;  // filled with the defaults when empty
  std::string help_file;
};

// Section "bash" (the bash bridge).
struct BashConfig {
  std::string temp_rcfile_prefix;
  std::string term;
  std::string prompt_format;                  // carried only
  std::string bash_welcome_header;            // carried only (the bridge reads ui's)
  std::vector<std::string> allowed_commands;  // filled with the defaults when empty
};

// Section "audit".
struct AuditConfig {
  std::string log_dir;
  std::string log_filename;
  std::string log_permissions;  // octal text, e.g. "0600"
  int64_t retention_days = 0;   // carried only
  std::string syslog_server;    // empty: no forwarding; omitted when empty
};

// Section "ui".
struct UIConfig {
  std::string timeout_warning;
  std::string session_terminated;
  std::string bash_welcome_header;
};

// Section "zrk41" (key-management service; only repaired by validation).
struct ZRK41Config {
  bool enabled = false;
  std::string address;  // omitted when empty
  std::string api_key;  // omitted when empty; never logged
  int64_t timeout_seconds = 0;
  int64_t retry_count = 0;
};

// Section "auth".
struct AuthConfig {
  bool browser_auth_enabled = false;
  std::string default_auth_method;
  std::vector<std::string> allowed_auth_methods;
  int64_t max_auth_attempts = 0;
  int64_t auth_backoff_base_seconds = 0;
  int64_t session_pepper_timeout = 0;
  // User indices allowed to knock; elements may be of any JSON type (a
  // number, or a text range "a-b"); empty allows every index.
  std::vector<nlohmann::json> allow_clients;

  // Whether user index `n` passes allow_clients. Read-only; any thread.
  bool IsClientAllowed(int64_t n) const;
};

// Section "tpm". Nothing reads it through this record: the server start
// reads the same keys again from the configuration directory.
struct TPMConfig {
  bool enabled = false;
  std::string device_path;             // omitted when empty
  std::string password;                // omitted when empty; never logged
  std::vector<int64_t> pcr_selection;  // omitted when empty
};

// The whole record, in file order.
struct Settings {
  ServerConfig server;
  TimeoutConfig timeouts;
  RateLimitConfig rate_limiting;
  EncryptionConfig encryption;
  SessionRekeyConfig session_rekey;
  Argon2Config argon2;
  WispConfig wisp;
  BashConfig bash;
  AuditConfig audit;
  UIConfig ui;
  ZRK41Config zrk41;
  AuthConfig auth;
  TPMConfig tpm;
  bool debug = false;  // omitted when false; the entry point overrides it

  // Checks the record and applies the documented repairs (which is why it is
  // not const). The first failing check ends it.
  common::Status Validate();
  // The checks Validate runs after the ones with fixed texts: ranges of the
  // numbers the daemon acts on, the two listen addresses, and names that
  // become paths (audit file and directory, history directory, rc file
  // prefix). Each error names its "section.key".
  common::Status ValidateLimits() const;
  // Validates, then writes the record atomically to `path` (mode 0600),
  // backing up an existing file first. Directories it has to make get 0700;
  // one that exists keeps its mode.
  common::Status Save(const std::string& path);
  // Writes the record to `backup_path` with mode 0600.
  common::Status Backup(const std::string& backup_path) const;
  // The file's text: two-space indented JSON in file key order, no final
  // newline.
  common::Result<std::string> Marshal() const;
  // One-line summary; holds no secret.
  std::string String() const;
};

// The longest encryption.protocol_version the load accepts: a client reads
// at most 4096 bytes of the plain mode line "SERVER_MODE:<value>" before its
// line feed, and the prefix takes 12 of them.
inline constexpr size_t kMaxProtocolVersionBytes = 4096 - 12;

// The built-in ui.timeout_warning, which names the default warning period.
inline constexpr char kDefaultTimeoutWarning[] =
    "\u26a0\ufe0f  Session will terminate in 60 seconds due to inactivity. Press any key to "
    "continue.";

// The idle warning both shells show: ui.timeout_warning as it stands, except
// that the built-in text names the period that applies
// (timeouts.warning_period_seconds) in place of its 60 seconds, so that a
// file that changes only the period never tells users a wrong time. Empty
// when the setting is empty (each shell then has a text of its own).
std::string TimeoutWarningText(const Settings& s);

// The default list of external commands (33 names), a fresh copy per call.
std::vector<std::string> DefaultAllowedCommands();

// A new record holding every built-in default.
Settings generateDefaults();

// Decodes a settings file's text into a record that starts from the
// defaults, with strict type checks. Does not validate. A syntax error is reported by its
// line and column only ("line 3, column 26: syntax error"), never with the
// text around it. When unknown_keys is given, it receives the keys the
// model does not read ("wisp.allowed_clients", or a whole section's name),
// sorted.
common::Result<Settings> ParseSettings(std::string_view json_text,
                                       std::vector<std::string>* unknown_keys = nullptr);

// Loads the settings file at `path` (creating it from the defaults when it is
// missing), repairs its permissions, validates it and fills empty command
// lists. Logs on the standard log, with one warning line per unknown key
// ("settings: unknown key \"wisp.allowed_clients\" ignored").
common::Result<Settings> LoadSettings(const std::string& path);

}  // namespace settings
