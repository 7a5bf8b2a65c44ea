// Whole-daemon tests of the audit files after a stop at an awkward point:
// between the appends of one record (chain file, audit log, integrity
// log), or with a torn last line in one of them; and a second daemon,
// started with another configuration directory in the same working
// directory, that would write into the same audit files.
//
// One first run (index 1000) makes a template directory; each test works
// on a copy of it with ports of its own. The damage is done to the files of
// the stopped daemon, as the stop would have left them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/daemon.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr auto kStartLimit = std::chrono::seconds(180);
constexpr auto kStopLimit = std::chrono::seconds(40);
const char kAuditDir[] = "log/nirv";

// The last line of a file with its LF.
std::string LastLine(const std::string& path) {
  const std::string text = Slurp(path);
  return text.substr(text.rfind('\n', text.size() - 2) + 1);
}

void CutBytes(const std::string& path, size_t n) { fs::resize_file(path, fs::file_size(path) - n); }

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

size_t Lines(const std::string& path) { return CountOf(Slurp(path), "\n"); }

class AuditFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    template_ = new ScratchDir();
    std::string log;
    ready_ = FirstRun(template_->path(), &log);
  }
  static void TearDownTestSuite() { delete template_; }

  void SetUp() override { ASSERT_TRUE(ready_); }

  // A copy of the first run's directory with ports of its own.
  static void CopyTemplate(const std::string& dir) {
    fs::copy(template_->path(), dir, fs::copy_options::recursive);
    for (const char* f : {"server.out", "server.err"}) fs::remove(dir + "/" + f);
    WriteSettings(dir, FreePort(), FreePort());
  }

  static inline ScratchDir* template_ = nullptr;
  static inline bool ready_ = false;
};

// The last record of the first run is SERVER_SHUTDOWN. Each case leaves the
// files as a stop during that record's appends (or a torn line) would; the
// restart heals them with one warning, and the independent verifier accepts
// the result after the restarted daemon has written its own records.
TEST_F(AuditFilesTest, StopBetweenTheAppendsIsHealedAtRestart) {
  struct Case {
    const char* name;
    std::vector<std::string> lost;  // files the last record never reached
    std::string torn;               // a file whose last line lost 10 bytes
    bool kept;                      // the record stays in the chain
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"appended to audit.chain only",
       {"audit.log", "audit.integrity"},
       "",
       false,
       "log/nirv/audit.chain: the last record has no line in ./log/nirv/audit.integrity"},
      {"integrity line never written",
       {"audit.integrity"},
       "",
       false,
       "log/nirv/audit.chain: the last record has no line in ./log/nirv/audit.integrity"},
      {"integrity line torn",
       {},
       "audit.integrity",
       false,
       "log/nirv/audit.chain: the last record has no line in ./log/nirv/audit.integrity"},
      {"audit log line torn", {}, "audit.log", true, "log/nirv/audit.log lacked the last record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    CopyTemplate(dir.path());
    auto Audit = [&](const std::string& name) { return dir / kAuditDir + "/" + name; };
    const size_t records = Lines(Audit("audit.chain"));
    const std::string last = LastLine(Audit("audit.chain"));
    ASSERT_NE(last.find("SERVER_SHUTDOWN"), std::string::npos);
    for (const auto& f : c.lost) CutBytes(Audit(f), LastLine(Audit(f)).size());
    if (!c.torn.empty()) CutBytes(Audit(c.torn), 10);

    Daemon d(dir.path(), {"-index", std::to_string(kServerIndex)});
    ASSERT_TRUE(d.WaitReady(kStartLimit)) << d.Stderr();
    d.Signal(SIGTERM);
    auto st = d.WaitExit(kStopLimit);
    ASSERT_TRUE(st && st->Success()) << d.Stderr();
    const std::string log = d.Stderr();
    EXPECT_EQ(CountOf(log, c.warning), 1u) << log;
    EXPECT_EQ(CountOf(log, "(a stop while it was written)"), 1u) << log;
    std::string why;
    EXPECT_TRUE(AuditVerifies(dir / kAuditDir, &why)) << why;

    // The restart's SERVER_INIT and SERVER_SHUTDOWN follow the records kept.
    EXPECT_EQ(Lines(Audit("audit.chain")), records - (c.kept ? 0 : 1) + 2);
    const std::string chain = Slurp(Audit("audit.chain"));
    EXPECT_EQ(chain.find(last) != std::string::npos, c.kept);
    if (!c.kept) {
      bool aside = false;
      for (const auto& e : fs::directory_iterator(dir / kAuditDir)) {
        const std::string name = e.path().filename().string();
        aside |= name.starts_with("audit.chain.torn-") && Slurp(e.path()) == last;
      }
      EXPECT_TRUE(aside) << "the unattested record is kept in a side file";
    }
  }
}

// The configuration directory's lock does not cover the audit files: a
// second daemon with another -config-dir in the same working directory
// stops at the audit log directory's lock, changes no file of the first
// one and leaves its chain whole.
TEST_F(AuditFilesTest, SecondDaemonWithAnotherConfigDirStopsAtTheAuditLock) {
  ScratchDir dir;
  CopyTemplate(dir.path());
  const std::string audit = dir / kAuditDir;
  Daemon first(dir.path(), {"-index", std::to_string(kServerIndex)});
  ASSERT_TRUE(first.WaitReady(kStartLimit)) << first.Stderr();
  const auto before = Snapshot(dir.path());

  Daemon second(
      dir.path(),
      {"-index", "1000", "-config-dir", "config/other", "-secret", kSecret, "-passphrase", "p"},
      "second");
  auto st = second.WaitExit(std::chrono::seconds(60));
  ASSERT_TRUE(st) << "the second daemon did not stop";
  EXPECT_TRUE(st->Exited() && st->Code() == 1);
  EXPECT_NE(second.Stderr().find("Failed to initialize audit logging: log directory ./log/nirv is "
                                 "in use by another nirv-server"),
            std::string::npos)
      << second.Stderr();
  // Only its own configuration directory is new.
  auto after = Snapshot(dir.path());
  std::erase_if(after, [](const auto& kv) { return kv.first.starts_with("config/other"); });
  EXPECT_EQ(after, before);
  EXPECT_TRUE(first.Running());

  first.Signal(SIGTERM);
  auto first_st = first.WaitExit(kStopLimit);
  ASSERT_TRUE(first_st && first_st->Success()) << first.Stderr();
  std::string why;
  EXPECT_TRUE(AuditVerifies(audit, &why)) << why;
}

}  // namespace
}  // namespace e2e
