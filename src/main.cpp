// nirv-server: the daemon's entry point.
//
// The main thread owns the whole life of the process: it reads the command
// line, checks the server index, locks the configuration directory against
// a second daemon, loads and checks the settings, looks for an existing
// identity (share set, then bootstrap record), obtains the master secret and
// passphrase when it has to, opens the audit logger, starts the server,
// waits for SIGINT, SIGTERM or SIGHUP and stops everything in order. Each
// step is one function below, so the sequence reads top to bottom in main().
//
// The settings come before any secret is asked for and before any share is
// read: a value the daemon refuses must not cost the operator a typed secret
// or the work of a restore. The directory lock comes before them, because a
// first start writes the default settings file and two starts must not both
// write it.
//
// Exit status: 0 after an orderly stop, 1 after a fatal error, 2 after a
// malformed command line (a missing or out-of-range server index included).

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audit/logger.h"
#include "common/error.h"
#include "common/files.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/secret.h"
#include "common/spawn.h"
#include "common/syserror.h"
#include "common/tasks.h"
#include "common/text.h"
#include "crypto/crypto.h"
#include "server/bootstrap.h"
#include "server/server.h"
#include "settings/cli_flags.h"
#include "settings/prompt.h"
#include "settings/settings.h"
#include "shamir/shamir.h"
#include "tpm/tpm.h"

namespace {

constexpr int64_t kMinServerIndex = 1000;
constexpr int64_t kMaxServerIndex = 9999999;
constexpr size_t kMinSecretBytes = 8;
// The audit retention the daemon runs with; the settings key of the same
// meaning is carried in the file but not used.
constexpr int64_t kAuditRetentionDays = 365;

// Operator dialogue goes to standard output unbuffered, so prompts appear
// before the read that follows them.
void Say(std::string_view text) { (void)common::WriteAll(STDOUT_FILENO, text); }

// Logs the message and ends the process at once with status 1. Nothing is
// stopped or closed on this path; _Exit also skips static destructors, which
// threads started by then (the audit retention task) might still be using.
[[noreturn]] void Fatal(std::string_view msg) {
  common::Log(msg);
  std::fflush(nullptr);
  std::_Exit(1);
}

// The entry point's reading view of a bootstrap record. Only the index and
// the master mnemonic are used here; the other fields are checked for their
// JSON types so that a damaged record counts as not found.
struct BootstrapData {
  int64_t server_index = 0;
  std::string master_mnemonic;  // empty when the record does not hold it

  BootstrapData() = default;
  BootstrapData(const BootstrapData&) = delete;
  BootstrapData& operator=(const BootstrapData&) = delete;
  BootstrapData(BootstrapData&& o) noexcept
      : server_index(o.server_index), master_mnemonic(std::move(o.master_mnemonic)) {
    o.master_mnemonic.clear();
  }
  BootstrapData& operator=(BootstrapData&& o) noexcept {
    common::SecureWipe(master_mnemonic);
    server_index = o.server_index;
    master_mnemonic = std::move(o.master_mnemonic);
    o.master_mnemonic.clear();
    return *this;
  }
  ~BootstrapData() { common::SecureWipe(master_mnemonic); }
};

common::Result<BootstrapData> DecodeBootstrap(const std::string& text) {
  using Json = nlohmann::json;
  Json root;
  try {
    root = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // The library's message quotes what it read: key material here.
    return common::Fail(common::TextPosition(text, e.byte) + ": syntax error",
                        common::ErrorCode::kInvalid);
  } catch (const Json::exception&) {
    return common::Fail("syntax error", common::ErrorCode::kInvalid);
  }
  if (!root.is_object()) return common::Fail("bootstrap record is not a JSON object");
  auto type_error = [](const std::string& key) {
    return common::Fail("cannot decode bootstrap field " + key, common::ErrorCode::kInvalid);
  };
  static constexpr const char* kTexts[] = {"server_id",   "bootstrap_token", "zrk41_addr",
                                           "fingerprint", "device_name",     "master_mnemonic",
                                           "zrk41_token"};
  static constexpr const char* kBytes[] = {"dilithium_public", "dilithium_private",
                                           "ed25519_public", "ed25519_private", "pepper"};
  static constexpr const char* kInts[] = {"server_index", "created_at", "expires_at"};
  for (const char* key : kTexts) {
    auto it = root.find(key);
    if (it != root.end() && !it->is_null() && !it->is_string()) return type_error(key);
  }
  for (const char* key : kBytes) {
    auto it = root.find(key);
    if (it == root.end() || it->is_null()) continue;
    if (!it->is_string()) return type_error(key);
    auto decoded = crypto::Base64Decode(it->get_ref<const std::string&>());
    if (!decoded) return type_error(key);
    common::SecureWipe(decoded->data(), decoded->size());
  }
  BootstrapData rec;
  for (const char* key : kInts) {
    auto it = root.find(key);
    if (it == root.end() || it->is_null()) continue;
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
      return type_error(key);
    }
    if (std::string_view(key) == "server_index") rec.server_index = it->get<int64_t>();
  }
  if (auto it = root.find("zrk41_use_https");
      it != root.end() && !it->is_null() && !it->is_boolean()) {
    return type_error("zrk41_use_https");
  }
  if (auto it = root.find("master_mnemonic"); it != root.end() && it->is_string()) {
    rec.master_mnemonic = it->get<std::string>();
  }
  return rec;
}

// Reads and decodes a bootstrap record; errors come back unchanged.
common::Result<BootstrapData> loadBootstrapFile(const std::string& path) {
  auto text = common::ReadFile(path);
  if (!text) return common::Fail(text.error());
  auto rec = DecodeBootstrap(*text);
  common::SecureWipe(*text);  // the record holds private keys
  return rec;
}

std::string BootstrapFileName(int64_t index) {
  return common::Sprintf("bootstrap_%07lld.json", static_cast<long long>(index));
}

// Before anything reads the share set: staging directories that a split
// stopped part-way left behind hold key material and were never put in
// place. Runs under the directory lock, so no split of ours is running.
void RemoveShareStaging(const settings::CommandLine& flags) {
  shamir::Manager mgr(flags.config_dir, static_cast<int>(flags.index));
  const shamir::StagingCleanup done = mgr.RemoveStaging();
  for (const auto& path : done.removed) {
    common::Logf("🧹 Removed %s: a share set cut short before it was put in place", path.c_str());
  }
  for (const auto& e : done.failed) {
    common::Logf("⚠️  Could not remove a share set cut short: %s", e.Text().c_str());
  }
}

// Step 3. The record the share set of the index restores, with what was
// found wrong with the set; the server start uses both instead of reading
// the shares again. Nothing when there is no share set. A share
// set that is there but does not restore ends the run before anything is
// written: prompting for a secret instead would lead to a first run over it.
// Only when no five of its shares re-derive the record's identity does a
// given secret go on to the server start, which accepts it only when it
// derives that identity (as with too few shares).
std::optional<server::BootstrapData> LookupShares(const settings::CommandLine& flags,
                                                  server::ShareSetDamage& damage) {
  shamir::Manager mgr(flags.config_dir, static_cast<int>(flags.index));
  auto rec = server::loadBootstrapFromShamir(mgr, &damage);
  if (!rec) {
    if (rec.error().Is(common::ErrorCode::kNotFound)) return std::nullopt;
    if (damage.unmatched && !flags.secret.empty()) return std::nullopt;
    Fatal(common::Sprintf("❌ Cannot restore the server from the share set in %s: %s%s",
                          mgr.ShareDir().c_str(), rec.error().Text().c_str(),
                          damage.unmatched ? (": " + server::shareSetWayOut(mgr)).c_str() : ""));
  }
  Say(common::Sprintf("✅ Reconstructed identity from hidden Shamir shares for index %07lld\n",
                      static_cast<long long>(flags.index)));
  return std::move(*rec);
}

// After a restore from the share set: a -secret or -passphrase on the
// command line plays no part in it, which the operator may not expect (a
// wrong secret would not be noticed either). One line says so; the values
// are wiped.
void DropUnusedSecretFlags(settings::CommandLine& flags) {
  const bool secret = !flags.secret.empty();
  const bool passphrase = flags.passphrase_given;
  if (!secret && !passphrase) return;
  const char* named = secret && passphrase ? "-secret and -passphrase are"
                      : secret             ? "-secret is"
                                           : "-passphrase is";
  Say(common::Sprintf(
      "ℹ️  %s not used: the share set holds the master mnemonic of index %07lld\n", named,
      static_cast<long long>(flags.index)));
  common::SecureWipe(flags.secret);
  common::SecureWipe(flags.passphrase);
}

// The indices other than the requested one that have a share set or a
// bootstrap record in the configuration directory, in increasing order.
std::vector<int64_t> OtherIdentities(const settings::CommandLine& flags) {
  std::vector<int64_t> found;
  DIR* d = ::opendir(flags.config_dir.c_str());
  if (d == nullptr) return found;
  auto seven_digits = [](std::string_view digits) {
    if (digits.size() != 7) return int64_t{-1};
    int64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return int64_t{-1};
      n = n * 10 + (c - '0');
    }
    return n;
  };
  while (const struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    int64_t n = -1;
    if (name.starts_with(".bootstrap_")) {
      n = seven_digits(name.substr(std::string_view(".bootstrap_").size()));
      if (n >= 0 && !shamir::Manager(flags.config_dir, static_cast<int>(n)).Exists()) n = -1;
    } else if (name.starts_with("bootstrap_") && name.ends_with(".json")) {
      n = seven_digits(name.substr(std::string_view("bootstrap_").size(),
                                   name.size() - std::string_view("bootstrap_.json").size()));
    }
    if (n >= kMinServerIndex && n != flags.index) found.push_back(n);
  }
  ::closedir(d);
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

// Before a first run in a configuration directory that holds the identity
// of another index: a mistyped -index would otherwise make a new identity
// beside it without a word.
void NameOtherIdentities(const settings::CommandLine& flags) {
  const std::vector<int64_t> others = OtherIdentities(flags);
  if (others.empty()) return;
  std::string list;
  for (int64_t n : others) {
    if (!list.empty()) list += ", ";
    list += common::Sprintf("%07lld", static_cast<long long>(n));
  }
  const std::string use =
      others.size() == 1
          ? common::Sprintf("start with -index %lld to use it", static_cast<long long>(others[0]))
          : std::string("start with one of those indices to use it");
  Say(common::Sprintf(
      "⚠️  %s holds no identity for index %07lld, only for index %s (%s); going on makes a new "
      "identity for index %07lld\n",
      flags.config_dir.c_str(), static_cast<long long>(flags.index), list.c_str(), use.c_str(),
      static_cast<long long>(flags.index)));
}

// Step 4: the record in the configuration directory, when it reads cleanly.
std::optional<BootstrapData> LookupBootstrapRecord(const settings::CommandLine& flags) {
  auto rec = loadBootstrapFile(flags.config_dir + "/" + BootstrapFileName(flags.index));
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

// `no_terminal` is the whole message when standard input is no terminal:
// the read would only fail with the ioctl's error, which says nothing about
// what the operator can do.
std::string PromptSecret(const char* prompt, const char* failure, const char* no_terminal) {
  if (::isatty(STDIN_FILENO) == 0) Fatal(no_terminal);
  Say(prompt);
  auto line = settings::ReadPassword(STDIN_FILENO);
  Say("\n");
  if (!line) Fatal(std::string(failure) + line.error().Text());
  return std::move(*line);
}

// The master secret typed at the first start. A typing slip (too short,
// Enter alone) costs another try rather than the start: the operator is
// asked up to kSecretTries times, and the last refusal ends the start as a
// short -secret does.
constexpr int kSecretTries = 3;

std::string PromptMasterSecret() {
  for (int tries_left = kSecretTries - 1;; --tries_left) {
    std::string secret =
        PromptSecret("Enter master secret: ", "Failed to read master secret: ",
                     "no terminal to read the master secret from: give -secret and "
                     "-passphrase, or start nirv-server in a terminal");
    if (secret.size() >= kMinSecretBytes) return secret;
    common::SecureWipe(secret);
    if (tries_left == 0) Fatal("❌ Master secret must be at least 8 bytes");
    Say(common::Sprintf("⚠️  Master secret must be at least 8 bytes, try again (%d %s left)\n",
                        tries_left, tries_left == 1 ? "try" : "tries"));
  }
}

// Steps 5 and 6: secret and passphrase from flags, prompts or the record.
void ObtainSecret(settings::CommandLine& flags, const std::optional<BootstrapData>& record) {
  if (flags.secret.empty()) {
    if (record) {
      Say(common::Sprintf("✅ Using existing bootstrap file for index %07lld\n",
                          static_cast<long long>(flags.index)));
    } else {
      flags.secret = PromptMasterSecret();
    }
  }
  if (!flags.secret.empty() && flags.secret.size() < kMinSecretBytes) {
    Fatal("❌ Master secret must be at least 8 bytes");
  }
  if (flags.passphrase.empty() && !flags.secret.empty()) {
    // An empty -passphrase is asked for all the same (a first start cannot
    // tell it from a forgotten one), so without a terminal it must say so.
    flags.passphrase = PromptSecret(
        "Enter passphrase (optional, press Enter to skip): ", "Failed to read passphrase: ",
        flags.passphrase_given
            ? "no terminal to read the passphrase from: -passphrase must not be empty without a "
              "terminal; give a non-empty -passphrase, or start nirv-server in a terminal"
            : "no terminal to read the passphrase from: give -passphrase, "
              "or start nirv-server in a terminal");
  }
  if (record && !record->master_mnemonic.empty()) {
    Say("📝 Using master mnemonic from bootstrap file\n");
    common::SecureWipe(flags.secret);
    flags.secret = record->master_mnemonic;
  }
}

// The directories that hold the daemon's secrets or settings, named once
// each on the standard log when others may enter or write them. Their modes
// are left as they are: a directory the daemon did not make may be shared
// on purpose (the working directory, a home, /etc, /tmp), and closing it
// would shut its other users out. The audit directory is made 0755 so that
// its logs can be read; only a write by others is named there.
void WarnOpenDirectories(const settings::CommandLine& flags, const settings::Settings& cfg) {
  constexpr mode_t kEnterOrWrite = S_IXGRP | S_IXOTH | S_IWGRP | S_IWOTH;
  constexpr mode_t kWrite = S_IWGRP | S_IWOTH;
  struct Held {
    std::string path;
    std::string holds;
    mode_t watched;
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
  };
  const std::string share_dir =
      shamir::Manager(flags.config_dir, static_cast<int>(flags.index)).ShareDir();
  const Held wanted[] = {
      {common::DirName(flags.config), "the settings file", kEnterOrWrite},
      {flags.config_dir, "the server's identity files", kEnterOrWrite},
      {share_dir, "the shares of the master mnemonic", kEnterOrWrite},
      {cfg.audit.log_dir, "the audit HMAC key", kWrite},
  };
  std::vector<Held> dirs;
  for (const Held& w : wanted) {
    struct stat st {};
    if (::stat(w.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto same = std::find_if(dirs.begin(), dirs.end(), [&](const Held& d) {
      return d.dev == st.st_dev && d.ino == st.st_ino;
    });
    if (same != dirs.end()) {
      same->holds += " and " + w.holds;
      same->watched |= w.watched;
      continue;
    }
    Held d = w;
    d.dev = st.st_dev;
    d.ino = st.st_ino;
    d.mode = st.st_mode & 07777;
    dirs.push_back(std::move(d));
  }
  for (const Held& d : dirs) {
    const mode_t open = d.mode & d.watched;
    if (open == 0) continue;
    const bool enter = (open & (S_IXGRP | S_IXOTH)) != 0;
    const bool write = (open & kWrite) != 0;
    // The working directory by its name: "." says little in a log.
    char cwd[PATH_MAX];
    const char* shown =
        d.path == "." && ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : d.path.c_str();
    common::Logf(
        "⚠️  Warning: %s, which holds %s, can be %s by others (mode %04o); its mode is "
        "left as it is",
        shown, d.holds.c_str(),
        enter && write ? "entered and written"
        : enter        ? "entered"
                       : "written",
        static_cast<unsigned>(d.mode));
  }
}

// Steps 3 to 6: the share set's record when the shares restore (the
// secret flags then play no part); otherwise the secret and passphrase are
// settled from the flags, the prompts or the bootstrap record.
std::optional<server::BootstrapData> FindIdentity(settings::CommandLine& flags,
                                                  server::ShareSetDamage& damage) {
  std::optional<server::BootstrapData> from_shares = LookupShares(flags, damage);
  if (from_shares) {
    DropUnusedSecretFlags(flags);
    return from_shares;
  }
  std::optional<BootstrapData> record = LookupBootstrapRecord(flags);
  const bool first_run =
      !record && !common::PathExists(
                     shamir::Manager(flags.config_dir, static_cast<int>(flags.index)).ShareDir());
  if (first_run) NameOtherIdentities(flags);
  ObtainSecret(flags, record);
  return std::nullopt;
}

// Step 7.
settings::Settings LoadSettingsOrDie(const settings::CommandLine& flags) {
  auto loaded = settings::LoadSettings(flags.config);
  if (!loaded) Fatal("Failed to load settings: " + flags.config + ": " + loaded.error().Text());
  // Either switch turns the debug lines on: the file's "debug" for every
  // run, -debug for this one. The settings' field is the one switch that
  // everything after this reads.
  loaded->debug = loaded->debug || flags.debug;
  return std::move(*loaded);
}

// One daemon per configuration directory: a second one would write its
// records into the first one's audit chain and could run a first run over
// its identity. The lock is an flock on a file in the directory, taken
// before anything else is written and held until the process ends (the
// descriptor is never closed; close-on-exec keeps it from children).
void LockConfigDirOrDie(const std::string& config_dir) {
  if (auto st = common::MkdirAll(config_dir, 0700); !st) {
    Fatal("❌ Failed to create configuration directory: " + st.error().Text());
  }
  const std::string path = common::JoinPath(config_dir, ".nirv-server.lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A configuration directory mounted read-only still serves a restore; an
  // existing lock file locks through a read-only descriptor as well.
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) {
    Fatal(common::Sprintf("❌ Failed to open lock file %s: %s", path.c_str(),
                          common::SysErrorText(errno).c_str()));
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) Fatal("another nirv-server is running with " + config_dir);
    Fatal(common::Sprintf("❌ Failed to lock %s: %s", path.c_str(),
                          common::SysErrorText(errno).c_str()));
  }
}

// Both ports need descriptors: a limit too small for them is refused at
// start rather than found out by the first client.
void CheckOpenFileLimitOrDie() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;  // nothing to go by
  if (auto st = server::CheckOpenFileLimit(lim.rlim_cur); !st) Fatal("❌ " + st.error().Text());
}

// SIGHUP (a closed terminal, kill -HUP) stops the daemon like the other
// two: its default action would end the process without closing a session
// or writing the shutdown record.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// A reader that went away (`nirv-server 2>&1 | head`) must cost the daemon
// its log lines, not its life: writes to it fail with EPIPE instead. The
// spawn helper gives children the default action back.
void IgnoreBrokenPipes() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

// Blocked before the first thread starts, so every thread inherits the mask
// and only the stop-signal task ever receives these signals.
void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Step 11, from the moment the stop signals are blocked: a task takes the
// first stop signal, logs it and cancels the run. It runs before the audit
// logger opens and the server starts, so a signal during a long first run is
// acknowledged at once; the start then completes (a first run never stops
// half-way through its records) and the stop follows in order. Exactly one
// signal is taken: later ones stay blocked and pending, so a second ^C
// cannot cut the shutdown short.
class StopSignalTask {
 public:
  explicit StopSignalTask(std::stop_source run) {
    auto started =
        common::StartThread("signal task", [run](std::stop_token st) mutable { Wait(st, run); });
    if (!started) Fatal("❌ Failed to start: " + started.error().Text());
    thread_ = std::move(*started);
  }

 private:
  static void Wait(std::stop_token st, std::stop_source& run) {
    // Asked to stop (main() leaving without a signal), the task wakes itself
    // with a signal aimed at its own thread and ends without acting on it.
    const pthread_t self = pthread_self();
    std::stop_callback wake(st, [self] { pthread_kill(self, SIGTERM); });
    const sigset_t set = StopSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    if (st.stop_requested()) return;
    common::Log("🛑 Shutdown signal received...");
    run.request_stop();
  }

  std::jthread thread_;  // joined by its destructor
};

// Step 8.
std::unique_ptr<audit::Logger> OpenAuditOrDie(const settings::Settings& cfg) {
  auto logger =
      audit::Logger::NewLogger(cfg.audit.log_dir, cfg.audit.log_filename, cfg.audit.log_permissions,
                               kAuditRetentionDays, cfg.audit.syslog_server);
  if (!logger) Fatal("Failed to initialize audit logging: " + logger.error().Text());
  return std::move(*logger);
}

// Step 9. The probe only looks; the server start decides from the "tpm"
// section whether the TPM is used.
void ProbeTPM() {
  if (!tpm::DetectHardwareTPM().empty()) common::Log("✅ Hardware TPM 2.0 detected");
}

// Step 10. A failed start has stopped and joined whatever it had started;
// the caller records the stop and ends the process.
common::Result<std::unique_ptr<server::Server>> StartServer(
    const settings::CommandLine& flags, std::shared_ptr<const settings::Settings> cfg,
    audit::Logger& audit_logger, std::optional<server::BootstrapData> from_shares,
    server::ShareSetDamage damage) {
  server::Config options;
  options.Settings = std::move(cfg);
  options.Audit = &audit_logger;
  options.ZRK41Addr = flags.zrk41_addr;
  options.ZRK41UseHTTPS = flags.zrk41_https;
  options.ServerIndex = flags.index;
  options.MasterSecret = flags.secret;
  options.Passphrase = flags.passphrase;
  options.ConfigDir = flags.config_dir;
  options.AutoApprove = flags.auto_approve;
  options.FromShares = std::move(from_shares);
  options.FromSharesDamage = std::move(damage);
  return server::New(std::move(options));
}

// The fatal line of a failed start. A port in use is a common first-start
// failure: name its setting after the error.
std::string StartFailure(const settings::CommandLine& flags, const std::string& why) {
  const char* key = why.find("SSH server") != std::string::npos ? "ssh_port" : "knock_port";
  return "❌ Failed to create server: " + why +
         (why.ends_with("address already in use")
              ? common::Sprintf(" (set \"%s\" in the \"server\" section of %s)", key,
                                flags.config.c_str())
              : "");
}

// Step 13. A shutdown whose deadline passed may leave connection tasks
// running; the server object must then outlive the process, so the caller
// exits without destroying it.
constexpr auto kShutdownDeadline = std::chrono::seconds(30);

bool ShutdownServer(server::Server& srv) {
  auto st = srv.Shutdown(std::chrono::steady_clock::now() + kShutdownDeadline);
  if (!st) common::Log("⚠️  Shutdown error: " + st.error().Text());
  return !srv.ShutdownTimedOut();
}

}  // namespace

int main(int argc, char** argv) {
  IgnoreBrokenPipes();

  // Step 1.
  auto parsed = settings::ParseCommandLine(argc, argv);
  if (parsed.kind != settings::ParseOutcome::Kind::kOk) {
    (void)common::WriteAll(STDERR_FILENO, parsed.output);
    return parsed.kind == settings::ParseOutcome::Kind::kHelp ? 0 : 2;
  }
  settings::CommandLine flags = std::move(parsed.flags);
  settings::WipeSecretArgs(argv, flags.secret_spans);

  // Step 2. A missing or unusable index is a mistake on the command line
  // like the parser's: its line, the usage listing, status 2.
  if (!flags.index_given || flags.index < kMinServerIndex || flags.index > kMaxServerIndex) {
    const std::string why =
        flags.index_given
            ? "❌ Server index must be between 1000 and 9999999"
            : "❌ Server index is required: give -index with a value between 1000 and 9999999";
    (void)common::WriteAll(
        STDERR_FILENO,
        why + "\n" + settings::Usage(argc > 0 && argv[0] != nullptr ? argv[0] : "nirv-server"));
    return 2;
  }

  // The limit the daemon will run with (the soft limit raised to the hard
  // one), checked before anything is locked or written.
  common::RaiseOpenFileLimit();
  CheckOpenFileLimitOrDie();
  LockConfigDirOrDie(flags.config_dir);

  // Step 7, before anything is asked for or any share is read.
  auto cfg = std::make_shared<const settings::Settings>(LoadSettingsOrDie(flags));
  RemoveShareStaging(flags);
  WarnOpenDirectories(flags, *cfg);

  // Steps 3 to 6.
  server::ShareSetDamage damage;
  std::optional<server::BootstrapData> from_shares = FindIdentity(flags, damage);

  // Steps 8 to 11.
  BlockStopSignals();
  std::stop_source run;
  StopSignalTask stop_signal(run);
  std::unique_ptr<audit::Logger> audit_logger = OpenAuditOrDie(*cfg);
  ProbeTPM();
  auto started = StartServer(flags, cfg, *audit_logger, std::move(from_shares), std::move(damage));
  common::SecureWipe(flags.secret);
  common::SecureWipe(flags.passphrase);
  if (!started) {
    // The start has stopped what it started (and audited the stop when it
    // had audited its start); the rest is closed in order before the end.
    common::Log(StartFailure(flags, started.error().Text()));
    audit_logger->Close();
    std::fflush(nullptr);
    return 1;
  }
  std::unique_ptr<server::Server> srv = std::move(*started);

  // Step 12: returns at once when the signal came during the start.
  srv->Run(run.get_token());

  // Steps 13 and 14.
  const bool all_stopped = ShutdownServer(*srv);
  common::Log("✅ Server stopped");

  // Step 15.
  run.request_stop();
  if (!all_stopped) {
    // Tasks still running use the server: leave it be and end the process
    // once the last audit record is on disk.
    audit_logger->Close();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  srv.reset();
  audit_logger->Close();
  return 0;
}
