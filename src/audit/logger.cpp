#include "audit/logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "audit/torn_tail.h"
#include "common/files.h"
#include "common/gofmt.h"
#include "common/gojson.h"
#include "common/log.h"
#include "common/syserror.h"
#include "crypto/crypto.h"
#include "memsec/secure_memory.h"

namespace audit {
namespace {

using common::Fail;
using common::FailWrap;
using common::Sprintf;

constexpr mode_t kDirMode = 0755;
constexpr mode_t kKeyMode = 0600;
constexpr size_t kKeySize = 32;

common::Error OsError(const char* op, const std::string& path, int err) {
  return common::Error(Sprintf("%s %s: %s", op, path.c_str(), common::SysErrorText(err).c_str()),
                       err == ENOENT ? common::ErrorCode::kNotFound : common::ErrorCode::kGeneric);
}

common::Result<int> OpenAppend(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return common::Fail(OsError("open", path, errno));
  return fd;
}

// Appends all of data; an append is one write(2) unless the kernel cuts it.
common::Status WriteAll(int fd, const std::string& path, std::string_view data) {
  if (fd < 0) return Fail(Sprintf("write %s: file already closed", path.c_str()));
  if (common::WriteAll(fd, data)) return {};
  const int err = errno;  // AppendLine still needs it after the text is built
  common::Status failed = Fail(OsError("write", path, err));
  errno = err;
  return failed;
}

off_t EndOffset(int fd) { return fd >= 0 ? ::lseek(fd, 0, SEEK_END) : -1; }

// Takes back a line appended at `end`; a failure leaves nothing better to do.
void CutBack(int fd, off_t end) {
  if (fd >= 0 && end >= 0) (void)::ftruncate(fd, end);
}

// Appends one whole line to a log. A write that fails part-way is cut back,
// so a torn line never joins the next one and the file stays parseable.
common::Status AppendLine(int fd, const std::string& path, std::string_view line) {
  const off_t before = EndOffset(fd);
  auto st = WriteAll(fd, path, line);
  if (!st) {
    int err = errno;
    CutBack(fd, before);
    errno = err;
  }
  return st;
}

common::Status Sync(int fd, const std::string& path) {
  if (fd < 0) return Fail(Sprintf("sync %s: file already closed", path.c_str()));
  if (::fsync(fd) != 0) return Fail(OsError("sync", path, errno));
  return {};
}

// Go's os.FileMode permission bits (mode & 0777) of an lstat/stat result.
unsigned PermBits(const struct stat& st) { return st.st_mode & 0777; }

std::string ToHex(const std::array<uint8_t, 32>& d) { return crypto::HexEncode(d); }

// A key staged by common::WriteFileAtomic ("<name>.tmp-" and eight hex
// digits) but never renamed: a stop during the first start. It was never
// used, so it only leaves key bytes lying about.
void RemoveStagedKeys(const std::string& dir) {
  constexpr std::string_view kStaged = ".hmac_key.tmp-";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() != kStaged.size() + 8 || !name.starts_with(kStaged)) continue;
    if (name.find_first_not_of("0123456789abcdef", kStaged.size()) != std::string_view::npos) {
      continue;
    }
    (void)::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// One logger per log directory: a second daemon writing the same files
// (another configuration directory, the same working directory) would break
// the chain. The flock is held until Close; close-on-exec keeps it from
// children.
common::Result<int> LockLogDir(const std::string& dir) {
  const std::string path = common::JoinPath(dir, ".audit.lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kKeyMode);
  if (fd < 0) {
    return FailWrap(Sprintf("failed to lock log directory %s", dir.c_str()),
                    OsError("open", path, errno));
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return Fail(Sprintf("log directory %s is in use by another nirv-server", dir.c_str()));
    }
    return FailWrap(Sprintf("failed to lock log directory %s", dir.c_str()),
                    OsError("flock", path, err));
  }
  return fd;
}

// Establishes the HMAC key: made and stored on first use, read afterwards.
// The key never leaves locked memory except as the transient buffer that
// fills it, which is wiped on every path.
common::Result<std::unique_ptr<memsec::SecureMemory>> LoadOrCreateKey(
    const std::string& dir, const std::string& integrity_path) {
  const std::string key_path = common::JoinPath(dir, ".hmac_key");
  RemoveStagedKeys(dir);

  auto generated = memsec::AllocateSecure(kKeySize);
  if (!generated) return FailWrap("failed to generate HMAC key", generated.error());
  std::unique_ptr<memsec::SecureMemory> key = std::move(*generated);
  if (auto st = key->Lock(); !st) return FailWrap("FATAL: Failed to mlock HMAC key", st.error());
  common::Status rnd;
  key->Write([&](std::span<uint8_t> b) { rnd = crypto::RandomBytes(b); });
  if (!rnd) {
    key->Close();
    return FailWrap("failed to generate HMAC key", rnd.error());
  }

  struct stat existing {};
  const bool exists = ::stat(key_path.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) {
    const int err = errno;
    key->Close();
    return FailWrap("failed to create HMAC key file", OsError("stat", key_path, err));
  }
  if (!exists) {
    struct stat ist {};
    if (::stat(integrity_path.c_str(), &ist) == 0 && ist.st_size > 0) {
      common::Logf(
          "⚠️  %s is missing while %s holds integrity lines: a new key is made, and the lines "
          "written under the old key can no longer be checked",
          key_path.c_str(), integrity_path.c_str());
    }
    // Staged and renamed, so a stop part-way never leaves a short key
    // behind; the directory lock keeps any other writer away meanwhile.
    common::Status wr;
    key->Read([&](std::span<const uint8_t> b) {
      wr = common::WriteFileAtomic(
          key_path, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), kKeyMode);
    });
    if (!wr) {
      key->Close();
      return FailWrap("failed to write HMAC key", wr.error());
    }
    if (::chmod(key_path.c_str(), kKeyMode) != 0) {
      common::Logf("⚠️  Warning: Failed to enforce 0600 on HMAC key: %s",
                   OsError("chmod", key_path, errno).Text().c_str());
    }
    struct stat st {};
    if (::stat(key_path.c_str(), &st) == 0) {
      common::Logf("✅ HMAC key created with permissions: %s",
                   common::FormatOctal(PermBits(st)).c_str());
    }
  } else {
    key->Close();  // the stored key replaces the one just made
    const struct stat& st = existing;
    if (PermBits(st) != kKeyMode) {
      common::Logf("⚠️  Fixing HMAC key permissions from %s to 0600",
                   common::FormatOctal(PermBits(st)).c_str());
      if (::chmod(key_path.c_str(), kKeyMode) != 0) {
        return FailWrap("failed to fix HMAC key permissions", OsError("chmod", key_path, errno));
      }
      common::Log("✅ Fixed HMAC key permissions to 0600");
    } else {
      common::Log("✅ Existing HMAC key has correct 0600 permissions");
    }
    auto content = common::ReadFile(key_path);
    if (!content) return FailWrap("failed to read existing HMAC key", content.error());
    if (content->size() < kKeySize) {
      // Not a key this logger made: an interrupted write of an older
      // version, or a damaged file. A short key makes the integrity lines
      // forgeable, so it is never used.
      const size_t n = content->size();
      common::SecureWipe(*content);
      return Fail(
          Sprintf("HMAC key file %s holds %zu bytes, a key has %zu: restore it from a "
                  "backup, or move it away to start a new key (the integrity lines "
                  "written so far can then no longer be checked)",
                  key_path.c_str(), n, kKeySize));
    }
    auto stored = memsec::CopyToSecure(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(content->data()), content->size()));
    common::SecureWipe(*content);
    if (!stored) return FailWrap("FATAL: Failed to mlock existing HMAC key", stored.error());
    key = std::move(*stored);
  }

  struct stat st {};
  if (::stat(key_path.c_str(), &st) == 0 && PermBits(st) != kKeyMode) {
    common::Logf("⚠️  CRITICAL: HMAC key file %s has permissions %s, forcing fix...",
                 key_path.c_str(), common::FormatOctal(PermBits(st)).c_str());
    if (::chmod(key_path.c_str(), kKeyMode) != 0) {
      common::Logf("❌ Failed to fix HMAC key permissions: %s",
                   OsError("chmod", key_path, errno).Text().c_str());
    } else {
      common::Log("✅ Fixed HMAC key permissions to 0600");
    }
  }
  return key;
}

// The process's file-creation mask, read without changing it (umask(2)
// would change it for every thread for a moment); 0 when it cannot be read.
mode_t CurrentUmask() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return 0;
  char line[256];
  unsigned mask = 0;
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
  }
  std::fclose(f);
  return static_cast<mode_t>(mask & 0777);
}

// Gives an existing audit file the mode it would have been created with,
// before anything opens it: a mode that takes read or write from the owner
// (0000, 0200, left by an earlier configuration or by hand) would otherwise
// keep a daemon that does not run as root from ever opening it again. Only
// a regular file this process's user owns is changed, through a descriptor
// that names the file itself: a symbolic link is never followed (the opens
// refuse it too), and a file swapped in after the check is not the one
// changed. A file that is missing is left to be created. One warning line
// when the mode changes.
void RestoreMode(const std::string& path, mode_t created_with) {
  // The mask may take the owner's access away too; the logger refuses a
  // setting that would.
  const mode_t want = ((created_with & ~CurrentUmask()) | S_IRUSR | S_IWUSR) & 07777;
  // O_PATH opens a file of any mode without reading or writing it.
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  const mode_t have = st.st_mode & 07777;
  if (have == want) {
    ::close(fd);
    return;
  }
  common::Logf("⚠️  Warning: %s has permissions %s (should be %s); setting them", path.c_str(),
               common::FormatOctal(have).c_str(), common::FormatOctal(want).c_str());
  // fchmod does not take an O_PATH descriptor; its /proc name does, and
  // names the file the descriptor holds, whatever the path names now.
  int err = 0;
  if (st.st_uid != ::geteuid()) {
    err = EPERM;  // root could, but a file of another user is not the daemon's to change
  } else if (::chmod(Sprintf("/proc/self/fd/%d", fd).c_str(), want) != 0) {
    err = errno;
  }
  ::close(fd);
  if (err != 0) {
    common::Logf("⚠️  Failed to fix permissions for %s: %s", path.c_str(),
                 common::SysErrorText(err).c_str());
  }
}

// The chain files in order: those set aside by the retention pass (dated
// names, oldest first), then the current one. Side files of torn tails are
// not chain files.
std::vector<std::string> ChainFiles(const std::string& dir, const std::string& current) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      if (name.starts_with("audit.chain.") && name.find(".torn-") == std::string_view::npos) {
        names.emplace_back(name);
      }
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(common::JoinPath(dir, n));
  out.push_back(current);
  return out;
}

}  // namespace

// ---- serialisation ---------------------------------------------------------

std::string MarshalChainedEntry(const ChainedLogEntry& e) {
  common::gojson::Writer w;
  w.BeginObject();
  w.Key("entry");
  w.BeginObject();
  w.Key("timestamp");
  w.String(e.entry.timestamp);
  w.Key("event_type");
  w.String(e.entry.event_type);
  if (!e.entry.severity.empty()) {
    w.Key("severity");
    w.String(e.entry.severity);
  }
  w.Key("fields");
  if (e.entry.fields) {
    w.Map(*e.entry.fields);
  } else {
    w.Null();
  }
  if (!e.entry.trace_id.empty()) {
    w.Key("trace_id");
    w.String(e.entry.trace_id);
  }
  if (!e.entry.session_id.empty()) {
    w.Key("session_id");
    w.String(e.entry.session_id);
  }
  w.EndObject();
  w.Key("prev_hash");
  w.String(e.prev_hash);
  w.Key("hash");
  w.String(e.hash);
  w.Key("chain_time");
  w.Int(e.chain_time);
  w.EndObject();
  return w.Take();
}

std::string ComputeEntryHash(const ChainedLogEntry& e) {
  ChainedLogEntry blank = e;
  blank.hash.clear();
  return ToHex(crypto::Sha3_256(crypto::AsBytes(MarshalChainedEntry(blank))));
}

common::Result<ChainedLogEntry> ParseChainedEntry(std::string_view line) {
  try {
    const auto j = nlohmann::json::parse(line);
    if (!j.is_object())
      return Fail("chain record is not a JSON object", common::ErrorCode::kInvalid);
    ChainedLogEntry out;
    auto text = [](const nlohmann::json& obj, const char* key, std::string& dst) -> bool {
      auto it = obj.find(key);
      if (it == obj.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      dst = it->get<std::string>();
      return true;
    };
    bool ok = text(j, "prev_hash", out.prev_hash) && text(j, "hash", out.hash);
    if (auto it = j.find("chain_time"); ok && it != j.end() && !it->is_null()) {
      ok = it->is_number_integer();
      if (ok) out.chain_time = it->get<int64_t>();
    }
    if (auto it = j.find("entry"); ok && it != j.end() && !it->is_null()) {
      const auto& en = *it;
      ok = en.is_object() && text(en, "timestamp", out.entry.timestamp) &&
           text(en, "event_type", out.entry.event_type) &&
           text(en, "severity", out.entry.severity) && text(en, "trace_id", out.entry.trace_id) &&
           text(en, "session_id", out.entry.session_id);
      if (auto f = en.find("fields"); ok && f != en.end() && !f->is_null()) {
        ok = f->is_object();
        std::map<std::string, std::string> fields;
        for (auto kv = f->begin(); ok && kv != f->end(); ++kv) {
          ok = kv.value().is_string();
          if (ok) fields[kv.key()] = kv.value().get<std::string>();
        }
        out.entry.fields = std::move(fields);
      }
    }
    if (!ok)
      return Fail("chain record has a member of the wrong type", common::ErrorCode::kInvalid);
    return out;
  } catch (const nlohmann::json::exception& ex) {
    return Fail(Sprintf("parse chain record: %s", ex.what()), common::ErrorCode::kInvalid);
  }
}

common::Result<std::string> loadLastHash(const std::string& chain_path) {
  auto content = common::ReadFile(chain_path);
  if (!content) {
    if (content.error().Is(common::ErrorCode::kNotFound)) return std::string("0");
    return std::unexpected(content.error());
  }
  std::string_view s = *content;
  const char* ws = " \t\n\r\v\f";
  auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return std::string("0");
  s = s.substr(first, s.find_last_not_of(ws) - first + 1);
  auto nl = s.rfind('\n');
  std::string_view last = nl == std::string_view::npos ? s : s.substr(nl + 1);
  auto rec = ParseChainedEntry(last);
  // A record without a hash cannot anchor the next one; start a new chain
  // rather than link to an empty value.
  if (!rec || rec->hash.empty()) return std::string("0");
  return rec->hash;
}

std::string generateTraceID() {
  std::array<uint8_t, 16> b{};
  if (!crypto::RandomBytes(b)) {
    // Not a secret, only a run label; the time keeps runs apart.
    auto ns = std::chrono::system_clock::now().time_since_epoch().count();
    std::memcpy(b.data(), &ns, sizeof(ns));
  }
  return crypto::HexEncode(b);
}

unsigned ParseLogPermissions(std::string_view text) {
  if (text.empty()) return 0;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return 0;
    v = v * 8 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) {
      v = 0xFFFFFFFFull;
      // Go's ParseUint still rejects a later non-octal digit.
      for (char rest : text) {
        if (rest < '0' || rest > '7') return 0;
      }
      break;
    }
  }
  unsigned mode = static_cast<unsigned>(v) & 0777;
  if (v & (1u << 23)) mode |= S_ISUID;
  if (v & (1u << 22)) mode |= S_ISGID;
  if (v & (1u << 20)) mode |= S_ISVTX;
  return mode;
}

// ---- the logger ------------------------------------------------------------

common::Result<std::unique_ptr<Logger>> Logger::NewLogger(
    const std::string& log_dir, const std::string& log_filename, const std::string& log_permissions,
    int64_t retention_days, const std::string& syslog_server, Options options) {
  // Refused before anything is made: a file its owner cannot read and
  // write could not be opened again by a daemon that does not run as root.
  const mode_t mode = ParseLogPermissions(log_permissions);
  if ((mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR)) {
    return Fail(Sprintf("audit log permissions %s give the mode %s, which does not let the owner "
                        "read and write the audit log; use a mode such as \"0600\"",
                        common::Quote(log_permissions).c_str(), common::FormatOctal(mode).c_str()),
                common::ErrorCode::kInvalid);
  }
  std::unique_ptr<Logger> l(new Logger());
  l->options_ = std::move(options);

  if (auto st = common::MkdirAll(log_dir, kDirMode); !st) {
    return FailWrap(Sprintf("failed to create log directory %s", log_dir.c_str()), st.error());
  }
  l->path_ = common::JoinPath(log_dir, log_filename);
  l->integrity_path_ = common::JoinPath(log_dir, "audit.integrity");
  l->chain_path_ = common::JoinPath(log_dir, "audit.chain");

  // Before anything in the directory changes.
  auto lock = LockLogDir(log_dir);
  if (!lock) return std::unexpected(lock.error());
  l->lock_fd_ = *lock;

  // Modes first: the repairs below open the files for writing.
  RestoreMode(l->path_, mode);
  if (l->chain_path_ != l->path_) RestoreMode(l->chain_path_, 0600);
  if (l->integrity_path_ != l->path_) RestoreMode(l->integrity_path_, 0600);

  // A torn last line (a crash or a full disk during an append) is cut back
  // before anything is appended to it; see torn_tail.h.
  for (const std::string* p : {&l->chain_path_, &l->path_, &l->integrity_path_}) {
    auto cut = RepairTornTail(*p);
    if (!cut) return FailWrap("failed to repair torn audit file", cut.error());
  }

  // Descriptors land in the logger at once, so an early return closes them.
  auto fd = OpenAppend(l->path_, mode);
  if (!fd) return FailWrap(Sprintf("failed to open audit log %s", l->path_.c_str()), fd.error());
  l->file_ = *fd;
  fd = OpenAppend(l->integrity_path_, 0600);
  if (!fd) return FailWrap("failed to open integrity log", fd.error());
  l->integrity_log_ = *fd;
  fd = OpenAppend(l->chain_path_, 0600);
  if (!fd) return FailWrap("failed to open chain log", fd.error());
  l->chain_file_ = *fd;

  auto key = LoadOrCreateKey(log_dir, l->integrity_path_);
  if (!key) return std::unexpected(key.error());
  l->hmac_key_ = std::move(*key);

  // A stop between the three appends of one record leaves the files a
  // record apart; see torn_tail.h.
  Logger* raw = l.get();
  auto healed =
      HealOutOfStep(ChainFiles(log_dir, l->chain_path_), l->path_, l->integrity_path_,
                    [raw](std::string_view line) { return ToHex(raw->generateHMAC(line)); });
  if (!healed) return FailWrap("failed to repair audit files", healed.error());
  CheckLastRecord(l->chain_path_);
  if (l->path_ != l->chain_path_) CheckLastRecord(l->path_);

  if (!syslog_server.empty()) {
    auto cfg = std::make_unique<SyslogConfig>();
    cfg->Enabled = true;
    cfg->Address = syslog_server;
    cfg->Protocol = "udp";
    if (auto pos = syslog_server.find("://"); pos != std::string::npos) {
      cfg->Protocol = syslog_server.substr(0, pos);
      cfg->Address = syslog_server.substr(pos + 3);
    }
    // Only the text is checked here. The name lookup and the connect are
    // the forwarder thread's: a resolver or collector that never answers
    // delays neither the start nor, past the drain limit, the stop.
    auto target = SyslogTarget::Parse(cfg->Protocol, cfg->Address);
    if (target) {
      ForwarderOptions fo;
      fo.send_timeout = l->options_.syslog_timeout;
      fo.queue_capacity = l->options_.syslog_queue_capacity;
      fo.retry_min = l->options_.syslog_retry_min;
      fo.retry_max = l->options_.syslog_retry_max;
      fo.drain_limit = l->options_.syslog_drain_limit;
      fo.drop_report_interval = l->options_.syslog_drop_report_interval;
      fo.recovery_period = l->options_.syslog_recovery_period;
      fo.clock = l->options_.clock;
      fo.report = [raw](std::string_view text) { raw->Report(text); };
      fo.connected = [line = Sprintf("✅ Syslog forwarding enabled to %s://%s\n",
                                     cfg->Protocol.c_str(), cfg->Address.c_str())] {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      };
      fo.unusable = [raw, syslog_server](const common::Error& err) {
        raw->ReportUnusableSyslog(syslog_server, err);
      };
      auto fwd =
          SyslogForwarder::Start(std::move(*target), l->options_.syslog_send_buffer, std::move(fo));
      if (!fwd) return std::unexpected(fwd.error());
      cfg->Forwarder = std::move(*fwd);
    } else {
      l->ReportUnusableSyslog(syslog_server, target.error());
      cfg->Enabled = false;
    }
    l->syslog_ = std::move(cfg);
  }

  auto last = loadLastHash(l->chain_path_);
  l->last_hash_ = last ? *last : "0";
  l->trace_id_ = generateTraceID();
  l->retention_days_ = retention_days;

  if (auto st = l->verifyHMACKeyPermissions(); !st) {
    common::Logf("⚠️  HMAC key permission warning: %s", st.error().Text().c_str());
  }

  if (auto st = l->monitorLogRetention(); !st) return Fail(st.error());
  return l;
}

Logger::~Logger() { Close(); }

common::Status Logger::Close() {
  // Stop the retention task first: its pass takes mu_, and after Close there
  // are no files left for it to move.
  if (retention_timer_) retention_timer_->Stop();
  // Closed after mu_ is released (declared before the lock, so destroyed
  // after it): its bounded wait for the last lines delays no writer.
  std::unique_ptr<SyslogForwarder> forwarder;
  std::lock_guard lock(mu_);
  if (syslog_) forwarder = std::move(syslog_->Forwarder);
  // The directory lock goes last, once every file is closed.
  struct Unlock {
    int& fd;
    ~Unlock() {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  } unlock{lock_fd_};
  if (closed_ || file_ < 0) {
    closed_ = true;
    return {};
  }
  closed_ = true;
  if (hmac_key_) {
    hmac_key_->Close();
    hmac_key_.reset();
  }
  if (integrity_log_ >= 0) ::close(integrity_log_);
  if (chain_file_ >= 0) ::close(chain_file_);
  integrity_log_ = chain_file_ = -1;
  int rc = ::close(file_);
  int err = errno;
  file_ = -1;
  if (rc != 0) return Fail(OsError("close", path_, err));
  return {};
}

void Logger::ReportUnusableSyslog(const std::string& syslog_server,
                                  const common::Error& err) const {
  Report(Sprintf("⚠️  Warning: Failed to connect to syslog server %s: %s\n",
                 syslog_server.c_str(), err.Text().c_str()));
  Report("   Continuing with local logging only\n");
}

void Logger::Report(std::string_view text) const {
  if (options_.report) {
    options_.report(text);
    return;
  }
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::array<uint8_t, 32> Logger::generateHMAC(std::string_view data) const {
  std::array<uint8_t, 32> mac{};
  if (hmac_key_) {
    hmac_key_->Read([&](std::span<const uint8_t> key) {
      mac = crypto::HmacSha3_256(key, crypto::AsBytes(data));
    });
  }
  return mac;
}

common::Status Logger::verifyHMACKeyPermissions() const {
  const std::string key_path = common::JoinPath(common::DirName(path_), ".hmac_key");
  struct stat st {};
  if (::stat(key_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return FailWrap("failed to stat HMAC key", OsError("stat", key_path, errno));
  }
  if (PermBits(st) != kKeyMode) {
    return Fail(Sprintf("HMAC key has insecure permissions: %s (should be 0600)",
                        common::FormatOctal(PermBits(st)).c_str()));
  }
  return {};
}

void Logger::logEntry(const std::string& event_type, const std::string& severity,
                      std::map<std::string, std::string> fields) {
  // The JSON chain form is the only one the daemon writes.
  logEntryJSON(event_type, severity, std::move(fields));
}

void Logger::logEntryJSON(const std::string& event_type, const std::string& severity,
                          std::map<std::string, std::string> fields) {
  std::lock_guard lock(mu_);
  if (closed_) {
    Report(Sprintf("Audit log write failed: %s record dropped, logger is closed\n",
                   event_type.c_str()));
    return;
  }
  ChainedLogEntry rec;
  rec.entry.timestamp = common::FormatRFC3339Nano(std::chrono::system_clock::now());
  rec.entry.event_type = event_type;
  rec.entry.severity = severity;
  rec.entry.fields = std::move(fields);
  rec.entry.trace_id = trace_id_;
  rec.entry.session_id = session_id_;
  rec.chain_time = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  rec.prev_hash = last_hash_;
  rec.hash = ComputeEntryHash(rec);
  const std::string line = MarshalChainedEntry(rec) + "\n";

  // A record lands in all three files or in none: a line missing from one
  // of them would shift the others out of step for good, which a verifier
  // cannot tell from tampering. On a failure the files already written are
  // cut back and the chain does not advance.
  const off_t chain_end = EndOffset(chain_file_);
  if (auto st = AppendLine(chain_file_, chain_path_, line); !st) {
    Report(Sprintf("Chain log write failed: %s\n", st.error().Text().c_str()));
    return;
  }
  const off_t log_end = EndOffset(file_);
  if (auto st = AppendLine(file_, path_, line); !st) {
    CutBack(chain_file_, chain_end);
    Report(Sprintf("Audit log write failed: %s\n", st.error().Text().c_str()));
    return;
  }
  const std::string integrity = common::FormatRFC3339Nano(std::chrono::system_clock::now()) + " " +
                                ToHex(generateHMAC(line)) + "\n";
  if (auto st = AppendLine(integrity_log_, integrity_path_, integrity); !st) {
    CutBack(file_, log_end);
    CutBack(chain_file_, chain_end);
    Report(Sprintf("Integrity log write failed: %s\n", st.error().Text().c_str()));
    return;
  }
  last_hash_ = rec.hash;
  entry_count_++;
  if (syslog_ && syslog_->Enabled && syslog_->Forwarder) forwardToSyslog(rec, severity);
  if (auto st = Sync(file_, path_); !st) {
    Report(Sprintf("Audit log sync failed: %s\n", st.error().Text().c_str()));
  }
  if (auto st = Sync(chain_file_, chain_path_); !st) {
    Report(Sprintf("Chain log sync failed: %s\n", st.error().Text().c_str()));
  }
  if (auto st = Sync(integrity_log_, integrity_path_); !st) {
    Report(Sprintf("Integrity log sync failed: %s\n", st.error().Text().c_str()));
  }
}

void Logger::forwardToSyslog(const ChainedLogEntry& e, const std::string& severity) {
  syslog_->Forwarder->Enqueue(FormatSyslogLine(severity, std::chrono::system_clock::now(),
                                               hostname(), static_cast<long>(::getpid()),
                                               e.entry.event_type, e.hash, e.prev_hash));
}

std::string Logger::GetLastHash() {
  std::lock_guard lock(mu_);
  return last_hash_;
}

int64_t Logger::GetEntryCount() {
  std::lock_guard lock(mu_);
  return entry_count_;
}

}  // namespace audit
