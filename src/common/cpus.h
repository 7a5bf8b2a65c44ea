// How many CPUs this process may keep busy at once.
//
// The machine's count says nothing about a process confined by its CPU
// affinity (taskset, a service's CPUAffinity) or by a cgroup's CPU quota (a
// container, a service's CPUQuota): work sized to the machine would then
// only wait for CPU time, and hold memory meanwhile.
//
// Thread safety: the functions may be called from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace common {

// The CPUs in the affinity mask, at most the CPU quota of the cgroups the
// process is in (rounded up); at least 1.
unsigned UsableCpus();

// The CPUs a cgroup v2 "cpu.max" text ("max 100000", "150000 100000") or a
// v1 quota and period allow, rounded up; nullopt for no limit or a text that
// is not understood.
std::optional<unsigned> CpusOfQuota(std::string_view cpu_max);
std::optional<unsigned> CpusOfQuota(long long quota_us, long long period_us);

}  // namespace common
