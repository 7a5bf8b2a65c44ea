// Setup mode: the registration flow with the key service.
#include "server/setup_mode.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/gofmt.h"
#include "common/gojson.h"
#include "common/log.h"
#include "common/secret.h"
#include "common/syserror.h"
#include "common/utf8.h"
#include "crypto/crypto.h"
#include "server/bootstrap.h"

namespace server {
namespace {

// Answers are parsed into std::map-backed objects: an insertion-ordered
// object finds each new key by a linear search, which made an answer with
// 97k keys cost seconds of CPU. Go's decoder keeps no order either.
using Json = nlohmann::json;

constexpr auto kPollInterval = std::chrono::seconds(2);
constexpr char kBootstrapConfigName[] = "bootstrap.json";
// No answer of the service nests deeper than three levels. The helpers
// below recurse over the parsed document, so the parser's bound is also
// what keeps their stack small.
constexpr int kMaxJSONDepth = 64;
// A hostile answer could carry thousands of keys; the log names this many.
constexpr size_t kMaxLoggedKeys = 16;
constexpr size_t kTokenShown = 16;
// Texts from the service (ids, codes, key names, status values) are cut to
// this many bytes wherever they are shown.
constexpr size_t kMaxShownBytes = 256;

// ---------------------------------------------------------------------------
// Texts from the service

// The text without control characters (C0, DEL, C1) and without bytes that
// are not valid UTF-8, so a service cannot drive the operator's terminal.
std::string Clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const common::DecodedRune r = common::DecodeRune(s);
    const bool invalid = r.rune == common::kReplacementChar && r.size == 1;
    const bool control = r.rune < 0x20 || (r.rune >= 0x7F && r.rune <= 0x9F);
    if (!invalid && !control) out.append(s.substr(0, r.size));
    s.remove_prefix(r.size);
  }
  return out;
}

// A text of the service as it may be shown: cleaned, and cut to
// kMaxShownBytes (on a character boundary) with "…" marking the cut.
std::string Shown(std::string_view s) {
  std::string out = Clean(s);
  if (out.size() <= kMaxShownBytes) return out;
  size_t cut = kMaxShownBytes;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) cut--;
  out.resize(cut);
  return out + "…";
}

// At most the first 16 bytes of a token, cleaned for display.
std::string ShowToken(std::string_view token) {
  return Clean(token.substr(0, std::min(token.size(), kTokenShown)));
}

// Writes operator dialogue to standard output at once.
void Out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string Rule() {
  std::string r;
  for (int i = 0; i < 70; i++) r += "═";
  return r;
}

// ---------------------------------------------------------------------------
// JSON answers, decoded the way Go's encoding/json decodes them into the
// service's message types.

// Thrown out of the parser when an answer nests too deep.
struct TooDeep {};

// Parses an answer; containers may nest kMaxJSONDepth levels. The first
// distinct keys of a top-level object (up to one more than the log names)
// go to `top_keys` in the order they came. The error never quotes the
// answer's bytes: they may be key material.
common::Result<Json> ParseJSON(std::string_view text, std::vector<std::string>& top_keys) {
  const Json::parser_callback_t limit = [&top_keys](int depth, Json::parse_event_t event,
                                                    Json& parsed) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxJSONDepth) {
      throw TooDeep{};
    }
    if (event == Json::parse_event_t::key && depth == 1 && top_keys.size() <= kMaxLoggedKeys &&
        parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (std::ranges::find(top_keys, key) == top_keys.end()) top_keys.push_back(key);
    }
    return true;
  };
  try {
    return Json::parse(text, limit);
  } catch (const TooDeep&) {
    return common::Fail(
        common::Sprintf("invalid JSON: nested deeper than %d levels", kMaxJSONDepth));
  } catch (const Json::parse_error& e) {
    return common::Fail(common::Sprintf("invalid JSON at byte %zu", e.byte));
  } catch (const Json::exception&) {
    return common::Fail("invalid JSON");
  }
}

void WipeJSON(Json& j) {
  if (j.is_string()) {
    common::SecureWipe(j.get_ref<std::string&>());
  } else if (j.is_structured()) {
    for (auto& e : j) WipeJSON(e);
  }
}

// A parsed answer whose strings are wiped when it goes.
struct Document {
  std::optional<Json> doc;
  std::vector<std::string> top_keys;  // see ParseJSON
  common::Error error{""};
  explicit Document(std::string_view body) {
    auto parsed = ParseJSON(body, top_keys);
    if (parsed) {
      doc = std::move(*parsed);
    } else {
      error = parsed.error();
    }
  }
  ~Document() {
    if (doc) WipeJSON(*doc);
    for (auto& k : top_keys) common::SecureWipe(k);
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
};

// What the log says about an answer instead of its bytes: "412 bytes, keys:
// success, server_id".
std::string Describe(size_t size, const Document& d) {
  std::string out = common::Sprintf("%zu bytes", size);
  if (!d.doc) return out;
  if (d.doc->is_object()) {
    out += ", keys: ";
    for (size_t n = 0; n < d.top_keys.size(); n++) {
      if (n > 0) out += ", ";
      if (n == kMaxLoggedKeys) {
        out += "…";
        break;
      }
      out += Shown(d.top_keys[n]);
    }
  } else if (d.doc->is_array()) {
    out += common::Sprintf(", an array of %zu elements", d.doc->size());
  }
  return out;
}

const char* KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// Go's json.Unmarshal into a struct: the document is an object (or null,
// which leaves every field at its zero value); unknown members are ignored,
// a null member leaves its field alone, and a member of another type fails
// the whole decode.
class StructDecoder {
 public:
  StructDecoder(const Document& d, const char* type_name) : type_(type_name) {
    if (!d.doc) {
      status_ = common::Fail(d.error);
    } else if (d.doc->is_object()) {
      obj_ = &*d.doc;
    } else if (!d.doc->is_null()) {
      status_ = common::Fail(common::Sprintf("json: cannot unmarshal %s into Go value of type %s",
                                             KindName(*d.doc), type_));
    }
  }

  void String(const char* key, std::string& out) {
    const Json* v = Member(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Mismatch(key, *v, "string");
    out = v->get<std::string>();
  }
  void Bool(const char* key, bool& out) {
    const Json* v = Member(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return Mismatch(key, *v, "bool");
    out = v->get<bool>();
  }
  void Int(const char* key, int64_t& out) {
    const Json* v = Member(key);
    if (v == nullptr) return;
    if (v->is_number_integer()) {
      out = v->get<int64_t>();
    } else if (v->is_number_unsigned() &&
               v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v->get<uint64_t>());
    } else {
      Mismatch(key, *v, "int");
    }
  }
  // A byte field: standard base64 text (line breaks ignored). Only checked;
  // the bytes are keys the registration has no use for.
  void Bytes(const char* key) {
    const Json* v = Member(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Mismatch(key, *v, "[]uint8");
    std::string text;
    for (char c : v->get_ref<const std::string&>()) {
      if (c != '\r' && c != '\n') text.push_back(c);
    }
    auto bytes = crypto::Base64Decode(text);
    common::SecureWipe(text);
    if (!bytes) {
      if (status_) status_ = common::Fail("illegal base64 data in field " + std::string(key));
      return;
    }
    common::SecureWipe(*bytes);
  }

  common::Status Result() const { return status_; }

 private:
  const Json* Member(const char* key) {
    if (obj_ == nullptr || !status_) return nullptr;
    auto it = obj_->find(key);
    if (it == obj_->end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Mismatch(const char* key, const Json& v, const char* want) {
    status_ = common::Fail(
        common::Sprintf("json: cannot unmarshal %s into Go struct field %s.%s of type %s",
                        KindName(v), type_, key, want));
  }

  const char* type_;
  const Json* obj_ = nullptr;  // null for a null document
  common::Status status_;
};

// Go's %v of a decoded JSON value (interface{}): texts as they are, numbers
// as float64, null as "<nil>", arrays "[a b]", objects "map[k:v]". Writing
// stops once `out` is kMaxShownBytes long (the caller marks the cut); the
// recursion goes no deeper than the parser let the document nest.
void AppendGoValue(std::string& out, const Json& v) {
  if (out.size() > kMaxShownBytes) return;
  switch (v.type()) {
    case Json::value_t::null:
      out += "<nil>";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::string:
      out += Shown(v.get_ref<const std::string&>());
      return;
    case Json::value_t::array:
      out += '[';
      for (size_t i = 0; i < v.size() && out.size() <= kMaxShownBytes; i++) {
        if (i > 0) out += ' ';
        AppendGoValue(out, v[i]);
      }
      out += ']';
      return;
    case Json::value_t::object: {
      // std::map keeps the keys in byte order, as Go prints a map.
      out += "map[";
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        if (out.size() > kMaxShownBytes) break;
        if (!first) out += ' ';
        first = false;
        out += Shown(key) + ":";
        AppendGoValue(out, value);
      }
      out += ']';
      return;
    }
    default: {
      const double d = v.get<double>();
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e21) {
        out += common::Sprintf("%.0f", d);
        return;
      }
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), d);
      out += ec == std::errc() ? std::string(buf, end) : v.dump();
      return;
    }
  }
}

std::string GoValueText(const Json& v) {
  std::string out;
  AppendGoValue(out, v);
  return Shown(out);
}

// ---------------------------------------------------------------------------
// The service's messages

struct SetupAnswer {
  bool Success = false;
  std::string Code;
  std::string RegisterURL;
  int64_t ExpiresIn = 0;
};

struct TokenAnswer {
  std::string ServerID;
  std::string BootstrapToken;
  std::string ExpiresAt;
  ~TokenAnswer() { common::SecureWipe(BootstrapToken); }
};

common::Result<SetupAnswer> DecodeSetupAnswer(const Document& d) {
  SetupAnswer a;
  StructDecoder dec(d, "server.setupResponse");
  dec.Bool("success", a.Success);
  dec.String("code", a.Code);
  dec.String("register_url", a.RegisterURL);
  dec.Int("expires_in", a.ExpiresIn);
  if (auto st = dec.Result(); !st) return common::Fail(st.error());
  return a;
}

common::Status DecodeTokenAnswer(const Document& d, TokenAnswer& a) {
  StructDecoder dec(d, "server.tokenResponse");
  dec.String("server_id", a.ServerID);
  dec.String("bootstrap_token", a.BootstrapToken);
  dec.String("expires_at", a.ExpiresAt);
  return dec.Result();
}

// The approved form of a poll answer (server.ServerSetupResult); only
// "success" and "server_id" are kept, the rest is only type-checked.
struct ApprovedAnswer {
  bool Success = false;
  std::string ServerID;
};

common::Result<ApprovedAnswer> DecodeApprovedAnswer(const Document& d) {
  ApprovedAnswer a;
  std::string ignored;
  StructDecoder dec(d, "server.ServerSetupResult");
  dec.Bool("success", a.Success);
  dec.String("server_id", a.ServerID);
  dec.String("fingerprint", ignored);
  dec.Bytes("dilithium_public");
  dec.Bytes("ed25519_public");
  dec.Bytes("dilithium_private");
  dec.Bytes("ed25519_private");
  dec.Bytes("pepper");
  dec.String("master_mnemonic", ignored);
  common::SecureWipe(ignored);
  dec.String("error", ignored);
  if (auto st = dec.Result(); !st) return common::Fail(st.error());
  return a;
}

// ---------------------------------------------------------------------------
// The steps

// Step 2: announce the server and get the code and the registration URL.
common::Result<SetupAnswer> InitiateSetup(const Config& cfg, const HttpClient& client,
                                          const std::string& server_id) {
  common::gojson::Writer w;
  w.BeginObject();
  w.Key("server_id");
  w.String(server_id);
  const std::string address = getLocalAddress();
  if (!address.empty()) {
    w.Key("address");
    w.String(address);
  }
  w.EndObject();

  auto req = client.NewRequest("POST", getZRK41URL(cfg, "/api/server/setup"), w.Take());
  if (!req) return common::FailWrap("failed to create request", req.error());
  auto resp = client.Do(*req);
  if (!resp) {
    return common::FailWrap("failed to contact ZRK-41 at " + cfg.ZRK41Addr, resp.error());
  }
  Document doc(resp->Body);
  if (resp->Status != 200) {
    return common::Fail(common::Sprintf("ZRK-41 returned status %ld: %s", resp->Status,
                                        Describe(resp->Body.size(), doc).c_str()));
  }
  auto answer = DecodeSetupAnswer(doc);
  if (!answer) return common::FailWrap("failed to parse ZRK-41 response", answer.error());
  if (!answer->Success) return common::Fail("ZRK-41 setup initiation failed");
  return answer;
}

// Step 3.
void PrintBanner(const std::string& server_id, const SetupAnswer& setup) {
  const std::string rule = Rule();
  std::string b = "\n" + rule + "\n";
  b += "🔐 SERVER REGISTRATION REQUIRED\n";
  b += rule + "\n";
  b += "Server ID: " + Shown(server_id) + " (temporary, will be updated after approval)\n";
  b += "\n1. Open this URL in your browser:\n";
  b += "   \x1b[32m" + Clean(setup.RegisterURL) + "\x1b[0m\n";
  b += "\n2. Enter your ZRK-41 master secret\n";
  b += "3. Return here when approved\n";
  b += common::Sprintf("\n⏱  Code expires in %lld seconds\n",
                       static_cast<long long>(setup.ExpiresIn));
  b += rule + "\n";
  b += "Waiting for approval...\n";
  Out(b);
}

// The registration's time limit; seconds beyond what a duration holds are
// capped instead of wrapping around.
std::chrono::nanoseconds Limit(int64_t seconds) {
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  if (seconds < -kMaxSeconds) seconds = -kMaxSeconds;
  return std::chrono::seconds(seconds);
}

// Step 4 c: one token check; true when the answer carries a token.
bool CheckToken(const Config& cfg, const HttpClient& client, const std::string& id,
                TokenAnswer& out) {
  const std::string url =
      getZRK41URL(cfg, "/api/server/token") + "?server_id=" + EscapeQueryValue(id);
  common::Logf("🔍 Checking for token at: %s", Shown(RedactURL(url)).c_str());
  auto resp = client.Get(url);
  if (!resp) {
    common::Logf("⚠️  Token check error: %s", resp.error().Text().c_str());
    return false;
  }
  Document doc(resp->Body);
  common::Logf("📦 Token response body: %s", Describe(resp->Body.size(), doc).c_str());
  TokenAnswer answer;
  if (!DecodeTokenAnswer(doc, answer)) return false;
  common::Logf("📦 Parsed token result: ServerID=%s, Token=%s...", Shown(answer.ServerID).c_str(),
               ShowToken(answer.BootstrapToken).c_str());
  if (answer.BootstrapToken.empty()) return false;
  out.ServerID = std::move(answer.ServerID);
  out.BootstrapToken = std::move(answer.BootstrapToken);
  out.ExpiresAt = std::move(answer.ExpiresAt);
  return true;
}

// Step 4 e: one poll; sets approved_id when the answer is the approved form.
void Poll(const Config& cfg, const HttpClient& client, const std::string& code,
          std::string& approved_id) {
  common::Logf("🔍 Polling poll endpoint with code: %s", Shown(code).c_str());
  common::gojson::Writer w;
  w.BeginObject();
  w.Key("code");
  w.String(code);
  w.EndObject();
  auto resp = client.Post(getZRK41URL(cfg, "/api/server/poll"), w.str());
  if (!resp) {
    common::Logf("⚠️  Poll error: %s, retrying...", resp.error().Text().c_str());
    return;
  }
  Document doc(resp->Body);
  common::Logf("📦 Poll response body: %s", Describe(resp->Body.size(), doc).c_str());
  if (auto approved = DecodeApprovedAnswer(doc)) {
    common::Logf("📦 Parsed as ServerSetupResult: Success=%s, ServerID=%s",
                 approved->Success ? "true" : "false", Shown(approved->ServerID).c_str());
    if (approved->Success && !approved->ServerID.empty()) {
      common::Logf("✅ Server approved! Received result with server ID: %s",
                   Shown(approved->ServerID).c_str());
      approved_id = std::move(approved->ServerID);
      return;
    }
  }
  if (!doc.doc || !doc.doc->is_object()) return;
  auto it = doc.doc->find("status");
  if (it == doc.doc->end()) return;
  common::Logf("📦 Status response: status=%s", GoValueText(*it).c_str());
  if (!it->is_string()) return;
  const std::string& status = it->get_ref<const std::string&>();
  if (status == "approved") {
    common::Log("✅ Server approved! (status) - will fetch token...");
  } else if (status == "pending") {
    common::Log("⏳ Still pending...");
  } else if (status == "expired" || status == "not_found") {
    common::Logf("⚠️  Code status: %s - still waiting...", status.c_str());
  }
}

// Step 4: wait until the service hands out a bootstrap token.
common::Status WaitForToken(const Config& cfg, const HttpClient& client, common::Clock& clock,
                            const std::string& server_id, const SetupAnswer& setup,
                            TokenAnswer& token) {
  const common::SteadyTime start = clock.Now();
  const std::chrono::nanoseconds limit = Limit(setup.ExpiresIn);
  const std::string current_id = server_id;
  std::string approved_id;
  while (true) {
    if (clock.Now() - start >= limit) {
      return common::Fail("registration timeout after " + common::FormatDuration(limit));
    }
    clock.Sleep(kPollInterval);
    common::Logf("⏱️  Polling iteration... (elapsed: %s)",
                 common::FormatDuration(clock.Now() - start).c_str());
    if (CheckToken(cfg, client, approved_id.empty() ? current_id : approved_id, token)) {
      return {};
    }
    if (!approved_id.empty()) {
      common::Logf("⏳ Waiting for bootstrap token for server %s...", Shown(approved_id).c_str());
      clock.Sleep(kPollInterval);
      continue;
    }
    Poll(cfg, client, setup.Code, approved_id);
  }
}

// Step 6: the fingerprint the service lists for the server, or "unknown".
std::string LookUpFingerprint(const Config& cfg, const HttpClient& client,
                              const std::string& server_id) {
  const char* env = std::getenv("ZRK41_TOKEN");
  const std::string query = EscapeQueryValue(env != nullptr ? env : "");
  auto resp = client.Get(getZRK41URL(cfg, "/api/server/list?token=" + query));
  if (!resp) return "unknown";
  Document doc(resp->Body);
  common::Logf("📦 Server list response: %s", Describe(resp->Body.size(), doc).c_str());
  if (!doc.doc || !doc.doc->is_array()) return "unknown";
  for (const auto& e : *doc.doc) {
    if (!e.is_object() && !e.is_null()) return "unknown";  // not a list of objects
  }
  for (const auto& e : *doc.doc) {
    if (!e.is_object()) continue;
    auto id = e.find("server_id");
    if (id == e.end() || !id->is_string() || id->get_ref<const std::string&>() != server_id) {
      continue;
    }
    auto fp = e.find("fingerprint");
    if (fp == e.end() || !fp->is_string()) return "unknown";
    return fp->get<std::string>();
  }
  return "unknown";
}

}  // namespace

BootstrapConfig::~BootstrapConfig() { common::SecureWipe(BootstrapToken); }

std::string getZRK41URL(const Config& cfg, std::string_view path) {
  std::string url =
      common::Sprintf("%s://%s%.*s", cfg.ZRK41UseHTTPS ? "https" : "http", cfg.ZRK41Addr.c_str(),
                      static_cast<int>(path.size()), path.data());
  common::Logf("🔍 Constructed URL: %s", Shown(RedactURL(url)).c_str());
  return url;
}

HttpClient httpClientWithTimeout(const Config& cfg) {
  if (cfg.InsecureTLS) {
    common::Log("⚠️  WARNING: Insecure TLS verification enabled - DO NOT USE IN PRODUCTION");
  }
  return HttpClient(cfg.InsecureTLS);
}

common::Status saveBootstrapConfig(const std::string& dir, const BootstrapConfig& config) {
  // An empty directory would put the file into whatever the working
  // directory is and report it as "/bootstrap.json".
  if (dir.empty()) return common::Fail("no configuration directory given");
  if (auto st = common::MkdirAll(dir, 0700); !st) {
    return common::FailWrap("failed to create config directory", st.error());
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["server_id"] = config.ServerID;
  out["bootstrap_token"] = config.BootstrapToken;
  out["zrk41_addr"] = config.ZRK41Addr;
  if (config.ZRK41UseHTTPS) out["zrk41_use_https"] = true;
  std::string text;
  common::gojson::AppendIndented(text, out, 0);
  common::SecureWipe(out["bootstrap_token"].get_ref<std::string&>());

  // The new file is complete on disk before the old one moves; the old one
  // (it holds a token too) is kept under a dated name with mode 0600, and at
  // every moment the path holds one whole file or the other.
  const std::string path = common::JoinPath(dir, kBootstrapConfigName);
  const auto now = std::chrono::system_clock::now();
  const std::string staged = sideName(path, "new", now);
  auto st = common::WriteFileAtomic(staged, text, 0600);
  common::SecureWipe(text);
  if (!st) return st;
  std::string aside;
  if (common::PathExists(path)) {
    aside = sideName(path, "replaced", now);
    // A second name keeps the old file in place until the rename below
    // replaces it; a file system without hard links gets a plain move.
    if (::link(path.c_str(), aside.c_str()) != 0 && ::rename(path.c_str(), aside.c_str()) != 0) {
      const int err = errno;
      ::unlink(staged.c_str());
      return common::Fail("keep " + path + " as " + aside + ": " + common::SysErrorText(err));
    }
    if (::chmod(aside.c_str(), 0600) != 0) {
      common::Logf("⚠️ Failed to set 0600 permissions on %s: %s", aside.c_str(),
                   common::SysErrorText(errno).c_str());
    }
  }
  if (::rename(staged.c_str(), path.c_str()) != 0) {
    const int err = errno;
    if (!aside.empty() && !common::PathExists(path)) (void)::rename(aside.c_str(), path.c_str());
    return common::Fail("rename " + staged + " " + path + ": " + common::SysErrorText(err) +
                        " (the new file stays at " + staged + ")");
  }
  if (!aside.empty()) {
    common::Logf("⚠️ Moved earlier bootstrap config %s aside to %s", path.c_str(),
                 aside.c_str());
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    return common::Fail("chmod " + path + ": " + common::SysErrorText(errno));
  }
  return {};
}

common::Result<std::string> generateServerID() {
  uint8_t raw[16];
  if (auto st = crypto::RandomBytes(raw); !st) return common::Fail(st.error());
  return crypto::HexEncode(raw);
}

std::string getLocalAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "unknown";
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    const uint32_t host = ntohl(in->sin_addr.s_addr);
    if ((host >> 24) == 127) continue;  // 127.0.0.0/8
    found = common::Sprintf("%u.%u.%u.%u", host >> 24, (host >> 16) & 0xFF, (host >> 8) & 0xFF,
                            host & 0xFF);
  }
  ::freeifaddrs(list);
  return found.empty() ? "127.0.0.1" : found;
}

common::Result<std::unique_ptr<Server>> setupServer(const Config& cfg, const Options& opts) {
  common::Clock& clock = opts.clock != nullptr ? *opts.clock : common::Clock::Real();

  // The result must have a place before the operator is asked to approve.
  if (cfg.ConfigDir.empty()) {
    return common::Fail("failed to save bootstrap config: no configuration directory given");
  }

  // 1. Server id.
  std::string server_id = cfg.ServerID;
  if (server_id.empty()) {
    auto id = generateServerID();
    if (!id) return common::FailWrap("failed to generate server id", id.error());
    server_id = std::move(*id);
  }
  common::Logf("🔧 Running in SETUP mode for server ID: %s (temporary)", Shown(server_id).c_str());
  common::Logf("📡 Connecting to ZRK-41 at %s...", Shown(cfg.ZRK41Addr).c_str());
  const HttpClient client = httpClientWithTimeout(cfg);

  // 2. Setup, 3. banner.
  auto setup = InitiateSetup(cfg, client, server_id);
  if (!setup) return common::Fail(setup.error());
  PrintBanner(server_id, *setup);

  // 4. Waiting loop.
  TokenAnswer token;
  if (auto st = WaitForToken(cfg, client, clock, server_id, *setup, token); !st) {
    return common::Fail(st.error());
  }

  // 5. Token received.
  server_id = token.ServerID;
  common::Logf("✅ Bootstrap token retrieved for server %s", Shown(server_id).c_str());
  common::Logf("🎉 Registration complete! Server ID: %s, Token: %s...", Shown(server_id).c_str(),
               ShowToken(token.BootstrapToken).c_str());

  // 6. Fingerprint, 7. report.
  const std::string fingerprint = LookUpFingerprint(cfg, client, server_id);
  Out("\n✅ Server registration successful!\n   Server ID: " + Shown(server_id) +
      "\n   Fingerprint: " + Shown(fingerprint) + "\n");

  // 8. Save.
  BootstrapConfig result;
  result.ServerID = server_id;
  result.BootstrapToken = token.BootstrapToken;
  result.ZRK41Addr = cfg.ZRK41Addr;
  result.ZRK41UseHTTPS = cfg.ZRK41UseHTTPS;
  if (auto st = saveBootstrapConfig(cfg.ConfigDir, result); !st) {
    return common::FailWrap("failed to save bootstrap config", st.error());
  }

  // 9. Done.
  Out("✅ Bootstrap config saved to " + cfg.ConfigDir + "/bootstrap.json\n   Token: " +
      ShowToken(token.BootstrapToken) + "...\n\nYou can now start the server normally.\n");
  // Exiting skips the destructors that would wipe the token.
  common::SecureWipe(token.BootstrapToken);
  common::SecureWipe(result.BootstrapToken);
  if (opts.exit_process) {
    opts.exit_process(0);
    return std::unique_ptr<Server>();
  }
  std::exit(0);
}

}  // namespace server
