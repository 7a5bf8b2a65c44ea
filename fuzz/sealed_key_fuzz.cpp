// The sealed key record kept in the bootstrap record's "tpm_keys" list, and
// the settings file's TPM section that says how to unseal it.
#include <fstream>
#include <nlohmann/json.hpp>

#include "fuzz_util.h"
#include "tpm/tpm.h"
#include "tpm/tpm_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_discarded()) {
    auto keys = j.is_array() ? j : nlohmann::json::array({j});
    std::vector<tpm::TPMKey> parsed;
    for (const auto& k : keys) {
      auto key = tpm::FromJSON(k);
      if (!key) continue;
      // The record's own form reads back to the same key.
      auto back = tpm::FromJSON(nlohmann::json::parse(tpm::ToJSON(*key).dump()));
      if (!back || !(*back == *key)) abort();
      parsed.push_back(*key);
    }
    (void)tpm::FindKey(parsed, tpm::kMasterMnemonicKeyType);
  }
  static const std::string path = fuzz::ScratchDir() + "/settings.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  if (auto cfg = tpm::LoadConfig(path)) (void)tpm::PCRBitmap(cfg->PCRSelection);
  return 0;
}
