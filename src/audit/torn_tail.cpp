/*
 * Repairs the audit files at start-up. RepairTornTail moves any bytes after a file's last line
 * feed into a side file, which is synced before the file is cut back. HealOutOfStep reads the last
 * two whole lines of the chain files, the integrity log and the audit log. It then moves aside or
 * copies one line so that the three end on the same record. CheckLastRecord only warns. Every read
 * is a pread through ReadRange, scanning backwards in kChunk blocks, and every descriptor is
 * closed by an Fd guard.
 */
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

// Block size for the backward line search and for copying tails; a line longer than this is found
// across several reads.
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

// Reads [from, to) in full, retrying on EINTR; callers pass to >= from. Stops early at end of
// file, so the result is shorter when the file ends before `to`.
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
  // Scans backwards one block at a time and only looks at bytes before `end`. Example: end 100
  // with the last line feed at 39 returns 40; with no line feed at all it returns 0.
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
  off_t end = 0;  // just past its line feed
  std::string text;
};
// `end - 1` is taken as the line's own line feed, so the search starts below it. For "ab\ncd\n"
// (size 6), StartOfLine(5) finds the line feed at 2, giving start 3 and text "cd".
common::Result<std::optional<Line>> LineBefore(int fd, const std::string& path, off_t end) {
  if (end <= 0) return std::optional<Line>();
  auto start = StartOfLine(fd, path, end - 1);
  if (!start) return Fail(start.error());
  auto text = ReadRange(fd, path, *start, end - 1);
  if (!text) return Fail(text.error());
  return std::optional<Line>(Line{*start, end, std::move(*text)});
}

common::Result<off_t> SizeOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(OsError("stat", path, errno));
  return st.st_size;
}

// One-second resolution; two side files made in the same second are told apart by MoveTailAside's
// numbered suffix.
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
  // O_EXCL never reuses an existing side file: on EEXIST it tries "-1", "-2", and so on. Any other
  // error ends the loop and fails, and O_NOFOLLOW refuses a symbolic link at the name.
  for (int n = 1;; n++) {
    out = ::open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out >= 0 || errno != EEXIST) break;
    side = base + "-" + std::to_string(n);
  }
  if (out < 0) return Fail(OsError("create", side, errno));
  Fd guard(out);
  // An empty read means the file is shorter than `size`; the copy stops there rather than looping.
  for (off_t pos = from; pos < size;) {
    const off_t to = std::min(size, pos + static_cast<off_t>(kChunk));
    auto chunk = ReadRange(fd, path, pos, to);
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) break;
    if (!common::WriteAll(out, *chunk)) return Fail(OsError("write", side, errno));
    pos += static_cast<off_t>(chunk->size());
  }
  // The side file is synced before the cut and the cut is synced after, so a stop between the
  // steps leaves the bytes in both files, never in neither. If any step fails, the side file stays
  // as far as it was written.
  if (::fsync(out) != 0) return Fail(OsError("sync", side, errno));
  if (::ftruncate(fd, from) != 0) return Fail(OsError("truncate", path, errno));
  if (::fsync(fd) != 0) return Fail(OsError("sync", path, errno));
  return side;
}

// The last two whole lines of a file, and its size.
struct Tail {
  std::optional<Line> last;
  std::optional<Line> prev;  // only when `last` is there
  off_t end = 0;
};
// The file size is read once by fstat, and `prev` is looked for only when a last line exists, in
// the bytes before its start.
common::Result<Tail> TailOf(int fd, const std::string& path) {
  auto size = SizeOf(fd, path);
  if (!size) return Fail(size.error());
  Tail t;
  t.end = *size;
  auto last = LineBefore(fd, path, *size);
  if (!last) return Fail(last.error());
  if (!*last) return t;
  t.last = std::move(**last);
  auto prev = LineBefore(fd, path, t.last->start);
  if (!prev) return Fail(prev.error());
  t.prev = std::move(*prev);
  return t;
}

// Whether a line is a chain record that can anchor the next one.
bool IsRecord(const std::string& line) {
  // A line that parses but carries an empty hash cannot anchor the next record and does not count.
  auto rec = ParseChainedEntry(line);
  return rec && !rec->hash.empty();
}

// Whether an integrity line "<time> <hex>" carries `hex`.
bool Attests(const std::string& integrity_line, const std::string& hex) {
  // Compares exactly the text after the last space; a line without a space attests nothing.
  auto sp = integrity_line.rfind(' ');
  return sp != std::string::npos && integrity_line.compare(sp + 1, std::string::npos, hex) == 0;
}

}  // namespace

// Example: size 120 with the last line feed at 99 moves 20 bytes aside and cuts the file to 100.
// With no line feed at all, StartOfLine returns 0 and the whole file goes aside.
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

common::Status HealOutOfStep(const std::vector<std::string>& chain_files,
                             const std::string& log_path, const std::string& integrity_path,
                             const LineMac& mac) {
  // Without chain files there is nothing to compare.
  if (chain_files.empty()) return {};
  const std::string& current = chain_files.back();

  // The chain's last two records, which may lie in two files.
  std::optional<Line> c_last, c_prev;
  bool last_in_current = false;
  // Walks from the current file backwards until two records are found, skipping files that cannot
  // be opened or are empty. A last record alone in its file takes its predecessor from an earlier
  // file. last_in_current matters because only a record in the current file is moved aside.
  for (auto it = chain_files.rbegin(); it != chain_files.rend() && !c_prev; ++it) {
    int raw = ::open(it->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) continue;
    Fd fd(raw);
    auto tail = TailOf(fd.fd, *it);
    if (!tail) return Fail(tail.error());
    if (!tail->last) continue;
    if (c_last) {
      c_prev = std::move(tail->last);
    } else {
      c_last = std::move(tail->last);
      c_prev = std::move(tail->prev);
      last_in_current = *it == current;
    }
  }
  if (c_last && !IsRecord(c_last->text)) return {};  // CheckLastRecord reports it

  int raw = ::open(integrity_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return Fail(OsError("open", integrity_path, errno));
  Fd ifd(raw);
  auto itail = TailOf(ifd.fd, integrity_path);
  if (!itail) return Fail(itail.error());
  // True when integrity line `i` carries the MAC of chain line `c` with its line feed; false when
  // either is missing.
  auto attests = [&](const std::optional<Line>& i, const std::optional<Line>& c) {
    return i && c && Attests(i->text, mac(c->text + "\n"));
  };

  // In step when both are empty or the integrity log's last line attests the chain's last record.
  bool in_step = (!c_last && !itail->last) || attests(itail->last, c_last);
  // The integrity log is one line ahead: its second-to-last line attests the chain's last record,
  // or the chain is empty and the integrity log holds a single line.
  if (!in_step && itail->last && (c_last ? attests(itail->prev, c_last) : !itail->prev)) {
    // The chain line of the last attested record never reached the disk.
    auto side = MoveTailAside(ifd.fd, integrity_path, itail->last->start, itail->last->end);
    if (!side) return Fail(side.error());
    common::Logf(
        "⚠️  %s: the last line attests a record that the chain lost (a stop while it was "
        "written); moved to %s",
        integrity_path.c_str(), side->c_str());
    in_step = true;
  } else if (!in_step && c_last && last_in_current &&
             (c_prev ? attests(itail->last, c_prev) : !itail->last)) {
    // The stop came before the integrity line: the record is moved aside
    // rather than attested now, since nothing shows that this daemon wrote it.
    std::string log_side;
    // When the audit log is a separate file, the same record is moved aside there too, but only
    // when its last line equals the chain's last record.
    if (log_path != current) {
      int lraw = ::open(log_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (lraw >= 0) {
        Fd lfd(lraw);
        auto ltail = TailOf(lfd.fd, log_path);
        if (!ltail) return Fail(ltail.error());
        if (ltail->last && ltail->last->text == c_last->text) {
          auto side = MoveTailAside(lfd.fd, log_path, ltail->last->start, ltail->last->end);
          if (!side) return Fail(side.error());
          log_side = " and " + *side;
        }
      }
    }
    raw = ::open(current.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) return Fail(OsError("open", current, errno));
    Fd cfd(raw);
    auto side = MoveTailAside(cfd.fd, current, c_last->start, c_last->end);
    if (!side) return Fail(side.error());
    common::Logf(
        "⚠️  %s: the last record has no line in %s (a stop while it was written); moved "
        "to %s%s",
        current.c_str(), integrity_path.c_str(), side->c_str(), log_side.c_str());
    in_step = true;
  } else if (!in_step) {
    common::Logf("⚠️  %s does not attest the last record of the audit chain",
                 integrity_path.c_str());
  }
  // The audit log is compared only once the chain and integrity log agree, and only when it is a
  // file of its own.
  if (!in_step || log_path == current) return {};

  // The audit log against the current chain file, whose last record is now
  // attested (or absent).
  raw = ::open(current.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // A missing current chain file counts as an empty chain.
  if (raw < 0 && errno != ENOENT) return Fail(OsError("open", current, errno));
  Tail chain;
  if (raw >= 0) {
    Fd cfd(raw);
    auto t = TailOf(cfd.fd, current);
    if (!t) return Fail(t.error());
    chain = std::move(*t);
  }
  raw = ::open(log_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  // A missing audit log is left to the logger and is no error here.
  if (raw < 0) return errno == ENOENT ? common::Status() : Fail(OsError("open", log_path, errno));
  Fd lfd(raw);
  auto log = TailOf(lfd.fd, log_path);
  if (!log) return Fail(log.error());
  auto same = [](const std::optional<Line>& a, const std::optional<Line>& b) {
    return a && b && a->text == b->text;
  };
  // Both end on the same record, or both are empty: nothing to do.
  if ((!log->last && !chain.last) || same(log->last, chain.last)) return {};
  // The audit log is one record behind: its last line equals the chain's second-to-last, or it is
  // empty while the chain holds one record. The chain's last line is then appended at the log's
  // end.
  if (chain.last && (log->last ? same(log->last, chain.prev) : !chain.prev)) {
    const std::string line = chain.last->text + "\n";
    if (::pwrite(lfd.fd, line.data(), line.size(), log->end) != static_cast<ssize_t>(line.size()) ||
        ::fsync(lfd.fd) != 0) {
      // errno is kept before ftruncate can change it; the truncate removes a partial write back to
      // the old end.
      const int err = errno;
      (void)::ftruncate(lfd.fd, log->end);
      return Fail(OsError("write", log_path, err));
    }
    common::Logf("⚠️  %s lacked the last record of %s (a stop while it was written); copied",
                 log_path.c_str(), current.c_str());
  } else if (log->last && (chain.last ? same(log->prev, chain.last) : !log->prev)) {
    // The audit log is one line ahead: its second-to-last line equals the chain's last record, so
    // its last line is moved aside.
    auto side = MoveTailAside(lfd.fd, log_path, log->last->start, log->last->end);
    if (!side) return Fail(side.error());
    common::Logf(
        "⚠️  %s: the last line is not in %s (a stop while it was written); moved to %s",
        log_path.c_str(), current.c_str(), side->c_str());
  } else {
    common::Logf("⚠️  %s does not end with the last record of %s; left as it is",
                 log_path.c_str(), current.c_str());
  }
  return {};
}

void CheckLastRecord(const std::string& path) {
  // Silent when the file cannot be opened or read, or is empty; LineBefore takes the file's last
  // byte as the line feed of its last line.
  int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return;
  Fd fd(raw);
  auto size = SizeOf(fd.fd, path);
  if (!size || *size == 0) return;
  auto line = LineBefore(fd.fd, path, *size);
  if (!line || !*line) return;
  if (IsRecord((*line)->text)) return;
  common::Logf(
      "⚠️  %s: the last line is not an audit record (appended garbage?); the next "
      "record starts a new chain",
      path.c_str());
}

}  // namespace audit
