// Shared fixtures of the knock tests: golden vectors, a recording audit sink,
// a log recorder and a verifier built on the golden mnemonic.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "core/golden.h"
#include "crypto/crypto.h"
#include "knock/knock_logger.h"
#include "knock/knock_pepper.h"
#include "knock/port_knocker.h"
#include "settings/settings.h"

namespace knock_test {

inline const nlohmann::json& Chain() { return core_test::Golden("chain.json"); }

inline const nlohmann::json& Vectors() {
  static const nlohmann::json v = [] {
    std::ifstream in(std::string(NIRV_TEST_DATA_DIR) + "/knock/vectors.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str());
  }();
  return v;
}

inline std::vector<std::string> Strings(const nlohmann::json& a) {
  std::vector<std::string> out;
  for (const auto& e : a) out.push_back(e.get<std::string>());
  return out;
}

// The twelve knock values of user index 7 on server 1000.
inline std::vector<std::string> GoldenValues() { return Strings(Chain()["knock_values"]); }
inline std::vector<std::string> GoldenWords() { return Strings(Chain()["knock_words"]); }
inline std::vector<uint8_t> Hex(const std::string& s) { return crypto::HexDecode(s).value(); }
inline std::vector<uint8_t> GoldenPepper() { return Hex(Chain()["pepper"].get<std::string>()); }

inline std::shared_ptr<knock::KnockPepper> MakePepper() {
  auto p = std::make_shared<knock::KnockPepper>();
  EXPECT_TRUE(p->SetSecret(GoldenPepper()).has_value());
  return p;
}

// Without a mnemonic every derivation fails, so no index is ever cached and
// every request that passes the value screen costs (an attempt at) a
// derivation: what the address's rate counts.
inline std::unique_ptr<knock::PortKnocker> MakeKnocker(const settings::Settings& s,
                                                       common::Clock& clock,
                                                       bool with_pepper = true,
                                                       bool with_mnemonic = true) {
  auto k = knock::PortKnocker::NewInMemory(
      s, with_mnemonic ? std::optional(core_test::FixedWords()) : std::nullopt, 1000, clock);
  if (with_pepper) k->SetPepper(MakePepper());
  return k;
}

struct AuditEntry {
  std::string ip;
  bool success;
  std::string reason;
  bool operator==(const AuditEntry&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const AuditEntry& e) {
  return os << e.ip << " " << e.success << " " << e.reason;
}

class RecordingLogger : public knock::KnockLogger {
 public:
  void LogKnockAttempt(const std::string& ip, bool success, const std::string& reason) override {
    std::lock_guard lock(mu_);
    entries_.push_back({ip, success, reason});
  }
  std::vector<AuditEntry> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<AuditEntry> entries_;
};

// Collects every standard-log line while alive.
class LogRecorder {
 public:
  LogRecorder()
      : capture_([this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        }) {}
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Contains(std::string_view text) const {
    for (const auto& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  common::ScopedLogCapture capture_;
};

}  // namespace knock_test
