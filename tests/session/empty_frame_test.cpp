// Frames that carry no data: legal on the wire, and the stream goes on.
#include <algorithm>
#include <array>

#include "tests/session/fixture.h"

namespace session_test {
namespace {

// A legacy frame sealed by hand: 2-byte length, then ChaCha20-Poly1305 under
// the client key with 4 zero bytes and the little-endian counter as nonce.
std::vector<uint8_t> LegacyFrame(const std::vector<uint8_t>& key, uint64_t counter,
                                 std::string_view data) {
  std::array<uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  auto sealed = crypto::ChaCha20Poly1305Seal(key, nonce, crypto::AsBytes(data), {});
  EXPECT_TRUE(sealed.has_value());
  std::vector<uint8_t> out(2 + sealed->size());
  out[0] = static_cast<uint8_t>(sealed->size() >> 8);
  out[1] = static_cast<uint8_t>(sealed->size());
  std::copy(sealed->begin(), sealed->end(), out.begin() + 2);
  return out;
}

TEST_F(SessionPair, EmptyLegacyFrameReadsAsNoDataAndStreamGoesOn) {
  ASSERT_TRUE(client_conn_->Write(LegacyFrame(key_b_, 1, "")));
  ASSERT_TRUE(client_conn_->Write(LegacyFrame(key_b_, 2, "next")));
  uint8_t buf[16];
  auto n = session_->ReadStream(*server_conn_, buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 0u);
  n = session_->ReadStream(*server_conn_, buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "next");
}

}  // namespace
}  // namespace session_test
