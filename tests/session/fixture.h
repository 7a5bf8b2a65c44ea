// Shared set-up: a server session and the client codec on two ends of a
// socket pair, keyed with the committed known-answer keys.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "common/conn.h"
#include "crypto/crypto.h"
#include "session/encrypted_session.h"
#include "settings/settings.h"
#include "tools/client/codec.h"

namespace session_test {

inline nlohmann::json Vectors() {
  std::ifstream in(std::string(NIRV_TEST_DATA_DIR) + "/session/vectors.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

inline std::vector<uint8_t> Hex(const nlohmann::json& v, const char* name) {
  auto bytes = crypto::HexDecode(v.at(name).get<std::string>());
  EXPECT_TRUE(bytes.has_value()) << name;
  return bytes.value_or(std::vector<uint8_t>{});
}

inline std::string Str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

inline std::shared_ptr<const settings::Settings> DefaultSettings() {
  return std::make_shared<const settings::Settings>(settings::generateDefaults());
}

// Server keys: it opens with key_b (client to server) and seals with key_a.
class SessionPair : public ::testing::Test {
 protected:
  void SetUp() override { Build(DefaultSettings()); }

  void Build(std::shared_ptr<const settings::Settings> s) {
    auto v = Vectors();
    key_a_ = Hex(v, "key_a");
    key_b_ = Hex(v, "key_b");
    auto pair = common::SocketPair();
    ASSERT_TRUE(pair.has_value());
    server_conn_ = std::move(pair->first);
    client_conn_ = std::move(pair->second);
    auto made = session::NewWithKeys(*server_conn_, key_b_, key_a_, 0, std::move(s));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    session_ = *made;
    client_ = std::make_unique<client::Channel>(*client_conn_, key_b_, key_a_);
  }

  // Raw bytes as the server put them on the wire.
  std::vector<uint8_t> ReadRaw(size_t n) {
    std::vector<uint8_t> out(n);
    auto s = client_conn_->ReadFull(out);
    EXPECT_TRUE(s.has_value());
    return out;
  }

  std::vector<uint8_t> key_a_, key_b_;
  std::unique_ptr<common::Conn> server_conn_, client_conn_;
  std::shared_ptr<session::EncryptedSession> session_;
  std::unique_ptr<client::Channel> client_;
};

}  // namespace session_test
