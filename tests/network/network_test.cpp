/*
 * Checks the helpers that turn a peer address into a bare host and that tell read deadlines from
 * other read failures. Address cases cover bracketed, unbracketed and malformed forms. Timeout
 * cases go by error code through any depth of wrapping, never by text, on plain, synthetic and
 * real socket errors.
 */
#include "network/network.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "common/conn.h"

namespace network {
namespace {

using common::Error;
using common::ErrorCode;

TEST(ExtractClientIPTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A leading "[" is taken as a bracketed host ending at the first "]". Any other input is cut
  // before its last ":", and an input with no ":" is returned whole. For example, "[::1" has no
  // "]", so it is cut at index 2, giving "[:".
  const Case cases[] = {
      {"[::1]:40000", "::1"},
      {"192.0.2.7:51234", "192.0.2.7"},
      {"[::ffff:192.0.2.7]:22", "::ffff:192.0.2.7"},  // no normalisation
      {"[fe80::1%eth0]:22", "fe80::1%eth0"},
      {"[]:80", ""},     // adjacent brackets
      {"[a]b]:1", "a"},  // first "]" ends the host
      {"[::1", "[:"},    // no "]": falls through to the last ":"
      {"::1", ":"},      // unbracketed IPv6 is cut at the last ":"
      {"host:", "host"},
      {"localhost", "localhost"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractClientIP(c.in), c.want) << "input " << c.in;
  }
}

TEST(IsTimeoutErrorTest, ClassifiesByCodeThroughWrapping) {
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  // Only ErrorCode::kTimeout counts, however deeply it is wrapped. Texts containing "timeout" or
  // "refused" without that code do not count.
  const Error timeout("i/o timeout", ErrorCode::kTimeout);
  const Case cases[] = {
      {"deadline passed", timeout, true},
      {"wrapped deadline", Error::Wrap("failed to read length", timeout), true},
      {"twice wrapped", Error::Wrap("outer", Error::Wrap("inner", timeout)), true},
      {"end of stream", Error("EOF", ErrorCode::kEndOfStream), false},
      {"reset", Error("read: connection reset by peer", ErrorCode::kReset), false},
      {"closed", Error("use of closed network connection", ErrorCode::kClosed), false},
      // Texts alone never decide: these are not deadlines.
      {"refused text", Error("dial tcp 127.0.0.1:1: connect: Connection Refused"), false},
      {"timeout text", Error("bad timeout value in settings"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTimeoutError(c.err), c.want) << c.name;
    // The pointer overload must agree with the value overload. A null pointer and a successful
    // Result both count as no timeout.
    EXPECT_EQ(IsTimeoutError(&c.err), c.want) << c.name;
  }
  EXPECT_FALSE(IsTimeoutError(static_cast<const Error*>(nullptr)));
  EXPECT_FALSE(IsTimeoutError(common::Result<int>(5)));
}

TEST(IsTimeoutErrorTest, RealReadDeadlineIsTimeoutAndEndOfStreamIsNot) {
  auto pair = common::SocketPair();
  ASSERT_TRUE(pair.has_value());
  auto& [a, b] = *pair;
  std::array<uint8_t, 4> buf{};
  // A 5 ms deadline with nothing sent makes the read fail by deadline.
  a->SetReadTimeout(std::chrono::milliseconds(5));
  auto r = a->Read(buf);
  EXPECT_TRUE(IsTimeoutError(r));
  // Clearing the deadline first ensures the next read fails because the peer closed, not because
  // the old deadline has passed.
  a->ClearReadDeadline();
  b->Close();
  r = a->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(IsTimeoutError(r));
}

}  // namespace
}  // namespace network
