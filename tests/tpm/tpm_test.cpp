/*
 * Tests the TPM layer in two groups: pure functions (config loading, PCR bitmaps, connection setup
 * without a device) and sealing and unsealing against a software TPM. SwtpmTest starts one
 * emulator for the whole suite. Each SetUp points the TCTI at it, opens a connection and resets
 * the dictionary-attack counter. Each TearDown checks that no transient object or loaded session
 * was left behind before closing. The Seal and Unseal helpers wrap SealKey and UnsealKey with the
 * fixture's config_, so a test changes only config_ fields or the record. Log text is checked both
 * on captured stdout and through ScopedLogCapture.
 */
#include "tpm/tpm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/log.h"
#include "crypto/crypto.h"
#include "tpm/swtpm_fixture.h"
#include "tpm/tpm_key.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tpmtest::Swtpm;

// Copies each char of the view into a byte vector with no terminator, the form SealKey takes its
// plaintext in.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// True when out holds a line "[TPM] YYYY/MM/DD HH:MM:SS <text><n lower-case
// hex digits>".
bool HasDatedLine(const std::string& out, const std::string& text, size_t hex_digits) {
  // Each 'd' accepts any decimal digit and every other character must match exactly; the 26
  // characters cover the tag, date, time and the spaces around them.
  const std::string shape = "[TPM] dddd/dd/dd dd:dd:dd ";
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + start, end - start);
    // start moves past the newline before any check, so a rejected line just falls through to the
    // next one. When the last line has no newline, end is out.size() and start becomes size()+1,
    // which ends the loop.
    start = end + 1;
    // The length must be exact: for "policy digest: " (15 characters) and 16 hex digits a line has
    // 26 + 15 + 16 = 57 characters, so a line with more or fewer digits is rejected.
    if (line.size() != shape.size() + text.size() + hex_digits) continue;
    bool ok = true;
    for (size_t i = 0; i < shape.size() && ok; ++i) {
      ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
    }
    ok = ok && line.substr(shape.size(), text.size()) == text;
    // Only lower-case hex passes, so upper-case digest output would not match.
    for (char c : line.substr(shape.size() + text.size())) {
      ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    if (ok) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Configuration

TEST(LoadConfigTest, Table) {
  // When json is nullptr the file is removed and not recreated. want is compared only when ok is
  // true.
  struct Case {
    const char* name;
    const char* json;  // nullptr: no file at all
    bool ok;
    tpm::TPMConfig want;
  };
  // An empty object or an empty pcr_selection yields the selection {7}. A given list is kept as
  // written, including -1 and duplicates, so out-of-range PCRs survive loading and are dropped
  // later by PCRBitmap. Wrong JSON types, fractions, 4294967296 (2^32, too large) and a non-object
  // section are errors.
  const Case cases[] = {
      {"no file", nullptr, true, {}},
      {"no section", R"({"server":{"knock_port":"7000"}})", true, {}},
      {"null section", R"({"tpm":null})", true, {}},
      {"empty section", R"({"tpm":{}})", true, {false, "", "", {7}}},
      {"no selection", R"({"tpm":{"enabled":true}})", true, {true, "", "", {7}}},
      {"empty selection",
       R"({"tpm":{"enabled":true,"pcr_selection":[]}})",
       true,
       {true, "", "", {7}}},
      {"all fields",
       R"({"tpm":{"enabled":true,"device_path":"/dev/tpm9","password":"pw","pcr_selection":[0,23,-1,7,7]},"other":1})",
       true,
       {true, "/dev/tpm9", "pw", {0, 23, -1, 7, 7}}},
      {"string enabled", R"({"tpm":{"enabled":"true"}})", false, {}},
      {"number path", R"({"tpm":{"device_path":5}})", false, {}},
      {"fraction in selection", R"({"tpm":{"pcr_selection":[7.5]}})", false, {}},
      {"huge selection", R"({"tpm":{"pcr_selection":[4294967296]}})", false, {}},
      {"section not object", R"({"tpm":[1]})", false, {}},
      {"not JSON", R"({"tpm":)", false, {}},
  };
  tpmtest::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed before every case so that a nullptr case really sees no file, not the
    // previous case's JSON.
    std::string path = dir.path() + "/settings.json";
    std::filesystem::remove(path);
    // The temporary ofstream is destroyed at the end of this statement, which flushes and closes
    // the file before LoadConfig reads it.
    if (c.json != nullptr) std::ofstream(path) << c.json;
    auto cfg = tpm::LoadConfig(path);
    // The error text is printed only when loading failed; on success the streamed message is
    // empty.
    ASSERT_EQ(cfg.has_value(), c.ok) << (cfg ? "" : cfg.error().Text());
    if (!c.ok) continue;
    EXPECT_EQ(cfg->Enabled, c.want.Enabled);
    EXPECT_EQ(cfg->DevicePath, c.want.DevicePath);
    EXPECT_EQ(cfg->Password, c.want.Password);
    EXPECT_EQ(cfg->PCRSelection, c.want.PCRSelection);
  }
}

TEST(LoadConfigTest, UnreadableFileIsAnError) {
  tpmtest::TempDir dir;  // a directory cannot be read as a file
  auto cfg = tpm::LoadConfig(dir.path());
  EXPECT_FALSE(cfg.has_value());
}

// PCR n sets bit n%8 of byte n/8. For example, 7 gives 0x80 in byte 0, 23 gives 0x80 in byte 2,
// and {8, 16, 9} gives 0x03 in byte 1 and 0x01 in byte 2. Indices outside 0..23 set nothing, and a
// repeated index sets the same bit again.
TEST(PCRBitmapTest, Table) {
  struct Case {
    std::vector<int> pcrs;
    std::array<uint8_t, 3> want;
  };
  const Case cases[] = {
      {{7}, {0x80, 0x00, 0x00}},
      {{0, 23}, {0x01, 0x00, 0x80}},
      {{24}, {0, 0, 0}},
      {{-1}, {0, 0, 0}},
      {{}, {0, 0, 0}},
      {{8, 16, 9}, {0x00, 0x03, 0x01}},
      {{7, 7}, {0x80, 0x00, 0x00}},
  };
  for (const auto& c : cases) EXPECT_EQ(tpm::PCRBitmap(c.pcrs), c.want);
}

// With Enabled false, InitTPM succeeds with a null connection even for a path that doesn't exist.
// The enabled case with no path is checked only on hosts where no hardware TPM is detected, where
// it also gives null and not an error. CloseTPM accepts null.
TEST(InitTPMTest, DisabledOrWithoutDeviceGivesNoConnection) {
  tpm::TPMConfig off;
  off.DevicePath = "/nonexistent/tpm";
  auto conn = tpm::InitTPM(off);
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(*conn, nullptr);

  if (tpm::DetectHardwareTPM().empty()) {
    tpm::TPMConfig on;
    on.Enabled = true;
    auto none = tpm::InitTPM(on);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, nullptr);
  }
  EXPECT_TRUE(tpm::CloseTPM(nullptr).has_value());
}

// A configured path that doesn't exist is an error that names the path, unlike an empty path,
// which gives a null connection.
TEST(InitTPMTest, MissingDevicePathIsTheTransportError) {
  tpm::TPMConfig on;
  on.Enabled = true;
  on.DevicePath = "/nonexistent/tpm";
  auto conn = tpm::InitTPM(on);
  ASSERT_FALSE(conn.has_value());
  EXPECT_THAT(conn.error().Text(), HasSubstr("/nonexistent/tpm"));
}

// ---------------------------------------------------------------------------
// Against a software TPM

class SwtpmTest : public ::testing::Test {
 protected:
  // start_ keeps the result of the one start so that each SetUp can fail with its text;
  // SetUpTestSuite itself cannot assert per test.
  static void SetUpTestSuite() {
    swtpm_ = new Swtpm();
    start_ = swtpm_->Start();
  }
  static void TearDownTestSuite() {
    // The TCTI override is cleared before the emulator is deleted, so later suites don't try to
    // connect to a stopped emulator.
    tpm::SetTctiConfForTesting("");
    delete swtpm_;
    swtpm_ = nullptr;
  }
  void SetUp() override {
    // A missing swtpm is a failure, never a skip: CI installs it.
    ASSERT_TRUE(start_.has_value()) << start_.error().Text();
    // gtest creates a new fixture object for each test, so config_ starts fresh each time and only
    // Enabled and the selection {7} are set here.
    tpm::SetTctiConfForTesting(swtpm_->Tcti());
    config_.Enabled = true;
    config_.PCRSelection = {7};
    auto conn = tpm::InitTPM(config_);
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    ASSERT_NE(*conn, nullptr);
    conn_ = std::move(*conn);
    // Wrong passwords count towards the TPM's dictionary-attack lockout;
    // every test starts with a clean count (the lockout authorisation of a
    // fresh software TPM is empty).
    ASSERT_EQ(Esys_DictionaryAttackLockReset(conn_->esys(), ESYS_TR_RH_LOCKOUT, ESYS_TR_PASSWORD,
                                             ESYS_TR_NONE, ESYS_TR_NONE),
              TSS2_RC_SUCCESS);
  }
  void TearDown() override {
    if (conn_) {
      // These counts are read on the live connection before CloseTPM. Every test, including those
      // that fail on purpose, must have flushed each object and session it used.
      EXPECT_EQ(tpmtest::CountHandles(conn_->esys(), TPM2_TRANSIENT_FIRST), 0u);
      EXPECT_EQ(tpmtest::CountHandles(conn_->esys(), TPM2_LOADED_SESSION_FIRST), 0u);
    }
    // CloseTPM also runs when SetUp failed before conn_ was set; a null connection closes
    // successfully.
    EXPECT_TRUE(tpm::CloseTPM(std::move(conn_)).has_value());
  }

  // Reconnects after the software TPM was restarted.
  void Reconnect() {
    // The stale connection is released first, and the TCTI is read again from the restarted
    // emulator.
    conn_.reset();
    tpm::SetTctiConfForTesting(swtpm_->Tcti());
    auto conn = tpm::InitTPM(config_);
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    ASSERT_NE(*conn, nullptr);
    conn_ = std::move(*conn);
  }

  // A failure is recorded with a non-fatal EXPECT and an empty TPMKey is returned, so the test
  // goes on and its later checks fail visibly.
  tpm::TPMKey Seal(std::string_view text) {
    auto key = tpm::SealKey(*conn_, config_, Bytes(text), tpm::kMasterMnemonicKeyType);
    EXPECT_TRUE(key.has_value()) << key.error().Text();
    return key ? *key : tpm::TPMKey{};
  }

  std::string Unseal(const tpm::TPMKey& key) {
    auto plain = tpm::UnsealKey(*conn_, config_, key);
    EXPECT_TRUE(plain.has_value()) << plain.error().Text();
    if (!plain) return "";
    // The bytes are copied into a string so the result compares directly with kMnemonic71.
    return std::string(plain->data(), plain->data() + plain->size());
  }

  static inline Swtpm* swtpm_ = nullptr;
  static inline common::Status start_;
  tpm::TPMConfig config_;
  std::unique_ptr<tpm::Connection> conn_;
};

// This text is 71 bytes long; the test below asserts that first, because the expected record sizes
// are derived from it.
constexpr std::string_view kMnemonic71 =
    "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lim";

TEST_F(SwtpmTest, SealThenUnsealWithRecordSizesAndLogLines) {
  ASSERT_EQ(kMnemonic71.size(), 71u);
  testing::internal::CaptureStdout();
  tpm::TPMKey key = Seal(kMnemonic71);
  std::string sealed_out = testing::internal::GetCapturedStdout();
  // 87 = 71 bytes of ciphertext + 16 trailing bytes; the damaged-record test treats those last
  // bytes as the tag. The IV is 12 bytes.
  EXPECT_EQ(key.EncryptedBlob.size(), 87u);
  EXPECT_EQ(key.IV.size(), 12u);
  EXPECT_EQ(key.KeyType, "master_mnemonic");
  EXPECT_EQ(key.PCRHash.size(), 32u);
  EXPECT_FALSE(key.WrappedKey.empty());
  EXPECT_THAT(sealed_out, HasSubstr("sealing master_mnemonic key (size: 71 bytes)\n"));
  EXPECT_THAT(sealed_out, HasSubstr("✅ master_mnemonic key sealed (encrypted size: 87 bytes)\n"));
  EXPECT_THAT(sealed_out, StartsWith("[TPM] "));
  // The digest line carries a timestamp and only 8 bytes of the digest as 16 hex digits, so it is
  // matched by shape and not by exact text.
  EXPECT_TRUE(HasDatedLine(sealed_out, "policy digest: ", 16)) << sealed_out;

  // Through the record's JSON form, as the bootstrap record stores it.
  auto back = tpm::FromJSON(nlohmann::json::parse(tpm::ToJSON(key).dump()));
  ASSERT_TRUE(back.has_value());
  testing::internal::CaptureStdout();
  EXPECT_EQ(Unseal(*back), kMnemonic71);
  std::string unsealed_out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(unsealed_out, HasSubstr("unsealing master_mnemonic key\n"));
  EXPECT_THAT(unsealed_out, HasSubstr("✅ master_mnemonic key unsealed (size: 71 bytes)\n"));
}

// The emulator restarts on the same state, and the key sealed before the restart unseals over a
// new connection.
TEST_F(SwtpmTest, UnsealsAfterTheTPMRestartsOnTheSameState) {
  tpm::TPMKey key = Seal(kMnemonic71);
  conn_.reset();
  swtpm_->Stop();
  ASSERT_TRUE(swtpm_->Start().has_value());
  Reconnect();
  EXPECT_EQ(Unseal(key), kMnemonic71);
}

// A second emulator has its own state, so it refuses at the load step. The failed load must leave
// no transient handle on that connection.
TEST_F(SwtpmTest, AnotherTPMCannotLoadTheKey) {
  tpm::TPMKey key = Seal(kMnemonic71);
  Swtpm other;
  ASSERT_TRUE(other.Start().has_value());
  tpm::SetTctiConfForTesting(other.Tcti());
  auto conn = tpm::InitTPM(config_);
  ASSERT_TRUE(conn.has_value() && *conn != nullptr);
  auto plain = tpm::UnsealKey(**conn, config_, key);
  ASSERT_FALSE(plain.has_value());
  EXPECT_THAT(plain.error().Text(), StartsWith("failed to load sealed key: "));
  EXPECT_EQ(tpmtest::CountHandles((*conn)->esys(), TPM2_TRANSIENT_FIRST), 0u);
}

// The object's policy is PolicyPCR over the selected PCRs, recomputed here
// from the PCR values read: H(0^32 || TPM_CC_PolicyPCR || TPML_PCR_SELECTION
// || H(values in index order)). The record's PCR hash is H(values in
// selection order).
TEST_F(SwtpmTest, PolicyDigestAndPCRHashMatchTheSoftwareComputation) {
  // Make PCR 16 non-trivial so the values matter.
  TPML_DIGEST_VALUES ext{};
  // PCR 16 is extended with one SHA-256 digest of 32 bytes of 0x5a, under password authorisation.
  ext.count = 1;
  ext.digests[0].hashAlg = TPM2_ALG_SHA256;
  std::memset(ext.digests[0].digest.sha256, 0x5a, 32);
  ASSERT_EQ(Esys_PCR_Extend(conn_->esys(), ESYS_TR_PCR16, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                            ESYS_TR_NONE, &ext),
            TSS2_RC_SUCCESS);
  // The selection order 16, 7 differs from index order on purpose, so the test can tell the two
  // hash orders apart.
  config_.PCRSelection = {16, 7};
  auto pcr16 = tpm::ReadPCR(*conn_, 16);
  auto pcr7 = tpm::ReadPCR(*conn_, 7);
  ASSERT_TRUE(pcr16.has_value() && pcr16->has_value());
  ASSERT_TRUE(pcr7.has_value() && pcr7->has_value());
  ASSERT_EQ((*pcr16)->size(), 32u);
  EXPECT_NE(**pcr16, std::vector<uint8_t>(32, 0));

  std::vector<uint8_t> ordered = **pcr7;  // the TPM hashes in index order
  ordered.insert(ordered.end(), (*pcr16)->begin(), (*pcr16)->end());
  auto pcr_digest = crypto::Sha256(ordered);
  // The policy computation starts from 32 zero bytes, the initial policy digest.
  std::vector<uint8_t> msg(32, 0);
  // These bytes are the marshalled TPML_PCR_SELECTION. Its bitmap 0x80, 0x00, 0x01 is
  // PCRBitmap({7, 16}): bit 7 of byte 0 and bit 0 of byte 2.
  for (uint8_t b : {0x00, 0x00, 0x01, 0x7f,  // TPM_CC_PolicyPCR
                    0x00, 0x00, 0x00, 0x01,  // one selection
                    0x00, 0x0b, 0x03,        // SHA-256, 3 bytes
                    0x80, 0x00, 0x01}) {     // PCRs 7 and 16
    msg.push_back(b);
  }
  msg.insert(msg.end(), pcr_digest.begin(), pcr_digest.end());
  // want_policy = SHA-256 over 78 bytes: 32 zeros, then the 14 bytes of command code and
  // selection, then the 32-byte PCR digest.
  auto want_policy = crypto::Sha256(msg);

  std::vector<std::string> log;
  common::ScopedLogCapture capture([&](std::string_view l) { log.emplace_back(l); });
  testing::internal::CaptureStdout();
  tpm::TPMKey key = Seal(kMnemonic71);
  std::string out = testing::internal::GetCapturedStdout();
  // The log capture collects logger lines separately from stdout, which is captured on its own.
  EXPECT_THAT(log, testing::Contains("[TPM] PCR policy created successfully"));

  TPMT_PUBLIC pub{};
  size_t off = 0;
  // off reports the bytes consumed; it must equal the blob size, so the public blob has nothing
  // trailing.
  ASSERT_EQ(Tss2_MU_TPMT_PUBLIC_Unmarshal(key.PublicBlob.data(), key.PublicBlob.size(), &off, &pub),
            TSS2_RC_SUCCESS);
  EXPECT_EQ(off, key.PublicBlob.size());
  ASSERT_EQ(pub.authPolicy.size, 32u);
  EXPECT_EQ(0, std::memcmp(pub.authPolicy.buffer, want_policy.data(), 32));
  EXPECT_EQ(pub.type, TPM2_ALG_KEYEDHASH);
  EXPECT_EQ(pub.nameAlg, TPM2_ALG_SHA256);
  // The attributes must be exactly these three flags, with no other bit set.
  EXPECT_EQ(pub.objectAttributes,
            TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_USERWITHAUTH);
  // The printed digest is the hex of the first 8 bytes of the policy.
  EXPECT_THAT(out,
              HasSubstr("policy digest: " +
                        crypto::HexEncode(std::span<const uint8_t>(want_policy.data(), 8)) + "\n"));

  std::vector<uint8_t> in_selection_order = **pcr16;
  in_selection_order.insert(in_selection_order.end(), (*pcr7)->begin(), (*pcr7)->end());
  // PCRHash hashes the values in selection order (16, then 7), unlike the policy, which the TPM
  // hashes in index order.
  auto want_hash = crypto::Sha256(in_selection_order);
  EXPECT_EQ(key.PCRHash, std::vector<uint8_t>(want_hash.begin(), want_hash.end()));
  EXPECT_EQ(Unseal(key), kMnemonic71);
}

// An empty selection gives the null policy. The printed digest is then all zeros and PCRHash is
// SHA-256 of empty input, yet the key still unseals.
TEST_F(SwtpmTest, NoPCRsGiveTheNullPolicy) {
  config_.PCRSelection = {};
  std::vector<std::string> log;
  common::ScopedLogCapture capture([&](std::string_view l) { log.emplace_back(l); });
  testing::internal::CaptureStdout();
  tpm::TPMKey key = Seal(kMnemonic71);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(log, testing::ElementsAre("[TPM] Using null policy (no PCR binding)"));
  EXPECT_THAT(out, HasSubstr("policy digest: 0000000000000000\n"));
  auto empty = crypto::Sha256({});
  EXPECT_EQ(key.PCRHash, std::vector<uint8_t>(empty.begin(), empty.end()));
  EXPECT_EQ(Unseal(key), kMnemonic71);
}

// Each case damages a copy of a good record. The error text must name the step that failed, and no
// handle may be left behind. A damaged private area fails at load, while a damaged IV or
// ciphertext gets as far as decryption.
TEST_F(SwtpmTest, DamagedRecordsFailWithTheirStepAndLeaveNoHandles) {
  const tpm::TPMKey good = Seal(kMnemonic71);
  struct Case {
    const char* name;
    void (*damage)(tpm::TPMKey&);
    const char* want;  // full text or prefix
    bool prefix;
  };
  const Case cases[] = {
      {"short iv", [](tpm::TPMKey& k) { k.IV.resize(11); },
       "failed to decrypt key data: invalid IV size", false},
      {"flipped ciphertext bit", [](tpm::TPMKey& k) { k.EncryptedBlob[3] ^= 0x01; },
       "failed to decrypt key data: ", true},
      {"flipped tag bit", [](tpm::TPMKey& k) { k.EncryptedBlob.back() ^= 0x80; },
       "failed to decrypt key data: ", true},
      {"other iv", [](tpm::TPMKey& k) { k.IV[0] ^= 0xff; }, "failed to decrypt key data: ", true},
      {"damaged private area", [](tpm::TPMKey& k) { k.WrappedKey[k.WrappedKey.size() / 2] ^= 1; },
       "failed to load sealed key: ", true},
      {"oversized private area", [](tpm::TPMKey& k) { k.WrappedKey.resize(4096); },
       "failed to load sealed key: wrapped key is 4096 bytes", true},
      {"truncated public area", [](tpm::TPMKey& k) { k.PublicBlob.resize(5); },
       "failed to unmarshal public blob: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy keeps good intact; the final unseal of good shows that the failed attempts changed
    // nothing.
    tpm::TPMKey bad = good;
    c.damage(bad);
    auto plain = tpm::UnsealKey(*conn_, config_, bad);
    ASSERT_FALSE(plain.has_value());
    if (c.prefix) {
      EXPECT_THAT(plain.error().Text(), StartsWith(c.want));
    } else {
      EXPECT_EQ(plain.error().Text(), c.want);
    }
    EXPECT_EQ(tpmtest::CountHandles(conn_->esys(), TPM2_TRANSIENT_FIRST), 0u);
    EXPECT_EQ(tpmtest::CountHandles(conn_->esys(), TPM2_LOADED_SESSION_FIRST), 0u);
  }
  EXPECT_EQ(Unseal(good), kMnemonic71);
}

// The password is authorisation on the sealed object. A wrong or empty password fails at the
// unseal step, after a successful load. The lockout reset in SetUp keeps these failures from
// adding up across tests.
TEST_F(SwtpmTest, PasswordProtectsOnlyTheSealedObject) {
  config_.Password = "correct horse";
  tpm::TPMKey key = Seal(kMnemonic71);
  EXPECT_EQ(Unseal(key), kMnemonic71);

  tpm::TPMConfig wrong = config_;
  wrong.Password = "wrong horse";
  auto plain = tpm::UnsealKey(*conn_, wrong, key);
  ASSERT_FALSE(plain.has_value());
  EXPECT_THAT(plain.error().Text(), StartsWith("failed to unseal symmetric key: "));

  tpm::TPMConfig none = config_;
  none.Password.clear();
  EXPECT_FALSE(tpm::UnsealKey(*conn_, none, key).has_value());
}

// A 33-byte password is refused by both SealKey and UnsealKey with the same length message.
// Exactly kMaxPasswordBytes (32 per the text) is still accepted for seal and unseal.
TEST_F(SwtpmTest, OverlongPasswordIsRefused) {
  tpm::TPMKey key = Seal(kMnemonic71);
  tpm::TPMConfig longpw = config_;
  longpw.Password = std::string(tpm::kMaxPasswordBytes + 1, 'p');
  auto sealed = tpm::SealKey(*conn_, longpw, Bytes(kMnemonic71), "master_mnemonic");
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error().Text(),
            "failed to create sealed symmetric key: password is 33 bytes, longer than the 32 bytes "
            "the TPM accepts");
  auto plain = tpm::UnsealKey(*conn_, longpw, key);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().Text(),
            "failed to unseal symmetric key: password is 33 bytes, longer than the 32 bytes the "
            "TPM accepts");

  longpw.Password.resize(tpm::kMaxPasswordBytes);  // the longest accepted
  auto max_key = tpm::SealKey(*conn_, longpw, Bytes(kMnemonic71), "master_mnemonic");
  ASSERT_TRUE(max_key.has_value()) << max_key.error().Text();
  EXPECT_TRUE(tpm::UnsealKey(*conn_, longpw, *max_key).has_value());
}

// The counts 1 and 100 sit on both sides of 32. Two 32-byte draws must differ.
TEST_F(SwtpmTest, GetRandomReturnsExactlyTheCountAskedFor) {
  for (size_t n : {size_t{32}, size_t{1}, size_t{100}}) {
    auto r = tpm::GetRandom(*conn_, n);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->size(), n);
  }
  auto a = tpm::GetRandom(*conn_, 32);
  auto b = tpm::GetRandom(*conn_, 32);
  ASSERT_TRUE(a && b);
  EXPECT_NE(std::vector<uint8_t>(a->data(), a->data() + 32),
            std::vector<uint8_t>(b->data(), b->data() + 32));
}

// Each seal draws a fresh IV and a fresh wrapped key, so the same plaintext never produces an
// equal record.
TEST_F(SwtpmTest, SealingTwiceGivesDifferentKeysAndNonces) {
  tpm::TPMKey a = Seal(kMnemonic71);
  tpm::TPMKey b = Seal(kMnemonic71);
  EXPECT_NE(a.IV, b.IV);
  EXPECT_NE(a.EncryptedBlob, b.EncryptedBlob);
  EXPECT_NE(a.WrappedKey, b.WrappedKey);
}

}  // namespace
