/*
 * Helpers for end-to-end tests that run the server and client binaries as child processes inside a
 * scratch directory. ScratchDir creates and removes a temporary directory, FreePort hands out
 * bindable ports that are locked per process, and the settings writers put settings.json under
 * config/nirv-server in that directory. Daemon starts the server through /bin/sh with output
 * redirected to <name>.out and <name>.err files, and its readiness, logs and exit are judged by
 * polling those files and the child. Client helpers either run the client binary and capture its
 * output, or dial the daemon in-process to knock and handshake with secrets derived from a
 * mnemonic file.
 */
#include "e2e/daemon.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "common/files.h"
#include "common/secret.h"
#include "settings/settings.h"
#include "shamir/shamir.h"

namespace e2e {

namespace {

// Wraps s in single quotes for sh -c, turning each embedded quote into '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Fixed minimal environment for children; HOME points at the test directory, so anything the
// binaries resolve from HOME lands there.
std::vector<std::string> BaseEnv(const std::string& dir) {
  return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir, "LANG=C.UTF-8", "TERM=dumb"};
}

}  // namespace

std::string ServerBinary() { return std::string(NIRV_BINARY_DIR) + "/src/nirv-server"; }
std::string ClientBinary() { return std::string(NIRV_BINARY_DIR) + "/tools/client/nirv-client"; }

ScratchDir::ScratchDir() {
  // mkdtemp rewrites the trailing XXXXXX in place, hence tmpl.data(); failing to create the
  // directory aborts the test process.
  std::string tmpl = (std::filesystem::temp_directory_path() / "nirv-e2e-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps the destructor from throwing; files that cannot be removed are
  // left behind silently.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// Claims `port` for this process until it exits: a lock on a file named
// after the port, which every test process of this machine takes before it
// hands the port out. Two suites running at once could otherwise both find
// a port free and give it to their daemons, and the second bind fails.
bool ClaimPort(int port) {
  // One directory per user: the suite may run as root and then as another
  // user, who could not make files in root's.
  static const std::string dir = [] {
    std::string d = std::filesystem::temp_directory_path() /
                    ("nirv-e2e-ports-" + std::to_string(::getuid()));
    // Errors are ignored here; if the directory is missing, open below fails and the claim returns
    // false.
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    return d;
  }();
  const std::string path = dir + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A non-blocking exclusive flock fails at once if any other open of this file holds it,
  // including an earlier claim of the same port in this process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open: the claim lasts as long as the process
}

}  // namespace

int FreePort() {
  // Ports below the kernel's ephemeral range (32768 and up by default): the
  // flood tests running beside this one open tens of thousands of outgoing
  // connections, and any of them may take an ephemeral port between the
  // moment it is chosen here and the daemon's bind. The start is random per
  // process so that tests running at once rarely try the same ports, and a
  // port handed out is claimed (ClaimPort), so they never get the same one.
  thread_local std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                                static_cast<unsigned>(std::random_device{}()));
  // Inclusive range, staying under 32768; each try costs a test bind and possibly a lock.
  std::uniform_int_distribution<int> pick(10000, 32000);
  for (int tries = 0; tries < 1000; ++tries) {
    const int port = pick(rng);
    // Binding INADDR_ANY and closing again only shows the port is free now; the claim below is
    // what keeps other test processes off it until the daemon binds.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free && ClaimPort(port)) return port;
  }
  // After 1000 tries with no bindable, unclaimed port, the test process aborts.
  std::abort();
}

// Both ports are bound to loopback, and the knock limit is raised to 10000 a minute so that tests
// knocking repeatedly are not throttled.
settings::Settings TestSettings(int knock_port, int ssh_port) {
  settings::Settings s = settings::generateDefaults();
  s.server.knock_port = "127.0.0.1:" + std::to_string(knock_port);
  s.server.ssh_port = "127.0.0.1:" + std::to_string(ssh_port);
  s.rate_limiting.knock_max_attempts_per_minute = 10000;
  return s;
}

void WriteSettingsFile(const std::string& dir, const settings::Settings& s) {
  auto text = s.Marshal();
  if (!text) std::abort();
  if (!common::MkdirAll(dir + "/config/nirv-server", 0700)) std::abort();
  // Written atomically with mode 0600 inside a 0700 directory; marshalling, mkdir or write failure
  // aborts.
  if (!common::WriteFileAtomic(dir + "/config/nirv-server/settings.json", *text, 0600)) {
    std::abort();
  }
}

void WriteSettings(const std::string& dir, int knock_port, int ssh_port) {
  WriteSettingsFile(dir, TestSettings(knock_port, ssh_port));
}

void WriteDefaultSettings(const std::string& dir, int knock_port, int ssh_port,
                          bool knock_everywhere) {
  settings::Settings s = settings::generateDefaults();
  // Unlike WriteSettings, the default rate limits are kept; knock_everywhere gives ":port" with no
  // host, while the SSH port stays on loopback.
  s.server.knock_port = (knock_everywhere ? ":" : "127.0.0.1:") + std::to_string(knock_port);
  s.server.ssh_port = "127.0.0.1:" + std::to_string(ssh_port);
  WriteSettingsFile(dir, s);
}

Daemon::Daemon(std::string dir, std::vector<std::string> args, std::string output,
               std::vector<std::string> wrapper)
    : dir_(std::move(dir)), output_(std::move(output)) {
  // A previous daemon's output must not pass for this one's.
  std::filesystem::remove(dir_ + "/" + output_ + ".out");
  std::filesystem::remove(dir_ + "/" + output_ + ".err");
  // exec makes the shell replace itself with the wrapper or server, so the spawned child is the
  // process that receives Signal.
  std::string cmd = "exec";
  for (const auto& w : wrapper) cmd += " " + ShellQuote(w);
  cmd += " " + ShellQuote(ServerBinary());
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  // The redirect targets are relative and resolve against o.dir (dir_), the same files Stdout and
  // Stderr read.
  cmd += " >" + ShellQuote(output_ + ".out") + " 2>" + ShellQuote(output_ + ".err") + " </dev/null";
  common::SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"sh", "-c", cmd};
  o.env = BaseEnv(dir_);
  // Sessions must never see the key-service token of the daemon.
  o.env.push_back(std::string("ZRK41_TOKEN=") + kDaemonToken);
  o.dir = dir_;
  // The child's own stdio goes to null; all output reaches the files only through the shell
  // redirects.
  o.stdout_mode = common::StdioMode::kNull;
  o.stderr_mode = common::StdioMode::kNull;
  auto child = common::Spawn(o);
  if (!child) std::abort();
  child_ = std::move(*child);
}

Daemon::~Daemon() {
  if (Running()) {
    Signal(SIGTERM);
    // Gives the daemon 40 seconds after SIGTERM, then kills its whole process group.
    if (!WaitExit(std::chrono::seconds(40))) (void)child_->KillGroup(SIGKILL);
  }
}

bool Daemon::Running() {
  if (status_) return false;
  // A zero wait polls without blocking; st && *st means the wait succeeded and the child had
  // exited, and status_ then caches that status.
  auto st = child_->WaitFor(std::chrono::nanoseconds(0));
  if (st && *st) {
    status_ = **st;
    return false;
  }
  return true;
}

bool Daemon::WaitReady(std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // The marker is checked before Running, so a daemon that logged readiness and then exited
    // still counts as ready.
    if (Stderr().find("SSH server listening on") != std::string::npos) return true;
    if (!Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool Daemon::WaitForLog(const std::string& text, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Unlike WaitReady this does not stop when the daemon exits, and it checks the log at least
    // once even with a zero limit.
    if (Stderr().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::optional<common::ExitStatus> Daemon::WaitExit(std::chrono::seconds limit) {
  // Returns the cached status without waiting; nullopt means the child has not exited within the
  // limit.
  if (status_) return status_;
  auto st = child_->WaitFor(limit);
  if (st && *st) status_ = **st;
  return status_;
}

void Daemon::Signal(int sig) { (void)child_->Signal(sig); }

std::string Daemon::Stdout() const { return Slurp(dir_ + "/" + output_ + ".out"); }
std::string Daemon::Stderr() const { return Slurp(dir_ + "/" + output_ + ".err"); }

bool FirstRun(const std::string& dir, std::string* log) {
  // Fresh ports per call; success needs readiness within 180 seconds and a clean exit within 40
  // seconds after SIGTERM, and log is filled in either case.
  WriteSettings(dir, FreePort(), FreePort());
  Daemon d(dir, {"-index", std::to_string(kServerIndex), "-secret", kSecret, "-passphrase",
                 kPassphrase});
  const bool ready = d.WaitReady(std::chrono::seconds(180));
  if (ready) d.Signal(SIGTERM);
  auto st = ready ? d.WaitExit(std::chrono::seconds(40)) : std::nullopt;
  *log = d.Stderr();
  return st && st->Success();
}

std::string Slurp(const std::string& path) {
  // A missing or unreadable file reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ClientRun RunClientArgs(const std::string& dir, const std::vector<std::string>& args,
                        const std::string& err_name) {
  const std::string err_path = dir + "/" + err_name;
  std::string cmd = "exec " + ShellQuote(ClientBinary());
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  cmd += " 2>" + ShellQuote(err_path) + " </dev/null";
  common::SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"sh", "-c", cmd};
  o.env = BaseEnv(dir);
  // Stderr is redirected by the shell to err_path, while stdout stays a pipe that is drained here.
  o.stderr_mode = common::StdioMode::kNull;
  ClientRun run;
  auto child = common::Spawn(o);
  if (!child) return run;
  char buf[4096];
  // Reads to EOF, retrying on EINTR; draining before Wait keeps a client that fills the pipe from
  // blocking forever.
  for (;;) {
    ssize_t n = ::read((*child)->stdout_fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.out.append(buf, static_cast<size_t>(n));
  }
  auto st = (*child)->Wait();
  // A child killed by a signal gives -1; if spawn or wait fails, code keeps its default.
  if (st) run.code = st->Exited() ? st->Code() : -1;
  run.err = Slurp(err_path);
  return run;
}

ClientRun RunClient(const std::string& dir, int knock_port, int ssh_port, int user_index,
                    const std::string& mnemonic_file, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--host",          "127.0.0.1",
                                   "--knock-port",    std::to_string(knock_port),
                                   "--port",          std::to_string(ssh_port),
                                   "--server-index",  std::to_string(kServerIndex),
                                   "--user-index",    std::to_string(user_index),
                                   "--mnemonic-file", mnemonic_file};
  args.insert(args.end(), extra.begin(), extra.end());
  // The stderr file is named per user index, so runs with the same index overwrite it.
  return RunClientArgs(dir, args, "client-" + std::to_string(user_index) + ".err");
}

std::string WriteMnemonicFile(const std::string& config_dir, const std::string& dir) {
  // Combines the stored shares into the mnemonic; an empty return path means combining or writing
  // failed.
  shamir::Manager mgr(config_dir, kServerIndex);
  auto mnemonic = mgr.CombineString();
  if (!mnemonic) return {};
  const std::string path = dir + "/mnemonic.txt";
  if (!common::WriteFileAtomic(path, *mnemonic, 0600)) return {};
  common::SecureWipe(*mnemonic);
  return path;
}

bool AuditVerifies(const std::string& audit_dir, std::string* why) {
  common::SpawnOptions o;
  o.program = "/usr/bin/python3";
  // Verification is delegated to an external Python script; only on failure is its error text
  // placed in why.
  o.args = {"python3", std::string(NIRV_SOURCE_DIR) + "/tools/audit_verify.py", audit_dir};
  o.env = {"PATH=/usr/bin:/bin"};
  auto r = common::CaptureOutput(o);
  if (!r) *why = r.error().Text();
  return r.has_value();
}

std::map<std::string, std::string> Snapshot(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    // Entries starting with server. or second. are skipped; the sorted map, with "<dir>" for
    // non-files, lets two snapshots be compared directly.
    if (rel.starts_with("server.") || rel.starts_with("second.")) continue;
    out[rel] = e.is_regular_file() ? Slurp(e.path()) : "<dir>";
  }
  return out;
}

std::vector<nlohmann::json> AuditEntries(const std::string& dir) {
  std::vector<nlohmann::json> out;
  std::istringstream in(Slurp(dir + "/log/nirv/audit.log"));
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions skips lines that are not JSON; only each record's "entry" field
    // is kept.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(j["entry"]);
  }
  return out;
}

common::Result<client::DerivedSecrets> Secrets(const std::string& mnemonic_file, int user_index) {
  auto text = common::ReadFile(mnemonic_file);
  if (!text) return common::Fail(text.error());
  auto words = client::SplitMnemonic(*text);
  if (!words) return common::Fail(words.error());
  // File, split and derivation errors are passed through unchanged.
  return client::DeriveSecrets(*words, kServerIndex, user_index);
}

common::Status Knock(int port, const client::DerivedSecrets& secrets, int user_index,
                     const std::string& shell) {
  auto conn = common::Dial("127.0.0.1", static_cast<uint16_t>(port), std::chrono::seconds(10));
  if (!conn) return common::Fail(conn.error());
  // The reply waits for a key derivation, which a loaded machine running
  // other suites' floods may starve for long: only a broken daemon takes this.
  (*conn)->SetReadTimeout(std::chrono::seconds(120));
  auto reply = client::Knock(
      **conn, client::KnockRequest{secrets.user_identity, user_index, shell, secrets.knock_values});
  if (!reply) return common::Fail(reply.error());
  // Any reply other than kKnockSuccess becomes a plain "knock refused" error.
  if (*reply != client::kKnockSuccess) return common::Fail("knock refused");
  return {};
}

common::Result<Session> Connect(int port, const client::DerivedSecrets& secrets,
                                client::HandshakeOptions options) {
  Session s;
  auto conn = common::Dial("127.0.0.1", static_cast<uint16_t>(port), std::chrono::seconds(10));
  if (!conn) return common::Fail(conn.error());
  s.conn = std::move(*conn);
  s.conn->SetReadTimeout(std::chrono::seconds(120));
  // The channel keeps a reference to the connection, which stays at one address because Session
  // holds it by pointer, so the returned Session can be moved.
  s.channel = std::make_unique<client::Channel>(*s.conn, secrets.client_to_server.span(),
                                                secrets.server_to_client.span());
  // An empty user in options defaults to the identity derived from the mnemonic.
  if (options.user.empty()) options.user = secrets.user_identity;
  auto hs = client::Handshake(*s.channel, options);
  if (!hs) return common::Fail(hs.error());
  s.result = *hs;
  return s;
}

}  // namespace e2e
