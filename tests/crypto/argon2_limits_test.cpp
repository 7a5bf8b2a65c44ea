// Argon2id where the process meets its limits: no thread to be had, no
// address space left, and the scratch memory kept between calls. Each limit
// is set in a forked child, so that the test process keeps its own.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "crypto/crypto.h"

namespace crypto {
namespace {

struct Vector {
  Bytes password;
  Bytes salt;
  Argon2Params params;
  std::string tag;  // lowercase hex
};

Bytes FromHex(const std::string& hex) {
  auto b = HexDecode(hex);
  return b ? Bytes(b->begin(), b->end()) : Bytes{};
}

// The independent tags of tests/data/crypto/argon2id.txt (argon2-cffi).
std::vector<Vector> Vectors() {
  std::ifstream in(std::string(NIRV_TEST_DATA_DIR) + "/crypto/argon2id.txt");
  std::vector<Vector> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string pw, salt;
    Vector v{};
    ss >> pw >> salt >> v.params.time_cost >> v.params.memory_kib >> v.params.lanes >> v.tag;
    v.password = pw == "-" ? Bytes{} : FromHex(pw);
    v.salt = FromHex(salt);
    out.push_back(std::move(v));
  }
  return out;
}

bool AllMatch(const std::vector<Vector>& vectors) {
  for (const auto& v : vectors) {
    auto got = Argon2id(v.password, v.salt, v.params, v.tag.size() / 2);
    if (!got || HexEncode(got->span()) != v.tag) return false;
  }
  return true;
}

// Exit codes of the children.
constexpr int kOk = 0;
constexpr int kWrong = 2;
constexpr int kLimitNotInForce = 3;
constexpr int kNoError = 4;

// Runs `body` in a child and returns its wait status.
template <typename Body>
int InChild(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

std::string Describe(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

// A process that may start no thread at all still derives every 4-lane
// vector. RLIMIT_NPROC binds only a process whose real user is not root, so
// the child takes the unprivileged "nobody" ids first.
TEST(Argon2LimitsTest, NoThreadToBeHadStillDerives) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the child as another user";
  const auto vectors = Vectors();
  ASSERT_EQ(vectors.size(), 4u);
  const int status = InChild([&] {
    constexpr uid_t kNobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      return kLimitNotInForce;
    }
    const rlimit none{1, 1};  // this process is already one
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return kLimitNotInForce;
    try {
      std::thread([] {}).join();
      return kLimitNotInForce;
    } catch (const std::system_error&) {
    }
    return AllMatch(vectors) ? kOk : kWrong;
  });
  ASSERT_TRUE(WIFEXITED(status)) << Describe(status);
  if (WEXITSTATUS(status) == kLimitNotInForce) GTEST_SKIP() << "the thread limit is not enforced";
  EXPECT_EQ(WEXITSTATUS(status), kOk) << Describe(status);
}

// Memory that cannot be had fails the call alone; the next call that fits
// succeeds.
TEST(Argon2LimitsTest, MemoryThatCannotBeHadIsAnError) {
  const auto vectors = Vectors();
  const int status = InChild([&] {
    rlimit as{};
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    // Room for the small vectors, not for 256 MiB.
    as.rlim_cur = as.rlim_max = pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) + (64u << 20);
    if (::setrlimit(RLIMIT_AS, &as) != 0) return kLimitNotInForce;
    const Bytes pw(8, 'p');
    const Bytes salt(16, 's');
    if (Argon2id(pw, salt, {1, 262144, 4}, 32).has_value()) return kNoError;
    return AllMatch(vectors) ? kOk : kWrong;
  });
  ASSERT_TRUE(WIFEXITED(status)) << Describe(status);
  EXPECT_EQ(WEXITSTATUS(status), kOk) << Describe(status);
}

// Areas of the kept size come back for reuse up to the count; other sizes
// and areas beyond the count are let go. Reused memory gives the same tags.
TEST(Argon2LimitsTest, ScratchMemoryIsKeptUpToTheCount) {
  const auto vectors = Vectors();
  const Vector& kept = vectors[2];   // 1024 KiB, one lane
  const Vector& other = vectors[0];  // 256 KiB
  const size_t kept_bytes = size_t{kept.params.memory_kib} * 1024;
  SetArgon2ScratchRetention(1, kept_bytes);
  EXPECT_EQ(Argon2ScratchIdleForTesting(), 0u);
  for (int round = 0; round < 3; ++round) {
    auto got = Argon2id(kept.password, kept.salt, kept.params, kept.tag.size() / 2);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(HexEncode(got->span()), kept.tag) << round;
    EXPECT_EQ(Argon2ScratchIdleForTesting(), 1u);
  }
  EXPECT_TRUE(AllMatch({other}));
  EXPECT_EQ(Argon2ScratchIdleForTesting(), 1u);

  // Two at once need two areas; only one is kept afterwards.
  std::vector<std::thread> both;
  for (int i = 0; i < 2; ++i) both.emplace_back([&] { EXPECT_TRUE(AllMatch({kept})); });
  for (auto& t : both) t.join();
  EXPECT_EQ(Argon2ScratchIdleForTesting(), 1u);

  SetArgon2ScratchRetention(0, 0);
  EXPECT_EQ(Argon2ScratchIdleForTesting(), 0u);
}

}  // namespace
}  // namespace crypto
