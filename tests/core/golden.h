// Golden vectors written by tools/golden/golden.py (an independent Python
// implementation), loaded once per test binary.
#pragma once

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/mnemonic.h"

namespace core_test {

inline const nlohmann::json& Golden(const std::string& name) {
  static std::map<std::string, nlohmann::json> cache;
  auto it = cache.find(name);
  if (it == cache.end()) {
    std::ifstream in(std::string(NIRV_TEST_DATA_DIR) + "/golden/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    it = cache.emplace(name, nlohmann::json::parse(ss.str())).first;
  }
  return it->second;
}

// The words of the fixed mnemonic every golden chain is derived from.
inline std::vector<std::string> FixedWords() {
  return core::SplitMnemonic(Golden("chain.json")["mnemonic"].get<std::string>());
}

}  // namespace core_test
