// Small checks of the shared error, log, file and secret helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/files.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/screen_line.h"
#include "common/secret.h"
#include "common/syserror.h"
#include "common/text.h"

namespace common {
namespace {

// Each Wrap puts its message before the cause's text with ": ", and the outer error keeps the
// root's code. Three levels therefore give one joined text and one code, kTimeout.
TEST(ErrorTest, WrapKeepsCauseAndCode) {
  Error root("i/o timeout", ErrorCode::kTimeout);
  Error mid = Error::Wrap("failed to read length", root);
  Error top = Error::Wrap("read settings", mid);
  EXPECT_EQ(top.Text(), "read settings: failed to read length: i/o timeout");
  EXPECT_EQ(top.Code(), ErrorCode::kTimeout);
  EXPECT_TRUE(top.Is(ErrorCode::kTimeout));
  EXPECT_FALSE(top.Is(ErrorCode::kEndOfStream));
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->Text(), "failed to read length: i/o timeout");
  ASSERT_NE(top.Cause()->Cause(), nullptr);
  // The chain ends at the root: an error built directly, not by Wrap, has no cause.
  EXPECT_EQ(top.Cause()->Cause()->Cause(), nullptr);

  // FailWrap is the one-step form for a failing Result: it wraps the given error under "open" and
  // keeps its kNotFound code.
  Result<int> r = FailWrap("open", Error("gone", ErrorCode::kNotFound));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "open: gone");
  EXPECT_TRUE(r.error().Is(ErrorCode::kNotFound));
}

TEST(LogTest, NestedCapturesHandLinesBack) {
  std::vector<std::string> outer_seen, inner_seen;
  // Stderr is captured only to keep the test's own log lines out of the test output; its text is
  // thrown away at the end.
  testing::internal::CaptureStderr();
  {
    ScopedLogCapture outer([&](std::string_view m) { outer_seen.emplace_back(m); });
    Log("one");
    {
      // While the inner capture is alive it alone receives lines. When it is destroyed, the outer
      // capture receives lines again.
      ScopedLogCapture inner([&](std::string_view m) { inner_seen.emplace_back(m); });
      Log("two");
    }
    Log("three");
  }
  // Logged after both captures are gone, so it reaches neither vector and goes only to stderr.
  Log("four");
  testing::internal::GetCapturedStderr();
  // Lines taken by the inner capture are not also passed to the outer one.
  EXPECT_EQ(outer_seen, (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(inner_seen, (std::vector<std::string>{"two"}));
}

TEST(LogTest, OneLineWithDateAndTimePrefix) {
  std::vector<std::string> seen;
  testing::internal::CaptureStderr();
  {
    ScopedLogCapture cap([&](std::string_view m) { seen.emplace_back(m); });
    // A line with a trailing newline must still come out as one line on stderr, which the count of
    // three checks below.
    Log("✅ first");
    Logf("[INFO] %s=%d", "n", 7);
    Log("ends with newline\n");
  }
  std::string err = testing::internal::GetCapturedStderr();
  // "YYYY/MM/DD HH:MM:SS ": digits everywhere but at the separators.
  // (Checked by hand: <regex> sets off false -Wmaybe-uninitialized warnings
  // in sanitizer builds.)
  auto is_prefix = [](std::string_view p) {
    constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
    if (p.size() != kShape.size()) return false;
    for (size_t i = 0; i < p.size(); i++) {
      // A 'd' in the shape stands for any ASCII digit; every other position must match the shape's
      // character exactly.
      const bool ok = kShape[i] == 'd' ? (p[i] >= '0' && p[i] <= '9') : p[i] == kShape[i];
      if (!ok) return false;
    }
    return true;
  };
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits the captured text at each '\n' and leaves start just past the last newline found.
  for (size_t nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(err.substr(start, nl - start));
  }
  // If the last line lacked its newline, start would stop before the end of the text.
  EXPECT_EQ(start, err.size()) << "every line ends with a newline";
  ASSERT_EQ(lines.size(), 3u) << err;
  const char* want[] = {"✅ first", "[INFO] n=7", "ends with newline"};
  for (size_t i = 0; i < 3; i++) {
    // 20 is the length of the "dddd/dd/dd dd:dd:dd " prefix; the message follows it directly.
    ASSERT_GE(lines[i].size(), 20u);
    EXPECT_TRUE(is_prefix(std::string_view(lines[i]).substr(0, 20))) << lines[i];
    EXPECT_EQ(lines[i].substr(20), want[i]);
  }
  ASSERT_EQ(seen.size(), 3u);
  // The capture callback gets the formatted message without the date and time prefix that stderr
  // shows.
  EXPECT_EQ(seen[1], "[INFO] n=7");
}

TEST(SysErrorTextTest, LowerCaseLikeGo) {
  EXPECT_EQ(SysErrorText(ENOENT), "no such file or directory");
  EXPECT_EQ(SysErrorText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(SysErrorText(EADDRINUSE), "address already in use");
  EXPECT_EQ(SysErrorText(EPIPE), "broken pipe");
  // An errno with no known text falls back to "errno " followed by the number.
  EXPECT_EQ(SysErrorText(99999), "errno 99999");
}

TEST(TrimSpaceTest, AsciiWhiteSpaceAtBothEnds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"a", "a"},
      {"  a b\t\n", "a b"},
      {"\ra\v", "a"},
      // U+00A0 is not ASCII white space and stays.
      {"\xc2\xa0"
       "a\xc2\xa0",
       "\xc2\xa0"
       "a\xc2\xa0"},
  };
  // Only ASCII white space is trimmed; the no-break space case shows that multi-byte characters
  // are left alone.
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << '"' << in << '"';
}

// ParseInt accepts one optional sign and decimal digits only, and gives nullopt for overflow. The
// table covers both int64 limits, one past each limit, and inputs with spaces, prefixes or
// separators.
TEST(ParseIntTest, GoAtoiTable) {
  const std::pair<std::string_view, std::optional<int64_t>> cases[] = {
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"--5", std::nullopt},
      {"+-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5x", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ParseInt(in), want) << '"' << in << '"';
}

TEST(SplitFieldsTest, AsciiWhiteSpaceRunsLikeGoFields) {
  using V = std::vector<std::string>;
  struct Case {
    std::string_view in;
    V want;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n\v\f\r", {}},
      {"a", {"a"}},
      {"  a\tb  c\n", {"a", "b", "c"}},
      {"\vx\fy\r", {"x", "y"}},
      // Non-ASCII bytes, a no-break space among them, are not separators.
      {"caf\u00e9 a\u00a0b", {"caf\u00e9", "a\u00a0b"}},
  };
  // Quote renders the input so that control characters in a failing case can be read in the
  // message.
  for (const auto& c : cases) EXPECT_EQ(SplitFields(c.in), c.want) << Quote(c.in);
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name joins the process id and the test name, so concurrent test processes and
    // different tests never share a directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("files-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removes anything left by an earlier run with the same name, so each test starts without the
    // directory.
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesWithModeAndLeavesNoTemporaries) {
  ASSERT_TRUE(MkdirAll((dir_ / "a/b").string(), 0700));
  std::string path = (dir_ / "a/b/rec.json").string();
  ASSERT_TRUE(WriteFileAtomic(path, "one", 0600));
  // The second write replaces both the content and the mode: the file must end up "two" with mode
  // 0640.
  ASSERT_TRUE(WriteFileAtomic(path, "two", 0640));
  auto data = ReadFile(path);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, "two");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  int entries = 0;
  // Counting the entries confirms that no temporary file from either atomic write stays beside the
  // target.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_ / "a/b")) entries++;
  EXPECT_EQ(entries, 1);
  EXPECT_TRUE(PathExists(path));
}

// A file read with a cap: exactly the cap is read; one byte more, a
// character device that never ends and a FIFO without a writer are refused
// with a text naming the file (and the cap), having read at most one byte
// past it; a directory fails as an unreadable file.
TEST_F(FilesTest, CappedReadRefusesLargeAndIrregularFiles) {
  ASSERT_TRUE(MkdirAll(dir_.string(), 0700));
  const std::string at_cap = (dir_ / "at_cap").string();
  const std::string over = (dir_ / "over").string();
  const std::string fifo = (dir_ / "fifo").string();
  const std::string zero_link = (dir_ / "zero").string();
  ASSERT_TRUE(WriteFileAtomic(at_cap, std::string(100, 'a'), 0600));
  ASSERT_TRUE(WriteFileAtomic(over, std::string(101, 'a'), 0600));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The link points at a character device that never ends; a read that followed it without a check
  // would never stop.
  ASSERT_EQ(::symlink("/dev/zero", zero_link.c_str()), 0);
  struct Case {
    std::string path;
    std::string want_error;  // empty: read whole
  } cases[] = {
      {at_cap, ""},
      {over, over + ": larger than the cap of 100 bytes; not read"},
      {zero_link, zero_link + ": not a regular file; not read"},
      {fifo, fifo + ": not a regular file; not read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The cap is 100 bytes. The file of 100 bytes is read whole, and the 101-byte file is refused.
    auto r = ReadFileCapped(c.path, 100);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, std::string(100, 'a'));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), c.want_error);
      EXPECT_EQ(r.error().Code(), ErrorCode::kInvalid);
    }
  }
  auto dir = ReadFileCapped(dir_.string(), 100);
  ASSERT_FALSE(dir.has_value());
  // A directory gets the "read <path>: is a directory" text with kGeneric, not the kInvalid of the
  // cap and file-type refusals.
  EXPECT_EQ(dir.error().Text(), "read " + dir_.string() + ": is a directory");
  EXPECT_EQ(dir.error().Code(), ErrorCode::kGeneric);
  auto missing = ReadFileCapped((dir_ / "nope").string(), 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Code(), ErrorCode::kNotFound);
}

TEST_F(FilesTest, MissingFileIsNotFoundAndMkdirAllIsIdempotent) {
  auto r = ReadFile((dir_ / "nope").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code(), ErrorCode::kNotFound);
  EXPECT_EQ(r.error().Text(), "open " + (dir_ / "nope").string() + ": no such file or directory");
  EXPECT_FALSE(PathExists((dir_ / "nope").string()));
  // A trailing slash is accepted, and a second call on a path that already exists succeeds.
  ASSERT_TRUE(MkdirAll((dir_ / "x/y/").string(), 0755));
  ASSERT_TRUE(MkdirAll((dir_ / "x/y").string(), 0755));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "x/y"));
  ASSERT_TRUE(WriteFileAtomic((dir_ / "x/file").string(), "", 0600));
  // A regular file in the way makes MkdirAll fail.
  EXPECT_FALSE(MkdirAll((dir_ / "x/file").string(), 0755).has_value());
}

// MkdirAll gives its mode to the directories it makes, and only to them: a
// directory on the way that exists already (a shared one among them) keeps
// its own, sticky and set-group-id bits included.
TEST_F(FilesTest, MkdirAllModeOnlyForWhatItMakes) {
  struct Case {
    mode_t existing;   // mode of dir_/have before the call
    const char* make;  // below dir_/have
    mode_t mode;       // asked of MkdirAll
  } cases[] = {
      {01777, "new", 0700},  {0755, "new/deeper", 0700}, {02770, "", 0700},
      {0711, "a/b/c", 0750}, {0700, "", 0755},
  };
  // A known creation mask for the test, given back at its end.
  const mode_t mask = 022;
  struct RestoreMask {
    mode_t old;
    ~RestoreMask() { ::umask(old); }
  } restore{::umask(mask)};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.make) + " under " + FormatOctal(c.existing));
    std::filesystem::remove_all(dir_);
    const std::string have = (dir_ / "have").string();
    ASSERT_TRUE(MkdirAll(have, 0700));
    // chmod sets the exact bits, sticky and set-group-id included, which MkdirAll's masked mode
    // would not give.
    ASSERT_EQ(::chmod(have.c_str(), c.existing), 0);
    // An empty make targets have itself. Nothing new is made, so the loop below runs zero times
    // and only have's kept mode is checked.
    const std::string target = std::string(c.make).empty() ? have : have + "/" + c.make;
    ASSERT_TRUE(MkdirAll(target, c.mode));
    struct stat st {};
    ASSERT_EQ(::stat(have.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.existing);
    // Each directory made: the mode asked for, less the creation mask.
    for (std::string p = target; p != have; p = DirName(p)) {
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_mode & 07777, c.mode & ~mask) << p;
    }
  }
}

TEST(FileHelpersTest, DirNameTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"settings.json", "."},  {"/settings.json", "/"}, {"a/b/c.json", "a/b"},
      {"./log/nirv", "./log"}, {"a/b/", "a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DirName(in), want) << in;
}

TEST(FileHelpersTest, JoinPathTable) {
  const std::array<std::string, 3> cases[] = {
      {"config", ".bootstrap", "config/.bootstrap"},
      {"config/", ".bootstrap", "config/.bootstrap"},
      {"/", "x", "/x"},
      {"", "x", "x"},
      {"./log/nirv", ".hmac_key", "./log/nirv/.hmac_key"},
  };
  for (const auto& [dir, name, want] : cases) EXPECT_EQ(JoinPath(dir, name), want) << dir;
}

TEST(FileHelpersTest, WriteAllDeliversEverythingOrTheSystemError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // 60000 bytes fit a pipe's default 64 KiB buffer: no reader thread needed,
  // yet enough for the kernel to be free to take them in several pieces.
  const std::string data(60000, 'x');
  // Passes only if WriteAll keeps writing after partial writes until all 60000 bytes are
  // delivered.
  ASSERT_TRUE(WriteAll(fds[1], data));
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got, data);

  auto bad = WriteAll(-1, "x");
  ASSERT_FALSE(bad.has_value());
  // The error text is the bare system text from SysErrorText, with no prefix, and errno is left as
  // EBADF.
  EXPECT_EQ(bad.error().Text(), "bad file descriptor");
  EXPECT_EQ(errno, EBADF);
}

TEST(SecretTest, WipesAndEmptiesOnClearAndMove) {
  const uint8_t raw[] = {1, 2, 3, 4};
  SecretBytes a(raw, sizeof raw);
  // The copy has its own bytes: clearing b below leaves c, moved from a, unchanged.
  SecretBytes b = a;  // copies stay independent
  SecretBytes c = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from is defined empty
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[3], 4);
  b.Clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(c[0], 1);

  uint8_t buf[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  // The raw-buffer form zeroes every byte in place; the std::string form below also empties the
  // string.
  SecureWipe(buf, sizeof buf);
  for (uint8_t x : buf) EXPECT_EQ(x, 0);
  std::string s = "secret";
  SecureWipe(s);
  EXPECT_TRUE(s.empty());
}

// A line that never ends (a progress display, a clock ticking for hours)
// keeps its first kMaxBytes; a line feed starts afresh.
TEST(ScreenLine, Bounded) {
  ScreenLine line;
  const std::string chunk(1000, 'x');
  // Feeds 1000-byte chunks while fed <= kMaxBytes, so the total is always more than kMaxBytes and
  // the cap must cut it.
  for (size_t fed = 0; fed <= ScreenLine::kMaxBytes; fed += chunk.size()) {
    line.Feed(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
  }
  EXPECT_EQ(line.Text(), std::string(ScreenLine::kMaxBytes, 'x'));
  const std::string next = "\r\n$ ";
  // After "\r\n" only the text that follows remains, and the capped text before it is gone.
  line.Feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(next.data()), next.size()));
  EXPECT_EQ(line.Text(), "$ ");
}

}  // namespace
}  // namespace common
