/*
 * Keeps data sealed to a TPM: SealKey draws a 32-byte key from the TPM's generator, encrypts the
 * data with AES-256-GCM under it, and stores the key inside a keyed-hash object created under a
 * storage root key. UnsealKey loads that object under a recreated storage root key, unseals the
 * key with the configured password and decrypts. InitTPM opens a connection from settings read by
 * LoadConfig; a transport string set for tests takes precedence, and otherwise a configured or
 * detected device is used, or no connection at all. Small owners free ESAPI outputs, wipe those
 * that carry keys and flush handles, so early returns release everything.
 */
#include "tpm/tpm.h"

#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/files.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/text.h"
#include "crypto/crypto.h"

namespace tpm {
namespace {

// Length of the AES-256 key that the TPM generates and that becomes the sealed object's data.
constexpr size_t kSymmetricKeyBytes = 32;
// GCM nonce length used when sealing; DecryptAESGCM refuses any other length before decrypting.
constexpr size_t kGcmNonceBytes = 12;
// PCR bound when the settings give no pcr_selection or an empty one.
constexpr int kDefaultPCR = 7;
// Highest index the three-byte selection bitmap can hold (24 bits, PCRs 0 to 23); PCRBitmap drops
// anything else.
constexpr int kMaxPCR = 23;

// ---------------------------------------------------------------------------
// Log lines

// Sealing and unsealing report on standard output as "[TPM] <date> <time>
// <text>", one write per line.
void Say(const std::string& msg) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from zero, hence the offsets; the fields are zero-padded
  // so the prefix has a fixed width.
  std::string line = common::Sprintf("[TPM] %04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The newline is added before the single WriteAll, whose result is discarded, so a failed log
  // write never fails a seal or unseal.
  line += msg;
  line += '\n';
  (void)common::WriteAll(STDOUT_FILENO, line);
}

// ---------------------------------------------------------------------------
// ESAPI ownership

common::Error RcError(const char* op, TSS2_RC rc) {
  // Tss2_RC_Decode turns the response code into text; `op` names the command so wrapped errors
  // read "create: ...", "load: ..." and so on.
  return common::Error(common::Sprintf("%s: %s", op, Tss2_RC_Decode(rc)));
}

// Memory that ESAPI allocates for command outputs.
struct EsysFreeDeleter {
  // Every ESAPI output pointer is placed in one of these owners right after its call and before
  // the return code is checked, so it is released on every return path.
  void operator()(void* p) const { Esys_Free(p); }
};
template <typename T>
using EsysPtr = std::unique_ptr<T, EsysFreeDeleter>;

// Output structures that may hold key material are wiped before they go.
struct EsysWipeFreeDeleter {
  // Bytes to wipe, given as sizeof the structure type rather than its filled size field, so the
  // whole buffer is zeroed.
  size_t size;
  void operator()(void* p) const {
    // Wiping needs a real pointer; Esys_Free is still called either way.
    if (p != nullptr) common::SecureWipe(p, size);
    Esys_Free(p);
  }
};

// A TPM object or session handle, flushed when the owner goes.
class FlushedHandle {
 public:
  // The handle starts as ESYS_TR_NONE, so an owner whose create command failed flushes nothing.
  explicit FlushedHandle(ESYS_CONTEXT* ctx) : ctx_(ctx) {}
  ~FlushedHandle() {
    // Only handles that a command filled through out() are flushed; the flush result is ignored.
    if (handle_ != ESYS_TR_NONE) Esys_FlushContext(ctx_, handle_);
  }
  // Not copyable, so no two owners can flush the same handle.
  FlushedHandle(const FlushedHandle&) = delete;
  FlushedHandle& operator=(const FlushedHandle&) = delete;

  ESYS_TR get() const { return handle_; }
  // Out-parameter for the command that creates the object.
  ESYS_TR* out() { return &handle_; }

 private:
  ESYS_CONTEXT* ctx_;
  ESYS_TR handle_ = ESYS_TR_NONE;
};

// A stack structure that holds secrets until the end of its scope.
template <typename T>
struct Wiped {
  // Zero-initialised, so fields the caller leaves unset are zero, and the destructor wipes all of
  // sizeof(T), not just the used part.
  T value{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { common::SecureWipe(&value, sizeof(value)); }
};

// The selection of the given PCRs in the SHA-256 bank.
TPML_PCR_SELECTION Selection(std::span<const int> indices) {
  // A single SHA-256 bank is selected; no other bank is ever included.
  TPML_PCR_SELECTION sel{};
  sel.count = 1;
  sel.pcrSelections[0].hash = TPM2_ALG_SHA256;
  // Three select bytes cover PCRs 0 to 23, matching the size of the array PCRBitmap returns.
  sel.pcrSelections[0].sizeofSelect = 3;
  // For indices {7} the bitmap is {0x80, 0, 0}; for {0, 8} it is {0x01, 0x01, 0}.
  auto bitmap = PCRBitmap(indices);
  std::memcpy(sel.pcrSelections[0].pcrSelect, bitmap.data(), bitmap.size());
  return sel;
}

// ---------------------------------------------------------------------------
// Transport

std::mutex g_tcti_mu;
// When non-empty, InitTPM opens this transport instead of any device, reading it as "name" or
// "name:configuration".
std::string g_test_tcti;  // guarded by g_tcti_mu

std::string TestTcti() {
  // A copy is returned, so the lock is not held while the transport opens.
  std::lock_guard lock(g_tcti_mu);
  return g_test_tcti;
}

// ---------------------------------------------------------------------------
// Storage root key, policy

// The storage root key: the RSA-2048 template of the TCG provisioning
// guidance, with an empty authorisation value whatever password is
// configured (that password belongs to the sealed object alone).
common::Status CreateSRK(Connection& conn, FlushedHandle& srk) {
  TPM2B_SENSITIVE_CREATE sensitive{};
  TPM2B_PUBLIC in_public{};
  TPMT_PUBLIC& p = in_public.publicArea;
  p.type = TPM2_ALG_RSA;
  p.nameAlg = TPM2_ALG_SHA256;
  // Restricted plus decrypt makes this a storage parent able to hold the sealed object; NODA keeps
  // its use outside dictionary-attack lockout.
  p.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                       TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                       TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
  p.parameters.rsaDetail.symmetric.algorithm = TPM2_ALG_AES;
  p.parameters.rsaDetail.symmetric.keyBits.aes = 128;
  p.parameters.rsaDetail.symmetric.mode.aes = TPM2_ALG_CFB;
  p.parameters.rsaDetail.scheme.scheme = TPM2_ALG_NULL;
  p.parameters.rsaDetail.keyBits = 2048;
  // An exponent of zero selects the TPM's default RSA exponent.
  p.parameters.rsaDetail.exponent = 0;
  // The fixed template and zero unique field make CreatePrimary deterministic for a given owner
  // seed, so the key UnsealKey recreates is the one SealKey created the object under.
  p.unique.rsa.size = 256;  // 256 zero bytes
  TPM2B_DATA outside_info{};
  TPML_PCR_SELECTION creation_pcr{};

  TPM2B_PUBLIC* out_public = nullptr;
  TPM2B_CREATION_DATA* creation_data = nullptr;
  TPM2B_DIGEST* creation_hash = nullptr;
  TPMT_TK_CREATION* creation_ticket = nullptr;
  // The new handle lands in `srk`, which flushes it when the caller's scope ends.
  TSS2_RC rc =
      Esys_CreatePrimary(conn.esys(), ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                         ESYS_TR_NONE, &sensitive, &in_public, &outside_info, &creation_pcr,
                         srk.out(), &out_public, &creation_data, &creation_hash, &creation_ticket);
  // The creation outputs are not used; they are held only so they are freed.
  EsysPtr<TPM2B_PUBLIC> f1(out_public);
  EsysPtr<TPM2B_CREATION_DATA> f2(creation_data);
  EsysPtr<TPM2B_DIGEST> f3(creation_hash);
  EsysPtr<TPMT_TK_CREATION> f4(creation_ticket);
  if (rc != TSS2_RC_SUCCESS) return common::Fail(RcError("create primary", rc));
  return {};
}

// A trial session's digest after PolicyPCR over the given PCRs, or 32 zero
// bytes when that cannot be had. The TPM requires a caller nonce of at least
// 16 bytes, so the session gets one of digest size (ESAPI's default) rather
// than an empty one, which every conforming TPM refuses.
std::array<uint8_t, 32> CreatePCRPolicy(Connection& conn, std::span<const int> indices) {
  // Fallback digest: 32 zero bytes, which SealKey writes into the object's authPolicy.
  std::array<uint8_t, 32> zero{};
  auto fallback = [&]() {
    common::Log("[TPM] Using null policy (no PCR binding)");
    return zero;
  };
  // No PCRs selected means no session is started at all.
  if (indices.empty()) return fallback();

  // A trial session only computes a policy digest and authorises nothing; it is flushed on every
  // return below.
  FlushedHandle session(conn.esys());
  TPMT_SYM_DEF symmetric{};
  symmetric.algorithm = TPM2_ALG_NULL;
  TSS2_RC rc = Esys_StartAuthSession(conn.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                     ESYS_TR_NONE, ESYS_TR_NONE, nullptr, TPM2_SE_TRIAL, &symmetric,
                                     TPM2_ALG_SHA256, session.out());
  if (rc != TSS2_RC_SUCCESS) return fallback();

  // An empty expected digest makes the TPM fold in the current values of the selected PCRs, so the
  // policy matches the PCR state at sealing time.
  TPM2B_DIGEST expected{};
  TPML_PCR_SELECTION sel = Selection(indices);
  rc = Esys_PolicyPCR(conn.esys(), session.get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                      &expected, &sel);
  if (rc != TSS2_RC_SUCCESS) {
    common::Log("[TPM] PCR policy failed: " + RcError("policy pcr", rc).Text() +
                ", falling back to null policy");
    return fallback();
  }
  TPM2B_DIGEST* digest = nullptr;
  rc = Esys_PolicyGetDigest(conn.esys(), session.get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                            &digest);
  EsysPtr<TPM2B_DIGEST> owned(digest);
  // The size check guards the fixed 32-byte copy below.
  if (rc != TSS2_RC_SUCCESS || digest == nullptr || digest->size != 32) {
    std::string why = rc != TSS2_RC_SUCCESS ? RcError("policy get digest", rc).Text()
                                            : std::string("policy get digest: unexpected size");
    common::Log("[TPM] PCR policy failed: " + why + ", falling back to null policy");
    return fallback();
  }
  common::Log("[TPM] PCR policy created successfully");
  std::array<uint8_t, 32> out{};
  std::memcpy(out.data(), digest->buffer, out.size());
  return out;
}

// SHA-256 over the selected PCR values in selection order; a PCR that cannot
// be read is reported and skipped.
std::vector<uint8_t> PCRHash(Connection& conn, std::span<const int> indices) {
  // PCR values are concatenated in the order of `indices`, so the same PCRs listed in another
  // order give another hash.
  std::vector<uint8_t> all;
  for (int p : indices) {
    auto v = ReadPCR(conn, p);
    if (!v) {
      Say(common::Sprintf("warning: cannot read PCR %d: %s", p, v.error().Text().c_str()));
      continue;
    }
    // A read that succeeds but returns no digest is skipped without a warning, unlike a failed
    // read.
    if (!v->has_value()) continue;
    all.insert(all.end(), (*v)->begin(), (*v)->end());
  }
  // If every PCR is skipped, this is the hash of empty input; SealKey stores it in
  // TPMKey::PCRHash, and UnsealKey does not examine it.
  auto h = crypto::Sha256(all);
  return {h.begin(), h.end()};
}

common::Result<crypto::Bytes> DecryptAESGCM(std::span<const uint8_t> key,
                                            std::span<const uint8_t> ciphertext,
                                            std::span<const uint8_t> nonce) {
  if (nonce.size() != kGcmNonceBytes) return common::Fail("invalid IV size");
  // No associated data, matching the empty data SealKey passes to Aes256GcmSeal.
  return crypto::Aes256GcmOpen(key, nonce, ciphertext, {});
}

common::Error PasswordTooLong(size_t n) {
  return common::Error(common::Sprintf(
      "password is %zu bytes, longer than the %zu bytes the TPM accepts", n, kMaxPasswordBytes));
}

// Callers have checked the length against kMaxPasswordBytes.
void SetAuth(TPM2B_AUTH& auth, const std::string& password) {
  auth.size = static_cast<UINT16>(password.size());
  std::memcpy(auth.buffer, password.data(), password.size());
}

// Go-style type errors for the "tpm" section.
std::string KindOf(const nlohmann::json& v) {
  // Kinds are named as Go's JSON decoder names them, so a string given for a boolean field reports
  // "string".
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// For "enabled": "yes" this yields "json: cannot unmarshal string into Go struct field
// TPMConfig.tpm.enabled of type bool".
common::Error TypeError(const nlohmann::json& v, const char* field, const char* type) {
  return common::Error(
      common::Sprintf("json: cannot unmarshal %s into Go struct field TPMConfig.tpm.%s of type %s",
                      KindOf(v).c_str(), field, type),
      common::ErrorCode::kInvalid);
}

}  // namespace

// ---------------------------------------------------------------------------

std::array<uint8_t, 3> PCRBitmap(std::span<const int> indices) {
  // Trace: {7, 23, 24, -1} sets bit 7 of byte 0 and bit 7 of byte 2 and drops 24 and -1, giving
  // {0x80, 0x00, 0x80}; repeated indices OR in harmlessly.
  std::array<uint8_t, 3> bitmap{};
  for (int p : indices) {
    if (p < 0 || p > kMaxPCR) continue;
    bitmap[static_cast<size_t>(p / 8)] |= static_cast<uint8_t>(1u << (p % 8));
  }
  return bitmap;
}

namespace {

// The "tpm" section of a parsed settings file.
common::Result<TPMConfig> DecodeConfig(const nlohmann::json& root) {
  TPMConfig cfg;
  if (!root.is_object()) {
    // A null document returns the default-constructed config before the PCR default at the end is
    // applied; so does an absent or null "tpm" section.
    if (root.is_null()) return cfg;
    return common::Fail(common::Sprintf("json: cannot unmarshal %s into Go value of type struct",
                                        KindOf(root).c_str()),
                        common::ErrorCode::kInvalid);
  }
  auto section = root.find("tpm");
  if (section == root.end() || section->is_null()) return cfg;
  if (!section->is_object()) {
    return common::Fail(common::Sprintf("json: cannot unmarshal %s into Go struct field .tpm of "
                                        "type tpm.TPMConfig",
                                        KindOf(*section).c_str()),
                        common::ErrorCode::kInvalid);
  }
  const nlohmann::json& s = *section;
  // Null fields count as absent and leave defaults in place, as in Go decoding.
  if (auto it = s.find("enabled"); it != s.end() && !it->is_null()) {
    if (!it->is_boolean()) return common::Fail(TypeError(*it, "enabled", "bool"));
    cfg.Enabled = it->get<bool>();
  }
  // Both string fields share one check; `key` is also the field name in any type error.
  for (auto [key, field] :
       {std::pair{"device_path", &cfg.DevicePath}, std::pair{"password", &cfg.Password}}) {
    if (auto it = s.find(key); it != s.end() && !it->is_null()) {
      if (!it->is_string()) return common::Fail(TypeError(*it, key, "string"));
      *field = it->get<std::string>();
    }
  }
  if (auto it = s.find("pcr_selection"); it != s.end() && !it->is_null()) {
    if (!it->is_array()) return common::Fail(TypeError(*it, "pcr_selection", "[]int"));
    for (const auto& e : *it) {
      // Only integers that fit an int pass: 7.5, "7" and 4294967296 are all rejected with a type
      // error.
      bool fits = e.is_number_integer() &&
                  (e.is_number_unsigned()
                       ? e.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int>::max())
                       : (e.get<int64_t>() >= std::numeric_limits<int>::min() &&
                          e.get<int64_t>() <= std::numeric_limits<int>::max()));
      if (!fits) return common::Fail(TypeError(e, "pcr_selection", "int"));
      // Values inside the int range but outside 0 to 23 are accepted here; PCRBitmap ignores them
      // later.
      cfg.PCRSelection.push_back(static_cast<int>(e.get<int64_t>()));
    }
  }
  // An absent or empty list becomes {7}.
  if (cfg.PCRSelection.empty()) cfg.PCRSelection = {kDefaultPCR};
  return cfg;
}

}  // namespace

common::Result<TPMConfig> LoadConfig(const std::string& path) {
  auto text = common::ReadFile(path);
  if (!text) {
    // A missing settings file is not an error; a default-constructed config is returned, again
    // without the PCR default.
    if (text.error().Is(common::ErrorCode::kNotFound)) return TPMConfig{};
    return common::Fail(text.error());
  }
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::parse_error& e) {
    // Only the position: the library's message quotes the text it read,
    // which may be the TPM password.
    return common::Fail(common::Sprintf("invalid settings JSON: %s: %s: syntax error", path.c_str(),
                                        common::TextPosition(*text, e.byte).c_str()),
                        common::ErrorCode::kInvalid);
  } catch (const nlohmann::json::exception&) {
    return common::Fail(common::Sprintf("invalid settings JSON: %s: syntax error", path.c_str()),
                        common::ErrorCode::kInvalid);
  }
  auto cfg = DecodeConfig(root);
  // Decode errors are prefixed with the file path; syntax errors already carry it.
  if (!cfg) return common::FailWrap(path, cfg.error());  // the file is named, as for settings
  return cfg;
}

std::string DetectHardwareTPM() {
  // The resource-manager device is tried first; the first path that exists wins, and an empty
  // string means neither exists.
  for (const char* dev : {"/dev/tpmrm0", "/dev/tpm0"}) {
    if (common::PathExists(dev)) return dev;
  }
  return "";
}

Connection::~Connection() {
  // The ESAPI context sits on the TCTI, so it is finalised first.
  if (esys_ != nullptr) Esys_Finalize(&esys_);
  if (tcti_ != nullptr) Tss2_TctiLdr_Finalize(&tcti_);
}

// Opens the named transport ("device", "swtpm") with its configuration and
// an ESAPI context on top of it.
common::Result<std::unique_ptr<Connection>> OpenTransport(const std::string& name,
                                                          const std::string& conf) {
  // Any failure below returns and destroys `conn`, whose destructor finalises only what was
  // initialised.
  std::unique_ptr<Connection> conn(new Connection());
  TSS2_RC rc = Tss2_TctiLdr_Initialize_Ex(name.c_str(), conf.c_str(), &conn->tcti_);
  if (rc != TSS2_RC_SUCCESS) {
    // Reset so the destructor does not finalise a context that was never set up; the same holds
    // for esys_ below.
    conn->tcti_ = nullptr;
    return common::Fail(
        common::Sprintf("open %s %s: %s", name.c_str(), conf.c_str(), Tss2_RC_Decode(rc)));
  }
  rc = Esys_Initialize(&conn->esys_, conn->tcti_, nullptr);
  if (rc != TSS2_RC_SUCCESS) {
    conn->esys_ = nullptr;
    return common::Fail(RcError("initialize esys", rc));
  }
  return conn;
}

common::Result<std::unique_ptr<Connection>> InitTPM(const TPMConfig& config) {
  // A disabled TPM yields a null connection, not an error, so callers must test the pointer.
  if (!config.Enabled) return std::unique_ptr<Connection>();
  if (std::string test = TestTcti(); !test.empty()) {
    auto colon = test.find(':');
    // Split at the first colon: "swtpm:port=2321" opens transport "swtpm" with configuration
    // "port=2321".
    if (colon == std::string::npos) return OpenTransport(test, "");
    return OpenTransport(test.substr(0, colon), test.substr(colon + 1));
  }
  std::string device = config.DevicePath.empty() ? DetectHardwareTPM() : config.DevicePath;
  // No configured path and no detected device also yields a null connection without an error.
  if (device.empty()) return std::unique_ptr<Connection>();
  // The device transport opens the path as given; it is never parsed as a
  // transport configuration, so a path cannot select another transport.
  return OpenTransport("device", device);
}

common::Status CloseTPM(std::unique_ptr<Connection> conn) {
  // Destroying the connection finalises it; this never fails.
  conn.reset();
  return {};
}

void SetTctiConfForTesting(std::string tcti_conf) {
  std::lock_guard lock(g_tcti_mu);
  // Takes effect on later InitTPM calls; an empty string restores device selection.
  g_test_tcti = std::move(tcti_conf);
}

common::Result<common::SecretBytes> GetRandom(Connection& conn, size_t n) {
  common::SecretBytes out(n);
  size_t got = 0;
  while (got < n) {
    // One reply carries at most a digest's worth of bytes, so requests are chunked: if
    // sizeof(TPMU_HA) were 64, n = 100 would take 64 and then 36.
    size_t want = std::min<size_t>(n - got, sizeof(TPMU_HA));
    TPM2B_DIGEST* bytes = nullptr;
    TSS2_RC rc = Esys_GetRandom(conn.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                static_cast<UINT16>(want), &bytes);
    // The wiping deleter is used because these bytes become the symmetric key.
    std::unique_ptr<TPM2B_DIGEST, EsysWipeFreeDeleter> owned(bytes, {sizeof(TPM2B_DIGEST)});
    if (rc != TSS2_RC_SUCCESS) return common::Fail(RcError("get random", rc));
    // A zero-length reply would loop forever, and one longer than asked would overrun `out`, so
    // both fail.
    if (bytes == nullptr || bytes->size == 0 || bytes->size > want) {
      return common::Fail("get random: the TPM returned no usable bytes");
    }
    std::memcpy(out.data() + got, bytes->buffer, bytes->size);
    // The TPM may return fewer bytes than asked; the loop asks again for the rest.
    got += bytes->size;
  }
  return out;
}

common::Result<std::optional<std::vector<uint8_t>>> ReadPCR(Connection& conn, int p) {
  int one[] = {p};
  TPML_PCR_SELECTION sel = Selection(one);
  UINT32 update_counter = 0;
  TPML_PCR_SELECTION* sel_out = nullptr;
  TPML_DIGEST* values = nullptr;
  TSS2_RC rc = Esys_PCR_Read(conn.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &sel,
                             &update_counter, &sel_out, &values);
  EsysPtr<TPML_PCR_SELECTION> f1(sel_out);
  EsysPtr<TPML_DIGEST> f2(values);
  if (rc != TSS2_RC_SUCCESS) return common::Fail(RcError("pcr read", rc));
  // A PCR the TPM returns no value for is an empty optional, not an error.
  if (values == nullptr || values->count == 0) return std::optional<std::vector<uint8_t>>();
  const TPM2B_DIGEST& d = values->digests[0];
  return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(d.buffer, d.buffer + d.size));
}

common::Result<TPMKey> SealKey(Connection& conn, const TPMConfig& config,
                               std::span<const uint8_t> data, std::string_view key_type) {
  const std::string type(key_type);
  Say(common::Sprintf("sealing %s key (size: %zu bytes)", type.c_str(), data.size()));
  // The password length is checked before any TPM command runs.
  if (config.Password.size() > kMaxPasswordBytes) {
    return common::FailWrap("failed to create sealed symmetric key",
                            PasswordTooLong(config.Password.size()));
  }

  auto sym_key = GetRandom(conn, kSymmetricKeyBytes);
  if (!sym_key) return common::FailWrap("failed to generate symmetric key", sym_key.error());

  // The policy is computed in its own session before the storage root key exists.
  auto policy = CreatePCRPolicy(conn, config.PCRSelection);
  // Only the first eight bytes are logged; the fallback policy shows as sixteen zeros.
  Say("policy digest: " + crypto::HexEncode(std::span<const uint8_t>(policy.data(), 8)));

  FlushedHandle srk(conn.esys());
  if (auto st = CreateSRK(conn, srk); !st)
    return common::FailWrap("failed to create SRK", st.error());

  std::vector<uint8_t> pcr_hash = PCRHash(conn, config.PCRSelection);

  // Holds both the password and the symmetric key, so it is wiped at scope end.
  Wiped<TPM2B_SENSITIVE_CREATE> sensitive;
  SetAuth(sensitive.value.sensitive.userAuth, config.Password);
  sensitive.value.sensitive.data.size = static_cast<UINT16>(sym_key->size());
  std::memcpy(sensitive.value.sensitive.data.buffer, sym_key->data(), sym_key->size());

  TPM2B_PUBLIC in_public{};
  TPMT_PUBLIC& p = in_public.publicArea;
  p.type = TPM2_ALG_KEYEDHASH;
  p.nameAlg = TPM2_ALG_SHA256;
  // USERWITHAUTH lets the password in userAuth authorise the unseal; with no sign or decrypt
  // attribute and a null scheme the object is a sealed data blob.
  p.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_USERWITHAUTH;
  p.authPolicy.size = static_cast<UINT16>(policy.size());
  std::memcpy(p.authPolicy.buffer, policy.data(), policy.size());
  p.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_NULL;
  TPM2B_DATA outside_info{};
  TPML_PCR_SELECTION creation_pcr{};

  TPM2B_PRIVATE* out_private = nullptr;
  TPM2B_PUBLIC* out_public = nullptr;
  TPM2B_CREATION_DATA* creation_data = nullptr;
  TPM2B_DIGEST* creation_hash = nullptr;
  TPMT_TK_CREATION* creation_ticket = nullptr;
  // Create returns the object's private part, encrypted under the storage root key, and its public
  // part; the object is not loaded here.
  TSS2_RC rc = Esys_Create(conn.esys(), srk.get(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                           &sensitive.value, &in_public, &outside_info, &creation_pcr, &out_private,
                           &out_public, &creation_data, &creation_hash, &creation_ticket);
  EsysPtr<TPM2B_PRIVATE> f1(out_private);
  EsysPtr<TPM2B_PUBLIC> f2(out_public);
  EsysPtr<TPM2B_CREATION_DATA> f3(creation_data);
  EsysPtr<TPM2B_DIGEST> f4(creation_hash);
  EsysPtr<TPMT_TK_CREATION> f5(creation_ticket);
  if (rc != TSS2_RC_SUCCESS) {
    return common::FailWrap("failed to create sealed symmetric key", RcError("create", rc));
  }

  TPMKey key;
  // `offset` receives the number of bytes marshalled, and the blob is trimmed to it.
  std::vector<uint8_t> public_blob(sizeof(TPMT_PUBLIC));
  size_t offset = 0;
  rc = Tss2_MU_TPMT_PUBLIC_Marshal(&out_public->publicArea, public_blob.data(), public_blob.size(),
                                   &offset);
  if (rc != TSS2_RC_SUCCESS) {
    return common::FailWrap("failed to create sealed symmetric key",
                            RcError("marshal public area", rc));
  }
  public_blob.resize(offset);

  // A fresh nonce comes from the host generator for every seal; the key itself came from the TPM.
  std::array<uint8_t, kGcmNonceBytes> nonce{};
  if (auto st = crypto::RandomBytes(nonce); !st) {
    return common::FailWrap("failed to encrypt key data", st.error());
  }
  // The caller's data is encrypted on the host; only the 32-byte key goes into the TPM object.
  auto ciphertext = crypto::Aes256GcmSeal(sym_key->span(), nonce, data, {});
  if (!ciphertext) return common::FailWrap("failed to encrypt key data", ciphertext.error());

  Say(common::Sprintf("✅ %s key sealed (encrypted size: %zu bytes)", type.c_str(),
                      ciphertext->size()));
  key.EncryptedBlob = std::move(*ciphertext);
  key.IV.assign(nonce.begin(), nonce.end());
  // UnsealKey needs WrappedKey and PublicBlob to reload the object, and EncryptedBlob and IV to
  // decrypt.
  key.WrappedKey.assign(out_private->buffer, out_private->buffer + out_private->size);
  key.PublicBlob = std::move(public_blob);
  key.KeyType = type;
  key.PCRHash = std::move(pcr_hash);
  return key;
}

common::Result<common::SecretBytes> UnsealKey(Connection& conn, const TPMConfig& config,
                                              const TPMKey& key) {
  Say(common::Sprintf("unsealing %s key", key.KeyType.c_str()));

  // The same template recreates the same storage root key, which Esys_Load below needs as parent.
  FlushedHandle srk(conn.esys());
  if (auto st = CreateSRK(conn, srk); !st)
    return common::FailWrap("failed to create SRK", st.error());

  TPM2B_PUBLIC in_public{};
  size_t offset = 0;
  TSS2_RC rc = Tss2_MU_TPMT_PUBLIC_Unmarshal(key.PublicBlob.data(), key.PublicBlob.size(), &offset,
                                             &in_public.publicArea);
  if (rc != TSS2_RC_SUCCESS) {
    return common::FailWrap("failed to unmarshal public blob", RcError("unmarshal", rc));
  }

  TPM2B_PRIVATE in_private{};
  // Checked before the copy, since the blob comes from stored data.
  if (key.WrappedKey.size() > sizeof(in_private.buffer)) {
    return common::FailWrap(
        "failed to load sealed key",
        common::Error(common::Sprintf("wrapped key is %zu bytes, longer than the %zu bytes a "
                                      "TPM2B_PRIVATE holds",
                                      key.WrappedKey.size(), sizeof(in_private.buffer))));
  }
  in_private.size = static_cast<UINT16>(key.WrappedKey.size());
  std::memcpy(in_private.buffer, key.WrappedKey.data(), key.WrappedKey.size());

  FlushedHandle loaded(conn.esys());
  // The loaded object is flushed when `loaded` leaves scope, on success or failure.
  rc = Esys_Load(conn.esys(), srk.get(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &in_private,
                 &in_public, loaded.out());
  if (rc != TSS2_RC_SUCCESS)
    return common::FailWrap("failed to load sealed key", RcError("load", rc));

  // Here the password length is checked only after the load, unlike SealKey.
  if (config.Password.size() > kMaxPasswordBytes) {
    return common::FailWrap("failed to unseal symmetric key",
                            PasswordTooLong(config.Password.size()));
  }
  Wiped<TPM2B_AUTH> auth;
  SetAuth(auth.value, config.Password);
  // The password session used by Esys_Unseal takes its authorisation from this value.
  rc = Esys_TR_SetAuth(conn.esys(), loaded.get(), &auth.value);
  if (rc != TSS2_RC_SUCCESS) {
    return common::FailWrap("failed to unseal symmetric key", RcError("set auth", rc));
  }
  TPM2B_SENSITIVE_DATA* out_data = nullptr;
  rc = Esys_Unseal(conn.esys(), loaded.get(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                   &out_data);
  // The unsealed output is the symmetric key, so it is wiped before it is freed.
  std::unique_ptr<TPM2B_SENSITIVE_DATA, EsysWipeFreeDeleter> owned(out_data,
                                                                   {sizeof(TPM2B_SENSITIVE_DATA)});
  if (rc != TSS2_RC_SUCCESS) {
    return common::FailWrap("failed to unseal symmetric key", RcError("unseal", rc));
  }
  // The key is copied out; `owned` wipes and frees the TPM output on return.
  common::SecretBytes sym_key(out_data->buffer, out_data->size);

  auto plain = DecryptAESGCM(sym_key.span(), key.EncryptedBlob, key.IV);
  if (!plain) return common::FailWrap("failed to decrypt key data", plain.error());
  common::SecretBytes out(*plain);
  // The decrypted text is wiped once it has been copied into `out`.
  common::SecureWipe(*plain);
  Say(common::Sprintf("✅ %s key unsealed (size: %zu bytes)", key.KeyType.c_str(), out.size()));
  return out;
}

}  // namespace tpm
