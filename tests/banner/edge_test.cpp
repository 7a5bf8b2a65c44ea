// Edge settings of the banner file: a huge width and the creation mode.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "banner/banner.h"
#include "common/log.h"

namespace banner {
namespace {

namespace fs = std::filesystem;

class BannerEdgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "banner-edge-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/config/nirv-server/banners.json";
  }
  void TearDown() override {
    testing::ResetForTesting();
    fs::remove_all(dir_);
  }
  std::string dir_, path_;
};

TEST_F(BannerEdgeTest, WidthIsClampedToAThousandColumns) {
  fs::create_directories(fs::path(path_).parent_path());
  std::ofstream(path_) << R"({"width": 100000000, "wisp": {"NIRV/2.0-PQ-HYBRID": {"title": "T"}}})";
  testing::ResetForTesting(path_);
  auto text = GetWispBanner("NIRV/2.0-PQ-HYBRID", "u");
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(testing::RenderWidth(), 1000);
  std::string border = "┏";
  for (int i = 0; i < 998; ++i) border += "━";
  EXPECT_EQ(text->find(border + "┓\n"), 0u);
  EXPECT_LT(text->size(), 100000u);
}

TEST_F(BannerEdgeTest, CreatedFileGetsTheModeUnderTheCreationMask) {
  // The directories first: under the mask 0277 they would be made 0500,
  // and nobody but root could then make the file inside them.
  fs::create_directories(fs::path(path_).parent_path());
  testing::ResetForTesting(path_);
  const mode_t old = ::umask(0277);
  auto text = GetWispBanner("NIRV/2.0-PQ-HYBRID", "u");
  ::umask(old);
  ASSERT_TRUE(text);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);  // 0600 less the mask
}

// A banner file the daemon must not read whole (larger than the cap, a
// link to a device that never ends, a FIFO nobody writes) is refused with
// one log line naming it; the built-in banner (the one a fresh default
// file gives) is shown and the file is left as it is.
TEST_F(BannerEdgeTest, OversizedOrIrregularFileIsRefusedAndKept) {
  testing::ResetForTesting(path_);
  auto fresh = GetWispBanner("NIRV/2.0-PQ-HYBRID", "u");
  ASSERT_TRUE(fresh);
  const std::string big(kMaxConfigFileBytes + 1, ' ');
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> make;
    std::string want_log;
  } cases[] = {
      {"one byte over the cap",
       [&](const std::string& p) { return !!(std::ofstream(p, std::ios::binary) << big); },
       ": larger than the cap of 1048576 bytes; not read"},
      {"link to /dev/zero",
       [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()) == 0; },
       ": not a regular file; not read"},
      {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
       ": not a regular file; not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    ASSERT_TRUE(c.make(path_));
    testing::ResetForTesting(path_);
    std::vector<std::string> lines;
    {
      common::ScopedLogCapture capture([&](std::string_view l) { lines.emplace_back(l); });
      auto text = GetWispBanner("NIRV/2.0-PQ-HYBRID", "u");
      ASSERT_TRUE(text) << text.error().Text();
      EXPECT_EQ(*text, *fresh);
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("⚠️  Warning: Banner file refused, using the built-in banner: " +
                            path_ + c.want_log),
              std::string::npos)
        << lines[0];
    struct stat st {};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(static_cast<size_t>(st.st_size), big.size());
    }
    EXPECT_TRUE(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) || S_ISFIFO(st.st_mode));
  }
}

}  // namespace
}  // namespace banner
