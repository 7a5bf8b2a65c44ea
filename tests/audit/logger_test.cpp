// The audit logger's files, chain, integrity log, key file and events.
#include "audit/logger.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "chain_verifier.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "test_util.h"

namespace {

using audit::Logger;
using audit_test::ModeOf;
using audit_test::ReadAll;
using audit_test::SplitLines;
using audit_test::TempDir;

std::unique_ptr<Logger> Open(const std::string& dir, audit_test::Reports* reports = nullptr,
                             const std::string& perms = "0600") {
  audit::Options opts;
  if (reports != nullptr) opts.report = reports->Sink();
  auto l = Logger::NewLogger(dir, "audit.log", perms, 365, "", opts);
  EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Text());
  return l ? std::move(*l) : nullptr;
}

std::vector<nlohmann::json> Records(const std::string& dir) {
  std::vector<nlohmann::json> out;
  for (const auto& line : SplitLines(ReadAll(dir + "/audit.chain"))) {
    out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

bool PythonVerifies(const std::string& dir) {
  const std::string cmd =
      std::string("python3 ") + NIRV_SOURCE_DIR + "/tools/audit_verify.py --quiet '" + dir + "'";
  return std::system(cmd.c_str()) == 0;
}

TEST(AuditLogger, FreshDirectoryCreatesFilesWithTheirModes) {
  TempDir tmp;
  const std::string dir = tmp / "log/nirv";
  const mode_t old = ::umask(0);
  auto l = Open(dir, nullptr, "0640");
  ::umask(old);
  ASSERT_NE(l, nullptr);
  l->LogSystemEvent("SERVER_INIT", "Server initialized (stateless ZRK-41 mode)", "index=1000");
  EXPECT_EQ(ModeOf(dir), 0755u);
  EXPECT_EQ(ModeOf(dir + "/audit.log"), 0640u);
  EXPECT_EQ(ModeOf(dir + "/audit.chain"), 0600u);
  EXPECT_EQ(ModeOf(dir + "/audit.integrity"), 0600u);
  EXPECT_EQ(ModeOf(dir + "/.hmac_key"), 0600u);
  EXPECT_EQ(ReadAll(dir + "/.hmac_key").size(), 32u);
  auto recs = Records(dir);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["prev_hash"], "0");
  EXPECT_EQ(recs[0]["hash"], l->GetLastHash());
  EXPECT_EQ(ReadAll(dir + "/audit.log"), ReadAll(dir + "/audit.chain"));
  EXPECT_TRUE(l->Close().has_value());
}

TEST(AuditLogger, PermissionTextToCreationMode) {
  struct {
    const char* text;
    unsigned mode;
  } cases[] = {
      {"0600", 0600},
      {"600", 0600},
      {"0640", 0640},
      {"4755", 0755},
      {"rw", 0},
      {"", 0},
      {"0o600", 0},
      {"-600", 0},
      {"0777777", 0777},
      {"37777777777", 07777},
      {"77777777777", 07777},
      {"7777777777778", 0},
      {"40000000", 04000},
      {"20000000", 02000},
      {"4000000", 01000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audit::ParseLogPermissions(c.text), c.mode) << c.text;
  }
  {
    TempDir tmp;
    const mode_t old = ::umask(0);
    auto l = Open(tmp.path(), nullptr, "0660");
    ::umask(old);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(ModeOf(tmp / "audit.log"), 0660u);
  }
  // A mode that does not let the owner read and write would make a file
  // that only root could open again: refused before anything is made,
  // whoever runs the logger.
  const struct {
    const char* text;
    const char* mode;
  } refused[] = {{"rw", "0"}, {"", "0"}, {"0400", "400"}, {"0200", "200"}, {"0066", "66"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    TempDir tmp;
    const std::string dir = tmp / "log";
    auto l = Logger::NewLogger(dir, "audit.log", c.text, 365, "");
    ASSERT_FALSE(l.has_value());
    EXPECT_TRUE(l.error().Is(common::ErrorCode::kInvalid));
    EXPECT_EQ(l.error().Text(), std::string("audit log permissions \"") + c.text +
                                    "\" give the mode " + c.mode +
                                    ", which does not let the owner read and write the audit "
                                    "log; use a mode such as \"0600\"");
    EXPECT_FALSE(std::filesystem::exists(dir));
  }
}

// Eight threads write at once; an independent verifier (here and in
// tools/audit_verify.py) accepts the result.
TEST(AuditLogger, ConcurrentWritersProduceAVerifiableChain) {
  TempDir tmp;
  auto l = Open(tmp.path());
  ASSERT_NE(l, nullptr);
  constexpr int kThreads = 8, kEach = 20;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          l->LogKnockAttempt("192.0.2." + std::to_string(t), i % 2 == 0,
                             "reason <&> \xe2\x80\xa8 \x01 \xff " + std::to_string(i));
        }
      });
    }
  }
  EXPECT_EQ(l->GetEntryCount(), kThreads * kEach);
  auto r = audit_test::VerifyAuditDir(tmp.path());
  EXPECT_TRUE(r.ok()) << (r.errors.empty() ? "" : r.errors.front());
  EXPECT_EQ(r.records, static_cast<size_t>(kThreads * kEach));
  EXPECT_TRUE(PythonVerifies(tmp.path()));
  ASSERT_TRUE(l->Close().has_value());

  // Tampering with one field is caught by both verifiers.
  std::string chain = ReadAll(tmp / "audit.chain");
  auto pos = chain.find("192.0.2.3");
  ASSERT_NE(pos, std::string::npos);
  chain[pos + 8] = '4';
  std::ofstream(tmp / "audit.chain", std::ios::binary | std::ios::trunc) << chain;
  EXPECT_FALSE(audit_test::VerifyAuditDir(tmp.path()).ok());
  EXPECT_FALSE(PythonVerifies(tmp.path()));
}

TEST(AuditLogger, ChainContinuesAcrossRestartsAndRestartsAfterACorruptLine) {
  TempDir tmp;
  std::string first_trace;
  {
    auto l = Open(tmp.path());
    ASSERT_NE(l, nullptr);
    l->LogSystemEvent("A", "m", "d");
    l->LogSystemEvent("B", "m", "d");
    auto recs = Records(tmp.path());
    EXPECT_EQ(recs[0]["entry"]["trace_id"], recs[1]["entry"]["trace_id"]);
    first_trace = recs[0]["entry"]["trace_id"];
    EXPECT_EQ(first_trace.size(), 32u);
  }
  const std::string last = Records(tmp.path()).back()["hash"];
  {
    auto l = Open(tmp.path());
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->GetLastHash(), last);
    l->LogSystemEvent("C", "m", "d");
  }
  auto recs = Records(tmp.path());
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2]["prev_hash"], last);
  EXPECT_NE(recs[2]["entry"]["trace_id"], first_trace);
  EXPECT_TRUE(audit_test::VerifyAuditDir(tmp.path()).ok());
  EXPECT_TRUE(PythonVerifies(tmp.path()));

  // A damaged last line (a torn write, say) cannot anchor the chain.
  for (const char* tail : {"{\"entry\":{\"timest\n", "{}\n", "garbage\n"}) {
    std::ofstream(tmp / "audit.chain", std::ios::binary | std::ios::app) << tail;
    auto l = Open(tmp.path());
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->GetLastHash(), "0") << tail;
    l->LogSystemEvent("D", "m", "d");
    l.reset();
    auto lines = SplitLines(ReadAll(tmp / "audit.chain"));
    EXPECT_EQ(nlohmann::json::parse(lines.back())["prev_hash"], "0") << tail;
  }
}

TEST(AuditLogger, LoadLastHashEdgeCases) {
  TempDir tmp;
  EXPECT_EQ(audit::loadLastHash(tmp / "missing").value(), "0");
  std::ofstream(tmp / "empty") << "";
  EXPECT_EQ(audit::loadLastHash(tmp / "empty").value(), "0");
  std::ofstream(tmp / "ws") << "\n \n\t";
  EXPECT_EQ(audit::loadLastHash(tmp / "ws").value(), "0");
  std::ofstream(tmp / "good") << "junk\n{\"hash\":\"abc\"}\n\n";
  EXPECT_EQ(audit::loadLastHash(tmp / "good").value(), "abc");
  // A directory cannot be read as a file: an error, which the logger treats
  // as the start of a chain.
  EXPECT_FALSE(audit::loadLastHash(tmp.path()).has_value());
}

// A key of 32 bytes or more, made elsewhere, is used as it stands.
TEST(AuditLogger, ExistingKeyOfAnyLengthIsUsedAndItsModeRepaired) {
  TempDir tmp;
  const std::string key(40, 'k');
  { std::ofstream(tmp / ".hmac_key", std::ios::binary) << key; }
  ASSERT_EQ(::chmod((tmp / ".hmac_key").c_str(), 0644), 0);
  std::vector<std::string> log;
  {
    common::ScopedLogCapture cap([&](std::string_view s) { log.emplace_back(s); });
    auto l = Open(tmp.path());
    ASSERT_NE(l, nullptr);
    l->LogSystemEvent("E", "m", "d");
  }
  EXPECT_EQ(ModeOf(tmp / ".hmac_key"), 0600u);
  EXPECT_EQ(ReadAll(tmp / ".hmac_key"), key);
  auto has = [&](const std::string& s) {
    for (const auto& l : log) {
      if (l.find(s) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("⚠️  Fixing HMAC key permissions from 644 to 0600"));
  EXPECT_TRUE(has("✅ Fixed HMAC key permissions to 0600"));
  // The independent verifier reads the 40-byte key from the file.
  EXPECT_TRUE(audit_test::VerifyAuditDir(tmp.path()).ok());

  // A second start finds the mode right.
  log.clear();
  {
    common::ScopedLogCapture cap([&](std::string_view s) { log.emplace_back(s); });
    auto l = Open(tmp.path());
    ASSERT_NE(l, nullptr);
  }
  EXPECT_TRUE(has("✅ Existing HMAC key has correct 0600 permissions"));
}

TEST(AuditLogger, NewKeyIsReportedAndAShortKeyFileIsRefused) {
  TempDir tmp;
  std::vector<std::string> log;
  {
    common::ScopedLogCapture cap([&](std::string_view s) { log.emplace_back(s); });
    ASSERT_NE(Open(tmp.path()), nullptr);
  }
  ASSERT_EQ(log.size(), 1u) << testing::PrintToString(log);
  EXPECT_EQ(log.front(), "✅ HMAC key created with permissions: 600");

  // What an interrupted write leaves: a key too short to protect anything.
  for (size_t size : {0, 5, 31}) {
    SCOPED_TRACE(size);
    TempDir other;
    const std::string stored(size, 'k');
    { std::ofstream(other / ".hmac_key", std::ios::binary) << stored; }
    ASSERT_EQ(::chmod((other / ".hmac_key").c_str(), 0600), 0);
    auto l = Logger::NewLogger(other.path(), "audit.log", "0600", 365, "");
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().Text(),
              "HMAC key file " + (other / ".hmac_key") + " holds " + std::to_string(size) +
                  " bytes, a key has 32: restore it from a backup, or move it away to start a new "
                  "key (the integrity lines written so far can then no longer be checked)");
    EXPECT_EQ(ReadAll(other / ".hmac_key"), stored);
  }
}

// A stop during the first start's key write leaves only a staged file; the
// next start makes a whole key and drops the staged bytes.
TEST(AuditLogger, StoppedFirstKeyWriteLeavesNoShortKey) {
  TempDir tmp;
  { std::ofstream(tmp / ".hmac_key.tmp-0badc0de", std::ios::binary) << "1234567"; }
  { std::ofstream(tmp / ".hmac_key.tmp-other", std::ios::binary) << "not ours"; }
  auto l = Open(tmp.path());
  ASSERT_NE(l, nullptr);
  l->LogSystemEvent("A", "m", "d");
  EXPECT_EQ(ReadAll(tmp / ".hmac_key").size(), 32u);
  EXPECT_FALSE(std::filesystem::exists(tmp / ".hmac_key.tmp-0badc0de"));
  EXPECT_TRUE(std::filesystem::exists(tmp / ".hmac_key.tmp-other"));
  EXPECT_TRUE(PythonVerifies(tmp.path()));
}

// A lost key cannot be made up for, but it is never replaced silently.
TEST(AuditLogger, MissingKeyBesideIntegrityLinesIsReported) {
  TempDir tmp;
  {
    auto l = Open(tmp.path());
    ASSERT_NE(l, nullptr);
    l->LogSystemEvent("A", "m", "d");
  }
  const std::string old_key = ReadAll(tmp / ".hmac_key");
  ASSERT_TRUE(std::filesystem::remove(tmp / ".hmac_key"));
  std::vector<std::string> log;
  {
    common::ScopedLogCapture cap([&](std::string_view s) { log.emplace_back(s); });
    ASSERT_NE(Open(tmp.path()), nullptr);
  }
  const std::string warning = "⚠️  " + (tmp / ".hmac_key") + " is missing while " +
                              (tmp / "audit.integrity") +
                              " holds integrity lines: a new key is made, and the lines written "
                              "under the old key can no longer be checked";
  EXPECT_EQ(std::count(log.begin(), log.end(), warning), 1) << testing::PrintToString(log);
  EXPECT_EQ(ReadAll(tmp / ".hmac_key").size(), 32u);
  EXPECT_NE(ReadAll(tmp / ".hmac_key"), old_key);
}

// One logger per directory, whichever process holds it; the second open
// changes nothing and names the directory.
TEST(AuditLogger, SecondLoggerOnTheSameDirectoryIsRefused) {
  TempDir tmp;
  const std::string dir = tmp / "log/nirv";
  auto first = Open(dir);
  ASSERT_NE(first, nullptr);
  first->LogSystemEvent("A", "m", "d");
  // A torn tail the second open must not touch while the first one writes.
  std::ofstream(dir + "/audit.chain", std::ios::binary | std::ios::app) << "{\"entry\"";
  const std::string chain = ReadAll(dir + "/audit.chain");
  auto second = Logger::NewLogger(dir, "audit.log", "0600", 365, "");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "log directory " + dir + " is in use by another nirv-server");
  EXPECT_EQ(ReadAll(dir + "/audit.chain"), chain);
  std::filesystem::resize_file(dir + "/audit.chain", chain.size() - 8);

  ASSERT_TRUE(first->Close().has_value());
  auto third = Open(dir);
  ASSERT_NE(third, nullptr);
}

TEST(AuditLogger, OpenFailuresCarryTheirTexts) {
  TempDir tmp;
  std::ofstream(tmp / "file") << "x";
  auto l = Logger::NewLogger(tmp / "file/sub", "audit.log", "0600", 365, "");
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(
      l.error().Text().starts_with("failed to create log directory " + (tmp / "file/sub") + ": "))
      << l.error().Text();

  // The audit log is never opened through a symbolic link.
  ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (tmp / "audit.log").c_str()), 0);
  l = Logger::NewLogger(tmp.path(), "audit.log", "0600", 365, "");
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(l.error().Text().starts_with("failed to open audit log " + (tmp / "audit.log")))
      << l.error().Text();
  EXPECT_FALSE(std::filesystem::exists(tmp / "elsewhere"));
}

TEST(AuditLogger, EventsCarryTheirFieldsSeveritiesAndSessionIds) {
  TempDir tmp;
  auto l = Open(tmp.path());
  ASSERT_NE(l, nullptr);
  l->LogKnockAttempt("192.0.2.7", false, "invalid_sequence");
  l->LogAuthAttempt("192.0.2.8", "alice", true, "success");
  l->LogSessionStart("192.0.2.8", "alice", "A1");
  l->LogSessionStart("192.0.2.9", "bob", "B2");
  l->LogSecurityEvent("KEY_INTEGRITY_CHECK", "Passed");
  l->LogSessionEnd("192.0.2.8", "alice", "A1", std::chrono::milliseconds(62460), 1024, 2048);
  l->LogSystemEvent("SERVER_SHUTDOWN", "Server stopped", "graceful shutdown");
  auto r = Records(tmp.path());
  ASSERT_EQ(r.size(), 7u);
  using J = nlohmann::json;
  auto e = [&](size_t i) { return r[i]["entry"]; };

  EXPECT_EQ(e(0)["event_type"], "KNOCK");
  EXPECT_EQ(e(0)["severity"], "ERROR");
  EXPECT_EQ(e(0)["fields"],
            (J{{"ip", "192.0.2.7"}, {"reason", "invalid_sequence"}, {"success", "false"}}));
  EXPECT_FALSE(e(0).contains("session_id"));

  EXPECT_EQ(e(1)["event_type"], "AUTH");
  EXPECT_EQ(e(1)["severity"], "INFO");
  EXPECT_EQ(
      e(1)["fields"],
      (J{{"ip", "192.0.2.8"}, {"username", "alice"}, {"success", "true"}, {"reason", "success"}}));

  EXPECT_EQ(e(2)["event_type"], "SESSION_START");
  EXPECT_EQ(e(2)["session_id"], "A1");
  EXPECT_EQ(e(2)["fields"], (J{{"ip", "192.0.2.8"}, {"username", "alice"}, {"sessionID", "A1"}}));
  EXPECT_EQ(e(3)["session_id"], "B2");

  EXPECT_EQ(e(4)["event_type"], "SECURITY");
  EXPECT_EQ(e(4)["severity"], "WARNING");
  EXPECT_EQ(e(4)["session_id"], "B2");
  EXPECT_EQ(e(4)["fields"], (J{{"event", "KEY_INTEGRITY_CHECK"}, {"details", "Passed"}}));

  // A's end carries B's id (one id per process) and clears it.
  EXPECT_EQ(e(5)["event_type"], "SESSION_END");
  EXPECT_EQ(e(5)["session_id"], "B2");
  EXPECT_EQ(e(5)["fields"], (J{{"ip", "192.0.2.8"},
                               {"username", "alice"},
                               {"sessionID", "A1"},
                               {"duration", "62.5s"},
                               {"bytes_in", "1024"},
                               {"bytes_out", "2048"}}));
  EXPECT_EQ(e(6)["event_type"], "SYSTEM");
  EXPECT_EQ(e(6)["severity"], "INFO");
  EXPECT_FALSE(e(6).contains("session_id"));
  EXPECT_EQ(e(6)["fields"], (J{{"event", "SERVER_SHUTDOWN"},
                               {"message", "Server stopped"},
                               {"details", "graceful shutdown"}}));

  // Field keys stand in byte order in the stored line.
  const auto lines = SplitLines(ReadAll(tmp / "audit.chain"));
  EXPECT_NE(lines[5].find(R"("fields":{"bytes_in":"1024","bytes_out":"2048","duration":"62.5s",)"
                          R"("ip":"192.0.2.8","sessionID":"A1","username":"alice"})"),
            std::string::npos);
}

// A chain line that cannot be written leaves no trace: the file is cut back,
// nothing goes to the other logs, the last hash stays, and the next record
// links to the last one really written.
TEST(AuditLogger, FailedChainWriteDoesNotAdvanceTheChain) {
  TempDir tmp;
  audit_test::Reports reports;
  auto l = Open(tmp.path(), &reports);
  ASSERT_NE(l, nullptr);
  l->LogSystemEvent("A", "m", "d");
  const std::string hash_a = l->GetLastHash();
  const std::string chain_before = ReadAll(tmp / "audit.chain");

  // Files may not grow past the chain's size plus a few bytes: the next
  // chain append is torn part-way and then fails.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = chain_before.size() + 40;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  l->LogSystemEvent("B", "m", "d");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_EQ(reports.CountPrefix("Chain log write failed: "), 1u);
  EXPECT_EQ(ReadAll(tmp / "audit.chain"), chain_before);
  EXPECT_EQ(ReadAll(tmp / "audit.log"), chain_before);
  EXPECT_EQ(SplitLines(ReadAll(tmp / "audit.integrity")).size(), 1u);
  EXPECT_EQ(l->GetLastHash(), hash_a);

  l->LogSystemEvent("C", "m", "d");
  auto recs = Records(tmp.path());
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1]["prev_hash"], hash_a);
  EXPECT_TRUE(audit_test::VerifyAuditDir(tmp.path()).ok());
  EXPECT_TRUE(PythonVerifies(tmp.path()));
}

TEST(AuditLogger, CloseDropsLaterRecordsWithAReport) {
  TempDir tmp;
  audit_test::Reports reports;
  auto l = Open(tmp.path(), &reports);
  ASSERT_NE(l, nullptr);
  l->LogSystemEvent("A", "m", "d");
  EXPECT_TRUE(l->Close().has_value());
  EXPECT_TRUE(l->Close().has_value());
  l->LogKnockAttempt("192.0.2.1", true, "success");
  EXPECT_EQ(SplitLines(ReadAll(tmp / "audit.chain")).size(), 1u);
  ASSERT_EQ(reports.Lines().size(), 1u);
  EXPECT_EQ(reports.Lines()[0], "Audit log write failed: KNOCK record dropped, logger is closed\n");
  EXPECT_TRUE(audit_test::VerifyAuditDir(tmp.path()).ok());
}

// An audit file left with another mode than the logger creates it with (a
// mode 0000 or 0400 from an earlier configuration would keep a daemon that
// does not run as root out of it) is set back before it is opened, with
// one warning line; a file already right gets no line. The mode compared
// with is the one creation gives under the process's file-creation mask.
TEST(AuditLogger, FilesOfAnotherModeAreSetBackWithOneWarning) {
  struct Case {
    const char* file;
    mode_t left;
    const char* configured;
    mode_t want;
    const char* warning;  // nullptr: the mode is right
  };
  const Case cases[] = {
      {"audit.log", 0000, "0600", 0600, "has permissions 0 (should be 600); setting them"},
      {"audit.log", 0200, "0600", 0600, "has permissions 200 (should be 600); setting them"},
      {"audit.log", 0400, "0640", 0640, "has permissions 400 (should be 640); setting them"},
      {"audit.log", 0644, "0600", 0600, "has permissions 644 (should be 600); setting them"},
      {"audit.log", 0600, "0644", 0644, "has permissions 600 (should be 644); setting them"},
      {"audit.log", 0640, "0640", 0640, nullptr},
      // Created as 0640 under the mask 022: the mode the setting gives.
      {"audit.log", 0640, "0660", 0640, nullptr},
      {"audit.chain", 0000, "0600", 0600, "has permissions 0 (should be 600); setting them"},
      {"audit.integrity", 0200, "0644", 0600, "has permissions 200 (should be 600); setting them"},
  };
  const mode_t old_mask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " left as " + common::FormatOctal(c.left) + ", setting " +
                 c.configured);
    TempDir tmp;
    {
      auto l = Open(tmp.path(), nullptr, c.configured);
      ASSERT_NE(l, nullptr);
      l->LogSystemEvent("FIRST", "m", "d");
    }
    ASSERT_EQ(::chmod((tmp / c.file).c_str(), c.left), 0);
    std::vector<std::string> log;
    {
      common::ScopedLogCapture cap([&](std::string_view s) { log.emplace_back(s); });
      auto l = Open(tmp.path(), nullptr, c.configured);
      ASSERT_NE(l, nullptr);
      l->LogSystemEvent("SECOND", "m", "d");
    }
    EXPECT_EQ(ModeOf(tmp / c.file), c.want);
    std::vector<std::string> warnings;
    for (const auto& line : log) {
      if (line.find(" has permissions ") != std::string::npos) warnings.push_back(line);
    }
    if (c.warning == nullptr) {
      EXPECT_TRUE(warnings.empty()) << warnings[0];
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], "⚠️  Warning: " + (tmp / c.file) + " " + c.warning);
    }
    EXPECT_EQ(Records(tmp.path()).size(), 2u);
    EXPECT_TRUE(audit_test::VerifyAuditDir(tmp.path()).ok());
  }
  // A value that would lock the owner out is never applied to a file: the
  // logger refuses it and leaves the files as they are.
  for (const char* configured : {"rw", "0400"}) {
    SCOPED_TRACE(std::string("setting ") + configured);
    TempDir tmp;
    ASSERT_NE(Open(tmp.path()), nullptr);
    ASSERT_EQ(::chmod((tmp / "audit.log").c_str(), 0000), 0);
    std::vector<std::string> log;
    {
      common::ScopedLogCapture cap([&](std::string_view s) { log.emplace_back(s); });
      EXPECT_FALSE(Logger::NewLogger(tmp.path(), "audit.log", configured, 365, "").has_value());
    }
    EXPECT_EQ(ModeOf(tmp / "audit.log"), 0u);
    EXPECT_TRUE(log.empty()) << log[0];
  }
  ::umask(old_mask);
}

// Root could change any file, but a file of another user in the audit
// log's place is not the daemon's: one warning, one failure line, and the
// mode is kept. (Only root can give a file away.)
TEST(AuditLogger, ModeRepairLeavesAFileOfAnotherUserAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  TempDir tmp;
  ASSERT_NE(Open(tmp.path()), nullptr);
  const std::string path = tmp / "audit.log";
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  std::vector<std::string> log;
  {
    common::ScopedLogCapture cap([&](std::string_view s) { log.emplace_back(s); });
    auto l = Open(tmp.path());
    ASSERT_NE(l, nullptr);  // root still opens it
  }
  EXPECT_EQ(ModeOf(path), 0644u);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0],
            "⚠️  Warning: " + path + " has permissions 644 (should be 600); setting them");
  EXPECT_EQ(log[1], "⚠️  Failed to fix permissions for " + path + ": operation not permitted");
}

// A symbolic link in the audit log's place is neither followed nor changed.
TEST(AuditLogger, ModeRepairLeavesASymbolicLinkAlone) {
  TempDir tmp;
  { std::ofstream(tmp / "target") << "x"; }
  ASSERT_EQ(::chmod((tmp / "target").c_str(), 0400), 0);
  ASSERT_EQ(::symlink((tmp / "target").c_str(), (tmp / "audit.log").c_str()), 0);
  auto l = Logger::NewLogger(tmp.path(), "audit.log", "0600", 365, "");
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(ModeOf(tmp / "target"), 0400u);
}

}  // namespace
