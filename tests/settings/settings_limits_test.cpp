// Values the daemon cannot act on are refused at load, each error naming the
// key, before anything else (the audit files above all) is opened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/files.h"
#include "settings/settings.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Gives each test a fresh temporary directory that holds the settings path, so files from one test
// never reach another.
class LimitsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable buffer,
    // here the string's data().
    std::string tmpl = (fs::temp_directory_path() / "nirv-limits-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/settings.json";
  }
  void TearDown() override {
    // The error_code overload reports a failed removal through ec instead of throwing from
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The default file with one key replaced.
  static std::string DefaultsWith(const std::string& section, const std::string& key,
                                  const Json& value) {
    // Starting from the marshalled defaults means every other key holds a value that loads, so a
    // refusal can come only from the one replaced key.
    Json j = Json::parse(*settings::generateDefaults().Marshal());
    // operator[] adds the section or key if it is missing; a Json null value stores JSON null,
    // which the table's "default" row expects to load.
    j[section][key] = value;
    return j.dump(2);
  }

  // Writes the file with mode 0600 and loads it from disk, so both the file reading and the checks
  // run. It uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function returning
  // void.
  common::Result<settings::Settings> Load(const std::string& text) {
    EXPECT_TRUE(common::WriteFileAtomic(path_, text, 0600));
    return settings::LoadSettings(path_);
  }

  std::string dir_;
  std::string path_;
};

struct Case {
  const char* section;
  const char* key;
  // Json holds numbers, strings and null alike, so one row type serves every key.
  Json value;
  const char* error;  // the whole error after "invalid settings: "; nullptr: loads
};

// Each range is inclusive at both ends: for knock_max_attempts_per_minute, 1 and 1000000 load
// while 0, -1 and 1000001 are refused. knock_port may not repeat ssh_port's port, which is ":2222"
// in the defaults. This holds whether knock_port gives no host or 127.0.0.1. A host name such as
// localhost is not looked up at load.
TEST_F(LimitsTest, EachBadValueIsRefusedNamingItsKey) {
  // A bare number is refused: the address needs a colon before its port, as in the message's
  // examples.
  const char* kNoPort =
      "server.ssh_port \"44519\" is not a listen address such as \":44519\" or "
      "\"127.0.0.1:44519\": missing port in address";
  // An audit file name must be one path component, not "." or "..". It may not be one of the audit
  // logger's reserved names, or such a name followed by a dot and more text.
  // "audit.chain.2024-01-31" is therefore refused, but "audit.chainsaw.log" loads.
  const std::vector<Case> cases = {
      {"rate_limiting", "knock_max_attempts_per_minute", 0,
       "rate_limiting.knock_max_attempts_per_minute must be between 1 and 1000000, not 0"},
      {"rate_limiting", "knock_max_attempts_per_minute", -1,
       "rate_limiting.knock_max_attempts_per_minute must be between 1 and 1000000, not -1"},
      {"rate_limiting", "knock_max_attempts_per_minute", 1000001,
       "rate_limiting.knock_max_attempts_per_minute must be between 1 and 1000000, not 1000001"},
      {"rate_limiting", "knock_max_attempts_per_minute", 1, nullptr},
      {"rate_limiting", "knock_max_attempts_per_minute", 1000000, nullptr},
      {"rate_limiting", "knock_max_attempts_per_minute", nullptr, nullptr},  // default
      {"rate_limiting", "knock_lockout_base_seconds", 0,
       "rate_limiting.knock_lockout_base_seconds must be between 1 and 86400, not 0"},
      {"rate_limiting", "knock_lockout_max_seconds", 86401,
       "rate_limiting.knock_lockout_max_seconds must be between 1 and 86400, not 86401"},
      {"rate_limiting", "knock_lockout_max_seconds", 86400, nullptr},
      {"timeouts", "knock_authorization_window_seconds", 0,
       "timeouts.knock_authorization_window_seconds must be between 1 and 3600, not 0"},
      {"timeouts", "knock_authorization_window_seconds", 3601,
       "timeouts.knock_authorization_window_seconds must be between 1 and 3600, not 3601"},
      {"timeouts", "warning_period_seconds", 0,
       "timeouts.warning_period_seconds must be between 1 and 3600, not 0"},
      {"timeouts", "warning_period_seconds", 3600, nullptr},
      {"server", "tcp_keepalive_seconds", 0,
       "server.tcp_keepalive_seconds must be between 1 and 32767, not 0"},
      {"server", "tcp_keepalive_seconds", 32768,
       "server.tcp_keepalive_seconds must be between 1 and 32767, not 32768"},
      {"wisp", "history_max_entries", -1,
       "wisp.history_max_entries must be between 0 and 100000, not -1"},
      {"wisp", "history_max_entries", 100001,
       "wisp.history_max_entries must be between 0 and 100000, not 100001"},
      {"wisp", "history_max_entries", 0, nullptr},
      {"wisp", "live_clock_interval_seconds", 0,
       "wisp.live_clock_interval_seconds must be between 1 and 3600, not 0"},
      {"session_rekey", "time_threshold_seconds", 0,
       "session_rekey.time_threshold_seconds must be between 1 and 31536000, not 0"},
      {"session_rekey", "time_threshold_seconds", 31536001,
       "session_rekey.time_threshold_seconds must be between 1 and 31536000, not 31536001"},
      {"session_rekey", "bytes_threshold", 0, "session_rekey.bytes_threshold must be at least 1"},
      {"session_rekey", "messages_threshold", 0,
       "session_rekey.messages_threshold must be at least 1"},
      // Listen addresses.
      {"server", "ssh_port", "44519", kNoPort},
      {"server", "ssh_port", ":70000",
       "server.ssh_port \":70000\" is not a listen address such as \":44519\" or "
       "\"127.0.0.1:44519\": invalid port"},
      {"server", "ssh_port", ":-5",
       "server.ssh_port \":-5\" is not a listen address such as \":44519\" or "
       "\"127.0.0.1:44519\": invalid port"},
      {"server", "ssh_port", "",
       "server.ssh_port \"\" is not a listen address such as \":44519\" or "
       "\"127.0.0.1:44519\": missing port in address"},
      {"server", "knock_port", "::1:2020",
       "server.knock_port \"::1:2020\" is not a listen address such as \":44519\" or "
       "\"127.0.0.1:44519\": too many colons in address"},
      {"server", "knock_port", ":2222",
       "server.knock_port \":2222\" and server.ssh_port \":2222\" use the same port"},
      {"server", "knock_port", "127.0.0.1:2222",
       "server.knock_port \"127.0.0.1:2222\" and server.ssh_port \":2222\" use the same port"},
      {"server", "knock_port", "[::1]:2021", nullptr},
      {"server", "knock_port", "localhost:2021", nullptr},  // resolved only by the listen
      // Audit file name.
      {"audit", "log_filename", "", "audit.log_filename must not be empty"},
      {"audit", "log_filename", ".", "audit.log_filename \".\" is not a file name"},
      {"audit", "log_filename", "..", "audit.log_filename \"..\" is not a file name"},
      {"audit", "log_filename", "../escape.log",
       "audit.log_filename \"../escape.log\" must be a file name in audit.log_dir, without \"/\""},
      {"audit", "log_filename", "/tmp/audit.log",
       "audit.log_filename \"/tmp/audit.log\" must be a file name in audit.log_dir, without "
       "\"/\""},
      {"audit", "log_filename", "audit.chain",
       "audit.log_filename \"audit.chain\" is reserved for the audit logger's own files"},
      {"audit", "log_filename", "audit.chain.2024-01-31",
       "audit.log_filename \"audit.chain.2024-01-31\" is reserved for the audit logger's own "
       "files"},
      {"audit", "log_filename", "audit.integrity",
       "audit.log_filename \"audit.integrity\" is reserved for the audit logger's own files"},
      {"audit", "log_filename", "audit.integrity.torn-20240131-120000",
       "audit.log_filename \"audit.integrity.torn-20240131-120000\" is reserved for the audit "
       "logger's own files"},
      {"audit", "log_filename", ".hmac_key",
       "audit.log_filename \".hmac_key\" is reserved for the audit logger's own files"},
      {"audit", "log_filename", ".hmac_key.tmp-0123abcd",
       "audit.log_filename \".hmac_key.tmp-0123abcd\" is reserved for the audit logger's own "
       "files"},
      {"audit", "log_filename", ".audit.lock",
       "audit.log_filename \".audit.lock\" is reserved for the audit logger's own files"},
      {"audit", "log_filename", "audit.chainsaw.log", nullptr},
      {"audit", "log_filename", "events.log", nullptr},
      {"audit", "log_dir", "", "audit.log_dir must not be empty"},
      // Other names that become paths.
      {"wisp", "history_dir", "", "wisp.history_dir must not be empty"},
      {"bash", "temp_rcfile_prefix", "../rc-",
       "bash.temp_rcfile_prefix \"../rc-\" must not contain \"/\""},
      {"bash", "temp_rcfile_prefix", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "." + c.key + " = " + c.value.dump());
    auto s = Load(DefaultsWith(c.section, c.key, c.value));
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so s.error() is read
      // only when there is an error.
      EXPECT_TRUE(s.has_value()) << s.error().Text();
      continue;
    }
    // Stops at a row that loads when it should not, so s.error() below is never called on a loaded
    // result.
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), std::string("invalid settings: ") + c.error);
  }
}

// A mode that takes read or write from the owner would leave a daemon that
// does not run as root unable to append to its own audit log or history
// files; so would text read as mode 0 ("rw", "0x180", ""). Both keys get
// the same check.
TEST_F(LimitsTest, FileModesMustBeOctalAndLetTheOwnerReadAndWrite) {
  // One refusal list runs for both mode keys, so both must share one check and one message shape.
  for (const char* field : {"audit.log_permissions", "wisp.history_permissions"}) {
    SCOPED_TRACE(field);
    // Splits "audit.log_permissions" at its first dot into the section "audit" and the key
    // "log_permissions".
    const std::string section = std::string(field).substr(0, std::string(field).find('.'));
    const std::string key = std::string(field).substr(section.size() + 1);
    auto refusal = [&](const std::string& quoted) {
      return std::string("invalid settings: ") + field + " " + quoted +
             " is not an octal file mode within 0777 that lets the owner read and write, such as "
             "\"0600\" or \"0640\"";
    };
    // Refusal reasons: digits that are not octal or a prefix ("rw", "999", "0x180", "0o600"); a
    // sign, blank or line feed; a mode above 0777 ("4755", "1000" read as octal 01000 = 512); or
    // no owner read and write ("0400", "0060").
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"rw", "\"rw\""},
        {"0000", "\"0000\""},
        {"0400", "\"0400\""},  // read only
        {"0200", "\"0200\""},  // write only
        {"0060", "\"0060\""},  // the group, not the owner
        {"999", "\"999\""},
        {"01777", "\"01777\""},
        {"4755", "\"4755\""},
        {"1000", "\"1000\""},
        {"", "\"\""},
        {"0x180", "\"0x180\""},
        {"0o600", "\"0o600\""},
        {" 0600", "\" 0600\""},
        {"0600\n", "\"0600\\n\""},
        {"-600", "\"-600\""},
        {"7777", "\"7777\""},
        {"77777777777777777777777600", "\"77777777777777777777777600\""},
    };
    for (const auto& [value, quoted] : refused) {
      SCOPED_TRACE(quoted);
      auto s = Load(DefaultsWith(section, key, value));
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Text(), refusal(quoted));
    }
    // Leading zeros are optional and may repeat, so "600" and "0000600" both load, and 0777, the
    // top of the range, is accepted.
    for (const char* value : {"0600", "0640", "0644", "600", "0660", "0777", "0000600"}) {
      SCOPED_TRACE(value);
      auto s = Load(DefaultsWith(section, key, value));
      ASSERT_TRUE(s.has_value()) << s.error().Text();
      // The stored setting is the text as written, not a normalized number, so "600" stays "600".
      EXPECT_EQ(section == "audit" ? s->audit.log_permissions : s->wisp.history_permissions, value);
    }
  }
}

// The value is sent as the plain line "SERVER_MODE:<value>" and inside the
// negotiation reply's lines: a control character breaks every login, and a
// client reads at most 4096 bytes of the line (12 of them the prefix).
TEST_F(LimitsTest, ProtocolVersionFitsTheModeLine) {
  // The 4096 bytes a client reads, minus the 12 of "SERVER_MODE:", leave 4084 for the value. A
  // value of exactly this length must load, and one byte more must not.
  const std::string longest(4084, 'P');
  struct VersionCase {
    std::string value;
    std::string error;  // after "invalid settings: "; empty: loads
  };
  // Builds the expected refusal. The value is quoted with escapes: \n for a line feed, \x00 or
  // \x7f for other bytes.
  const auto control = [](const std::string& quoted) {
    return "encryption.protocol_version " + quoted +
           " holds a control character; it is sent as a line of its own to every client";
  };
  // Tab, DEL and NUL count as control characters along with CR and LF. Non-ASCII letters and the
  // empty string load.
  const std::vector<VersionCase> cases = {
      {"NIRV/2.0-PQ-HYBRID\nEVIL", control("\"NIRV/2.0-PQ-HYBRID\\nEVIL\"")},
      {"NIRV\r", control("\"NIRV\\r\"")},
      {"NIRV\tX", control("\"NIRV\\tX\"")},
      {std::string("NI\0RV", 5), control("\"NI\\x00RV\"")},
      {"NIRV\x7f", control("\"NIRV\\x7f\"")},
      {longest + "P",
       "encryption.protocol_version is 4085 bytes long; the mode line allows at most 4084"},
      {longest, ""},
      {"", ""},
      {"NIRV/2.0-PQ-ONLY", ""},
      {"Protokoll Ä/2", ""},
  };
  for (const auto& c : cases) {
    // Only the first 40 bytes go into the trace, so the long cases do not flood the failure
    // output.
    SCOPED_TRACE(c.value.substr(0, 40));
    auto s = Load(DefaultsWith("encryption", "protocol_version", c.value));
    if (c.error.empty()) {
      ASSERT_TRUE(s.has_value()) << s.error().Text();
      EXPECT_EQ(s->encryption.protocol_version, c.value);
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), "invalid settings: " + c.error);
  }
}

// The built-in warning names the period that applies; a text of the
// operator's own is shown as written.
TEST(TimeoutWarningTest, DefaultTextNamesTheConfiguredPeriod) {
  struct WarningCase {
    std::string text;
    int64_t period;
    std::string shown;
  };
  const std::string own = "Idle: you will be logged out soon.";
  // The built-in text gets the period put into it, with "second" in the singular for 1. An
  // operator's own text and an empty text come back unchanged whatever the period.
  const std::vector<WarningCase> cases = {
      {settings::kDefaultTimeoutWarning, 60,
       "⚠️  Session will terminate in 60 seconds due to inactivity. Press any key to "
       "continue."},
      {settings::kDefaultTimeoutWarning, 5,
       "⚠️  Session will terminate in 5 seconds due to inactivity. Press any key to continue."},
      {settings::kDefaultTimeoutWarning, 1,
       "⚠️  Session will terminate in 1 second due to inactivity. Press any key to continue."},
      {settings::kDefaultTimeoutWarning, 3600,
       "⚠️  Session will terminate in 3600 seconds due to inactivity. Press any key to "
       "continue."},
      {own, 5, own},
      {"", 5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown + " / " + std::to_string(c.period));
    // The fields are set on the record directly, without a file, so TimeoutWarningText is tested
    // apart from the load checks.
    auto s = settings::generateDefaults();
    s.ui.timeout_warning = c.text;
    s.timeouts.warning_period_seconds = c.period;
    EXPECT_EQ(settings::TimeoutWarningText(s), c.shown);
  }
  // The default record's text is the one the file format documents.
  EXPECT_EQ(
      settings::generateDefaults().ui.timeout_warning,
      "⚠️  Session will terminate in 60 seconds due to inactivity. Press any key to continue.");
}

// Port 0 on both listeners loads although the two addresses are equal, so port 0 is left out of
// the same-port check.
TEST_F(LimitsTest, PortZeroOnBothListenersIsAllowed) {
  Json j = Json::parse(*settings::generateDefaults().Marshal());
  j["server"]["ssh_port"] = "127.0.0.1:0";
  j["server"]["knock_port"] = "127.0.0.1:0";
  auto s = Load(j.dump());
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  // The same port on two different addresses is for the listen to judge.
  j["server"]["ssh_port"] = "127.0.0.1:2222";
  // A shared port is refused when one side has no host, as the table rows show, but two different
  // hosts pass.
  j["server"]["knock_port"] = "127.0.0.2:2222";
  s = Load(j.dump());
  EXPECT_TRUE(s.has_value()) << s.error().Text();
}

// Leaving out a whole section, or setting it to null, keeps that section's built-in values: 3
// attempts per minute, a lockout base of 30 and a maximum of 300 seconds, and a 90-second
// authorization window.
TEST_F(LimitsTest, ARateLimitSectionLeftOutKeepsItsDefaults) {
  Json j = Json::parse(*settings::generateDefaults().Marshal());
  j.erase("rate_limiting");
  j["timeouts"] = nullptr;
  auto s = Load(j.dump());
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->rate_limiting.knock_max_attempts_per_minute, 3);
  EXPECT_EQ(s->rate_limiting.knock_lockout_base_seconds, 30);
  EXPECT_EQ(s->rate_limiting.knock_lockout_max_seconds, 300);
  EXPECT_EQ(s->timeouts.knock_authorization_window_seconds, 90);
}

// The audit log may name neither the settings file being loaded nor the help file. The message
// gives the path as path_, without the "sub/.." detour it was written with, and "sub" need not
// exist.
TEST_F(LimitsTest, TheAuditLogMayNotBeTheSettingsOrHelpFile) {
  Json j = Json::parse(*settings::generateDefaults().Marshal());
  // The settings file's own directory, reached by a detour.
  j["audit"]["log_dir"] = dir_ + "/sub/..";
  j["audit"]["log_filename"] = "settings.json";
  auto s = Load(j.dump());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "invalid settings: audit.log_dir and audit.log_filename name \"" +
                                  path_ + "\", which is not an audit log");

  j["audit"]["log_dir"] = dir_;
  j["audit"]["log_filename"] = "help.json";
  // help_file now names the same file that log_dir and log_filename name together.
  j["wisp"]["help_file"] = dir_ + "/help.json";
  s = Load(j.dump());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "invalid settings: audit.log_dir and audit.log_filename name \"" +
                                  dir_ + "/help.json\", which is not an audit log");

  // Another file name loads while help_file still names help.json, so only the shared file is
  // refused.
  j["audit"]["log_filename"] = "audit.log";
  s = Load(j.dump());
  EXPECT_TRUE(s.has_value()) << s.error().Text();
}

}  // namespace
