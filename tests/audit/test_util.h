// Shared fixture pieces of the audit tests: a temporary directory and a
// collector for the logger's standard-error reports.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "audit/logger.h"

namespace audit_test {

// Makes a fresh directory under the system temporary directory and removes it with all its
// contents when the object is destroyed. mkdtemp fills in the XXXXXX of the buffer in place and
// creates the directory with mode 0700.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "audit-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failures instead of throwing, so the destructor never throws
    // during cleanup.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Collects the logger's standard-error reports. The lambda from Sink captures this, so the Reports
// object must outlive every use of that sink. Each access is guarded by mu_ because reports may
// arrive from other threads.
class Reports {
 public:
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view s) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(s);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller can iterate it while the sink keeps appending.
    return lines_;
  }
  size_t CountPrefix(std::string_view prefix) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline unsigned ModeOf(const std::string& path) {
  struct stat st {};
  // 0xFFFFFFFF marks a failed stat. No masked mode can equal it, because the mask keeps only 12
  // bits.
  if (::stat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type bits.
  return st.st_mode & 07777;
}

}  // namespace audit_test
