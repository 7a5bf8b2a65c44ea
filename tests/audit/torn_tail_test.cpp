// Audit files that end in a torn line (a crash or a full disk during an
// append) are cut back at open, so the chain goes on from its last whole
// record and the independent verifier accepts what follows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "audit/logger.h"
#include "common/files.h"
#include "common/log.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using audit::Logger;
using audit_test::TempDir;

struct Opened {
  std::unique_ptr<Logger> logger;
  std::vector<std::string> log;  // standard-log lines of the open
};

Opened Open(const std::string& dir) {
  Opened o;
  common::ScopedLogCapture cap([&](std::string_view l) { o.log.emplace_back(l); });
  auto l = Logger::NewLogger(dir, "audit.log", "0600", 365, "", {});
  EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Text());
  if (l) o.logger = std::move(*l);
  return o;
}

void Write(const std::string& dir, int records) {
  auto o = Open(dir);
  for (int i = 0; i < records; i++) o.logger->LogSystemEvent("TEST", "record", std::to_string(i));
  o.logger->Close();
}

std::string Read(const std::string& path) { return common::ReadFile(path).value_or(""); }

void Cut(const std::string& path, size_t bytes) {
  auto size = fs::file_size(path);
  fs::resize_file(path, size - bytes);
}

bool PythonVerifies(const std::string& dir) {
  const std::string cmd =
      std::string("python3 ") + NIRV_SOURCE_DIR + "/tools/audit_verify.py --quiet '" + dir + "'";
  return std::system(cmd.c_str()) == 0;
}

// The side files "<name>.torn-*" of dir.
std::vector<std::string> SideFiles(const std::string& dir, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(name + ".torn-")) out.push_back(e.path());
  }
  return out;
}

size_t Count(const std::vector<std::string>& lines, std::string_view part) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos ? 1 : 0;
  return n;
}

TEST(AuditTornTail, TornChainAndLogAreCutBackAndTheChainGoesOn) {
  // Records before the torn one: several, or none at all.
  for (int whole : {3, 0}) {
    SCOPED_TRACE(whole);
    TempDir tmp;
    const std::string dir = tmp.path();
    Write(dir, whole + 1);
    const std::string chain = Read(dir + "/audit.chain");
    const std::string torn_line = chain.substr(chain.rfind('\n', chain.size() - 2) + 1);
    Cut(dir + "/audit.chain", 7);
    Cut(dir + "/audit.log", 7);

    auto o = Open(dir);
    ASSERT_NE(o.logger, nullptr);
    EXPECT_EQ(Count(o.log, "ended in a torn line"), 2u) << testing::PrintToString(o.log);
    o.logger->LogSystemEvent("TEST", "after", "repair");
    o.logger->Close();
    EXPECT_TRUE(PythonVerifies(dir));

    auto side = SideFiles(dir, "audit.chain");
    ASSERT_EQ(side.size(), 1u);
    EXPECT_EQ(Read(side[0]), torn_line.substr(0, torn_line.size() - 7));
    EXPECT_EQ(SideFiles(dir, "audit.log").size(), 1u);
    // The integrity line of the lost record went aside as well.
    ASSERT_EQ(SideFiles(dir, "audit.integrity").size(), 1u);
    EXPECT_EQ(Read(SideFiles(dir, "audit.integrity")[0]).back(), '\n');
  }
}

// A crash after the chain line but before its integrity line: nothing of
// the integrity log belongs to the lost record.
TEST(AuditTornTail, IntegrityWithoutTheLostRecordIsKept) {
  TempDir tmp;
  const std::string dir = tmp.path();
  Write(dir, 3);
  const std::string integrity = Read(dir + "/audit.integrity");
  const std::string kept = integrity.substr(0, integrity.rfind('\n', integrity.size() - 2) + 1);
  ASSERT_TRUE(common::WriteFileAtomic(dir + "/audit.integrity", kept, 0600));
  Cut(dir + "/audit.chain", 20);
  Cut(dir + "/audit.log", 20);

  auto o = Open(dir);
  ASSERT_NE(o.logger, nullptr);
  o.logger->LogSystemEvent("TEST", "after", "repair");
  o.logger->Close();
  EXPECT_TRUE(SideFiles(dir, "audit.integrity").empty());
  EXPECT_TRUE(PythonVerifies(dir));
}

TEST(AuditTornTail, WholeFilesAreLeftAloneAndGarbageIsReported) {
  TempDir tmp;
  const std::string dir = tmp.path();
  Write(dir, 2);
  const std::string chain = Read(dir + "/audit.chain");
  auto o = Open(dir);
  EXPECT_EQ(Count(o.log, "torn") + Count(o.log, "not an audit record"), 0u)
      << testing::PrintToString(o.log);
  o.logger->Close();
  EXPECT_EQ(Read(dir + "/audit.chain"), chain);
  EXPECT_TRUE(SideFiles(dir, "audit.chain").empty());

  ASSERT_TRUE(common::WriteFileAtomic(dir + "/audit.chain", chain + "garbage\n", 0600));
  o = Open(dir);
  EXPECT_EQ(Count(o.log, dir + "/audit.chain: the last line is not an audit record"), 1u)
      << testing::PrintToString(o.log);
  o.logger->Close();
}

}  // namespace
