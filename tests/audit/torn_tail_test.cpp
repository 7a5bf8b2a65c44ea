// Audit files that end in a torn line (a crash or a full disk during an
// append) are cut back at open, so the chain goes on from its last whole
// record and the independent verifier accepts what follows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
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

// The text of the last line of a file, its LF included.
std::string LastLine(const std::string& path) {
  const std::string text = Read(path);
  return text.substr(text.rfind('\n', text.size() - 2) + 1);
}

void DropLastLine(const std::string& path) { Cut(path, LastLine(path).size()); }

std::vector<std::string> ChainLines(const std::string& dir) {
  std::vector<std::string> out;
  const std::string text = Read(dir + "/audit.chain");
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// A stop between the three appends of the last record (chain file, audit
// log, integrity log), or a torn or lost last line in one file, leaves the
// files a record apart. The next start brings them back into step with one
// warning: an attested record is completed, an unattested one is moved
// aside, never attested afterwards.
TEST(AuditTornTail, FilesARecordApartAreBroughtBackIntoStep) {
  const std::string kChain = "audit.chain", kLog = "audit.log", kIntegrity = "audit.integrity";
  struct Case {
    const char* name;
    std::vector<std::string> lost;   // files whose last line is gone
    std::string torn;                // a file whose last line lost 10 bytes
    bool kept;                       // the last record stays in the chain
    std::vector<std::string> aside;  // files whose side file holds that record's line
  };
  const std::vector<Case> cases = {
      {"stop after the chain append", {kLog, kIntegrity}, "", false, {kChain}},
      {"stop after the audit log append", {kIntegrity}, "", false, {kChain, kLog}},
      {"integrity line torn", {}, kIntegrity, false, {kChain, kLog}},
      {"audit log line lost", {kLog}, "", true, {}},
      {"audit log line torn", {}, kLog, true, {}},
      {"only the audit log kept it", {kChain, kIntegrity}, "", false, {kLog}},
      {"only the integrity log kept it", {kChain, kLog}, "", false, {kIntegrity}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp.path();
    Write(dir, 3);
    const auto before = ChainLines(dir);
    const std::string record = before.back() + "\n";
    const std::string attest = LastLine(dir + "/audit.integrity");
    for (const auto& f : c.lost) DropLastLine(dir + "/" + f);
    if (!c.torn.empty()) Cut(dir + "/" + c.torn, 10);

    auto o = Open(dir);
    ASSERT_NE(o.logger, nullptr);
    EXPECT_EQ(Count(o.log, "(a stop while it was written)"), 1u) << testing::PrintToString(o.log);
    EXPECT_EQ(Count(o.log, "does not"), 0u) << testing::PrintToString(o.log);
    o.logger->LogSystemEvent("TEST", "after", "repair");
    o.logger->Close();
    EXPECT_TRUE(PythonVerifies(dir));
    EXPECT_EQ(Read(dir + "/audit.log"), Read(dir + "/audit.chain"));

    const auto after = ChainLines(dir);
    const size_t kept = before.size() - (c.kept ? 0 : 1);
    ASSERT_EQ(after.size(), kept + 1);
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + static_cast<long>(kept), before.begin()));
    EXPECT_NE(after.back().find("\"prev_hash\":\"" +
                                nlohmann::json::parse(before[kept - 1])["hash"].get<std::string>()),
              std::string::npos);
    for (const auto& f : c.aside) {
      auto side = SideFiles(dir, f);
      ASSERT_EQ(side.size(), f == c.torn ? 2u : 1u) << f;
      const bool found = std::any_of(side.begin(), side.end(), [&](const std::string& p) {
        return Read(p) == (f == kIntegrity ? attest : record);
      });
      EXPECT_TRUE(found) << f;
    }
  }
}

// More than one record apart is not what a stop leaves: the files are left
// as they are, with a warning.
TEST(AuditTornTail, FilesFurtherApartAreLeftAsTheyAre) {
  TempDir tmp;
  const std::string dir = tmp.path();
  Write(dir, 3);
  DropLastLine(dir + "/audit.integrity");
  DropLastLine(dir + "/audit.integrity");
  const std::string chain = Read(dir + "/audit.chain");
  const std::string integrity = Read(dir + "/audit.integrity");
  auto o = Open(dir);
  ASSERT_NE(o.logger, nullptr);
  EXPECT_EQ(Count(o.log, "audit.integrity does not attest the last record of the audit chain"), 1u)
      << testing::PrintToString(o.log);
  o.logger->Close();
  EXPECT_EQ(Read(dir + "/audit.chain"), chain);
  EXPECT_EQ(Read(dir + "/audit.integrity"), integrity);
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
