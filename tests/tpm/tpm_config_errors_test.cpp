// The TPM section is read from settings.json again by the server start; a
// syntax error there is reported by file and position, never with the text
// around it (it may be the TPM password).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/files.h"
#include "tpm/tpm.h"

namespace {

TEST(TPMConfigErrors, ErrorsNameTheFileAndNeverQuoteIt) {
  char tmpl[] = "/tmp/tpm_config_errors_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/settings.json";
  // Line 3: the quote after the password ends the string; 'x' is byte 25.
  ASSERT_TRUE(common::WriteFileAtomic(
      path, "{\n  \"tpm\": {\n    \"password\": \"s3cr3t\"x\"\n  }\n}", 0600));
  auto cfg = tpm::LoadConfig(path);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(),
            "invalid settings JSON: " + path + ": line 3, column 25: syntax error");

  ASSERT_TRUE(common::WriteFileAtomic(path, R"({"tpm": {"enabled": "yes"}})", 0600));
  cfg = tpm::LoadConfig(path);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), path +
                                    ": json: cannot unmarshal string into Go struct field "
                                    "TPMConfig.tpm.enabled of type bool");
  std::filesystem::remove_all(tmpl);
}

}  // namespace
