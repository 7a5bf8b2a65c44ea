/*
 * Checks that the banner module renders text boxes from a JSON config file whose path is set
 * through testing::ResetForTesting. It also checks that the module writes a default file when that
 * file is missing and that the loaded config, or its load error, is kept until the next reset.
 * Each test gets its own temporary directory, and the rendered output is compared against golden
 * files under the test data directory. TearDown resets the loader, so no state carries over from
 * one test to the next.
 */
#include "banner/banner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace banner {
namespace {

namespace fs = std::filesystem;

// These two modes are the keys that the default config's wisp and bash entries use.
constexpr const char* kHybrid = "NIRV/2.0-PQ-HYBRID";
constexpr const char* kPQOnly = "NIRV/2.0-PQ-ONLY";

// A missing golden file gives an empty string, so a comparison against it fails instead of
// crashing.
std::string ReadData(const std::string& name) {
  std::ifstream in(std::string(NIRV_TEST_DATA_DIR) + "/banner/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class BannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The template must be a writable array because mkdtemp rewrites its XXXXXX suffix in place.
    char tmpl[] = "/tmp/banner_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The config path is two directories below the temporary directory, and neither exists yet, so
    // the loader has to create them.
    path_ = dir_ + "/config/nirv-server/banners.json";
  }
  void TearDown() override {
    // Resets the loader before the directory is deleted, so no later test sees a cached config or
    // a path that is gone.
    testing::ResetForTesting();
    fs::remove_all(dir_);
  }
  // Writes a banner file and points the loader at it.
  void UseFile(const std::string& json) {
    fs::create_directories(fs::path(path_).parent_path());
    std::ofstream(path_, std::ios::binary) << json;
    // The reset must come after the file is written, because the loader reads the file once and
    // keeps the result until it is reset.
    testing::ResetForTesting(path_);
  }

  std::string dir_;
  std::string path_;
};

// The first render finds no file, writes the default file and prints one line to stderr. The
// second reset acts like a restart.
TEST_F(BannerTest, MissingFileIsCreatedAndRendersAtNinety) {
  testing::ResetForTesting(path_);
  ::testing::internal::CaptureStderr();
  auto hybrid = GetWispBanner(kHybrid, "alice");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(hybrid) << hybrid.error().Text();
  EXPECT_EQ(err, "✅ Created default banner config at " + path_ + "\n");
  EXPECT_EQ(*hybrid, ReadData("wisp_hybrid_90.txt"));
  auto pq = GetWispBanner(kPQOnly, "bob");
  ASSERT_TRUE(pq);
  EXPECT_EQ(*pq, ReadData("wisp_pq_only_90.txt"));
  // "┛" takes three bytes in UTF-8, so this checks that the banner ends with its bottom-right
  // corner and has no trailing newline.
  EXPECT_EQ(pq->substr(pq->size() - 3), "┛");

  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // owner only, as every file the daemon writes
  ASSERT_EQ(stat(fs::path(path_).parent_path().c_str(), &st), 0);
  // The directory created for the file is owner-only too.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The next start reads the written file and renders the same banner.
  testing::ResetForTesting(path_);
  auto again = GetWispBanner(kHybrid, "alice");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, ReadData("wisp_hybrid_90.txt"));
  // RenderWidth reports the width the last render used, here 90 from the default file.
  EXPECT_EQ(testing::RenderWidth(), 90);
}

TEST_F(BannerTest, WrittenFileFormat) {
  testing::ResetForTesting(path_);
  ASSERT_TRUE(LoadConfig());
  std::ifstream in(path_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  // rfind with position 0 can only match at the start, so this is a prefix check on the
  // two-space-indented output.
  EXPECT_EQ(text.rfind("{\n  \"width\": 90,\n  \"shared_features\": [\n", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  // Modes sorted; an empty subtitle would be left out, a footnote array kept.
  EXPECT_LT(text.find("\"NIRV/2.0-PQ-HYBRID\""), text.find("\"NIRV/2.0-PQ-ONLY\""));
  // The eight-space indent shows that the footnote array sits inside the PQ-only wisp entry.
  EXPECT_NE(text.find("\"footnote\": [\n        \"NOTE: PQ-ONLY PROFILE"), std::string::npos);
}

TEST_F(BannerTest, BashLines) {
  testing::ResetForTesting(path_);
  auto hybrid = GetBashBanner(kHybrid);
  ASSERT_TRUE(hybrid);
  EXPECT_EQ(hybrid->encryption, "X25519 + ML-KEM-1024 hybrid (NIST Category 5)");
  EXPECT_EQ(hybrid->authentication, "Ed25519 + ML-DSA-87 hybrid (NIST Category 5)");
  auto pq = GetBashBanner(kPQOnly);
  ASSERT_TRUE(pq);
  EXPECT_EQ(pq->encryption, "ML-KEM-1024 (NIST Category 5)");
  EXPECT_EQ(pq->authentication, "ML-DSA-87 (NIST Category 5)");
  auto other = GetBashBanner("NIRV/1.0");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "no banner found for mode: NIRV/1.0");
}

// A width of zero, a negative width or a missing width falls back to 78, while 90 is used as
// given.
TEST_F(BannerTest, WidthZeroNegativeOrAbsentRendersAtSeventyEight) {
  // The hybrid default entry without its bash part, at several widths.
  const std::string body = R"J(
    "shared_features": [
      "🔒 ChaCha20-Poly1305 — quantum-resilient authenticated encryption",
      "🔐 SHA3-512 — quantum-resilient hashing",
      "⚡ Argon2id — memory-hard password protection",
      "🚪 Port knocking — pre-auth access control",
      "📦 Fixed-size padding — traffic analysis reduction",
      "⏰ Rate limiting — NIST SP 800-63B aligned",
      "💾 Encrypted key storage — AES-256-GCM + Argon2id",
      "🔑 Session keys derived from ZRK-41 — no key exchange",
      "👤 User index authorization — config/nirv-server/settings.json"],
    "wisp": {"NIRV/2.0-PQ-HYBRID": {
      "title": "Korvane — Hybrid Post-Quantum Cryptography",
      "subtitle": "NIST Transition Profile",
      "features": [
        "🔑 X25519 + ML-KEM-1024 (Kyber1024) hybrid key exchange — NIST Category 5",
        "💎 Ed25519 + ML-DSA-87 (Dilithium5) hybrid authentication — NIST Category 5"],
      "footnote": "Hybrid mode: classical + post-quantum (NIST recommended for transition)"}}})J";
  const struct {
    const char* width;
    const char* golden;
  } cases[] = {{"\"width\": 0,", "wisp_hybrid_78.txt"},
               {"\"width\": -5,", "wisp_hybrid_78.txt"},
               {"", "wisp_hybrid_78.txt"},
               {"\"width\": 90,", "wisp_hybrid_90.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    // Each width string ends with a comma and the body starts with a newline, so even the empty
    // case forms valid JSON.
    UseFile(std::string("{") + c.width + body);
    auto text = GetWispBanner(kHybrid, "u");
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(*text, ReadData(c.golden));
    // A mode that only the embedded shell lacks fails only there.
    EXPECT_FALSE(GetBashBanner(kHybrid));
  }
}

// An absent or null footnote adds no separator. The number, object and empty array cases each add
// a separator with no rows. A string footnote adds one row, even when it is empty. An array adds
// one row for each string and skips the other values.
TEST_F(BannerTest, FootnoteForms) {
  const struct {
    const char* footnote;  // JSON text, or nullptr for no member
    const char* tail;      // what follows the feature row
  } cases[] = {
      {nullptr, "┗━━━━━━━━━━┛"},
      {"null", "┗━━━━━━━━━━┛"},
      {"7", "┣━━━━━━━━━━┫\n┗━━━━━━━━━━┛"},
      {"{\"a\": \"b\"}", "┣━━━━━━━━━━┫\n┗━━━━━━━━━━┛"},
      {"[]", "┣━━━━━━━━━━┫\n┗━━━━━━━━━━┛"},
      {"\"\"", "┣━━━━━━━━━━┫\n┃          ┃\n┗━━━━━━━━━━┛"},
      {"\"n\"", "┣━━━━━━━━━━┫\n┃ n        ┃\n┗━━━━━━━━━━┛"},
      {"[\"a\", 1, \"b\", null]", "┣━━━━━━━━━━┫\n┃ a        ┃\n┃ b        ┃\n┗━━━━━━━━━━┛"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.footnote ? c.footnote : "absent");
    std::string entry = R"({"title": "T", "features": ["f"])";
    if (c.footnote != nullptr) entry += std::string(", \"footnote\": ") + c.footnote;
    entry += "}";
    // At width 12 the corners take two columns and leave 10 inside. "T" then gets 4 spaces before
    // it and 5 after, and "f" gets one space before it and 8 after.
    UseFile(R"({"width": 12, "wisp": {"M": )" + entry + "}}");
    auto text = GetWispBanner("M", "");
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(*text,
              std::string("┏━━━━━━━━━━┓\n┃    T     ┃\n┣━━━━━━━━━━┫\n┃ f        ┃\n") + c.tail);
  }
}

TEST_F(BannerTest, LongFeatureWidensItsRowInsteadOfBeingCut) {
  UseFile(R"({"width": 12, "wisp": {"M": {"title": "T", "features": ["abcdefghijklmn"]}}})");
  auto text = GetWispBanner("M", "");
  ASSERT_TRUE(text);
  // Fourteen letters plus a space on each side make this row 18 columns wide, more than the
  // configured 12.
  EXPECT_NE(text->find("┃ abcdefghijklmn ┃\n"), std::string::npos);
}

// GetWispBanner and GetBashBanner share one cached load result, so the second call repeats the
// first error even after the file has been fixed.
TEST_F(BannerTest, LoadErrorsLastForTheProcess) {
  UseFile("{\"width\": \"wide\"}");
  auto first = GetWispBanner(kHybrid, "");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text().rfind(
                "failed to load banner config: failed to parse banner config: ", 0),
            0u)
      << first.error().Text();
  // Fixing the file changes nothing until the next start.
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << "{}";
  auto second = GetBashBanner(kHybrid);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), first.error().Text());

  // UseFile resets the loader, so this file loads, but its empty wisp map has no entry for the
  // mode.
  UseFile("{\"width\": 90, \"wisp\": {}}");
  auto missing = GetWispBanner("NIRV/2.0-PQ-HYBRID", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "no banner found for mode: NIRV/2.0-PQ-HYBRID");

  // A directory where the file should be cannot be read.
  fs::remove(path_);
  // A directory at the config path fails at the read stage, before any parsing.
  fs::create_directories(path_);
  testing::ResetForTesting(path_);
  auto unreadable = GetWispBanner(kHybrid, "");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Text().rfind(
                "failed to load banner config: failed to read banner config: ", 0),
            0u)
      << unreadable.error().Text();
  // After a failed load, the render width falls back to 78.
  EXPECT_EQ(testing::RenderWidth(), 78);
}

}  // namespace
}  // namespace banner
