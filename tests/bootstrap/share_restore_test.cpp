// Restoring from a share set with damaged share files, and a first run's
// save over what is left of an earlier set.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "server/bootstrap.h"

namespace server {
namespace {

namespace fs = std::filesystem;

// From tests/data/golden (computed by the independent derivation script):
// this mnemonic gives the server at index 1000 this fingerprint.
const std::string kMnemonic = "legal winner thank year wave sausage worth useful legal";
const std::string kFingerprint1000 = "embark-boost-bullet-sausage";

class ShareRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/share_restore_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    mgr_ = std::make_unique<shamir::Manager>(root_, 1000);
    SaveSet();
  }
  void TearDown() override { fs::remove_all(root_); }

  // Saves the share set and record of kMnemonic, as a first run does.
  void SaveSet() {
    BootstrapData d;
    d.ServerIndex = 1000;
    d.Fingerprint = kFingerprint1000;
    d.MasterMnemonic = kMnemonic;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(saveBootstrapWithShamir(*mgr_, d));
    testing::internal::GetCapturedStdout();
  }

  // Changes one base64 digit: the file still decodes, to a share with one
  // wrong byte, a byte of its own per share (so that the damage of two
  // shares cannot cancel out).
  void Corrupt(int i) {
    auto text = common::ReadFile(mgr_->SharePath(i));
    ASSERT_TRUE(text);
    char& c = (*text)[static_cast<size_t>(4 * i)];
    c = c == 'A' ? 'B' : 'A';
    ASSERT_TRUE(common::WriteFileAtomic(mgr_->SharePath(i), *text, 0600));
  }

  // Every file under the share directory with its bytes.
  std::vector<std::pair<std::string, std::string>> Snapshot(const std::string& dir) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      out.emplace_back(fs::relative(e.path(), dir).string(), *common::ReadFile(e.path()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  common::Result<BootstrapData> Load(std::vector<std::string>* log) {
    common::ScopedLogCapture cap([&](std::string_view l) { log->emplace_back(l); });
    testing::internal::CaptureStdout();
    auto r = loadBootstrapFromShamir(*mgr_);
    testing::internal::GetCapturedStdout();
    return r;
  }

  std::string root_;
  std::unique_ptr<shamir::Manager> mgr_;
};

TEST_F(ShareRestoreTest, DamagedSharesAreLeftOutAndNamed) {
  Corrupt(2);
  ASSERT_TRUE(common::WriteFileAtomic(mgr_->SharePath(7), "", 0600));
  std::vector<std::string> log;
  auto r = Load(&log);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->MasterMnemonic, kMnemonic);
  EXPECT_TRUE(verifyRestoredMnemonic(*r));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "⚠️ Damaged share files in " + mgr_->ShareDir() +
                        ", restored without them: .bootstrap_0001000.json.share2, "
                        ".bootstrap_0001000.json.share7");
}

TEST_F(ShareRestoreTest, FiveDamagedSharesStopWithCountAndChangeNothing) {
  for (int i : {1, 2, 3, 4, 5}) Corrupt(i);
  const auto before = Snapshot(mgr_->ShareDir());
  std::vector<std::string> log;
  auto r = Load(&log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "failed to reconstruct from shares: no 5 of the 9 readable shares re-derive the "
            "recorded fingerprint");
  EXPECT_FALSE(r.error().Is(common::ErrorCode::kNotFound));
  EXPECT_EQ(Snapshot(mgr_->ShareDir()), before);
}

TEST_F(ShareRestoreTest, RecordWithoutFingerprintCannotCheckTheShares) {
  const std::string record = mgr_->ShareDir() + "/bootstrap_0001000.json";
  ASSERT_TRUE(common::WriteFileAtomic(record, R"({"server_index": 1000})", 0600));
  std::vector<std::string> log;
  auto r = Load(&log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "bootstrap record " + record + " holds no fingerprint to check the shares against");
}

// A record without a fingerprint cannot vouch for any mnemonic; the refusal
// says so instead of quoting an empty fingerprint.
TEST(VerifyRestoredMnemonic, RecordWithoutFingerprintIsRefusedByName) {
  BootstrapData d;
  d.ServerIndex = 1000;
  d.MasterMnemonic = kMnemonic;
  auto st = verifyRestoredMnemonic(d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "restored master mnemonic rejected: the bootstrap record holds no fingerprint to check "
            "it against");
  d.Fingerprint = kFingerprint1000;
  EXPECT_TRUE(verifyRestoredMnemonic(d));
}

TEST_F(ShareRestoreTest, SaveMovesAnEarlierShareDirectoryAside) {
  // What is left of an earlier set: four shares and its record.
  for (int i : {5, 6, 7, 8, 9}) fs::remove(mgr_->SharePath(i));
  const auto old = Snapshot(mgr_->ShareDir());
  ASSERT_NO_FATAL_FAILURE(SaveSet());

  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(root_)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".bootstrap_0001000.unreadable-")) aside.push_back(e.path().string());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(Snapshot(aside[0]), old);
  std::vector<std::string> log;
  auto r = Load(&log);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->MasterMnemonic, kMnemonic);
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace server
