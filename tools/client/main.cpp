// nirv-client: knocks, connects, authenticates and negotiates with a
// nirv-server, then relays a terminal or runs one command line.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "common/conn.h"
#include "common/files.h"
#include "common/secret.h"
#include "core/mnemonic.h"
#include "tools/client/codec.h"
#include "tools/client/derive.h"
#include "tools/client/protocol.h"

namespace {

constexpr char kUsage[] =
    "Usage: nirv-client --host H --knock-port N --port N --server-index N --user-index N\n"
    "                   --mnemonic-file FILE|- | --secret-file FILE|-\n"
    "                   [--user NAME] [--shell NAME]\n"
    "                   [--protocol TEXT] [--padding TEXT] [--command LINE]\n"
    "\n"
    "Knocks on a nirv-server's knock port, connects to its main port from the same\n"
    "address, authenticates, negotiates and then relays this terminal to the shell.\n"
    "\n"
    "Options:\n"
    "  --host H             server host name or address\n"
    "  --knock-port N       knock port (the server's default is 2020)\n"
    "  --port N             main port (the server's default is 2222)\n"
    "  --server-index N     the server's index, 1000 to 9999999\n"
    "  --user-index N       your user index, 1 to 999\n"
    "  --mnemonic-file F    file holding the nine-word master mnemonic; \"-\" reads it\n"
    "                       from standard input. It is never taken on the command line.\n"
    "  --secret-file F      instead of --mnemonic-file: file holding the server's master\n"
    "                       secret on its first line and the passphrase (may be absent)\n"
    "                       on its second; the mnemonic is derived from them as the\n"
    "                       server's first start does (about a second, 256 MiB)\n"
    "  --user NAME          user name to present (default: the identity derived for\n"
    "                       the user index)\n"
    "  --shell NAME         shell to ask for at the knock: \"bash\" or \"wisp\" (default:\n"
    "                       the server's choice, the embedded shell)\n"
    "  --protocol TEXT      profile request sent as \"PROTOCOL:TEXT\" (e.g. pq-only,\n"
    "                       hybrid); without it the server's configured mode is kept\n"
    "  --padding TEXT       padding request sent as \"PADDING:TEXT\" (0, LEGACY or a\n"
    "                       size); without it the server's configured size is kept\n"
    "  --command LINE       type LINE and then \"exit\" (each followed by CR) instead of\n"
    "                       relaying the terminal; print what the session returns\n"
    "  --help               show this text\n"
    "\n"
    "The knock values and the two session keys are derived from the master\n"
    "mnemonic, the server index and the user index as docs/PROTOCOL.md describes.\n"
    "In terminal mode the terminal is put into raw mode and restored on exit.\n"
    "\n"
    "Exit status: 0 when the session ended normally, 1 on a failure (refused knock,\n"
    "failed handshake, broken connection), 2 on a malformed command line.\n";

constexpr auto kDialTimeout = std::chrono::seconds(10);
constexpr auto kKnockReplyTimeout = std::chrono::seconds(15);
// The server runs a memory-hard derivation before its first byte.
constexpr auto kHandshakeTimeout = std::chrono::seconds(60);

int Usage(const char* problem) {
  std::fprintf(stderr, "nirv-client: %s\n\n%s", problem, kUsage);
  return 2;
}

int Failure(const std::string& what) {
  std::fprintf(stderr, "nirv-client: %s\n", what.c_str());
  return 1;
}

std::optional<long long> ParseInt(const std::string& s, long long lo, long long hi) {
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

common::Result<std::string> ReadMnemonic(const std::string& source) {
  if (source != "-") return common::ReadFile(source);
  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::Fail("read standard input");
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > 4096) return common::Fail("mnemonic input too long");
  }
  common::SecureWipe(buf, sizeof buf);
  return text;
}

// The master mnemonic of "<secret>\n[<passphrase>[\n]]", derived exactly as
// the server's first start derives it.
common::Result<std::string> MnemonicFromSecretText(std::string_view text) {
  auto line_end = text.find('\n');
  std::string_view secret = text.substr(0, line_end);
  std::string_view passphrase;
  if (line_end != std::string_view::npos) {
    passphrase = text.substr(line_end + 1);
    if (auto end = passphrase.find('\n'); end != std::string_view::npos) {
      passphrase = passphrase.substr(0, end);
    }
  }
  if (!secret.empty() && secret.back() == '\r') secret.remove_suffix(1);
  if (!passphrase.empty() && passphrase.back() == '\r') passphrase.remove_suffix(1);
  if (secret.size() < 8) return common::Fail("master secret must be at least 8 characters");
  if (auto st = core::EnsureWordlistLoaded(); !st) return common::Fail(st.error());
  return core::DeriveBaseIdentityMnemonic(secret, passphrase);
}

}  // namespace

int main(int argc, char** argv) {
  static const std::map<std::string, bool> kKnown = {
      {"host", true},       {"knock-port", true},    {"port", true},        {"server-index", true},
      {"user-index", true}, {"mnemonic-file", true}, {"secret-file", true}, {"user", true},
      {"shell", true},      {"protocol", true},      {"padding", true},     {"command", true},
      {"help", false}};
  std::map<std::string, std::string> opt;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!arg.starts_with("--")) return Usage(("unexpected argument " + arg).c_str());
    std::string name = arg.substr(2), value;
    bool inline_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inline_value = true;
    }
    auto known = kKnown.find(name);
    if (known == kKnown.end()) return Usage(("unknown option --" + name).c_str());
    if (!known->second) {
      opt[name] = "";
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= argc) return Usage(("missing value for --" + name).c_str());
      value = argv[++i];
    }
    opt[name] = value;
  }
  if (opt.contains("help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  for (const char* required : {"host", "knock-port", "port", "server-index", "user-index"}) {
    if (!opt.contains(required)) return Usage((std::string("missing --") + required).c_str());
  }
  auto knock_port = ParseInt(opt["knock-port"], 1, 65535);
  auto port = ParseInt(opt["port"], 1, 65535);
  auto server_index = ParseInt(opt["server-index"], 1000, 9999999);
  auto user_index = ParseInt(opt["user-index"], 1, 999);
  if (!knock_port || !port) return Usage("ports must be 1 to 65535");
  if (!server_index) return Usage("the server index must be 1000 to 9999999");
  if (!user_index) return Usage("the user index must be 1 to 999");
  const bool command_mode = opt.contains("command");
  if (opt.contains("mnemonic-file") == opt.contains("secret-file")) {
    return Usage("give exactly one of --mnemonic-file and --secret-file");
  }
  const std::string source =
      opt.contains("mnemonic-file") ? opt["mnemonic-file"] : opt["secret-file"];

  // Terminal input: standard input, unless it carried the mnemonic.
  int in_fd = STDIN_FILENO;
  int tty_fd = -1;
  if (!command_mode && source == "-") {
    tty_fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty_fd < 0) return Failure("terminal mode needs /dev/tty when the mnemonic is piped");
    in_fd = tty_fd;
  }

  auto mnemonic_text = ReadMnemonic(source);
  if (!mnemonic_text) return Failure("read mnemonic: " + mnemonic_text.error().Text());
  if (opt.contains("secret-file")) {
    auto derived = MnemonicFromSecretText(*mnemonic_text);
    common::SecureWipe(*mnemonic_text);
    if (!derived) return Failure("derive mnemonic: " + derived.error().Text());
    mnemonic_text = std::move(*derived);
  }
  auto words = client::SplitMnemonic(*mnemonic_text);
  common::SecureWipe(*mnemonic_text);
  if (!words) return Failure(words.error().Text());
  auto secrets =
      client::DeriveSecrets(*words, static_cast<int>(*server_index), static_cast<int>(*user_index));
  for (auto& w : *words) common::SecureWipe(w);
  if (!secrets) return Failure(secrets.error().Text());

  const std::string user = opt.contains("user") ? opt["user"] : secrets->user_identity;
  const std::string& host = opt["host"];

  // 1. Knock.
  {
    auto conn = common::Dial(host, static_cast<uint16_t>(*knock_port), kDialTimeout);
    if (!conn) return Failure("connect to knock port: " + conn.error().Text());
    (*conn)->SetReadTimeout(kKnockReplyTimeout);
    client::KnockRequest request{user, static_cast<int>(*user_index), opt["shell"],
                                 secrets->knock_values};
    auto reply = client::Knock(**conn, request);
    for (auto& v : request.values) common::SecureWipe(v);
    if (!reply) return Failure(reply.error().Text());
    if (*reply != client::kKnockSuccess) return Failure("knock refused by the server");
  }

  // 2. Main port: handshake.
  auto conn = common::Dial(host, static_cast<uint16_t>(*port), kDialTimeout);
  if (!conn) return Failure("connect to main port: " + conn.error().Text());
  (void)(*conn)->SetNoDelay(true);
  client::Channel channel(**conn, secrets->client_to_server.span(),
                          secrets->server_to_client.span());
  secrets->client_to_server.Clear();
  secrets->server_to_client.Clear();
  client::HandshakeOptions options;
  options.user = user;
  if (opt.contains("protocol")) options.protocol = opt["protocol"];
  if (opt.contains("padding")) options.padding = opt["padding"];
  (*conn)->SetReadTimeout(kHandshakeTimeout);
  auto hs = client::Handshake(channel, options);
  if (!hs) return Failure("handshake: " + hs.error().Text());
  (*conn)->ClearReadDeadline();

  // 3. The shell stream.
  common::Status done = command_mode
                            ? client::RunCommand(channel, opt["command"], STDOUT_FILENO)
                            : client::RunInteractive(channel, **conn, in_fd, STDOUT_FILENO);
  if (tty_fd >= 0) ::close(tty_fd);
  if (!done) return Failure(done.error().Text());
  return 0;
}
