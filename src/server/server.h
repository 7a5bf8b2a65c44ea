// The running server: start-up from the bootstrap record or a first run,
// the knock and main listeners with their accept loops, the background
// checks, the main-port handshake and the orderly stop.
//
// New builds and starts one Server and returns while it serves; the entry
// point then waits for a stop signal and calls Shutdown once with a deadline.
//
// Ownership: the Server owns every thread it starts (two accept loops, the
// knock reader's event loop and its workers, one task per main-port
// connection within the caps of connection_limits.h, the background
// derivation's thread, and the timer thread that runs the session cleaner
// and the key-canary check) and joins them in its destructor. A start that cannot have one of these
// threads fails with an error naming it, after stopping and joining what it had started. The
// settings are shared read-only; the audit logger belongs to the caller and
// must stay open until the Server has been shut down.
//
// Threading: Shutdown and the address accessors may be called from any
// thread; Shutdown must be called at most once. When Shutdown reports that
// its deadline passed, connection tasks may still be running: the caller
// must then end the process without destroying the Server (its destructor
// would wait for them).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "audit/logger.h"
#include "common/conn.h"
#include "common/error.h"
#include "common/log_budget.h"
#include "common/tasks.h"
#include "core/derivations.h"
#include "identity/server_identity.h"
#include "knock/admission.h"
#include "knock/knock_pepper.h"
#include "knock/knock_reader.h"
#include "knock/port_knocker.h"
#include "knock/refusal_log.h"
#include "ratelimit/limiter.h"
#include "server/background_derivation.h"
#include "server/bootstrap.h"
#include "server/connection_limits.h"
#include "server/derivation_slots.h"
#include "server/login_log.h"
#include "server/session_key_cache.h"
#include "session/encrypted_session.h"
#include "session/manager.h"
#include "settings/settings.h"

namespace server {

// Start options, filled by the entry point.
struct Config {
  std::shared_ptr<const settings::Settings> Settings;  // must not be null
  audit::Logger* Audit = nullptr;                      // must not be null; not owned
  std::string ZRK41Addr;                               // key-service address ("host:port")
  bool ZRK41UseHTTPS = false;
  bool SetupMode = false;  // run the registration with the key service instead
  std::string ServerID;
  int64_t ServerIndex = 0;
  std::string MasterSecret;  // secret of a first run, or a stored mnemonic; may be empty
  std::string Passphrase;    // may be empty
  std::string ConfigDir;
  bool AutoApprove = false;  // kept; nothing acts on it
  bool InsecureTLS = false;
  // The record the entry point restored from the share set (its mnemonic
  // already re-derives the record's fingerprint) and what it found wrong
  // with the set; the start then uses it instead of reading and combining
  // the shares a second time. Empty: the start looks for itself.
  std::optional<BootstrapData> FromShares;
  ShareSetDamage FromSharesDamage;
};

// Knobs for tests; the daemon uses the defaults.
struct Options {
  // Drives the canary check, the session cleaner and the admission
  // removals. Null: the real clock.
  common::Clock* clock = nullptr;
  std::chrono::nanoseconds canary_interval = std::chrono::minutes(5);
  std::chrono::nanoseconds cleaner_interval = std::chrono::seconds(60);
  // Session-key derivations allowed at once; 0: one per processor core.
  unsigned max_parallel_derivations = 0;
  // Ends the process after a successful registration (setup mode). Null:
  // std::exit. When it returns, New returns a null server.
  std::function<void(int)> exit_process = nullptr;
  // Connection caps (see connection_limits.h); tests lower them.
  size_t max_tasks_per_listener = kMaxConnectionTasksPerListener;
  size_t max_unauthenticated_per_address = kMaxUnauthenticatedPerAddress;
  size_t max_connections_per_user_index = kMaxConnectionsPerUserIndex;
  // Time a greeted main-port connection has to send its credentials.
  std::chrono::nanoseconds authentication_window = kAuthenticationWindow;
  // The knock reader (knock_reader.h). Capacity 0: from the open-file
  // limit (KnockCapacityFor).
  size_t knock_capacity = 0;
  size_t knock_per_prefix = kKnockSharePerPrefix;
  size_t knock_workers = kKnockWorkers;
  // Refusals per address and minute logged one by one (refusal_log.h).
  size_t knock_refusals_logged = kKnockRefusalsLoggedPerMinute;
  // Authenticated logins written in full per user index and minute, and
  // in all (login_log.h).
  LoginLogOptions logins = {};
  // Starts a connection task's thread; throws (std::system_error) when no
  // thread can be had. Null: std::jthread. Tests inject failures here.
  std::function<std::jthread(std::function<void()>)> start_thread = nullptr;
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Waits until `run` is stopped; starts and stops nothing.
  void Run(std::stop_token run);

  // Stops the server within the deadline: canary check, listeners, rate
  // limiter, knock pepper, live sessions, run state; waits for the counted
  // tasks or the deadline; then wipes the private keys and audits
  // "SERVER_SHUTDOWN". Always succeeds.
  common::Status Shutdown(common::SteadyTime deadline);
  // True when Shutdown's deadline passed before every task had ended.
  bool ShutdownTimedOut() const { return shutdown_timed_out_.load(); }

  // Bound listener addresses ("127.0.0.1:40001"); empty before listening.
  std::string KnockAddr() const;
  std::string SSHAddr() const;

  // Runs one key-canary check (the periodic task calls this).
  void verifyKeyIntegrity();

  // The identity holder, for tests that damage a canary.
  identity::ServerIdentity* IdentityForTesting() { return identity_.get(); }
  // Knock connections the knock reader holds now (tests).
  size_t KnockConnectionsForTesting() {
    if (!knockReader_) return 0;
    const auto c = knockReader_->CountsForTesting();
    return c.reading + c.queued;
  }

 private:
  friend common::Result<std::unique_ptr<Server>> startStatelessServer(Config cfg, Options opts);

  Server(const Config& cfg, Options opts);

  // Listeners and background work.
  // Opens both listeners (the knock port first); the start serves them
  // with startKnockServer, which also starts the main port's loop through
  // startSSHServer.
  common::Status openListeners();
  common::Status startKnockServer();
  common::Status startSSHServer();
  common::Result<std::unique_ptr<knock::KnockReader>> startKnockReader();
  void startSessionCleaner();
  void startCanaryVerification();
  void acceptLoop(std::stop_token st, common::Listener* listener, bool knock_port);
  // Starts one counted connection task; finished tasks are joined first.
  // Fails, starting nothing, when no thread can be had.
  common::Status spawnConnectionTask(std::function<void()> fn);
  void reapFinishedTasks();

  // Connection handlers. The knock handler verifies and answers a request
  // that the knock reader has read; the main-port handler gives back its
  // slot's address share once the user is authenticated.
  void handleKnockConnection(common::Conn& conn, knock::KnockRequest& request);
  // On the accept loop: the connection's admission, or false when it has
  // none (it is closed then, and counted or logged). A connection its peer
  // closed before it was taken is a failed handshake already: beyond the
  // address's budget it is closed here, only counted; within it,
  // `failure_noted` tells the handler that the budget has been asked.
  bool admitSSHConnection(common::Conn& conn, const std::string& ip, knock::Admission& adm,
                          bool& failure_noted);
  void handleSSHConnection(common::Conn& conn, ConnectionLimits::Slot& slot, const std::string& ip,
                           const knock::Admission& adm, bool failure_noted);
  // Writes one minute's count of main-port connections without an admission.
  static void reportStrangers(const common::BudgetCount& count);
  // Writes one minute's count of failed handshakes from admitted addresses
  // (a log line and an audit record).
  void reportFailedHandshakes(const common::BudgetCount& count);
  // The session keys of a user index: kept ones, or derived now.
  common::Result<core::SessionKeys> deriveSessionKeys(int user_index);
  // One derivation of them (the cache's derive function), in a derivation
  // slot: a request's, or the background's.
  common::Result<core::SessionKeys> runSessionKeyDerivation(int user_index, bool background);
  // The main port's credential check (ConnectionLimits::CredentialCheck):
  // the record opens under the kept client-to-server key of the index.
  bool credentialsAuthenticate(int user_index, std::span<const uint8_t> record);
  // Starts the background derivation of every allowed index (when the
  // server has its mnemonic); a failure to start it is logged, not fatal.
  void startBackgroundDerivation();
  // Why a handshake failed, for its audit record: written when the failure
  // is the server's own, or within the address's budget when the peer's.
  struct AuthFailure {
    std::string username;
    std::string reason;  // empty: nothing to audit
    bool by_peer = true;
  };
  // On success `logged` says whether the login is written in full (the
  // login budget's decision, made as it authenticates) or only counted.
  common::Result<std::string> authenticateUser(session::EncryptedSession& s, common::Conn& conn,
                                               const std::string& ip, int user_index,
                                               AuthFailure& failure, bool& logged);
  common::Result<std::string> deriveUsernameFromIndex(int user_index);
  void negotiateProtocol(session::EncryptedSession& s, common::Conn& conn);
  // `audited`: the session's start and end records are written (a login
  // that is only counted writes neither).
  void startShell(const std::shared_ptr<session::EncryptedSession>& s, common::Conn& conn,
                  const std::string& username, const std::string& ip, const std::string& shell,
                  bool audited);

  // Fixed at start, read-only afterwards.
  std::shared_ptr<const settings::Settings> settings_;  // never null
  audit::Logger* audit_;                                // never null; not owned
  Options opts_;
  common::Clock& clock_;
  int64_t serverIndex_ = 0;  // the record's index
  std::string configDir_;
  std::vector<std::string> mnemonicWords_;  // the master mnemonic's words; wiped on destruction
  bool hasMnemonic_ = false;                // false when the record held no mnemonic

  std::unique_ptr<identity::ServerIdentity> identity_;
  std::shared_ptr<knock::KnockPepper> pepper_;
  std::unique_ptr<knock::PortKnocker> knocker_;
  std::unique_ptr<knock::AdmissionTable> admissions_;
  std::unique_ptr<knock::RefusalLog> refusals_;  // knock refusals per address and minute
  // Accepted knocks per user index and minute.
  std::unique_ptr<knock::AcceptanceLog> acceptances_;
  // Authenticated main-port logins per user index and minute.
  std::unique_ptr<LoginLog> logins_;
  // Main-port connections without an admission, per address and minute.
  std::unique_ptr<common::LogBudget> strangers_;
  // Failed handshakes from admitted addresses (log lines and audit records),
  // per address and minute.
  std::unique_ptr<common::LogBudget> failedHandshakes_;
  std::unique_ptr<ratelimit::Limiter> rateLimiter_;
  std::unique_ptr<session::Manager> sessionMgr_;

  // Bounds the memory-hard derivations (knock words and session keys)
  // running at once, requests first.
  std::unique_ptr<DerivationSlots> slots_;
  // Session keys by user index, derived once and kept.
  std::unique_ptr<SessionKeyCache> sessionKeys_;
  // Derives every allowed index's words and keys after the start; counted
  // in wg_ until its thread's work ends.
  std::unique_ptr<BackgroundDerivation> background_;

  mutable std::shared_mutex mu_;  // guards the two listener pointers
  std::unique_ptr<common::Listener> knockListener_;
  std::unique_ptr<common::Listener> sshListener_;

  common::WaitGroup wg_;         // accept loops, connection tasks, session cleaner
  std::stop_source run_;         // the run state; stopped by Shutdown
  common::TimerService timers_;  // canary check and session cleaner
  common::TimerService::Id canaryTimer_ = 0;
  common::TimerService::Id cleanerTimer_ = 0;
  std::once_flag canaryStop_;  // the canary check is stopped once
  bool cleanerCounted_ = false;
  bool knockDrainCounted_ = false;  // the knock reader is counted in wg_

  // Caps of the main listener; every slot is given back before the tasks
  // are joined.
  ConnectionLimits sshLimits_;
  // Reads and answers knock connections; counted in wg_ until drained.
  std::unique_ptr<knock::KnockReader> knockReader_;

  std::jthread knockLoop_;
  std::jthread sshLoop_;

  struct Task {
    std::jthread thread;
    std::atomic<bool> done{false};
  };
  std::mutex tasksMu_;                      // guards tasks_
  std::list<std::unique_ptr<Task>> tasks_;  // connection tasks, finished ones reaped lazily

  std::atomic<bool> shutdown_started_{false};
  std::atomic<bool> shutdown_timed_out_{false};
};

// Builds and starts the server (see the file comment).
common::Result<std::unique_ptr<Server>> New(Config cfg, Options opts = {});
common::Result<std::unique_ptr<Server>> startStatelessServer(Config cfg, Options opts = {});

}  // namespace server
