// Whole-daemon tests of what the daemon keeps on disk, after the damage an
// unlucky or careless operator does: share files corrupted, a leftover
// share set, a second daemon started in the same directory, audit files
// with a torn last line, settings and records that do not parse.
//
// One first run (index 1000) makes a template directory; each test works
// on a copy of it with ports of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/spawn.h"
#include "e2e/daemon.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Only guards against a hang: a start that derives the identity (about 5 s
// alone) can take ten times that while the sanitizer suites run in parallel.
constexpr auto kStartLimit = std::chrono::seconds(180);
const char kShares[] = "config/nirv-server/.bootstrap_0001000";

std::string FingerprintIn(const std::string& log) {
  const std::string label = "Server fingerprint: ";
  const size_t at = log.find(label);
  if (at == std::string::npos) return {};
  const size_t begin = at + label.size();
  return log.substr(begin, log.find_first_of(" \n", begin) - begin);
}

// The paths whose presence or bytes differ between two snapshots.
std::vector<std::string> Changed(const std::map<std::string, std::string>& a,
                                 const std::map<std::string, std::string>& b) {
  std::vector<std::string> out;
  for (const auto& [path, bytes] : a) {
    auto it = b.find(path);
    if (it == b.end() || it->second != bytes) out.push_back(path);
  }
  for (const auto& [path, bytes] : b) {
    if (!a.contains(path)) out.push_back(path);
  }
  return out;
}

std::string SharePath(const std::string& dir, int i) {
  return dir + "/" + kShares + "/.bootstrap_0001000.json.share" + std::to_string(i);
}

// One wrong byte, at a place of its own per share, so that the damage of
// two shares cannot cancel out.
void Corrupt(const std::string& dir, int i) {
  std::string text = Slurp(SharePath(dir, i));
  ASSERT_GT(text.size(), static_cast<size_t>(4 * i));
  char& c = text[static_cast<size_t>(4 * i)];
  c = c == 'A' ? 'B' : 'A';
  ASSERT_TRUE(common::WriteFileAtomic(SharePath(dir, i), text, 0600));
}

class StorageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    template_ = new ScratchDir();
    std::string log;
    if (!FirstRun(template_->path(), &log)) return;
    fingerprint_ = FingerprintIn(log);
    ready_ = !fingerprint_.empty();
    keys_ = new ScratchDir();
    mnemonic_file_ = WriteMnemonicFile(template_->path() + "/config/nirv-server", keys_->path());
  }
  static void TearDownTestSuite() {
    delete template_;
    delete keys_;
  }

  void SetUp() override {
    ASSERT_TRUE(ready_);
    for (const auto& e : fs::recursive_directory_iterator(template_->path())) {
      const std::string rel = fs::relative(e.path(), template_->path()).string();
      if (rel.starts_with("server.")) continue;
      if (e.is_directory()) {
        fs::create_directories(dir_ / rel);
      } else {
        fs::copy_file(e.path(), dir_ / rel);
      }
    }
    knock_port_ = FreePort();
    ssh_port_ = FreePort();
    WriteSettings(dir_.path(), knock_port_, ssh_port_);
  }

  // A start of the daemon that must fail: its exit status and log. A
  // refused secret is refused only after it was derived, so the wait is
  // that of a start.
  static std::pair<int, std::string> FailedStart(const std::string& dir,
                                                 std::vector<std::string> args) {
    Daemon d(dir, std::move(args));
    auto st = d.WaitExit(kStartLimit);
    if (!st) return {-1, d.Stderr()};
    return {st->Exited() ? st->Code() : -1, d.Stderr()};
  }

  static inline ScratchDir* template_ = nullptr;
  static inline ScratchDir* keys_ = nullptr;
  static inline bool ready_ = false;
  static inline std::string fingerprint_;
  static inline std::string mnemonic_file_;

  ScratchDir dir_;
  int knock_port_ = 0;
  int ssh_port_ = 0;
};

TEST_F(StorageTest, DamagedSharesAreLeftOutAndTheServerRestores) {
  Corrupt(dir_.path(), 3);
  ASSERT_TRUE(common::WriteFileAtomic(SharePath(dir_.path(), 7), "", 0600));
  Daemon d(dir_.path(), {"-index", std::to_string(kServerIndex)});
  ASSERT_TRUE(d.WaitReady(kStartLimit)) << d.Stderr();
  EXPECT_EQ(FingerprintIn(d.Stderr()), fingerprint_);
  EXPECT_NE(d.Stderr().find(std::string("Damaged share files in ") + kShares +
                            ", restored without them: .bootstrap_0001000.json.share3, "
                            ".bootstrap_0001000.json.share7"),
            std::string::npos)
      << d.Stderr();
  // The restored mnemonic is the right one: a user's knock and keys work.
  auto run = RunClient(keys_->path(), knock_port_, ssh_port_, 21, mnemonic_file_,
                       {"--command", "echo restored-ok"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("restored-ok"), std::string::npos) << run.out;
}

// Entries of the configuration directory named after the share directory
// with the given side tag.
std::vector<std::string> SetsAside(const std::string& dir, const std::string& tag) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir + "/config/nirv-server")) {
    if (e.path().filename().string().starts_with(".bootstrap_0001000." + tag + "-")) {
      out.push_back(e.path());
    }
  }
  return out;
}

int ShareCount(const std::string& dir) {
  int shares = 0;
  for (const auto& e : fs::directory_iterator(dir + "/" + kShares)) {
    shares += e.path().filename().string().starts_with(".bootstrap_0001000.json.share") ? 1 : 0;
  }
  return shares;
}

// What a first run stopped between share renames leaves: six shares and a
// staging file of the seventh. The start names the missing shares and
// writes all nine again; the identity and its record stay the same.
TEST_F(StorageTest, SixShareLeftoverIsNamedAndMadeWholeAgain) {
  for (int i : {7, 8, 9}) fs::remove(SharePath(dir_.path(), i));
  ASSERT_TRUE(common::WriteFileAtomic(SharePath(dir_.path(), 7) + ".tmp-3fa2c01e",
                                      Slurp(SharePath(dir_.path(), 2)), 0600));
  const std::string record = dir_ / (std::string(kShares) + "/bootstrap_0001000.json");
  const std::string record_bytes = Slurp(record);
  const auto old = Snapshot(dir_ / kShares);
  {
    Daemon d(dir_.path(), {"-index", std::to_string(kServerIndex)});
    ASSERT_TRUE(d.WaitReady(kStartLimit)) << d.Stderr();
    EXPECT_EQ(FingerprintIn(d.Stderr()), fingerprint_);
    EXPECT_NE(d.Stderr().find(std::string("⚠️ Share files missing in ") + kShares +
                              ": .bootstrap_0001000.json.share7, .bootstrap_0001000.json.share8, "
                              ".bootstrap_0001000.json.share9\n"),
              std::string::npos)
        << d.Stderr();
    auto run = RunClient(keys_->path(), knock_port_, ssh_port_, 21, mnemonic_file_,
                         {"--command", "echo whole-again"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("whole-again"), std::string::npos) << run.out;
  }
  EXPECT_EQ(ShareCount(dir_.path()), 9);
  EXPECT_EQ(Slurp(record), record_bytes);
  const auto aside = SetsAside(dir_.path(), "replaced");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(Changed(old, Snapshot(aside[0])), std::vector<std::string>{});
  // The next start finds nothing to mend, and any five shares would do.
  for (int i : {1, 3, 5, 7}) fs::remove(SharePath(dir_.path(), i));
  Daemon again(dir_.path(), {"-index", std::to_string(kServerIndex)});
  ASSERT_TRUE(again.WaitReady(kStartLimit)) << again.Stderr();
  EXPECT_EQ(FingerprintIn(again.Stderr()), fingerprint_);
}

// Four or three good shares are too few, and no five re-derive the
// identity. Without a secret, or with another identity's, the start stops,
// names the ways out and changes nothing (a first run would replace the
// identity); the record's own secret restores it and writes nine shares
// again, the old set moved aside.
TEST_F(StorageTest, SharesThatReDeriveNothingTakeOnlyTheRecordsSecret) {
  const std::string way_out = std::string(
                                  "start with that identity's secret and passphrase, or "
                                  "move ") +
                              kShares + " away to make a new identity";
  for (const std::vector<int>& damaged :
       {std::vector<int>{1, 2, 4, 6, 9}, std::vector<int>{1, 2, 4, 6, 8, 9}}) {
    SCOPED_TRACE(damaged.size());
    ScratchDir dir;
    fs::copy(dir_.path(), dir.path(), fs::copy_options::recursive);
    for (int i : damaged) Corrupt(dir.path(), i);
    const auto before = Snapshot(dir.path());
    const auto old = Snapshot(dir / kShares);
    const std::string record = dir / (std::string(kShares) + "/bootstrap_0001000.json");
    const std::string record_bytes = Slurp(record);
    struct Refused {
      std::vector<std::string> args;
      std::string want;
    };
    const Refused refused[] = {
        {{"-index", "1000"},
         std::string("Cannot restore the server from the share set in ") + kShares +
             ": failed to reconstruct from shares: no 5 of the 9 readable shares re-derive the "
             "recorded fingerprint: " +
             way_out},
        {{"-index", "1000", "-secret", kSecret, "-passphrase", "p"},
         "the master secret and passphrase do not derive the identity " + fingerprint_ +
             " of bootstrap record " + kShares +
             "/bootstrap_0001000.json, no 5 of whose shares "
             "re-derive it: " +
             way_out},
    };
    for (const auto& c : refused) {
      SCOPED_TRACE(c.args.size());
      auto [code, log] = FailedStart(dir.path(), c.args);
      EXPECT_EQ(code, 1) << log;
      EXPECT_NE(log.find(c.want), std::string::npos) << log;
      EXPECT_EQ(Changed(before, Snapshot(dir.path())), std::vector<std::string>{});
    }

    {
      Daemon d(dir.path(), {"-index", std::to_string(kServerIndex), "-secret", kSecret,
                            "-passphrase", kPassphrase});
      ASSERT_TRUE(d.WaitReady(kStartLimit)) << d.Stderr();
      EXPECT_EQ(FingerprintIn(d.Stderr()), fingerprint_);
      EXPECT_EQ(d.Stderr().find("First run"), std::string::npos) << d.Stderr();
    }
    EXPECT_EQ(Slurp(record), record_bytes);
    EXPECT_EQ(ShareCount(dir.path()), 9);
    const auto aside = SetsAside(dir.path(), "replaced");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(Changed(old, Snapshot(aside[0])), std::vector<std::string>{});
    // The new set restores on its own.
    Daemon again(dir.path(), {"-index", std::to_string(kServerIndex)});
    ASSERT_TRUE(again.WaitReady(kStartLimit)) << again.Stderr();
    EXPECT_EQ(FingerprintIn(again.Stderr()), fingerprint_);
  }
}

// What a first run or a repair killed while writing its shares leaves: a
// staging directory with share files and a record. The next start removes
// it, one line each, and leaves everything else as it was.
TEST_F(StorageTest, CutShortShareSetsAreRemovedAtStart) {
  const std::vector<std::string> cut = {std::string(kShares) + ".new-Q1w2E3",
                                        std::string(kShares) + ".new-zz9Yx0"};
  for (const auto& c : cut) {
    fs::create_directories(dir_ / c);
    for (const char* name : {"bootstrap_0001000.json", ".bootstrap_0001000.json.share1"}) {
      ASSERT_TRUE(common::WriteFileAtomic(dir_ / (c + "/" + name),
                                          Slurp(dir_ / (std::string(kShares) + "/" + name)), 0600));
    }
  }
  // Not a staging name: kept.
  const std::string other = std::string(kShares) + ".replaced-20260101-000000";
  fs::create_directories(dir_ / other);
  Daemon d(dir_.path(), {"-index", std::to_string(kServerIndex)});
  ASSERT_TRUE(d.WaitReady(kStartLimit)) << d.Stderr();
  EXPECT_EQ(FingerprintIn(d.Stderr()), fingerprint_);
  for (const auto& c : cut) {
    EXPECT_NE(d.Stderr().find("🧹 Removed " + c +
                              ": a share set cut short before it was put in place\n"),
              std::string::npos)
        << d.Stderr();
    EXPECT_FALSE(fs::exists(dir_ / c));
  }
  EXPECT_TRUE(fs::exists(dir_ / other));
  EXPECT_EQ(ShareCount(dir_.path()), 9);
}

// Four shares and the record are left: too few to restore, so the operator
// gives the secret. A mistyped one stops the start and changes nothing; the
// right one restores the same identity (record kept) and writes nine shares.
TEST_F(StorageTest, TooFewSharesTakeOnlyTheRecordsSecret) {
  for (int i : {5, 6, 7, 8, 9}) fs::remove(SharePath(dir_.path(), i));
  const std::string record = dir_ / (std::string(kShares) + "/bootstrap_0001000.json");
  const std::string record_bytes = Slurp(record);
  const auto before = Snapshot(dir_ / "config/nirv-server");
  auto [code, log] =
      FailedStart(dir_.path(), {"-index", std::to_string(kServerIndex), "-secret",
                                std::string(kSecret) + "!", "-passphrase", kPassphrase});
  EXPECT_EQ(code, 1) << log;
  EXPECT_NE(log.find("the master secret and passphrase do not derive the identity " + fingerprint_ +
                     " of bootstrap record " + kShares +
                     "/bootstrap_0001000.json, whose share set has fewer than 5 shares"),
            std::string::npos)
      << log;
  EXPECT_EQ(Changed(before, Snapshot(dir_ / "config/nirv-server")), std::vector<std::string>{});

  const auto old = Snapshot(dir_ / kShares);
  Daemon d(dir_.path(), {"-index", std::to_string(kServerIndex), "-secret", kSecret, "-passphrase",
                         kPassphrase});
  ASSERT_TRUE(d.WaitReady(kStartLimit)) << d.Stderr();
  EXPECT_EQ(FingerprintIn(d.Stderr()), fingerprint_);
  EXPECT_EQ(d.Stderr().find("First run"), std::string::npos) << d.Stderr();
  EXPECT_EQ(Slurp(record), record_bytes);
  EXPECT_EQ(ShareCount(dir_.path()), 9);
  const auto aside = SetsAside(dir_.path(), "replaced");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(Changed(old, Snapshot(aside[0])), std::vector<std::string>{});
}

TEST_F(StorageTest, SecondDaemonInTheSameDirectoryStopsAtOnce) {
  Daemon first(dir_.path(), {"-index", std::to_string(kServerIndex)});
  ASSERT_TRUE(first.WaitReady(kStartLimit)) << first.Stderr();
  const auto before = Snapshot(dir_.path());

  // Its output files apart: the fixture's belong to the first one.
  Daemon second(dir_.path(), {"-index", "1000", "-secret", kSecret, "-passphrase", "p"}, "second");
  auto st = second.WaitExit(std::chrono::seconds(30));
  ASSERT_TRUE(st) << "the second daemon did not stop";
  EXPECT_EQ(st->Code(), 1);
  EXPECT_NE(second.Stderr().find("another nirv-server is running with config/nirv-server"),
            std::string::npos)
      << second.Stderr();
  EXPECT_EQ(Slurp(dir_ / "second.out"), "");
  EXPECT_EQ(Changed(before, Snapshot(dir_.path())), std::vector<std::string>{});
  EXPECT_TRUE(first.Running());
}

TEST_F(StorageTest, TornAuditTailsAreCutBackAndNewRecordsVerify) {
  const std::string audit = dir_ / "log/nirv";
  for (const char* name : {"audit.chain", "audit.log"}) {
    fs::resize_file(audit + "/" + name, fs::file_size(audit + "/" + name) - 7);
  }
  Daemon d(dir_.path(), {"-index", std::to_string(kServerIndex)});
  ASSERT_TRUE(d.WaitReady(kStartLimit)) << d.Stderr();
  d.Signal(SIGTERM);
  ASSERT_TRUE(d.WaitExit(std::chrono::seconds(40)));
  const std::string log = d.Stderr();
  EXPECT_NE(log.find("log/nirv/audit.chain ended in a torn line"), std::string::npos) << log;
  EXPECT_NE(log.find("log/nirv/audit.log ended in a torn line"), std::string::npos) << log;
  std::string why;
  EXPECT_TRUE(AuditVerifies(audit, &why)) << why;
  int side_files = 0;
  for (const auto& e : fs::directory_iterator(audit)) {
    side_files += e.path().filename().string().find(".torn-") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(side_files, 3);  // chain, log and the lost record's integrity line
}

// Start errors that name what is wrong; none needs a derivation.
TEST_F(StorageTest, StartErrorsSayWhatIsWrong) {
  const std::string record = std::string(kShares) + "/bootstrap_0001000.json";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    std::vector<std::string> args;
    std::string want;
    std::string never;
  };
  const std::vector<Case> cases = {
      {"record beside the shares missing",
       [&](const std::string& d) { fs::remove(d + "/" + record); },
       {"-index", "1000"},
       "bootstrap record " + record + " is missing",
       "No main bootstrap file found"},
      {"record beside the shares unparsable",
       [&](const std::string& d) {
         ASSERT_TRUE(common::WriteFileAtomic(d + "/" + record, "{\"server_id\": ]", 0600));
       },
       {"-index", "1000"},
       "bootstrap record " + record + " cannot be parsed: invalid JSON at byte 15",
       "No main bootstrap file found"},
      {"settings syntax error inside the TPM password",
       [&](const std::string& d) {
         ASSERT_TRUE(common::WriteFileAtomic(d + "/config/nirv-server/settings.json",
                                             "{\n  \"tpm\": {\n    \"password\": \"hunter2\"x\"\n",
                                             0600));
       },
       {"-index", "1000"},
       "Failed to load settings: config/nirv-server/settings.json: parse settings: line 3, "
       "column 26: syntax error",
       "hunter2"},
      {"no share set and no terminal",
       [&](const std::string& d) { fs::remove_all(d + "/" + kShares); },
       {"-index", "1000"},
       "no terminal to read the master secret from: give -secret and -passphrase, or start "
       "nirv-server in a terminal",
       "ioctl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    fs::copy(dir_.path(), dir.path(), fs::copy_options::recursive);
    c.damage(dir.path());
    auto [code, log] = FailedStart(dir.path(), c.args);
    EXPECT_EQ(code, 1) << log;
    EXPECT_NE(log.find(c.want), std::string::npos) << log;
    EXPECT_EQ(log.find(c.never), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace e2e
