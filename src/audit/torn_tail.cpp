#include "audit/torn_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <vector>

#include "audit/logger.h"
#include "common/files.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/syserror.h"

namespace audit {
namespace {

using common::Fail;
using common::Sprintf;

constexpr size_t kChunk = 64 * 1024;

common::Error OsError(const char* op, const std::string& path, int err) {
  return common::Error(Sprintf("%s %s: %s", op, path.c_str(), common::SysErrorText(err).c_str()));
}

// Owns one descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

common::Result<std::string> ReadRange(int fd, const std::string& path, off_t from, off_t to) {
  std::string out(static_cast<size_t>(to - from), '\0');
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, from + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(OsError("read", path, errno));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

// Offset just past the last line feed before `end`, or 0 when there is none.
common::Result<off_t> StartOfLine(int fd, const std::string& path, off_t end) {
  off_t pos = end;
  while (pos > 0) {
    const off_t from = pos > static_cast<off_t>(kChunk) ? pos - static_cast<off_t>(kChunk) : 0;
    auto chunk = ReadRange(fd, path, from, pos);
    if (!chunk) return Fail(chunk.error());
    auto nl = chunk->rfind('\n');
    if (nl != std::string::npos) return from + static_cast<off_t>(nl) + 1;
    pos = from;
  }
  return 0;
}

// The whole line that ends just before `end` (which follows its line feed),
// without the line feed, and where it starts. Nothing when end is 0.
struct Line {
  off_t start = 0;
  std::string text;
};
common::Result<std::optional<Line>> LineBefore(int fd, const std::string& path, off_t end) {
  if (end <= 0) return std::optional<Line>();
  auto start = StartOfLine(fd, path, end - 1);
  if (!start) return Fail(start.error());
  auto text = ReadRange(fd, path, *start, end - 1);
  if (!text) return Fail(text.error());
  return std::optional<Line>(Line{*start, std::move(*text)});
}

common::Result<off_t> SizeOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(OsError("stat", path, errno));
  return st.st_size;
}

std::string UtcStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &tm);
  return stamp;
}

// Copies bytes [from, size) of fd to a new side file, syncs it, then cuts
// fd back to `from`. The copy is on disk before anything is cut.
common::Result<std::string> MoveTailAside(int fd, const std::string& path, off_t from, off_t size) {
  const std::string base = path + ".torn-" + UtcStamp();
  std::string side = base;
  int out = -1;
  for (int n = 1;; n++) {
    out = ::open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out >= 0 || errno != EEXIST) break;
    side = base + "-" + std::to_string(n);
  }
  if (out < 0) return Fail(OsError("create", side, errno));
  Fd guard(out);
  for (off_t pos = from; pos < size;) {
    const off_t to = std::min(size, pos + static_cast<off_t>(kChunk));
    auto chunk = ReadRange(fd, path, pos, to);
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) break;
    if (!common::WriteAll(out, *chunk)) return Fail(OsError("write", side, errno));
    pos += static_cast<off_t>(chunk->size());
  }
  if (::fsync(out) != 0) return Fail(OsError("sync", side, errno));
  if (::ftruncate(fd, from) != 0) return Fail(OsError("truncate", path, errno));
  if (::fsync(fd) != 0) return Fail(OsError("sync", path, errno));
  return side;
}

// Whether an integrity line "<time> <hex>" carries `hex`.
bool Attests(const std::string& integrity_line, const std::string& hex) {
  auto sp = integrity_line.rfind(' ');
  return sp != std::string::npos && integrity_line.compare(sp + 1, std::string::npos, hex) == 0;
}

}  // namespace

common::Result<bool> RepairTornTail(const std::string& path) {
  // A file that cannot be opened here (missing, a symbolic link, no
  // access) is left to the logger's own open, which reports it.
  int raw = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return false;
  Fd fd(raw);
  auto size = SizeOf(fd.fd, path);
  if (!size) return Fail(size.error());
  if (*size == 0) return false;
  auto last = ReadRange(fd.fd, path, *size - 1, *size);
  if (!last) return Fail(last.error());
  if (*last == "\n") return false;
  auto start = StartOfLine(fd.fd, path, *size);
  if (!start) return Fail(start.error());
  auto side = MoveTailAside(fd.fd, path, *start, *size);
  if (!side) return Fail(side.error());
  common::Logf(
      "⚠️  %s ended in a torn line: %lld bytes moved to %s, the log goes on from its "
      "last whole line",
      path.c_str(), static_cast<long long>(*size - *start), side->c_str());
  return true;
}

common::Status DropIntegrityOfLostRecord(const std::vector<std::string>& chain_files,
                                         const std::string& integrity_path, const LineMac& mac) {
  // The last whole record of the chain, newest file first.
  std::optional<std::string> record;
  for (auto it = chain_files.rbegin(); it != chain_files.rend() && !record; ++it) {
    int raw = ::open(it->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) continue;
    Fd fd(raw);
    auto size = SizeOf(fd.fd, *it);
    if (!size) return Fail(size.error());
    auto line = LineBefore(fd.fd, *it, *size);
    if (!line) return Fail(line.error());
    if (*line) record = std::move((*line)->text);
  }

  int raw = ::open(integrity_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return {};
    return Fail(OsError("open", integrity_path, errno));
  }
  Fd fd(raw);
  auto size = SizeOf(fd.fd, integrity_path);
  if (!size) return Fail(size.error());
  auto last = LineBefore(fd.fd, integrity_path, *size);
  if (!last) return Fail(last.error());
  if (!*last) return {};
  bool lost = false;
  if (!record) {
    lost = (*last)->start == 0;  // one integrity line and no record at all
  } else {
    const std::string hex = mac(*record + "\n");
    if (Attests((*last)->text, hex)) return {};
    auto before = LineBefore(fd.fd, integrity_path, (*last)->start);
    if (!before) return Fail(before.error());
    lost = *before && Attests((*before)->text, hex);
  }
  if (!lost) {
    common::Logf("⚠️  %s does not attest the last record of the audit chain",
                 integrity_path.c_str());
    return {};
  }
  auto side = MoveTailAside(fd.fd, integrity_path, (*last)->start, *size);
  if (!side) return Fail(side.error());
  common::Logf("⚠️  %s: the line of the lost torn record moved to %s", integrity_path.c_str(),
               side->c_str());
  return {};
}

void CheckLastRecord(const std::string& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return;
  Fd fd(raw);
  auto size = SizeOf(fd.fd, path);
  if (!size || *size == 0) return;
  auto line = LineBefore(fd.fd, path, *size);
  if (!line || !*line) return;
  auto rec = ParseChainedEntry((*line)->text);
  if (rec && !rec->hash.empty()) return;
  common::Logf(
      "⚠️  %s: the last line is not an audit record (appended garbage?); the next "
      "record starts a new chain",
      path.c_str());
}

}  // namespace audit
