/*
 * Tests the server's encrypted stream layer against the client counterpart over a connected socket
 * pair. The cases cover known-answer frames in legacy and padded form, stream counters that carry
 * on from handshake records, splitting and truncation, bad frames, end of stream, deadlines,
 * concurrent writers, rekey thresholds and the byte-counting wrapper. Most tests use the
 * SessionPair fixture: the server seals under key_a_ and the client under key_b_. Records and
 * stream frames share one counter per direction, so the order of writes in a test decides which
 * counter seals each frame.
 */
#include <chrono>
#include <cstring>
#include <thread>

#include "session/byte_counting_session.h"
#include "session/wire.h"
#include "tests/session/fixture.h"

namespace session_test {
namespace {

using client::View;

// The four client records and two server replies of a handshake.
void Handshake(SessionPair& t, common::Conn& server, session::EncryptedSession& s,
               client::Channel& c) {
  // The four client records take the client's counters 1 to 4 and the two replies take the
  // server's counters 1 and 2. The frames that follow are sealed under 3 outbound and 5 inbound.
  ASSERT_TRUE(c.WriteRecords({"user", "password", "PROTOCOL:hybrid", "PADDING:0"}));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(s.ReadEncrypted(server));
  ASSERT_TRUE(s.WriteEncrypted(server, "Authentication successful!\n"));
  ASSERT_TRUE(s.WriteEncrypted(server, "reply"));
  ASSERT_TRUE(c.ReadRecord());
  ASSERT_TRUE(c.ReadRecord());
  (void)t;
}

TEST_F(SessionPair, LegacyFrameMatchesKnownAnswer) {
  auto v = Vectors();
  ASSERT_TRUE(session_->WriteEncrypted(*server_conn_, "a"));
  ASSERT_TRUE(session_->WriteEncrypted(*server_conn_, "b"));
  // Reading past both records leaves the frame as the next bytes on the wire.
  ReadRaw(29 + 29);  // two records of one byte each
  auto n = session_->WriteStream(*server_conn_, View("hi"));
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2u);
  // The frame is sealed under counter 3 and takes 20 bytes: a two-byte length, then 2 data bytes
  // plus a 16-byte tag.
  EXPECT_EQ(crypto::HexEncode(ReadRaw(20)), v.at("legacy_a_ctr3_hi").get<std::string>());
}

TEST_F(SessionPair, OpensKnownClientFrames) {
  auto v = Vectors();
  // The known record uses read sequence 1, so the frame that follows opens under counter 2.
  ASSERT_TRUE(client_conn_->Write(Hex(v, "record_b_seq1_alice")));
  ASSERT_TRUE(session_->ReadEncrypted(*server_conn_));
  ASSERT_TRUE(client_conn_->Write(Hex(v, "legacy_b_ctr2_hello")));
  uint8_t buf[64];
  auto n = session_->ReadStream(*server_conn_, buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hello");
}

TEST_F(SessionPair, OpensKnownPaddedFrame) {
  auto v = Vectors();
  ASSERT_TRUE(client_conn_->Write(Hex(v, "record_b_seq1_alice")));
  ASSERT_TRUE(session_->ReadEncrypted(*server_conn_));
  // Padding changes after the record, so only the stream frame uses padded framing.
  session_->SetPaddingSize(32);
  ASSERT_TRUE(client_conn_->Write(Hex(v, "padded_b_ctr2_p32_abc")));
  uint8_t buf[64];
  auto n = session_->ReadStream(*server_conn_, buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "abc");
}

TEST_F(SessionPair, FrameCountersContinueFromRecords) {
  Handshake(*this, *server_conn_, *session_, *client_);
  auto w = session_->WriteStream(*server_conn_, View("out"));
  ASSERT_TRUE(w) << w.error().Text();
  auto got = client_->ReadData();  // the client opens it under counter 3
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Str(*got), "out");
  EXPECT_EQ(client_->ReceivedNumber(), 3u);

  ASSERT_TRUE(client_->WriteData(View("in")));  // sealed under counter 5
  EXPECT_EQ(client_->SentNumber(), 5u);
  uint8_t buf[16];
  auto n = session_->ReadStream(*server_conn_, buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "in");
  // Four records and one frame bring the read counter to 5.
  EXPECT_EQ(session_->ReadSeq(), 5u);
}

TEST_F(SessionPair, LegacyWireSizes) {
  // An empty write returns 0 and sends nothing, so the five-byte frame is first on the wire and
  // still opens under counter 1.
  ASSERT_EQ(*session_->WriteStream(*server_conn_, {}), 0u);
  ASSERT_EQ(*session_->WriteStream(*server_conn_, View("12345")), 5u);
  // 0x0015 = 21: five data bytes plus the 16-byte tag.
  EXPECT_EQ(crypto::HexEncode(ReadRaw(2)), "0015");
  auto opened = client::OpenLegacySealed(key_a_, 1, ReadRaw(21));
  ASSERT_TRUE(opened);
  EXPECT_EQ(Str(*opened), "12345");
}

// kMaxLegacyFrameData + 10 bytes go out as one full frame and one 10-byte frame, and the write
// reports the whole length.
TEST_F(SessionPair, LegacyWriteLongerThanOneFrameIsSplit) {
  std::vector<uint8_t> big(session::kMaxLegacyFrameData + 10, 'z');
  common::Result<size_t> sent = 0;
  // The write runs on its own thread while the test thread reads both frames.
  std::jthread writer([&] { sent = session_->WriteStream(*server_conn_, big); });
  auto first = client_->ReadData();
  auto second = client_->ReadData();
  writer.join();
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, big.size());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), session::kMaxLegacyFrameData);
  EXPECT_EQ(second->size(), 10u);
}

// A 10-byte frame read into a 4-byte buffer returns 4, and the other 6 bytes are dropped. The next
// read returns the whole next frame, not the rest of this one.
TEST_F(SessionPair, LegacyReadTruncatesToBufferAndGoesOn) {
  ASSERT_TRUE(client_->WriteData(View("0123456789")));
  ASSERT_TRUE(client_->WriteData(View("next")));
  uint8_t small[4];
  EXPECT_EQ(*session_->ReadStream(*server_conn_, small), 4u);
  uint8_t buf[16];
  auto n = session_->ReadStream(*server_conn_, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "next");
}

// Every padded frame takes P + 16 bytes. Payloads of 0, 1 and P - 2 (30 for P = 32) cover empty,
// one byte and the largest that fits.
TEST_F(SessionPair, PaddedFramesCarryZeroToPMinusTwoBytes) {
  constexpr size_t kP = 32;
  session_->SetPaddingSize(kP);
  client_->SetPadding(kP);
  uint64_t counter = 0;
  for (size_t len : {size_t{0}, size_t{1}, kP - 2}) {
    std::vector<uint8_t> data(len, 'q');
    auto frame = client::SealPaddedFrame(key_b_, ++counter, kP, data);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), kP + 16);
    ASSERT_TRUE(client_conn_->Write(*frame));
    uint8_t buf[64];
    auto n = session_->ReadStream(*server_conn_, buf);
    ASSERT_TRUE(n) << len << ": " << n.error().Text();
    EXPECT_EQ(*n, len);
  }

  // Server side: P - 2 bytes fit one frame of P + 16 bytes, one more needs two.
  ASSERT_EQ(*session_->WriteStream(*server_conn_, std::vector<uint8_t>(kP - 2, 'a')), kP - 2);
  auto one = client_->ReadData();
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(one->size(), kP - 2);
  ASSERT_EQ(*session_->WriteStream(*server_conn_, std::vector<uint8_t>(kP - 1, 'b')), kP - 1);
  // 31 bytes go out as a frame of 30 and a frame of 1.
  EXPECT_EQ(client_->ReadData()->size(), kP - 2);
  EXPECT_EQ(client_->ReadData()->size(), 1u);
}

TEST_F(SessionPair, PaddedCountBeyondFrameIsRefused) {
  constexpr size_t kP = 16;
  session_->SetPaddingSize(kP);
  std::vector<uint8_t> plain(kP, 0);
  // The first two plaintext bytes are the count, here 0 and 15. A 16-byte frame holds at most 14.
  plain[1] = kP - 1;  // count P - 1
  // This is the nonce the server expects for its first frame, so decryption succeeds and only the
  // count check fails.
  uint8_t nonce[12] = {0, 0, 0, 0, 1};
  auto sealed = crypto::ChaCha20Poly1305Seal(key_b_, nonce, plain, {});
  ASSERT_TRUE(client_conn_->Write(*sealed));
  uint8_t buf[32];
  auto r = session_->ReadStream(*server_conn_, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid payload length: 15");
}

TEST_F(SessionPair, BadFrameUsesUpItsCounter) {
  auto bad = client::SealLegacyFrame(key_b_, 1, View("bad"));
  // The last sealed byte lies in the Poly1305 tag, so authentication fails.
  bad->back() ^= 0x80;
  auto good = client::SealLegacyFrame(key_b_, 2, View("good"));
  ASSERT_TRUE(client_conn_->Write(*bad));
  ASSERT_TRUE(client_conn_->Write(*good));
  uint8_t buf[16];
  auto r = session_->ReadStream(*server_conn_, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "decryption failed: decryption failed");
  // The failed frame still used up counter 1, so the frame sealed under 2 opens.
  auto n = session_->ReadStream(*server_conn_, buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "good");
}

TEST_F(SessionPair, EndOfStreamBetweenAndInsideFrames) {
  struct Case {
    const char* name;
    int64_t padding;
    size_t cut;        // bytes of the second frame sent before closing; 0 = none
    const char* want;  // expected error text; nullptr = plain end of stream
  };
  const Case cases[] = {
      {"legacy between", 0, 0, nullptr},
      {"legacy inside length", 0, 1, nullptr},
      {"legacy inside sealed", 0, 5, "failed to read ciphertext: unexpected EOF"},
      {"padded between", 32, 0, nullptr},
      {"padded inside", 32, 20, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh fixture, so connections and counters start over and the second frame
    // is sealed under 2.
    Build(DefaultSettings());
    session_->SetPaddingSize(c.padding);
    client_->SetPadding(static_cast<size_t>(c.padding));
    ASSERT_TRUE(client_->WriteData(View("one")));
    auto second = c.padding == 0 ? client::SealLegacyFrame(key_b_, 2, View("two"))
                                 : client::SealPaddedFrame(key_b_, 2, 32, View("two"));
    ASSERT_TRUE(client_conn_->Write(std::span(*second).first(c.cut)));
    ASSERT_TRUE(client_conn_->CloseWrite());
    uint8_t buf[64];
    // The first frame, "one", still reads whole before the cut frame.
    ASSERT_EQ(*session_->ReadStream(*server_conn_, buf), 3u);
    auto r = session_->ReadStream(*server_conn_, buf);
    ASSERT_FALSE(r);
    if (c.want == nullptr) {
      // The connection's own end-of-stream error, unwrapped.
      EXPECT_EQ(r.error().Code(), common::ErrorCode::kEndOfStream) << r.error().Text();
      EXPECT_EQ(r.error().Cause(), nullptr) << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.want);
      EXPECT_FALSE(r.error().Is(common::ErrorCode::kEndOfStream));
    }
  }
}

TEST_F(SessionPair, DeadlineKeepsPartialFrame) {
  auto frame = client::SealLegacyFrame(key_b_, 1, View("whole"));
  // Seven bytes cover the length prefix and part of the sealed bytes.
  ASSERT_TRUE(client_conn_->Write(std::span(*frame).first(7)));
  server_conn_->SetReadTimeout(std::chrono::milliseconds(20));
  uint8_t buf[16];
  auto r = session_->ReadStream(*server_conn_, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), common::ErrorCode::kTimeout);
  // The timed-out read kept its partial frame and did not use up counter 1. Once the rest arrives,
  // the frame opens whole.
  server_conn_->ClearReadDeadline();
  ASSERT_TRUE(client_conn_->Write(std::span(*frame).subspan(7)));
  auto n = session_->ReadStream(*server_conn_, buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "whole");
}

TEST_F(SessionPair, StreamRefusesPaddingOutsideBounds) {
  struct Case {
    int64_t size;
    bool ok;
  };
  // 0 selects legacy framing and 16 to 65536 are padded sizes; 3, 15, 65537 and negative values
  // are refused.
  for (Case c : {Case{0, true}, Case{16, true}, Case{1000, true}, Case{65536, true}, Case{3, false},
                 Case{15, false}, Case{65537, false}, Case{-16, false}}) {
    EXPECT_EQ(session::IsValidPaddingSize(c.size), c.ok) << c.size;
  }
  // SetPaddingSize accepts 15, and the check runs again on each read and write.
  session_->SetPaddingSize(15);
  auto w = session_->WriteStream(*server_conn_, View("x"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "invalid padding size: 15");
  uint8_t buf[4];
  auto r = session_->ReadStream(*server_conn_, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid padding size: 15");
}

// Three writers share one session; every frame must reach the peer whole and
// in counter order, or the peer could not open it.
void ConcurrentWriters(SessionPair& t, size_t padding, std::shared_ptr<session::EncryptedSession> s,
                       common::Conn& server, client::Channel& c) {
  constexpr int kThreads = 3;
  constexpr int kFrames = 1000;
  s->SetPaddingSize(static_cast<int64_t>(padding));
  c.SetPadding(padding);
  std::vector<std::jthread> writers;
  for (int w = 0; w < kThreads; ++w) {
    // Each message is tagged "writer:index" so the reader can check each writer's order.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kFrames; ++i) {
        char msg[32];
        int len = std::snprintf(msg, sizeof msg, "%d:%d", w, i);
        auto r = s->WriteStream(
            server, std::span(reinterpret_cast<const uint8_t*>(msg), static_cast<size_t>(len)));
        if (!r) ADD_FAILURE() << r.error().Text();
      }
    });
  }
  // next[w] expects writer w's own sequence, and any interleaving between writers is allowed.
  int next[kThreads] = {};
  for (int i = 0; i < kThreads * kFrames; ++i) {
    auto got = c.ReadData();
    ASSERT_TRUE(got) << "frame " << i << ": " << got.error().Text();
    int w = -1, n = -1;
    ASSERT_EQ(std::sscanf(Str(*got).c_str(), "%d:%d", &w, &n), 2);
    ASSERT_TRUE(w >= 0 && w < kThreads);
    EXPECT_EQ(n, next[w]++);
  }
  // Clearing joins the jthreads, so all 3000 writes have returned before WriteSeq is checked.
  writers.clear();
  EXPECT_EQ(s->WriteSeq(), static_cast<uint64_t>(kThreads * kFrames));
  (void)t;
}

TEST_F(SessionPair, ConcurrentWritersLegacy) {
  ConcurrentWriters(*this, 0, session_, *server_conn_, *client_);
}

TEST_F(SessionPair, ConcurrentWritersPadded) {
  ConcurrentWriters(*this, 64, session_, *server_conn_, *client_);
}

TEST(RekeyBookkeeping, ThresholdsAndSwitch) {
  struct Case {
    const char* name;
    bool enabled;
    uint64_t messages;
    int64_t seconds;
    bool before, after;  // answers before and after three transfers
  };
  // A three-message threshold is crossed by three writes, and a disabled switch never asks. A
  // zero-second time threshold is met as soon as the session exists.
  const Case cases[] = {
      {"messages", true, 3, 3600, false, true},
      {"disabled", false, 3, 0, false, false},
      {"time", true, 100000, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings::generateDefaults();
    s.session_rekey.enabled = c.enabled;
    s.session_rekey.messages_threshold = c.messages;
    s.session_rekey.time_threshold_seconds = c.seconds;
    auto pair = common::SocketPair();
    // The same 32-byte key serves both directions.
    std::vector<uint8_t> key(32, 7);
    auto sess = session::NewWithKeys(*pair->first, key, key, 0,
                                     std::make_shared<const settings::Settings>(s));
    ASSERT_TRUE(sess);
    EXPECT_EQ((*sess)->shouldRekey(), c.before);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*sess)->WriteStream(*pair->first, View("abcd")));
    EXPECT_EQ((*sess)->shouldRekey(), c.after);
    EXPECT_EQ((*sess)->MessagesSinceRekey(), 3u);
    // Bytes count plaintext payload: 3 × 4 = 12.
    EXPECT_EQ((*sess)->BytesSinceRekey(), 12u);
  }
}

TEST_F(SessionPair, ByteCountingCountsOnlySuccess) {
  session_->SetProtocolMode("NIRV/2.0-PQ-ONLY");
  std::atomic<uint64_t> in{0}, out{0};
  // The wrapper forwards to session_ and adds payload bytes to in and out.
  auto counting = session::NewByteCountingSession(session_, in, out);
  session::StreamSession& stream = *counting;
  EXPECT_EQ(stream.ProtocolMode(), "NIRV/2.0-PQ-ONLY");
  EXPECT_EQ(counting->GetProtocolMode(), "NIRV/2.0-PQ-ONLY");

  ASSERT_TRUE(stream.WriteStream(*server_conn_, View("hello")));
  ASSERT_TRUE(client_->ReadData());
  ASSERT_TRUE(client_->WriteData(View("abc")));
  uint8_t buf[16];
  ASSERT_TRUE(stream.ReadStream(*server_conn_, buf));
  // out holds the 5 bytes of "hello" and in the 3 bytes of "abc".
  EXPECT_EQ(out.load(), 5u);
  EXPECT_EQ(in.load(), 3u);

  // Counter 99 is not the server's next read counter (2), so the read fails.
  auto bad = client::SealLegacyFrame(key_b_, 99, View("nope"));
  ASSERT_TRUE(client_conn_->Write(*bad));
  EXPECT_FALSE(stream.ReadStream(*server_conn_, buf));
  session_->Close();
  EXPECT_FALSE(stream.WriteStream(*server_conn_, View("late")));
  EXPECT_EQ(out.load(), 5u);
  // Neither the failed read nor the write after Close changed the tallies.
  EXPECT_EQ(in.load(), 3u);
}

}  // namespace
}  // namespace session_test
