#include <thread>

#include "session/wire.h"
#include "tests/session/fixture.h"

namespace session_test {
namespace {

using client::View;

TEST_F(SessionPair, ServerRecordMatchesKnownAnswer) {
  auto v = Vectors();
  ASSERT_TRUE(session_->WriteEncrypted(*server_conn_, "hi"));
  EXPECT_EQ(crypto::HexEncode(ReadRaw(30)), v.at("record_a_seq1_hi").get<std::string>());
}

TEST_F(SessionPair, ServerNumbersRecordsFromOne) {
  ASSERT_TRUE(session_->WriteEncrypted(*server_conn_, "first"));
  ASSERT_TRUE(session_->WriteEncrypted(*server_conn_, "second"));
  auto first = client_->ReadRecord();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(client_->ReceivedNumber(), 1u);
  auto second = client_->ReadRecord();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(Str(*second), "second");
  EXPECT_EQ(client_->ReceivedNumber(), 2u);
  EXPECT_EQ(session_->WriteSeq(), 2u);
}

TEST_F(SessionPair, OpensKnownClientRecord) {
  auto v = Vectors();
  ASSERT_TRUE(client_conn_->Write(Hex(v, "record_b_seq1_alice")));
  auto msg = session_->ReadEncrypted(*server_conn_);
  ASSERT_TRUE(msg) << msg.error().Text();
  EXPECT_EQ(Str(*msg), "alice");
  EXPECT_EQ(session_->ReadSeq(), 1u);
}

TEST_F(SessionPair, GapsAcceptedReplaysRefused) {
  for (uint64_t n : {1, 10}) {
    auto rec = client::SealRecord(key_b_, n, View("m"));
    ASSERT_TRUE(client_conn_->Write(*rec));
    ASSERT_TRUE(session_->ReadEncrypted(*server_conn_)) << n;
  }
  auto old = client::SealRecord(key_b_, 5, View("m"));
  ASSERT_TRUE(client_conn_->Write(*old));
  auto refused = session_->ReadEncrypted(*server_conn_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "replay attack detected: got 5, expected > 10");
  EXPECT_EQ(session_->ReadSeq(), 10u);
}

TEST_F(SessionPair, BadTagThenGoodRecordWithSameNumber) {
  auto good = client::SealRecord(key_b_, 1, View("user"));
  auto bad = *good;
  bad.back() ^= 0x01;
  ASSERT_TRUE(client_conn_->Write(bad));
  auto refused = session_->ReadEncrypted(*server_conn_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "decryption failed (seq=1): chacha20poly1305: message authentication failed");
  EXPECT_EQ(session_->ReadSeq(), 0u);
  ASSERT_TRUE(client_conn_->Write(*good));
  auto msg = session_->ReadEncrypted(*server_conn_);
  ASSERT_TRUE(msg) << msg.error().Text();
  EXPECT_EQ(Str(*msg), "user");
}

TEST_F(SessionPair, LengthBounds) {
  struct Case {
    uint32_t length;
    const char* want;
  };
  const Case cases[] = {
      {7, "invalid payload length: 7 bytes"},
      {1048577, "invalid payload length: 1048577 bytes"},
      {0, "invalid payload length: 0 bytes"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> header;
    session::PutU32(header, c.length);
    ASSERT_TRUE(client_conn_->Write(header));
    auto r = session_->ReadEncrypted(*server_conn_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // Only the length was taken: the next record on the wire still reads.
  auto rec = client::SealRecord(key_b_, 1, View("next"));
  ASSERT_TRUE(client_conn_->Write(*rec));
  auto msg = session_->ReadEncrypted(*server_conn_);
  ASSERT_TRUE(msg) << msg.error().Text();
  EXPECT_EQ(Str(*msg), "next");

  // A record of the number alone passes the bound and fails in the cipher.
  std::vector<uint8_t> bare;
  session::PutU32(bare, 8);
  session::PutU64(bare, 2);
  ASSERT_TRUE(client_conn_->Write(bare));
  auto r = session_->ReadEncrypted(*server_conn_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "decryption failed (seq=2): chacha20poly1305: message authentication failed");
}

TEST_F(SessionPair, DecryptRefusesShortBody) {
  const uint8_t body[7] = {};
  auto r = session_->Decrypt(body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "encrypted data too short: got 7 bytes, need at least 8");
}

TEST_F(SessionPair, EmptyWriteSendsOneSpace) {
  ASSERT_TRUE(session_->WriteEncrypted(*server_conn_, ""));
  auto raw = ReadRaw(4);
  EXPECT_EQ(crypto::HexEncode(raw), "00000019");  // L = 8 + 1 + 16
  auto body = ReadRaw(25);
  uint64_t number = 0;
  auto msg = client::OpenRecordBody(key_a_, body, &number);
  ASSERT_TRUE(msg) << msg.error().Text();
  EXPECT_EQ(Str(*msg), " ");
  EXPECT_EQ(number, 1u);
}

TEST(NewWithKeys, RefusesBadKeysAndPadding) {
  auto pair = common::SocketPair();
  ASSERT_TRUE(pair);
  std::vector<uint8_t> good(32, 1), short_key(31, 1);
  auto s = DefaultSettings();
  auto c = session::NewWithKeys(*pair->first, short_key, good, 0, s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "failed to create client AEAD: chacha20poly1305: bad key length");
  auto v = session::NewWithKeys(*pair->first, good, short_key, 0, s);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "failed to create server AEAD: chacha20poly1305: bad key length");
  auto p = session::NewWithKeys(*pair->first, good, good, 8, s);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "invalid padding size: 8");
  auto ok = session::NewWithKeys(*pair->first, good, good, 0, s);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->GetProtocolMode(), s->encryption.protocol_version);
}

TEST_F(SessionPair, CloseWakesBlockedReadAndWipesKeys) {
  common::Result<size_t> got = 0;
  std::jthread reader([&] {
    uint8_t buf[64];
    got = session_->ReadStream(*server_conn_, buf);
  });
  // The reader may or may not be blocked yet; either way Close ends it.
  session_->Close();
  reader.join();
  EXPECT_FALSE(got);
  EXPECT_TRUE(session_->IsClosed());

  auto w = session_->WriteStream(*server_conn_, View("x"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "encryption failed: chacha20poly1305: bad key length");
  auto rec = session_->Encrypt(View("x"));
  ASSERT_FALSE(rec);
  session_->Close();  // a second Close is harmless
  EXPECT_TRUE(session_->IsClosed());
}

}  // namespace
}  // namespace session_test
