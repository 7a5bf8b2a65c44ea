/*
 * Tests the settings loader end to end: writing a default file when none exists, resetting file
 * modes to 0600, filling absent or null keys with defaults, rejecting values out of range or of
 * the wrong JSON type, saving with a timestamped backup, and matching client numbers against the
 * allow list. Most tests go through LoadSettings, which reads, parses, validates and may rewrite
 * the file. Others call ParseSettings, Validate, Save or Marshal directly. Results are checked
 * against kDefaultFile, file modes and the exact log lines that CaptureLog collects. Each test
 * works in its own TempDir, which is removed at the end.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/gofmt.h"
#include "common/log.h"

namespace {

namespace fs = std::filesystem;

// The default file, written out by hand from the documented key tables.
constexpr const char* kDefaultFile = R"({
  "server": {
    "ssh_port": ":2222",
    "knock_port": ":2020",
    "tcp_keepalive_seconds": 30,
    "universal_sync_delay_ms": 300,
    "session_timeout_hours": 8,
    "idle_timeout_minutes": 15,
    "heartbeat_interval_seconds": 30,
    "heartbeat_enabled": true,
    "auth_callback_port": 8080
  },
  "timeouts": {
    "knock_authorization_window_seconds": 90,
    "knock_read_deadline_seconds": 5,
    "padding_negotiation_seconds": 2,
    "warning_period_seconds": 60,
    "auth_timeout_seconds": 30,
    "browser_auth_timeout_seconds": 300
  },
  "rate_limiting": {
    "knock_max_attempts_per_minute": 3,
    "knock_lockout_base_seconds": 30,
    "knock_lockout_max_seconds": 300,
    "auth_ip_lockout_threshold": 5,
    "auth_user_lockout_threshold": 10,
    "auth_ip_lockout_base_seconds": 30,
    "auth_user_lockout_base_seconds": 300,
    "auth_user_lockout_escalated_seconds": 1800,
    "auth_constant_time_delay_ms": 100
  },
  "encryption": {
    "padding_enabled": true,
    "padding_size_bytes": 1024,
    "padding_enforced": false,
    "protocol_version": "NIRV/2.0-PQ-HYBRID"
  },
  "session_rekey": {
    "enabled": true,
    "bytes_threshold": 1073741824,
    "messages_threshold": 100000,
    "time_threshold_seconds": 3600
  },
  "argon2": {
    "time_cost": 8,
    "memory_kb": 262144,
    "parallelism": 4,
    "output_length": 64
  },
  "wisp": {
    "history_dir": "history",
    "history_max_entries": 1000,
    "history_permissions": "0600",
    "theme_file": "~/.wisp_theme.json",
    "live_clock_interval_seconds": 1,
    "allowed_commands": [
      "ls",
      "cat",
      "grep",
      "find",
      "vim",
      "nano",
      "git",
      "ps",
      "top",
      "df",
      "du",
      "echo",
      "mkdir",
      "rmdir",
      "touch",
      "rm",
      "cp",
      "mv",
      "chmod",
      "chown",
      "head",
      "tail",
      "less",
      "more",
      "sort",
      "uniq",
      "wc",
      "tar",
      "gzip",
      "gunzip",
      "ssh",
      "scp",
      "ip"
    ],
    "help_file": "config/nirv-server/help.json"
  },
  "bash": {
    "temp_rcfile_prefix": "bashrc-",
    "term": "xterm-256color",
    "prompt_format": "[\\u@$SHORT_HOST \\W]\\$ ",
    "bash_welcome_header": "Post-Quantum Hybrid SSH Server",
    "allowed_commands": [
      "ls",
      "cat",
      "grep",
      "find",
      "vim",
      "nano",
      "git",
      "ps",
      "top",
      "df",
      "du",
      "echo",
      "mkdir",
      "rmdir",
      "touch",
      "rm",
      "cp",
      "mv",
      "chmod",
      "chown",
      "head",
      "tail",
      "less",
      "more",
      "sort",
      "uniq",
      "wc",
      "tar",
      "gzip",
      "gunzip",
      "ssh",
      "scp",
      "ip"
    ]
  },
  "audit": {
    "log_dir": "./log/nirv",
    "log_filename": "audit.log",
    "log_permissions": "0600",
    "retention_days": 365
  },
  "ui": {
    "timeout_warning": "⚠️  Session will terminate in 60 seconds due to inactivity. Press any key to continue.",
    "session_terminated": "🔒 Session terminated due to inactivity",
    "bash_welcome_header": "Post-Quantum Hybrid SSH Server"
  },
  "zrk41": {
    "enabled": false,
    "address": "localhost:9990",
    "timeout_seconds": 10,
    "retry_count": 3
  },
  "auth": {
    "browser_auth_enabled": true,
    "default_auth_method": "both",
    "allowed_auth_methods": [
      "knock",
      "browser"
    ],
    "max_auth_attempts": 3,
    "auth_backoff_base_seconds": 2,
    "session_pepper_timeout": 3600,
    "allow_clients": []
  },
  "tpm": {
    "enabled": false,
    "device_path": "/dev/tpmrm0",
    "pcr_selection": [
      7
    ]
  }
})";

// A minimal file that passes validation.
class TempDir {
 public:
  // mkdtemp replaces the trailing six X's in place, so the template is passed as writable storage
  // and the result becomes the directory's path.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "nirv-settings-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // The error_code overload of remove_all is used so a failed cleanup cannot throw out of a
  // destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Joins with a literal slash, so a name such as "a/b/settings.json" yields a nested path string
  // without creating anything.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Masks to the nine permission bits, so type, setuid, setgid and sticky bits never show; a failed
// stat records a test failure naming the path and yields 0 from the zeroed struct.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Every line logged while fn runs is collected in order; the capture object is scoped to this
// call, so lines logged before or after are not included.
std::vector<std::string> CaptureLog(const std::function<void()>& fn) {
  std::vector<std::string> lines;
  common::ScopedLogCapture cap([&](std::string_view l) { lines.emplace_back(l); });
  fn();
  return lines;
}

// None of the parent directories exist yet, so the load must create them (0700) as well as the
// file (0600), then log exactly three lines in this order.
TEST(SettingsTest, MissingFileIsCreatedFromDefaultsByteForByte) {
  TempDir dir;
  const std::string path = dir / "config/nirv-server/settings.json";
  // s starts as a failure, so the next assertion passes only if the lambda really assigned a
  // successful load.
  common::Result<settings::Settings> s = common::Fail("unset");
  auto lines = CaptureLog([&] { s = settings::LoadSettings(path); });
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  auto text = common::ReadFile(path);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kDefaultFile);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir / "config/nirv-server"), 0700u);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ℹ️  Settings file " + path + " not found, generating defaults");
  EXPECT_EQ(lines[1], "✅ Settings saved to " + path + " with 0600 permissions");
  EXPECT_EQ(lines[2], "✅ Created default settings file at " + path);
  // No temporary file is left beside it.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(dir / "config/nirv-server"), fs::directory_iterator{}),
      1);

  // Loading the written file gives back the defaults.
  auto again = settings::LoadSettings(path);
  // Reloading the freshly written file must also succeed without regenerating it.
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  // Marshal of the reloaded record reproduces the default text exactly, so writing and parsing the
  // defaults round-trip with no loss.
  EXPECT_EQ(*again->Marshal(), kDefaultFile);
  // String() gives a one-line summary of a few chosen fields, including the top-level Debug flag,
  // which the default file does not contain.
  EXPECT_EQ(again->String(),
            "Settings{Server: :2222, Protocol: NIRV/2.0-PQ-HYBRID, Padding: 1024, IdleTimeout: 15, "
            "ZRK41: false, BrowserAuth: true, TPM: false, Debug: false}");
}

// The two command lists and each DefaultAllowedCommands result must not share storage: editing the
// wisp list leaves the bash list and a later default call starting with "ls".
TEST(SettingsTest, DefaultsAreIndependentCopies) {
  auto s = settings::generateDefaults();
  ASSERT_EQ(s.wisp.allowed_commands.size(), 33u);
  s.wisp.allowed_commands[0] = "changed";
  EXPECT_EQ(s.bash.allowed_commands[0], "ls");
  EXPECT_EQ(settings::DefaultAllowedCommands()[0], "ls");
  EXPECT_TRUE(s.auth.allow_clients.empty());
  EXPECT_EQ(s.tpm.pcr_selection, std::vector<int64_t>{7});
}

// The file is written 0644, so loading logs a warning and resets the mode before the empty lists
// are filled.
TEST(SettingsTest, InsecurePermissionsAreRepaired) {
  TempDir dir;
  const std::string path = dir / "settings.json";
  // Empty command lists are filled with the defaults (a missing list
  // already holds them).
  ASSERT_TRUE(common::WriteFileAtomic(
      path, R"({"wisp":{"allowed_commands":[]},"bash":{"allowed_commands":[]}})", 0644));
  std::vector<std::string> lines;
  common::Result<settings::Settings> s = common::Fail("unset");
  // Expected order of the four lines: permission warning, permission fix, then one notice for each
  // list that was filled.
  lines = CaptureLog([&] { s = settings::LoadSettings(path); });
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(ModeOf(path), 0600u);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "⚠️  Warning: " + path + " has insecure permissions: 644 (should be 0600)");
  EXPECT_EQ(lines[1], "✅ Fixed permissions for " + path + " to 0600");
  EXPECT_EQ(lines[2], "ℹ️  Using default WISP allowed commands");
  EXPECT_EQ(lines[3], "ℹ️  Using default Bash allowed commands");
  EXPECT_EQ(s->wisp.allowed_commands, settings::DefaultAllowedCommands());

  // A stricter mode counts as different too.
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  // The check is equality with 0600 rather than a test for extra bits, so the stricter 0400 is
  // also reported and rewritten; the mode appears in the message without a leading zero.
  lines = CaptureLog([&] { s = settings::LoadSettings(path); });
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(lines[0],
            "⚠️  Warning: " + path + " has insecure permissions: 400 (should be 0600)");
  EXPECT_EQ(ModeOf(path), 0600u);
}

// Unknown sections and keys ("extra") are ignored. A null key (knock_port) or a null section
// (timeouts) takes its defaults, and a section given in part keeps defaults for the keys it omits,
// e.g. argon2.time_cost stays 8.
TEST(SettingsTest, MissingSectionsKeysAndNullsTakeTheirDefaults) {
  auto s = settings::ParseSettings(
      R"({"server":{"idle_timeout_minutes":15,"ssh_port":":1","knock_port":null},"extra":{"x":1},)"
      R"("argon2":{"memory_kb":65536,"extra":true},"timeouts":null,"debug":true})");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  const settings::Settings d = settings::generateDefaults();
  EXPECT_EQ(s->server.ssh_port, ":1");
  EXPECT_EQ(s->server.knock_port, ":2020");
  EXPECT_EQ(s->server.tcp_keepalive_seconds, 30);
  EXPECT_EQ(s->timeouts.knock_authorization_window_seconds, 90);
  EXPECT_EQ(s->timeouts.warning_period_seconds, 60);
  EXPECT_EQ(s->rate_limiting.knock_max_attempts_per_minute, 3);
  EXPECT_EQ(s->rate_limiting.knock_lockout_base_seconds, 30);
  EXPECT_EQ(s->rate_limiting.knock_lockout_max_seconds, 300);
  EXPECT_TRUE(s->session_rekey.enabled);
  EXPECT_EQ(s->argon2.time_cost, 8u);
  EXPECT_EQ(s->wisp.allowed_commands, d.wisp.allowed_commands);
  EXPECT_EQ(s->tpm.pcr_selection, std::vector<int64_t>{7});
  EXPECT_EQ(s->audit.log_filename, "audit.log");
  // debug is a top-level key that the default file does not contain but the parser still reads.
  EXPECT_TRUE(s->debug);

  // An empty object is the defaults, byte for byte once written out.
  auto empty = settings::ParseSettings("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty->Marshal(), *d.Marshal());
}

struct LoadCase {
  const char* name;
  const char* json;
  const char* error;  // nullptr: loads
};

// Each case is written to one file and loaded through LoadSettings, so both parse errors and
// validation errors are exercised; a failure is matched by prefix only.
TEST(SettingsTest, LoadValidationAndTypeTable) {
  // 65536 is the smallest memory_kb accepted (see mem1 below), and srv wraps the given server keys
  // together with it.
  const std::string kMem = R"("argon2":{"memory_kb":65536})";
  auto srv = [&](const std::string& inner) { return R"({"server":{)" + inner + "}," + kMem + "}"; };
  // 61 fails and 60 passes, so 60 minutes is an inclusive maximum.
  const std::string t61 = srv(R"("idle_timeout_minutes":61)");
  const std::string t60 = srv(R"("idle_timeout_minutes":60)");
  // A negative value gets its own message, separate from the message for 0.
  const std::string tneg = srv(R"("idle_timeout_minutes":-5)");
  // Booleans, fractions and numeric strings in an integer field are type errors, not coerced; 15.7
  // is not truncated to 15.
  const std::string tbool = srv(R"("idle_timeout_minutes":true)");
  const std::string tfloat = srv(R"("idle_timeout_minutes":15.7)");
  const std::string tstr = srv(R"("idle_timeout_minutes":"15")");
  // Ports are strings such as ":2222", so a bare number is a type error; likewise
  // heartbeat_enabled rejects 1 in place of true.
  const std::string port = srv(R"("idle_timeout_minutes":15,"ssh_port":2222)");
  const std::string hb = srv(R"("idle_timeout_minutes":15,"heartbeat_enabled":1)");
  const std::string base = R"({"server":{"idle_timeout_minutes":15},)";
  // 65535 is one below the minimum and gets the validation message rather than a type error.
  const std::string mem1 = base + R"("argon2":{"memory_kb":65535}})";
  // 300 does not fit the 8-bit parallelism field (see TypeErrorNamesTheField), while 255, its top
  // value, loads.
  const std::string par = base + R"("argon2":{"memory_kb":65536,"parallelism":300}})";
  const std::string par255 = base + R"("argon2":{"memory_kb":65536,"parallelism":255}})";
  // 4294967296 is 2^32; it is refused as a type error, so it lies outside what memory_kb can hold.
  const std::string mem_big = base + R"("argon2":{"memory_kb":4294967296}})";
  // bytes_threshold rejects -1 as a type error but accepts 18446744073709551615 (2^64-1), the
  // largest unsigned 64-bit value.
  const std::string bytes = base + kMem + R"(,"session_rekey":{"bytes_threshold":-1}})";
  const std::string bytes_max =
      base + kMem + R"(,"session_rekey":{"bytes_threshold":18446744073709551615}})";
  // 9223372036854775808 is 2^63, one past the largest signed 64-bit value, and is refused instead
  // of wrapping.
  const std::string big_int = srv(R"("idle_timeout_minutes":9223372036854775808)");
  // A list must be an array whose elements are all strings; a bare string, or an array with a
  // number in it, fails.
  const std::string cmds = base + kMem + R"(,"wisp":{"allowed_commands":"ls"}})";
  const std::string cmds2 = base + kMem + R"(,"wisp":{"allowed_commands":["ls",1]}})";
  // A section given as an array instead of an object, allow_clients given as an object, and a
  // fractional PCR index are all type errors.
  const std::string section = base + kMem + R"(,"wisp":[]})";
  const std::string allow = base + kMem + R"(,"auth":{"allow_clients":{"a":1}}})";
  const std::string pcr = base + kMem + R"(,"tpm":{"pcr_selection":[7.5]}})";
  // pad builds an otherwise valid file with the given padding size; 0 (off) and 16..65536
  // inclusive load.
  auto pad = [&](int64_t v) {
    return base + kMem + R"(,"encryption":{"padding_size_bytes":)" + std::to_string(v) + "}}";
  };
  // Idle timeout 0 is refused, yet null in the same key takes the default 15 and loads.
  const char* kIdle0 =
      "invalid settings: idle_timeout_minutes cannot be 0 (disabled timeouts not allowed)";
  const char* kMemErr = "invalid settings: argon2.memory_kb must be >= 65536 (64MB) for security";
  const char* kPadErr =
      "invalid settings: encryption.padding_size_bytes must be 0 or between 16 and 65536";
  // Only this prefix is compared; the rest of a type error names the value and the field.
  const char* kType = "parse settings: json: cannot unmarshal";
  const std::string only15 = R"({"server":{"idle_timeout_minutes":15}})";
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"{}", nullptr},
      {only15, nullptr},
      {R"({"server":{"idle_timeout_minutes":0}})", kIdle0},
      {R"({"server":{"idle_timeout_minutes":null}})", nullptr},
      {R"({"argon2":{"memory_kb":0}})", kMemErr},
      {t61, "invalid settings: idle_timeout_minutes must be ≤ 60 (maximum allowed)"},
      {t60, nullptr},
      {tneg,
       "invalid settings: idle_timeout_minutes cannot be negative (disabled timeouts not allowed)"},
      {tbool, kType},
      {tfloat, kType},
      {tstr, kType},
      {big_int, kType},
      {port, kType},
      {hb, kType},
      {mem1, kMemErr},
      {par, kType},
      {par255, nullptr},
      {mem_big, kType},
      {bytes, kType},
      {bytes_max, nullptr},
      {cmds, kType},
      {cmds2, kType},
      {section, kType},
      {allow, kType},
      {pcr, kType},
      {pad(0), nullptr},
      // The configured size is used unrounded when a client sends no
      // padding request, so 1..15 would make such sessions fail.
      {pad(1), kPadErr},
      {pad(15), kPadErr},
      {pad(16), nullptr},
      {pad(1000), nullptr},
      {pad(65536), nullptr},
      {pad(65537), kPadErr},
      {pad(-16), kPadErr},
      {"[1]", kType},
      {"{", "parse settings: "},
  };
  TempDir dir;
  const std::string path = dir / "settings.json";
  // Every case rewrites the same path with mode 0600, so the permission repair never runs and a
  // failure comes only from the content.
  for (const auto& [json, error] : cases) {
    SCOPED_TRACE(json);
    ASSERT_TRUE(common::WriteFileAtomic(path, json, 0600));
    auto s = settings::LoadSettings(path);
    if (error == nullptr) {
      EXPECT_TRUE(s.has_value()) << s.error().Text();
    } else {
      ASSERT_FALSE(s.has_value());
      // rfind(error, 0) returning 0 means the message starts with error; for "{" only the "parse
      // settings: " prefix is checked.
      EXPECT_EQ(s.error().Text().rfind(error, 0), 0u) << s.error().Text();
    }
  }
}

// A direct ParseSettings error lacks the "parse settings: " prefix that the LoadSettings errors
// above carry, and names the section and key path with the field's type.
TEST(SettingsTest, TypeErrorNamesTheField) {
  auto s = settings::ParseSettings(R"({"argon2":{"parallelism":300}})");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(),
            "json: cannot unmarshal number 300 into Go struct field Settings.argon2.parallelism of "
            "type uint8");
}

// With zrk41 and browser auth enabled, Validate silently replaces a zero timeout, a negative retry
// count and negative max_auth_attempts with their defaults; its only log line is the warning for
// an idle timeout above 15.
TEST(SettingsTest, IdleTimeoutWarningAndRepairs) {
  auto s = *settings::ParseSettings(
      R"({"server":{"idle_timeout_minutes":60},"argon2":{"memory_kb":65536},)"
      R"("zrk41":{"enabled":true,"timeout_seconds":0,"retry_count":-1},)"
      R"("auth":{"browser_auth_enabled":true,"max_auth_attempts":-2}})");
  // Validate returns success even though it changed values; the repairs are not logged.
  auto lines = CaptureLog([&] { ASSERT_TRUE(s.Validate()); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      "⚠️  Warning: idle_timeout_minutes = 60 exceeds PCI DSS recommendation of 15 minutes");
  EXPECT_EQ(s.zrk41.timeout_seconds, 10);
  EXPECT_EQ(s.zrk41.retry_count, 3);
  EXPECT_EQ(s.auth.max_auth_attempts, 3);
  EXPECT_EQ(s.auth.auth_backoff_base_seconds, 2);
  EXPECT_EQ(s.auth.session_pepper_timeout, 3600);

  // With zrk41 disabled its 0 and -1 are left as given, and 15 minutes triggers no warning, so
  // nothing is logged.
  auto off = *settings::ParseSettings(
      R"({"server":{"idle_timeout_minutes":15},"argon2":{"memory_kb":65536},)"
      R"("zrk41":{"enabled":false,"timeout_seconds":0,"retry_count":-1}})");
  lines = CaptureLog([&] { ASSERT_TRUE(off.Validate()); });
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(off.zrk41.timeout_seconds, 0);
  EXPECT_EQ(off.zrk41.retry_count, -1);
}

// The first Save has no earlier file to back up; the second finds one and copies it aside before
// writing.
TEST(SettingsTest, SaveOverExistingFileWritesBackup) {
  TempDir dir;
  const std::string path = dir / "settings.json";
  auto s = settings::generateDefaults();
  ASSERT_TRUE(s.Save(path));
  s.server.ssh_port = ":9999";
  ASSERT_TRUE(s.Save(path));
  int backups = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    std::string name = e.path().filename().string();
    if (name == "settings.json") continue;
    // settings.json.YYYYMMDD-HHMMSS.backup
    ASSERT_EQ(name.size(), std::string("settings.json.").size() + 15 + 7) << name;
    EXPECT_EQ(name.substr(name.size() - 7), ".backup");
    EXPECT_EQ(name[std::string("settings.json.").size() + 8], '-');
    EXPECT_EQ(ModeOf(e.path().string()), 0600u);
    backups++;
  }
  // Exactly one backup exists: the first save made none.
  EXPECT_EQ(backups, 1);
  auto loaded = settings::LoadSettings(path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->server.ssh_port, ":9999");

  // An invalid record is refused before anything is written.
  s.argon2.memory_kb = 1;
  // Save validates before writing and returns the same message that a load would give.
  auto st = s.Save(path);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "invalid settings: argon2.memory_kb must be >= 65536 (64MB) for security");
}

// The settings file may be put in a directory that others use too (the
// working directory, a home, /etc, /tmp): saving it there leaves that
// directory's mode as it was, sticky bit included. Only directories the save
// makes get 0700.
TEST(SettingsTest, SaveKeepsTheModeOfAnExistingDirectory) {
  // Each case pairs a path with the mode given beforehand to the directory that will hold the
  // file.
  struct Case {
    const char* name;  // settings path, relative to the working directory
    bool chdir;        // resolve it against the test directory as working directory
    mode_t mode;       // the directory's mode before the save
  };
  // Cases cover names relative to the working directory, including a leading "./", and a
  // subdirectory with sticky, setgid, group, traverse-only and private modes.
  const Case cases[] = {
      {"settings.json", true, 0755},   {"./mysettings.json", true, 01777},
      {"shared/s.json", false, 01777}, {"shared/s.json", false, 0755},
      {"shared/s.json", false, 0711},  {"shared/s.json", false, 02770},
      {"shared/s.json", false, 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in a directory of mode " + common::FormatOctal(c.mode));
    TempDir dir;
    std::string shared = dir.path();
    if (std::string_view(c.name).starts_with("shared/")) {
      shared = dir / "shared";
      // The subdirectory is made 0700 and set to the case's mode by chmod afterwards, because
      // mkdir's mode is cut by the umask while chmod sets all twelve bits exactly.
      ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    }
    ASSERT_EQ(::chmod(shared.c_str(), c.mode), 0);
    auto old = fs::current_path();
    // The working directory changes only around the load, so relative names resolve inside the
    // test directory; it is restored before any assertion can return early.
    fs::current_path(dir.path());
    // Cases with chdir false pass the absolute path instead.
    auto s = settings::LoadSettings(c.chdir ? c.name : dir / c.name);
    fs::current_path(old);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    struct stat st {};
    ASSERT_EQ(::stat(shared.c_str(), &st), 0);
    // Masking with 07777 keeps the special bits that ModeOf drops, so a lost sticky or setgid bit
    // is caught.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(ModeOf(shared + "/" + fs::path(c.name).filename().string()), 0600u);
  }
  // Missing directories are made with 0700, parents included.
  TempDir dir;
  // The test directory itself is made 01777 to show that only the new a and a/b get 0700 while the
  // existing parent keeps its sticky mode.
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  ASSERT_TRUE(settings::generateDefaults().Save(dir / "a/b/settings.json"));
  EXPECT_EQ(ModeOf(dir / "a"), 0700u);
  EXPECT_EQ(ModeOf(dir / "a/b"), 0700u);
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
}

// From the table: an empty list admits every number; an integer entry matches itself; "lo-hi"
// strings match inclusively, with spaces and '+' signs tolerated; a fractional number matches only
// its integer part (5.7 matches 5, not 6); plain numeric strings, malformed or reversed ranges and
// non-numeric entries match nothing, yet still make the list non-empty.
TEST(SettingsTest, IsClientAllowedTable) {
  using nlohmann::json;
  struct Case {
    std::vector<json> list;
    std::vector<int64_t> allowed;
    std::vector<int64_t> refused;
  };
  const std::vector<Case> cases = {
      {{}, {1, 5, 999}, {}},
      {{json(5), json("100-199")}, {5, 100, 150, 199}, {6, 99, 200}},
      {{json("5")}, {}, {5}},
      {{json("1-2-3"), json("a-9")}, {}, {1, 2, 3, 5}},
      {{json(5.7)}, {5}, {6}},
      {{json(1234.9)}, {1234}, {1235}},
      {{json(" 5 - 9 ")}, {5, 7, 9}, {4, 10}},
      {{json("+3-+4")}, {3, 4}, {2, 5}},
      {{json(true), json(nullptr), json::object(), json::array({5}), json(7)}, {7}, {1, 5}},
      {{json("9-5")}, {}, {5, 7, 9}},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(i);
    settings::AuthConfig a;
    a.allow_clients = cases[i].list;
    for (auto n : cases[i].allowed) EXPECT_TRUE(a.IsClientAllowed(n)) << n;
    for (auto n : cases[i].refused) EXPECT_FALSE(a.IsClientAllowed(n)) << n;
  }

  // Elements read from a file behave the same.
  auto s = settings::ParseSettings(R"({"auth":{"allow_clients":[5,"100-199",5.7,"x"]}})");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->auth.IsClientAllowed(150));
  EXPECT_FALSE(s->auth.IsClientAllowed(6));
}

TEST(SettingsTest, StringsAreEscapedLikeTheFileFormat) {
  auto s = settings::generateDefaults();
  s.ui.bash_welcome_header = "<a&b>\x01\t\u2028\xff";
  auto text = s.Marshal();
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("bash_welcome_header": "\u003ca\u0026b\u003e\u0001\t\u2028\ufffd")"),
            std::string::npos);
}

}  // namespace
