// The client's background derivations give the values of the independent
// Python chain (tools/golden/golden.py), whichever finishes first.
#include "tools/client/derive.h"

#include <gtest/gtest.h>

#include "core/golden.h"
#include "crypto/crypto.h"

namespace {

using core_test::FixedWords;
using core_test::Golden;

// Checks client::PendingSecrets, built from FixedWords() with 1000 and 7, against the golden
// chain.json values in three cases: keys fetched before knock values, keys deferred with
// KeysStart::kOnRequest, and destruction with nothing fetched. Each getter returns an
// expected-style result, so a failure prints the error's Text().
TEST(PendingSecrets, KnockValuesAndSessionKeysMatchGolden) {
  const auto& chain = Golden("chain.json");
  client::PendingSecrets pending(FixedWords(), 1000, 7);
  // Keys first: asking out of the scheduling order must not block.
  auto keys = pending.SessionKeys();
  ASSERT_TRUE(keys.has_value()) << keys.error().Text();
  EXPECT_EQ(crypto::HexEncode(keys->client_to_server),
            chain["session_keys"]["client_to_server"].get<std::string>());
  EXPECT_EQ(crypto::HexEncode(keys->server_to_client),
            chain["session_keys"]["server_to_client"].get<std::string>());
  auto values = pending.KnockValues();
  ASSERT_TRUE(values.has_value()) << values.error().Text();
  // The size is checked with ASSERT first so the loop below never indexes past a shorter result.
  ASSERT_EQ(values->size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    // Streaming the index makes a mismatch name which of the twelve values differs.
    EXPECT_EQ((*values)[i], chain["knock_values"][i].get<std::string>()) << i;
  }
}

// Only the explicit StartSessionKeys() call differs between the two passes; both must give the
// same client-to-server key.
TEST(PendingSecrets, SessionKeysOnRequestMatchGoldenWhetherStartedOrNot) {
  const auto& chain = Golden("chain.json");
  for (bool start : {true, false}) {
    SCOPED_TRACE(start ? "started after the knock values" : "never started: run by the caller");
    client::PendingSecrets pending(FixedWords(), 1000, 7,
                                   client::PendingSecrets::KeysStart::kOnRequest);
    auto values = pending.KnockValues();
    ASSERT_TRUE(values.has_value()) << values.error().Text();
    EXPECT_EQ((*values)[0], chain["knock_values"][0].get<std::string>());
    if (start) pending.StartSessionKeys();
    auto keys = pending.SessionKeys();
    ASSERT_TRUE(keys.has_value()) << keys.error().Text();
    EXPECT_EQ(crypto::HexEncode(keys->client_to_server),
              chain["session_keys"]["client_to_server"].get<std::string>());
  }
}

TEST(PendingSecrets, DestroyedWhileRunningJoinsCleanly) {
  // Nothing asked for: the destructor waits for the running derivations.
  client::PendingSecrets pending(FixedWords(), 1000, 7);
}

}  // namespace
