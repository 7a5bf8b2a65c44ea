// The one rule by which stream read loops decide whether they may read again:
// a table of typed errors, and the errors a real session gives for a frame
// cut short by the peer's end of stream.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "common/conn.h"
#include "network/network.h"
#include "session/encrypted_session.h"
#include "settings/settings.h"

namespace network {
namespace {

using common::Error;
using common::ErrorCode;

TEST(ClassifyReadErrorTest, OnlyTimeoutsMayBeRetried) {
  struct Case {
    const char* name;
    Error err;
    ReadFailure want;
  };
  const Error timeout("i/o timeout", ErrorCode::kTimeout);
  const Error eof("EOF", ErrorCode::kEndOfStream);
  const Case cases[] = {
      {"deadline", timeout, ReadFailure::kTimeout},
      {"wrapped deadline", Error::Wrap("failed to read length", timeout), ReadFailure::kTimeout},
      {"end of stream", eof, ReadFailure::kDisconnected},
      {"wrapped end of stream", Error::Wrap("failed to read length", eof),
       ReadFailure::kDisconnected},
      {"reset", Error("read: connection reset by peer", ErrorCode::kReset),
       ReadFailure::kDisconnected},
      {"closed", Error("use of closed network connection", ErrorCode::kClosed),
       ReadFailure::kDisconnected},
      // The end of stream inside a frame is a broken stream, not an orderly end.
      {"frame cut short", Error::Wrap("failed to read ciphertext", Error("unexpected EOF")),
       ReadFailure::kBroken},
      {"not authentic", Error::Wrap("decryption failed", Error("decryption failed")),
       ReadFailure::kBroken},
      {"malformed", Error("invalid payload length: 9", ErrorCode::kInvalid), ReadFailure::kBroken},
      // Texts never decide.
      {"timeout text only", Error("read: i/o timeout"), ReadFailure::kBroken},
      {"reset text only", Error("connection reset by peer"), ReadFailure::kBroken},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyReadError(c.err), c.want) << c.name;
  }
}

// A legacy frame header announcing 64 bytes, 3 of them, then the end of
// stream: every later read fails as well, and none of them is a time-out.
TEST(ClassifyReadErrorTest, FrameCutShortByTheEndOfStreamIsBrokenForGood) {
  auto pair = common::SocketPair();
  ASSERT_TRUE(pair.has_value());
  auto& [server, peer] = *pair;
  const std::vector<uint8_t> key(32, 0x11);
  auto made = session::NewWithKeys(
      *server, key, key, 0,
      std::make_shared<const settings::Settings>(settings::generateDefaults()));
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  const uint8_t broken[] = {0x00, 0x40, 'a', 'b', 'c'};
  ASSERT_TRUE(peer->Write(std::span<const uint8_t>(broken)));
  ASSERT_TRUE(peer->CloseWrite());
  std::array<uint8_t, 4096> buf{};
  for (int i = 0; i < 3; ++i) {
    auto r = (*made)->ReadStream(*server, buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(ClassifyReadError(r.error()), ReadFailure::kBroken) << r.error().Text();
  }
}

}  // namespace
}  // namespace network
