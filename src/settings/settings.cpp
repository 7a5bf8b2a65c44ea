/*
 * Loads, checks and writes the daemon's JSON settings. LoadSettings reads the file, writing
 * defaults when it is absent and forcing mode 0600. ParseSettings parses the text, and Decode
 * overlays each section onto generateDefaults through Decoders that all record into one KnownKeys
 * set; UnknownKeys then compares that set with the parsed tree to name ignored keys. Validate
 * applies range and format rules and fills some zero fields, after which LoadSettings refuses an
 * audit log path that resolves onto the settings or help file. Save validates, backs up, and
 * writes Encode's output atomically with mode 0600.
 */
#include "settings/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <set>
#include <type_traits>

#include "common/conn.h"
#include "common/files.h"
#include "common/gofmt.h"
#include "common/gojson.h"
#include "common/log.h"
#include "common/syserror.h"
#include "common/text.h"

namespace settings {
namespace {

using common::Fail;
using common::FailWrap;
using common::Result;
using common::Status;
using Json = nlohmann::json;

// Padding sizes the stream layer serves besides 0 (legacy frames); a
// negotiated size is rounded up to a multiple of 16 before this check.
constexpr int64_t kMinPadding = 16;
constexpr int64_t kMaxPadding = 65536;
// Floor for argon2.memory_kb in Validate; 65536 KB is the 64MB its error message names.
constexpr uint32_t kMinArgon2MemoryKB = 65536;

// ---------------------------------------------------------------------------
// Writing: a small indented JSON writer whose bytes match the encoding the
// file format was defined with (two-space indent, ": " after keys, HTML
// characters and U+2028/U+2029 escaped, no final newline).

// Strings are escaped exactly as in the audit records (Go's encoding/json
// with HTML escaping), so one writer serves both.
void AppendJSONString(std::string& out, std::string_view s) {
  common::gojson::AppendString(out, s);
}

// Starts a new line indented two spaces per level, so depth 2 writes a newline followed by four
// spaces.
void Newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// Builds one JSON object member by member, handling separators and indent.
class ObjectWriter {
 public:
  // The opening brace is written at once. out_ is a reference, so the string must outlive this
  // writer, and nested writers append into the same string.
  ObjectWriter(std::string& out, int depth) : out_(out), depth_(depth) { out_ += '{'; }
  // Writes a comma before every key but the first, then a newline one level deeper than this
  // object's brace, so members of the depth-0 root start with two spaces.
  void Key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    Newline(out_, depth_ + 1);
    AppendJSONString(out_, k);
    out_ += ": ";
  }
  // With omit_empty, an empty value writes nothing at all, not even the key, and a reader of the
  // file then falls back to the field's default.
  void Str(std::string_view k, const std::string& v, bool omit_empty = false) {
    if (omit_empty && v.empty()) return;
    Key(k);
    AppendJSONString(out_, v);
  }
  void Int(std::string_view k, int64_t v) {
    Key(k);
    out_ += std::to_string(v);
  }
  // Kept apart from Int so unsigned values print without passing through a signed type.
  void Uint(std::string_view k, uint64_t v) {
    Key(k);
    out_ += std::to_string(v);
  }
  // omit_empty drops only false; true is always written.
  void Bool(std::string_view k, bool v, bool omit_empty = false) {
    if (omit_empty && !v) return;
    Key(k);
    out_ += v ? "true" : "false";
  }
  // An empty list prints as [] on the key's line and is never left out. Otherwise each element
  // gets its own line two levels in, and the closing bracket returns to the member's indent.
  void Strings(std::string_view k, const std::vector<std::string>& v) {
    Key(k);
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    for (size_t i = 0; i < v.size(); i++) {
      if (i) out_ += ',';
      Newline(out_, depth_ + 2);
      AppendJSONString(out_, v[i]);
    }
    Newline(out_, depth_ + 1);
    out_ += ']';
  }
  // Same layout as Strings, but with omit_empty an empty list leaves the key out entirely.
  void Ints(std::string_view k, const std::vector<int64_t>& v, bool omit_empty) {
    if (omit_empty && v.empty()) return;
    Key(k);
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    for (size_t i = 0; i < v.size(); i++) {
      if (i) out_ += ',';
      Newline(out_, depth_ + 2);
      out_ += std::to_string(v[i]);
    }
    Newline(out_, depth_ + 1);
    out_ += ']';
  }
  void AnyList(std::string_view k, const std::vector<Json>& v) {
    // Arbitrary JSON values go to the shared indented writer at member depth, so nested objects
    // line up with the surrounding members.
    Key(k);
    // Converting keeps the sorted member order the parsed values already have.
    common::gojson::AppendIndented(out_, nlohmann::ordered_json(Json(v)), depth_ + 1);
  }
  // Starts a nested object member; the caller closes it with End().
  ObjectWriter Object(std::string_view k) {
    // The returned writer appends into the same string. Its End must run before this writer adds
    // another key, or the braces of the two objects would interleave.
    Key(k);
    return ObjectWriter(out_, depth_ + 1);
  }
  // An object with no members closes as {} on the same line; otherwise the brace goes on its own
  // line at this writer's depth.
  void End() {
    if (!first_) Newline(out_, depth_);
    out_ += '}';
  }

 private:
  std::string& out_;
  int depth_;
  bool first_ = true;
};

// Sections are written in a fixed order. Only callback_address, syslog_server, zrk41 address and
// api_key, tpm device_path, password and pcr_selection, and a false debug can be left out; for any
// of these, reading the file back gives the field's default.
std::string Encode(const Settings& s) {
  std::string out;
  ObjectWriter root(out, 0);
  {
    // Each section has its own scoped writer, so End closes it before the next section's key is
    // written.
    auto w = root.Object("server");
    const auto& c = s.server;
    w.Str("ssh_port", c.ssh_port);
    w.Str("knock_port", c.knock_port);
    w.Int("tcp_keepalive_seconds", c.tcp_keepalive_seconds);
    w.Int("universal_sync_delay_ms", c.universal_sync_delay_ms);
    w.Int("session_timeout_hours", c.session_timeout_hours);
    w.Int("idle_timeout_minutes", c.idle_timeout_minutes);
    w.Int("heartbeat_interval_seconds", c.heartbeat_interval_seconds);
    w.Bool("heartbeat_enabled", c.heartbeat_enabled);
    w.Str("callback_address", c.callback_address, true);
    w.Int("auth_callback_port", c.auth_callback_port);
    w.End();
  }
  {
    auto w = root.Object("timeouts");
    const auto& c = s.timeouts;
    w.Int("knock_authorization_window_seconds", c.knock_authorization_window_seconds);
    w.Int("knock_read_deadline_seconds", c.knock_read_deadline_seconds);
    w.Int("padding_negotiation_seconds", c.padding_negotiation_seconds);
    w.Int("warning_period_seconds", c.warning_period_seconds);
    w.Int("auth_timeout_seconds", c.auth_timeout_seconds);
    w.Int("browser_auth_timeout_seconds", c.browser_auth_timeout_seconds);
    w.End();
  }
  {
    auto w = root.Object("rate_limiting");
    const auto& c = s.rate_limiting;
    w.Int("knock_max_attempts_per_minute", c.knock_max_attempts_per_minute);
    w.Int("knock_lockout_base_seconds", c.knock_lockout_base_seconds);
    w.Int("knock_lockout_max_seconds", c.knock_lockout_max_seconds);
    w.Int("auth_ip_lockout_threshold", c.auth_ip_lockout_threshold);
    w.Int("auth_user_lockout_threshold", c.auth_user_lockout_threshold);
    w.Int("auth_ip_lockout_base_seconds", c.auth_ip_lockout_base_seconds);
    w.Int("auth_user_lockout_base_seconds", c.auth_user_lockout_base_seconds);
    w.Int("auth_user_lockout_escalated_seconds", c.auth_user_lockout_escalated_seconds);
    w.Int("auth_constant_time_delay_ms", c.auth_constant_time_delay_ms);
    w.End();
  }
  {
    auto w = root.Object("encryption");
    const auto& c = s.encryption;
    w.Bool("padding_enabled", c.padding_enabled);
    w.Int("padding_size_bytes", c.padding_size_bytes);
    w.Bool("padding_enforced", c.padding_enforced);
    w.Str("protocol_version", c.protocol_version);
    w.End();
  }
  {
    auto w = root.Object("session_rekey");
    const auto& c = s.session_rekey;
    w.Bool("enabled", c.enabled);
    w.Uint("bytes_threshold", c.bytes_threshold);
    w.Uint("messages_threshold", c.messages_threshold);
    w.Int("time_threshold_seconds", c.time_threshold_seconds);
    w.End();
  }
  {
    auto w = root.Object("argon2");
    const auto& c = s.argon2;
    w.Uint("time_cost", c.time_cost);
    w.Uint("memory_kb", c.memory_kb);
    w.Uint("parallelism", c.parallelism);
    w.Uint("output_length", c.output_length);
    w.End();
  }
  {
    auto w = root.Object("wisp");
    const auto& c = s.wisp;
    w.Str("history_dir", c.history_dir);
    w.Int("history_max_entries", c.history_max_entries);
    w.Str("history_permissions", c.history_permissions);
    w.Str("theme_file", c.theme_file);
    w.Int("live_clock_interval_seconds", c.live_clock_interval_seconds);
    w.Strings("allowed_commands", c.allowed_commands);
    w.Str("help_file", c.help_file);
    w.End();
  }
  {
    auto w = root.Object("bash");
    const auto& c = s.bash;
    w.Str("temp_rcfile_prefix", c.temp_rcfile_prefix);
    w.Str("term", c.term);
    w.Str("prompt_format", c.prompt_format);
    w.Str("bash_welcome_header", c.bash_welcome_header);
    w.Strings("allowed_commands", c.allowed_commands);
    w.End();
  }
  {
    auto w = root.Object("audit");
    const auto& c = s.audit;
    w.Str("log_dir", c.log_dir);
    w.Str("log_filename", c.log_filename);
    w.Str("log_permissions", c.log_permissions);
    w.Int("retention_days", c.retention_days);
    w.Str("syslog_server", c.syslog_server, true);
    w.End();
  }
  {
    auto w = root.Object("ui");
    const auto& c = s.ui;
    w.Str("timeout_warning", c.timeout_warning);
    w.Str("session_terminated", c.session_terminated);
    w.Str("bash_welcome_header", c.bash_welcome_header);
    w.End();
  }
  {
    auto w = root.Object("zrk41");
    const auto& c = s.zrk41;
    w.Bool("enabled", c.enabled);
    w.Str("address", c.address, true);
    w.Str("api_key", c.api_key, true);
    w.Int("timeout_seconds", c.timeout_seconds);
    w.Int("retry_count", c.retry_count);
    w.End();
  }
  {
    auto w = root.Object("auth");
    const auto& c = s.auth;
    w.Bool("browser_auth_enabled", c.browser_auth_enabled);
    w.Str("default_auth_method", c.default_auth_method);
    w.Strings("allowed_auth_methods", c.allowed_auth_methods);
    w.Int("max_auth_attempts", c.max_auth_attempts);
    w.Int("auth_backoff_base_seconds", c.auth_backoff_base_seconds);
    w.Int("session_pepper_timeout", c.session_pepper_timeout);
    w.AnyList("allow_clients", c.allow_clients);
    w.End();
  }
  {
    auto w = root.Object("tpm");
    const auto& c = s.tpm;
    w.Bool("enabled", c.enabled);
    w.Str("device_path", c.device_path, true);
    w.Str("password", c.password, true);
    w.Ints("pcr_selection", c.pcr_selection, true);
    w.End();
  }
  // debug is written only when true and comes after every section, so a file saved with debug off
  // ends with the tpm section.
  root.Bool("debug", s.debug, true);
  root.End();
  return out;
}

// ---------------------------------------------------------------------------
// Reading: explicit type checks per key, because the JSON library converts
// silently (true to 1, 15.7 to 15, -1 to a huge unsigned value).

std::string KindOf(const Json& v) {
  // Describes a value for the type errors below. A number carries its literal text, so a misplaced
  // 8080 reads as "number 8080"; null and any other kind fall to "value".
  switch (v.type()) {
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number " + v.dump();
    default:
      return "value";
  }
}

// "section.key" of every key the model reads; what a file holds beyond
// these is ignored, and named in a warning at load.
using KnownKeys = std::set<std::string>;

// Reads one section of the parsed root into a settings struct. Bind finds the section. Each typed
// getter then looks up one key, records section.key as known whether or not it is present, and
// assigns only when the JSON type is exactly the expected one.
class Decoder {
 public:
  // Recording the section name here lets UnknownKeys treat the section as read even when the file
  // lacks it.
  Decoder(std::string section, KnownKeys& known) : section_(std::move(section)), known_(known) {
    known_.insert(section_);
  }

  // Binds a section object; null or absent leaves every field at its
  // default.
  Status Bind(const Json& root, const char* type_name) {
    auto it = root.find(section_);
    if (it == root.end() || it->is_null()) return {};
    // A section that is present but not an object, such as an array or a number, fails with the
    // section itself named rather than a section.key.
    if (!it->is_object()) return TypeError(*it, section_.c_str(), type_name, true);
    // obj_ points into root, so root must stay alive while the getters run. When Bind returns
    // early, obj_ stays null and every getter records its key but assigns nothing.
    obj_ = &*it;
    return {};
  }

  Status Str(const char* key, std::string& out) {
    const Json* v = Find(key);
    if (!v) return {};
    if (!v->is_string()) return TypeError(*v, key, "string");
    out = v->get<std::string>();
    return {};
  }
  Status Bool(const char* key, bool& out) {
    const Json* v = Find(key);
    if (!v) return {};
    if (!v->is_boolean()) return TypeError(*v, key, "bool");
    out = v->get<bool>();
    return {};
  }
  // Floats are refused rather than truncated: 15.7, and even 15.0, fails. An unsigned literal
  // above INT64_MAX fails rather than wrapping.
  Status Int(const char* key, int64_t& out) {
    const Json* v = Find(key);
    if (!v) return {};
    auto r = ToInt64(*v);
    if (!r) return TypeError(*v, key, "int");
    out = *r;
    return {};
  }
  // A value larger than U can hold fails instead of being narrowed, and any negative value fails.
  // type_name only labels the error.
  template <typename U>
  Status Uint(const char* key, U& out, const char* type_name) {
    const Json* v = Find(key);
    if (!v) return {};
    auto r = ToUint64(*v);
    if (!r || *r > std::numeric_limits<U>::max()) return TypeError(*v, key, type_name);
    out = static_cast<U>(*r);
    return {};
  }
  // A null element becomes an empty string, and any other non-string element fails the whole key.
  // out is replaced only after every element passed.
  Status Strings(const char* key, std::vector<std::string>& out) {
    const Json* v = Find(key);
    if (!v) return {};
    if (!v->is_array()) return TypeError(*v, key, "[]string");
    std::vector<std::string> r;
    for (const auto& e : *v) {
      if (e.is_null()) {
        r.emplace_back();
      } else if (e.is_string()) {
        r.push_back(e.get<std::string>());
      } else {
        return TypeError(e, key, "string");
      }
    }
    out = std::move(r);
    return {};
  }
  // A null element becomes 0; floats and out-of-range integers fail the key as Int does.
  Status Ints(const char* key, std::vector<int64_t>& out) {
    const Json* v = Find(key);
    if (!v) return {};
    if (!v->is_array()) return TypeError(*v, key, "[]int");
    std::vector<int64_t> r;
    for (const auto& e : *v) {
      if (e.is_null()) {
        r.push_back(0);
        continue;
      }
      auto n = ToInt64(e);
      if (!n) return TypeError(e, key, "int");
      r.push_back(*n);
    }
    out = std::move(r);
    return {};
  }
  // Elements are copied without any check; ElementMatches decides later what each one admits.
  Status AnyList(const char* key, std::vector<Json>& out) {
    const Json* v = Find(key);
    if (!v) return {};
    if (!v->is_array()) return TypeError(*v, key, "[]interface {}");
    out.assign(v->begin(), v->end());
    return {};
  }

 private:
  // The key is recorded before anything else, even when the section is absent, so an absent
  // section never makes its members look unknown. An explicit null is treated like a missing key
  // and keeps the default.
  const Json* Find(const char* key) const {
    known_.insert(section_ + "." + key);
    if (!obj_) return nullptr;
    auto it = obj_->find(key);
    if (it == obj_->end() || it->is_null()) return nullptr;
    return &*it;
  }

  // The parser stores non-negative literals as unsigned, so those are accepted up to INT64_MAX;
  // 9223372036854775808 is refused.
  static std::optional<int64_t> ToInt64(const Json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(u);
      }
    }
    return std::nullopt;
  }
  // A negative integer such as -1 gives nullopt instead of wrapping to 2^64-1.
  static std::optional<uint64_t> ToUint64(const Json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) {
      int64_t i = v.get<int64_t>();
      if (i >= 0) return static_cast<uint64_t>(i);
    }
    return std::nullopt;
  }

  // Traced for "server": 5 bound as settings.ServerConfig: whole_section is true, so the field is
  // just "server", and the message reads "json: cannot unmarshal number 5 into Go struct field
  // Settings.server of type settings.ServerConfig".
  Status TypeError(const Json& v, const char* key, const char* type_name,
                   bool whole_section = false) const {
    std::string field = whole_section ? std::string(key) : section_ + "." + key;
    return Fail(
        common::Sprintf("json: cannot unmarshal %s into Go struct field Settings.%s of type %s",
                        KindOf(v).c_str(), field.c_str(), type_name),
        common::ErrorCode::kInvalid);
  }

  std::string section_;
  KnownKeys& known_;  // shared by the decoders of one file
  // Null until Bind finds an object section.
  const Json* obj_ = nullptr;
};

// Returns the failed step's error from the enclosing function, so Decode stops at the first bad
// key. The do/while makes the macro a single statement after an if.
#define NIRV_TRY(expr)                                             \
  do {                                                             \
    if (auto st_ = (expr); !st_) return common::Fail(st_.error()); \
  } while (0)

// Keys of root (sections and their members) that the model does not read.
std::vector<std::string> UnknownKeys(const Json& root, const KnownKeys& known) {
  // Checks only two levels. A section name missing from known is listed once without its members,
  // and a known section that is not an object has no members listed. known must have been filled
  // by Decode over the same root first.
  std::vector<std::string> out;
  if (!root.is_object()) return out;
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (!known.contains(it.key())) {
      out.push_back(it.key());
      continue;
    }
    if (!it.value().is_object()) continue;
    for (auto m = it.value().begin(); m != it.value().end(); ++m) {
      const std::string name = it.key() + "." + m.key();
      if (!known.contains(name)) out.push_back(name);
    }
  }
  return out;
}

// Every field starts at its default, so a section or key that is absent (or
// null) keeps the default rather than becoming zero.
Result<Settings> Decode(const Json& root, KnownKeys& known) {
  Settings s = generateDefaults();
  // Checked after the defaults are built; a top-level array, string or number fails here with the
  // whole settings type named.
  if (!root.is_object()) {
    return Fail(
        "json: cannot unmarshal " + KindOf(root) + " into Go value of type settings.Settings",
        common::ErrorCode::kInvalid);
  }
  {
    // Every section follows the same steps: construct (records the section), Bind, then one getter
    // per field. The order of keys in the file does not matter.
    Decoder d("server", known);
    auto& c = s.server;
    NIRV_TRY(d.Bind(root, "settings.ServerConfig"));
    NIRV_TRY(d.Str("ssh_port", c.ssh_port));
    NIRV_TRY(d.Str("knock_port", c.knock_port));
    NIRV_TRY(d.Int("tcp_keepalive_seconds", c.tcp_keepalive_seconds));
    NIRV_TRY(d.Int("universal_sync_delay_ms", c.universal_sync_delay_ms));
    NIRV_TRY(d.Int("session_timeout_hours", c.session_timeout_hours));
    NIRV_TRY(d.Int("idle_timeout_minutes", c.idle_timeout_minutes));
    NIRV_TRY(d.Int("heartbeat_interval_seconds", c.heartbeat_interval_seconds));
    NIRV_TRY(d.Bool("heartbeat_enabled", c.heartbeat_enabled));
    NIRV_TRY(d.Str("callback_address", c.callback_address));
    NIRV_TRY(d.Int("auth_callback_port", c.auth_callback_port));
  }
  {
    Decoder d("timeouts", known);
    auto& c = s.timeouts;
    NIRV_TRY(d.Bind(root, "settings.TimeoutConfig"));
    NIRV_TRY(d.Int("knock_authorization_window_seconds", c.knock_authorization_window_seconds));
    NIRV_TRY(d.Int("knock_read_deadline_seconds", c.knock_read_deadline_seconds));
    NIRV_TRY(d.Int("padding_negotiation_seconds", c.padding_negotiation_seconds));
    NIRV_TRY(d.Int("warning_period_seconds", c.warning_period_seconds));
    NIRV_TRY(d.Int("auth_timeout_seconds", c.auth_timeout_seconds));
    NIRV_TRY(d.Int("browser_auth_timeout_seconds", c.browser_auth_timeout_seconds));
  }
  {
    Decoder d("rate_limiting", known);
    auto& c = s.rate_limiting;
    NIRV_TRY(d.Bind(root, "settings.RateLimitConfig"));
    NIRV_TRY(d.Int("knock_max_attempts_per_minute", c.knock_max_attempts_per_minute));
    NIRV_TRY(d.Int("knock_lockout_base_seconds", c.knock_lockout_base_seconds));
    NIRV_TRY(d.Int("knock_lockout_max_seconds", c.knock_lockout_max_seconds));
    NIRV_TRY(d.Int("auth_ip_lockout_threshold", c.auth_ip_lockout_threshold));
    NIRV_TRY(d.Int("auth_user_lockout_threshold", c.auth_user_lockout_threshold));
    NIRV_TRY(d.Int("auth_ip_lockout_base_seconds", c.auth_ip_lockout_base_seconds));
    NIRV_TRY(d.Int("auth_user_lockout_base_seconds", c.auth_user_lockout_base_seconds));
    NIRV_TRY(d.Int("auth_user_lockout_escalated_seconds", c.auth_user_lockout_escalated_seconds));
    NIRV_TRY(d.Int("auth_constant_time_delay_ms", c.auth_constant_time_delay_ms));
  }
  {
    Decoder d("encryption", known);
    auto& c = s.encryption;
    NIRV_TRY(d.Bind(root, "settings.EncryptionConfig"));
    NIRV_TRY(d.Bool("padding_enabled", c.padding_enabled));
    NIRV_TRY(d.Int("padding_size_bytes", c.padding_size_bytes));
    NIRV_TRY(d.Bool("padding_enforced", c.padding_enforced));
    NIRV_TRY(d.Str("protocol_version", c.protocol_version));
  }
  {
    Decoder d("session_rekey", known);
    auto& c = s.session_rekey;
    NIRV_TRY(d.Bind(root, "settings.SessionRekeyConfig"));
    NIRV_TRY(d.Bool("enabled", c.enabled));
    NIRV_TRY(d.Uint("bytes_threshold", c.bytes_threshold, "uint64"));
    NIRV_TRY(d.Uint("messages_threshold", c.messages_threshold, "uint64"));
    NIRV_TRY(d.Int("time_threshold_seconds", c.time_threshold_seconds));
  }
  {
    Decoder d("argon2", known);
    auto& c = s.argon2;
    NIRV_TRY(d.Bind(root, "settings.Argon2Config"));
    NIRV_TRY(d.Uint("time_cost", c.time_cost, "uint32"));
    NIRV_TRY(d.Uint("memory_kb", c.memory_kb, "uint32"));
    NIRV_TRY(d.Uint("parallelism", c.parallelism, "uint8"));
    NIRV_TRY(d.Uint("output_length", c.output_length, "uint32"));
  }
  {
    Decoder d("wisp", known);
    auto& c = s.wisp;
    NIRV_TRY(d.Bind(root, "settings.WispConfig"));
    NIRV_TRY(d.Str("history_dir", c.history_dir));
    NIRV_TRY(d.Int("history_max_entries", c.history_max_entries));
    NIRV_TRY(d.Str("history_permissions", c.history_permissions));
    NIRV_TRY(d.Str("theme_file", c.theme_file));
    NIRV_TRY(d.Int("live_clock_interval_seconds", c.live_clock_interval_seconds));
    NIRV_TRY(d.Strings("allowed_commands", c.allowed_commands));
    NIRV_TRY(d.Str("help_file", c.help_file));
  }
  {
    Decoder d("bash", known);
    auto& c = s.bash;
    NIRV_TRY(d.Bind(root, "settings.BashConfig"));
    NIRV_TRY(d.Str("temp_rcfile_prefix", c.temp_rcfile_prefix));
    NIRV_TRY(d.Str("term", c.term));
    NIRV_TRY(d.Str("prompt_format", c.prompt_format));
    NIRV_TRY(d.Str("bash_welcome_header", c.bash_welcome_header));
    NIRV_TRY(d.Strings("allowed_commands", c.allowed_commands));
  }
  {
    Decoder d("audit", known);
    auto& c = s.audit;
    NIRV_TRY(d.Bind(root, "settings.AuditConfig"));
    NIRV_TRY(d.Str("log_dir", c.log_dir));
    NIRV_TRY(d.Str("log_filename", c.log_filename));
    NIRV_TRY(d.Str("log_permissions", c.log_permissions));
    NIRV_TRY(d.Int("retention_days", c.retention_days));
    NIRV_TRY(d.Str("syslog_server", c.syslog_server));
  }
  {
    Decoder d("ui", known);
    auto& c = s.ui;
    NIRV_TRY(d.Bind(root, "settings.UIConfig"));
    NIRV_TRY(d.Str("timeout_warning", c.timeout_warning));
    NIRV_TRY(d.Str("session_terminated", c.session_terminated));
    NIRV_TRY(d.Str("bash_welcome_header", c.bash_welcome_header));
  }
  {
    Decoder d("zrk41", known);
    auto& c = s.zrk41;
    NIRV_TRY(d.Bind(root, "settings.ZRK41Config"));
    NIRV_TRY(d.Bool("enabled", c.enabled));
    NIRV_TRY(d.Str("address", c.address));
    NIRV_TRY(d.Str("api_key", c.api_key));
    NIRV_TRY(d.Int("timeout_seconds", c.timeout_seconds));
    NIRV_TRY(d.Int("retry_count", c.retry_count));
  }
  {
    Decoder d("auth", known);
    auto& c = s.auth;
    NIRV_TRY(d.Bind(root, "settings.AuthConfig"));
    NIRV_TRY(d.Bool("browser_auth_enabled", c.browser_auth_enabled));
    NIRV_TRY(d.Str("default_auth_method", c.default_auth_method));
    NIRV_TRY(d.Strings("allowed_auth_methods", c.allowed_auth_methods));
    NIRV_TRY(d.Int("max_auth_attempts", c.max_auth_attempts));
    NIRV_TRY(d.Int("auth_backoff_base_seconds", c.auth_backoff_base_seconds));
    NIRV_TRY(d.Int("session_pepper_timeout", c.session_pepper_timeout));
    NIRV_TRY(d.AnyList("allow_clients", c.allow_clients));
  }
  {
    Decoder d("tpm", known);
    auto& c = s.tpm;
    NIRV_TRY(d.Bind(root, "settings.TPMConfig"));
    NIRV_TRY(d.Bool("enabled", c.enabled));
    NIRV_TRY(d.Str("device_path", c.device_path));
    NIRV_TRY(d.Str("password", c.password));
    NIRV_TRY(d.Ints("pcr_selection", c.pcr_selection));
  }
  // debug sits at root level, outside any section, so it is recorded and type-checked by hand
  // instead of through a Decoder.
  known.insert("debug");
  if (auto it = root.find("debug"); it != root.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return Fail("json: cannot unmarshal " + KindOf(*it) +
                      " into Go struct field Settings.debug of type bool",
                  common::ErrorCode::kInvalid);
    }
    s.debug = it->get<bool>();
  }
  return s;
}

#undef NIRV_TRY

// Decides whether one allow_clients entry admits index n. An integer must equal n. A float is
// truncated toward zero first, so 3.9 matches 3. A string must be a single "lo-hi" range,
// inclusive at both ends. Any other kind admits nothing, as does a string with no dash or with two
// dashes.
bool ElementMatches(const Json& e, int64_t n) {
  if (e.is_number_integer()) {
    if (e.is_number_unsigned()) {
      // Compared only for non-negative n, so a negative n never converts to a huge unsigned number
      // that might match.
      return n >= 0 && e.get<uint64_t>() == static_cast<uint64_t>(n);
    }
    return e.get<int64_t>() == n;
  }
  if (e.is_number_float()) {
    double d = std::trunc(e.get<double>());
    // Outside the int64 range no index can match; avoids an undefined cast.
    if (!(d >= -9.2e18 && d <= 9.2e18)) return false;
    return static_cast<int64_t>(d) == n;
  }
  if (e.is_string()) {
    std::string_view s = e.get_ref<const std::string&>();
    auto dash = s.find('-');
    if (dash == std::string_view::npos) return false;
    if (s.find('-', dash + 1) != std::string_view::npos) return false;
    // Each end is trimmed before parsing, so " 4 - 9 " covers 4 through 9. A range whose low end
    // is above its high end matches nothing.
    auto lo = common::ParseInt(common::TrimSpace(s.substr(0, dash)));
    auto hi = common::ParseInt(common::TrimSpace(s.substr(dash + 1)));
    return lo && hi && *lo <= n && *hi >= n;
  }
  return false;
}

// Stamps backup names with local time to the second, as digits for year through second.
std::string BackupStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// A number that must lie in [lo, hi], named by its "section.key".
struct IntRange {
  const char* field;
  int64_t value;
  int64_t lo;
  int64_t hi;
};

// Stops at the first entry outside its inclusive bounds, so only that entry is reported. {"x", 0,
// 1, 3600} gives "x must be between 1 and 3600, not 0".
Status CheckRanges(std::initializer_list<IntRange> ranges) {
  for (const auto& r : ranges) {
    if (r.value < r.lo || r.value > r.hi) {
      return Fail(common::Sprintf("%s must be between %lld and %lld, not %lld", r.field,
                                  static_cast<long long>(r.lo), static_cast<long long>(r.hi),
                                  static_cast<long long>(r.value)));
    }
  }
  return {};
}

// A listen address in the form the listeners take, checked without
// resolving its host.
Result<common::ListenAddress> CheckListenAddress(const char* field, const std::string& addr) {
  auto parsed = common::ParseListenAddress(addr);
  if (!parsed) {
    return Fail(
        common::Sprintf("%s %s is not a listen address such as \":44519\" or "
                        "\"127.0.0.1:44519\": %s",
                        field, common::Quote(addr).c_str(), parsed.error().Text().c_str()));
  }
  // Returns the parsed host and port so ValidateLimits can compare the two listeners.
  return parsed;
}

bool IsWildcardHost(const std::string& host) {
  return host.empty() || host == "::" || host == "0.0.0.0";
}

// The files the audit logger keeps beside its log in the log directory,
// with the side files made from them (retention's dated copies
// "audit.chain.<date>", torn-tail copies "<name>.torn-...", staged keys
// ".hmac_key.tmp-..."): a log file name equal to one of them, or starting
// with one followed by ".", would write audit lines into them.
constexpr std::string_view kAuditOwnFiles[] = {"audit.chain", "audit.integrity", ".hmac_key",
                                               ".audit.lock"};

Status CheckAuditFileName(const std::string& name) {
  const char* field = "audit.log_filename";
  if (name.empty()) return Fail(common::Sprintf("%s must not be empty", field));
  if (name == "." || name == "..") {
    return Fail(common::Sprintf("%s %s is not a file name", field, common::Quote(name).c_str()));
  }
  // A NUL byte would cut the name short when it is passed to the system.
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return Fail(common::Sprintf("%s %s must be a file name in audit.log_dir, without \"/\"", field,
                                common::Quote(name).c_str()));
  }
  for (std::string_view own : kAuditOwnFiles) {
    // A prefix match needs a dot right after the reserved name: "audit.chain.old" is refused,
    // while "audit.chainx" is accepted. The equality test comes first, so the index is in range
    // whenever it is read.
    if (name == own || (name.starts_with(own) && name[own.size()] == '.')) {
      return Fail(common::Sprintf("%s %s is reserved for the audit logger's own files", field,
                                  common::Quote(name).c_str()));
    }
  }
  return {};
}

// The audit log and the history files are created and kept with such a
// mode, and the daemon's own account appends to them at every start and
// every session: a mode that takes read or write from the owner locks a
// daemon that does not run as root out of its own files for good, and one
// above 0777 ("7777") would carry set-id and sticky bits onto a history
// file. Octal digits only, so "rw", "0x180" and "" are refused rather
// than read as mode 0.
Status CheckFilePermissions(const char* field, const std::string& text) {
  unsigned mode = 0;
  bool octal = !text.empty();
  for (char c : text) {
    if (c < '0' || c > '7') {
      octal = false;
      break;
    }
    // Saturates above 0777, so that no length of text can overflow.
    mode = std::min(mode * 8 + static_cast<unsigned>(c - '0'), 01000u);
  }
  // Traces: "0640" parses to 0640 and passes. "0400" lacks owner write (0400 & 0600 is 0400) and
  // fails. "7777" saturates at 01000 and fails the 0777 bound.
  if (!octal || mode > 0777 || (mode & 0600) != 0600) {
    return Fail(common::Sprintf(
        "%s %s is not an octal file mode within 0777 that lets the owner read and write, such "
        "as \"0600\" or \"0640\"",
        field, common::Quote(text).c_str()));
  }
  return {};
}

// The value goes out as the plain mode line "SERVER_MODE:<value>\n" before
// any record, and back inside the negotiation reply, whose lines are split
// at line feeds: a control character (a line feed above all) breaks the
// framing of every login after it, and a client reads at most
// kMaxModeLineBytes before it gives up on the line. An empty value is a
// mode like any other: the client shows it as it stands.
Status CheckProtocolVersion(const std::string& value) {
  const char* field = "encryption.protocol_version";
  // The length is counted in bytes, so each multibyte UTF-8 character counts several times.
  if (value.size() > kMaxProtocolVersionBytes) {
    return Fail(common::Sprintf("%s is %zu bytes long; the mode line allows at most %zu", field,
                                value.size(), kMaxProtocolVersionBytes));
  }
  for (unsigned char c : value) {
    // Bytes 0x00 to 0x1f and 0x7f are refused. Bytes from 0x80 up pass, so UTF-8 text is allowed.
    if (c < 0x20 || c == 0x7f) {
      return Fail(common::Sprintf(
          "%s %s holds a control character; it is sent as a line of its own to every client", field,
          common::Quote(value).c_str()));
    }
  }
  return {};
}

// The path as the daemon would reach it from its working directory, with
// ".." and symbolic links of the existing part resolved.
std::string ResolvedPath(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // weakly_canonical resolves the part that exists and normalises the rest, so a log file not
  // created yet still compares equal to the same path spelt another way. On any error, the purely
  // lexical form is used instead.
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) p = fs::absolute(path, ec).lexically_normal();
  return p.string();
}

}  // namespace

// Builds a new vector on each call; generateDefaults and LoadSettings use it for both the wisp and
// bash lists.
std::vector<std::string> DefaultAllowedCommands() {
  return {"ls",    "cat",   "grep",   "find",  "vim",   "nano",  "git",  "ps",   "top",
          "df",    "du",    "echo",   "mkdir", "rmdir", "touch", "rm",   "cp",   "mv",
          "chmod", "chown", "head",   "tail",  "less",  "more",  "sort", "uniq", "wc",
          "tar",   "gzip",  "gunzip", "ssh",   "scp",   "ip"};
}

// The baseline Decode starts from, and the file LoadSettings writes when none exists. Save
// validates before writing, so these values must pass Validate themselves.
Settings generateDefaults() {
  Settings s;
  s.server = {.ssh_port = ":2222",
              .knock_port = ":2020",
              .tcp_keepalive_seconds = 30,
              .universal_sync_delay_ms = 300,
              .session_timeout_hours = 8,
              .idle_timeout_minutes = 15,
              .heartbeat_interval_seconds = 30,
              .heartbeat_enabled = true,
              .callback_address = "",
              .auth_callback_port = 8080};
  s.timeouts = {.knock_authorization_window_seconds = 90,
                .knock_read_deadline_seconds = 5,
                .padding_negotiation_seconds = 2,
                .warning_period_seconds = 60,
                .auth_timeout_seconds = 30,
                .browser_auth_timeout_seconds = 300};
  s.rate_limiting = {.knock_max_attempts_per_minute = 3,
                     .knock_lockout_base_seconds = 30,
                     .knock_lockout_max_seconds = 300,
                     .auth_ip_lockout_threshold = 5,
                     .auth_user_lockout_threshold = 10,
                     .auth_ip_lockout_base_seconds = 30,
                     .auth_user_lockout_base_seconds = 300,
                     .auth_user_lockout_escalated_seconds = 1800,
                     .auth_constant_time_delay_ms = 100};
  s.encryption = {.padding_enabled = true,
                  .padding_size_bytes = 1024,
                  .padding_enforced = false,
                  .protocol_version = "NIRV/2.0-PQ-HYBRID"};
  s.session_rekey = {.enabled = true,
                     .bytes_threshold = 1073741824ULL,
                     .messages_threshold = 100000,
                     .time_threshold_seconds = 3600};
  s.argon2 = {.time_cost = 8, .memory_kb = 262144, .parallelism = 4, .output_length = 64};
  s.wisp = {.history_dir = "history",
            .history_max_entries = 1000,
            .history_permissions = "0600",
            .theme_file = "~/.wisp_theme.json",
            .live_clock_interval_seconds = 1,
            .allowed_commands = DefaultAllowedCommands(),
            .help_file = "config/nirv-server/help.json"};
  s.bash = {.temp_rcfile_prefix = "bashrc-",
            .term = "xterm-256color",
            .prompt_format = "[\\u@$SHORT_HOST \\W]\\$ ",
            .bash_welcome_header = "Post-Quantum Hybrid SSH Server",
            .allowed_commands = DefaultAllowedCommands()};
  s.audit = {.log_dir = "./log/nirv",
             .log_filename = "audit.log",
             .log_permissions = "0600",
             .retention_days = 365,
             .syslog_server = ""};
  // TimeoutWarningText compares against this same constant to tell whether the text was left
  // unchanged.
  s.ui = {.timeout_warning = kDefaultTimeoutWarning,
          .session_terminated = "\U0001f512 Session terminated due to inactivity",
          .bash_welcome_header = "Post-Quantum Hybrid SSH Server"};
  s.zrk41 = {.enabled = false,
             .address = "localhost:9990",
             .api_key = "",
             .timeout_seconds = 10,
             .retry_count = 3};
  s.auth = {.browser_auth_enabled = true,
            .default_auth_method = "both",
            .allowed_auth_methods = {"knock", "browser"},
            .max_auth_attempts = 3,
            .auth_backoff_base_seconds = 2,
            .session_pepper_timeout = 3600,
            .allow_clients = {}};
  s.tpm = {.enabled = false, .device_path = "/dev/tpmrm0", .password = "", .pcr_selection = {7}};
  s.debug = false;
  return s;
}

// Text the user changed is shown as written. The stock text is returned as it stands only when the
// period is 60; otherwise it is rebuilt with the real period, so 30 gives "in 30 seconds" and 1
// gives "in 1 second".
std::string TimeoutWarningText(const Settings& s) {
  const std::string& text = s.ui.timeout_warning;
  const int64_t period = s.timeouts.warning_period_seconds;
  if (text != kDefaultTimeoutWarning || period == 60) return text;
  return common::Sprintf(
      "\u26a0\ufe0f  Session will terminate in %lld %s due to inactivity. Press any key to "
      "continue.",
      static_cast<long long>(period), period == 1 ? "second" : "seconds");
}

// An empty list admits every index. Otherwise the first matching entry admits it, so plain numbers
// and "lo-hi" strings can be mixed in one list.
bool AuthConfig::IsClientAllowed(int64_t n) const {
  if (allow_clients.empty()) return true;
  for (const auto& e : allow_clients) {
    if (ElementMatches(e, n)) return true;
  }
  return false;
}

// Not const: once every check has passed, it replaces zero or negative zrk41 and browser-auth
// values with their defaults. This happens only while the matching feature is enabled, so a
// disabled feature keeps what the file said.
Status Settings::Validate() {
  const int64_t idle = server.idle_timeout_minutes;
  if (idle > 60) return Fail("idle_timeout_minutes must be ≤ 60 (maximum allowed)");
  if (idle == 0) return Fail("idle_timeout_minutes cannot be 0 (disabled timeouts not allowed)");
  // A negative time-out would disable the idle check just as 0 would.
  if (idle < 0) {
    return Fail("idle_timeout_minutes cannot be negative (disabled timeouts not allowed)");
  }
  // Values from 16 to 60 are accepted, with only a logged warning.
  if (idle > 15) {
    common::Logf(
        "⚠️  Warning: idle_timeout_minutes = %lld exceeds PCI DSS recommendation of 15 minutes",
        static_cast<long long>(idle));
  }
  if (argon2.memory_kb < kMinArgon2MemoryKB) {
    return Fail("argon2.memory_kb must be >= 65536 (64MB) for security");
  }
  // The configured size is the fallback when a client's request is refused
  // and is used unrounded when a client sends no request, so it must itself
  // be a size a session can serve as it stands: 1..15 would be accepted here
  // only to make every such session fail.
  const int64_t pad = encryption.padding_size_bytes;
  // 0 switches padding off and passes; 8 fails, while 16 and 65536 pass.
  if (pad != 0 && (pad < kMinPadding || pad > kMaxPadding)) {
    return Fail("encryption.padding_size_bytes must be 0 or between 16 and 65536");
  }
  // Every step up to here only checks, so a failure returns before the defaults below modify
  // anything.
  if (auto st = ValidateLimits(); !st) return st;
  if (zrk41.enabled) {
    if (zrk41.timeout_seconds <= 0) zrk41.timeout_seconds = 10;
    if (zrk41.retry_count <= 0) zrk41.retry_count = 3;
  }
  if (auth.browser_auth_enabled) {
    if (auth.max_auth_attempts <= 0) auth.max_auth_attempts = 3;
    if (auth.auth_backoff_base_seconds <= 0) auth.auth_backoff_base_seconds = 2;
    if (auth.session_pepper_timeout <= 0) auth.session_pepper_timeout = 3600;
  }
  return {};
}

Status Settings::ValidateLimits() const {
  // Each of these is read by a running part of the daemon, where 0 or a
  // negative value would disable a limit or spin a timer.
  if (auto st = CheckRanges({
          {"server.tcp_keepalive_seconds", server.tcp_keepalive_seconds, 1, 32767},
          {"timeouts.knock_authorization_window_seconds",
           timeouts.knock_authorization_window_seconds, 1, 3600},
          {"timeouts.warning_period_seconds", timeouts.warning_period_seconds, 1, 3600},
          {"rate_limiting.knock_max_attempts_per_minute",
           rate_limiting.knock_max_attempts_per_minute, 1, 1000000},
          {"rate_limiting.knock_lockout_base_seconds", rate_limiting.knock_lockout_base_seconds, 1,
           86400},
          {"rate_limiting.knock_lockout_max_seconds", rate_limiting.knock_lockout_max_seconds, 1,
           86400},
          {"session_rekey.time_threshold_seconds", session_rekey.time_threshold_seconds, 1,
           31536000},
          {"wisp.history_max_entries", wisp.history_max_entries, 0, 100000},
          {"wisp.live_clock_interval_seconds", wisp.live_clock_interval_seconds, 1, 3600},
      });
      !st) {
    return st;
  }
  // These thresholds are unsigned, so zero is the only value refused here.
  if (session_rekey.bytes_threshold < 1) {
    return Fail("session_rekey.bytes_threshold must be at least 1");
  }
  if (session_rekey.messages_threshold < 1) {
    return Fail("session_rekey.messages_threshold must be at least 1");
  }

  // Both addresses must parse before the clash test below can read their host and port.
  auto ssh = CheckListenAddress("server.ssh_port", server.ssh_port);
  if (!ssh) return Fail(ssh.error());
  auto knock = CheckListenAddress("server.knock_port", server.knock_port);
  if (!knock) return Fail(knock.error());
  // Port 0 lets the kernel choose, so two of them never meet.
  if (ssh->port != 0 && ssh->port == knock->port &&
      (ssh->host == knock->host || IsWildcardHost(ssh->host) || IsWildcardHost(knock->host))) {
    return Fail(common::Sprintf("server.knock_port %s and server.ssh_port %s use the same port",
                                common::Quote(server.knock_port).c_str(),
                                common::Quote(server.ssh_port).c_str()));
  }

  // Only the file name is checked here. Whether the joined path lands on another file is checked
  // in LoadSettings, where the settings path is known.
  if (auto st = CheckAuditFileName(audit.log_filename); !st) return st;
  if (audit.log_dir.empty()) return Fail("audit.log_dir must not be empty");
  if (auto st = CheckFilePermissions("audit.log_permissions", audit.log_permissions); !st) {
    return st;
  }
  if (wisp.history_dir.empty()) return Fail("wisp.history_dir must not be empty");
  if (auto st = CheckFilePermissions("wisp.history_permissions", wisp.history_permissions); !st) {
    return st;
  }
  if (auto st = CheckProtocolVersion(encryption.protocol_version); !st) return st;
  // Only "/" is refused; an empty prefix passes.
  if (bash.temp_rcfile_prefix.find('/') != std::string::npos) {
    return Fail(common::Sprintf("bash.temp_rcfile_prefix %s must not contain \"/\"",
                                common::Quote(bash.temp_rcfile_prefix).c_str()));
  }
  return {};
}

// Encode returns a plain string, so this Result holds an error only if Encode's caller contract
// changes; Save and Backup check it like any other step.
Result<std::string> Settings::Marshal() const { return Encode(*this); }

// Summarises eight fields on one line; neither zrk41.api_key nor tpm.password appears in it.
std::string Settings::String() const {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return common::Sprintf(
      "Settings{Server: %s, Protocol: %s, Padding: %lld, IdleTimeout: %lld, ZRK41: %s, "
      "BrowserAuth: %s, TPM: %s, Debug: %s}",
      server.ssh_port.c_str(), encryption.protocol_version.c_str(),
      static_cast<long long>(encryption.padding_size_bytes),
      static_cast<long long>(server.idle_timeout_minutes), b(zrk41.enabled),
      b(auth.browser_auth_enabled), b(tpm.enabled), b(debug));
}

// Encodes this object and writes it atomically with mode 0600 under backup_path, creating missing
// parent directories with 0700.
Status Settings::Backup(const std::string& backup_path) const {
  auto data = Marshal();
  if (!data) return FailWrap("marshal settings for backup", data.error());
  if (auto st = common::MkdirAll(common::DirName(backup_path), 0700); !st) {
    return FailWrap("create backup directory", st.error());
  }
  if (auto st = common::WriteFileAtomic(backup_path, *data, 0600); !st) {
    return FailWrap("write backup", st.error());
  }
  // The mode is set again after the write. A failure here is only logged, and the backup still
  // counts as made.
  if (::chmod(backup_path.c_str(), 0600) != 0) {
    common::Logf("⚠️  Warning: Failed to set 0600 permissions on backup %s: %s",
                 backup_path.c_str(), common::SysErrorText(errno).c_str());
    return {};
  }
  common::Logf("✅ Settings backup created with 0600 permissions: %s", backup_path.c_str());
  return {};
}

Status Settings::Save(const std::string& path) {
  // Validation can fill default values into this object before it is encoded, which is why Save is
  // not const.
  if (auto st = Validate(); !st) return FailWrap("invalid settings", st.error());
  const std::string dir = common::DirName(path);
  // Directories it makes get 0700; one that was there keeps its mode: the
  // settings file may be put in a shared directory (the working directory,
  // a home, /etc), which must not be closed to its other users.
  if (auto st = common::MkdirAll(dir, 0700); !st) {
    return FailWrap("create config dir", st.error());
  }
  auto data = Marshal();
  if (!data) return FailWrap("marshal settings", data.error());
  // The backup name appends the local stamp and ".backup" to the settings path. A failed backup is
  // logged but does not stop the save.
  if (common::PathExists(path)) {
    if (auto st = Backup(path + "." + BackupStamp() + ".backup"); !st) {
      common::Logf("⚠️  Warning: Failed to create backup before save: %s",
                   st.error().Text().c_str());
    }
  }
  // Temporary file, fsync and rename: a crash leaves the old or the new file.
  common::AtomicWriteStep step = common::AtomicWriteStep::kWrite;
  if (auto st = common::WriteFileAtomic(path, *data, 0600, &step); !st) {
    switch (step) {
      case common::AtomicWriteStep::kChmod:
        return FailWrap("failed to set permissions on temp file", st.error());
      case common::AtomicWriteStep::kRename:
        return FailWrap("rename settings file", st.error());
      case common::AtomicWriteStep::kWrite:
        break;
    }
    return FailWrap("write temporary settings", st.error());
  }
  // As in Backup, a failed chmod after a successful write is only logged, and Save still returns
  // success.
  if (::chmod(path.c_str(), 0600) != 0) {
    common::Logf("⚠️  Warning: Failed to enforce 0600 permissions on %s: %s", path.c_str(),
                 common::SysErrorText(errno).c_str());
    return {};
  }
  common::Logf("✅ Settings saved to %s with 0600 permissions", path.c_str());
  return {};
}

// Parses, then decodes onto the defaults. Unknown keys are reported only when decoding succeeded
// and the caller passed a vector.
Result<Settings> ParseSettings(std::string_view json_text, std::vector<std::string>* unknown_keys) {
  Json root;
  try {
    root = Json::parse(json_text);
  } catch (const Json::parse_error& e) {
    // Only the position: the library's message quotes the text it read,
    // which may be the TPM password or the key-service API key.
    return Fail(common::TextPosition(json_text, e.byte) + ": syntax error",
                common::ErrorCode::kInvalid);
  } catch (const Json::exception&) {
    // Other library exceptions carry no position, and their text is dropped for the same reason.
    return Fail("syntax error", common::ErrorCode::kInvalid);
  }
  KnownKeys known;
  auto s = Decode(root, known);
  if (s && unknown_keys != nullptr) *unknown_keys = UnknownKeys(root, known);
  return s;
}

Result<Settings> LoadSettings(const std::string& path) {
  struct stat st {};
  // A missing file is replaced by the defaults, which are returned even if writing them failed.
  // That path skips the unknown-key, audit-path and allowed-commands steps below.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      common::Logf("ℹ️  Settings file %s not found, generating defaults", path.c_str());
      Settings defaults = generateDefaults();
      if (auto s = defaults.Save(path); !s) {
        common::Logf("⚠️  Warning: Failed to save default settings: %s",
                     s.error().Text().c_str());
      } else {
        common::Logf("✅ Created default settings file at %s", path.c_str());
      }
      return defaults;
    }
    // Exists but cannot be examined: skip the permission check; reading
    // below reports the real problem.
  } else if ((st.st_mode & 0777) != 0600) {
    common::Logf("⚠️  Warning: %s has insecure permissions: %s (should be 0600)", path.c_str(),
                 common::FormatOctal(st.st_mode & 0777).c_str());
    if (::chmod(path.c_str(), 0600) != 0) {
      common::Logf("⚠️  Failed to fix permissions for %s: %s", path.c_str(),
                   common::SysErrorText(errno).c_str());
    } else {
      common::Logf("✅ Fixed permissions for %s to 0600", path.c_str());
    }
  }
  auto text = common::ReadFile(path);
  if (!text) return FailWrap("read settings", text.error());
  std::vector<std::string> unknown;
  auto s = ParseSettings(*text, &unknown);
  if (!s) return FailWrap("parse settings", s.error());
  // A misspelt key would silently fall back to its zero value (an empty
  // "allow_clients" admits every index), so each one is named. The file is
  // left as it is.
  for (const auto& key : unknown) {
    common::Logf("settings: unknown key %s ignored", common::Quote(key).c_str());
  }
  // Validation runs after the unknown keys are logged, so a file that fails still has its misspelt
  // keys named.
  if (auto v = s->Validate(); !v) return FailWrap("invalid settings", v.error());
  // Audit lines appended to this file, or to the help file, would destroy it.
  const std::string audit_log =
      ResolvedPath(common::JoinPath(s->audit.log_dir, s->audit.log_filename));
  // With the file at ./settings.json, log_dir "." and log_filename "settings.json" resolve to the
  // same path and are refused.
  const std::string* others[] = {&path, &s->wisp.help_file};
  for (const std::string* other : others) {
    if (audit_log != ResolvedPath(*other)) continue;
    return Fail(common::Sprintf(
        "invalid settings: audit.log_dir and audit.log_filename name %s, which is not an audit "
        "log",
        common::Quote(*other).c_str()));
  }
  // Refilled after Validate, so an explicit [] in the file ends up as the defaults; a null list
  // has already kept them through Decode. The file is not rewritten.
  if (s->wisp.allowed_commands.empty()) {
    s->wisp.allowed_commands = DefaultAllowedCommands();
    common::Log("ℹ️  Using default WISP allowed commands");
  }
  if (s->bash.allowed_commands.empty()) {
    s->bash.allowed_commands = DefaultAllowedCommands();
    common::Log("ℹ️  Using default Bash allowed commands");
  }
  return s;
}

}  // namespace settings
