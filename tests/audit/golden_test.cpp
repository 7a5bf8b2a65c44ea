// The chain record's byte form and hash against a record computed
// independently in Python (tools/golden/audit_golden.py).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audit/logger.h"
#include "chain_verifier.h"
#include "crypto/crypto.h"

namespace {

// A malformed hex string fails the test and yields an empty string, so the comparisons that follow
// fail instead of dereferencing an empty result.
std::string Unhex(const std::string& hex) {
  auto b = crypto::HexDecode(hex);
  EXPECT_TRUE(b.has_value()) << hex;
  return b ? std::string(b->begin(), b->end()) : std::string();
}

// The test checks four stages in order. First, the bytes hashed while the hash is still empty.
// Second, the hash itself. Third, the stored line once the hash is set and an LF is added. Fourth,
// the HMAC of that line.
TEST(AuditGolden, RecordBytesAndHashMatchIndependentComputation) {
  const auto data = nlohmann::json::parse(
      audit_test::ReadAll(std::string(NIRV_TEST_DATA_DIR) + "/audit/golden_entry.json"));
  audit::ChainedLogEntry e;
  e.entry.timestamp = data["entry"]["timestamp"];
  e.entry.event_type = data["entry"]["event_type"];
  e.entry.severity = data["entry"]["severity"];
  e.entry.trace_id = data["entry"]["trace_id"];
  e.entry.session_id = data["entry"]["session_id"];
  std::map<std::string, std::string> fields;
  // Field values are stored as hex in the golden file so that control or non-UTF-8 bytes reach the
  // entry unchanged.
  for (const auto& [k, v] : data["fields_hex"].items()) fields[k] = Unhex(v.get<std::string>());
  e.entry.fields = fields;
  e.prev_hash = data["prev_hash"];
  e.chain_time = data["chain_time"].get<int64_t>();

  // Because e.hash is still unset here, the marshalled bytes are exactly what ComputeEntryHash
  // covers.
  EXPECT_EQ(audit::MarshalChainedEntry(e), Unhex(data["hashed_bytes_hex"]));
  const std::string hash = audit::ComputeEntryHash(e);
  EXPECT_EQ(hash, data["hash"].get<std::string>());
  e.hash = hash;
  const std::string line = audit::MarshalChainedEntry(e) + "\n";
  EXPECT_EQ(line, Unhex(data["line_hex"]));

  const std::string key = Unhex(data["hmac_key_hex"]);
  // The HMAC covers the line including its trailing LF, the same input VerifyAuditDir uses for
  // each integrity line.
  EXPECT_EQ(crypto::HexEncode(crypto::HmacSha3_256(crypto::AsBytes(key), crypto::AsBytes(line))),
            data["integrity_hmac"].get<std::string>());
}

TEST(AuditGolden, ParseRoundTripsAValidRecord) {
  audit::ChainedLogEntry e;
  e.entry.timestamp = "2026-01-02T03:04:05Z";
  e.entry.event_type = "SYSTEM";
  e.entry.fields = std::map<std::string, std::string>{{"b", "<&>"}, {"a", "x\ny"}};
  e.prev_hash = "0";
  // A negative chain_time must survive the round trip; the verifier's tail pattern also accepts a
  // minus sign.
  e.chain_time = -1;
  e.hash = audit::ComputeEntryHash(e);
  auto back = audit::ParseChainedEntry(audit::MarshalChainedEntry(e));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // Comparing re-marshalled bytes rather than individual fields makes any loss during parsing show
  // up as a byte difference.
  EXPECT_EQ(audit::MarshalChainedEntry(*back), audit::MarshalChainedEntry(e));

  // No field set is written as null and stays absent.
  e.entry.fields.reset();
  EXPECT_NE(audit::MarshalChainedEntry(e).find("\"fields\":null"), std::string::npos);
  back = audit::ParseChainedEntry(audit::MarshalChainedEntry(e));
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->entry.fields.has_value());

  // The bad inputs are an empty string, non-JSON text, a non-object top level, a hash that is not
  // a string, and a field value that is not a string; each must be rejected.
  for (const char* bad :
       {"", "not json", "[1]", R"({"hash":5})", R"({"entry":{"fields":{"a":1}}})"}) {
    EXPECT_FALSE(audit::ParseChainedEntry(bad).has_value()) << bad;
  }
}

}  // namespace
