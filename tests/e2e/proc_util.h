// What the flood tests read of a running daemon and of the machine: its
// process, its resident memory and descriptors, and a network namespace of
// the test's own in which whole IPv6 networks are local.
#pragma once

#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/build_info.h"
#include "e2e/daemon.h"

namespace e2e {

// Enters a network namespace of its own with lo up and `v6_net`/`prefix_len`
// local to it (any address of it can be bound); false, still in the host's
// network, when that cannot be done here (not root, no iproute2).
inline bool EnterOwnNetwork(const std::string& v6_net, int prefix_len) {
  if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0) return false;
  if (::unshare(CLONE_NEWNET) != 0) return false;
  // From here on a failure must fail the suite: the old network is gone.
  const std::string route =
      "ip -6 route add local " + v6_net + "/" + std::to_string(prefix_len) + " dev lo";
  if (std::system("ip link set lo up") != 0 || std::system(route.c_str()) != 0) std::abort();
  std::ofstream("/proc/sys/net/ipv6/ip_nonlocal_bind") << "1\n";
  return true;
}

// The daemon started in `dir` (its working directory); -1 when none runs.
inline pid_t DaemonPid(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec2;
    if (fs::read_symlink(e.path() / "cwd", ec2) != fs::path(dir)) continue;
    if (fs::read_symlink(e.path() / "exe", ec2).filename() != "nirv-server") continue;
    return static_cast<pid_t>(std::stoi(name));
  }
  return -1;
}

// A "Key:   value ..." field of a /proc file, as a number (0 when absent).
inline size_t ProcField(const std::string& path, const std::string& key, int column = 0) {
  std::istringstream in(Slurp(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(key)) continue;
    std::istringstream fields(line.substr(key.size()));
    std::string v;
    for (int i = 0; i <= column; ++i) fields >> v;
    return static_cast<size_t>(std::stoull(v));
  }
  return 0;
}

// Bytes of every audit file of a daemon's working directory.
inline size_t AuditBytes(const std::string& dir) {
  namespace fs = std::filesystem;
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir + "/log", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) n += it->file_size();
  }
  return n;
}

inline size_t RssKiB(pid_t pid) {
  return ProcField("/proc/" + std::to_string(pid) + "/status", "VmRSS:");
}

// Handshakes the kernel dropped so far, in this network namespace, because a
// listener's accept queue was full (TcpExt ListenOverflows); 0 when the
// counter cannot be read.
inline size_t ListenOverflows() {
  std::ifstream f("/proc/net/netstat");
  std::string names, values;
  while (std::getline(f, names) && std::getline(f, values)) {
    if (!names.starts_with("TcpExt:")) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "ListenOverflows") return std::strtoull(value.c_str(), nullptr, 10);
    }
  }
  return 0;
}

// Resident memory says something about the daemon only in a plain build:
// under AddressSanitizer freed memory waits in a quarantine of up to 256 MiB
// and every allocation carries red zones, under ThreadSanitizer shadow memory
// grows with every address touched. Memory bounds are therefore checked in
// the plain build; a sanitizer build only reports the figures.
inline constexpr bool kMemoryBoundsChecked = !common::kSanitizedBuild;

}  // namespace e2e
