/*
 * Tests the help texts rendered from a JSON config file. On first use a missing file is written
 * with default content and owner-only permissions, and the texts must then match golden files.
 * Other tests cover how the width value is read, text too long for its box, which group wins when
 * a command name repeats, and load errors, which stay cached until ResetForTesting. The fixture
 * points the config path into a fresh scratch directory, so each test starts with no file.
 */
#include "help/help.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "help/help_fixture.h"

namespace help {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes, so CR/LF pairs and multibyte box characters are compared
// exactly.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Golden texts live under the test data directory; the _90 and _60 suffixes match the box width
// each was rendered at.
std::string Golden(const std::string& name) {
  return ReadFileText(std::string(NIRV_TEST_DATA_DIR) + "/help/" + name);
}

class HelpTest : public HelpFileTest {};

TEST_F(HelpTest, CreatedDefaultRendersGoldens) {
  ::testing::internal::CaptureStderr();
  // No file exists yet, so this first call creates the default file, reports both steps on stderr
  // and then renders the general help.
  auto general = FormatHelp({"help"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(general) << general.error().Text();
  EXPECT_EQ(err, "📝 Help file not found, creating default at " + path_ +
                     "\n✅ Created default help config at " + path_ + "\n");
  EXPECT_EQ(*general, Golden("general_90.txt"));

  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // owner only, as every file the daemon writes
  // The config directory is created owner-only as well.
  ASSERT_EQ(stat(fs::path(path_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The written file renders the same texts on the next start.
  for (bool reread : {false, true}) {
    SCOPED_TRACE(reread);
    // Pass one uses the config cached when the default was created; pass two drops the cache, so
    // the same texts must come from parsing the written file.
    if (reread) testing::ResetForTesting();
    // An empty argument list and "@help" both give the general help, the same as "help".
    EXPECT_EQ(FormatHelp({}).value(), Golden("general_90.txt"));
    EXPECT_EQ(FormatHelp({"@help"}).value(), Golden("general_90.txt"));
    // Only the second argument is looked up; "extra" is ignored.
    EXPECT_EQ(FormatHelp({"help", "cd", "extra"}).value(), Golden("cmd_cd_90.txt"));
    EXPECT_EQ(FormatHelp({"help", "pwd"}).value(), Golden("cmd_pwd_90.txt"));
    EXPECT_EQ(FormatHelp({"help", "@clock"}).value(), Golden("cmd_clock_90.txt"));
    // An unknown name is not an error: the result holds a short framed message instead.
    EXPECT_EQ(FormatHelp({"help", "nosuch"}).value(), "\r\nNo help available for 'nosuch'\r\n\r\n");
    // Lookup is case-sensitive, so "CD" does not find "cd".
    EXPECT_EQ(FormatHelp({"help", "CD"}).value(), "\r\nNo help available for 'CD'\r\n\r\n");
    EXPECT_EQ(FormatShellHelp("zsh"), Golden("shell_zsh_90.txt"));
    EXPECT_EQ(FormatShellHelp("bash"), Golden("shell_bash_90.txt"));
    EXPECT_EQ(FormatShellHelp("wisp"), Golden("shell_wisp_90.txt"));
    EXPECT_EQ(FormatBlockedShellError("bash"), Golden("blocked_bash_90.txt"));
    EXPECT_EQ(FormatBlockedShellError("zsh"), Golden("blocked_zsh_90.txt"));
  }
}

TEST_F(HelpTest, WrittenFileFormat) {
  // LoadConfig writes the default file just as FormatHelp does, so its exact layout can be checked
  // here.
  ASSERT_TRUE(LoadConfig());
  const std::string text = ReadFileText(path_);
  // rfind at position 0 is a prefix test: the file starts with two-space indented keys, width
  // first.
  EXPECT_EQ(
      text.rfind("{\n  \"width\": 90,\n  \"general\": {\n    \"title\": \"Embedded WISP Shell\",",
                 0),
      0u);
  // The file ends right after the closing brace, with no final newline.
  EXPECT_NE(text.back(), '\n');
  // Entries sorted by name; examples left out when empty.
  EXPECT_LT(text.find("\"cd\""), text.find("\"ls\""));
  EXPECT_LT(text.find("\"ls\""), text.find("\"pwd\""));
  EXPECT_NE(text.find("\"pwd\": {\n          \"description\": \"Print working directory\",\n"
                      "          \"usage\": \"pwd\"\n        }"),
            std::string::npos);
  // Parsing and marshalling again must give back the same bytes, so the written text depends only
  // on the parsed config.
  auto parsed = ParseConfig(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(MarshalConfig(*parsed), text);
}

// Width 0, a missing key and null all fall back to 78; a positive value is used as given.
TEST_F(HelpTest, WidthZeroOrAbsentRendersAtSeventyEightNegativeBlockedAtSixty) {
  const std::string rest =
      R"("internal_commands": {"title": "I", "items": {"@x": {"description": "d", "usage": "u"}}}})";
  const struct {
    const char* width;
    int expected;
  } cases[] = {{"\"width\": 0,", 78}, {"", 78}, {"\"width\": null,", 78}, {"\"width\": 40,", 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    UseFile(std::string("{") + c.width + rest);
    auto cfg = LoadConfig();
    ASSERT_TRUE(cfg);
    EXPECT_EQ((*cfg)->width, c.expected);
    auto text = FormatHelp({"help", "@x"});
    ASSERT_TRUE(text);
    // The top border spans the full box width: one corner, W - 2 heavy bars and the other corner,
    // e.g. 38 bars for width 40, followed by a bare LF.
    EXPECT_EQ(text->rfind(
                  "\r\n┏" +
                      [&] {
                        std::string s;
                        for (int i = 0; i < c.expected - 2; ++i) s += "━";
                        return s;
                      }() +
                      "┓\n",
                  0),
              0u);
  }
  // A negative width makes the blocked-shell message use width 60, as its golden file shows.
  UseFile("{\"width\": -3}");
  EXPECT_EQ(FormatBlockedShellError("bash"), Golden("blocked_bash_60.txt"));
  // Other boxes stay well-formed, if narrow.
  EXPECT_TRUE(FormatHelp({"help"}));
  EXPECT_FALSE(FormatShellHelp("bash").empty());
}

TEST_F(HelpTest, LongTextsOverflowOrAreCut) {
  // Width 20 leaves too little room for both the description and the example.
  UseFile(R"({"width": 20, "commands": {"navigation": {"title": "N", "items": {
      "go": {"description": "a description far too long", "usage": "go",
             "examples": ["go somewhere very far away"]}}}}})");
  auto text = FormatHelp({"help", "go"});
  ASSERT_TRUE(text);
  // The description is not cut: its line runs past the 20-column box.
  EXPECT_NE(text->find("┃ a description far too long ┃\n"), std::string::npos) << *text;
  // "  go somewhere..." cut to W - 10 = 10 bytes plus "...".
  EXPECT_NE(text->find("┃   go somew...    ┃\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("┃ Examples:        ┃\n"), std::string::npos) << *text;
}

TEST_F(HelpTest, LaterGroupWinsAndInternalCommandsComeLast) {
  UseFile(R"({"commands": {
      "navigation": {"title": "N", "items": {"x": {"description": "nav", "usage": "x"}}},
      "shell_management": {"title": "S", "items": {"x": {"description": "shell", "usage": "x"}}}},
    "internal_commands": {"title": "I", "items": {"x": {"description": "internal", "usage": "x"}}}})");
  // The name x exists in all three groups; only the shell_management text appears, so the later
  // commands group wins and internal_commands does not replace it.
  auto text = FormatHelp({"help", "x"});
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("┃ shell"), std::string::npos);
  EXPECT_EQ(text->find("nav"), std::string::npos);
  EXPECT_EQ(text->find("internal"), std::string::npos);
}

TEST_F(HelpTest, LoadErrorsLastForTheProcess) {
  // title must be a string, so the number 5 makes parsing fail.
  UseFile("{\"width\": 90, \"general\": {\"title\": 5}}");
  auto first = FormatHelp({"help"});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text().rfind("failed to parse help config: ", 0), 0u);
  // With no config, shell help is empty and the blocked-shell message falls back to a plain line
  // without a box.
  EXPECT_EQ(FormatShellHelp("zsh"), "");
  EXPECT_EQ(FormatBlockedShellError("zsh"), "\r\nCannot run zsh directly in WISP shell.\r\n");
  // Fixing the file has no effect until the next start.
  std::ofstream(path_, std::ios::trunc) << "{}";
  auto second = FormatHelp({"help", "cd"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), first.error().Text());

  // UseFile resets the cache, so this malformed text is parsed anew and fails.
  UseFile("not json");
  EXPECT_EQ(FormatHelp({}).error().Text().rfind("failed to parse help config: ", 0), 0u);

  fs::remove(path_);
  // A directory at the file's path can't be read as a file, which gives the read error rather than
  // a parse error.
  fs::create_directories(path_);
  testing::ResetForTesting();
  auto unreadable = FormatHelp({});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Text().rfind("failed to read help config: ", 0), 0u);
}

TEST_F(HelpTest, FailedSaveKeepsTheDefaultInForce) {
  // No directory can be created below /proc, even by root.
  const std::string path = "/proc/self/nirv-help-test/help.json";
  // The path points into /proc, so saving the default fails.
  SetConfigPath(path);
  testing::ResetForTesting();
  ::testing::internal::CaptureStderr();
  auto text = FormatHelp({"help", "pwd"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(text);
  // Even unsaved, the default config is in force and renders the normal pwd text.
  EXPECT_EQ(*text, Golden("cmd_pwd_90.txt"));
  EXPECT_NE(
      err.find("⚠️ Warning: Failed to save default help config: failed to create directory: "),
      std::string::npos)
      << err;
}

}  // namespace
}  // namespace help
