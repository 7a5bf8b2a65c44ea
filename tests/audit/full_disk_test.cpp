// The audit logger on a full disk: a record that cannot reach every one of
// its files is dropped from all of them, so the logs stay verifiable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "audit/logger.h"
#include "chain_verifier.h"
#include "test_util.h"

namespace {

using audit_test::ReadAll;
using audit_test::SplitLines;
using audit_test::TempDir;

// The descriptor this process holds open on `path`, or -1.
int OpenDescriptorOf(const std::string& path) {
  const auto want = std::filesystem::canonical(path);
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target == want) return std::stoi(e.path().filename().string());
  }
  return -1;
}

bool PythonVerifies(const std::string& dir) {
  const std::string cmd =
      std::string("python3 ") + NIRV_SOURCE_DIR + "/tools/audit_verify.py --quiet '" + dir + "'";
  return std::system(cmd.c_str()) == 0;
}

// Each case makes one file's appends fail with ENOSPC (its descriptor is
// pointed at /dev/full) for one record, then gives the space back.
TEST(AuditLoggerFullDisk, RecordThatMissesOneFileIsDroppedFromAll) {
  struct {
    const char* failing_file;
    const char* report_prefix;
  } cases[] = {
      {"audit.log", "Audit log write failed: "},
      {"audit.integrity", "Integrity log write failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing_file);
    TempDir tmp;
    audit_test::Reports reports;
    audit::Options opts;
    opts.report = reports.Sink();
    auto opened = audit::Logger::NewLogger(tmp.path(), "audit.log", "0600", 365, "", opts);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    auto& l = *opened;
    l->LogSystemEvent("A", "m", "d");
    const std::string hash_a = l->GetLastHash();
    const std::string chain_before = ReadAll(tmp / "audit.chain");
    const std::string integrity_before = ReadAll(tmp / "audit.integrity");

    const int fd = OpenDescriptorOf(tmp / c.failing_file);
    ASSERT_GE(fd, 0);
    const int saved = ::dup(fd);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    ASSERT_EQ(::dup2(full, fd), fd);
    l->LogSystemEvent("B", "m", "d");
    ASSERT_EQ(::dup2(saved, fd), fd);
    ::close(saved);
    ::close(full);

    EXPECT_EQ(reports.CountPrefix(c.report_prefix), 1u);
    EXPECT_EQ(ReadAll(tmp / "audit.chain"), chain_before);
    EXPECT_EQ(ReadAll(tmp / "audit.log"), chain_before);
    EXPECT_EQ(ReadAll(tmp / "audit.integrity"), integrity_before);
    EXPECT_EQ(l->GetLastHash(), hash_a);
    EXPECT_EQ(l->GetEntryCount(), 1);

    // With the space back, the next record links to A and every file agrees.
    l->LogSystemEvent("C", "m", "d");
    ASSERT_TRUE(l->Close().has_value());
    const auto lines = SplitLines(ReadAll(tmp / "audit.chain"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("\"prev_hash\":\"" + hash_a + "\""), std::string::npos);
    EXPECT_EQ(SplitLines(ReadAll(tmp / "audit.integrity")).size(), 2u);
    auto r = audit_test::VerifyAuditDir(tmp.path());
    EXPECT_TRUE(r.ok()) << (r.errors.empty() ? "" : r.errors.front());
    EXPECT_TRUE(PythonVerifies(tmp.path()));
  }
}

}  // namespace
