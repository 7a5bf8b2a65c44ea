// Server start (identity restore or first run), listeners, accept loops,
// background checks and shutdown.
#include "server/server.h"

#include <sys/resource.h>

#include <ctime>
#include <utility>

#include "common/cpus.h"
#include "common/files.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/secret.h"
#include "core/identity.h"
#include "core/mnemonic.h"
#include "crypto/crypto.h"
#include "network/network.h"
#include "server/bootstrap.h"
#include "server/server_keys.h"
#include "server/setup_mode.h"
#include "server/tpm_seal.h"
#include "shamir/shamir.h"

namespace server {

namespace {

constexpr int64_t kMinServerIndex = 1000;
constexpr int64_t kMaxServerIndex = 9999999;
constexpr size_t kMinSecretBytes = 8;
constexpr int kExpiryDays = 90;
constexpr unsigned kKeptDerivationAreas = 2;  // Argon2id scratch areas kept idle
constexpr unsigned kMaxDerivationSlots = 4;   // derivations at once (64 MiB each)
// Accept errors other than a closed listener (EMFILE, ENOBUFS, ...) are
// retried after a pause that doubles up to a ceiling, so a persistent error
// cannot spin a core.
constexpr auto kAcceptBackoffStart = std::chrono::milliseconds(5);
constexpr auto kAcceptBackoffMax = std::chrono::seconds(1);

// The Unix time of the local calendar date `days` ahead (DST-aware, like
// adding days to a local time).
int64_t LocalDaysAhead(std::time_t now, int days) {
  std::tm tm{};
  ::localtime_r(&now, &tm);
  tm.tm_mday += days;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

std::chrono::system_clock::time_point FromUnix(int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

void LogIdentityLines(const BootstrapData& record) {
  common::Logf("   Server ID: %s", record.ServerID.c_str());
  common::Logf("   Fingerprint: %s", record.Fingerprint.c_str());
  common::Logf("   Device Name: %s", record.DeviceName.c_str());
}

// Step 5: a record restored from the share set, the TPM or the
// configuration directory. Fills in the master mnemonic from the TPM when
// the record holds sealed keys.
common::Status RestoreRecord(const Config& cfg, BootstrapData& record) {
  common::Log("✅ Loaded existing server identity from bootstrap");
  LogIdentityLines(record);
  if (!record.TPMKeys.empty()) {
    common::Log("🔐 Found TPM-sealed identity, unsealing master mnemonic...");
    auto mnemonic = UnsealMasterMnemonic(cfg.ConfigDir, record);
    if (!mnemonic) return common::Fail(mnemonic.error());
    common::SecureWipe(record.MasterMnemonic);
    record.MasterMnemonic = std::move(*mnemonic);
    common::SecureWipe(*mnemonic);
    common::Log("✅ Successfully unsealed master mnemonic from TPM");
  }
  return {};
}

// Step 6: derive everything from the master secret and store it.
common::Result<BootstrapData> FirstRun(const Config& cfg) {
  if (cfg.MasterSecret.size() < kMinSecretBytes) {
    return common::Fail("master secret must be at least 8 bytes");
  }
  common::Logf("🔐 First run - generating new server identity for index %07lld...",
               static_cast<long long>(cfg.ServerIndex));
  auto mnemonic = core::DeriveBaseIdentityMnemonic(cfg.MasterSecret, cfg.Passphrase);
  if (!mnemonic) return common::FailWrap("failed to derive mnemonic", mnemonic.error());
  std::vector<std::string> words = core::SplitMnemonic(*mnemonic);
  struct WipeWords {
    std::vector<std::string>& w;
    ~WipeWords() {
      for (auto& s : w) common::SecureWipe(s);
    }
  } wipe_words{words};
  if (words.size() != 9) {
    common::SecureWipe(*mnemonic);
    return common::Fail(common::Sprintf("invalid mnemonic length: %zu", words.size()));
  }
  const int index = static_cast<int>(cfg.ServerIndex);
  auto ident = core::DeriveIdentityFromMnemonic(words, cfg.ServerIndex);
  if (!ident) {
    common::SecureWipe(*mnemonic);
    return common::FailWrap("failed to derive server identity", ident.error());
  }
  auto keys = deriveServerKeysFromMnemonic(words, index);
  if (!keys) {
    common::SecureWipe(*mnemonic);
    return common::FailWrap("failed to derive server keys", keys.error());
  }
  auto pepper = deriveServerPepper(words, index);
  if (!pepper) {
    common::SecureWipe(*mnemonic);
    return common::FailWrap("failed to derive pepper", pepper.error());
  }
  auto token = generateBootstrapToken();
  if (!token) {
    common::SecureWipe(*mnemonic);
    return common::Fail(token.error());
  }

  BootstrapData record;
  record.ServerID = ident->Fingerprint;
  record.ServerIndex = cfg.ServerIndex;
  record.BootstrapToken = *token;
  record.ZRK41Addr = cfg.ZRK41Addr;
  record.ZRK41UseHTTPS = cfg.ZRK41UseHTTPS;
  record.Fingerprint = ident->Fingerprint;
  record.DeviceName = ident->UserIdentity;
  record.DilithiumPublic = keys->DilithiumPublic;
  record.DilithiumPrivate = std::move(keys->DilithiumPrivate);
  record.Ed25519Public = keys->Ed25519Public;
  record.Ed25519Private = std::move(keys->Ed25519Private);
  record.Pepper = std::move(*pepper);
  record.MasterMnemonic = *mnemonic;
  record.ZRK41Token = *token;
  const std::time_t now = std::time(nullptr);
  record.CreatedAt = static_cast<int64_t>(now);
  record.ExpiresAt = LocalDaysAhead(now, kExpiryDays);

  // The stored record leaves the mnemonic out; the running server keeps it.
  std::string running_mnemonic = std::move(*mnemonic);
  common::SecureWipe(*mnemonic);

  auto tpm_enabled = TPMEnabledForFirstRun(cfg.ConfigDir);
  if (tpm_enabled) {
    common::Log("🔐 TPM enabled in settings, sealing master mnemonic to TPM...");
    auto sealed = SealMasterMnemonic(cfg.ConfigDir, running_mnemonic);
    if (!sealed) {
      common::SecureWipe(running_mnemonic);
      return common::Fail(sealed.error());
    }
    record.TPMKeys.push_back(std::move(*sealed));
    common::SecureWipe(record.MasterMnemonic);
    const std::string path = common::JoinPath(cfg.ConfigDir, bootstrapFileName(cfg.ServerIndex));
    if (auto st = saveBootstrapData(path, record); !st) {
      common::SecureWipe(running_mnemonic);
      return common::FailWrap("failed to save bootstrap data", st.error());
    }
    common::Logf("✅ Generated and saved TPM-sealed server identity to %s", path.c_str());
  } else {
    common::Log("🔐 No TPM enabled, using Shamir secret sharing for master mnemonic");
    shamir::Manager mgr(cfg.ConfigDir, index);
    if (auto st = saveBootstrapWithShamir(mgr, record); !st) {
      common::SecureWipe(running_mnemonic);
      return common::FailWrap("failed to save Shamir shares", st.error());
    }
    common::Logf("✅ Successfully saved master mnemonic as %d hidden shares",
                 shamir::Manager::kTotalShares);
  }
  LogIdentityLines(record);
  record.MasterMnemonic = std::move(running_mnemonic);
  common::SecureWipe(running_mnemonic);
  return record;
}

// The configured listen address with the port the listener holds, so that
// ":0" shows as the port the system chose.
std::string BoundAddress(const std::string& configured, const common::Listener& listener) {
  return configured.substr(0, configured.rfind(':') + 1) + std::to_string(listener.Port());
}

}  // namespace

Server::Server(const Config& cfg, Options opts)
    : settings_(cfg.Settings),
      audit_(cfg.Audit),
      opts_(opts),
      clock_(opts.clock != nullptr ? *opts.clock : common::Clock::Real()),
      configDir_(cfg.ConfigDir),
      timers_(clock_, "key-check and session-sweep timer"),
      sshLimits_(opts.max_tasks_per_listener, opts.max_unauthenticated_per_address,
                 opts.max_connections_per_user_index,
                 [this](int user_index, std::span<const uint8_t> record) {
                   return credentialsAuthenticate(user_index, record);
                 }) {}

Server::~Server() {
  // A server whose start failed half-way, or one that was shut down, ends
  // here: everything it started is stopped and joined before its state goes.
  run_.request_stop();
  // It reads the mnemonic and the caches below.
  if (background_) background_->Stop();
  timers_.Stop();
  {
    std::unique_lock lk(mu_);
    if (knockListener_) knockListener_->Close();
    if (sshListener_) sshListener_->Close();
  }
  if (sessionMgr_) sessionMgr_->CloseAll();
  if (knockLoop_.joinable()) knockLoop_.join();
  if (sshLoop_.joinable()) sshLoop_.join();
  // Knock connections still held are closed; a worker inside a verification
  // finishes it first (a derivation gives up once the run state is stopped).
  if (knockReader_) knockReader_->Stop();
  std::list<std::unique_ptr<Task>> tasks;
  {
    std::lock_guard lk(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t->thread.joinable()) t->thread.join();
  }
  if (rateLimiter_) rateLimiter_->Stop();
  if (identity_) identity_->ZeroPrivateKeys();
  for (auto& w : mnemonicWords_) common::SecureWipe(w);
}

common::Result<std::unique_ptr<Server>> New(Config cfg, Options opts) {
  if (cfg.SetupMode) return setupServer(cfg, opts);
  if (cfg.ServerIndex <= 0) return common::Fail("server index required for stateless mode");
  return startStatelessServer(std::move(cfg), opts);
}

common::Result<std::unique_ptr<Server>> startStatelessServer(Config cfg, Options opts) {
  // 1. Index.
  if (cfg.ServerIndex < kMinServerIndex || cfg.ServerIndex > kMaxServerIndex) {
    return common::Fail("server index must be between 1000 and 9999999");
  }
  if (!cfg.Settings || cfg.Audit == nullptr) {
    return common::Fail("server start needs settings and an audit logger");
  }
  struct WipeConfig {
    Config& c;
    ~WipeConfig() {
      common::SecureWipe(c.MasterSecret);
      common::SecureWipe(c.Passphrase);
    }
  } wipe_config{cfg};

  // 2. Word lists.
  if (auto st = core::EnsureWordlistLoaded(); !st) {
    return common::FailWrap("failed to load ZRK-41 wordlists", st.error());
  }

  // 3. Share set, 4. bootstrap record, 5. restore or 6. first run.
  std::optional<BootstrapData> record;
  bool restored = false;
  const shamir::Manager mgr(cfg.ConfigDir, static_cast<int>(cfg.ServerIndex));
  ShareSetDamage damage;
  // The mnemonic of a record restored from shares already re-derives its
  // fingerprint: the share search accepts no other.
  bool mnemonic_checked = false;
  if (cfg.FromShares) {
    announceShareSet(mgr);
    common::Logf("✅ Reconstructed identity from hidden Shamir shares for index %07lld",
                 static_cast<long long>(cfg.ServerIndex));
    record = std::move(*cfg.FromShares);
    cfg.FromShares.reset();
    damage = std::move(cfg.FromSharesDamage);
    mnemonic_checked = true;
  } else {
    auto from_shares = loadBootstrapFromShamir(mgr, &damage);
    if (from_shares) {
      mnemonic_checked = true;
      common::Logf("✅ Reconstructed identity from hidden Shamir shares for index %07lld",
                   static_cast<long long>(cfg.ServerIndex));
      record = std::move(*from_shares);
    } else if (damage.unmatched) {
      // Like too few shares: only the identity's own secret can restore it
      // (below); without one the start stops with the ways out.
      common::Logf("⚠️ %s", from_shares.error().Text().c_str());
    } else if (!from_shares.error().Is(common::ErrorCode::kNotFound)) {
      // A share set that is there but does not restore must stop the start:
      // a first run would replace the identity it holds.
      return common::FailWrap(common::Sprintf("cannot restore the server from the share set in %s",
                                              mgr.ShareDir().c_str()),
                              from_shares.error());
    }
  }
  const std::string record_path =
      common::JoinPath(cfg.ConfigDir, bootstrapFileName(cfg.ServerIndex));
  if (!record && damage.unmatched) {
    auto from_secret = restoreFromSecret(mgr, cfg.MasterSecret, cfg.Passphrase, true);
    if (!from_secret) {
      return common::FailWrap(common::Sprintf("cannot restore the server from the share set in %s",
                                              mgr.ShareDir().c_str()),
                              from_secret.error());
    }
    if (*from_secret) record = std::move(**from_secret);
    damage = {};  // the set was written again from the secret
    if (!record) return common::Fail("share set restore gave no record");
  }
  if (!record) {
    auto loaded = loadBootstrapData(record_path);
    if (!loaded) {
      common::Logf("ℹ️ No existing bootstrap found for index %07lld",
                   static_cast<long long>(cfg.ServerIndex));
      // Keep the unreadable record under a dated name before a first run
      // writes a new identity for this index.
      if (auto aside = setAsideBootstrapData(record_path, std::chrono::system_clock::now());
          !aside) {
        return common::Fail(aside.error());
      }
    } else if (loaded->has_value()) {
      record = std::move(**loaded);
    }
  }
  if (!record) {
    // Too few shares beside their record: a secret must prove it is that
    // identity's before anything is written.
    auto from_secret = restoreFromSecret(mgr, cfg.MasterSecret, cfg.Passphrase);
    if (!from_secret) return common::Fail(from_secret.error());
    if (*from_secret) record = std::move(**from_secret);
  }
  if (record) {
    if (auto st = RestoreRecord(cfg, *record); !st) return common::Fail(st.error());
    restored = true;
  } else {
    auto fresh = FirstRun(cfg);
    if (!fresh) return common::Fail(fresh.error());
    record = std::move(*fresh);
  }
  if (restored) {
    // A record found under this index must be this index's record.
    if (record->ServerIndex != cfg.ServerIndex) {
      return common::Fail(common::Sprintf(
          "bootstrap record holds server index %lld, not the requested %lld",
          static_cast<long long>(record->ServerIndex), static_cast<long long>(cfg.ServerIndex)));
    }
    // A mnemonic that does not re-derive the recorded identity would run
    // the server with wrong keys: refuse it.
    if (!record->MasterMnemonic.empty() && !mnemonic_checked) {
      if (auto st = verifyRestoredMnemonic(*record); !st) return common::Fail(st.error());
    }
    // Nine good shares again, so that one more damaged file cannot lose
    // the identity; a failure is logged and the start goes on.
    if (!damage.empty()) (void)repairShareSet(mgr, *record, damage);
  }

  // Every part below that starts a thread may find none to have: the start
  // then returns that error, and the partly built server stops and joins
  // whatever it had started as it goes.
  std::unique_ptr<Server> srv(new Server(cfg, opts));
  srv->serverIndex_ = record->ServerIndex;
  if (auto st = srv->timers_.Started(); !st) return common::Fail(st.error());

  // 7. Identity holder with the private keys in secure memory.
  srv->identity_ = std::make_unique<identity::ServerIdentity>();
  srv->identity_->DilithiumPublicKey = record->DilithiumPublic;
  srv->identity_->Ed25519PublicKey = record->Ed25519Public;
  srv->identity_->Fingerprint = record->Fingerprint;
  srv->identity_->CreatedAt = FromUnix(record->CreatedAt);
  srv->identity_->ExpiresAt = FromUnix(record->ExpiresAt);
  srv->identity_->Version = 1;
  if (auto st = srv->identity_->SetDilithiumPrivateKey(&record->DilithiumPrivate); !st) {
    return common::FailWrap("failed to store Dilithium key", st.error());
  }
  if (auto st = srv->identity_->SetEd25519PrivateKey(&record->Ed25519Private); !st) {
    return common::FailWrap("failed to store Ed25519 key", st.error());
  }

  // 8. Pepper and the running server's mnemonic.
  srv->pepper_ = std::make_shared<knock::KnockPepper>();
  if (auto st = srv->pepper_->SetSecret(record->Pepper.span()); !st) {
    return common::FailWrap("failed to set pepper", st.error());
  }
  record->Pepper.Clear();
  srv->mnemonicWords_ = core::SplitMnemonic(record->MasterMnemonic);
  srv->hasMnemonic_ = !record->MasterMnemonic.empty();

  // 9. The parts of the server.
  srv->rateLimiter_ = ratelimit::Limiter::NewLimiter(srv->clock_);
  if (auto st = srv->rateLimiter_->Started(); !st) return common::Fail(st.error());
  srv->sessionMgr_ = session::NewManager(srv->settings_);
  srv->admissions_ = std::make_unique<knock::AdmissionTable>(srv->clock_);
  if (auto st = srv->admissions_->Started(); !st) return common::Fail(st.error());
  srv->refusals_ = std::make_unique<knock::RefusalLog>(
      srv->clock_, srv->audit_, knock::RefusalLogOptions{.per_minute = opts.knock_refusals_logged});
  if (auto st = srv->refusals_->Started(); !st) return common::Fail(st.error());
  srv->acceptances_ = std::make_unique<knock::AcceptanceLog>(srv->clock_, srv->audit_);
  if (auto st = srv->acceptances_->Started(); !st) return common::Fail(st.error());
  audit::Logger* audit = srv->audit_;
  srv->logins_ = std::make_unique<LoginLog>(
      srv->clock_,
      [audit](const std::string& reason) { audit->LogAuthAttempt("", "", true, reason); },
      opts.logins);
  if (auto st = srv->logins_->Started(); !st) return common::Fail(st.error());
  srv->strangers_ = std::make_unique<common::LogBudget>(srv->clock_, &Server::reportStrangers);
  if (auto st = srv->strangers_->Started(); !st) return common::Fail(st.error());
  Server* raw_srv = srv.get();
  srv->failedHandshakes_ = std::make_unique<common::LogBudget>(
      srv->clock_, [raw_srv](const common::BudgetCount& c) { raw_srv->reportFailedHandshakes(c); },
      common::LogBudgetOptions{.timer_name = "failed handshake count"});
  if (auto st = srv->failedHandshakes_->Started(); !st) return common::Fail(st.error());
  srv->sessionKeys_ = std::make_unique<SessionKeyCache>([raw_srv](int user_index, bool background) {
    return raw_srv->runSessionKeyDerivation(user_index, background);
  });
  // Derivations at once: one per CPU the daemon may use (its affinity and
  // its cgroup's quota, not the machine's count), at most
  // kMaxDerivationSlots, so that what a flood of first knocks can hold is
  // bounded on any machine.
  unsigned parallel = opts.max_parallel_derivations;
  if (parallel == 0) parallel = std::min(common::UsableCpus(), kMaxDerivationSlots);
  parallel = std::min(parallel, 1024u);
  srv->slots_ = std::make_unique<DerivationSlots>(parallel);
  // Until the background derivation is done, two scratch areas stay for
  // later derivations, so a lone knock or login never faults 64 MiB in
  // afresh; more would keep 64 MiB per core resident on a large machine.
  crypto::SetArgon2ScratchRetention(std::min(parallel, kKeptDerivationAreas),
                                    core::kDerivationScratchBytes);
  // The verifier is bound to the index the server was started for.
  srv->knocker_ = knock::PortKnocker::NewInMemory(*srv->settings_, srv->mnemonicWords_,
                                                  static_cast<int>(srv->serverIndex_), srv->clock_);
  if (auto st = srv->knocker_->Started(); !st) return common::Fail(st.error());
  srv->knocker_->SetPepper(srv->pepper_);
  // Knock words and session keys share the per-core derivation slots.
  Server* self = srv.get();
  srv->knocker_->SetDerivationGate(
      {[self] { return self->slots_->Acquire(self->run_.get_token()); },
       [self] { self->slots_->Release(); },
       [self] { return self->slots_->AcquireBackground(self->run_.get_token()); }});

  // 10. Canary check.
  srv->startCanaryVerification();

  // 11. Audit the start.
  srv->audit_->LogSystemEvent(
      "SERVER_INIT", "Server initialized (stateless ZRK-41 mode)",
      common::Sprintf("index=%lld, fingerprint=%s", static_cast<long long>(srv->serverIndex_),
                      srv->identity_->Fingerprint.c_str()));

  // 12. Both ports are opened first, so that the start banner shows the
  // ports really bound (port 0 asks the system for one) and a port in use
  // stops the start before it claims to serve; 13. the accept loops then
  // start. A start that fails from here on has audited its "SERVER_INIT":
  // once everything it started has stopped, the audit log gets the matching
  // stop record.
  auto stop_start = [&srv](const common::Error& e) {
    audit::Logger* audit = srv->audit_;
    srv.reset();
    audit->LogSystemEvent("SERVER_SHUTDOWN", "Server stopped", "start failed: " + e.Text());
    return common::Fail(e);
  };
  if (auto st = srv->openListeners(); !st) return stop_start(st.error());
  {
    std::shared_lock lk(srv->mu_);
    common::Logf("📡 Starting NIRV Server on knock port %s",
                 BoundAddress(srv->settings_->server.knock_port, *srv->knockListener_).c_str());
    common::Logf("🔓 SSH port %s is ALWAYS OPEN - access controlled by user index",
                 BoundAddress(srv->settings_->server.ssh_port, *srv->sshListener_).c_str());
  }
  common::Logf("🔐 Server fingerprint: %s", srv->identity_->Fingerprint.c_str());
  common::Logf("🆔 Server index: %07lld", static_cast<long long>(srv->serverIndex_));
  common::Log("📊 STATELESS MODE: Users derived on-demand from server mnemonic");
  if (auto st = srv->startKnockServer(); !st) return stop_start(st.error());
  srv->startSessionCleaner();
  srv->startBackgroundDerivation();
  return srv;
}

void Server::startBackgroundDerivation() {
  if (!hasMnemonic_) return;
  std::vector<int> indices;
  for (int i = 1; i <= SessionKeyCache::kMaxUserIndex; ++i) {
    if (settings_->auth.IsClientAllowed(i)) indices.push_back(i);
  }
  if (indices.empty()) return;
  wg_.Add(1);
  auto started = BackgroundDerivation::Start(
      std::move(indices),
      [this](int user_index, std::stop_token stop) -> common::Status {
        if (auto st = knocker_->Prepare(user_index); !st) return st;
        if (stop.stop_requested()) return {};
        return sessionKeys_->Prepare(user_index);
      },
      [this](bool finished) {
        // Nothing allowed is derived any more: the scratch areas kept for
        // later derivations (64 MiB each) go back to the system.
        if (finished) crypto::SetArgon2ScratchRetention(0, core::kDerivationScratchBytes);
        wg_.Done();
      });
  if (!started) {
    wg_.Done();
    // Every index is then derived at its first knock, as a request.
    common::Logf("⚠️  Background derivation not started: %s", started.error().Text().c_str());
    return;
  }
  background_ = std::move(*started);
}

void Server::Run(std::stop_token run) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait(lk, run, [] { return false; });
}

std::string Server::KnockAddr() const {
  std::shared_lock lk(mu_);
  return knockListener_ ? knockListener_->Addr() : std::string();
}

std::string Server::SSHAddr() const {
  std::shared_lock lk(mu_);
  return sshListener_ ? sshListener_->Addr() : std::string();
}

common::Status Server::openListeners() {
  // Each error names its listener once: "failed to start SSH server: listen
  // tcp :2222: bind: address already in use".
  auto knock = common::Listener::Listen(settings_->server.knock_port);
  if (!knock) return common::FailWrap("failed to start knock server", knock.error());
  auto ssh = common::Listener::Listen(settings_->server.ssh_port);
  if (!ssh) return common::FailWrap("failed to start SSH server", ssh.error());
  std::unique_lock lk(mu_);
  knockListener_ = std::move(*knock);
  sshListener_ = std::move(*ssh);
  return {};
}

common::Status Server::startKnockServer() {
  auto reader = startKnockReader();
  if (!reader) return common::FailWrap("failed to start knock server", reader.error());
  knockReader_ = std::move(*reader);
  common::Listener* raw = nullptr;
  {
    std::shared_lock lk(mu_);
    raw = knockListener_.get();
  }
  // Announced only once its loop runs: a start that fails after this line
  // would otherwise claim a port that nobody serves.
  wg_.Add(1);
  auto loop = common::StartThread("knock accept loop",
                                  [this, raw](std::stop_token st) { acceptLoop(st, raw, true); });
  if (!loop) {
    wg_.Done();
    return common::FailWrap("failed to start knock server", loop.error());
  }
  knockLoop_ = std::move(*loop);
  common::Logf("📡 Knock server listening on %s",
               BoundAddress(settings_->server.knock_port, *raw).c_str());
  {
    std::shared_lock lk(mu_);
    common::Logf("🔓 SSH port %s is ALWAYS OPEN - access controlled by user index",
                 BoundAddress(settings_->server.ssh_port, *sshListener_).c_str());
  }
  return startSSHServer();
}

common::Result<std::unique_ptr<knock::KnockReader>> Server::startKnockReader() {
  knock::KnockReaderOptions ro;
  ro.capacity = opts_.knock_capacity;
  if (ro.capacity == 0) {
    struct rlimit lim {};
    ro.capacity = KnockCapacityFor(::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024);
  }
  ro.per_prefix = opts_.knock_per_prefix;
  ro.workers = opts_.knock_workers;
  auto dropped = std::make_shared<RateLimitedLog>(clock_);
  auto reader = knock::KnockReader::Start(
      clock_, ro, refusals_.get(),
      [this](common::Conn& conn, knock::KnockRequest& request) {
        handleKnockConnection(conn, request);
      },
      [dropped](const std::string& ip, const std::string& reason) {
        dropped->Log(common::Sprintf("⚠️  Knock connection from %s dropped to make room: %s",
                                     ip.c_str(), reason.c_str()));
      },
      // Requests that cost a derivation wait behind cheap ones, and copies
      // of a recorded knock under other indices behind real first knocks
      // (knock_reader.h).
      [this](const knock::KnockRequest& request) {
        return knocker_->Classify(request.retained());
      });
  if (!reader) return common::Fail(reader.error());
  // Counted like a connection task until every knock it took is answered.
  wg_.Add(1);
  knockDrainCounted_ = true;
  return reader;
}

common::Status Server::startSSHServer() {
  common::Listener* raw = nullptr;
  {
    std::shared_lock lk(mu_);
    raw = sshListener_.get();
  }
  wg_.Add(1);
  auto loop = common::StartThread("SSH accept loop",
                                  [this, raw](std::stop_token st) { acceptLoop(st, raw, false); });
  if (!loop) {
    wg_.Done();
    return common::FailWrap("failed to start SSH server", loop.error());
  }
  sshLoop_ = std::move(*loop);
  common::Logf("🔓 SSH server listening on %s (always open)",
               BoundAddress(settings_->server.ssh_port, *raw).c_str());
  return {};
}

void Server::acceptLoop(std::stop_token st, common::Listener* listener, bool knock_port) {
  ConnectionLimits& limits = sshLimits_;
  const char* kind = knock_port ? "Knock" : "SSH";
  RateLimitedLog acceptErrors(clock_);
  // Each cap's refusals under a budget of their own, so that the count a
  // line carries is of its own cause.
  RateLimitedLog listenerRefusals(clock_);
  RateLimitedLog addressRefusals(clock_);
  RateLimitedLog indexRefusals(clock_);
  RateLimitedLog taskFailures(clock_);
  auto backoff = std::chrono::nanoseconds(0);
  // A failed accept waits before the next one, the pause doubling up to a
  // ceiling, so a persistent failure cannot spin a core.
  auto back_off = [&] {
    backoff = backoff.count() == 0
                  ? std::chrono::nanoseconds(kAcceptBackoffStart)
                  : std::min<std::chrono::nanoseconds>(backoff * 2, kAcceptBackoffMax);
    return common::SleepFor(st, backoff);
  };
  for (;;) {
    // A knock connection waits in the knock reader for one descriptor, so it
    // takes no wake descriptor of its own.
    auto conn = listener->Accept(/*wakeable=*/!knock_port);
    if (!conn) {
      if (run_.stop_requested() || st.stop_requested()) break;
      if (conn.error().Is(common::ErrorCode::kClosed)) break;
      acceptErrors.Log(common::Sprintf(
          knock_port ? "⚠️  Knock accept error: %s" : "⚠️  SSH accept error: %s",
          conn.error().Text().c_str()));
      if (!back_off()) break;
      continue;
    }
    if (knock_port) {
      const std::string ip = (*conn)->RemoteIP();
      try {
        knockReader_->Add(std::move(*conn));
      } catch (const std::exception& e) {
        // Out of memory: this connection fails alone (closed with its owner).
        taskFailures.Log(
            common::Sprintf("⚠️  Knock connection from %s dropped: %s", ip.c_str(), e.what()));
        if (!back_off()) break;
        continue;
      }
      backoff = std::chrono::nanoseconds(0);
      continue;
    }
    std::shared_ptr<common::Conn> c(std::move(*conn));
    const std::string ip = network::ExtractClientIP(c->RemoteAddr());
    knock::Admission adm;
    bool failure_noted = false;
    if (!admitSSHConnection(*c, ip, adm, failure_noted)) {
      backoff = std::chrono::nanoseconds(0);
      continue;
    }
    // A newcomer takes the place of one whose credentials have not
    // authenticated (connection_limits.h).
    auto slot = limits.Acquire(ip, adm.user_index, c);
    if (!slot) {
      // Accepted only to be closed: the backlog drains and the caller learns
      // at once, while the capped tasks keep their resources. Every place
      // is held by an authenticated connection.
      std::string why;
      RateLimitedLog* refusals = &listenerRefusals;
      switch (slot.error()) {
        case ConnectionLimits::Refusal::kListenerFull:
          why = common::Sprintf("%zu connections in progress", limits.max_tasks());
          break;
        case ConnectionLimits::Refusal::kAddressFull:
          why = common::Sprintf("%zu unsettled connections from that address",
                                limits.max_per_address());
          refusals = &addressRefusals;
          break;
        case ConnectionLimits::Refusal::kIndexFull:
          why = common::Sprintf("%zu connections of user index %d", limits.max_per_index(),
                                adm.user_index);
          refusals = &indexRefusals;
          break;
      }
      refusals->Log(common::Sprintf("⚠️  %s connection from %s refused: %s", kind, ip.c_str(),
                                    why.c_str()));
      c->Close();
      continue;
    }
    auto held = std::make_shared<ConnectionLimits::Slot>(std::move(*slot));
    common::Status started = spawnConnectionTask([this, c, held, ip, adm, failure_noted] {
      handleSSHConnection(*c, *held, ip, adm, failure_noted);
      held->Release();
    });
    if (!started) {
      // No thread for this connection: it fails alone, like a failed accept.
      held->Release();
      c->Close();
      taskFailures.Log(common::Sprintf("⚠️  %s connection from %s dropped: %s", kind,
                                       ip.c_str(), started.error().Text().c_str()));
      if (!back_off()) break;
      continue;
    }
    backoff = std::chrono::nanoseconds(0);
  }
  wg_.Done();
}

void Server::reapFinishedTasks() {
  std::list<std::unique_ptr<Task>> finished;
  {
    std::lock_guard lk(tasksMu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock; each has already left its body.
  for (auto& t : finished) {
    if (t->thread.joinable()) t->thread.join();
  }
}

common::Status Server::spawnConnectionTask(std::function<void()> fn) {
  reapFinishedTasks();
  try {
    auto task = std::make_unique<Task>();
    Task* raw = task.get();
    std::function<void()> body = [this, raw, fn = std::move(fn)] {
      // An exception must not end the process: it ends this connection.
      try {
        fn();
      } catch (const std::exception& e) {
        common::Logf("⚠️  Connection task failed: %s", e.what());
      }
      wg_.Done();
      raw->done.store(true);
    };
    std::lock_guard lk(tasksMu_);
    tasks_.push_back(std::move(task));
    wg_.Add(1);
    // Started under the lock so that a reaper never sees the task done
    // before its thread object has been stored.
    try {
      raw->thread =
          opts_.start_thread ? opts_.start_thread(std::move(body)) : std::jthread(std::move(body));
    } catch (...) {
      wg_.Done();
      tasks_.pop_back();
      throw;
    }
  } catch (const std::exception& e) {
    // std::system_error when the system has no thread to give (EAGAIN:
    // thread or memory limits), std::bad_alloc when memory ran out.
    return common::Fail(common::Sprintf("cannot start connection task: %s", e.what()));
  }
  return {};
}

void Server::startSessionCleaner() {
  wg_.Add(1);
  cleanerCounted_ = true;
  session::Manager* mgr = sessionMgr_.get();
  cleanerTimer_ = timers_.Every(opts_.cleaner_interval, [mgr] { mgr->Cleanup(); });
}

void Server::startCanaryVerification() {
  canaryTimer_ = timers_.Every(opts_.canary_interval, [this] { verifyKeyIntegrity(); });
}

void Server::verifyKeyIntegrity() {
  if (!identity_) return;
  common::Log("🔍 Performing periodic key integrity check...");
  if (auto st = identity_->VerifyCanaries(); !st) {
    common::Logf("❌ CRITICAL: Key integrity check failed: %s", st.error().Text().c_str());
    audit_->LogSecurityEvent("KEY_CORRUPTION_DETECTED",
                             "Identity key may be corrupted: " + st.error().Text());
    return;
  }
  common::Log("✅ Key integrity check passed - canaries intact");
  audit_->LogSecurityEvent("KEY_INTEGRITY_CHECK", "Passed");
}

common::Status Server::Shutdown(common::SteadyTime deadline) {
  if (shutdown_started_.exchange(true)) return {};
  // 1-2. The canary check is stopped, and a check in progress has returned,
  // before anything it reads is released.
  common::Log("🛑 Shutting down server...");
  if (canaryTimer_ != 0) {
    timers_.Cancel(canaryTimer_);
    canaryTimer_ = 0;
  }
  common::Log("Stopping canary verification");
  // 3. Listeners: their accept loops end.
  {
    std::unique_lock lk(mu_);
    if (knockListener_) knockListener_->Close();
    if (sshListener_) sshListener_->Close();
  }
  // Knock connections already taken are still answered (or end at their
  // window); the reader counts as a task until then.
  if (knockReader_ && knockDrainCounted_) {
    knockDrainCounted_ = false;
    knockReader_->Drain([this] { wg_.Done(); });
  }
  // 4. Rate limiter clean-up.
  if (rateLimiter_) rateLimiter_->Stop();
  // 5. Knock pepper: verifications after this fail.
  if (knocker_) (void)knocker_->Close();
  // 6. Live sessions: their shells and handlers end.
  if (sessionMgr_) sessionMgr_->CloseAll();
  // 7. No browser-authentication callback server is ever started.
  // 8. Run state: the session cleaner ends, and so does the background
  // derivation after its current step (it is counted among the tasks).
  run_.request_stop();
  if (background_) background_->RequestStop();
  if (cleanerTimer_ != 0) {
    timers_.Cancel(cleanerTimer_);
    cleanerTimer_ = 0;
  }
  if (cleanerCounted_) {
    cleanerCounted_ = false;
    wg_.Done();
  }
  // 9. Counted tasks or the deadline, whichever comes first.
  if (wg_.WaitUntil(deadline)) {
    common::Log("✅ All server tasks have finished");
  } else {
    shutdown_timed_out_.store(true);
    common::Log("⚠️  Shutdown timeout reached");
  }
  // Refusals, acceptances and logins counted in the last minute are written
  // before the end.
  if (refusals_) refusals_->Flush();
  if (acceptances_) acceptances_->Flush();
  if (logins_) logins_->Flush();
  if (strangers_) strangers_->Flush();
  if (failedHandshakes_) failedHandshakes_->Flush();
  // 10. Keys and the final audit record.
  if (sessionKeys_) sessionKeys_->Clear();
  if (identity_) {
    identity_->ZeroPrivateKeys();
    audit_->LogSystemEvent("SERVER_SHUTDOWN", "Server stopped", "graceful shutdown");
  }
  return {};
}

}  // namespace server
