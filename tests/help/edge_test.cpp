// Edge settings of the help file: a huge width and the creation mode.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/log.h"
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

// A help file the daemon must not read whole (larger than the cap, a link
// to a device that never ends, a FIFO nobody writes) is refused with one
// log line naming it; the built-in help is shown and the file is left as
// it is: no default is written over it.
TEST_F(HelpEdgeTest, OversizedOrIrregularFileIsRefusedAndKept) {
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
  // The reference: the help a freshly created default file gives.
  auto fresh = FormatHelp({"help"});
  ASSERT_TRUE(fresh);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ + "/config");
    fs::create_directories(fs::path(path_).parent_path());
    ASSERT_TRUE(c.make(path_));
    testing::ResetForTesting();
    std::vector<std::string> lines;
    {
      common::ScopedLogCapture capture([&](std::string_view l) { lines.emplace_back(l); });
      auto text = FormatHelp({"help"});
      ASSERT_TRUE(text) << text.error().Text();
      EXPECT_EQ(*text, *fresh);
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("⚠️  Warning: Help file refused, using the built-in help: " +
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
}  // namespace help
