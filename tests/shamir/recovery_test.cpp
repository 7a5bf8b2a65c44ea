// Checked combine: a secret is rebuilt from any five good share files even
// when others are damaged, and the damaged ones are named.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "shamir/shamir.h"

namespace shamir {
namespace {

namespace fs = std::filesystem;

const std::string kSecret = "legal winner thank year wave sausage worth useful legal";

class RecoveryTest : public ::testing::Test {
 protected:
  static std::string MakeRoot() {
    char tmpl[] = "/tmp/shamir_recovery_XXXXXX";
    return ::mkdtemp(tmpl) != nullptr ? tmpl : "";
  }
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    Resplit();
  }
  void TearDown() override { fs::remove_all(root_); }

  // A fresh split of the secret in place of whatever is there.
  void Resplit() {
    fs::remove_all(mgr_.ShareDir());
    ASSERT_TRUE(mgr_.SplitString(kSecret));
  }

  std::string Name(int i) const { return fs::path(mgr_.SharePath(i)).filename().string(); }

  // The only thing the caller knows: the secret it expects.
  static bool IsKnownSecret(std::span<const uint8_t> s) {
    return std::string(s.begin(), s.end()) == kSecret;
  }

  const std::string root_ = MakeRoot();
  const Manager mgr_{root_ + "/config", 1000};
};

enum class Damage { kByteChanged, kEmptied, kNotBase64, kOtherSplit };

void Apply(const Manager& m, int i, Damage how) {
  const std::string path = m.SharePath(i);
  auto text = common::ReadFile(path);
  ASSERT_TRUE(text);
  switch (how) {
    case Damage::kByteChanged: {
      // Another base64 digit: still decodes, one byte differs. Each share
      // is damaged at a byte of its own, so the damage of two shares cannot
      // cancel out.
      char& c = (*text)[static_cast<size_t>(4 * i)];
      c = c == 'A' ? 'B' : 'A';
      break;
    }
    case Damage::kEmptied:
      text->clear();
      break;
    case Damage::kNotBase64:
      *text = "!!not base64!!";
      break;
    case Damage::kOtherSplit: {
      // A share of another split of another secret of the same length.
      Manager other(m.ShareDir() + "/other", 1000);
      std::string secret = kSecret;
      secret[0] = 'X';
      auto paths = other.SplitString(secret);
      ASSERT_TRUE(paths);
      auto foreign = common::ReadFile((*paths)[static_cast<size_t>(i - 1)]);
      ASSERT_TRUE(foreign);
      *text = *foreign;
      fs::remove_all(other.ShareDir());
      break;
    }
  }
  ASSERT_TRUE(common::WriteFileAtomic(path, *text, 0600));
}

TEST_F(RecoveryTest, UpToFourDamagedSharesAreSkippedAndNamed) {
  struct Case {
    std::vector<std::pair<int, Damage>> damage;
  };
  const std::vector<Case> cases = {
      {{}},
      {{{3, Damage::kByteChanged}}},
      {{{9, Damage::kEmptied}}},
      {{{1, Damage::kNotBase64}, {2, Damage::kByteChanged}}},
      {{{2, Damage::kOtherSplit}, {5, Damage::kByteChanged}, {8, Damage::kEmptied}}},
      {{{1, Damage::kByteChanged},
        {4, Damage::kByteChanged},
        {6, Damage::kByteChanged},
        {9, Damage::kByteChanged}}},
      {{{6, Damage::kOtherSplit},
        {7, Damage::kOtherSplit},
        {8, Damage::kOtherSplit},
        {9, Damage::kOtherSplit}}},
  };
  for (const auto& c : cases) {
    Resplit();
    std::vector<std::string> want_bad;
    for (auto [i, how] : c.damage) {
      Apply(mgr_, i, how);
      want_bad.push_back(Name(i));
    }
    std::sort(want_bad.begin(), want_bad.end());
    SCOPED_TRACE(testing::PrintToString(want_bad));
    auto r = mgr_.CombineChecked(IsKnownSecret);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(r->secret.has_value());
    EXPECT_EQ(std::string(r->secret->span().begin(), r->secret->span().end()), kSecret);
    EXPECT_EQ(r->bad, want_bad);
  }
}

TEST_F(RecoveryTest, FiveDamagedSharesFindNothing) {
  for (int i : {1, 3, 5, 7, 9}) Apply(mgr_, i, Damage::kByteChanged);
  auto r = mgr_.CombineChecked(IsKnownSecret);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->secret.has_value());
  EXPECT_EQ(r->readable, 9);
}

TEST_F(RecoveryTest, TooFewDecodableSharesFailAsCombineDoes) {
  for (int i : {1, 2, 3, 4, 5}) Apply(mgr_, i, Damage::kNotBase64);
  auto r = mgr_.CombineChecked(IsKnownSecret);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "insufficient valid shares: need 5, have 4");
}

// A backup copy of a good share under a matching name is a duplicate, not
// a damaged share: it breaks the combine of all, not the restore.
TEST_F(RecoveryTest, CopiedShareIsNotCalledDamaged) {
  fs::copy_file(mgr_.SharePath(4), mgr_.SharePath(4) + ".bak");
  ASSERT_FALSE(mgr_.Combine());
  auto r = mgr_.CombineChecked(IsKnownSecret);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->secret.has_value());
  EXPECT_TRUE(r->bad.empty()) << testing::PrintToString(r->bad);
}

}  // namespace
}  // namespace shamir
