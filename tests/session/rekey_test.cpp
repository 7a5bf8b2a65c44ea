// The rekey exchange: message codecs, the key schedule against the
// independent golden vectors (tools/golden/rekey_golden.py), and whole
// exchanges between the server's session and the client's counterpart.
#include "session/rekey.h"

#include <future>
#include <set>
#include <thread>

#include "core/constants.h"
#include "crypto/kyber.h"
#include "tests/session/fixture.h"
#include "tools/client/rekey.h"

namespace session_test {
namespace {

using client::View;

// A missing file gives an empty string, and nlohmann::json::parse throws on it, which fails the
// calling test.
nlohmann::json RekeyVectors() {
  std::ifstream in(std::string(NIRV_TEST_DATA_DIR) + "/session/rekey_vectors.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

std::string HexOf(std::span<const uint8_t> b) { return crypto::HexEncode(b); }

// The server and client schedules must each reproduce the generator's outputs from the same X25519
// secret, Kyber secret and salt, so the two sides also agree with each other.
TEST(RekeySchedule, MatchesGoldenVectors) {
  const auto v = RekeyVectors();
  EXPECT_EQ(HexOf(crypto::AsBytes(core::kRekeyRecordLabel)),
            v.at("record_label_hex").get<std::string>());
  EXPECT_EQ(HexOf(crypto::AsBytes(core::kRekeyStreamLabel)),
            v.at("stream_label_hex").get<std::string>());
  // Pinning the count keeps an emptied or cut-down vector file from passing with no iterations.
  ASSERT_EQ(v.at("cases").size(), 2u);
  for (const auto& c : v.at("cases")) {
    const auto x = Hex(c, "x25519_secret"), k = Hex(c, "kyber_secret"), salt = Hex(c, "salt");
    auto server = session::DeriveRekeyKeys(x, k, salt);
    ASSERT_TRUE(server) << server.error().Text();
    EXPECT_EQ(HexOf(server->input_secret), c.at("input_secret").get<std::string>());
    EXPECT_EQ(HexOf(server->client_to_server_record), c.at("c2s_record").get<std::string>());
    EXPECT_EQ(HexOf(server->server_to_client_record), c.at("s2c_record").get<std::string>());
    EXPECT_EQ(HexOf(server->server_to_client_stream), c.at("s2c_stream").get<std::string>());
    EXPECT_EQ(HexOf(server->client_to_server_stream), c.at("c2s_stream").get<std::string>());

    auto client = client::DeriveRekeyedKeys(x, k, salt);
    ASSERT_TRUE(client) << client.error().Text();
    // The client's next_salt must equal the server's input secret: the secret of one exchange
    // salts the next, and the second exchange in RekeyExchange depends on this.
    EXPECT_EQ(HexOf(client->next_salt), c.at("input_secret").get<std::string>());
    EXPECT_EQ(HexOf(client->c2s_record), c.at("c2s_record").get<std::string>());
    EXPECT_EQ(HexOf(client->s2c_record), c.at("s2c_record").get<std::string>());
    EXPECT_EQ(HexOf(client->s2c_stream), c.at("s2c_stream").get<std::string>());
    EXPECT_EQ(HexOf(client->c2s_stream), c.at("c2s_stream").get<std::string>());
  }
}

// Lays out a key message: one type byte, 32 bytes of 0xaa for the X25519 key, a big-endian
// two-byte length, then `present` bytes of 0x55. KeyMessage(1, 1568, 1567) is 1 + 32 + 2 + 1567 =
// 1602 bytes, one short of what it announces.
std::vector<uint8_t> KeyMessage(uint8_t type, size_t announced, size_t present) {
  std::vector<uint8_t> m{type};
  m.resize(33, 0xaa);
  m.push_back(static_cast<uint8_t>(announced >> 8));
  m.push_back(static_cast<uint8_t>(announced));
  m.resize(m.size() + present, 0x55);
  return m;
}

TEST(RekeyMessages, ParseErrors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    const char* want;
  };
  // Thirty-four bytes is one short of the 35-byte header (type, key, length), so it fails before
  // the type is checked. The type-2 case is complete, so only its type is wrong.
  const Case request_cases[] = {
      {"empty request", {}, "rekey request too short"},
      {"short request", std::vector<uint8_t>(34, 1), "rekey request too short"},
      {"wrong request type", KeyMessage(2, 4, 4), "unexpected rekey message type: 2"},
      {"missing Kyber key", KeyMessage(1, 1568, 1567), "rekey request missing Kyber key"},
  };
  for (const auto& c : request_cases) {
    auto got = session::ParseRekeyRequest(c.message);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
  // Nine bytes announced and eight present: the response parser makes the same length check as the
  // request parser.
  auto response = session::ParseRekeyResponse(KeyMessage(2, 9, 8));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Text(), "rekey response missing Kyber key");

  // A ciphertext message is one type byte and the ciphertext. {1, 2, 3} is long enough but starts
  // with 1, not 3.
  const Case ciphertext_cases[] = {
      {"empty ciphertext message", {}, "ciphertext message too short"},
      {"wrong ciphertext type", {1, 2, 3}, "unexpected message type: 1"},
  };
  for (const auto& c : ciphertext_cases) {
    auto got = session::ParseRekeyCiphertext(c.message);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
}

TEST(RekeyMessages, LayoutsRoundTrip) {
  std::array<uint8_t, 32> x{};
  x.fill(0x11);
  const std::vector<uint8_t> kyber(crypto::kKyber1024PublicKeySize, 0x22);
  const auto request = session::EncodeRekeyRequest(x, kyber);
  // 1 + 32 + 2 + 1568 = 1603 bytes, with the length field at offsets 33 and 34.
  ASSERT_EQ(request.size(), 1 + 32 + 2 + kyber.size());
  EXPECT_EQ(request[0], 0x01);
  EXPECT_EQ(request[33], 0x06);  // 1568 = 0x0620, big-endian
  EXPECT_EQ(request[34], 0x20);
  auto parsed = session::ParseRekeyRequest(request);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->x25519_public, x);
  EXPECT_EQ(parsed->kyber_public, kyber);
  // The response uses the request's layout and differs only in the leading type byte.
  EXPECT_EQ(session::EncodeRekeyResponse(x, kyber)[0], 0x02);
  const std::vector<uint8_t> ct = {9, 8, 7};
  const auto message = session::EncodeRekeyCiphertext(ct);
  // Type 3, then the ciphertext unchanged, with no length field.
  EXPECT_EQ(message, (std::vector<uint8_t>{3, 9, 8, 7}));
  auto opened = session::ParseRekeyCiphertext(message);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::vector<uint8_t>(opened->begin(), opened->end()), ct);
}

// Each exchange test runs once per padding size from the instantiation, so the key switch is
// checked for both stream framings.
class RekeyExchange : public SessionPair, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    SessionPair::SetUp();
    // Both ends get the same padding size before any traffic is sent.
    session_->SetPaddingSize(GetParam());
    client_->SetPadding(static_cast<size_t>(GetParam()));
  }

  // One exchange: the server's side on its own thread, as a reader would
  // run it; `via_entry` goes through the entry that reads the request.
  client::RekeyedKeys Exchange(std::span<const uint8_t> salt, bool via_entry) {
    // Only the server thread writes server_status, and the test reads it after join(), so join
    // orders the two accesses.
    common::Status server_status;
    std::thread server([&] {
      if (via_entry) {
        // The entry gets no message, so it reads the request from the connection itself.
        EXPECT_TRUE(session_->handlePossibleRekeyMessage(*server_conn_, {}));
        return;
      }
      auto request = session_->ReadEncrypted(*server_conn_);
      if (!request) {
        server_status = common::Fail(request.error());
        return;
      }
      server_status = session_->handleRekeyRequest(*server_conn_, *request);
    });
    // The client's half runs on the test thread while the server thread reads, and each side
    // blocks on the other's messages.
    auto keys = client::Rekey(*client_, salt);
    server.join();
    EXPECT_TRUE(server_status) << server_status.error().Text();
    EXPECT_TRUE(keys) << keys.error().Text();
    // A failed exchange returns default-constructed keys, so the test goes on to its own
    // assertions.
    return keys ? std::move(*keys) : client::RekeyedKeys{};
  }

  // A record and a stream frame each way; all four keys must agree.
  void ExpectTrafficBothWays(const std::string& tag) {
    // Each direction sends one record and then one frame. All four new keys are used, and the
    // server's write and read counters each advance by 2.
    ASSERT_TRUE(session_->WriteEncrypted(*server_conn_, "server record " + tag));
    auto record = client_->ReadRecord();
    ASSERT_TRUE(record) << record.error().Text();
    EXPECT_EQ(Str(*record), "server record " + tag);
    ASSERT_TRUE(session_->WriteStream(*server_conn_, View("server frame " + tag)));
    auto frame = client_->ReadData();
    ASSERT_TRUE(frame) << frame.error().Text();
    EXPECT_EQ(Str(*frame), "server frame " + tag);

    ASSERT_TRUE(client_->WriteRecords({"client record " + tag}));
    auto in_record = session_->ReadEncrypted(*server_conn_);
    ASSERT_TRUE(in_record) << in_record.error().Text();
    EXPECT_EQ(Str(*in_record), "client record " + tag);
    ASSERT_TRUE(client_->WriteData(View("client frame " + tag)));
    // The tags used here keep "client frame " + tag within 64 bytes; ReadStream truncates a longer
    // payload to the buffer.
    uint8_t buf[64];
    auto n = session_->ReadStream(*server_conn_, buf);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "client frame " + tag);
  }
};

TEST_P(RekeyExchange, AgreesOnNewKeysAndRestartsCounters) {
  ExpectTrafficBothWays("before");
  // The record and the frame took write counters 1 and 2.
  ASSERT_EQ(session_->WriteSeq(), 2u);
  ASSERT_EQ(session_->MessagesSinceRekey(), 2u);

  // The first exchange has no earlier secret, so its salt is empty.
  const client::RekeyedKeys first = Exchange({}, false);
  ASSERT_EQ(first.next_salt.size(), 64u);
  // Counters and tallies on both sides return to zero once the new keys take effect. The response
  // the server wrote under the old keys leaves no trace in them.
  EXPECT_EQ(session_->ReadSeq(), 0u);
  EXPECT_EQ(session_->WriteSeq(), 0u);
  EXPECT_EQ(client_->SentNumber(), 0u);
  EXPECT_EQ(client_->ReceivedNumber(), 0u);
  EXPECT_EQ(session_->BytesSinceRekey(), 0u);
  EXPECT_EQ(session_->MessagesSinceRekey(), 0u);
  // Four distinct keys: per direction and per layer.
  const std::set<std::string> distinct = {HexOf(first.c2s_record), HexOf(first.s2c_record),
                                          HexOf(first.c2s_stream), HexOf(first.s2c_stream)};
  EXPECT_EQ(distinct.size(), 4u);

  ExpectTrafficBothWays("after first");
  EXPECT_EQ(session_->WriteSeq(), 2u);  // record 1, frame 2
  EXPECT_EQ(session_->ReadSeq(), 2u);
  EXPECT_EQ(session_->MessagesSinceRekey(), 2u);
  // Two messages under the fixture's settings do not make a rekey due.
  EXPECT_FALSE(session_->shouldRekey());

  // The second exchange is salted with the first one's secret and enters through
  // handlePossibleRekeyMessage.
  const client::RekeyedKeys second = Exchange(first.next_salt, true);
  EXPECT_NE(HexOf(second.c2s_record), HexOf(first.c2s_record));
  EXPECT_NE(HexOf(second.s2c_stream), HexOf(first.s2c_stream));
  EXPECT_EQ(session_->WriteSeq(), 0u);
  // Records only work if the server salted with the first exchange's secret.
  ExpectTrafficBothWays("after second");
}

// The values are padding sizes: 0 selects legacy frames and 64 padded ones.
INSTANTIATE_TEST_SUITE_P(Framing, RekeyExchange, ::testing::Values(0, 64));

class RekeyFailure : public SessionPair {};

// A request whose Kyber key has the wrong form fails after the response
// went out; the old keys and counters stay in force.
TEST_F(RekeyFailure, BadClientKyberKeyKeepsOldKeys) {
  std::array<uint8_t, 32> x{};
  x[0] = 9;  // the X25519 base point
  // The announced length matches the 100 bytes present, so parsing succeeds and the error comes
  // from unmarshalling the key.
  const auto request = session::EncodeRekeyRequest(x, std::vector<uint8_t>(100, 1));
  // The request travels as an ordinary record under the old keys.
  ASSERT_TRUE(client_->WriteRecords({std::string(request.begin(), request.end())}));
  auto message = session_->ReadEncrypted(*server_conn_);
  ASSERT_TRUE(message);
  auto s = session_->handleRekeyRequest(*server_conn_, *message);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("failed to unmarshal client Kyber key: "))
      << s.error().Text();
  auto response = client_->ReadRecord();
  ASSERT_TRUE(response);
  EXPECT_EQ((*response)[0], 0x02);
  // The response still carries a full-size server Kyber public key.
  EXPECT_EQ(response->size(), 1u + 32 + 2 + crypto::kKyber1024PublicKeySize);
  // The response took write counter 1 under the old keys, and no reset followed.
  EXPECT_EQ(session_->WriteSeq(), 1u);
  ASSERT_TRUE(session_->WriteEncrypted(*server_conn_, "still old keys"));
  auto next = client_->ReadRecord();
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(Str(*next), "still old keys");
}

TEST_F(RekeyFailure, WrongCiphertextTypeKeepsOldKeys) {
  auto kyber = crypto::Kyber1024GenerateKey();
  ASSERT_TRUE(kyber);
  std::array<uint8_t, 32> x{};
  x[0] = 9;
  const auto request = session::EncodeRekeyRequest(x, kyber->public_key);
  // Both records go out back to back. The second starts with byte 1 where a ciphertext message
  // needs 3.
  ASSERT_TRUE(client_->WriteRecords({std::string(request.begin(), request.end()), "\x01 no"}));
  auto message = session_->ReadEncrypted(*server_conn_);
  ASSERT_TRUE(message);
  auto s = session_->handleRekeyRequest(*server_conn_, *message);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "unexpected message type: 1");
  // The request and the bad record both used up read counters under the old keys.
  EXPECT_EQ(session_->ReadSeq(), 2u);
  // Drains the response the server sent before it failed, so the client's receive counter stays in
  // step.
  ASSERT_TRUE(client_->ReadRecord());  // the response
  ASSERT_TRUE(client_->WriteData(View("old keys")));
  uint8_t buf[16];
  auto n = session_->ReadStream(*server_conn_, buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "old keys");
}

// The client sends a well-formed request and reads the response, then
// withholds its ciphertext; the server's exchange runs on its own thread.
class WithheldCiphertext : public SessionPair {
 protected:
  // The request is written before the server task starts. The client then blocks until the
  // response arrives, so on return the server has moved on to wait for the ciphertext.
  void StartExchange() {
    auto kyber = crypto::Kyber1024GenerateKey();
    ASSERT_TRUE(kyber);
    std::array<uint8_t, 32> x{};
    x[0] = 9;
    const auto request = session::EncodeRekeyRequest(x, kyber->public_key);
    ASSERT_TRUE(client_->WriteRecords({std::string(request.begin(), request.end())}));
    exchange_ = std::async(std::launch::async, [this] {
      auto message = session_->ReadEncrypted(*server_conn_);
      // The read failure is wrapped as the task's status, so both paths give the future a Status.
      if (!message) return common::Status(common::Fail(message.error()));
      return session_->handleRekeyRequest(*server_conn_, *message);
    });
    auto response = client_->ReadRecord();
    ASSERT_TRUE(response) << response.error().Text();
    ASSERT_EQ((*response)[0], session::kRekeyResponseType);
  }

  // The exchange's result; a wait that exceeds the generous bound shuts
  // the socket so that the test ends instead of hanging.
  common::Status Outcome() {
    if (exchange_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the exchange still waits for the ciphertext";
      server_conn_->Shutdown();
    }
    return exchange_.get();
  }

  // Set by StartExchange and consumed once by Outcome, since a std::future can be read only once.
  std::future<common::Status> exchange_;
};

TEST_F(WithheldCiphertext, WriteLockIsReleasedAfterTheBound) {
  // After 50 ms the exchange stops waiting for the ciphertext, long before the caller's one-hour
  // deadline.
  session_->SetRekeyReplyTimeout(std::chrono::milliseconds(50));
  // The caller's own deadline lies beyond the bound and comes back after.
  const common::Deadline caller = std::chrono::steady_clock::now() + std::chrono::hours(1);
  // Set before the exchange starts, so the exchange has an earlier deadline to put back.
  server_conn_->SetReadDeadline(caller);
  StartExchange();
  // This writer queues behind the exchange, which holds the write lock.
  auto writer = std::async(std::launch::async, [this] {
    return session_->WriteStream(*server_conn_, View("after the exchange"));
  });
  const common::Status status = Outcome();
  // The writer can finish only after the exchange releases the write lock at the bound.
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_TRUE(writer.get());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(),
            "failed to read client ciphertext: failed to read message length: i/o timeout");
  // The exchange puts back the caller's deadline instead of leaving its own 50 ms one.
  EXPECT_EQ(server_conn_->ReadDeadline(), std::optional(caller));
  // The old keys stay: the frame opens under them.
  auto frame = client_->ReadData();
  ASSERT_TRUE(frame) << frame.error().Text();
  EXPECT_EQ(Str(*frame), "after the exchange");
}

// Another thread that wakes the reader by moving the deadline to now ends
// the wait, and the exchange leaves that deadline in place.
TEST_F(WithheldCiphertext, AWakeUpDuringTheWaitStands) {
  // With a one-hour bound, only the wake-up can end the wait.
  session_->SetRekeyReplyTimeout(std::chrono::hours(1));
  StartExchange();
  // The deadline is already past when the reader checks it.
  const common::Deadline wake = std::chrono::steady_clock::now();
  server_conn_->SetReadDeadline(wake);
  const common::Status status = Outcome();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Text().ends_with("i/o timeout")) << status.error().Text();
  // Comparing with the exact time point shows the exchange neither cleared nor replaced it.
  EXPECT_EQ(server_conn_->ReadDeadline(), std::optional(wake));
}

}  // namespace
}  // namespace session_test
