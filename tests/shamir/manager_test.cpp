/*
 * Tests the share Manager, which splits a secret string into nine base64 share files, of which
 * five suffice to recombine, inside a hidden directory named by the server index. The tests cover
 * names and file modes, combine failures from missing, damaged, duplicated or odd-length files,
 * and refusal to write into an existing set unless an aside path is given. They also check that a
 * full disk or a failed move leaves no partial set, and which leftover directories RemoveStaging
 * removes. Each test gets a fresh directory under /tmp from the fixture, removed in TearDown.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "crypto/crypto.h"
#include "shamir/file_size_limit.h"
#include "shamir/shamir.h"

namespace shamir {
namespace {

namespace fs = std::filesystem;

const std::string kMnemonic = "legal winner thank year wave sausage worth useful legal";

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/shamir_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_;
};

mode_t Perm(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST_F(ManagerTest, NamesAndAccessors) {
  Manager m = NewManager(root_ + "/config", 1000);
  EXPECT_EQ(m.ServerIndex(), 1000);
  EXPECT_EQ(m.TotalShares(), 9);
  EXPECT_EQ(m.Threshold(), 5);
  // The index is zero-padded to seven digits (1000 becomes 0001000), and share n is named after
  // the directory with ".json.share" and n appended.
  EXPECT_EQ(m.ShareDir(), root_ + "/config/.bootstrap_0001000");
  EXPECT_EQ(m.SharePath(3), root_ + "/config/.bootstrap_0001000/.bootstrap_0001000.json.share3");
}

TEST_F(ManagerTest, SplitWritesNineBase64FilesThatCombine) {
  Manager m(root_ + "/config", 1234567);
  EXPECT_FALSE(m.Exists());
  auto paths = m.SplitString(kMnemonic);
  ASSERT_TRUE(paths) << paths.error().Text();
  ASSERT_EQ(paths->size(), 9u);
  EXPECT_EQ(Perm(m.ShareDir()), 0700u);
  for (int i = 0; i < 9; i++) {
    EXPECT_EQ((*paths)[i], m.SharePath(i + 1));
    EXPECT_EQ(Perm((*paths)[i]), 0600u);
    auto text = common::ReadFile((*paths)[i]);
    ASSERT_TRUE(text);
    // Share files end without a newline; the "trailing line feed" case shows that combining
    // tolerates LF and CRLF anyway.
    EXPECT_NE(text->back(), '\n');
    auto raw = crypto::Base64Decode(*text);
    ASSERT_TRUE(raw);
    // Each decoded share is exactly one byte longer than the secret.
    EXPECT_EQ(raw->size(), kMnemonic.size() + 1);
  }
  EXPECT_TRUE(m.Exists());
  auto back = m.CombineString();
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, kMnemonic);
}

// Each case splits into its own directory, damages the result, then checks Exists and the combine
// result or its exact error.
TEST_F(ManagerTest, CombineErrorTable) {
  struct Case {
    const char* name;
    std::function<void(const Manager&)> damage;
    std::string want;  // empty: combines to the mnemonic
    bool exists;
  };
  std::vector<Case> cases = {
      {"four files",
       [](const Manager& m) {
         for (int i = 5; i <= 9; i++) fs::remove(m.SharePath(i));
       },
       "insufficient shares: need at least 5, found 4", false},
      {"five files",
       [](const Manager& m) {
         for (int i = 6; i <= 9; i++) fs::remove(m.SharePath(i));
       },
       "", true},
      {"one undecodable of five",
       [](const Manager& m) {
         for (int i = 6; i <= 9; i++) fs::remove(m.SharePath(i));
         ASSERT_TRUE(common::WriteFileAtomic(m.SharePath(2), "not*base64!", 0600));
       },
       "insufficient valid shares: need 5, have 4", true},
      {"copy under a longer name",
       [](const Manager& m) { fs::copy_file(m.SharePath(4), m.SharePath(4) + ".bak"); },
       "failed to reconstruct secret: duplicate part detected", true},
      {"trailing line feed",
       [](const Manager& m) {
         auto t = common::ReadFile(m.SharePath(1));
         ASSERT_TRUE(common::WriteFileAtomic(m.SharePath(1), *t + "\n", 0600));
         t = common::ReadFile(m.SharePath(7));
         ASSERT_TRUE(common::WriteFileAtomic(m.SharePath(7), *t + "\r\n", 0600));
       },
       "", true},
      {"share of another length",
       [](const Manager& m) { ASSERT_TRUE(common::WriteFileAtomic(m.SharePath(9), "AAEC", 0600)); },
       "failed to reconstruct secret: all parts must be the same length", true},
      {"leftover staging file is not a share",
       [](const Manager& m) {
         for (int i = 6; i <= 9; i++) fs::remove(m.SharePath(i));
         ASSERT_TRUE(common::WriteFileAtomic(m.SharePath(9) + ".tmp-0badf00d", "AAEC", 0600));
       },
       "", true},
      {"no directory", [](const Manager& m) { fs::remove_all(m.ShareDir()); }, "share directory",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manager m(root_ + "/" + c.name, 1000);
    ASSERT_TRUE(m.SplitString(kMnemonic));
    c.damage(m);
    EXPECT_EQ(m.Exists(), c.exists);
    auto r = m.CombineString();
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, kMnemonic);
    } else if (c.want == "share directory") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "share directory not found: " + m.ShareDir());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
}

// Exists looks only at share names: five files holding "?" count, an unrelated name does not, and
// removing one falls below the threshold of five.
TEST_F(ManagerTest, ExistsLooksOnlyAtNames) {
  Manager m(root_, 4242);
  ASSERT_TRUE(common::MkdirAll(m.ShareDir(), 0700));
  for (int i = 1; i <= 5; i++) ASSERT_TRUE(common::WriteFileAtomic(m.SharePath(i), "?", 0600));
  ASSERT_TRUE(common::WriteFileAtomic(m.ShareDir() + "/unrelated", "x", 0600));
  EXPECT_TRUE(m.Exists());
  fs::remove(m.SharePath(5));
  EXPECT_FALSE(m.Exists());
}

// root_/file is a regular file, so the share directory beneath it cannot be created and the error
// names that directory.
TEST_F(ManagerTest, SplitFailsWhenDirectoryCannotBeMade) {
  ASSERT_TRUE(common::WriteFileAtomic(root_ + "/file", "x", 0600));
  Manager m(root_ + "/file", 1000);
  auto r = m.SplitString(kMnemonic);
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().Text().starts_with("failed to create share directory " + m.ShareDir() + ": "))
      << r.error().Text();
}

// Every entry directly under dir, by name.
std::vector<std::string> Entries(const std::string& dir) {
  // Sorted so that comparisons do not depend on the order the directory yields.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Without an aside path, a split refuses any existing share directory, even a partial one, and
// leaves its shares untouched; with one, the whole old directory, staging file included, moves to
// the aside path, which is reported through old_at.
TEST_F(ManagerTest, SplitNeverWritesIntoAnExistingShareDirectory) {
  Manager m(root_, 1000);
  ASSERT_TRUE(m.SplitString(kMnemonic));
  const std::string first = *common::ReadFile(m.SharePath(1));
  // What a crash left: six shares and a staging file of the seventh.
  for (int i : {7, 8, 9}) fs::remove(m.SharePath(i));
  ASSERT_TRUE(common::WriteFileAtomic(m.SharePath(7) + ".tmp-0badf00d", "AAEC", 0600));

  auto refused = m.SplitString("another secret");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "share directory " + m.ShareDir() + " exists");
  EXPECT_EQ(*common::ReadFile(m.SharePath(1)), first);

  const std::string aside = m.ShareDir() + ".old";
  const BesideFile beside[] = {{"record.json", "{}"}};
  std::string old_at;
  auto paths = m.SplitString("another secret", beside, aside, &old_at);
  ASSERT_TRUE(paths) << paths.error().Text();
  EXPECT_EQ(old_at, aside);
  EXPECT_EQ(Entries(aside), (std::vector<std::string>{
                                ".bootstrap_0001000.json.share1", ".bootstrap_0001000.json.share2",
                                ".bootstrap_0001000.json.share3", ".bootstrap_0001000.json.share4",
                                ".bootstrap_0001000.json.share5", ".bootstrap_0001000.json.share6",
                                ".bootstrap_0001000.json.share7.tmp-0badf00d"}));
  EXPECT_EQ(*common::ReadFile(aside + "/.bootstrap_0001000.json.share1"), first);
  // Ten entries: nine shares plus record.json, the beside file, which is written with mode 0600.
  EXPECT_EQ(Entries(m.ShareDir()).size(), 10u);
  EXPECT_EQ(*common::ReadFile(m.ShareDir() + "/record.json"), "{}");
  EXPECT_EQ(Perm(m.ShareDir() + "/record.json"), 0600u);
  EXPECT_EQ(Perm(m.ShareDir()), 0700u);
  EXPECT_EQ(*m.CombineString(), "another secret");
  // Nothing else is left beside the two sets.
  EXPECT_EQ(Entries(root_),
            (std::vector<std::string>{".bootstrap_0001000", ".bootstrap_0001000.old"}));
}

// A disk that fills up half-way through the shares leaves no share
// directory (and no staging directory) behind, or the old set unchanged.
TEST_F(ManagerTest, AFullDiskLeavesNoPartialSet) {
  // Runs once with no prior set and once over an earlier set that must survive unchanged.
  for (bool earlier : {false, true}) {
    SCOPED_TRACE(earlier);
    const std::string conf = root_ + (earlier ? "/earlier" : "/fresh");
    Manager m(conf, 1000);
    std::vector<std::string> before;
    if (earlier) {
      ASSERT_TRUE(m.SplitString(kMnemonic));
      before = Entries(m.ShareDir());
    }
    // A 100-byte beside file goes through; shares of a 200-byte secret
    // (268 base64 digits) do not.
    const std::string big(100, 'x');
    const BesideFile beside[] = {{"record.json", big}};
    common::Result<std::vector<std::string>> r;
    {
      // With a 120-byte limit the 100-byte beside file fits but the first 268-character share does
      // not; the limit ends with this scope, before the assertions.
      testfs::ScopedFileSizeLimit full(120);
      r = m.SplitString(std::string(200, 's'), beside, conf + "/aside");
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("failed to write share 1: ")) << r.error().Text();
    if (earlier) {
      // Only the old share directory remains: no staging directory and no aside directory.
      EXPECT_EQ(Entries(conf), std::vector<std::string>{".bootstrap_0001000"});
      EXPECT_EQ(Entries(m.ShareDir()), before);
      EXPECT_EQ(*m.CombineString(), kMnemonic);
    } else {
      // conf ends empty, with no share directory at all.
      EXPECT_EQ(Entries(conf), std::vector<std::string>{});
    }
  }
}

// A replace whose old set cannot go where it is asked to go stops before
// anything moves: the old set stays in place and no staging directory is
// left behind.
TEST_F(ManagerTest, AReplaceThatCannotMoveTheOldSetLeavesItInPlace) {
  // The aside path's parent does not exist, so moving the old set fails; the old set stays
  // complete and no staging directory remains.
  Manager m(root_, 1000);
  ASSERT_TRUE(m.SplitString(kMnemonic));
  const auto before = Entries(m.ShareDir());
  auto r = m.SplitString("another secret", {}, root_ + "/no-such-dir/aside");
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().Text().starts_with("failed to put share directory " + m.ShareDir() + " in place: "))
      << r.error().Text();
  EXPECT_EQ(Entries(root_), std::vector<std::string>{".bootstrap_0001000"});
  EXPECT_EQ(Entries(m.ShareDir()), before);
  EXPECT_EQ(*m.CombineString(), kMnemonic);
}

// What a split stopped part-way leaves beside the share directory is
// removed; anything else with a similar name is not.
TEST_F(ManagerTest, RemoveStagingTakesOnlyCutShortSetsOfItsIndex) {
  // Per the cases below, RemoveStaging removes real directories named after this index's share
  // directory plus ".new-" and exactly six characters, provided they hold only files; other suffix
  // lengths, other indexes, regular files, symlinks and ".replaced-" sets are kept.
  Manager m(root_, 1000);
  ASSERT_TRUE(m.SplitString(kMnemonic));
  const std::string base = root_ + "/.bootstrap_0001000";
  for (const char* cut : {".new-Ab3xYz", ".new-000000"}) {
    ASSERT_TRUE(common::MkdirAll(base + cut, 0700));
    ASSERT_TRUE(common::WriteFileAtomic(base + cut + "/bootstrap_0001000.json", "{}", 0600));
    ASSERT_TRUE(
        common::WriteFileAtomic(base + cut + "/.bootstrap_0001000.json.share1", "AAEC", 0600));
  }
  ASSERT_TRUE(common::MkdirAll(base + ".new-empty1", 0700));
  // Kept: other lengths, another index, a file, a link to a directory, a
  // set moved aside.
  for (const char* other : {".new-toolong7", ".new-abc"}) {
    ASSERT_TRUE(common::MkdirAll(base + other, 0700));
  }
  ASSERT_TRUE(common::MkdirAll(root_ + "/.bootstrap_0001001.new-abcdef", 0700));
  ASSERT_TRUE(common::WriteFileAtomic(base + ".new-filexx", "x", 0600));
  ASSERT_TRUE(common::MkdirAll(root_ + "/elsewhere", 0700));
  ASSERT_TRUE(common::WriteFileAtomic(root_ + "/elsewhere/keep", "k", 0600));
  fs::create_directory_symlink(root_ + "/elsewhere", base + ".new-linked");
  ASSERT_TRUE(common::MkdirAll(base + ".replaced-20260101-000000", 0700));
  // One that cannot be removed whole: a split never makes a subdirectory.
  ASSERT_TRUE(common::MkdirAll(base + ".new-nested/sub", 0700));

  const StagingCleanup done = m.RemoveStaging();
  // In this case the removed paths come back in byte order of their names.
  EXPECT_EQ(done.removed, (std::vector<std::string>{base + ".new-000000", base + ".new-Ab3xYz",
                                                    base + ".new-empty1"}));
  ASSERT_EQ(done.failed.size(), 1u);
  EXPECT_NE(done.failed[0].Text().find(base + ".new-nested"), std::string::npos)
      << done.failed[0].Text();
  EXPECT_EQ(Entries(root_),
            (std::vector<std::string>{
                ".bootstrap_0001000", ".bootstrap_0001000.new-abc", ".bootstrap_0001000.new-filexx",
                ".bootstrap_0001000.new-linked", ".bootstrap_0001000.new-nested",
                ".bootstrap_0001000.new-toolong7", ".bootstrap_0001000.replaced-20260101-000000",
                ".bootstrap_0001001.new-abcdef", "elsewhere"}));
  // The symlink target's contents survive, so the link was not followed into its target.
  EXPECT_EQ(*common::ReadFile(root_ + "/elsewhere/keep"), "k");
  EXPECT_EQ(*m.CombineString(), kMnemonic);
  // Nothing left to do the second time.
  const StagingCleanup again = m.RemoveStaging();
  EXPECT_TRUE(again.removed.empty());
}

}  // namespace
}  // namespace shamir
