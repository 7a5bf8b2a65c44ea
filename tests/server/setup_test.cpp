// Setup mode against a scripted key service on 127.0.0.1: the whole
// registration through server::New on a fake clock (the 2-second waits take
// no real time), with standard output, the log, the requests the service
// saw and "bootstrap.json" checked against texts written out here.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "common/files.h"
#include "common/log.h"
#include "common/tasks.h"
#include "server/http_fixture.h"
#include "server/server.h"
#include "server/setup_mode.h"
#include "shamir/file_size_limit.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using testhttp::Request;
using testhttp::Script;
using testhttp::ScriptedHttpServer;

// Used as the configured server id. The flow swaps it for kApprovedID once the poll answer brings
// a new one.
constexpr char kTempID[] = "tmp-0001";
constexpr char kApprovedID[] = "srv-approved-7";
// Longer than 16 characters, so the output shows only a prefix, and the secrets test checks that
// everything past character 16 never appears.
constexpr char kToken[] = "tok0123456789abcdef-SECRET-TAIL-XYZ";  // shown: "tok0123456789abc"
// SetUp puts this into the ZRK41_TOKEN environment variable. Its space, &, =, / and + must reach
// the list request percent-encoded and never appear in the log.
constexpr char kListToken[] = "list secret&=/+";
constexpr char kListTokenEscaped[] = "list%20secret%26%3D%2F%2B";  // RFC 3986 unreserved kept
// Secrets of the approved poll answer.
constexpr char kDilithiumPrivate[] = "c2VjcmV0LWRpbGl0aGl1bS1wcml2YXRlLWtleQ==";
// These three values and the mnemonic reach the client only in the approved poll answer. The
// secrets test checks that none of them shows up in the log or on standard output.
constexpr char kEd25519Private[] = "c2VjcmV0LWVkMjU1MTktcHJpdmF0ZQ==";
constexpr char kPepper[] = "cGVwcGVyLXBlcHBlci1wZXBwZXItcGVwcGVyLTMy";
constexpr char kMnemonic[] = "amber basket cactus dragon ember falcon garnet harbor island";

// mkdtemp replaces the XXXXXX with a unique suffix and creates the directory. Aborting on failure
// stops the run, because no test can work without the directory.
std::string TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "nirv-setup-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps the permission, setuid, setgid and sticky bits. A path that cannot be stat'ed gives 0, so
// a missing file never matches 0600 or 0700.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Seventy copies of a multi-byte box-drawing character, used above and below the banner.
std::string Rule() {
  std::string r;
  for (int i = 0; i < 70; i++) r += "═";
  return r;
}

// Rebuilds the whole registration banner byte for byte. The URL is wrapped in the terminal codes
// for green and reset, and expires comes from expires_in in the setup answer.
std::string Banner(const std::string& id, const std::string& url, int expires) {
  const std::string r = Rule();
  return "\n" + r + "\n🔐 SERVER REGISTRATION REQUIRED\n" + r + "\nServer ID: " + id +
         " (temporary, will be updated after approval)\n\n1. Open this URL in your browser:\n"
         "   \x1b[32m" +
         url +
         "\x1b[0m\n\n2. Enter your ZRK-41 master secret\n3. Return here when approved\n\n⏱  "
         "Code expires in " +
         std::to_string(expires) + " seconds\n" + r + "\nWaiting for approval...\n";
}

// The URL ends with an escape sequence and a BEL character encoded as JSON escapes.
std::string SetupAnswer(int expires) {
  // The service's texts carry terminal controls that must not reach the
  // operator's screen.
  return R"({"success":true,"code":"K7Q-42","register_url":"http://zrk.example/register?code=K7Q-42\u001b[2J\u0007","expires_in":)" +
         std::to_string(expires) + "}";
}
// The expected shown URL has the ESC and BEL characters removed but keeps the printable "[2J" that
// followed ESC.
constexpr char kShownURL[] = "http://zrk.example/register?code=K7Q-42[2J";

// The order of the keys matters, because the log names them in the order the answer gives them.
std::string ApprovedAnswer() {
  return std::string(R"({"success":true,"server_id":")") + kApprovedID +
         R"(","fingerprint":"fp","dilithium_public":"cHVi","ed25519_public":"cHVi","dilithium_private":")" +
         kDilithiumPrivate + R"(","ed25519_private":")" + kEd25519Private + R"(","pepper":")" +
         kPepper + R"(","master_mnemonic":")" + kMnemonic + R"("})";
}

// Records what one setup run produced, for comparison with the expected texts.
struct Outcome {
  bool ok = false;
  bool null_server = false;
  std::string error;
  std::string out;               // standard output
  std::vector<std::string> log;  // log lines without the date
  int exit_status = -1;          // -1: the process was not ended
};

// Runs New on a fake clock, with exit_process replaced so that a requested exit is recorded
// instead of ending the test binary. Standard output and the log are captured for the length of
// the call. The mutex guards the log vector in case the capture callback runs on more than one
// thread. The capture ends with the inner block, before the Outcome is returned.
Outcome RunSetup(const Config& cfg) {
  common::FakeClock clock;
  Outcome o;
  std::mutex mu;
  {
    common::ScopedLogCapture capture([&](std::string_view line) {
      std::lock_guard lk(mu);
      o.log.emplace_back(line);
    });
    Options opts;
    opts.clock = &clock;
    opts.exit_process = [&o](int status) { o.exit_status = status; };
    testing::internal::CaptureStdout();
    auto res = New(cfg, opts);
    o.out = testing::internal::GetCapturedStdout();
    o.ok = res.has_value();
    if (res) {
      // In setup mode a successful New is expected to give a null server, because the process is
      // meant to exit rather than serve.
      o.null_server = *res == nullptr;
    } else {
      o.error = res.error().Text();
    }
  }
  return o;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// Gives each request the service saw as "METHOD target", with the query string, in arrival order.
std::vector<std::string> Targets(const ScriptedHttpServer& srv) {
  std::vector<std::string> out;
  for (const auto& r : srv.Requests()) out.push_back(r.method + " " + r.target);
  return out;
}

class SetupTest : public ::testing::Test {
 protected:
  // conf_ sits two levels below a fresh directory and does not exist yet, so the run has to create
  // it. The happy path checks that it ends up at mode 0700.
  void SetUp() override {
    dir_ = TempDir();
    conf_ = dir_ + "/conf/nirv";
    ::setenv("ZRK41_TOKEN", kListToken, 1);
  }
  void TearDown() override {
    ::unsetenv("ZRK41_TOKEN");
    fs::remove_all(dir_);
  }
  Config SetupConfig(const ScriptedHttpServer& srv) const {
    Config cfg;
    cfg.SetupMode = true;
    cfg.ZRK41Addr = srv.Addr();
    cfg.ServerID = kTempID;
    cfg.ConfigDir = conf_;
    return cfg;
  }
  std::string dir_;
  std::string conf_;
};

// The happy path's script: pending, then the approved form with a new id,
// then tokens for that id (first empty, then the real one), and a list.
struct HappyScript {
  Script script;
  std::string pending = R"({"status":"pending"})";
  std::string no_token_404 = R"({"error":"no token yet"})";
  std::string empty_token = R"({"server_id":"","bootstrap_token":""})";
  std::string empty_approved =
      std::string(R"({"server_id":")") + kApprovedID + R"(","bootstrap_token":""})";
  std::string token = std::string(R"({"server_id":")") + kApprovedID + R"(","bootstrap_token":")" +
                      kToken + R"(","expires_at":"2026-04-01T00:00:00Z"})";
  // Another server comes first with a different fingerprint, so the flow must pick the entry whose
  // id matches. The BEL inside the matching fingerprint must not reach the output.
  std::string list = std::string(R"([{"server_id":"someone-else","fingerprint":"wrong"},)") +
                     R"({"server_id":")" + kApprovedID +
                     R"(","fingerprint":"ocean-maple-42\u0007"}])";
  HappyScript() {
    script.Add("/api/server/setup", 200, SetupAnswer(300));
    script.Add("/api/server/token", 404, no_token_404);
    script.Add("/api/server/token", 200, empty_token);
    script.Add("/api/server/token", 200, empty_approved);
    script.Add("/api/server/token", 200, token);
    script.Add("/api/server/poll", 200, pending);
    script.Add("/api/server/poll", 200, ApprovedAnswer());
    script.Add("/api/server/list", 200, list);
  }
};

TEST_F(SetupTest, RegistersWritesBootstrapConfigAndExitsZero) {
  HappyScript hs;
  // std::ref lets the server use the script owned by hs instead of a copy.
  ScriptedHttpServer srv(std::ref(hs.script));
  const std::string a = srv.Addr();
  Outcome o = RunSetup(SetupConfig(srv));
  ASSERT_TRUE(o.ok) << o.error;
  // A full registration ends with a null server and a recorded exit status of 0.
  EXPECT_TRUE(o.null_server);
  EXPECT_EQ(o.exit_status, 0);

  EXPECT_EQ(o.out, Banner(kTempID, kShownURL, 300) +
                       "\n✅ Server registration successful!\n"
                       "   Server ID: srv-approved-7\n"
                       "   Fingerprint: ocean-maple-42\n"
                       "✅ Bootstrap config saved to " +
                       conf_ +
                       "/bootstrap.json\n"
                       "   Token: tok0123456789abc...\n"
                       "\nYou can now start the server normally.\n");

  const std::string path = conf_ + "/bootstrap.json";
  // The file holds the approved id, the full token and the service address, with no HTTPS key when
  // HTTPS is off. The HTTPS test shows that key added.
  EXPECT_EQ(ReadAll(path), "{\n  \"server_id\": \"srv-approved-7\",\n  \"bootstrap_token\": \"" +
                               std::string(kToken) + "\",\n  \"zrk41_addr\": \"" + a + "\"\n}");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(conf_), 0700u);

  const std::string http = "http://" + a;
  // Each iteration checks for a token before it polls. After the approved poll answer the polls
  // stop and token checks use the new id. The empty token there costs one more check.
  EXPECT_EQ(Targets(srv), (std::vector<std::string>{
                              "POST /api/server/setup",
                              "GET /api/server/token?server_id=tmp-0001",
                              "POST /api/server/poll",
                              "GET /api/server/token?server_id=tmp-0001",
                              "POST /api/server/poll",
                              "GET /api/server/token?server_id=srv-approved-7",
                              "GET /api/server/token?server_id=srv-approved-7",
                              std::string("GET /api/server/list?token=") + kListTokenEscaped,
                          }));
  const auto reqs = srv.Requests();
  // The setup request carries the temporary id and the local address. The poll request carries
  // only the code from the setup answer.
  EXPECT_EQ(reqs[0].body, R"({"server_id":"tmp-0001","address":")" + getLocalAddress() + R"("})");
  EXPECT_EQ(reqs[2].body, R"({"code":"K7Q-42"})");

  auto size = [](const std::string& body) { return std::to_string(body.size()) + " bytes"; };
  const std::string approved = ApprovedAnswer();
  // Answers are logged only as byte counts and key names, never as values. The fake clock shows
  // steps of 2 s, then a 4 s step after "Waiting for bootstrap token". The list URL is logged with
  // its token replaced by "…".
  EXPECT_EQ(
      o.log,
      (std::vector<std::string>{
          "🔧 Running in SETUP mode for server ID: tmp-0001 (temporary)",
          "📡 Connecting to ZRK-41 at " + a + "...",
          "🔍 Constructed URL: " + http + "/api/server/setup",
          "⏱️  Polling iteration... (elapsed: 2s)",
          "🔍 Constructed URL: " + http + "/api/server/token",
          "🔍 Checking for token at: " + http + "/api/server/token?server_id=tmp-0001",
          "📦 Token response body: " + size(hs.no_token_404) + ", keys: error",
          "📦 Parsed token result: ServerID=, Token=...",
          "🔍 Polling poll endpoint with code: K7Q-42",
          "🔍 Constructed URL: " + http + "/api/server/poll",
          "📦 Poll response body: " + size(hs.pending) + ", keys: status",
          "📦 Parsed as ServerSetupResult: Success=false, ServerID=",
          "📦 Status response: status=pending",
          "⏳ Still pending...",
          "⏱️  Polling iteration... (elapsed: 4s)",
          "🔍 Constructed URL: " + http + "/api/server/token",
          "🔍 Checking for token at: " + http + "/api/server/token?server_id=tmp-0001",
          "📦 Token response body: " + size(hs.empty_token) + ", keys: server_id, bootstrap_token",
          "📦 Parsed token result: ServerID=, Token=...",
          "🔍 Polling poll endpoint with code: K7Q-42",
          "🔍 Constructed URL: " + http + "/api/server/poll",
          "📦 Poll response body: " + size(approved) +
              ", keys: success, server_id, fingerprint, dilithium_public, ed25519_public, "
              "dilithium_private, ed25519_private, pepper, master_mnemonic",
          "📦 Parsed as ServerSetupResult: Success=true, ServerID=srv-approved-7",
          "✅ Server approved! Received result with server ID: srv-approved-7",
          "⏱️  Polling iteration... (elapsed: 6s)",
          "🔍 Constructed URL: " + http + "/api/server/token",
          "🔍 Checking for token at: " + http + "/api/server/token?server_id=srv-approved-7",
          "📦 Token response body: " + size(hs.empty_approved) +
              ", keys: server_id, bootstrap_token",
          "📦 Parsed token result: ServerID=srv-approved-7, Token=...",
          "⏳ Waiting for bootstrap token for server srv-approved-7...",
          "⏱️  Polling iteration... (elapsed: 10s)",
          "🔍 Constructed URL: " + http + "/api/server/token",
          "🔍 Checking for token at: " + http + "/api/server/token?server_id=srv-approved-7",
          "📦 Token response body: " + size(hs.token) +
              ", keys: server_id, bootstrap_token, expires_at",
          "📦 Parsed token result: ServerID=srv-approved-7, Token=tok0123456789abc...",
          "✅ Bootstrap token retrieved for server srv-approved-7",
          "🎉 Registration complete! Server ID: srv-approved-7, Token: tok0123456789abc...",
          "🔍 Constructed URL: " + http + "/api/server/list?token=…",
          "📦 Server list response: " + size(hs.list) + ", an array of 2 elements",
      }));
}

// An expires_in of 0 ends the wait before any token check or poll: only the banner is printed,
// nothing is written, and no exit is requested.
TEST_F(SetupTest, ExpiresInZeroTimesOutRightAfterTheBanner) {
  Script script;
  script.Add("/api/server/setup", 200, SetupAnswer(0));
  ScriptedHttpServer srv(std::ref(script));
  Outcome o = RunSetup(SetupConfig(srv));
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.error, "registration timeout after 0s");
  EXPECT_EQ(o.out, Banner(kTempID, kShownURL, 0));
  EXPECT_EQ(Targets(srv), std::vector<std::string>{"POST /api/server/setup"});
  EXPECT_EQ(o.exit_status, -1);
  EXPECT_FALSE(fs::exists(conf_ + "/bootstrap.json"));
}

// Each case fails on the setup request itself, before the banner, and the error text names the
// cause. A 500 answer is described by its size and keys, not by its content.
TEST_F(SetupTest, SetupRefusalsEndWithTheirErrors) {
  const std::string down = R"({"error":"database down"})";
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {500, down,
       "ZRK-41 returned status 500: " + std::to_string(down.size()) + " bytes, keys: error"},
      {200, R"({"success":false,"code":"","expires_in":300})", "ZRK-41 setup initiation failed"},
      // One byte over the 1 MiB cap on answers.
      {200, "\"" + std::string((1 << 20) - 1, 'a') + "\"",
       "failed to contact ZRK-41 at ADDR: Post \"http://ADDR/api/server/setup\": response body "
       "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    Script script;
    script.Add("/api/server/setup", c.status, c.body);
    ScriptedHttpServer srv(std::ref(script));
    Outcome o = RunSetup(SetupConfig(srv));
    EXPECT_FALSE(o.ok);
    // Each case runs its own server, so the ADDR placeholder is replaced with that server's
    // address.
    EXPECT_EQ(o.error, std::regex_replace(c.error, std::regex("ADDR"), srv.Addr()));
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(srv.Requests().size(), 1u);
  }
}

// A status-form "approved" keeps the temporary id and the polls; an empty
// token keeps the loop; a token shorter than 16 characters is shown whole.
TEST_F(SetupTest, StatusApprovedKeepsPollingAndAShortTokenIsShownWhole) {
  Script script;
  script.Add("/api/server/setup", 200, SetupAnswer(300));
  script.Add("/api/server/token", 200, R"({"server_id":"tmp-0001","bootstrap_token":""})");
  script.Add("/api/server/token", 200, R"({"server_id":"tmp-0001","bootstrap_token":""})");
  script.Add("/api/server/token", 200, R"({"server_id":"srv-x","bootstrap_token":"short-tok"})");
  script.Add("/api/server/poll", 200, R"({"status":"approved"})");
  ScriptedHttpServer srv(std::ref(script));
  Outcome o = RunSetup(SetupConfig(srv));
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.exit_status, 0);
  EXPECT_EQ(Targets(srv), (std::vector<std::string>{
                              "POST /api/server/setup",
                              "GET /api/server/token?server_id=tmp-0001",
                              "POST /api/server/poll",
                              "GET /api/server/token?server_id=tmp-0001",
                              "POST /api/server/poll",
                              "GET /api/server/token?server_id=tmp-0001",
                              std::string("GET /api/server/list?token=") + kListTokenEscaped,
                          }));
  const std::string log = Joined(o.log);
  size_t approved_lines = 0;
  for (const auto& l : o.log)
    approved_lines += l == "✅ Server approved! (status) - will fetch token...";
  EXPECT_EQ(approved_lines, 2u);
  // A token shorter than 16 characters is shown whole, still followed by "...".
  EXPECT_NE(log.find("🎉 Registration complete! Server ID: srv-x, Token: short-tok...\n"),
            std::string::npos);
  // No fingerprint comes back for srv-x, so the output says "unknown".
  EXPECT_NE(o.out.find("   Server ID: srv-x\n   Fingerprint: unknown\n"), std::string::npos);
  EXPECT_NE(o.out.find("   Token: short-tok...\n"), std::string::npos);
  EXPECT_NE(ReadAll(conf_ + "/bootstrap.json").find("\"server_id\": \"srv-x\""), std::string::npos);
}

// Headers, a new connection per request, and no proxy even when the
// environment names one (a dead address here).
TEST_F(SetupTest, RequestsCarryTheHeadersUseNewConnectionsAndNoProxy) {
  Script script;
  script.Add("/api/server/setup", 200, SetupAnswer(300));
  script.Add("/api/server/token", 200, R"({"server_id":"s","bootstrap_token":"t"})");
  ScriptedHttpServer srv(std::ref(script));
  // Every proxy variable points at a port where nothing listens, so any request routed through a
  // proxy would fail.
  for (const char* var : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
    ::setenv(var, "http://127.0.0.1:1", 1);
  }
  Config cfg = SetupConfig(srv);
  cfg.ServerID.clear();  // a generated one
  Outcome o = RunSetup(cfg);
  // The variables are unset before the assertion below, so a failed run does not leave them set
  // for later tests.
  for (const char* var : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
    ::unsetenv(var);
  }
  ASSERT_TRUE(o.ok) << o.error;

  const auto reqs = srv.Requests();
  // The first token check already returns a token, so no poll happens. Only the setup, token and
  // list requests are made.
  ASSERT_EQ(reqs.size(), 3u);  // setup, token, list
  std::set<int> connections;
  for (const auto& r : reqs) {
    SCOPED_TRACE(r.method + " " + r.target);
    connections.insert(r.connection);
    EXPECT_EQ(r.headers.at("user-agent"), "curl/8.12.1");
    EXPECT_EQ(r.headers.at("accept"), "*/*");
    if (r.method == "POST") {
      EXPECT_EQ(r.headers.at("content-type"), "application/json");
    } else {
      EXPECT_EQ(r.headers.count("content-type"), 0u);
    }
    EXPECT_EQ(r.headers.count("accept-encoding"), 0u);
  }
  // Each request arrives on its own connection and the server accepted exactly as many connections
  // as there were requests, so no connection was reused.
  EXPECT_EQ(connections.size(), reqs.size());
  EXPECT_EQ(srv.Accepts(), static_cast<int>(reqs.size()));

  std::smatch m;
  // An empty ServerID gives a generated id of 32 lowercase hex characters, and the token check
  // asks for that same id.
  ASSERT_TRUE(std::regex_match(
      reqs[0].body, m, std::regex(R"re(\{"server_id":"([0-9a-f]{32})","address":"(.*)"\})re")));
  EXPECT_EQ(m[2].str(), getLocalAddress());
  EXPECT_EQ(reqs[1].target, "/api/server/token?server_id=" + m[1].str());
}

// The server presents a self-signed certificate. The first run checks it and fails before any
// request reaches the handler, and it logs no warning. The second run sets InsecureTLS, logs the
// warning as its third line, completes, and writes zrk41_use_https into the file.
TEST_F(SetupTest, HttpsChecksTheCertificateUnlessInsecureTLS) {
  auto ctx = testhttp::MakeSelfSignedContext();
  Script script;
  script.Add("/api/server/setup", 200, SetupAnswer(300));
  script.Add("/api/server/token", 200, R"({"server_id":"s1","bootstrap_token":"t1"})");
  ScriptedHttpServer srv(std::ref(script), ctx.get());
  const std::string warning =
      "⚠️  WARNING: Insecure TLS verification enabled - DO NOT USE IN PRODUCTION";

  Config cfg = SetupConfig(srv);
  cfg.ZRK41UseHTTPS = true;
  Outcome checked = RunSetup(cfg);
  ASSERT_FALSE(checked.ok);
  const std::string prefix = "failed to contact ZRK-41 at " + srv.Addr() + ": Post \"https://" +
                             srv.Addr() + "/api/server/setup\": ";
  EXPECT_EQ(checked.error.substr(0, prefix.size()), prefix);
  EXPECT_NE(checked.error.find("certificate"), std::string::npos) << checked.error;
  EXPECT_TRUE(srv.Requests().empty());
  EXPECT_EQ(Joined(checked.log).find(warning), std::string::npos);

  cfg.InsecureTLS = true;
  Outcome insecure = RunSetup(cfg);
  ASSERT_TRUE(insecure.ok) << insecure.error;
  EXPECT_EQ(insecure.exit_status, 0);
  EXPECT_EQ(insecure.log.at(2), warning);
  EXPECT_EQ(ReadAll(conf_ + "/bootstrap.json"),
            "{\n  \"server_id\": \"s1\",\n  \"bootstrap_token\": \"t1\",\n  \"zrk41_addr\": \"" +
                srv.Addr() + "\",\n  \"zrk41_use_https\": true\n}");
}

TEST_F(SetupTest, NoSecretFromTheAnswersReachesTheLogOrStandardOutput) {
  HappyScript hs;
  ScriptedHttpServer srv(std::ref(hs.script));
  Outcome o = RunSetup(SetupConfig(srv));
  ASSERT_TRUE(o.ok) << o.error;
  const std::string seen = Joined(o.log) + o.out;
  // substr(16) is the part of the token past the 16 characters that may be shown. "amber basket"
  // also catches a mnemonic logged only in part.
  for (const std::string& secret :
       {std::string(kToken).substr(16), std::string(kDilithiumPrivate),
        std::string(kEd25519Private), std::string(kPepper), std::string(kMnemonic),
        std::string("amber basket"), std::string(kListToken), std::string(kListTokenEscaped)}) {
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret;
  }
}

// The second save moves the first file aside under a suffix of eight digits, a dash and six
// digits, and writes the new one. Both tokens survive, in separate files.
TEST_F(SetupTest, AnEarlierBootstrapConfigIsMovedAsideNotOverwritten) {
  BootstrapConfig first;
  first.ServerID = "old";
  first.BootstrapToken = "old-token";
  first.ZRK41Addr = "h:1";
  ASSERT_TRUE(saveBootstrapConfig(conf_, first));
  BootstrapConfig second;
  second.ServerID = "new";
  second.BootstrapToken = "new-token";
  second.ZRK41Addr = "h:1";
  ASSERT_TRUE(saveBootstrapConfig(conf_, second));

  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(conf_)) {
    const std::string name = e.path().filename().string();
    if (name != "bootstrap.json") aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(std::regex_match(aside[0], std::regex(R"(bootstrap\.json\.replaced-\d{8}-\d{6})")));
  EXPECT_NE(ReadAll(conf_ + "/" + aside[0]).find("old-token"), std::string::npos);
  EXPECT_NE(ReadAll(conf_ + "/bootstrap.json").find("new-token"), std::string::npos);
}

// `{"status":` and `depth` nested arrays.
std::string NestedStatus(int depth) {
  return R"({"status":)" + std::string(static_cast<size_t>(depth), '[') +
         std::string(static_cast<size_t>(depth), ']') + "}";
}

std::vector<std::string> LinesStarting(const std::vector<std::string>& log, const std::string& p) {
  std::vector<std::string> out;
  for (const auto& l : log) {
    if (l.starts_with(p)) out.push_back(l);
  }
  return out;
}

// Answers nest at most 64 levels: a status of 63 nested arrays inside the
// answer object is shown, one more level (and the 8300 levels that once
// overflowed the stack) is an answer that does not decode.
TEST_F(SetupTest, DeeplyNestedAnswersAreRefusedAtParseTime) {
  const std::string ok = NestedStatus(63);
  const std::string deep = NestedStatus(64);
  const std::string deepest = NestedStatus(8300);
  Script script;
  script.Add("/api/server/setup", 200, SetupAnswer(300));
  for (int i = 0; i < 3; i++) script.Add("/api/server/token", 200, R"({"bootstrap_token":""})");
  script.Add("/api/server/token", 200, R"({"server_id":"s","bootstrap_token":"t"})");
  script.Add("/api/server/poll", 200, ok);
  script.Add("/api/server/poll", 200, deep);
  script.Add("/api/server/poll", 200, deepest);
  ScriptedHttpServer srv(std::ref(script));
  Outcome o = RunSetup(SetupConfig(srv));
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.exit_status, 0);
  EXPECT_EQ(LinesStarting(o.log, "📦 Poll response body: "),
            (std::vector<std::string>{
                "📦 Poll response body: " + std::to_string(ok.size()) + " bytes, keys: status",
                "📦 Poll response body: " + std::to_string(deep.size()) + " bytes",
                "📦 Poll response body: " + std::to_string(deepest.size()) + " bytes"}));
  EXPECT_EQ(LinesStarting(o.log, "📦 Status response: "),
            std::vector<std::string>{"📦 Status response: status=" + std::string(63, '[') +
                                     std::string(63, ']')});
}

// The service's texts reach the log cut to 256 bytes with "…"; the full
// id still goes into the requests and into "bootstrap.json". An answer with
// 95k keys is read whole and its first 16 keys named.
TEST_F(SetupTest, LongServiceTextsAreCutInTheLog) {
  const std::string long_id = std::string(300, 'i') + "-END";
  const std::string long_status = std::string(1000, 'z');
  std::string many = "{";
  for (int i = 0; i < 95000; i++) many += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  many += "}";
  ASSERT_LT(many.size(), kMaxResponseBody);
  Script script;
  script.Add("/api/server/setup", 200, SetupAnswer(300));
  script.Add("/api/server/token", 200, R"({"bootstrap_token":""})");
  script.Add("/api/server/token", 200, R"({"bootstrap_token":""})");
  script.Add("/api/server/token", 200, R"({"bootstrap_token":""})");
  script.Add("/api/server/token", 200,
             R"({"server_id":")" + long_id + R"(","bootstrap_token":"tok"})");
  const std::string status_answer = R"({"status":")" + long_status + R"("})";
  const std::string approved_answer = R"({"success":true,"server_id":")" + long_id + R"("})";
  script.Add("/api/server/poll", 200, many);
  script.Add("/api/server/poll", 200, status_answer);
  script.Add("/api/server/poll", 200, approved_answer);
  ScriptedHttpServer srv(std::ref(script));
  Outcome o = RunSetup(SetupConfig(srv));
  ASSERT_TRUE(o.ok) << o.error;

  const std::string cut_id = std::string(256, 'i') + "…";
  std::string keys;
  for (int i = 0; i < 16; i++) keys += (i > 0 ? ", k" : "k") + std::to_string(i);
  EXPECT_EQ(
      LinesStarting(o.log, "📦 Poll response body: "),
      (std::vector<std::string>{
          "📦 Poll response body: " + std::to_string(many.size()) + " bytes, keys: " + keys + ", …",
          "📦 Poll response body: " + std::to_string(status_answer.size()) + " bytes, keys: status",
          "📦 Poll response body: " + std::to_string(approved_answer.size()) +
              " bytes, keys: success, server_id"}));
  EXPECT_EQ(LinesStarting(o.log, "📦 Status response: "),
            std::vector<std::string>{"📦 Status response: status=" + std::string(256, 'z') + "…"});
  EXPECT_EQ(
      LinesStarting(o.log, "✅ Server approved! Received"),
      std::vector<std::string>{"✅ Server approved! Received result with server ID: " + cut_id});
  EXPECT_EQ(LinesStarting(o.log, "✅ Bootstrap token retrieved"),
            std::vector<std::string>{"✅ Bootstrap token retrieved for server " + cut_id});
  // Every log line stays under 400 bytes despite the long id, the status of 1,000 characters and
  // the 95,000 keys.
  for (const auto& l : o.log) EXPECT_LT(l.size(), 400u) << l;
  EXPECT_NE(o.out.find("   Server ID: " + cut_id + "\n"), std::string::npos) << o.out;
  // The last request is the list, and the one before it is the token check with the full, uncut
  // id.
  EXPECT_EQ(srv.Requests().back().target.find("/api/server/list"), 0u);
  EXPECT_EQ(srv.Requests()[srv.Requests().size() - 2].target,
            "/api/server/token?server_id=" + long_id);
  EXPECT_NE(ReadAll(conf_ + "/bootstrap.json").find("\"server_id\": \"" + long_id + "\""),
            std::string::npos);
}

// An empty ConfigDir stops setup before any request or output. Called directly,
// saveBootstrapConfig gives the same reason without the "failed to save bootstrap config: "
// prefix.
TEST_F(SetupTest, EmptyConfigDirIsAnErrorBeforeAnythingIsSent) {
  Script script;
  script.Add("/api/server/setup", 200, SetupAnswer(300));
  ScriptedHttpServer srv(std::ref(script));
  Config cfg = SetupConfig(srv);
  cfg.ConfigDir.clear();
  Outcome o = RunSetup(cfg);
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.error, "failed to save bootstrap config: no configuration directory given");
  EXPECT_TRUE(srv.Requests().empty());
  EXPECT_EQ(o.out, "");

  BootstrapConfig c;
  c.ServerID = "s";
  auto st = saveBootstrapConfig("", c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no configuration directory given");
}

// A save that cannot write (a full disk) leaves the earlier file where it
// was; a save that can keeps the earlier one, with its token, at mode 0600.
TEST_F(SetupTest, AFailingSaveKeepsTheEarlierBootstrapConfig) {
  ASSERT_TRUE(common::MkdirAll(conf_, 0700));
  const std::string path = conf_ + "/bootstrap.json";
  const std::string earlier = R"({"server_id": "old", "bootstrap_token": "old-token"})";
  ASSERT_TRUE(common::WriteFileAtomic(path, earlier, 0644));
  BootstrapConfig next;
  next.ServerID = "new";
  next.BootstrapToken = "new-token";
  next.ZRK41Addr = "h:1";

  common::Status st;
  {
    testfs::ScopedFileSizeLimit full(16);
    st = saveBootstrapConfig(conf_, next);
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(ReadAll(path), earlier);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(conf_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"bootstrap.json"});

  ASSERT_TRUE(saveBootstrapConfig(conf_, next));
  names.clear();
  for (const auto& e : fs::directory_iterator(conf_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "bootstrap.json");
  EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(bootstrap\.json\.replaced-\d{8}-\d{6})")));
  EXPECT_EQ(ReadAll(conf_ + "/" + names[1]), earlier);
  EXPECT_EQ(ModeOf(conf_ + "/" + names[1]), 0600u);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_NE(ReadAll(path).find("new-token"), std::string::npos);
}

// A service that accepts the request and never answers: the wait for the
// answer's headers has its own limit, far below the whole request's.
TEST(HttpClientTest, NoResponseHeadersInTimeEndsTheRequest) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto srv = std::make_unique<ScriptedHttpServer>([released](const Request&) {
    released.wait();
    return testhttp::Reply{200, "{}"};
  });
  HttpTimeouts limits;
  limits.request = std::chrono::minutes(10);
  limits.response_header = std::chrono::milliseconds(200);
  const HttpClient client(false, limits);
  const std::string base = "http://" + srv->Addr() + "/api/server/";
  auto got = client.Get(base + "token?server_id=x");
  auto posted = client.Post(base + "poll", R"({"code":"c"})");
  release.set_value();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "Get \"" + base + "token?server_id=x\": net/http: timeout awaiting response headers");
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().Text(),
            "Post \"" + base + "poll\": net/http: timeout awaiting response headers");
  // Both requests reached the server, so the failures came from the header wait and not from the
  // connection.
  EXPECT_EQ(srv->Requests().size(), 2u);
  srv.reset();
}

}  // namespace
}  // namespace server
