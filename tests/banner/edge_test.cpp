// Edge settings of the banner file: a huge width and the creation mode.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "banner/banner.h"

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
  testing::ResetForTesting(path_);
  const mode_t old = ::umask(0277);
  auto text = GetWispBanner("NIRV/2.0-PQ-HYBRID", "u");
  ::umask(old);
  ASSERT_TRUE(text);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);  // 0600 less the mask
}

}  // namespace
}  // namespace banner
