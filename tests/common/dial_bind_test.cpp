// Dial from a chosen local address: the peer sees that address.
#include <gtest/gtest.h>

#include "common/conn.h"

namespace common {
namespace {

TEST(DialBindTest, PeerSeesTheLocalAddress) {
  auto listener = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  for (const std::string local : {"127.0.0.7", "127.0.0.1"}) {
    auto conn = Dial("127.0.0.1", (*listener)->Port(), std::chrono::seconds(5), local);
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    auto accepted = (*listener)->Accept();
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ((*accepted)->RemoteIP(), local);
  }
}

TEST(DialBindTest, BadLocalAddressesFailCleanly) {
  auto listener = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.has_value());
  const uint16_t port = (*listener)->Port();
  EXPECT_FALSE(Dial("127.0.0.1", port, std::chrono::seconds(5), "not-an-address").has_value());
  // Another family than the server's address.
  EXPECT_FALSE(Dial("127.0.0.1", port, std::chrono::seconds(5), "::1").has_value());
  // An address this host does not have.
  EXPECT_FALSE(Dial("127.0.0.1", port, std::chrono::seconds(5), "192.0.2.1").has_value());
}

}  // namespace
}  // namespace common
