// Helpers for whole-daemon tests: a scratch working directory with a
// settings file on free loopback ports, the real nirv-server started in it,
// and the real nirv-client (or the client library) driven against it.
#pragma once

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/conn.h"
#include "common/error.h"
#include "common/spawn.h"
#include "settings/settings.h"
#include "tools/client/codec.h"
#include "tools/client/derive.h"
#include "tools/client/protocol.h"

namespace e2e {

inline constexpr int kServerIndex = 1000;
inline constexpr char kSecret[] = "correct horse battery staple";
inline constexpr char kPassphrase[] = "e2e passphrase";
// Set in the daemon's environment; no session may see it.
inline constexpr char kDaemonToken[] = "daemon-only-token-e2e";

std::string ServerBinary();
std::string ClientBinary();

// A fresh directory under the system's temporary directory; removed by the
// destructor.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A loopback port that was free a moment ago.
int FreePort();

// The tests' settings: the defaults with both ports on 127.0.0.1 and a
// knock rate limit that many test knocks from one address never reach.
settings::Settings TestSettings(int knock_port, int ssh_port);
// Writes `s` as config/nirv-server/settings.json in dir.
void WriteSettingsFile(const std::string& dir, const settings::Settings& s);
// WriteSettingsFile of TestSettings.
void WriteSettings(const std::string& dir, int knock_port, int ssh_port);
// Writes the defaults (their knock rate limit included) with the main port
// on 127.0.0.1 and the knock port on 127.0.0.1, or on every address when
// `knock_everywhere` (in a network namespace of the test's own, where a
// routed IPv6 network reaches it).
void WriteDefaultSettings(const std::string& dir, int knock_port, int ssh_port,
                          bool knock_everywhere);

// One nirv-server process running in a directory; standard output and error
// go to the files <output>.out and <output>.err there (a second daemon in
// the same directory takes another name). The destructor kills it if it
// still runs. `wrapper`, when given, is a command line that execs the daemon
// (its argv follows), e.g. to start it under another user or with other
// standard streams.
class Daemon {
 public:
  Daemon(std::string dir, std::vector<std::string> args, std::string output = "server",
         std::vector<std::string> wrapper = {});
  ~Daemon();

  // Waits until both listeners are up (or the process ended).
  bool WaitReady(std::chrono::seconds limit);
  // Waits for the process to end; nullopt when it did not within `limit`.
  std::optional<common::ExitStatus> WaitExit(std::chrono::seconds limit);
  void Signal(int sig);
  pid_t Pid() const { return child_->pid(); }
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard error holds `text`: a log line may follow the
  // reply that a client has already acted on.
  bool WaitForLog(const std::string& text, std::chrono::seconds limit);
  bool Running();

 private:
  std::string dir_;
  std::string output_;  // base name of the output files
  std::unique_ptr<common::Child> child_;
  std::optional<common::ExitStatus> status_;
};

// A first run (index kServerIndex, kSecret, kPassphrase) in dir on fresh
// loopback ports, stopped again once it listens; its standard error goes to
// *log. False unless it started and stopped cleanly.
bool FirstRun(const std::string& dir, std::string* log);

struct ClientRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs nirv-client with exactly these arguments (standard input /dev/null,
// standard error kept in dir/err_name).
ClientRun RunClientArgs(const std::string& dir, const std::vector<std::string>& args,
                        const std::string& err_name = "client.err");

// Runs nirv-client with the given extra arguments against the ports.
ClientRun RunClient(const std::string& dir, int knock_port, int ssh_port, int user_index,
                    const std::string& mnemonic_file, const std::vector<std::string>& extra);

// The master mnemonic rebuilt from the share files of the index, written to
// a 0600 file in dir; returns its path.
std::string WriteMnemonicFile(const std::string& config_dir, const std::string& dir);

// Text of a file, empty when missing.
std::string Slurp(const std::string& path);

// Runs tools/audit_verify.py on an audit directory; `why` gets the reason
// when it does not verify.
bool AuditVerifies(const std::string& audit_dir, std::string* why);

// Every file and directory under dir with its bytes ("<dir>" for a
// directory), the daemons' captured output (server.*, second.*) left out.
std::map<std::string, std::string> Snapshot(const std::string& dir);

// The "entry" objects of the records of the audit log in a daemon's
// working directory, in order.
std::vector<nlohmann::json> AuditEntries(const std::string& dir);

// A user's client secrets, derived from a mnemonic file.
common::Result<client::DerivedSecrets> Secrets(const std::string& mnemonic_file, int user_index);

// Knocks with the client library; fails unless the knock is accepted.
common::Status Knock(int port, const client::DerivedSecrets& secrets, int user_index,
                     const std::string& shell = "");

// A knocked, authenticated and negotiated main-port connection made with the
// client library.
struct Session {
  std::unique_ptr<common::Conn> conn;
  std::unique_ptr<client::Channel> channel;
  client::HandshakeResult result;
};
// Connects to the main port and runs the handshake (the user defaults to
// the secrets' own).
common::Result<Session> Connect(int port, const client::DerivedSecrets& secrets,
                                client::HandshakeOptions options);

}  // namespace e2e
