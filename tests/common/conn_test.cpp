/*
 * Tests for the connection and listener layer: reads, writes, deadlines, waits for input, shutdown
 * and close across threads, the error codes and texts for each way a connection ends, and the
 * Go-style forms of addresses. MakePair builds two ends of a local socket pair, and MakeTcp builds
 * a loopback TCP connection with its listener. Tests that need a call to be blocked before another
 * thread acts start it on a std::jthread, sleep briefly, then act and join. Every result is a
 * Result or Status, checked with has_value() and then error().Code() and error().Text().
 */
#include "common/conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace common {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::unique_ptr<Conn> a, b;
};

// Turns SocketPair's two connected ends into a Pair.
Pair MakePair() {
  auto p = SocketPair();
  EXPECT_TRUE(p.has_value());
  return {std::move(p->first), std::move(p->second)};
}

// A TCP connection over loopback: the accepted side and the dialling side.
struct TcpPair {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Conn> server, client;
};

// Returns nullopt when listening or dialling fails, so a caller can skip an address family the
// host lacks. The dial comes before Accept: the connection waits in the accept queue, so Accept
// returns it without a second thread.
std::optional<TcpPair> MakeTcp(const std::string& listen_addr, const std::string& dial_host) {
  auto l = Listener::Listen(listen_addr);
  if (!l) return std::nullopt;
  TcpPair t;
  t.listener = std::move(*l);
  auto c = Dial(dial_host, t.listener->Port(), 2s);
  if (!c) return std::nullopt;
  t.client = std::move(*c);
  auto s = t.listener->Accept();
  EXPECT_TRUE(s.has_value());
  t.server = std::move(*s);
  return t;
}

TEST(ConnTest, WriteAndReadFullRoundTrip) {
  auto p = MakePair();
  ASSERT_TRUE(p.a->Write(std::string_view("hello world")));
  std::array<uint8_t, 11> buf{};
  ASSERT_TRUE(p.b->ReadFull(buf));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "hello world");
}

TEST(ConnTest, PassedDeadlineFailsWithTimeoutCode) {
  auto p = MakePair();
  // No data ever arrives on a, so the 20 ms timeout expires and the read fails with kTimeout.
  p.a->SetReadTimeout(20ms);
  std::array<uint8_t, 4> buf{};
  auto r = p.a->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code(), ErrorCode::kTimeout);
  EXPECT_EQ(r.error().Text(), "i/o timeout");
  // Clearing the deadline makes the connection usable again.
  p.a->ClearReadDeadline();
  ASSERT_TRUE(p.b->Write(std::string_view("x")));
  auto again = p.a->Read(buf);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 1u);
}

TEST(ConnTest, DeadlineSetWhileBlockedWakesReader) {
  auto p = MakePair();
  // Starts as a success placeholder; the reader thread overwrites it with the real result.
  Result<size_t> r = 0;
  std::jthread reader([&] {
    std::array<uint8_t, 4> buf{};
    r = p.a->Read(buf);
  });
  std::this_thread::sleep_for(30ms);  // usually blocked by now; correct either way
  // A deadline of now, set from another thread, must end the read that is already blocked.
  p.a->SetReadDeadline(std::chrono::steady_clock::now());
  reader.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code(), ErrorCode::kTimeout);
}

TEST(ConnTest, PeerCloseIsEndOfStream) {
  auto p = MakePair();
  ASSERT_TRUE(p.b->Write(std::string_view("ab")));
  p.b->Close();
  std::array<uint8_t, 8> buf{};
  // Bytes written before the peer closed are delivered first (2 here). Only the next read reports
  // "EOF".
  auto r = p.a->Read(buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 2u);
  r = p.a->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code(), ErrorCode::kEndOfStream);
  EXPECT_EQ(r.error().Text(), "EOF");
}

TEST(ConnTest, ReadFullCutShortIsUnexpectedEndOfStream) {
  auto p = MakePair();
  ASSERT_TRUE(p.b->Write(std::string_view("ab")));
  // Half-closes b's sending side. ReadFull gets 2 of the 4 bytes, then reports "unexpected EOF",
  // where a plain Read would report "EOF".
  p.b->CloseWrite();
  std::array<uint8_t, 4> buf{};
  auto r = p.a->ReadFull(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code(), ErrorCode::kEndOfStream);
  EXPECT_EQ(r.error().Text(), "unexpected EOF");
}

// Waiting for a number of bytes, on TCP (where the kernel holds the wake-up
// back until they are there) and on a socket pair (where it does not, and
// the wait re-checks in slices): the bytes trickle in from another thread.
TEST(ConnTest, WaitForInputBytesLeavesThemWaiting) {
  for (bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "tcp" : "socket pair");
    std::unique_ptr<Conn> reader, writer;
    std::optional<TcpPair> t;
    if (tcp) {
      t = MakeTcp("127.0.0.1:0", "127.0.0.1");
      ASSERT_TRUE(t.has_value());
      reader = std::move(t->server);
      writer = std::move(t->client);
    } else {
      auto p = MakePair();
      reader = std::move(p.a);
      writer = std::move(p.b);
    }
    reader->SetReadTimeout(60s);  // only a broken wait lasts that long
    // Writes one byte every 5 ms, so five bytes come in over about 25 ms rather than together.
    std::jthread trickle([&] {
      for (char c : std::string("abcdef")) {
        std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(writer->Write(std::string_view(&c, 1)));
      }
    });
    ASSERT_TRUE(reader->WaitForInputBytes(5));
    std::array<uint8_t, 8> buf{};
    // Peeking does not consume: ReadFull below still gets all six bytes from "a".
    auto peeked = reader->PeekAvailable(buf);
    ASSERT_TRUE(peeked.has_value());
    // At least 5, because the sixth byte may already have arrived.
    EXPECT_GE(*peeked, 5u);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 5), "abcde");
    trickle.join();
    std::array<uint8_t, 6> all{};
    ASSERT_TRUE(reader->ReadFull(all));
    EXPECT_EQ(std::string(all.begin(), all.end()), "abcdef");
    // The wait leaves a one-byte read as it was: a single byte wakes it.
    std::jthread one([&] {
      std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(writer->Write(std::string_view("g")));
    });
    auto n = reader->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(*n, 1u);
  }
}

// Ways a wait for bytes ends without them: its deadline, the peer's end of
// the stream (with some of the bytes, or none), Shutdown from another thread.
TEST(ConnTest, WaitForInputBytesFailsLikeARead) {
  enum class End { kDeadline, kPeerEndsShort, kPeerEndsEmpty, kShutdown };
  const std::pair<End, ErrorCode> cases[] = {
      {End::kDeadline, ErrorCode::kTimeout},
      {End::kPeerEndsShort, ErrorCode::kEndOfStream},
      {End::kPeerEndsEmpty, ErrorCode::kEndOfStream},
      {End::kShutdown, ErrorCode::kClosed},
  };
  for (const auto& [how, code] : cases) {
    SCOPED_TRACE(static_cast<int>(how));
    auto t = MakeTcp("127.0.0.1:0", "127.0.0.1");
    ASSERT_TRUE(t.has_value());
    // Only the deadline case has a short timeout; the others must end another way, well before 60
    // s.
    t->server->SetReadTimeout(how == End::kDeadline ? 50ms : 60s);
    // The empty case writes nothing, so the peer ends the stream with none of the four bytes.
    if (how != End::kPeerEndsEmpty) {
      ASSERT_TRUE(t->client->Write(std::string_view("abc")));
    }
    std::jthread ender([&] {
      std::this_thread::sleep_for(20ms);
      if (how == End::kPeerEndsShort || how == End::kPeerEndsEmpty) t->client->Close();
      if (how == End::kShutdown) t->server->Shutdown();
    });
    // Asks for 4 bytes when at most 3 are ever sent, so the wait can only end through the case's
    // ending.
    auto st = t->server->WaitForInputBytes(4);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Code(), code) << st.error().Text();
    ender.join();
    // After a deadline, or a peer that ended short, the three bytes remain readable; the
    // kPeerEndsEmpty case has nothing to read.
    if (how == End::kDeadline || how == End::kPeerEndsShort) {
      // What had arrived is still there.
      t->server->ClearReadDeadline();
      std::array<uint8_t, 3> buf{};
      ASSERT_TRUE(t->server->ReadFull(buf));
      EXPECT_EQ(std::string(buf.begin(), buf.end()), "abc");
    }
  }
}

TEST(ConnTest, ShutdownWakesBlockedReaderWithClosedCode) {
  auto p = MakePair();
  Result<size_t> r = 0;
  std::jthread reader([&] {
    std::array<uint8_t, 4> buf{};
    r = p.a->Read(buf);
  });
  std::this_thread::sleep_for(30ms);
  // Shutdown from the main thread must wake the reader, which then fails with kClosed.
  p.a->Shutdown();
  reader.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code(), ErrorCode::kClosed);
  // Later calls fail the same way, and so do writes.
  auto w = p.a->Write(std::string_view("x"));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Code(), ErrorCode::kClosed);
}

TEST(ConnTest, ShutdownWakesBlockedWriter) {
  auto t = MakeTcp("127.0.0.1:0", "127.0.0.1");
  ASSERT_TRUE(t.has_value());
  Status w;
  std::jthread writer([&] {
    std::string chunk(1 << 20, 'x');
    do {
      // Writes 1 MiB chunks until one fails; the loop ends only when the main thread's Close makes
      // the blocked write return kClosed.
      w = t->client->Write(chunk);  // the peer never reads: blocks once buffers fill
    } while (w.has_value());
  });
  std::this_thread::sleep_for(50ms);
  t->client->Close();
  writer.join();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Code(), ErrorCode::kClosed);
}

TEST(ConnTest, CloseFromAnotherThreadWaitsForBlockedReader) {
  auto p = MakePair();
  Result<size_t> r = 0;
  std::jthread reader([&] {
    std::array<uint8_t, 4> buf{};
    r = p.a->Read(buf);
  });
  std::this_thread::sleep_for(30ms);
  // Close from another thread ends the blocked read with kClosed; a second Close has no further
  // effect.
  p.a->Close();
  p.a->Close();  // idempotent
  reader.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code(), ErrorCode::kClosed);
  EXPECT_TRUE(p.a->IsClosed());
}

TEST(ConnTest, PeerResetGivesResetCode) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  // A raw client, so that its close sends RST rather than our FIN first.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((*l)->Port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto server = (*l)->Accept();
  ASSERT_TRUE(server.has_value());
  // SO_LINGER with l_onoff 1 and l_linger 0 makes close send RST instead of a normal FIN.
  linger lg{1, 0};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  close(fd);
  std::array<uint8_t, 4> buf{};
  auto r = (*server)->Read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code(), ErrorCode::kReset);
  // A reset seen on a read gets the "read: " prefix before the system text.
  EXPECT_EQ(r.error().Text(), "read: connection reset by peer");
}

TEST(ConnTest, WriteToGonePeerFailsWithoutSignal) {
  auto p = MakePair();
  p.b->Close();
  auto w = p.a->Write(std::string_view("x"));  // SIGPIPE would kill the test
  ASSERT_FALSE(w.has_value());
  // The write must fail with kReset and not raise SIGPIPE.
  EXPECT_EQ(w.error().Code(), ErrorCode::kReset);
}

// One case: the address Listen is given, the host Dial uses, and the IP the server should report
// for the client.
struct AddrCase {
  const char* listen;
  const char* dial;
  const char* want_ip;
};

class RemoteIPTest : public ::testing::TestWithParam<AddrCase> {};

TEST_P(RemoteIPTest, ShowsPeerAddressInGoForm) {
  const AddrCase& c = GetParam();
  auto t = MakeTcp(c.listen, c.dial);
  if (!t) GTEST_SKIP() << "address family unavailable here";
  EXPECT_EQ(t->server->RemoteIP(), c.want_ip);
  std::string ip = c.want_ip;
  // IPv6 hosts are bracketed in host:port form, as in "[::1]:port".
  std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  // rfind at position 0 is a prefix test; the client's port is chosen by the kernel, so only the
  // host part is compared.
  EXPECT_EQ(t->server->RemoteAddr().rfind(host + ":", 0), 0u) << t->server->RemoteAddr();
  EXPECT_EQ(t->client->RemoteAddr(), host + ":" + std::to_string(t->listener->Port()));
  // The addresses survive Close for logging.
  t->server->Close();
  EXPECT_EQ(t->server->RemoteIP(), c.want_ip);
}

INSTANTIATE_TEST_SUITE_P(Families, RemoteIPTest,
                         ::testing::Values(AddrCase{"127.0.0.1:0", "127.0.0.1", "127.0.0.1"},
                                           AddrCase{"[::1]:0", "::1", "::1"},
                                           // IPv4 peer on a dual-stack socket
                                           AddrCase{":0", "127.0.0.1", "127.0.0.1"}));

TEST(ListenerTest, WildcardIsDualStackAndShownAsGoDoes) {
  auto l = Listener::Listen(":0");
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  EXPECT_NE((*l)->Port(), 0);
  // The wildcard listener is shown as "[::]:port" only where IPv6 is available; otherwise the test
  // skips.
  if ((*l)->Addr().rfind("[::]:", 0) != 0) GTEST_SKIP() << "no IPv6 here";
  EXPECT_EQ((*l)->Addr(), "[::]:" + std::to_string((*l)->Port()));
  // Dialling ::1 can fail on a host without IPv6 loopback; the accept check then runs only when
  // the dial succeeded.
  auto c6 = Dial("::1", (*l)->Port(), 2s);
  if (c6) {
    auto s = (*l)->Accept();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ((*s)->RemoteIP(), "::1");
  }
}

TEST(ListenerTest, CloseWakesBlockedAccept) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  // A failing placeholder, so a thread that never assigned r cannot look like a successful accept.
  Result<std::unique_ptr<Conn>> r = Fail("not run");
  std::jthread acceptor([&] { r = (*l)->Accept(); });
  std::this_thread::sleep_for(30ms);
  (*l)->Close();
  acceptor.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code(), ErrorCode::kClosed);
  // The port is released at Close.
  auto again = (*l)->Accept();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Code(), ErrorCode::kClosed);
}

TEST(ListenerTest, BadAddressesAndBusyPortFail) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  std::string busy = "127.0.0.1:" + std::to_string((*l)->Port());
  // Binding the port already held gives "listen tcp <addr>: bind: " followed by the system text.
  auto dup = Listener::Listen(busy);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Text(), "listen tcp " + busy + ": bind: address already in use");
  // "2020" has no colon, ":70000" is beyond the 16-bit port range, and ":port" is not a number.
  EXPECT_FALSE(Listener::Listen("2020").has_value());
  EXPECT_FALSE(Listener::Listen(":70000").has_value());
  EXPECT_FALSE(Listener::Listen(":port").has_value());
}

// The parser gives the texts Listen reports after its "listen tcp <addr>: " prefix.
TEST(ListenerTest, AddressFormErrorsAreTheParsersTexts) {
  struct Case {
    const char* addr;
    const char* error;
  };
  const Case cases[] = {
      {"44519", "missing port in address"},
      {":70000", "invalid port"},
      {":-5", "invalid port"},
      {"", "missing port in address"},
      {"::1:2020", "too many colons in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto parsed = ParseListenAddress(c.addr);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().Text(), c.error);
    auto l = Listener::Listen(c.addr);
    ASSERT_FALSE(l.has_value());
    // Listen reports the parser's text unchanged, after the "listen tcp <addr>: " prefix.
    EXPECT_EQ(l.error().Text(), std::string("listen tcp ") + c.addr + ": " + c.error);
  }
  // Brackets are removed from an IPv6 host, and ":0" parses as an empty host with port 0.
  auto v6 = ParseListenAddress("[::1]:2020");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 2020);
  auto any = ParseListenAddress(":0");
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->host, "");
  EXPECT_EQ(any->port, 0);
}

TEST(DialTest, RefusedConnectionIsReported) {
  uint16_t port;
  {
    auto l = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    port = (*l)->Port();
  }
  auto c = Dial("127.0.0.1", port, 2s);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

// A peer that connects and resets before the connection is accepted still
// has its address: it comes with accept4, not from the socket afterwards.
TEST(ListenerTest, PeerThatResetBeforeAcceptKeepsItsAddress) {
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Text();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.77", &src.sin_addr), 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons((*l)->Port());
  ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr), 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  ::close(fd);  // RST, while the connection waits in the accept queue
  auto c = (*l)->Accept();
  ASSERT_TRUE(c) << c.error().Text();
  // The address recorded by Accept survives, though the connection was reset before it was
  // accepted.
  EXPECT_EQ((*c)->RemoteIP(), "127.0.0.77");
  EXPECT_TRUE((*c)->RemoteAddr().starts_with("127.0.0.77:")) << (*c)->RemoteAddr();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // What the socket itself says by now (the reason the address is kept).
  if (::getpeername((*c)->fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    // When getpeername fails on the reset socket, the error is ENOTCONN.
    EXPECT_EQ(errno, ENOTCONN);
  }
}

}  // namespace
}  // namespace common
