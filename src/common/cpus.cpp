/*
 * Works out how many CPUs the process may keep busy: the size of its affinity mask, lowered by the
 * tightest cgroup CPU quota found. CgroupCpus reads /proc/self/cgroup. For a v2 line it reads
 * cpu.max; for a v1 line naming the cpu controller it reads the CFS quota and period, under two
 * possible mount points. SmallestQuota walks each cgroup path up to the root and keeps the
 * smallest limit on the way. A file that is missing or not understood gives no value, so it never
 * lowers the count.
 */
#include "common/cpus.h"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace common {

namespace {

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

unsigned AffinityCpus() {
  // Large enough for any machine this runs on; a smaller set fails with EINVAL.
  for (size_t cpus = 1024; cpus <= 65536; cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = ::sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    // The first mask size the kernel accepts decides the count; if allocation or every size fails,
    // the function falls back to 1.
    if (rc == 0) return count > 0 ? static_cast<unsigned>(count) : 1;
  }
  return 1;
}

// The smallest quota on the way from the cgroup `path` up to the root of
// the hierarchy mounted at `mount`; `read` gives the CPUs of one directory.
template <typename Read>
std::optional<unsigned> SmallestQuota(const std::string& mount, std::string path, Read read) {
  std::optional<unsigned> smallest;
  for (;;) {
    // Path "/a/b" visits "/a/b", then "/a", then "/" under the mount; an empty path reads only the
    // mount directory itself.
    if (auto cpus = read(mount + path)) smallest = std::min(smallest.value_or(*cpus), *cpus);
    if (path.empty() || path == "/") break;
    const size_t slash = path.find_last_of('/');
    // A path without any slash goes straight to "/".
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return smallest;
}

std::optional<unsigned> CgroupCpus() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  std::optional<unsigned> smallest;
  auto keep = [&](std::optional<unsigned> cpus) {
    if (cpus) smallest = std::min(smallest.value_or(*cpus), *cpus);
  };
  while (std::getline(in, line)) {
    // "hierarchy-id:controllers:path"
    const size_t a = line.find(':');
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    // Lines with fewer than two colons are skipped; the path keeps any further colons.
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    // The v2 entry has an empty controller list, so it never reaches the v1 loop.
    if (line.starts_with("0::")) {
      keep(SmallestQuota("/sys/fs/cgroup", path, [](const std::string& dir) {
        return CpusOfQuota(FirstLine(dir + "/cpu.max"));
      }));
      continue;
    }
    std::stringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) {
      if (name != "cpu") continue;
      // Both v1 layouts are tried; a mount that does not exist yields empty files and no value.
      for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
        keep(SmallestQuota(mount, path, [](const std::string& dir) -> std::optional<unsigned> {
          const std::string quota = FirstLine(dir + "/cpu.cfs_quota_us");
          const std::string period = FirstLine(dir + "/cpu.cfs_period_us");
          if (quota.empty() || period.empty()) return std::nullopt;
          try {
            // A quota of -1 (unlimited) becomes nullopt in CpusOfQuota.
            return CpusOfQuota(std::stoll(quota), std::stoll(period));
          } catch (const std::exception&) {
            return std::nullopt;
          }
        }));
      }
    }
  }
  return smallest;
}

}  // namespace

std::optional<unsigned> CpusOfQuota(long long quota_us, long long period_us) {
  if (quota_us <= 0 || period_us <= 0) return std::nullopt;
  // Rounds up: 150000/100000 gives (150000+99999)/100000 = 2, and 50000/100000 gives 1.
  return static_cast<unsigned>(std::max<long long>(1, (quota_us + period_us - 1) / period_us));
}

std::optional<unsigned> CpusOfQuota(std::string_view cpu_max) {
  const size_t blank = cpu_max.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string quota(cpu_max.substr(0, blank));
  const std::string period(cpu_max.substr(blank + 1));
  if (quota == "max") return std::nullopt;
  try {
    size_t qn = 0;
    size_t pn = 0;
    const long long q = std::stoll(quota, &qn);
    const long long p = std::stoll(period, &pn);
    // Both numbers must use their whole text, so "150000x" is rejected.
    if (qn != quota.size() || pn != period.size()) return std::nullopt;
    return CpusOfQuota(q, p);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

unsigned UsableCpus() {
  const unsigned affinity = AffinityCpus();
  const auto quota = CgroupCpus();
  // With 8 CPUs in the mask and a quota of 2, the result is 2.
  return std::max(1u, quota ? std::min(affinity, *quota) : affinity);
}

}  // namespace common
