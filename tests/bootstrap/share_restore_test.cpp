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
#include "shamir/file_size_limit.h"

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

  // Saves the share set and record of a mnemonic (kMnemonic unless told
  // otherwise), as a first run does.
  void SaveSet(const std::string& mnemonic = kMnemonic,
               const std::string& fingerprint = kFingerprint1000, const std::string& token = "") {
    BootstrapData d;
    d.ServerIndex = 1000;
    d.Fingerprint = fingerprint;
    d.BootstrapToken = token;
    d.MasterMnemonic = mnemonic;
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

  common::Result<BootstrapData> Load(std::vector<std::string>* log,
                                     ShareSetDamage* damage = nullptr) {
    common::ScopedLogCapture cap([&](std::string_view l) { log->emplace_back(l); });
    testing::internal::CaptureStdout();
    auto r = loadBootstrapFromShamir(*mgr_, damage);
    testing::internal::GetCapturedStdout();
    return r;
  }

  // Entries directly under the configuration directory whose names start
  // with the share directory's.
  std::vector<std::string> SetsAside(const std::string& tag) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".bootstrap_0001000." + tag + "-")) out.push_back(e.path().string());
    }
    return out;
  }

  std::string root_;
  std::unique_ptr<shamir::Manager> mgr_;
};

TEST_F(ShareRestoreTest, DamagedSharesAreLeftOutNamedAndWrittenAgain) {
  Corrupt(2);
  ASSERT_TRUE(common::WriteFileAtomic(mgr_->SharePath(7), "", 0600));
  const auto old = Snapshot(mgr_->ShareDir());
  std::vector<std::string> log;
  ShareSetDamage damage;
  auto r = Load(&log, &damage);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->MasterMnemonic, kMnemonic);
  EXPECT_TRUE(verifyRestoredMnemonic(*r));
  EXPECT_TRUE(log.empty());  // the lookup only reports
  EXPECT_EQ(damage.missing, std::vector<std::string>{});
  EXPECT_EQ(damage.damaged, (std::vector<std::string>{".bootstrap_0001000.json.share2",
                                                      ".bootstrap_0001000.json.share7"}));

  {
    common::ScopedLogCapture cap([&](std::string_view l) { log.emplace_back(l); });
    ASSERT_TRUE(repairShareSet(*mgr_, *r, damage));
  }
  const auto aside = SetsAside("replaced");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(
      log, (std::vector<std::string>{"⚠️ Damaged share files in " + mgr_->ShareDir() +
                                         ", restored without them: .bootstrap_0001000.json.share2, "
                                         ".bootstrap_0001000.json.share7",
                                     "✅ Wrote a full set of 9 shares again in " + mgr_->ShareDir() +
                                         "; the old set is kept in " + aside[0]}));
  EXPECT_EQ(Snapshot(aside[0]), old);
  ShareSetDamage again;
  auto back = Load(&log, &again);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->MasterMnemonic, kMnemonic);
  EXPECT_TRUE(again.empty());
}

// What a first run stopped between share renames left: six shares, the
// record and a staging file of the seventh share. The restore names the
// missing shares and writes all nine again; the record keeps its bytes.
TEST_F(ShareRestoreTest, SixShareLeftoverIsNamedAndMadeWholeAgain) {
  const std::string record_path = mgr_->ShareDir() + "/bootstrap_0001000.json";
  const std::string record = *common::ReadFile(record_path);
  for (int i : {7, 8, 9}) fs::remove(mgr_->SharePath(i));
  ASSERT_TRUE(common::WriteFileAtomic(mgr_->SharePath(7) + ".tmp-3fa2c01e",
                                      *common::ReadFile(mgr_->SharePath(1)), 0600));
  const auto old = Snapshot(mgr_->ShareDir());

  std::vector<std::string> log;
  ShareSetDamage damage;
  auto r = Load(&log, &damage);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(damage.missing, (std::vector<std::string>{".bootstrap_0001000.json.share7",
                                                      ".bootstrap_0001000.json.share8",
                                                      ".bootstrap_0001000.json.share9"}));
  EXPECT_EQ(damage.damaged, std::vector<std::string>{});
  {
    common::ScopedLogCapture cap([&](std::string_view l) { log.emplace_back(l); });
    ASSERT_TRUE(repairShareSet(*mgr_, *r, damage));
  }
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "⚠️ Share files missing in " + mgr_->ShareDir() +
                        ": .bootstrap_0001000.json.share7, .bootstrap_0001000.json.share8, "
                        ".bootstrap_0001000.json.share9");
  const auto aside = SetsAside("replaced");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(Snapshot(aside[0]), old);

  std::vector<std::string> names;
  for (const auto& [name, bytes] : Snapshot(mgr_->ShareDir())) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       ".bootstrap_0001000.json.share1", ".bootstrap_0001000.json.share2",
                       ".bootstrap_0001000.json.share3", ".bootstrap_0001000.json.share4",
                       ".bootstrap_0001000.json.share5", ".bootstrap_0001000.json.share6",
                       ".bootstrap_0001000.json.share7", ".bootstrap_0001000.json.share8",
                       ".bootstrap_0001000.json.share9", "bootstrap_0001000.json"}));
  EXPECT_EQ(*common::ReadFile(record_path), record);
  // Any five of the new nine rebuild the mnemonic.
  for (int gone : {1, 2, 3, 4}) fs::remove(mgr_->SharePath(gone * 2));
  ShareSetDamage after;
  auto back = Load(&log, &after);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->MasterMnemonic, kMnemonic);
}

// A directory that cannot be written (here: a disk that is full) keeps the
// restore going on the shares that are left; the failure is logged.
TEST_F(ShareRestoreTest, RepairThatCannotWriteKeepsTheOldSet) {
  fs::remove(mgr_->SharePath(9));
  const auto old = Snapshot(mgr_->ShareDir());
  std::vector<std::string> log;
  ShareSetDamage damage;
  auto r = Load(&log, &damage);
  ASSERT_TRUE(r) << r.error().Text();
  common::Status st;
  {
    common::ScopedLogCapture cap([&](std::string_view l) { log.emplace_back(l); });
    testfs::ScopedFileSizeLimit full(16);
    st = repairShareSet(*mgr_, *r, damage);
  }
  ASSERT_FALSE(st);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[1].starts_with("⚠️ Could not write a full share set again in " +
                                 mgr_->ShareDir() + ": "))
      << log[1];
  EXPECT_EQ(Snapshot(mgr_->ShareDir()), old);
  EXPECT_EQ(SetsAside("replaced"), std::vector<std::string>{});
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

// tests/data/golden/mnemonics.json: this secret with an empty passphrase
// gives this mnemonic; tools/golden/golden.py's identity() gives its
// fingerprint at index 1000.
const std::string kSecret = "correct horse battery staple";
const std::string kSecretMnemonic = "crazy huge tiger frost manual easily usage wrestle young";
const std::string kSecretFingerprint1000 = "maple-response-cluster-bid";

// Four shares and the record are left: too few to restore, so the start
// takes a secret; only the one that derives the record's identity is taken.
TEST_F(ShareRestoreTest, WithTooFewSharesOnlyTheRecordsSecretIsAccepted) {
  fs::remove_all(mgr_->ShareDir());
  ASSERT_NO_FATAL_FAILURE(SaveSet(kSecretMnemonic, kSecretFingerprint1000, "kept-token"));
  for (int i : {1, 3, 5, 7, 9}) fs::remove(mgr_->SharePath(i));
  const std::string record_path = mgr_->ShareDir() + "/bootstrap_0001000.json";
  const auto old = Snapshot(mgr_->ShareDir());

  std::vector<std::string> log;
  common::ScopedLogCapture cap([&](std::string_view l) { log.emplace_back(l); });
  auto wrong = restoreFromSecret(*mgr_, "correct horse battery stapel", "");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(
      wrong.error().Text(),
      "the master secret and passphrase do not derive the identity maple-response-cluster-bid "
      "of bootstrap record " +
          record_path +
          ", whose share set has fewer than 5 shares: start with that identity's secret and "
          "passphrase, or move " +
          mgr_->ShareDir() + " away to make a new identity");
  EXPECT_EQ(Snapshot(mgr_->ShareDir()), old);
  EXPECT_EQ(SetsAside("replaced"), std::vector<std::string>{});
  EXPECT_TRUE(log.empty());

  auto right = restoreFromSecret(*mgr_, kSecret, "");
  ASSERT_TRUE(right) << right.error().Text();
  ASSERT_TRUE(right->has_value());
  EXPECT_EQ((*right)->MasterMnemonic, kSecretMnemonic);
  EXPECT_EQ((*right)->BootstrapToken, "kept-token");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0],
            "✅ The master secret re-derives the identity of bootstrap record " + record_path);
  EXPECT_EQ(log[1], "⚠️ Share files missing in " + mgr_->ShareDir() +
                        ": .bootstrap_0001000.json.share1, .bootstrap_0001000.json.share3, "
                        ".bootstrap_0001000.json.share5, .bootstrap_0001000.json.share7, "
                        ".bootstrap_0001000.json.share9");
  const auto aside = SetsAside("replaced");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(Snapshot(aside[0]), old);
  ShareSetDamage damage;
  auto back = Load(&log, &damage);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->MasterMnemonic, kSecretMnemonic);
  EXPECT_TRUE(damage.empty());
}

// Without a record to check against (or with a share set that restores on
// its own) the secret is not looked at: an ordinary first run follows.
TEST_F(ShareRestoreTest, SecretIsCheckedOnlyAgainstARecordBesideTooFewShares) {
  std::vector<std::string> log;
  common::ScopedLogCapture cap([&](std::string_view l) { log.emplace_back(l); });
  auto whole = restoreFromSecret(*mgr_, "any secret at all", "");
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->has_value());
  for (int i : {1, 2, 3, 4, 5}) fs::remove(mgr_->SharePath(i));
  fs::remove(mgr_->ShareDir() + "/bootstrap_0001000.json");
  const auto old = Snapshot(mgr_->ShareDir());
  auto no_record = restoreFromSecret(*mgr_, "any secret at all", "");
  ASSERT_TRUE(no_record);
  EXPECT_FALSE(no_record->has_value());
  EXPECT_EQ(Snapshot(mgr_->ShareDir()), old);
  EXPECT_TRUE(log.empty());
}

// Six of nine shares damaged but readable: no five re-derive the record's
// fingerprint, which the load reports beside its error. Like too few
// shares, the set then takes only the record's own secret: without one, or
// with another, the start stops with the ways out and nothing changes; the
// right one writes a whole set again and moves the old one aside.
TEST_F(ShareRestoreTest, SharesThatReDeriveNothingTakeOnlyTheRecordsSecret) {
  fs::remove_all(mgr_->ShareDir());
  ASSERT_NO_FATAL_FAILURE(SaveSet(kSecretMnemonic, kSecretFingerprint1000, "kept-token"));
  for (int i : {1, 2, 4, 6, 8, 9}) Corrupt(i);
  const std::string record_path = mgr_->ShareDir() + "/bootstrap_0001000.json";
  const auto old = Snapshot(mgr_->ShareDir());

  std::vector<std::string> log;
  ShareSetDamage damage;
  auto load = Load(&log, &damage);
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().Text(),
            "failed to reconstruct from shares: no 5 of the 9 readable shares re-derive the "
            "recorded fingerprint");
  EXPECT_TRUE(damage.unmatched);

  common::ScopedLogCapture cap([&](std::string_view l) { log.emplace_back(l); });
  const std::string way_out = "start with that identity's secret and passphrase, or move " +
                              mgr_->ShareDir() + " away to make a new identity";
  struct Refused {
    std::string secret;
    std::string want;
  };
  const Refused refused[] = {
      {"", "cannot restore the identity maple-response-cluster-bid of bootstrap record " +
               record_path +
               ", no 5 of whose shares re-derive it, without its master secret: " + way_out},
      {"correct horse battery stapel",
       "the master secret and passphrase do not derive the identity maple-response-cluster-bid "
       "of bootstrap record " +
           record_path + ", no 5 of whose shares re-derive it: " + way_out},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.secret);
    auto r = restoreFromSecret(*mgr_, c.secret, "", /*unmatched=*/true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_EQ(Snapshot(mgr_->ShareDir()), old);
    EXPECT_EQ(SetsAside("replaced"), std::vector<std::string>{});
  }
  EXPECT_TRUE(log.empty());

  auto right = restoreFromSecret(*mgr_, kSecret, "", /*unmatched=*/true);
  ASSERT_TRUE(right) << right.error().Text();
  ASSERT_TRUE(right->has_value());
  EXPECT_EQ((*right)->MasterMnemonic, kSecretMnemonic);
  EXPECT_EQ((*right)->BootstrapToken, "kept-token");
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0],
            "✅ The master secret re-derives the identity of bootstrap record " + record_path);
  EXPECT_EQ(log[1], "⚠️ No 5 of the shares in " + mgr_->ShareDir() +
                        " re-derive it: they are replaced by a new set");
  const auto aside = SetsAside("replaced");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(Snapshot(aside[0]), old);
  ShareSetDamage after;
  auto back = Load(&log, &after);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->MasterMnemonic, kSecretMnemonic);
  EXPECT_TRUE(after.empty());
  EXPECT_FALSE(after.unmatched);
}

}  // namespace
}  // namespace server
