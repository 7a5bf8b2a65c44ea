// Many frames in one socket write and one read, both directions and both
// frame kinds: the bytes arrive exactly, the legacy wire form matches frames
// sealed by an independent script (tests/data/session/gen_vectors.py).
#include <string>
#include <vector>

#include "tests/session/fixture.h"

namespace session_test {
namespace {

// The script's BATCH: 140000 bytes, i * 7 + 3 modulo 256.
std::vector<uint8_t> BatchData() {
  std::vector<uint8_t> d(140000);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>((i * 7 + 3) & 0xff);
  return d;
}

std::string Sha256Hex(const std::vector<uint8_t>& b) {
  auto h = crypto::Sha256(b);
  return crypto::HexEncode(h);
}

// The pieces of one batch, joined.
std::vector<uint8_t> Joined(const std::vector<client::ByteView>& pieces) {
  std::vector<uint8_t> out;
  for (auto p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> ReadRawFrom(common::Conn& conn, size_t n) {
  std::vector<uint8_t> out(n);
  EXPECT_TRUE(conn.ReadFull(out).has_value());
  return out;
}

TEST_F(SessionPair, LegacyBatchWireMatchesKnownAnswerBothWays) {
  auto v = Vectors();
  const size_t wire = v.at("batch_wire_length").get<size_t>();
  const auto data = BatchData();
  // Server to client: one WriteStream call, three full frames and a short one.
  auto n = session_->WriteStream(*server_conn_, data);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, data.size());
  EXPECT_EQ(Sha256Hex(ReadRaw(wire)), v.at("batch_a_ctr1_sha256").get<std::string>());
  // Client to server: one WriteData call, in frames of at most 4096 data
  // bytes (what a shell reads at once).
  ASSERT_TRUE(client_->WriteData(data));
  EXPECT_EQ(Sha256Hex(ReadRawFrom(*server_conn_, v.at("batch_client_wire_length").get<size_t>())),
            v.at("batch_b_client_ctr1_sha256").get<std::string>());
}

class BatchRoundTrip : public SessionPair, public ::testing::WithParamInterface<size_t> {};

TEST_P(BatchRoundTrip, AllFramesOfOneWriteComeBackFromOneRead) {
  const size_t padding = GetParam();
  session_->SetPaddingSize(static_cast<int64_t>(padding));
  client_->SetPadding(padding);
  const auto data = BatchData();
  // Legacy: 4 frames; padding 1024: 137 frames. Either way the whole write
  // fits in the socket buffer, so one read can take all of it.
  const std::vector<uint8_t> sent(data.begin(), data.begin() + (padding == 0 ? 140000 : 50000));
  auto n = session_->WriteStream(*server_conn_, sent);
  ASSERT_TRUE(n) << n.error().Text();
  ASSERT_EQ(*n, sent.size());
  std::vector<client::ByteView> got;
  auto s = client_->ReadBatch(got);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(Joined(got), sent);
  EXPECT_EQ(client_->ReceivedNumber(), session_->WriteSeq());

  // The other way: one WriteData call, one frame per ReadStream.
  ASSERT_TRUE(client_->WriteData(sent));
  std::vector<uint8_t> back;
  std::vector<uint8_t> buf(65536);
  while (back.size() < sent.size()) {
    auto r = session_->ReadStream(*server_conn_, buf);
    ASSERT_TRUE(r) << r.error().Text();
    back.insert(back.end(), buf.begin(), buf.begin() + static_cast<long>(*r));
  }
  EXPECT_EQ(back, sent);
  // Keys typed one by one stay one frame each, even when they share a read.
  for (char key : std::string("exit"))
    ASSERT_TRUE(client_->WriteData(client::View(std::string(1, key))));
  for (char key : std::string("exit")) {
    auto r = session_->ReadStream(*server_conn_, buf);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *r), std::string(1, key));
  }
}

TEST_P(BatchRoundTrip, ForgedFrameInBatchStopsAfterTheGoodOnes) {
  const size_t padding = GetParam();
  session_->SetPaddingSize(static_cast<int64_t>(padding));
  client_->SetPadding(padding);
  ASSERT_TRUE(session_->WriteStream(*server_conn_, client::View("good")));
  // A frame sealed under the right counter but with the wrong key.
  auto forged = padding == 0 ? client::SealLegacyFrame(key_b_, 2, client::View("bad"))
                             : client::SealPaddedFrame(key_b_, 2, padding, client::View("bad"));
  ASSERT_TRUE(forged);
  ASSERT_TRUE(server_conn_->Write(*forged));
  ASSERT_TRUE(session_->WriteStream(*server_conn_, client::View("after")));
  std::vector<client::ByteView> batch;
  std::string seen;
  common::Status s;
  auto take = [&] {
    auto b = Joined(batch);
    seen.append(b.begin(), b.end());
  };
  while ((s = client_->ReadBatch(batch))) take();
  take();
  EXPECT_EQ(seen, "good");
  EXPECT_NE(s.error().Code(), common::ErrorCode::kEndOfStream);
}

INSTANTIATE_TEST_SUITE_P(Framing, BatchRoundTrip, ::testing::Values(size_t{0}, size_t{1024}));

}  // namespace
}  // namespace session_test
