// Edge settings of the help file: a huge width and the creation mode.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "help/box.h"
#include "help/help.h"
#include "help/help_fixture.h"

namespace help {
namespace {

namespace fs = std::filesystem;

class HelpEdgeTest : public HelpFileTest {};

std::string Border(int width) {
  std::string s = "┏";
  for (int i = 0; i < width - 2; ++i) s += "━";
  return s + "┓\n";
}

TEST_F(HelpEdgeTest, WidthIsClampedToAThousandColumns) {
  fs::create_directories(fs::path(path_).parent_path());
  std::ofstream(path_) << R"({"width": 100000000, "internal_commands": {"title": "I",)"
                          R"( "items": {"@x": {"description": "d", "usage": "u"}}}})";
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ((*cfg)->width, 1000);
  auto text = FormatHelp({"help", "@x"});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("\r\n" + Border(1000)), 0u);
  // Every box stays within the clamp.
  EXPECT_LT(FormatHelp({"help"})->size(), 200000u);
  EXPECT_LT(FormatShellHelp("bash").size(), 200000u);
  EXPECT_LT(FormatBlockedShellError("bash").size(), 200000u);
}

TEST_F(HelpEdgeTest, CreatedFileGetsTheModeUnderTheCreationMask) {
  const mode_t old = ::umask(077);
  auto cfg = LoadConfig();
  ::umask(old);
  ASSERT_TRUE(cfg);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace help
