/*
 * Checks the bootstrap record end to end: its exact JSON text, saving and loading files with their
 * permissions, splitting the master mnemonic into a share set and rebuilding it, fresh tokens,
 * moving unreadable records aside, and checking a restored mnemonic. SampleRecord and kSampleText
 * are one record and its serialized text, so a save can be compared byte for byte and a load field
 * by field through ExpectSameRecord. BootstrapTest gives each test its own temporary directory,
 * which is removed afterwards. In the share-set tests, saveBootstrapWithShamir has to run before
 * loadBootstrapFromShamir has anything to find.
 */
#include "server/bootstrap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/log.h"

namespace server {
namespace {

namespace fs = std::filesystem;

// From tests/data/golden (computed by the independent derivation script):
// this mnemonic gives the server at index 1000 this fingerprint.
const std::string kMnemonic = "legal winner thank year wave sausage worth useful legal";
const std::string kFingerprint1000 = "embark-boost-bullet-sausage";

// The span views v only for the call, so the SecretBytes is built while the vector is still alive.
common::SecretBytes Secret(std::vector<uint8_t> v) {
  return common::SecretBytes(std::span<const uint8_t>(v));
}

// Every field is set except MasterMnemonic and TPMKeys. Neither appears in kSampleText, and the
// later tests rely on that when they insert those keys into a copy of the text.
BootstrapData SampleRecord() {
  BootstrapData d;
  d.ServerID = "embark-boost-bullet-sausage";
  d.ServerIndex = 1000;
  d.BootstrapToken = std::string(64, 'a');
  d.ZRK41Addr = "localhost:9990";
  d.ZRK41UseHTTPS = true;
  d.Fingerprint = "embark-boost-bullet-sausage";
  d.DeviceName = "affair-exile.shoe-family.kivo";
  d.DilithiumPublic = {0x01, 0x02, 0x03};
  d.DilithiumPrivate = Secret({0xFB, 0xFF});
  d.Ed25519Public = {0x00};
  d.Ed25519Private = Secret({0xAA, 0xBB, 0xCC, 0xDD});
  d.Pepper = Secret({'p', 'e', 'p'});
  d.ZRK41Token = std::string(64, 'a');
  d.CreatedAt = 1765548000;
  d.ExpiresAt = 1773324000;
  return d;
}

// The record's key order, two-space indentation, no final line feed.
const char kSampleText[] =
    "{\n"
    "  \"server_id\": \"embark-boost-bullet-sausage\",\n"
    "  \"server_index\": 1000,\n"
    "  \"bootstrap_token\": \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\n"
    "  \"zrk41_addr\": \"localhost:9990\",\n"
    "  \"zrk41_use_https\": true,\n"
    "  \"fingerprint\": \"embark-boost-bullet-sausage\",\n"
    "  \"device_name\": \"affair-exile.shoe-family.kivo\",\n"
    "  \"dilithium_public\": \"AQID\",\n"
    "  \"dilithium_private\": \"+/8=\",\n"
    "  \"ed25519_public\": \"AA==\",\n"
    "  \"ed25519_private\": \"qrvM3Q==\",\n"
    "  \"pepper\": \"cGVw\",\n"
    "  \"zrk41_token\": \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\n"
    "  \"created_at\": 1765548000,\n"
    "  \"expires_at\": 1773324000\n"
    "}";

// Covers every field, including the two that SampleRecord leaves empty. The secret fields are
// compared element by element through their spans.
void ExpectSameRecord(const BootstrapData& a, const BootstrapData& b) {
  EXPECT_EQ(a.ServerID, b.ServerID);
  EXPECT_EQ(a.ServerIndex, b.ServerIndex);
  EXPECT_EQ(a.BootstrapToken, b.BootstrapToken);
  EXPECT_EQ(a.ZRK41Addr, b.ZRK41Addr);
  EXPECT_EQ(a.ZRK41UseHTTPS, b.ZRK41UseHTTPS);
  EXPECT_EQ(a.Fingerprint, b.Fingerprint);
  EXPECT_EQ(a.DeviceName, b.DeviceName);
  EXPECT_EQ(a.DilithiumPublic, b.DilithiumPublic);
  EXPECT_TRUE(std::ranges::equal(a.DilithiumPrivate.span(), b.DilithiumPrivate.span()));
  EXPECT_EQ(a.Ed25519Public, b.Ed25519Public);
  EXPECT_TRUE(std::ranges::equal(a.Ed25519Private.span(), b.Ed25519Private.span()));
  EXPECT_TRUE(std::ranges::equal(a.Pepper.span(), b.Pepper.span()));
  EXPECT_EQ(a.MasterMnemonic, b.MasterMnemonic);
  EXPECT_EQ(a.ZRK41Token, b.ZRK41Token);
  EXPECT_EQ(a.CreatedAt, b.CreatedAt);
  EXPECT_EQ(a.ExpiresAt, b.ExpiresAt);
  EXPECT_EQ(a.TPMKeys, b.TPMKeys);
}

// Masking with 0777 keeps only the permission bits and drops the file type. If stat fails, the
// expectation fails and the zeroed struct gives 0.
mode_t Perm(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so tmpl then holds the path of the created
    // directory.
    char tmpl[] = "/tmp/bootstrap_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_;
};

TEST(BootstrapNamesTest, FileName) {
  // The index is zero-padded to seven digits, so 1000 becomes 0001000, and an index of seven
  // digits is used as it is.
  EXPECT_EQ(bootstrapFileName(1000), "bootstrap_0001000.json");
  EXPECT_EQ(bootstrapFileName(9999999), "bootstrap_9999999.json");
}

TEST_F(BootstrapTest, SaveWritesExactTextAndLoadGivesItBack) {
  // The config/nirv-server directories do not exist yet. The save has to create them, and the test
  // checks that it gives them mode 0700.
  const std::string path = root_ + "/config/nirv-server/" + bootstrapFileName(1000);
  BootstrapData d = SampleRecord();
  std::vector<std::string> lines;
  {
    common::ScopedLogCapture cap([&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_TRUE(saveBootstrapData(path, d));
  }
  // A successful save logs exactly one line, and that line names the path.
  EXPECT_EQ(lines, std::vector<std::string>{"✅ Saved bootstrap data to " + path});
  auto text = common::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kSampleText);
  EXPECT_EQ(Perm(path), 0600u);
  EXPECT_EQ(Perm(root_ + "/config/nirv-server"), 0700u);

  // The result nests an optional inside a success-or-error value: the outer part fails on an
  // error, and the inner part is empty when there is no record.
  auto back = loadBootstrapData(path);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_TRUE(back->has_value());
  ExpectSameRecord(**back, d);
}

TEST_F(BootstrapTest, MnemonicTpmKeysAndEscapes) {
  BootstrapData d = SampleRecord();
  d.MasterMnemonic = kMnemonic;
  // The address holds characters that the serializer must escape: angle brackets, an ampersand and
  // U+2028, written here as its UTF-8 bytes.
  d.ZRK41Addr = "<a&b>\xe2\x80\xa8";
  d.TPMKeys.push_back(tpm::TPMKey{.EncryptedBlob = {1},
                                  .IV = {2},
                                  .WrappedKey = {3},
                                  .PublicBlob = {4},
                                  .KeyType = "master_mnemonic",
                                  .PCRHash = {5}});
  tpm::TPMKey other;
  other.KeyType = "other";
  d.TPMKeys.push_back(other);
  auto text = marshalBootstrapData(d);
  ASSERT_TRUE(text);
  // The sample text with the address escaped as Go does, the mnemonic
  // between "pepper" and "zrk41_token", and the keys after "expires_at".
  std::string expected = kSampleText;
  // 14 is the length of "localhost:9990", so exactly the address is replaced.
  expected.replace(expected.find("localhost:9990"), 14, "\\u003ca\\u0026b\\u003e\\u2028");
  expected.insert(expected.find("  \"zrk41_token\""),
                  "  \"master_mnemonic\": \"" + kMnemonic + "\",\n");
  // Cutting the last two characters reopens the object after the expires_at line, so that tpm_keys
  // can follow it after a comma.
  expected.resize(expected.size() - 2);  // drop "\n}"
  // The second key's empty byte fields still appear as empty strings, but its empty PCRHash has no
  // key at all.
  expected +=
      ",\n"
      "  \"tpm_keys\": [\n"
      "    {\n"
      "      \"encrypted_blob\": \"AQ==\",\n"
      "      \"iv\": \"Ag==\",\n"
      "      \"wrapped_key\": \"Aw==\",\n"
      "      \"public_blob\": \"BA==\",\n"
      "      \"key_type\": \"master_mnemonic\",\n"
      "      \"pcr_hash\": \"BQ==\"\n"
      "    },\n"
      "    {\n"
      "      \"encrypted_blob\": \"\",\n"
      "      \"iv\": \"\",\n"
      "      \"wrapped_key\": \"\",\n"
      "      \"public_blob\": \"\",\n"
      "      \"key_type\": \"other\"\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(*text, expected);
  auto back = unmarshalBootstrapData(*text);
  ASSERT_TRUE(back) << back.error().Text();
  ExpectSameRecord(*back, d);
}

TEST_F(BootstrapTest, MissingFileIsNoRecordAndNoError) {
  // An absent file counts as success with no record, which keeps it apart from the parse failures
  // below.
  auto r = loadBootstrapData(root_ + "/absent.json");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

TEST_F(BootstrapTest, LoadRepairsPermissions) {
  const std::string path = root_ + "/" + bootstrapFileName(1000);
  // The file is written with mode 0644 so that the load must tighten it. The log line shows the
  // old mode without a leading zero.
  ASSERT_TRUE(common::WriteFileAtomic(path, kSampleText, 0644));
  std::vector<std::string> lines;
  common::ScopedLogCapture cap([&](std::string_view l) { lines.emplace_back(l); });
  auto r = loadBootstrapData(path);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->ServerIndex, 1000);
  EXPECT_EQ(lines,
            std::vector<std::string>{"⚠️ Fixing bootstrap permissions from 644 to 0600"});
  EXPECT_EQ(Perm(path), 0600u);
}

TEST_F(BootstrapTest, ParseFailureTable) {
  // Each document fails for its own reason: text that is not JSON, an empty file, a top-level
  // value that is not an object, a field of the wrong type, a non-integer or out-of-range index,
  // bad base64, data after the object, or an unterminated string.
  const char* docs[] = {
      "not json",
      "",
      "[]",
      "null",
      R"({"server_index":"1000"})",
      R"({"server_index":1000.5})",
      R"({"server_index":18446744073709551615})",
      R"({"zrk41_use_https":"yes"})",
      R"({"server_id":7})",
      R"({"pepper":"c2VjcmV0!!"})",
      R"({"dilithium_private":"abc"})",
      R"({"tpm_keys":{}})",
      R"({"tpm_keys":[{"iv":5}]})",
      R"({"server_index":1000} trailing)",
      R"({"ed25519_private":"U0VDUkVUU0VDUkVU)",
  };
  for (const char* doc : docs) {
    const std::string path = root_ + "/bad.json";
    ASSERT_TRUE(common::WriteFileAtomic(path, doc, 0600));
    auto r = loadBootstrapData(path);
    ASSERT_FALSE(r) << doc;
    EXPECT_TRUE(r.error().Text().starts_with("failed to parse bootstrap data: "))
        << r.error().Text();
    // Parse errors never echo the file's bytes.
    EXPECT_EQ(r.error().Text().find("U0VDUkVU"), std::string::npos) << r.error().Text();
    EXPECT_EQ(r.error().Text().find("c2VjcmV0"), std::string::npos) << r.error().Text();
  }
}

TEST_F(BootstrapTest, UnknownAndNullKeysAreTolerated) {
  // An unknown key, even one with a nested value, is skipped. A null leaves its field empty
  // instead of failing.
  auto r = unmarshalBootstrapData(
      R"({"server_index":1234,"unknown":{"x":[1]},"pepper":null,"master_mnemonic":null})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ServerIndex, 1234);
  EXPECT_TRUE(r->Pepper.empty());
  EXPECT_TRUE(r->MasterMnemonic.empty());
}

TEST_F(BootstrapTest, ShareSetSaveAndLoad) {
  shamir::Manager m(root_ + "/config", 1000);
  BootstrapData d = SampleRecord();
  d.MasterMnemonic = kMnemonic;
  testing::internal::CaptureStdout();
  // The save empties d.MasterMnemonic, so the comparison further down builds a fresh record and
  // sets the mnemonic again.
  ASSERT_TRUE(saveBootstrapWithShamir(m, d));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(d.MasterMnemonic.empty());

  // The stdout text gives the split as nine shares, any five of which rebuild the mnemonic, and it
  // lists one path per share.
  std::string want = "\n🔐 Master mnemonic split into 9 hidden shares:\n";
  for (int i = 1; i <= 9; i++)
    want += "   Share " + std::to_string(i) + ": " + m.SharePath(i) + "\n";
  want += "\n⚠️  You need 5 of 9 shares to reconstruct the server identity.\n";
  const std::string record_path = m.ShareDir() + "/bootstrap_0001000.json";
  want += "✅ Main bootstrap file saved to " + record_path + " (master mnemonic removed)\n";
  EXPECT_EQ(out, want);

  auto text = common::ReadFile(record_path);
  ASSERT_TRUE(text);
  // The record next to the shares is exactly the sample text, so the mnemonic is stored only in
  // the shares.
  EXPECT_EQ(*text, kSampleText);  // no master_mnemonic key
  EXPECT_EQ(Perm(record_path), 0600u);

  testing::internal::CaptureStdout();
  auto back = loadBootstrapFromShamir(m);
  out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(out, "🔍 Found hidden Shamir shares in " + m.ShareDir() + "\n");
  BootstrapData expected = SampleRecord();
  expected.MasterMnemonic = kMnemonic;
  ExpectSameRecord(*back, expected);
  // The rebuilt mnemonic must also pass the fingerprint check against the record's index.
  EXPECT_TRUE(verifyRestoredMnemonic(*back));
}

// Without its record the shares can neither be checked nor give the keys:
// the load names the record and what is wrong with it.
TEST_F(BootstrapTest, ShareSetWithoutUsableRecordSaysWhich) {
  // The manager is rooted directly in the temporary directory and not in a config subdirectory.
  shamir::Manager m(root_, 1000);
  BootstrapData d = SampleRecord();
  d.MasterMnemonic = kMnemonic;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(saveBootstrapWithShamir(m, d));
  testing::internal::GetCapturedStdout();
  const std::string record = m.ShareDir() + "/bootstrap_0001000.json";
  fs::remove(record);

  testing::internal::CaptureStdout();
  auto back = loadBootstrapFromShamir(m);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Text(), "bootstrap record " + record + " is missing");
  // A missing record beside existing shares is a hard error and does not carry the not-found code.
  EXPECT_FALSE(back.error().Is(common::ErrorCode::kNotFound));
  EXPECT_EQ(out, "🔍 Found hidden Shamir shares in " + m.ShareDir() + "\n");

  // The text stops right after the x. The 18 in the expected message is the number of bytes up to
  // and including that x.
  ASSERT_TRUE(common::WriteFileAtomic(record, "{\n  \"server_id\": x", 0600));
  testing::internal::CaptureStdout();
  back = loadBootstrapFromShamir(m);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Text(),
            "bootstrap record " + record + " cannot be parsed: invalid JSON at byte 18");
}

TEST_F(BootstrapTest, ShareSetErrors) {
  shamir::Manager m(root_ + "/config", 1000);
  BootstrapData d = SampleRecord();
  // An empty mnemonic is refused before anything is written, so not even the share directory is
  // created.
  auto st = saveBootstrapWithShamir(m, d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "cannot save: master mnemonic is empty");
  EXPECT_FALSE(fs::exists(m.ShareDir()));

  // Nothing was saved, so the load finds no shares at all.
  auto r = loadBootstrapFromShamir(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no shamir shares found");

  // Five share files of which one does not decode.
  d.MasterMnemonic = kMnemonic;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(saveBootstrapWithShamir(m, d));
  testing::internal::GetCapturedStdout();
  // Removing shares 6 to 9 leaves five. Overwriting share 1 with text that does not decode leaves
  // four valid shares, one short of the five needed.
  for (int i = 6; i <= 9; i++) fs::remove(m.SharePath(i));
  ASSERT_TRUE(common::WriteFileAtomic(m.SharePath(1), "!!", 0600));
  testing::internal::CaptureStdout();
  r = loadBootstrapFromShamir(m);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "failed to reconstruct from shares: insufficient valid shares: need 5, have 4");
}

TEST(BootstrapTokenTest, SixtyFourLowerHexDigitsAndFresh) {
  auto a = generateBootstrapToken();
  auto b = generateBootstrapToken();
  ASSERT_TRUE(a && b);
  // Two calls in a row must not return the same token.
  EXPECT_NE(*a, *b);
  for (const auto& t : {*a, *b}) {
    ASSERT_EQ(t.size(), 64u);
    for (char c : t) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << t;
  }
}

TEST_F(BootstrapTest, SetAsideMovesUnreadableRecordToDatedName) {
  const std::string path = root_ + "/" + bootstrapFileName(1000);
  const auto now = std::chrono::system_clock::from_time_t(1765548000);  // 2025-12-12 14:00:00 UTC
  // Setting aside a path that does not exist succeeds and returns an empty string in place of a
  // new path.
  auto none = setAsideBootstrapData(path, now);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  ASSERT_TRUE(common::WriteFileAtomic(path, "garbage", 0600));
  auto first = setAsideBootstrapData(path, now);
  ASSERT_TRUE(first) << first.error().Text();
  // The new name is the path plus a suffix built from now. The file keeps its bytes and the
  // original path is gone.
  EXPECT_EQ(*first, path + ".unreadable-20251212-140000");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(*common::ReadFile(*first), "garbage");

  ASSERT_TRUE(common::WriteFileAtomic(path, "garbage 2", 0600));
  auto second = setAsideBootstrapData(path, now);
  ASSERT_TRUE(second);
  // A second set-aside with the same time adds -1 to the name instead of overwriting the first
  // file.
  EXPECT_EQ(*second, path + ".unreadable-20251212-140000-1");
}

TEST(VerifyRestoredMnemonicTest, Table) {
  // The rows hold the correct triple, a wrong index, a wrong fingerprint, an eight-word phrase, a
  // phrase with an unknown word, and an empty mnemonic with an empty fingerprint.
  struct Case {
    std::string mnemonic;
    int64_t index;
    std::string fingerprint;
    bool ok;
  } cases[] = {
      {kMnemonic, 1000, kFingerprint1000, true},
      {kMnemonic, 1001, kFingerprint1000, false},
      {kMnemonic, 1000, "embark-boost-bullet-other", false},
      {"legal winner thank year wave sausage worth useful", 1000, kFingerprint1000, false},
      {"legal winner thank year wave sausage worth useful notaword", 1000, kFingerprint1000, false},
      {"", 1000, "", false},
  };
  for (const auto& c : cases) {
    BootstrapData d;
    d.MasterMnemonic = c.mnemonic;
    d.ServerIndex = c.index;
    d.Fingerprint = c.fingerprint;
    auto st = verifyRestoredMnemonic(d);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.mnemonic << " " << c.index;
    if (!st) {
      EXPECT_TRUE(st.error().Text().starts_with("restored master mnemonic rejected: "));
      // A refusal must not repeat any words of the mnemonic it rejected.
      EXPECT_EQ(st.error().Text().find("worth useful"), std::string::npos) << st.error().Text();
    }
  }
}

}  // namespace
}  // namespace server
