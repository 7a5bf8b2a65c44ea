// nirv-client: knocks, connects, authenticates and negotiates with a
// nirv-server, then relays a terminal or runs one command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/conn.h"
#include "common/files.h"
#include "common/gofmt.h"
#include "common/secret.h"
#include "core/identity.h"
#include "core/mnemonic.h"
#include "tools/client/codec.h"
#include "tools/client/derive.h"
#include "tools/client/protocol.h"
#include "validation/validation.h"

namespace {

constexpr char kUsage[] =
    "Usage: nirv-client --host H [--knock-port N] [--port N] --server-index N --user-index N\n"
    "                   --mnemonic-file FILE|- | --secret-file FILE|-\n"
    "                   [--user NAME] [--shell bash|wisp]\n"
    "                   [--protocol TEXT] [--padding TEXT] [--command LINE]\n"
    "                   [--command-timeout S] [--bind ADDR]\n"
    "\n"
    "Knocks on a nirv-server's knock port, connects to its main port from the same\n"
    "address, authenticates, negotiates and then relays this terminal to the shell.\n"
    "\n"
    "Options:\n"
    "  --host H             server host name or address (IPv6 as ::1 or [::1])\n"
    "  --knock-port N       knock port (default 2020, the server's default)\n"
    "  --port N             main port (default 2222, the server's default)\n"
    "  --server-index N     the server's index, 1000 to 9999999\n"
    "  --user-index N       your user index, 1 to 999\n"
    "  --mnemonic-file F    file holding the nine-word master mnemonic; \"-\" reads it\n"
    "                       from standard input. It is never taken on the command line.\n"
    "  --secret-file F      instead of --mnemonic-file: file holding the server's master\n"
    "                       secret on its first line and the passphrase (may be absent)\n"
    "                       on its second; the mnemonic is derived from them as the\n"
    "                       server's first start does (about a second, 256 MiB)\n"
    "                       Either file must be readable by its owner alone (chmod 600).\n"
    "  --user NAME          user name to present: first.last, first.last:word-word.kivo\n"
    "                       or first.last@host.kivo (default: the identity derived for\n"
    "                       the user index)\n"
    "  --shell NAME         shell to ask for at the knock: \"bash\" or \"wisp\" (default:\n"
    "                       the server's choice, the embedded shell)\n"
    "  --protocol TEXT      profile request sent as \"PROTOCOL:TEXT\" (e.g. pq-only,\n"
    "                       hybrid); without it the server's configured mode is kept,\n"
    "                       and a text the server does not know is replaced by that\n"
    "                       mode without a word (only the server's log says so)\n"
    "  --padding TEXT       padding request sent as \"PADDING:TEXT\" (0, LEGACY or a\n"
    "                       size, rounded up to a multiple of 16); without it the\n"
    "                       server's configured size is kept, and a size outside\n"
    "                       16-65536 or a text that is not a number is replaced by\n"
    "                       that size without a word (only the server's log says so)\n"
    "  --command LINE       type LINE and then \"exit\" (each followed by CR) instead of\n"
    "                       relaying the terminal; print what the session returns.\n"
    "                       With --shell bash the line runs as { LINE\\n} </dev/null,\n"
    "                       so its input is at its end, as with ssh HOST CMD </dev/null\n"
    "  --command-timeout S  with --command: give up (status 255) when the command has\n"
    "                       shown no prompt after it within S seconds, 1 to 604800\n"
    "                       (default 900); the shell's first prompt is awaited 60 s\n"
    "  --bind ADDR          connect from this local address (on a host with several)\n"
    "  -h, --help           show this text\n"
    "\n"
    "The knock values and the two session keys are derived from the master\n"
    "mnemonic, the server index and the user index as docs/PROTOCOL.md describes.\n"
    "The knock values are derived first; the knock port is then dialled and the\n"
    "whole knock sent at once, and the session keys are derived while the reply\n"
    "is on its way. On the main port the user name and password go out as soon\n"
    "as the connection is up, before the server's greeting.\n"
    "A main-port connection that the server closes without a word (or resets)\n"
    "before its authentication reply may have lost its place to others at this\n"
    "address: it is tried again at once, four attempts in all.\n"
    "A refused knock is not final: an admission from an earlier knock of this\n"
    "address lasts up to 300 s, so the client still tries the main port, in the\n"
    "same way.\n"
    "In terminal mode the terminal is put into raw mode and restored on exit.\n"
    "Typed at the start of a line on a terminal, as in ssh: \"~.\" ends the session\n"
    "at once (even while a command runs), \"~?\" lists the escapes, \"~~\" sends \"~\".\n"
    "--command waits for the shell's prompt before it types the line, and again\n"
    "before \"exit\".\n"
    "\n"
    "Exit status: 0 when the session ended normally (the shells send no exit\n"
    "status of their own), 255 on a failure (refused knock, connection, handshake\n"
    "or file problem, a session that ended before its shell showed a prompt, a\n"
    "session the server closed before its shell said goodbye, a --command bound\n"
    "that passed) and after \"~.\", 2 on a malformed command line.\n";

// What a malformed command line gets after its one-line reason: the synopsis
// alone, as ssh prints it, not the whole help text.
constexpr char kSynopsis[] =
    "usage: nirv-client --host H --server-index N --user-index N\n"
    "                   (--mnemonic-file FILE|- | --secret-file FILE|-)\n"
    "                   [--knock-port N] [--port N] [--user NAME] [--shell bash|wisp]\n"
    "                   [--protocol TEXT] [--padding TEXT] [--command LINE]\n"
    "                   [--command-timeout S] [--bind ADDR]\n"
    "       nirv-client -h | --help\n";

constexpr auto kDialTimeout = std::chrono::seconds(10);
// The reply to a user's first knock after a start may wait for two
// memory-hard derivations (its words and its session keys) on a busy server.
constexpr auto kKnockReplyTimeout = std::chrono::seconds(60);
// The server runs a memory-hard derivation before its first byte.
constexpr auto kHandshakeTimeout = std::chrono::seconds(60);
// Connections to the main port after a knock, when the server closes them
// before its authentication reply.
constexpr int kMainPortAttempts = 4;

constexpr int kUsageStatus = 2;

int Usage(const std::string& problem) {
  std::fprintf(stderr, "nirv-client: %s\n%s", problem.c_str(), kSynopsis);
  return kUsageStatus;
}

// Every failure after the command line is read ends with this status, as
// ssh's do; a remote session's own end is 0.
constexpr int kFailureStatus = 255;

int Failure(const std::string& what) {
  std::fprintf(stderr, "nirv-client: %s\n", what.c_str());
  return kFailureStatus;
}

std::optional<long long> ParseInt(const std::string& s, long long lo, long long hi) {
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

constexpr size_t kMaxSecretInput = 65536;

// A file holding the mnemonic or the master secret must be as private as an
// ssh key: anything that lets group or others in is refused before a byte
// is read. Pipes and terminals ("-", process substitution) carry no stored
// secret and are not checked.
common::Status CheckPrivate(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return common::Fail("stat " + path + ": " + std::strerror(errno));
  if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    return common::Fail(
        common::Sprintf("permissions %04o for %s are too open: it must be readable "
                        "by its owner alone (chmod 600 %s)",
                        static_cast<unsigned>(st.st_mode & 07777), path.c_str(), path.c_str()));
  }
  return {};
}

// The mnemonic or secret source, opened and checked ("-" is standard input):
// a local mistake is reported before anything goes over the network.
class SecretSource {
 public:
  static common::Result<SecretSource> Open(const std::string& source) {
    int fd = STDIN_FILENO;
    if (source != "-") {
      fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) return common::Fail("open " + source + ": " + std::strerror(errno));
    }
    SecretSource s(fd, source);
    if (auto st = CheckPrivate(fd, source); !st) return common::Fail(st.error());
    return s;
  }
  SecretSource(SecretSource&& o) noexcept : fd_(std::exchange(o.fd_, -1)), name_(o.name_) {}
  SecretSource& operator=(SecretSource&&) = delete;
  ~SecretSource() {
    if (fd_ >= 0 && fd_ != STDIN_FILENO) ::close(fd_);
  }

  // The whole text, up to the end of input.
  common::Result<std::string> ReadAll() const {
    std::string text;
    text.reserve(kMaxSecretInput + 512);  // never reallocated: no stray copies to wipe
    char buf[512];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        common::SecureWipe(text);
        return common::Fail("read " + name_ + ": " + std::strerror(errno));
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > kMaxSecretInput) {
        common::SecureWipe(text);
        common::SecureWipe(buf, sizeof buf);
        return common::Fail("input of " + name_ + " is too long");
      }
    }
    common::SecureWipe(buf, sizeof buf);
    return text;
  }

 private:
  SecretSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_;            // owned unless it is standard input; -1 once moved from
  std::string name_;  // the path as given, for messages
};

// The host as given, with the brackets of "[::1]" removed; nullopt when it
// is empty or carries a port.
std::optional<std::string> ParseHost(const std::string& text) {
  std::string host = text;
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
    // Brackets are for IPv6 addresses only.
    if (host.find(':') == std::string::npos) return std::nullopt;
  }
  if (host.empty() || host.find_first_of("[]/ \t") != std::string::npos) return std::nullopt;
  // One colon is "name:port"; an IPv6 address has at least two.
  if (std::count(host.begin(), host.end(), ':') == 1) return std::nullopt;
  return host;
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
  if (secret.size() < 8) return common::Fail("master secret must be at least 8 bytes");
  if (auto st = core::EnsureWordlistLoaded(); !st) return common::Fail(st.error());
  return core::DeriveBaseIdentityMnemonic(secret, passphrase);
}

std::string HostPort(const std::string& host, long long port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The server answers every refused knock with the same line, so the client
// can only list what it may mean.
constexpr char kKnockRefused[] =
    "the server refused the knock: a wrong master secret, passphrase or mnemonic, a wrong "
    "--server-index or --user-index, a --user-index that the server's settings do not allow "
    "(auth.allow_clients), the same knock repeated within the replay window (about 30 s), or "
    "too many knocks from this address (the rate limit); the server answers all of these "
    "alike";

// The session then stands on whatever the earlier knock asked for, its
// shell included, which may not be what this command line asks for.
constexpr char kEarlierAdmission[] =
    "nirv-client: the knock was refused, but an earlier admission of this address still "
    "holds: the session runs on it, with the shell that the earlier knock chose\n";

// The main port closes such a connection at once in two cases, which the
// client cannot tell apart.
constexpr char kNoAdmission[] =
    "the main port closed the connection without a word: either the server holds no admission "
    "for this address (the knock and the connection must come from the same address, within "
    "300 s of the knock), or it had no place for the connection (every place that this address, "
    "this user index or the whole port may hold is taken by connections that have "
    "authenticated)";

// A knock port answers with one of its two lines and nothing else.
std::string NotAKnockReply(const std::string& at, const std::string& reply) {
  if (reply.empty()) {
    return at + ": the knock port closed the connection without a reply, as a main port does: " +
           "are --knock-port and --port swapped (the server's defaults are 2020 and 2222)?";
  }
  if (reply.starts_with("SERVER_MODE:")) {
    return at + ": the knock port greeted like a main port: are --knock-port and --port swapped " +
           "(the server's defaults are 2020 and 2222)?";
  }
  return at + ": not a knock reply (" + common::Quote(reply.substr(0, 40)) +
         "): is --knock-port the server's knock port (its default is 2020)?";
}

// The daemon refuses a knock whose user name fails its check, with the same
// reply as any other refusal; the client says why before knocking.
constexpr char kUserForms[] =
    "the server accepts first.last, first.last:word-word.kivo or first.last@host.kivo "
    "(leave --user out to present the identity derived for the user index)";

}  // namespace

int main(int argc, char** argv) {
  // Every long option takes a value.
  static const std::set<std::string> kKnown = {
      "host",          "knock-port",  "port", "server-index",   "user-index",
      "mnemonic-file", "secret-file", "user", "shell",          "protocol",
      "padding",       "command",     "bind", "command-timeout"};
  // Help wins wherever it stands as an option (not as a value); otherwise the
  // first problem is the one reported.
  std::map<std::string, std::string> opt;
  bool help = false;
  std::string problem;
  const auto note = [&](std::string p) {
    if (problem.empty()) problem = std::move(p);
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      help = true;
      continue;
    }
    if (!arg.starts_with("--")) {
      note("unexpected argument " + arg);
      continue;
    }
    std::string name = arg.substr(2), value;
    bool inline_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inline_value = true;
    }
    if (!kKnown.contains(name)) {
      note("unknown option --" + name);
      continue;
    }
    if (!inline_value) {
      if (i + 1 >= argc) {
        note("missing value for --" + name);
        continue;
      }
      value = argv[++i];
    }
    opt[name] = value;
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!problem.empty()) return Usage(problem);
  for (const char* required : {"host", "server-index", "user-index"}) {
    if (!opt.contains(required)) return Usage(std::string("missing --") + required);
  }
  auto host = ParseHost(opt["host"]);
  if (!host) {
    return Usage("--host takes a host name or address without a port (IPv6 as ::1 or [::1])");
  }
  auto knock_port = ParseInt(opt.contains("knock-port") ? opt["knock-port"] : "2020", 1, 65535);
  auto port = ParseInt(opt.contains("port") ? opt["port"] : "2222", 1, 65535);
  auto server_index = ParseInt(opt["server-index"], 1000, 9999999);
  auto user_index = ParseInt(opt["user-index"], 1, 999);
  if (!knock_port || !port) return Usage("ports must be 1 to 65535");
  if (*knock_port == *port) {
    // One listener cannot be both: the main port would be the knock port.
    return Usage(
        common::Sprintf("--knock-port and --port are both %lld: the knock port and the "
                        "main port differ (the server's defaults are 2020 and 2222)",
                        *port));
  }
  if (!server_index) return Usage("the server index must be 1000 to 9999999");
  if (!user_index) return Usage("the user index must be 1 to 999");
  // The server would take any other name for its embedded shell, silently.
  if (opt.contains("shell") && opt["shell"] != "bash" && opt["shell"] != "wisp") {
    return Usage("--shell takes bash or wisp, not " + common::Quote(opt["shell"]));
  }
  if (opt.contains("user")) {
    if (auto st = validation::ValidateUsername(opt["user"]); !st) {
      return Usage("--user " + common::Quote(opt["user"]) + ": " + st.error().Text() + "; " +
                   kUserForms);
    }
  }
  const bool command_mode = opt.contains("command");
  client::CommandOptions command;
  if (opt.contains("command-timeout")) {
    if (!command_mode) return Usage("--command-timeout applies only with --command");
    auto limit = ParseInt(opt["command-timeout"], 1, 604800);
    if (!limit) return Usage("--command-timeout takes 1 to 604800 seconds");
    command.command_limit = std::chrono::seconds(*limit);
  }
  if (opt.contains("mnemonic-file") == opt.contains("secret-file")) {
    return Usage("give exactly one of --mnemonic-file and --secret-file");
  }
  const std::string source =
      opt.contains("mnemonic-file") ? opt["mnemonic-file"] : opt["secret-file"];
  const std::string knock_at = HostPort(*host, *knock_port);
  const std::string main_at = HostPort(*host, *port);

  // 1. The key file's own mistakes first (missing, readable by others). The
  // knock port is dialled only once the knock is ready to go: a server
  // closes a connection that stays silent, and under a flood of strangers
  // it lets the silent ones go first.
  auto secret_source = SecretSource::Open(source);
  if (!secret_source) return Failure(secret_source.error().Text());

  // Terminal input: standard input, unless it carried the mnemonic.
  int in_fd = STDIN_FILENO;
  int tty_fd = -1;
  if (!command_mode && source == "-") {
    tty_fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty_fd < 0) return Failure("terminal mode needs /dev/tty when the mnemonic is piped");
    in_fd = tty_fd;
  }

  // 2. Key material and derivations.
  auto mnemonic_text = secret_source->ReadAll();
  if (!mnemonic_text) return Failure(mnemonic_text.error().Text());
  if (opt.contains("secret-file")) {
    auto derived = MnemonicFromSecretText(*mnemonic_text);
    common::SecureWipe(*mnemonic_text);
    if (!derived) return Failure("derive mnemonic: " + derived.error().Text());
    mnemonic_text = std::move(*derived);
  }
  auto words = client::SplitMnemonic(*mnemonic_text);
  common::SecureWipe(*mnemonic_text);
  if (!words) return Failure(words.error().Text());
  // The derivations run on threads of their own, the knock's first; the
  // session keys are ready before the knock goes out, so that the main-port
  // connection follows the knock's reply at once (an admission can be
  // pushed out by newer knocks of the same user index).
  client::PendingSecrets secrets(*words, static_cast<int>(*server_index),
                                 static_cast<int>(*user_index));
  auto identity = core::DeriveUsernameFromIndex(*words, *user_index);
  for (auto& w : *words) common::SecureWipe(w);
  if (!identity) return Failure("derive user identity: " + identity.error().Text());

  const std::string user = opt.contains("user") ? opt["user"] : *identity;

  // 3. Knock: the values and keys first, then the connection, and the whole
  // request as soon as it is up. A refusal is not final yet: see below.
  auto keys = secrets.SessionKeys();
  if (!keys) return Failure(keys.error().Text());
  bool refused = false;
  {
    auto values = secrets.KnockValues();
    if (!values) return Failure(values.error().Text());
    client::KnockRequest request{user, static_cast<int>(*user_index), opt["shell"],
                                 std::move(*values)};
    auto knock_conn =
        common::Dial(*host, static_cast<uint16_t>(*knock_port), kDialTimeout, opt["bind"]);
    if (!knock_conn) {
      for (auto& v : request.values) common::SecureWipe(v);
      return Failure("knock port: " + knock_conn.error().Text());
    }
    common::Conn& conn = **knock_conn;
    conn.SetReadTimeout(kKnockReplyTimeout);
    auto reply = client::Knock(conn, request);
    for (auto& v : request.values) common::SecureWipe(v);
    knock_conn->reset();
    if (!reply) return Failure("knock port " + knock_at + ": " + reply.error().Text());
    if (*reply == client::kKnockFailure) {
      refused = true;
    } else if (*reply != client::kKnockSuccess) {
      return Failure(NotAKnockReply(knock_at, *reply));
    }
  }

  // 4. Main port: handshake. A connection closed without a word before the
  // server's authentication reply may have given its place to newer
  // connections (a stranger behind the same address, say): it is tried
  // again at once, a few times. After a refused knock an admission from an
  // earlier knock of this address may still be in force (a repeated knock
  // within the replay window is refused), and its connections can lose
  // their places just the same; only when the main port does not take us
  // on any attempt is the refusal the answer.
  const auto refusal = [&] { return Failure(kKnockRefused); };
  client::HandshakeOptions options;
  options.user = user;
  if (opt.contains("protocol")) options.protocol = opt["protocol"];
  if (opt.contains("padding")) options.padding = opt["padding"];
  std::unique_ptr<common::Conn> conn;
  std::unique_ptr<client::Channel> channel;
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt >= kMainPortAttempts;
    channel.reset();
    auto dialed = common::Dial(*host, static_cast<uint16_t>(*port), kDialTimeout, opt["bind"]);
    if (!dialed) return refused ? refusal() : Failure("main port: " + dialed.error().Text());
    conn = std::move(*dialed);
    (void)conn->SetNoDelay(true);
    channel = std::make_unique<client::Channel>(*conn, keys->client_to_server.span(),
                                                keys->server_to_client.span());
    conn->SetReadTimeout(kHandshakeTimeout);
    // The credentials go out at once, before the greeting arrives: a
    // connection whose credentials have not authenticated may lose its
    // place to a newcomer. A failed send shows in the greeting's read.
    (void)client::SendCredentials(*channel, options);
    auto greeting = client::ReadGreeting(*channel);
    if (!greeting) {
      const std::string& text = greeting.error().Text();
      const bool closed = text == client::kNoGreeting;
      if ((closed || greeting.error().Is(common::ErrorCode::kReset)) && !last) continue;
      if (closed) return refused ? refusal() : Failure(main_at + ": " + kNoAdmission);
      if (greeting.error().Is(common::ErrorCode::kTimeout) ||
          greeting.error().Is(common::ErrorCode::kReset)) {
        return refused ? refusal() : Failure("main port " + main_at + ": " + text);
      }
      // The peer spoke, but not as a main port does.
      return Failure(main_at + ": " + text +
                     ": is --port the server's main port (its default is 2222)?");
    }
    auto hs = client::Authenticate(*channel, std::move(*greeting), options);
    if (!hs) {
      if (client::ClosedBeforeAuthentication(hs.error()) && !last) continue;
      if (refused) return refusal();
      return Failure("handshake with " + main_at + ": " + hs.error().Text());
    }
    break;
  }
  keys->client_to_server.Clear();
  keys->server_to_client.Clear();
  if (refused) std::fputs(kEarlierAdmission, stderr);
  conn->ClearReadDeadline();

  // 5. The shell stream.
  if (command_mode) {
    command.line = opt["command"];
    command.bash = opt["shell"] == "bash";
    auto done = client::RunCommand(*channel, command, STDOUT_FILENO);
    if (!done) {
      // Its own verdicts on the session stand alone; a broken stream is
      // the connection's.
      const common::Error& e = done.error();
      if (e.Text() == client::kShellNeverStarted || e.Is(common::ErrorCode::kTimeout)) {
        return Failure(e.Text());
      }
      return Failure("connection to " + opt["host"] + ": " + e.Text());
    }
    return 0;
  }
  auto end = client::RunInteractive(*channel, *conn, in_fd, STDOUT_FILENO);
  if (tty_fd >= 0) ::close(tty_fd);
  if (!end) return Failure("connection to " + opt["host"] + ": " + end.error().Text());
  // A shell that never showed a prompt failed to start: the same verdict
  // and status as with --command, in place of the line of a session's end.
  if (*end == client::SessionEnd::kBeforePrompt) return Failure(client::kShellNeverStarted);
  // As ssh reports the end of a terminal session. One ended by "~." has no
  // status of the session's own, so it is ssh's 255; so is one the server
  // closed under a live shell (a server stop, an idle time-out).
  if (*end == client::SessionEnd::kClosedByServer) {
    std::fprintf(stderr, "Connection to %s closed by remote host.\n", opt["host"].c_str());
    return kFailureStatus;
  }
  std::fprintf(stderr, "Connection to %s closed.\n", opt["host"].c_str());
  return *end == client::SessionEnd::kEscape ? kFailureStatus : 0;
}
