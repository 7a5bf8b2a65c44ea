// The retention task: files that have not been written for the retention
// period are set aside under a dated name and started afresh.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "audit/logger.h"
#include "common/gofmt.h"

namespace audit {
namespace {

// True when path exists and was last modified before cutoff.
bool OlderThan(const std::string& path, std::time_t cutoff_sec, long cutoff_nsec) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (st.st_mtim.tv_sec != cutoff_sec) return st.st_mtim.tv_sec < cutoff_sec;
  return st.st_mtim.tv_nsec < cutoff_nsec;
}

// Renames path to its dated name and opens a fresh file at path. Returns the
// new descriptor, or -1 when the open failed (the old one stays in use).
int SetAside(const std::string& path, const std::string& date) {
  ::rename(path.c_str(), common::Sprintf("%s.%s", path.c_str(), date.c_str()).c_str());
  // A fresh file is private whatever the configured permissions, and a
  // symbolic link planted at the old name is refused.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

common::Status Logger::monitorLogRetention() {
  common::Clock& clock = options_.clock != nullptr ? *options_.clock : common::Clock::Real();
  retention_timer_ = std::make_unique<common::TimerService>(clock, "audit retention");
  if (auto st = retention_timer_->Started(); !st) return st;
  retention_timer_->Every(options_.retention_interval, [this] { rotateOldLogs(); });
  return {};
}

void Logger::rotateOldLogs() {
  std::lock_guard lock(mu_);
  if (closed_) return;

  // Calendar days back from the local time now, as the local clock reads.
  const auto now = std::chrono::system_clock::now();
  const auto since_epoch = now.time_since_epoch();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const long nsec = static_cast<long>(
      (std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch) % std::chrono::seconds(1))
          .count());
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char date[16];
  std::strftime(date, sizeof(date), "%Y-%m-%d", &tm);
  std::tm back = tm;
  back.tm_mday -= static_cast<int>(std::clamp<int64_t>(retention_days_, 0, 1000000));
  back.tm_isdst = -1;
  const std::time_t cutoff = std::mktime(&back);

  if (OlderThan(path_, cutoff, nsec)) {
    int fd = SetAside(path_, date);
    if (fd >= 0) {
      ::close(file_);
      file_ = fd;
    }
  }
  if (OlderThan(chain_path_, cutoff, nsec)) {
    int fd = SetAside(chain_path_, date);
    if (fd < 0) return;
    ::close(chain_file_);
    chain_file_ = fd;
    last_hash_.assign(1, '0');  // the next record starts a new chain
  }
}

}  // namespace audit
