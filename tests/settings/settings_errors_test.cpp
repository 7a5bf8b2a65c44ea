// What the operator is told about a broken or misspelt settings file: the
// position of a syntax error and never the text around it (it may be the
// TPM password), and every key the daemon does not know.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "common/text.h"
#include "settings/settings.h"

namespace {

namespace fs = std::filesystem;

// The position nlohmann's own message gives ("... at line 3, column 26: ..."),
// the known answer for ours.
std::string LibraryPosition(const std::string& text) {
  try {
    auto parsed = nlohmann::json::parse(text);
    return parsed.dump();
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    auto at = what.find("line ");
    auto end = what.find(':', at);
    return what.substr(at, end - at);
  }
  return "";
}

const std::string kPassword = "s3cr3t-pa55";

TEST(SettingsErrors, SyntaxErrorGivesLineAndColumnOnly) {
  const std::vector<std::string> files = {
      // A quote inside the password ends the string early.
      "{\n  \"tpm\": {\n    \"password\": \"" + kPassword + "\"x\"\n  }\n}",
      // A line feed inside the password.
      "{\n  \"tpm\": {\"password\": \"" + kPassword + "\n\"}}",
      // The file ends inside the password.
      "{\"tpm\": {\"password\": \"" + kPassword,
      "{\n\n   ]",
  };
  for (const auto& text : files) {
    SCOPED_TRACE(text);
    auto s = settings::ParseSettings(text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), LibraryPosition(text) + ": syntax error");
    EXPECT_EQ(s.error().Text().find("s3cr3t"), std::string::npos);
  }
}

TEST(SettingsErrors, TextPositionCountsLinesFromOne) {
  EXPECT_EQ(common::TextPosition("abc", 2), "line 1, column 2");
  EXPECT_EQ(common::TextPosition("ab\ncd\nef", 8), "line 3, column 2");
  EXPECT_EQ(common::TextPosition("ab\n", 3), "line 2, column 0");
}

TEST(SettingsErrors, UnknownKeysAreNamedAndTheFileIsKeptAsItIs) {
  char tmpl[] = "/tmp/settings_errors_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/settings.json";
  auto defaults = settings::generateDefaults().Marshal();
  ASSERT_TRUE(defaults);

  auto load = [&](std::vector<std::string>* warnings) {
    common::ScopedLogCapture cap([&](std::string_view l) {
      if (l.find("unknown key") != std::string_view::npos) warnings->emplace_back(l);
    });
    return settings::LoadSettings(path);
  };

  // Every key the daemon writes is one it reads.
  ASSERT_TRUE(common::WriteFileAtomic(path, *defaults, 0600));
  std::vector<std::string> warnings;
  ASSERT_TRUE(load(&warnings));
  EXPECT_TRUE(warnings.empty()) << testing::PrintToString(warnings);

  auto j = nlohmann::ordered_json::parse(*defaults);
  j["wisp"]["allowed_clients"] = nlohmann::ordered_json::array({1000});
  j["auth"]["allow_client"] = "1-5";
  j["Debug"] = true;
  j["extra_section"] = {{"a", 1}};
  const std::string text = j.dump(2);
  ASSERT_TRUE(common::WriteFileAtomic(path, text, 0600));
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  warnings.clear();
  auto s = load(&warnings);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "settings: unknown key \"Debug\" ignored",
                          "settings: unknown key \"auth.allow_client\" ignored",
                          "settings: unknown key \"extra_section\" ignored",
                          "settings: unknown key \"wisp.allowed_clients\" ignored",
                      }));
  EXPECT_TRUE(s->auth.allow_clients.empty());
  EXPECT_EQ(*common::ReadFile(path), text);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  fs::remove_all(dir);
}

}  // namespace
