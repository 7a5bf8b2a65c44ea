// A settings file the daemon cannot run with ends the start with status 1
// and a message naming the key, before the audit directory or any of its
// files exists.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/files.h"
#include "e2e/daemon.h"
#include "settings/settings.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct Refusal {
  const char* section;
  const char* key;
  Json value;
  const char* named;  // what the error must name
};

TEST(SettingsRefusal, BadSettingsStopTheStartBeforeAnyAuditFileExists) {
  const std::vector<Refusal> cases = {
      {"audit", "log_filename", "audit.chain", "audit.log_filename \"audit.chain\""},
      {"audit", "log_filename", ".hmac_key", "audit.log_filename \".hmac_key\""},
      {"audit", "log_filename", "../escape.log", "audit.log_filename \"../escape.log\""},
      {"audit", "log_filename", "", "audit.log_filename must not be empty"},
      {"server", "ssh_port", "44519", "server.ssh_port \"44519\""},
      {"rate_limiting", "knock_max_attempts_per_minute", 0,
       "rate_limiting.knock_max_attempts_per_minute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "." + c.key + " = " + c.value.dump());
    e2e::ScratchDir dir;
    e2e::WriteSettings(dir.path(), e2e::FreePort(), e2e::FreePort());
    const std::string path = dir / "config/nirv-server/settings.json";
    Json j = Json::parse(e2e::Slurp(path));
    j[c.section][c.key] = c.value;
    ASSERT_TRUE(common::WriteFileAtomic(path, j.dump(2), 0600));

    e2e::Daemon d(dir.path(), {"-index", std::to_string(e2e::kServerIndex), "-secret", e2e::kSecret,
                               "-passphrase", e2e::kPassphrase});
    auto st = d.WaitExit(std::chrono::seconds(120));
    ASSERT_TRUE(st.has_value()) << "the daemon did not stop";
    EXPECT_TRUE(st->Exited() && st->Code() == 1) << d.Stderr();
    const std::string err = d.Stderr();
    EXPECT_NE(err.find("Failed to load settings: "), std::string::npos) << err;
    EXPECT_NE(err.find(c.named), std::string::npos) << err;
    // Nothing of the audit log was made, inside or beside its directory.
    EXPECT_FALSE(fs::exists(dir / "log")) << err;
    EXPECT_FALSE(fs::exists(dir / "escape.log"));
  }
}

}  // namespace
