// A scratch directory holding the help file's path for each test, with the
// help package's cached state reset around it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "help/help.h"

namespace help {

class HelpFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "help-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/config/nirv-server/help.json";
    SetConfigPath(path_);
    testing::ResetForTesting();
  }
  void TearDown() override {
    testing::ResetForTesting();
    SetConfigPath("");
    std::filesystem::remove_all(dir_);
  }
  void UseFile(const std::string& json) {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << json;
    testing::ResetForTesting();
  }

  std::string dir_;
  std::string path_;
};

}  // namespace help
