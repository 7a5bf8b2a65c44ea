// The failure texts of settings saves, one per step that can fail.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "common/files.h"
#include "settings/settings.h"

namespace {

namespace fs = std::filesystem;

TEST(SettingsSaveErrors, EachFailingStepHasItsOwnText) {
  std::string tmpl = (fs::temp_directory_path() / "settings-save-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  auto s = settings::generateDefaults();

  // The temporary file cannot be created: its name is too long.
  auto st = s.Save(dir + "/" + std::string(250, 's'));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("write temporary settings: ")) << st.error().Text();

  // A directory with contents stands where the file goes.
  ASSERT_TRUE(common::MkdirAll(dir + "/settings.json/inner", 0700));
  st = s.Save(dir + "/settings.json");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("rename settings file: ")) << st.error().Text();

  fs::remove_all(dir);
}

}  // namespace
