// Edge forms of the shared helpers: the Unicode white-space trim of peer
// input, Go's plain time text, and the modes of atomically written files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>

#include "common/files.h"
#include "common/gofmt.h"
#include "common/text.h"

namespace common {
namespace {

TEST(TrimUnicodeSpaceTest, UnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b\t\n", "a b"},
      {"\xc2\xa0"
       "a\xc2\xa0",
       "a"},                                           // U+00A0
      {"\xc2\x85x\xe1\x9a\x80", "x"},                  // U+0085, U+1680
      {"\xe2\x80\x80x\xe2\x80\x8a", "x"},              // U+2000, U+200A
      {"\xe2\x80\xa8\xe2\x80\xa9x\xe2\x80\xaf", "x"},  // U+2028, U+2029, U+202F
      {"\xe2\x81\x9fx\xe3\x80\x80", "x"},              // U+205F, U+3000
      {"PADDING:LEGACY\xc2\xa0", "PADDING:LEGACY"},
      {"a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},                                                       // inside: kept
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is no white space
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},                          // nor is U+FEFF
      {"x\xe2\x80\x41", "x\xe2\x80\x41"},  // not UTF-8: never taken for U+2001
      {"\xa0x", "\xa0x"},                  // a lone continuation byte stays
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(TrimUnicodeSpace(in), want) << Quote(in);
  }
}

// Go's time.Time.String, checked against the texts Go itself documents and
// prints: the reference time of the time package's layouts and the
// playground's fixed clock.
TEST(FormatTimeTest, GoPlainTimeText) {
  const char* saved = ::getenv("TZ");
  const std::string old = saved != nullptr ? saved : "";
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const std::chrono::system_clock::time_point epoch{};

  ::setenv("TZ", "MST7", 1);
  ::tzset();
  // 2006-01-02 15:04:05.999999999 MST is 22:04:05.999999999 UTC.
  EXPECT_EQ(FormatTime(epoch + seconds(1136239445) + nanoseconds(999999999)),
            "2006-01-02 15:04:05.999999999 -0700 MST");

  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(FormatTime(epoch + seconds(1257894000)), "2009-11-10 23:00:00 +0000 UTC");
  EXPECT_EQ(FormatTime(epoch + seconds(1257894000) + nanoseconds(500000000)),
            "2009-11-10 23:00:00.5 +0000 UTC");

  if (saved != nullptr) {
    ::setenv("TZ", old.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

class FileModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "file-mode-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_mask_ = ::umask(027);
  }
  void TearDown() override {
    ::umask(old_mask_);
    std::filesystem::remove_all(dir_);
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::string dir_;
  mode_t old_mask_ = 022;
};

TEST_F(FileModeTest, KeepingModeAppliesTheMaskToNewFilesOnly) {
  const std::string fresh = dir_ + "/fresh.json";
  ASSERT_TRUE(WriteFileKeepingMode(fresh, "one", 0644));
  EXPECT_EQ(ModeOf(fresh), 0640u);
  EXPECT_EQ(ReadFile(fresh).value_or(""), "one");

  const std::string existing = dir_ + "/existing.json";
  ASSERT_TRUE(WriteFileAtomic(existing, "old", 0604));
  ASSERT_TRUE(WriteFileKeepingMode(existing, "two", 0600));
  EXPECT_EQ(ModeOf(existing), 0604u);
  EXPECT_EQ(ReadFile(existing).value_or(""), "two");

  // The exact form ignores the mask.
  const std::string exact = dir_ + "/exact.json";
  ASSERT_TRUE(WriteFileAtomic(exact, "x", 0644));
  EXPECT_EQ(ModeOf(exact), 0644u);
}

TEST_F(FileModeTest, AtomicWriteNamesTheStepThatFailed) {
  AtomicWriteStep step = AtomicWriteStep::kChmod;
  // A name too long for the temporary file: the write step.
  EXPECT_FALSE(WriteFileAtomic(dir_ + "/" + std::string(250, 'n'), "x", 0600, &step));
  EXPECT_EQ(step, AtomicWriteStep::kWrite);
  // A directory in the way of the rename.
  ASSERT_TRUE(MkdirAll(dir_ + "/taken/inner", 0700));
  step = AtomicWriteStep::kWrite;
  EXPECT_FALSE(WriteFileAtomic(dir_ + "/taken", "x", 0600, &step));
  EXPECT_EQ(step, AtomicWriteStep::kRename);
  // Nothing of either attempt is left behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace common
