// An independent verifier of an audit directory for the tests: it does not
// use the logger's serialiser or parser. The hash is checked by blanking the
// "hash" value in the line's own bytes; links and integrity lines are read
// with nlohmann-json and plain string handling.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/crypto.h"

namespace audit_test {

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Lines without their LF; a final piece without LF is kept as a line.
inline std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

struct VerifyResult {
  std::vector<std::string> errors;
  size_t records = 0;
  bool ok() const { return errors.empty(); }
};

// Verifies one chain file against the integrity log and key of dir. The
// chain must begin with first_prev.
inline VerifyResult VerifyAuditDir(const std::string& dir, const std::string& first_prev = "0") {
  VerifyResult r;
  static const std::regex kTail(R"re(,"hash":"([0-9a-f]{64})","chain_time":(-?[0-9]+)\}$)re");
  const auto lines = SplitLines(ReadAll(dir + "/audit.chain"));
  const auto integrity = SplitLines(ReadAll(dir + "/audit.integrity"));
  const std::string key = ReadAll(dir + "/.hmac_key");
  std::string prev = first_prev;
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string& line = lines[i];
    const std::string where = "line " + std::to_string(i + 1);
    std::smatch m;
    if (!std::regex_search(line, m, kTail)) {
      r.errors.push_back(where + ": no hash at the end");
      continue;
    }
    const std::string blanked =
        line.substr(0, m.position(0)) + ",\"hash\":\"\",\"chain_time\":" + m[2].str() + "}";
    const std::string want = crypto::HexEncode(crypto::Sha3_256(crypto::AsBytes(blanked)));
    if (want != m[1].str()) r.errors.push_back(where + ": hash mismatch");
    try {
      auto j = nlohmann::json::parse(line);
      if (j.at("prev_hash").get<std::string>() != prev) {
        r.errors.push_back(where + ": prev_hash does not link");
      }
      if (j.at("hash").get<std::string>() != m[1].str()) r.errors.push_back(where + ": hash");
    } catch (const nlohmann::json::exception& e) {
      r.errors.push_back(where + ": " + e.what());
    }
    prev = m[1].str();
    if (i >= integrity.size()) {
      r.errors.push_back(where + ": no integrity line");
      continue;
    }
    const std::string& il = integrity[i];
    auto sp = il.rfind(' ');
    const std::string mac =
        crypto::HexEncode(crypto::HmacSha3_256(crypto::AsBytes(key), crypto::AsBytes(line + "\n")));
    if (sp == std::string::npos || il.substr(sp + 1) != mac) {
      r.errors.push_back(where + ": integrity HMAC mismatch");
    }
    r.records++;
  }
  if (integrity.size() != lines.size()) r.errors.push_back("integrity line count differs");
  return r;
}

}  // namespace audit_test
