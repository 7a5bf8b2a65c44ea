/*
 * Whole-file reads and writes over POSIX calls, plus path helpers. Both atomic writers share one
 * routine: it creates a uniquely named temporary beside the target with O_EXCL, fills it through
 * WriteAll, fsyncs and closes it, renames it over the target and then fsyncs the directory. A
 * failure before the rename removes the temporary. ReadFileCapped checks the type and size with
 * fstat first and still bounds its reads at one byte past the cap. MkdirAll recurses through
 * DirName to create parents first.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "common/gofmt.h"
#include "common/syserror.h"

namespace common {
namespace {

std::string ErrnoText(int err) { return SysErrorText(err); }

}  // namespace

namespace {

// The body of both atomic writes. exact: the file gets exactly `mode`;
// otherwise `mode` goes through the creation mask as open(2) applies it.
Status WriteAtomic(const std::string& path, std::string_view data, mode_t mode, bool exact,
                   AtomicWriteStep* failed) {
  // Stores the failing step for the caller, then builds the failure. It is used directly where no
  // descriptor is open that would need closing.
  auto fail_at = [&](AtomicWriteStep step, std::string text) {
    if (failed != nullptr) *failed = step;
    return Fail(std::move(text));
  };
  std::string dir = DirName(path);
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  // Up to 16 random names are tried. EEXIST from O_EXCL only moves on to the next name; any other
  // open error ends the write at once.
  for (int attempt = 0; attempt < 16 && fd < 0; attempt++) {
    tmp = Sprintf("%s.tmp-%08x", path.c_str(), rd());
    static_assert(sizeof(".tmp-") - 1 + 8 == kAtomicTempSuffixBytes);
    // O_NOFOLLOW refuses a symlink at the temporary name. `mode` here still goes through the
    // creation mask, which is why the exact case calls fchmod next.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) {
      return fail_at(AtomicWriteStep::kWrite,
                     Sprintf("open %s: %s", tmp.c_str(), ErrnoText(errno).c_str()));
    }
  }
  if (fd < 0) return fail_at(AtomicWriteStep::kWrite, "create temporary file for " + path);
  // Once the descriptor exists, each failure closes it and unlinks the temporary. errno is saved
  // first because close and unlink can overwrite it.
  auto fail = [&](AtomicWriteStep step, const char* op) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail_at(step, Sprintf("%s %s: %s", op, tmp.c_str(), ErrnoText(err).c_str()));
  };
  // fchmod ignores the creation mask, so the file has precisely `mode` before any data lands in
  // it.
  if (exact && ::fchmod(fd, mode) != 0) return fail(AtomicWriteStep::kChmod, "chmod");
  if (!WriteAll(fd, data)) return fail(AtomicWriteStep::kWrite, "write");
  // The data must be on disk before the rename makes it visible under the target name, or a crash
  // could leave the name on an empty or partial file.
  if (::fsync(fd) != 0) return fail(AtomicWriteStep::kWrite, "fsync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail_at(AtomicWriteStep::kWrite,
                   Sprintf("close %s: %s", tmp.c_str(), ErrnoText(err).c_str()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail_at(AtomicWriteStep::kRename,
                   Sprintf("rename %s: %s", path.c_str(), ErrnoText(err).c_str()));
  }
  // Syncing the directory makes the rename itself durable. Failures here are ignored: the target
  // already holds the new data, and success is returned.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       AtomicWriteStep* failed) {
  return WriteAtomic(path, data, mode, /*exact=*/true, failed);
}

// stat follows symlinks, so a link to a regular file passes on that file's mode, and the rename
// then replaces the link itself.
Status WriteFileKeepingMode(const std::string& path, std::string_view data, mode_t mode) {
  // The rename replaces the file, so an existing file's mode is carried over
  // explicitly.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return WriteAtomic(path, data, st.st_mode & 07777, /*exact=*/true, nullptr);
  }
  return WriteAtomic(path, data, mode, /*exact=*/false, nullptr);
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return Fail(Sprintf("open %s: %s", path.c_str(), ErrnoText(err).c_str()),
                err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kGeneric);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(Sprintf("read %s: %s", path.c_str(), ErrnoText(err).c_str()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> ReadFileCapped(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; fstat then
  // refuses it like any other file that is not regular.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    return Fail(Sprintf("open %s: %s", path.c_str(), ErrnoText(err).c_str()),
                err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kGeneric);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto too_large = [&] {
    return Fail(Sprintf("%s: larger than the cap of %zu bytes; not read", path.c_str(), max_bytes),
                ErrorCode::kInvalid);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Fail(Sprintf("stat %s: %s", path.c_str(), ErrnoText(errno).c_str()));
  }
  // A directory fails as ReadFile's read of it does: an unreadable file,
  // not a refused one.
  if (S_ISDIR(st.st_mode)) {
    return Fail(Sprintf("read %s: %s", path.c_str(), ErrnoText(EISDIR).c_str()));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(Sprintf("%s: not a regular file; not read", path.c_str()), ErrorCode::kInvalid);
  }
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
  // The size can change between fstat and the reads (and some files report
  // none), so the reads stop one byte past the cap whatever fstat said.
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // Each read asks for no more than brings the total to max_bytes + 1. With a cap of 10 and 8
    // bytes held, want is 3, so a file that grew is caught after one extra byte.
    const size_t want = std::min(sizeof(buf), max_bytes + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Sprintf("read %s: %s", path.c_str(), ErrnoText(errno).c_str()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) return too_large();
  }
  return out;
}

// An existing directory (or a link to one) returns at once, and an existing non-directory fails.
// Otherwise parents are made first, stopping at ".", "/" or a path that is its own DirName.
Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Sprintf("mkdir %s: not a directory", path.c_str()));
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto st2 = MkdirAll(parent, mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(Sprintf("mkdir %s: %s", path.c_str(), ErrnoText(errno).c_str()));
  }
  return {};
}

// lstat does not follow a final symlink, so a dangling link counts as existing.
bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Status WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      Status failed = Fail(SysErrorText(err));
      // errno is put back after the status is built, so WriteAtomic's cleanup still reads the
      // failing write's error.
      errno = err;
      return failed;
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// Only the last '/' counts: "a/b" gives "a", "/x" gives "/", "x" gives ".", and "a/b/" gives
// "a/b".
std::string DirName(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace common
