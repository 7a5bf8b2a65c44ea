/*
 * Turns the server's bootstrap record into JSON and back, saves and loads it with mode 0600, and
 * binds it to a Shamir share set of the master mnemonic. Saving through the share manager writes a
 * fresh split with the record text beside it. Loading reads that record first, then accepts only a
 * share combination that re-derives the recorded fingerprint. When shares are missing, damaged or
 * unmatched, restoreFromSecret and repairShareSet rebuild the mnemonic from the operator's secret
 * and passphrase and write a full new set, keeping the old one under a side name. Secret text is
 * wiped after each use.
 */
#include "server/bootstrap.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "common/files.h"
#include "common/gofmt.h"
#include "common/gojson.h"
#include "common/log.h"
#include "common/syserror.h"
#include "core/identity.h"
#include "core/mnemonic.h"
#include "crypto/crypto.h"

namespace server {
namespace {

// Operator dialogue goes to standard output as it stands.
void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed at once so the operator sees the text even if the process waits or stops right after.
  std::fflush(stdout);
}

common::Error SystemError(int err) { return common::Error(common::SysErrorText(err)); }

// Builds the top-level object member by member so that secret values pass
// through as few temporaries as possible, each wiped after use.
class RecordWriter {
 public:
  // rendered must already be JSON text. The first member opens the object, and each later one is
  // put after a comma on its own line, indented two spaces.
  void Member(std::string_view key, std::string_view rendered) {
    out_ += first_ ? "{\n  " : ",\n  ";
    first_ = false;
    common::gojson::AppendString(out_, key);
    out_ += ": ";
    out_ += rendered;
  }
  void String(std::string_view key, std::string_view value) {
    std::string q = common::gojson::Quote(value);
    // The quoted copy is wiped once appended; out_ keeps the text until the caller wipes the
    // finished record.
    Member(key, q);
    common::SecureWipe(q);
  }
  void Bytes(std::string_view key, std::span<const uint8_t> value) {
    // Bytes become a base64 JSON string, and the intermediate base64 text is wiped as well as the
    // quoted copy.
    std::string b64 = crypto::Base64Encode(value);
    String(key, b64);
    common::SecureWipe(b64);
  }
  void Int(std::string_view key, int64_t v) { Member(key, std::to_string(v)); }
  void Bool(std::string_view key, bool v) { Member(key, v ? "true" : "false"); }
  std::string Finish() {
    // With no members the result is {}; otherwise the closing brace goes on its own line. Call
    // this once, since out_ is moved out.
    out_ += first_ ? "{}" : "\n}";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

common::Error TypeError(const char* key, const char* want) {
  // These errors carry kInvalid, which LoadShareRecord reports as a record that cannot be parsed.
  return common::Error(common::Sprintf("field %s: expected %s", key, want),
                       common::ErrorCode::kInvalid);
}

common::Status GetString(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // A missing or null member leaves out as it was and succeeds; only a present value of the wrong
  // type fails. The other Get helpers follow the same rule.
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return common::Fail(TypeError(key, "a string"));
  out = it->get_ref<const std::string&>();
  return {};
}

common::Status GetInt(const nlohmann::json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // Non-negative integers parse as unsigned. Anything above INT64_MAX, such as 2^63, is refused
  // instead of wrapping to a negative value.
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return common::Fail(TypeError(key, "an integer in range"));
    }
    out = static_cast<int64_t>(it->get<uint64_t>());
    return {};
  }
  // Floating-point values such as 1.5 fail here; negative integers arrive as signed.
  if (!it->is_number_integer()) return common::Fail(TypeError(key, "an integer"));
  out = it->get<int64_t>();
  return {};
}

common::Status GetBool(const nlohmann::json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return common::Fail(TypeError(key, "true or false"));
  out = it->get<bool>();
  return {};
}

template <typename Out>
common::Status GetBytes(const nlohmann::json& j, const char* key, Out& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return common::Fail(TypeError(key, "a base64 string"));
  auto raw = crypto::Base64Decode(it->get_ref<const std::string&>());
  // A base64 decode failure is wrapped with the field name so the caller knows which member was
  // bad.
  if (!raw) return common::FailWrap(common::Sprintf("field %s", key), raw.error());
  // SecretBytes gets its own copy built from the span; other containers are assigned element by
  // element. The decoded buffer is wiped in both cases.
  if constexpr (std::is_same_v<Out, common::SecretBytes>) {
    out = common::SecretBytes(std::span<const uint8_t>(*raw));
  } else {
    out.assign(raw->begin(), raw->end());
  }
  common::SecureWipe(*raw);
  return {};
}

// Overwrites the parsed copies of every string value before the document is
// freed: they include the private keys and the pepper in base64.
void WipeStrings(nlohmann::json& j) {
  // Recurses through arrays and objects. Iterating an object yields only its values, so key names
  // are not wiped.
  if (j.is_string()) {
    auto& s = j.get_ref<std::string&>();
    common::SecureWipe(s.data(), s.size());
  } else if (j.is_structured()) {
    for (auto& v : j) WipeStrings(v);
  }
}

// Members are read in a fixed order, and the first type error ends the parse. Missing members keep
// BootstrapData's defaults, and unknown members are ignored.
common::Result<BootstrapData> FromDocument(const nlohmann::json& j) {
  if (!j.is_object()) {
    return common::Fail("bootstrap data is not a JSON object", common::ErrorCode::kInvalid);
  }
  BootstrapData d;
  common::Status st;
  if (!(st = GetString(j, "server_id", d.ServerID))) return common::Fail(st.error());
  if (!(st = GetInt(j, "server_index", d.ServerIndex))) return common::Fail(st.error());
  if (!(st = GetString(j, "bootstrap_token", d.BootstrapToken))) return common::Fail(st.error());
  if (!(st = GetString(j, "zrk41_addr", d.ZRK41Addr))) return common::Fail(st.error());
  if (!(st = GetBool(j, "zrk41_use_https", d.ZRK41UseHTTPS))) return common::Fail(st.error());
  if (!(st = GetString(j, "fingerprint", d.Fingerprint))) return common::Fail(st.error());
  if (!(st = GetString(j, "device_name", d.DeviceName))) return common::Fail(st.error());
  if (!(st = GetBytes(j, "dilithium_public", d.DilithiumPublic))) return common::Fail(st.error());
  if (!(st = GetBytes(j, "dilithium_private", d.DilithiumPrivate))) return common::Fail(st.error());
  if (!(st = GetBytes(j, "ed25519_public", d.Ed25519Public))) return common::Fail(st.error());
  if (!(st = GetBytes(j, "ed25519_private", d.Ed25519Private))) return common::Fail(st.error());
  if (!(st = GetBytes(j, "pepper", d.Pepper))) return common::Fail(st.error());
  if (!(st = GetString(j, "master_mnemonic", d.MasterMnemonic))) return common::Fail(st.error());
  if (!(st = GetString(j, "zrk41_token", d.ZRK41Token))) return common::Fail(st.error());
  if (!(st = GetInt(j, "created_at", d.CreatedAt))) return common::Fail(st.error());
  if (!(st = GetInt(j, "expires_at", d.ExpiresAt))) return common::Fail(st.error());
  // Each tpm_keys element goes through tpm::FromJSON, and one bad element fails the whole record.
  if (auto it = j.find("tpm_keys"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return common::Fail(TypeError("tpm_keys", "an array"));
    for (const auto& e : *it) {
      auto key = tpm::FromJSON(e);
      if (!key) return common::FailWrap("field tpm_keys", key.error());
      d.TPMKeys.push_back(std::move(*key));
    }
  }
  return d;
}

// Renames path to its "unreadable" side name. Returns the new path, or ""
// when path does not exist.
common::Result<std::string> MoveAside(const std::string& path,
                                      std::chrono::system_clock::time_point now, const char* what) {
  if (!common::PathExists(path)) return std::string();
  // sideName appends a suffix to path, so the renamed file stays in the same directory under a
  // name not yet in use.
  const std::string target = sideName(path, "unreadable", now);
  if (::rename(path.c_str(), target.c_str()) != 0) {
    return common::FailWrap(common::Sprintf("failed to set aside unreadable %s", what),
                            SystemError(errno));
  }
  common::Logf("⚠️ Moved unreadable %s %s aside to %s", what, path.c_str(), target.c_str());
  return target;
}

// A full share set of the mnemonic with the record text beside it, put in
// place of the share directory; an existing one goes to its `tag` side name,
// which old_set then holds.
common::Result<std::vector<std::string>> WriteShareSet(const shamir::Manager& manager,
                                                       std::string_view mnemonic,
                                                       std::string_view record_text,
                                                       const char* tag, std::string& old_set) {
  // The record text goes to the split as a file beside the shares, named by the server index; for
  // example, index 3 gives bootstrap_0000003.json.
  const shamir::BesideFile beside[] = {{bootstrapFileName(manager.ServerIndex()), record_text}};
  return manager.SplitString(mnemonic, beside,
                             sideName(manager.ShareDir(), tag, std::chrono::system_clock::now()),
                             &old_set);
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  // For example, {"a", "b"} gives "a, b", and an empty list gives "".
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

BootstrapData::~BootstrapData() {
  // The string secrets are wiped whenever a record is destroyed, including temporary copies such
  // as the one saveBootstrapWithShamir makes.
  common::SecureWipe(MasterMnemonic);
  common::SecureWipe(BootstrapToken);
  common::SecureWipe(ZRK41Token);
}

std::string bootstrapFileName(int64_t server_index) {
  // Zero-padded to seven digits: index 42 gives bootstrap_0000042.json, and a larger index just
  // gets more digits.
  return common::Sprintf("bootstrap_%07lld.json", static_cast<long long>(server_index));
}

common::Result<std::string> marshalBootstrapData(const BootstrapData& d) {
  // The members are written in the order FromDocument reads them. master_mnemonic and tpm_keys are
  // left out when empty.
  RecordWriter w;
  w.String("server_id", d.ServerID);
  w.Int("server_index", d.ServerIndex);
  w.String("bootstrap_token", d.BootstrapToken);
  w.String("zrk41_addr", d.ZRK41Addr);
  w.Bool("zrk41_use_https", d.ZRK41UseHTTPS);
  w.String("fingerprint", d.Fingerprint);
  w.String("device_name", d.DeviceName);
  w.Bytes("dilithium_public", d.DilithiumPublic);
  w.Bytes("dilithium_private", d.DilithiumPrivate.span());
  w.Bytes("ed25519_public", d.Ed25519Public);
  w.Bytes("ed25519_private", d.Ed25519Private.span());
  w.Bytes("pepper", d.Pepper.span());
  if (!d.MasterMnemonic.empty()) w.String("master_mnemonic", d.MasterMnemonic);
  w.String("zrk41_token", d.ZRK41Token);
  w.Int("created_at", d.CreatedAt);
  w.Int("expires_at", d.ExpiresAt);
  if (!d.TPMKeys.empty()) {
    nlohmann::ordered_json keys = nlohmann::ordered_json::array();
    for (const auto& k : d.TPMKeys) keys.push_back(tpm::ToJSON(k));
    std::string rendered;
    // The array is rendered at indent level 1 and handed to Member as finished JSON text.
    common::gojson::AppendIndented(rendered, keys, 1);
    w.Member("tpm_keys", rendered);
  }
  return w.Finish();
}

common::Result<BootstrapData> unmarshalBootstrapData(std::string_view text) {
  nlohmann::json j;
  try {
    // Parse errors arrive as exceptions, so both library exception kinds are turned into kInvalid
    // failures.
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The library's message quotes the bytes it read last; they may be key
    // material, so only the position is reported.
    return common::Fail(common::Sprintf("invalid JSON at byte %zu", e.byte),
                        common::ErrorCode::kInvalid);
  } catch (const nlohmann::json::exception&) {
    // Any other library exception gets a message with no position.
    return common::Fail("invalid JSON", common::ErrorCode::kInvalid);
  }
  auto d = FromDocument(j);
  // The parsed document is wiped whether or not the conversion succeeded; d holds its own copies.
  WipeStrings(j);
  return d;
}

common::Status saveBootstrapData(const std::string& path, const BootstrapData& data) {
  // The directory is created with mode 0700, and the file is written atomically with mode 0600.
  if (auto st = common::MkdirAll(common::DirName(path), 0700); !st) {
    return common::FailWrap("failed to create config directory", st.error());
  }
  auto text = marshalBootstrapData(data);
  if (!text) return common::FailWrap("failed to marshal bootstrap data", text.error());
  auto st = common::WriteFileAtomic(path, *text, 0600);
  // The rendered text is wiped before the write result is checked, so it is also wiped when the
  // write fails.
  common::SecureWipe(*text);
  if (!st) return common::FailWrap("failed to write bootstrap data", st.error());
  // A failed chmod only logs a warning; the save still counts as done.
  if (::chmod(path.c_str(), 0600) != 0) {
    common::Logf("⚠️ Warning: Failed to set 0600 permissions on %s: %s", path.c_str(),
                 SystemError(errno).Text().c_str());
  }
  common::Logf("✅ Saved bootstrap data to %s", path.c_str());
  return {};
}

common::Result<std::optional<BootstrapData>> loadBootstrapData(const std::string& path) {
  auto text = common::ReadFile(path);
  if (!text) {
    // A missing file is not an error and gives an empty optional; any other read failure is
    // wrapped.
    if (text.error().Is(common::ErrorCode::kNotFound)) return std::optional<BootstrapData>();
    return common::FailWrap("failed to read bootstrap data", text.error());
  }
  struct stat st {};
  // A wrong mode is fixed in place, so 0644 becomes 0600. A failed stat or chmod does not stop the
  // load.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) != 0600) {
    common::Logf("⚠️ Fixing bootstrap permissions from %s to 0600",
                 common::FormatOctal(st.st_mode & 0777).c_str());
    if (::chmod(path.c_str(), 0600) != 0) {
      common::Logf("⚠️ Failed to fix permissions: %s", SystemError(errno).Text().c_str());
    }
  }
  auto data = unmarshalBootstrapData(*text);
  // The raw file text is wiped before the parse result is checked, so a parse failure wipes it
  // too.
  common::SecureWipe(*text);
  if (!data) return common::FailWrap("failed to parse bootstrap data", data.error());
  return std::optional<BootstrapData>(std::move(*data));
}

common::Status saveBootstrapWithShamir(const shamir::Manager& manager, BootstrapData& data) {
  // The mnemonic is required, and on success it is wiped from data itself; every earlier return
  // leaves data's mnemonic as it was.
  if (data.MasterMnemonic.empty()) return common::Fail("cannot save: master mnemonic is empty");
  const std::string dir = manager.ShareDir();
  const std::string record_name = bootstrapFileName(manager.ServerIndex());
  const std::string record_path = common::JoinPath(dir, record_name);

  BootstrapData record = data;
  // The copy that goes beside the shares has its mnemonic wiped before rendering; the mnemonic
  // reaches the disk only through the split.
  common::SecureWipe(record.MasterMnemonic);
  auto text = marshalBootstrapData(record);
  if (!text) return common::FailWrap("failed to marshal bootstrap data", text.error());

  // The record and the shares appear together or not at all. Whatever is
  // left of an earlier share set is kept, never overwritten: mixed with the
  // new split its shares would only mislead a later restore.
  std::string old_set;
  auto paths = WriteShareSet(manager, data.MasterMnemonic, *text, "unreadable", old_set);
  // Wiped before the split result is checked, so the record text is wiped on failure too.
  common::SecureWipe(*text);
  if (!paths) return common::FailWrap("failed to split master mnemonic", paths.error());
  // This is logged only when the split reports an earlier share directory that it moved aside.
  if (!old_set.empty()) {
    common::Logf("⚠️ Moved unreadable share directory %s aside to %s", dir.c_str(),
                 old_set.c_str());
  }

  std::string out = common::Sprintf("\n🔐 Master mnemonic split into %d hidden shares:\n",
                                    static_cast<int>(paths->size()));
  // paths holds one entry per written share, and the listing numbers them from 1.
  for (size_t i = 0; i < paths->size(); i++) {
    out += common::Sprintf("   Share %d: %s\n", static_cast<int>(i + 1), (*paths)[i].c_str());
  }
  out += common::Sprintf("\n⚠️  You need %d of %d shares to reconstruct the server identity.\n",
                         manager.Threshold(), manager.TotalShares());
  Print(out);
  Print(common::Sprintf("✅ Main bootstrap file saved to %s (master mnemonic removed)\n",
                        record_path.c_str()));
  common::SecureWipe(data.MasterMnemonic);
  return {};
}

namespace {

// The record of the share directory, reported by its path when it cannot
// be used to check a mnemonic.
common::Result<BootstrapData> LoadShareRecord(const shamir::Manager& manager) {
  const std::string path =
      common::JoinPath(manager.ShareDir(), bootstrapFileName(manager.ServerIndex()));
  auto loaded = loadBootstrapData(path);
  if (!loaded) {
    const common::Error& e = loaded.error();
    // The inner cause is used so the text does not repeat loadBootstrapData's own wrapping prefix.
    const std::string cause = e.Cause() != nullptr ? e.Cause()->Text() : e.Text();
    return common::Fail(
        common::Sprintf("bootstrap record %s cannot be %s: %s", path.c_str(),
                        e.Is(common::ErrorCode::kInvalid) ? "parsed" : "read", cause.c_str()),
        common::ErrorCode::kInvalid);
  }
  if (!loaded->has_value()) {
    return common::Fail(common::Sprintf("bootstrap record %s is missing", path.c_str()),
                        common::ErrorCode::kNotFound);
  }
  if ((*loaded)->Fingerprint.empty()) {
    return common::Fail(
        common::Sprintf("bootstrap record %s holds no fingerprint to check the shares against",
                        path.c_str()),
        common::ErrorCode::kInvalid);
  }
  return std::move(**loaded);
}

}  // namespace

void announceShareSet(const shamir::Manager& manager) {
  Print(common::Sprintf("🔍 Found hidden Shamir shares in %s\n", manager.ShareDir().c_str()));
}

common::Result<BootstrapData> loadBootstrapFromShamir(const shamir::Manager& manager,
                                                      ShareSetDamage* damage) {
  // kNotFound tells the caller there is no share set at all.
  if (!manager.Exists())
    return common::Fail("no shamir shares found", common::ErrorCode::kNotFound);
  announceShareSet(manager);

  // The record holds the keys and the fingerprint that tells the right
  // mnemonic from a wrong one: without it the shares cannot restore the
  // server.
  auto loaded = LoadShareRecord(manager);
  // The record error is passed on as plain text, without its code.
  if (!loaded) return common::Fail(common::Error(loaded.error().Text()));
  BootstrapData record = std::move(*loaded);

  // A candidate secret from a combination is accepted only if, read as a mnemonic, it re-derives
  // the record's fingerprint for the record's server index. The temporary copy is wiped either
  // way.
  auto found = manager.CombineChecked([&](std::span<const uint8_t> secret) {
    std::string mnemonic(reinterpret_cast<const char*>(secret.data()), secret.size());
    const bool ok = core::CheckMnemonicFingerprint(mnemonic, record.ServerIndex, record.Fingerprint)
                        .has_value();
    common::SecureWipe(mnemonic);
    return ok;
  });
  if (!found) return common::FailWrap("failed to reconstruct from shares", found.error());
  // Shares were readable, but no combination matched. damage records what was missing or bad and
  // sets unmatched; the error counts readable shares against the threshold, for example no 3 of
  // the 4 readable shares.
  if (!found->secret) {
    if (damage != nullptr) {
      damage->missing = found->missing;
      damage->damaged = found->bad;
      damage->unmatched = true;
    }
    return common::Fail(common::Sprintf(
        "failed to reconstruct from shares: no %d of the %d readable shares re-derive the "
        "recorded fingerprint",
        manager.Threshold(), found->readable));
  }
  // A successful restore can still report missing or bad shares, which repairShareSet later
  // rewrites.
  if (damage != nullptr) {
    damage->missing = found->missing;
    damage->damaged = found->bad;
  }
  record.MasterMnemonic.assign(reinterpret_cast<const char*>(found->secret->data()),
                               found->secret->size());
  return record;
}

common::Status repairShareSet(const shamir::Manager& manager, const BootstrapData& record,
                              const ShareSetDamage& damage) {
  const std::string dir = manager.ShareDir();
  // Missing and damaged files are logged first. A full new set is then written from the record's
  // mnemonic, and the current directory goes to a "replaced" side name.
  if (!damage.missing.empty()) {
    common::Logf("⚠️ Share files missing in %s: %s", dir.c_str(),
                 JoinNames(damage.missing).c_str());
  }
  if (!damage.damaged.empty()) {
    common::Logf("⚠️ Damaged share files in %s, restored without them: %s", dir.c_str(),
                 JoinNames(damage.damaged).c_str());
  }
  auto written = [&]() -> common::Status {
    // Without a mnemonic nothing can be split, and the failure is logged below like any other.
    if (record.MasterMnemonic.empty()) return common::Fail("no master mnemonic to split");
    // The record goes along byte for byte, with any member this version
    // does not know.
    const std::string record_name = bootstrapFileName(manager.ServerIndex());
    auto text = common::ReadFile(common::JoinPath(dir, record_name));
    if (!text) return common::Fail(text.error());
    std::string old_set;
    auto paths = WriteShareSet(manager, record.MasterMnemonic, *text, "replaced", old_set);
    common::SecureWipe(*text);
    if (!paths) return common::Fail(paths.error());
    common::Logf("✅ Wrote a full set of %d shares again in %s; the old set is kept in %s",
                 manager.TotalShares(), dir.c_str(), old_set.c_str());
    return {};
  }();
  // A failed rewrite is logged and returned. restoreFromSecret discards the result, since it has
  // already recovered the mnemonic by then.
  if (!written) {
    common::Logf("⚠️ Could not write a full share set again in %s: %s", dir.c_str(),
                 written.error().Text().c_str());
  }
  return written;
}

std::string shareSetWayOut(const shamir::Manager& manager) {
  return common::Sprintf(
      "start with that identity's secret and passphrase, or move %s away to make a new identity",
      manager.ShareDir().c_str());
}

// Returns an empty optional when this case is not its to decide, an error when the identity cannot
// be restored, and the record with its mnemonic when the secret re-derives the recorded
// fingerprint. With unmatched false, it acts only when the manager finds no usable set but the
// directory exists.
common::Result<std::optional<BootstrapData>> restoreFromSecret(const shamir::Manager& manager,
                                                               std::string_view secret,
                                                               std::string_view passphrase,
                                                               bool unmatched) {
  // Only a share directory that is there but cannot restore by itself, with
  // a record that names its identity, is looked at here.
  if (!unmatched && (manager.Exists() || !common::PathExists(manager.ShareDir()))) {
    return std::optional<BootstrapData>();
  }
  auto loaded = LoadShareRecord(manager);
  if (!loaded) {
    // With unmatched set, the shares exist but fail, so a missing or bad record is an error rather
    // than a reason to start fresh.
    if (unmatched) return common::Fail(loaded.error());
    return std::optional<BootstrapData>();  // nothing to check against
  }
  BootstrapData record = std::move(*loaded);
  const std::string path =
      common::JoinPath(manager.ShareDir(), bootstrapFileName(manager.ServerIndex()));
  const std::string what =
      unmatched ? common::Sprintf("no %d of whose shares re-derive it", manager.Threshold())
                : common::Sprintf("whose share set has fewer than %d shares", manager.Threshold());
  // A secret under 8 bytes counts as absent. Only the unmatched case turns that into an error
  // naming the identity and the way out.
  if (secret.size() < 8) {
    if (!unmatched) return std::optional<BootstrapData>();  // the first run refuses it
    return common::Fail(common::Sprintf(
        "cannot restore the identity %s of bootstrap record %s, %s, without its master secret: %s",
        record.Fingerprint.c_str(), path.c_str(), what.c_str(), shareSetWayOut(manager).c_str()));
  }

  auto mnemonic = core::DeriveBaseIdentityMnemonic(secret, passphrase);
  if (!mnemonic) return common::FailWrap("failed to derive mnemonic", mnemonic.error());
  // Both the server index and the fingerprint must match. The derived mnemonic is wiped before the
  // refusal is returned.
  const bool same =
      record.ServerIndex == manager.ServerIndex() &&
      core::CheckMnemonicFingerprint(*mnemonic, record.ServerIndex, record.Fingerprint).has_value();
  if (!same) {
    common::SecureWipe(*mnemonic);
    return common::Fail(common::Sprintf(
        "the master secret and passphrase do not derive the identity %s of bootstrap record %s, "
        "%s: %s",
        record.Fingerprint.c_str(), path.c_str(), what.c_str(), shareSetWayOut(manager).c_str()));
  }
  common::Logf("✅ The master secret re-derives the identity of bootstrap record %s", path.c_str());
  if (unmatched) {
    common::Logf("⚠️ No %d of the shares in %s re-derive it: they are replaced by a new set",
                 manager.Threshold(), manager.ShareDir().c_str());
  }
  record.MasterMnemonic = std::move(*mnemonic);
  // After the move, the wipe covers whatever the moved-from string still holds.
  common::SecureWipe(*mnemonic);

  ShareSetDamage damage;
  // Shares are numbered 1 to TotalShares. Only absent files are listed, by base name, since no
  // combine step ran here to find damaged ones.
  for (int i = 1; i <= manager.TotalShares(); i++) {
    const std::string share = manager.SharePath(i);
    if (!common::PathExists(share)) damage.missing.push_back(share.substr(share.rfind('/') + 1));
  }
  (void)repairShareSet(manager, record, damage);
  return std::optional<BootstrapData>(std::move(record));
}

common::Result<std::string> generateBootstrapToken() {
  // 32 random bytes, hex-encoded to 64 characters. The raw bytes are held in SecretBytes.
  common::SecretBytes raw(32);
  if (auto st = crypto::RandomBytes(raw.span()); !st) {
    return common::FailWrap("failed to generate bootstrap token", st.error());
  }
  return crypto::HexEncode(raw.span());
}

std::string sideName(const std::string& path, std::string_view tag,
                     std::chrono::system_clock::time_point now) {
  // The stamp is in UTC with one-second resolution, in the form path.tag-YYYYmmdd-HHMMSS.
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &tm);
  const std::string base = path + "." + std::string(tag) + "-" + stamp;
  std::string target = base;
  // Two calls in the same second produce the same base name, so -1, -2 and so on are appended
  // until a free name is found.
  for (int n = 1; common::PathExists(target); n++) target = base + "-" + std::to_string(n);
  return target;
}

common::Result<std::string> setAsideBootstrapData(const std::string& path,
                                                  std::chrono::system_clock::time_point now) {
  return MoveAside(path, now, "bootstrap data");
}

common::Status verifyRestoredMnemonic(const BootstrapData& record) {
  // An empty fingerprint is refused before the check, so a record without one can never approve a
  // restored mnemonic.
  if (record.Fingerprint.empty()) {
    return common::Fail(
        "restored master mnemonic rejected: the bootstrap record holds no fingerprint to check it "
        "against");
  }
  auto st =
      core::CheckMnemonicFingerprint(record.MasterMnemonic, record.ServerIndex, record.Fingerprint);
  if (!st) return common::FailWrap("restored master mnemonic rejected", st.error());
  return {};
}

}  // namespace server
