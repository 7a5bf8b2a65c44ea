/*
 * Exercises the client library against the server's own session code. The codec tests compare
 * sealed and opened records and frames with an AEAD vector and with known answers kept in
 * vectors.json. The protocol tests join a client Channel to a session built with
 * session::NewWithKeys over a socket pair, with the server's side scripted in a jthread. They
 * cover the knock, the handshake, command mode, frame size limits, cut frames and interactive
 * relaying. The last table checks how RunInteractive classifies the end of a session from what the
 * server wrote before closing.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/conn.h"
#include "crypto/crypto.h"
#include "session/encrypted_session.h"
#include "settings/settings.h"
#include "tools/client/codec.h"
#include "tools/client/derive.h"
#include "tools/client/protocol.h"

namespace {

using client::View;
using Bytes = std::vector<uint8_t>;

// Loads the known answers shared with the server's session tests; parse throws on a missing or
// malformed file, which fails the calling test.
nlohmann::json Vectors() {
  std::ifstream in(std::string(NIRV_TEST_DATA_DIR) + "/session/vectors.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

// Bad hex becomes an empty vector rather than an error, so a corrupt vector shows up as a mismatch
// instead of a crash.
Bytes Hex(const std::string& h) { return crypto::HexDecode(h).value_or(Bytes{}); }
Bytes Hex(const nlohmann::json& v, const char* name) { return Hex(v.at(name).get<std::string>()); }
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// RFC 8439 section 2.8.2: the AEAD construction the codec builds on.
TEST(ClientCodec, Rfc8439AeadVector) {
  Bytes key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0x80 + i);
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  // The 114 bytes of text come out as 130 bytes: the ciphertext followed by a 16-byte tag, which
  // is the last 32 hex digits below.
  auto sealed = crypto::ChaCha20Poly1305Seal(key, Hex("070000004041424344454647"), View(plaintext),
                                             Hex("50515253c0c1c2c3c4c5c6c7"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(crypto::HexEncode(*sealed),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca96712"
            "82fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58"
            "fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
}

// For a given key, counter and payload the sealed bytes are always the same, so the client's
// output can be compared byte for byte with what the server's session code produced.
TEST(ClientCodec, KnownAnswers) {
  auto v = Vectors();
  Bytes a = Hex(v, "key_a"), b = Hex(v, "key_b");
  EXPECT_EQ(crypto::HexEncode(*client::SealRecord(a, 1, View("hi"))),
            v.at("record_a_seq1_hi").get<std::string>());
  EXPECT_EQ(crypto::HexEncode(*client::SealLegacyFrame(a, 3, View("hi"))),
            v.at("legacy_a_ctr3_hi").get<std::string>());
  // SealPaddedFrame takes its filler as an argument here, so the sealed bytes are fixed and can
  // match the vector; the opening call below does not need the filler.
  Bytes fill(27);
  for (int i = 0; i < 27; ++i) fill[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(crypto::HexEncode(*client::SealPaddedFrame(b, 2, 32, View("abc"), fill)),
            v.at("padded_b_ctr2_p32_abc").get<std::string>());

  Bytes rec = Hex(v, "record_b_seq1_alice");
  uint64_t number = 0;
  // The record's first four bytes are dropped before OpenRecordBody, which decrypts the rest and
  // reports the record's sequence number through the pointer.
  auto msg = client::OpenRecordBody(b, std::span(rec).subspan(4), &number);
  ASSERT_TRUE(msg);
  EXPECT_EQ(Str(*msg), "alice");
  EXPECT_EQ(number, 1u);
  auto data = client::OpenPaddedFrame(b, 2, 32, Hex(v, "padded_b_ctr2_p32_abc"));
  ASSERT_TRUE(data);
  EXPECT_EQ(Str(*data), "abc");
  // The same frame opened with counter 3 instead of 2 fails, because the counter is bound into the
  // sealing and a frame read at the wrong position is rejected.
  EXPECT_FALSE(client::OpenPaddedFrame(b, 3, 32, Hex(v, "padded_b_ctr2_p32_abc")));
}

TEST(ClientProtocol, NegotiationReply) {
  struct Case {
    const char* reply;
    bool ok;
    const char* protocol;
    int64_t padding;
  };
  // The accepted replies carry a listed protocol name, a padding of 0 or 1024 and the closing
  // READY_FOR_SHELL line; the rejected ones use protocol x together with a padding of 8, 65537 or
  // 12a, or lack the closing line.
  const Case cases[] = {
      {"PROTOCOL_ACCEPTED:NIRV/2.0-PQ-HYBRID\nPADDING_ACCEPTED:1024\nREADY_FOR_SHELL\n", true,
       "NIRV/2.0-PQ-HYBRID", 1024},
      {"PROTOCOL_ACCEPTED:NIRV/2.0-PQ-ONLY\nPADDING_ACCEPTED:0\nREADY_FOR_SHELL\n", true,
       "NIRV/2.0-PQ-ONLY", 0},
      {"PROTOCOL_ACCEPTED:x\nPADDING_ACCEPTED:8\nREADY_FOR_SHELL\n", false, "", 0},
      {"PROTOCOL_ACCEPTED:x\nPADDING_ACCEPTED:65537\nREADY_FOR_SHELL\n", false, "", 0},
      {"PROTOCOL_ACCEPTED:x\nPADDING_ACCEPTED:12a\nREADY_FOR_SHELL\n", false, "", 0},
      {"PROTOCOL_ACCEPTED:x\nPADDING_ACCEPTED:16\n", false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = client::ParseNegotiationReply(c.reply);
    ASSERT_EQ(r.has_value(), c.ok) << c.reply;
    if (c.ok) {
      EXPECT_EQ(r->protocol, c.protocol);
      EXPECT_EQ(r->padding, c.padding);
    }
  }
}

// The fake knock server reads until the client half-closes and only then answers, so the exchange
// depends on Knock half-closing before it reads the reply.
TEST(ClientProtocol, KnockSendsLinesHalfClosesAndReadsReply) {
  auto pair = common::SocketPair();
  ASSERT_TRUE(pair);
  auto& [mine, server] = *pair;
  std::string received;
  std::jthread fake([&] {
    uint8_t buf[256];
    for (;;) {
      auto n = server->Read(buf);
      if (!n) break;  // the client's half-close
      received.append(reinterpret_cast<char*>(buf), *n);
    }
    (void)server->Write(std::string_view(client::kKnockSuccess));
    server->Close();
  });
  // The request's fields become the USER, USER-INDEX and SHELL lines, followed by one line per
  // knock value, as the expected text below shows.
  client::KnockRequest req{"jane.doe:a-b.kivo", 7, "bash", {"aa", "bb"}};
  auto reply = client::Knock(*mine, req);
  // Joining before the checks ensures the thread has finished appending to received.
  fake.join();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(*reply, client::kKnockSuccess);
  EXPECT_EQ(received, "USER:jane.doe:a-b.kivo\nUSER-INDEX:7\nSHELL:bash\naa\nbb\n");
}

// The client against the server's own session code: handshake, negotiated
// framing, one command, and a clean end of session.
// A prompt that fills its frame exactly looks like the first part of a
// longer write; the quiet after it tells, so the command still gets typed.
TEST(ClientProtocol, CommandIsTypedAtAPromptThatFillsItsFrame) {
  auto pair = common::SocketPair();
  ASSERT_TRUE(pair);
  auto& [mine, server_conn] = *pair;
  // Each direction has its own key, so a client that swapped them could not open the first record.
  Bytes c2s(32, 0x41), s2c(32, 0x42);
  const std::string prompt = std::string(60, '>') + "$ ";  // 62 bytes: a whole 64-byte frame
  std::string typed;
  std::jthread server([&] {
    auto settings = std::make_shared<const settings::Settings>(settings::generateDefaults());
    auto s = session::NewWithKeys(*server_conn, c2s, s2c, 0, settings);
    ASSERT_TRUE(s);
    auto& sess = **s;
    // The greeting line goes out in the clear before any encrypted record; after it come the
    // client's name and password, the authentication reply, the client's two negotiation records
    // and the acceptance.
    ASSERT_TRUE(server_conn->Write(std::string_view("SERVER_MODE:NIRV/2.0-PQ-HYBRID\n")));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(sess.ReadEncrypted(*server_conn));  // name, password
    ASSERT_TRUE(sess.WriteEncrypted(*server_conn, "Authentication successful!\n"));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(sess.ReadEncrypted(*server_conn));  // negotiation
    // The session's padding is set to the 64 that the reply announces, so the prompt below goes
    // out in one 64-byte frame.
    sess.SetPaddingSize(64);
    ASSERT_TRUE(sess.WriteEncrypted(
        *server_conn,
        "PROTOCOL_ACCEPTED:NIRV/2.0-PQ-HYBRID\nPADDING_ACCEPTED:64\nREADY_FOR_SHELL\n"));
    ASSERT_TRUE(sess.WriteStream(*server_conn, View(prompt)));
    // A client that never types fails the test instead of hanging it.
    server_conn->SetReadTimeout(std::chrono::seconds(30));
    uint8_t buf[4096];
    // Reads stream frames until the given text appears anywhere in what has been typed so far; a
    // failed read records a test failure and leaves the loop.
    const auto read_until = [&](const std::string& end) {
      while (typed.find(end) == std::string::npos) {
        auto n = sess.ReadStream(*server_conn, buf);
        ASSERT_TRUE(n) << n.error().Text();
        typed.append(reinterpret_cast<char*>(buf), *n);
      }
    };
    // The client types its command followed by a carriage return, and types exit only once a
    // second prompt has been shown.
    read_until("true\r");
    ASSERT_TRUE(sess.WriteStream(*server_conn, View("true\r\n" + prompt)));
    read_until("exit\r");
    ASSERT_TRUE(sess.WriteStream(*server_conn, View("exit\r\nGoodbye!\r\n")));
    sess.Close();
    server_conn->Close();
  });
  client::Channel channel(*mine, c2s, s2c);
  // The options are the user name, an empty password, no protocol choice and a padding of 64,
  // which the server's reply accepts.
  ASSERT_TRUE(client::Handshake(channel, client::HandshakeOptions{"someone", "", {}, "64"}));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // RunCommand returns once the session ends; its relayed output goes into the pipe and is not
  // checked here, only what the server saw typed.
  auto done = client::RunCommand(channel, "true", fds[1]);
  ::close(fds[1]);
  server.join();
  ::close(fds[0]);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(typed, "true\rexit\r");
}

TEST(ClientProtocol, CredentialsGoOutAtOnceAndARecordBehindTheGreetingIsKept) {
  auto pair = common::SocketPair();
  ASSERT_TRUE(pair);
  auto& [mine, server_conn] = *pair;
  Bytes c2s(32, 0x41), s2c(32, 0x42);
  // Set once the greeting and the authentication reply are both written, so the client starts
  // reading only when both wait in its socket buffer.
  std::atomic<bool> replied{false};
  std::jthread server([&] {
    auto settings = std::make_shared<const settings::Settings>(settings::generateDefaults());
    auto s = session::NewWithKeys(*server_conn, c2s, s2c, 0, settings);
    ASSERT_TRUE(s);
    auto& sess = **s;
    server_conn->SetReadTimeout(std::chrono::seconds(30));
    // The credentials arrive before any greeting went out.
    auto user = sess.ReadEncrypted(*server_conn);
    ASSERT_TRUE(user) << user.error().Text();
    EXPECT_EQ(Str(*user), "someone");
    ASSERT_TRUE(sess.ReadEncrypted(*server_conn));
    // Greeting and reply back to back, before the client reads either.
    ASSERT_TRUE(server_conn->Write(std::string_view("SERVER_MODE:NIRV/2.0-PQ-HYBRID\n")));
    ASSERT_TRUE(sess.WriteEncrypted(*server_conn, "Authentication successful!\n"));
    replied = true;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(sess.ReadEncrypted(*server_conn));
    ASSERT_TRUE(sess.WriteEncrypted(
        *server_conn,
        "PROTOCOL_ACCEPTED:NIRV/2.0-PQ-HYBRID\nPADDING_ACCEPTED:0\nREADY_FOR_SHELL\n"));
  });
  client::Channel channel(*mine, c2s, s2c);
  const client::HandshakeOptions opts{"someone", "", {}, {}};
  // SendCredentials writes the name and password without waiting for a greeting; the server thread
  // reads them before it sends anything.
  ASSERT_TRUE(client::SendCredentials(channel, opts));
  while (!replied) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // ReadGreeting must take only the greeting line and leave the encrypted record buffered behind
  // it for Authenticate.
  auto mode = client::ReadGreeting(channel);
  ASSERT_TRUE(mode) << mode.error().Text();
  EXPECT_EQ(*mode, "NIRV/2.0-PQ-HYBRID");
  auto hs = client::Authenticate(channel, *mode, opts);
  ASSERT_TRUE(hs) << hs.error().Text();
  // The server answers 0 whatever was asked, and that value comes back as the handshake's padding.
  EXPECT_EQ(hs->padding, 0);
}

TEST(ClientProtocol, HandshakeAndCommandAgainstServerSession) {
  // LEGACY and 64 cover both framings: the server maps any padding request other than PADDING:64
  // to 0, so LEGACY runs unpadded.
  for (const char* padding : {"LEGACY", "64"}) {
    SCOPED_TRACE(padding);
    auto pair = common::SocketPair();
    ASSERT_TRUE(pair);
    auto& [mine, server_conn] = *pair;
    Bytes c2s(32, 0x41), s2c(32, 0x42);
    std::string typed;
    std::jthread server([&] {
      auto settings = std::make_shared<const settings::Settings>(settings::generateDefaults());
      auto s = session::NewWithKeys(*server_conn, c2s, s2c, 0, settings);
      ASSERT_TRUE(s);
      auto& sess = **s;
      ASSERT_TRUE(server_conn->Write(std::string_view("SERVER_MODE:NIRV/2.0-PQ-HYBRID\n")));
      auto user = sess.ReadEncrypted(*server_conn);
      ASSERT_TRUE(user);
      EXPECT_EQ(Str(*user), "someone");
      ASSERT_TRUE(sess.ReadEncrypted(*server_conn));
      ASSERT_TRUE(sess.WriteEncrypted(*server_conn, "Authentication successful!\n"));
      auto proto = sess.ReadEncrypted(*server_conn);
      auto pad = sess.ReadEncrypted(*server_conn);
      ASSERT_TRUE(proto && pad);
      // The client's pq-only protocol option goes out as a PROTOCOL line carrying that value.
      EXPECT_EQ(Str(*proto), "PROTOCOL:pq-only");
      const int64_t size = Str(*pad) == "PADDING:64" ? 64 : 0;
      sess.SetPaddingSize(size);
      ASSERT_TRUE(sess.WriteEncrypted(*server_conn,
                                      "PROTOCOL_ACCEPTED:NIRV/2.0-PQ-ONLY\nPADDING_ACCEPTED:" +
                                          std::to_string(size) + "\nREADY_FOR_SHELL\n"));
      ASSERT_TRUE(sess.WriteStream(*server_conn, View("prompt> ")));
      uint8_t buf[4096];
      const auto read_until = [&](const std::string& end) {
        while (typed.find(end) == std::string::npos) {
          auto n = sess.ReadStream(*server_conn, buf);
          ASSERT_TRUE(n) << n.error().Text();
          typed.append(reinterpret_cast<char*>(buf), *n);
        }
      };
      read_until("echo hi\r");
      // The client types "exit" at the next prompt.
      ASSERT_TRUE(sess.WriteStream(*server_conn, View("echo hi\r\nhi\r\nprompt> ")));
      read_until("exit\r");
      ASSERT_TRUE(sess.WriteStream(*server_conn, View("exit\r\nGoodbye!\r\n")));
      sess.Close();
      server_conn->Close();
    });

    client::Channel channel(*mine, c2s, s2c);
    client::HandshakeOptions opts{"someone", "", "pq-only", padding};
    auto hs = client::Handshake(channel, opts);
    ASSERT_TRUE(hs) << hs.error().Text();
    // The greeting's mode and the accepted protocol differ here, so the handshake must report each
    // one from its own source.
    EXPECT_EQ(hs->server_mode, "NIRV/2.0-PQ-HYBRID");
    EXPECT_EQ(hs->protocol, "NIRV/2.0-PQ-ONLY");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto done = client::RunCommand(channel, "echo hi", fds[1]);
    ::close(fds[1]);
    server.join();
    ASSERT_TRUE(done) << done.error().Text();
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    // The relayed output is the server's stream byte for byte, including the prompts, the echoed
    // input and the goodbye after exit.
    EXPECT_EQ(out, "prompt> echo hi\r\nhi\r\nprompt> exit\r\nGoodbye!\r\n");
    EXPECT_EQ(typed, "echo hi\rexit\r");
  }
}

// The shells read a frame into 4096 bytes and drop what does not fit: a
// long write goes out in frames of at most 4096 data bytes, whatever the
// framing, and arrives whole.
TEST(ClientProtocol, LongWritesArriveWholeThroughAShellsBuffer) {
  // Both paddings carry a 10000-byte write, and the reader's 4096-byte buffer forces at least
  // three frames, for example 4096, 4096 and 1808 data bytes.
  for (int64_t padding : {int64_t{0}, int64_t{8192}}) {
    SCOPED_TRACE(padding);
    auto pair = common::SocketPair();
    ASSERT_TRUE(pair);
    auto& [mine, server_conn] = *pair;
    Bytes c2s(32, 0x41), s2c(32, 0x42);
    auto settings = std::make_shared<const settings::Settings>(settings::generateDefaults());
    auto s = session::NewWithKeys(*server_conn, c2s, s2c, 0, settings);
    ASSERT_TRUE(s);
    (*s)->SetPaddingSize(padding);
    client::Channel channel(*mine, c2s, s2c);
    channel.SetPadding(static_cast<size_t>(padding));
    std::string sent(10000, 'x');
    // A repeating a-to-z pattern makes a lost, doubled or reordered chunk show up in the
    // comparison.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
    std::string got;
    std::jthread reader([&] {
      uint8_t buf[4096];
      while (got.size() < sent.size()) {
        auto n = (*s)->ReadStream(*server_conn, buf);
        ASSERT_TRUE(n) << n.error().Text();
        got.append(reinterpret_cast<char*>(buf), *n);
      }
    });
    ASSERT_TRUE(channel.WriteData(View(sent)));
    reader.join();
    EXPECT_EQ(got, sent);
  }
}

TEST(ClientProtocol, EndOfStreamInsideFrameIsAnError) {
  Bytes key(32, 0x42);
  // Padding 0 selects legacy frames and 32 selects padded ones; the channel's padding setting
  // matches each.
  for (size_t padding : {size_t{0}, size_t{32}}) {
    auto pair = common::SocketPair();
    ASSERT_TRUE(pair);
    auto& [mine, server] = *pair;
    // One key serves both directions, so the channel can read the frames sealed with it here.
    client::Channel channel(*mine, key, key);
    channel.SetPadding(padding);
    auto whole = padding == 0 ? client::SealLegacyFrame(key, 1, View("whole"))
                              : client::SealPaddedFrame(key, 1, padding, View("whole"));
    auto cut = padding == 0 ? client::SealLegacyFrame(key, 2, View("cut"))
                            : client::SealPaddedFrame(key, 2, padding, View("cut"));
    ASSERT_TRUE(server->Write(*whole));
    // The second frame loses its last three bytes before the connection closes, so the stream ends
    // partway through a frame.
    ASSERT_TRUE(server->Write(std::span(*cut).first(cut->size() - 3)));
    server->Close();
    auto first = channel.ReadData();
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ(Str(*first), "whole");
    auto second = channel.ReadData();
    ASSERT_FALSE(second);
    // A cut frame must report an error other than kEndOfStream, which keeps it apart from a clean
    // end between frames.
    EXPECT_FALSE(second.error().Is(common::ErrorCode::kEndOfStream)) << second.error().Text();
  }
}

// Terminal mode with a pipe for input: keys go out as frames, the end of
// input half-closes the connection, and the session's output is relayed
// until the server ends it.
TEST(ClientProtocol, InteractiveRelaysBothWays) {
  auto pair = common::SocketPair();
  ASSERT_TRUE(pair);
  auto& [mine, server_conn] = *pair;
  Bytes key(32, 0x33);
  std::string received;
  // The server reads until the client's half-close arrives as kEndOfStream, then answers and
  // closes, so the client must keep relaying output after its own input has ended.
  std::jthread server([&] {
    auto s = session::NewWithKeys(
        *server_conn, key, key, 0,
        std::make_shared<const settings::Settings>(settings::generateDefaults()));
    ASSERT_TRUE(s);
    uint8_t buf[4096];
    for (;;) {
      auto n = (*s)->ReadStream(*server_conn, buf);
      if (!n) {
        EXPECT_EQ(n.error().Code(), common::ErrorCode::kEndOfStream) << n.error().Text();
        break;
      }
      received.append(reinterpret_cast<char*>(buf), *n);
    }
    ASSERT_TRUE((*s)->WriteStream(*server_conn, View("bye\r\n")));
    (*s)->Close();
  });
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // Closing the write end before RunInteractive starts makes the client see the end of its input
  // right after "ls\r".
  ASSERT_EQ(::write(in[1], "ls\r", 3), 3);
  ::close(in[1]);
  client::Channel channel(*mine, key, key);
  auto done = client::RunInteractive(channel, *mine, in[0], out[1]);
  server.join();
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_TRUE(done) << done.error().Text();
  char buf[64];
  ssize_t n = ::read(out[0], buf, sizeof buf);
  ::close(out[0]);
  // A negative read result is clamped to zero, so the comparison fails cleanly instead of building
  // a string from a bad length.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "bye\r\n");
  EXPECT_EQ(received, "ls\r");
}

// On a real terminal the shells' bare line feeds (help boxes, command output)
// must still start a new line, and the local prompt must not follow the
// remote one on the same line once the session has ended.
TEST(ClientProtocol, InteractiveTerminalKeepsNewlineTranslation) {
  int master = -1, slave = -1;
  // openpty provides a real terminal, whose slave end serves as both the client's input and its
  // output.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  auto pair = common::SocketPair();
  ASSERT_TRUE(pair);
  auto& [mine, server_conn] = *pair;
  Bytes key(32, 0x44);
  std::jthread server([&] {
    auto s = session::NewWithKeys(
        *server_conn, key, key, 0,
        std::make_shared<const settings::Settings>(settings::generateDefaults()));
    ASSERT_TRUE(s);
    // The output holds a bare line feed, a carriage return with line feed, and a prompt with no
    // line end.
    ASSERT_TRUE((*s)->WriteStream(*server_conn, View("a\nb\r\n$ ")));
    (*s)->Close();
  });
  client::Channel channel(*mine, key, key);
  auto done = client::RunInteractive(channel, *mine, slave, slave);
  server.join();
  ASSERT_TRUE(done) << done.error().Text();
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  // The local and output modes must be back to their earlier values once RunInteractive returns.
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  ::close(slave);
  std::string shown;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the slave side is closed and drained
    shown.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  // The terminal's output processing turns each line feed into a carriage return and line feed, so
  // "b\r\n" shows as "b\r\r\n"; the final "\r\r\n" is a carriage return and line feed that the
  // client writes after the remote prompt.
  EXPECT_EQ(shown, "a\r\nb\r\r\n$ \r\r\n");
}

// How a terminal session ends, from what the server sent before it closed:
// a session that showed no prompt had no shell, unless our own input had
// ended first (the server's close may then be its answer to that); one
// whose shell said goodbye ended normally; any other close is the server's
// (a stop or an idle time-out under a live shell).
TEST(ClientProtocol, InteractiveEndTellsASessionWithoutAPrompt) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // the server's, then its close
    bool input_ends;                  // our input ends before the server closes
    client::SessionEnd end;
  };
  // The cases cover plain and coloured prompts, the embedded shell's and bash's ways of ending,
  // and shell start failures; a goodbye that a later carriage return overwrites does not count as
  // an ended session.
  const Case cases[] = {
      {"welcome and prompt, then a server stop",
       {"Welcome, alice!\r\n\r\nalice@host:~$ "},
       false,
       client::SessionEnd::kClosedByServer},
      {"prompt, then output", {"$ ", "ls\r\nfile\r\n"}, false, client::SessionEnd::kClosedByServer},
      {"the typed exit echoed, then a server stop",
       {"$ ", "exit"},
       false,
       client::SessionEnd::kClosedByServer},
      {"an idle time-out",
       {"$ ", "\r\n🔒 Session terminated due to inactivity\r\n"},
       false,
       client::SessionEnd::kClosedByServer},
      {"the embedded shell's goodbye and last prompt",
       {"\x1b[1m alice \x1b[0m ~ $ ", "exit", "\r\n", "Goodbye!\r\n", "\x1b[1m alice \x1b[0m ~ $ "},
       false,
       client::SessionEnd::kEnded},
      {"Ctrl-D in the embedded shell",
       {"$ ", "\r\x1b[K\r\nGoodbye!\r\n$ "},
       false,
       client::SessionEnd::kEnded},
      {"bash's exit",
       {"[alice@host ~]$ ", "exit\r\n", "exit\r\n"},
       false,
       client::SessionEnd::kEnded},
      {"a prompt overwritten by a carriage return is no goodbye",
       {"$ ", "Goodbye!\rx\r\n"},
       false,
       client::SessionEnd::kClosedByServer},
      {"the bash bridge's start failure",
       {"Error setting up shell environment: open /none/bashrc-XXXXXX: no such file or "
        "directory\r\n"},
       false,
       client::SessionEnd::kBeforePrompt},
      {"welcome, then the bridge's spawn failure",
       {"Welcome to Korvane Server, alice!\r\n\r\n",
        "Error starting PTY: chdir /x: no such file or directory\r\n"},
       false,
       client::SessionEnd::kBeforePrompt},
      {"nothing at all", {}, false, client::SessionEnd::kBeforePrompt},
      {"colours and a wiped line only",
       {"\x1b[32m\r\x1b[K\r\n"},
       false,
       client::SessionEnd::kBeforePrompt},
      {"nothing, after our input ended", {}, true, client::SessionEnd::kEnded},
      {"a prompt, after our input ended", {"$ "}, true, client::SessionEnd::kEnded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = common::SocketPair();
    ASSERT_TRUE(pair);
    auto& [mine, server_conn] = *pair;
    Bytes key(32, 0x55);
    std::jthread server([&] {
      auto s = session::NewWithKeys(
          *server_conn, key, key, 0,
          std::make_shared<const settings::Settings>(settings::generateDefaults()));
      ASSERT_TRUE(s);
      // Draining the stream first means the server writes only after our end of input has reached
      // it, which fixes the order that the case describes.
      if (c.input_ends) {
        // The end of our input reaches the server as the end of its stream.
        uint8_t buf[64];
        while ((*s)->ReadStream(*server_conn, buf)) {
        }
      }
      for (const std::string& w : c.writes) ASSERT_TRUE((*s)->WriteStream(*server_conn, View(w)));
      (*s)->Close();
    });
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    // When the input ends, its write end is closed before the client starts; otherwise it stays
    // open until the server has finished.
    if (c.input_ends) ::close(in[1]);
    client::Channel channel(*mine, key, key);
    auto done = client::RunInteractive(channel, *mine, in[0], out[1]);
    server.join();
    ::close(in[0]);
    if (!c.input_ends) ::close(in[1]);
    ::close(out[1]);
    std::string shown;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) shown.append(buf, n);
    ::close(out[0]);
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_EQ(*done, c.end);
    std::string sent;
    // On a pipe the shown text must equal the concatenated writes: unlike the terminal case, no
    // line end is added after the session.
    for (const std::string& w : c.writes) sent += w;
    EXPECT_EQ(shown, sent);  // relayed as sent, whatever the verdict
  }
}

// Words may be separated by any run of spaces, tabs or newlines, leading and trailing ones
// included; eight words and an empty string are rejected.
TEST(ClientDerive, MnemonicMustBeNineWords) {
  EXPECT_TRUE(client::SplitMnemonic(" a b\tc d e f g h i\n"));
  EXPECT_FALSE(client::SplitMnemonic("a b c d e f g h"));
  EXPECT_FALSE(client::SplitMnemonic(""));
}

}  // namespace
