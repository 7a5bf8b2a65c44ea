// The retention pass and task, with file times moved back by utimensat.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "audit/logger.h"
#include "chain_verifier.h"
#include "common/tasks.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using audit_test::ModeOf;
using audit_test::ReadAll;
using audit_test::SplitLines;
using audit_test::TempDir;

// Moves both the access and modification times back by `days` whole days: 400 days is 34,560,000
// seconds before now. Flags 0 follow a symlink, so an aged link's target is the file that ages.
void AgeFile(const std::string& path, int days) {
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = std::time(nullptr) - static_cast<time_t>(days) * 86400;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  // An ASSERT inside a void helper returns only from the helper, so the calling test keeps running
  // after a failed `utimensat`.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// Gives the local date as YYYY-MM-DD, the suffix the dated names checked below carry. The ten
// characters and their terminator fit in the 16-byte buffer.
std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d", &tm);
  return buf;
}

// On failure the EXPECT records it and nullptr comes back, so each caller's ASSERT_NE ends that
// test.
std::unique_ptr<audit::Logger> Open(const std::string& dir, audit::Options opts = {}) {
  // The files are aged to 300 and 400 days, on either side of the 365 passed here. The empty fifth
  // argument is where the syslog tests pass a target.
  auto l = audit::Logger::NewLogger(dir, "audit.log", "0644", 365, "", std::move(opts));
  EXPECT_TRUE(l.has_value());
  return l ? std::move(*l) : nullptr;
}

TEST(AuditRetention, RecentFilesAreLeftAlone) {
  TempDir tmp;
  auto l = Open(tmp.path());
  ASSERT_NE(l, nullptr);
  l->LogSystemEvent("A", "m", "d");
  AgeFile(tmp / "audit.log", 300);
  AgeFile(tmp / "audit.chain", 300);
  const std::string before = l->GetLastHash();
  // An unchanged last hash shows the pass began no new chain.
  l->rotateOldLogs();
  EXPECT_FALSE(std::filesystem::exists(tmp / ("audit.chain." + Today())));
  EXPECT_FALSE(std::filesystem::exists(tmp / ("audit.log." + Today())));
  EXPECT_EQ(l->GetLastHash(), before);
}

TEST(AuditRetention, OldFilesAreSetAsideAndANewChainBegins) {
  TempDir tmp;
  auto l = Open(tmp.path());
  ASSERT_NE(l, nullptr);
  l->LogSystemEvent("A", "m", "d");
  l->LogSystemEvent("B", "m", "d");
  const std::string old_chain = ReadAll(tmp / "audit.chain");
  const std::string old_integrity = ReadAll(tmp / "audit.integrity");
  AgeFile(tmp / "audit.log", 400);
  AgeFile(tmp / "audit.chain", 400);
  AgeFile(tmp / "audit.integrity", 400);

  l->rotateOldLogs();
  const std::string day = Today();
  EXPECT_EQ(ReadAll(tmp / ("audit.chain." + day)), old_chain);
  // The log holds the same lines as the chain, so its dated copy equals the old chain too.
  EXPECT_EQ(ReadAll(tmp / ("audit.log." + day)), old_chain);
  EXPECT_EQ(ModeOf(tmp / "audit.chain"), 0600u);
  EXPECT_EQ(ModeOf(tmp / "audit.log"), 0600u);  // not the configured 0644
  // The integrity file stays in place through the pass and keeps growing. After C is added, A, B
  // and C give it three lines.
  EXPECT_EQ(ReadAll(tmp / "audit.integrity"), old_integrity);
  EXPECT_FALSE(std::filesystem::exists(tmp / ("audit.integrity." + day)));
  // "0" is the prev_hash of the first record of a chain, as the record after the pass shows.
  EXPECT_EQ(l->GetLastHash(), "0");

  l->LogSystemEvent("C", "m", "d");
  auto lines = SplitLines(ReadAll(tmp / "audit.chain"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["prev_hash"], "0");
  EXPECT_EQ(ReadAll(tmp / "audit.log"), ReadAll(tmp / "audit.chain"));
  EXPECT_EQ(SplitLines(ReadAll(tmp / "audit.integrity")).size(), 3u);

  // The independent tool follows the set-aside file and the new chain.
  const std::string cmd = std::string("python3 ") + NIRV_SOURCE_DIR +
                          "/tools/audit_verify.py --quiet '" + tmp.path() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(AuditRetention, ReopenRefusesASymlinkAtTheOldName) {
  TempDir tmp;
  auto l = Open(tmp.path());
  ASSERT_NE(l, nullptr);
  l->LogSystemEvent("A", "m", "d");
  // The logger keeps writing to its open file after it is moved away; a
  // link to an old file now stands at its name, and the dated name is
  // taken by a directory, so the rename fails and the pass reopens the
  // old name.
  ASSERT_EQ(::rename((tmp / "audit.log").c_str(), (tmp / "moved.log").c_str()), 0);
  // The link's target is aged so that whatever stands at audit.log looks due.
  const std::string target = tmp / "target";
  std::ofstream(target) << "";
  AgeFile(target, 400);
  ASSERT_EQ(::symlink(target.c_str(), (tmp / "audit.log").c_str()), 0);
  // A non-empty directory at the dated name makes the rename onto it fail.
  std::filesystem::create_directories(tmp / ("audit.log." + Today() + "/keep"));

  l->rotateOldLogs();
  l->LogSystemEvent("B", "m", "d");
  // The target staying empty shows the reopen did not follow the link. The two lines in moved.log
  // show B went to the file already open.
  EXPECT_EQ(ReadAll(target), "");
  EXPECT_EQ(SplitLines(ReadAll(tmp / "moved.log")).size(), 2u);
}

TEST(AuditRetention, TheTaskRunsAPassEvery24Hours) {
  TempDir tmp;
  common::FakeClock clock;
  audit::Options opts;
  opts.clock = &clock;
  auto l = Open(tmp.path(), opts);
  ASSERT_NE(l, nullptr);
  l->LogSystemEvent("A", "m", "d");
  AgeFile(tmp / "audit.log", 400);
  AgeFile(tmp / "audit.chain", 400);
  const std::string dated = tmp / ("audit.chain." + Today());
  // One hour short of the 24-hour interval, no pass may have run.
  clock.Advance(23h);
  EXPECT_FALSE(std::filesystem::exists(dated));
  clock.Advance(1h);  // returns once the due pass has run
  EXPECT_TRUE(std::filesystem::exists(dated));
  EXPECT_EQ(l->GetLastHash(), "0");
  EXPECT_TRUE(l->Close().has_value());  // stops the task
  // Runs the clock past two more intervals once the task is stopped.
  clock.Advance(48h);
}

}  // namespace
