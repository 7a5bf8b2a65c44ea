#include "common/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

namespace common {
namespace {

// Quotas as the kernel writes them (cgroup v2 "cpu.max"; v1 quota and
// period in microseconds, -1 for none).
TEST(CpusOfQuota, Table) {
  struct Case {
    const char* cpu_max;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"max 100000", std::nullopt},
      {"200000 100000", 2u},
      {"150000 100000", 2u},  // a part of a CPU is still a CPU to run on
      {"50000 100000", 1u},
      {"100000 100000", 1u},
      {"800000 200000", 4u},
      {"", std::nullopt},
      {"200000", std::nullopt},
      {"abc 100000", std::nullopt},
      {"200000 100000x", std::nullopt},
      {"0 100000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CpusOfQuota(c.cpu_max), c.cpus) << c.cpu_max;
  EXPECT_EQ(CpusOfQuota(-1, 100000), std::nullopt);
  EXPECT_EQ(CpusOfQuota(300000, 100000), 3u);
  EXPECT_EQ(CpusOfQuota(100000, 0), std::nullopt);
}

// Confined to one CPU (as taskset does), the process may keep one busy.
TEST(UsableCpus, FollowsTheAffinityMask) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  EXPECT_GE(UsableCpus(), 1u);
  EXPECT_LE(UsableCpus(), static_cast<unsigned>(CPU_COUNT(&before)));
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(UsableCpus(), 1u);
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
}

}  // namespace
}  // namespace common
