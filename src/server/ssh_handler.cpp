// The main-port handshake: admission, session keys, the server mode line,
// authentication, negotiation and the shell; and the knock-port handler.
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "common/gofmt.h"
#include "common/log.h"
#include "common/secret.h"
#include "common/text.h"
#include "core/identity.h"
#include "knock/knock_port.h"
#include "network/network.h"
#include "server/negotiation.h"
#include "server/server.h"
#include "server/shell_bridge.h"
#include "session/byte_counting_session.h"
#include "validation/validation.h"
#include "wisp/wisp.h"

namespace server {

namespace {

constexpr auto kNegotiationWait = std::chrono::seconds(2);

std::string AsText(const session::Bytes& b) { return std::string(b.begin(), b.end()); }

// The largest padding request whose next multiple of 16 fits in 64 bits.
constexpr int64_t kMaxRoundable = std::numeric_limits<int64_t>::max() / 16 * 16;

// A decimal integer at the start of s, after leading blanks, with an
// optional sign; trailing characters are ignored. Nothing readable or a
// value beyond 64 bits gives nullopt.
std::optional<int64_t> LeadingInteger(const std::string& s) {
  size_t i = s.find_first_not_of(" \t");
  if (i == std::string::npos) return std::nullopt;
  size_t j = i;
  if (s[j] == '+' || s[j] == '-') ++j;
  size_t digits = j;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
  if (j == digits) return std::nullopt;
  errno = 0;
  long long v = std::strtoll(s.c_str() + i, nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Why this connection lost its place (connection_limits.h).
void LogLostPlace(const std::string& ip, int user_index, const ConnectionLimits::Ended& ended) {
  switch (ended.why) {
    case ConnectionLimits::Ending::kNone:
      return;
    case ConnectionLimits::Ending::kTaken:
      common::Logf(
          "❌ SSH connection from %s closed: its credentials had not authenticated, and a newer "
          "connection took its place",
          ip.c_str());
      return;
    case ConnectionLimits::Ending::kOutshared:
      common::Logf(
          "❌ SSH connection from %s closed: every place was taken, user index %d held the most "
          "of them (%zu), and a newer connection of a user index that held fewer took its place",
          ip.c_str(), user_index, ended.places);
      return;
    case ConnectionLimits::Ending::kNoPlace:
      common::Logf(
          "❌ SSH connection from %s closed: its credentials authenticated, but every place was "
          "taken and no user index held two more places than user index %d",
          ip.c_str(), user_index);
      return;
  }
}

}  // namespace

std::string ChooseProtocolMode(std::string_view request, const std::string& configured) {
  if (!request.starts_with("PROTOCOL:")) return configured;
  const std::string rest(request.substr(9));
  if (rest.find("PQ-ONLY") != std::string::npos || rest.find("pq-only") != std::string::npos) {
    common::Log("[NEGOTIATE] Client requested PQ-ONLY mode");
    return "NIRV/2.0-PQ-ONLY";
  }
  if (rest.find("PQ-HYBRID") != std::string::npos || rest.find("hybrid") != std::string::npos) {
    common::Log("[NEGOTIATE] Client requested HYBRID mode");
    return "NIRV/2.0-PQ-HYBRID";
  }
  common::Logf("[NEGOTIATE] Unknown mode %s, using default", rest.c_str());
  return configured;
}

int64_t ChoosePaddingSize(std::string_view request, int64_t configured) {
  if (!request.starts_with("PADDING:")) return configured;
  const std::string rest(request.substr(8));
  if (rest == "0" || rest == "LEGACY") {
    common::Log("[NEGOTIATE] Using LEGACY mode (no padding)");
    return 0;
  }
  int64_t size = configured;
  if (auto n = LeadingInteger(rest)) size = *n;
  // Every size the next multiple of 16 can hold is rounded (and logged),
  // also one the stream layer will then refuse.
  if (size > 0 && size % 16 != 0 && size <= kMaxRoundable) {
    const int64_t rounded = (size / 16 + 1) * 16;
    common::Logf("[NEGOTIATE] Padding size %" PRId64 " rounded to %" PRId64
                 " for encryption alignment",
                 size, rounded);
    size = rounded;
  }
  // Sizes the stream layer cannot serve keep the configured one.
  if (!session::IsValidPaddingSize(size)) {
    common::Logf("[NEGOTIATE] Padding size %" PRId64
                 " out of range, using configured size %" PRId64,
                 size, configured);
    size = configured;
  }
  common::Logf("[NEGOTIATE] Using padding size: %" PRId64, size);
  return size;
}

void Server::handleKnockConnection(common::Conn& conn, knock::KnockRequest& request) {
  // The user's session keys are ready before the reply: the client's
  // connection follows it at once and can then be checked on arrival.
  knock::FinishKnock(conn, request, *knocker_, *admissions_, audit_, refusals_.get(),
                     acceptances_.get(), [this](int user_index) {
                       if (auto keys = deriveSessionKeys(user_index); !keys) {
                         common::Logf("❌ Failed to derive session keys: %s",
                                      keys.error().Text().c_str());
                       }
                     });
}

common::Result<core::SessionKeys> Server::deriveSessionKeys(int user_index) {
  if (!hasMnemonic_) return common::Fail("server mnemonic not available");
  return sessionKeys_->Get(user_index, run_.get_token());
}

common::Result<core::SessionKeys> Server::runSessionKeyDerivation(int user_index, bool background) {
  // Each derivation holds 64 MiB: at most one per core runs, the rest wait
  // (giving up when the server stops); the background's wait for requests.
  if (!hasMnemonic_) return common::Fail("server mnemonic not available");
  const bool slot =
      background ? slots_->AcquireBackground(run_.get_token()) : slots_->Acquire(run_.get_token());
  if (!slot) return common::Fail("server is shutting down");
  if (!background) common::Logf("🔐 Deriving session keys for user index %d", user_index);
  auto keys = core::DeriveSessionKeys(mnemonicWords_, static_cast<int>(serverIndex_), user_index);
  slots_->Release();
  if (!keys) return common::Fail(keys.error());
  if (!background) common::Logf("[KEYS] Derived session keys for user index %d", user_index);
  return keys;
}

bool Server::credentialsAuthenticate(int user_index, std::span<const uint8_t> record) {
  auto keys = sessionKeys_->Kept(user_index);
  return keys.has_value() && session::ClientRecordOpens(keys->client_to_server.span(), record);
}

common::Result<std::string> Server::deriveUsernameFromIndex(int user_index) {
  if (!hasMnemonic_) return common::Fail("server mnemonic not available");
  return core::DeriveUsernameFromIndex(mnemonicWords_, user_index);
}

void Server::reportStrangers(const common::BudgetCount& c) {
  common::Log(common::SummaryLine(c, "unauthenticated SSH connections",
                                  "SSH connections whose address could not be read in "
                                  "the last minute (closed, not logged one by one)"));
}

void Server::reportFailedHandshakes(const common::BudgetCount& c) {
  common::Log(common::SummaryLine(c, "failed SSH handshakes",
                                  "failed SSH handshakes from connections whose address could not "
                                  "be read in the last minute"));
  std::string audit_ip = "unknown";
  if (c.group == common::BudgetGroup::kAddress || c.group == common::BudgetGroup::kNetwork) {
    audit_ip = c.who;
  } else if (c.group == common::BudgetGroup::kOthers) {
    audit_ip.clear();
  }
  audit_->LogAuthAttempt(audit_ip, "unknown", false,
                         common::Sprintf("failures_counted (%zu more)", c.counted));
}

bool Server::admitSSHConnection(common::Conn& conn, const std::string& ip, knock::Admission& adm,
                                bool& failure_noted) {
  // Client address, as accept4 gave it: a peer that has reset since still
  // has one. Without one nothing can be admitted; it is counted.
  if (ip.empty()) {
    strangers_->NoteUnknown();
    conn.Close();
    return false;
  }
  // Connections without an admission are what a stranger can repeat at
  // will: closed here, without a task, and beyond the first few per address
  // and minute counted, not logged.
  adm = admissions_->getUserDataForIP(ip);
  if (adm.user_index == 0) {
    if (strangers_->Note(ip)) {
      common::Logf("✅ SSH connection accepted from %s", ip.c_str());
      common::Logf("❌ No user data found for %s - knock may have expired", ip.c_str());
    }
    conn.Close();
    return false;
  }
  // Closed (or reset) by its peer before it was taken, without a byte: a
  // flood of connect-and-close from an admitted address then costs a
  // system call each, not a task, and a backlog of them drains at once.
  uint8_t first;
  if (auto n = conn.PeekAvailable(std::span<uint8_t>(&first, 1)); !n) {
    failure_noted = true;
    if (!failedHandshakes_->Note(ip)) {
      conn.Close();
      return false;
    }
  }
  return true;
}

void Server::handleSSHConnection(common::Conn& conn, ConnectionLimits::Slot& slot,
                                 const std::string& ip, const knock::Admission& adm,
                                 bool failure_noted) {
  // Until the client has authenticated, what its connection logs and audits
  // is held: anyone who shares an admitted address (a NAT, say) can repeat
  // failed attempts at will, so those are written within the address's
  // budget only, and counted beyond it. Every other ending writes what was
  // held.
  std::optional<common::LogHold> held(std::in_place);
  AuthFailure failure;
  auto settle = [&](bool failed_by_peer) {
    if (!held) return;
    const bool write = !failed_by_peer || failure_noted || failedHandshakes_->Note(ip);
    if (write) held->Release();
    held.reset();
    if (write && !failure.reason.empty()) {
      audit_->LogAuthAttempt(ip, failure.username, false, failure.reason);
    }
  };
  struct SettleOnExit {
    decltype(settle)& run;
    ~SettleOnExit() { run(false); }
  } settle_on_exit{settle};
  common::Logf("✅ SSH connection accepted from %s", ip.c_str());

  // 3. Session keys: the same on every connection of the user, so derived
  // once and kept (normally before the knock's reply already).
  auto keys = deriveSessionKeys(adm.user_index);
  if (!keys) {
    common::Logf("❌ Failed to derive session keys: %s", keys.error().Text().c_str());
    conn.Close();
    return;
  }

  // 4. Encrypted session.
  auto created = session::NewWithKeys(conn, keys->client_to_server.span(),
                                      keys->server_to_client.span(), 0, settings_);
  keys->client_to_server.Clear();
  keys->server_to_client.Clear();
  if (!created) {
    common::Logf("❌ Failed to create encrypted session: %s", created.error().Text().c_str());
    conn.Close();
    return;
  }
  std::shared_ptr<session::EncryptedSession> s = std::move(*created);

  // 5. Registration; the registry refuses (and closes) once shutdown began.
  const bool registered = sessionMgr_->Add(ip, s);
  bool left = false;
  auto leave = [&] {
    if (std::exchange(left, true)) return;
    if (registered) sessionMgr_->Remove(ip, s.get());
    s->Close();
    conn.Close();
  };
  // However the handler ends, an exception included, the session leaves the
  // registry before its connection can go away.
  struct LeaveOnExit {
    decltype(leave)& run;
    ~LeaveOnExit() { run(); }
  } leave_on_exit{leave};
  if (!registered) {
    leave();
    return;
  }

  // 6. Server mode line, in plain text.
  const std::string mode_line = "SERVER_MODE:" + settings_->encryption.protocol_version + "\n";
  common::Logf("📤 Sending server mode: %s", mode_line.substr(0, mode_line.size() - 1).c_str());
  if (auto st = conn.Write(mode_line); !st) {
    if (slot.Evicted()) {
      LogLostPlace(ip, adm.user_index, slot.Why());
    } else {
      common::Logf("❌ Failed to send mode: %s", st.error().Text().c_str());
    }
    settle(true);
    leave();
    return;
  }

  // 7. Authentication, within the window. Until its first record (the user
  // name) authenticates, a newcomer may take this connection's place;
  // nothing is read before that is checked, so the newcomer's look sees
  // what this connection has sent.
  conn.SetReadTimeout(opts_.authentication_window);
  auto arrived = AwaitUserRecord(conn);
  // A first record that authenticates keeps the place from here on; one
  // that does not is read and refused below, unless a newcomer has taken
  // the place first.
  const bool kept = arrived && *arrived && slot.KeepIfAuthentic();
  if (!arrived || (!kept && slot.Evicted())) {
    const ConnectionLimits::Ended ended = slot.Why();
    if (ended.why != ConnectionLimits::Ending::kNone) {
      LogLostPlace(ip, adm.user_index, ended);
    } else {
      common::Logf("❌ Authentication failed for %s: %s", ip.c_str(),
                   arrived.error().Text().c_str());
    }
    failure = AuthFailure{
        "unknown",
        ended.why == ConnectionLimits::Ending::kNoPlace ? "listener_full" : "username_read_failed",
        true};
    settle(true);
    leave();
    return;
  }
  common::Logf("🔐 Authenticating user for %s", ip.c_str());
  bool logged = true;
  auto user = authenticateUser(*s, conn, ip, adm.user_index, failure, logged);
  if (!user) {
    common::Logf("❌ Authentication failed for %s: %s", ip.c_str(), user.error().Text().c_str());
    settle(failure.by_peer);
    leave();
    return;
  }
  conn.ClearReadDeadline();
  // Its admission has done its job: a burst of knocks of the index replaces
  // it before one still waiting for its connection.
  admissions_->MarkUsed(ip, adm.user_index);
  // A login beyond its user index's share of the minute is only counted:
  // the lines held so far are dropped, and so is everything its connection
  // logs from here on, on this thread and on the threads its shell starts
  // (login_log.h).
  std::optional<common::LogSilence> counted;
  if (logged) {
    settle(false);
  } else {
    held.reset();
    counted.emplace();
  }

  // An authenticated connection no longer counts against its address: the
  // per-address cap bounds what unauthenticated ones can hold. One that
  // lost its place meanwhile ends here.
  if (!slot.ReleaseAddress()) {
    LogLostPlace(ip, adm.user_index, slot.Why());
    leave();
    return;
  }

  // 8. Negotiation.
  common::Logf("✅ User %s authenticated successfully", user->c_str());
  common::Logf("📋 Negotiating protocol for %s", ip.c_str());
  negotiateProtocol(*s, conn);

  // 9. Shell.
  common::Logf("🚀 Starting %s shell for %s", adm.shell.c_str(), user->c_str());
  startShell(s, conn, *user, ip, adm.shell, logged);
  // A newcomer may have taken its place (the shell ended when its
  // connection was shut down).
  LogLostPlace(ip, adm.user_index, slot.Why());

  // 10. Clean-up.
  leave();
}

common::Result<std::string> Server::authenticateUser(session::EncryptedSession& s,
                                                     common::Conn& conn, const std::string& ip,
                                                     int user_index, AuthFailure& failure,
                                                     bool& logged) {
  common::Logf("[AUTH] Reading username from %s", ip.c_str());
  auto rec1 = s.ReadEncrypted(conn);
  if (!rec1) {
    failure = AuthFailure{"unknown", "username_read_failed", true};
    return common::FailWrap("failed to read username", rec1.error());
  }
  std::string username(common::TrimUnicodeSpace(AsText(*rec1)));
  // The name reaches file paths, the home directory and the shells: it must
  // be a valid user name before anything uses it.
  if (auto st = validation::ValidateUsername(username); !st) {
    common::Logf("[AUTH] Invalid username %s from %s: %s", common::Quote(username).c_str(),
                 ip.c_str(), st.error().Text().c_str());
    failure = AuthFailure{username, "invalid_username", true};
    // The validator's own texts mostly begin with "invalid username: ".
    if (st.error().Text().starts_with("invalid username")) return common::Fail(st.error());
    return common::FailWrap("invalid username", st.error());
  }
  common::Logf("[AUTH] Received username: %s", username.c_str());

  auto rec2 = s.ReadEncrypted(conn);
  if (!rec2) {
    failure = AuthFailure{username, "password_read_failed", true};
    return common::FailWrap("failed to read password", rec2.error());
  }
  common::SecureWipe(rec2->data(), rec2->size());

  auto expected = deriveUsernameFromIndex(user_index);
  if (!expected) {
    common::Logf("[AUTH] Failed to derive expected username: %s", expected.error().Text().c_str());
    failure = AuthFailure{username, "derivation_failed", false};
    return common::FailWrap("failed to derive username", expected.error());
  }
  common::Logf("[AUTH] Expected username: %s", expected->c_str());
  if (username != *expected) {
    common::Logf("[AUTH] Username mismatch: got %s, expected %s", username.c_str(),
                 expected->c_str());
    common::Log("[AUTH] Allowing due to knock verification");
  }

  common::Logf("[AUTH] Sending authentication success to %s", ip.c_str());
  (void)s.WriteEncrypted(conn, std::string_view("Authentication successful!\n"));
  // A replayed login authenticates like the user's own: beyond the index's
  // share of the minute it is counted, not written.
  logged = logins_->Note(user_index);
  if (logged) audit_->LogAuthAttempt(ip, username, true, "success");
  common::Logf("✅ User %s authenticated from %s (via knock)", username.c_str(), ip.c_str());
  return username;
}

void Server::negotiateProtocol(session::EncryptedSession& s, common::Conn& conn) {
  auto read_request = [&]() -> std::optional<std::string> {
    conn.SetReadTimeout(kNegotiationWait);
    auto rec = s.ReadEncrypted(conn);
    conn.ClearReadDeadline();
    if (!rec) return std::nullopt;
    return std::string(common::TrimUnicodeSpace(AsText(*rec)));
  };

  // 1. Profile.
  std::string mode = settings_->encryption.protocol_version;
  if (auto req = read_request()) {
    common::Logf("[NEGOTIATE] Received protocol request: %s", req->c_str());
    mode = ChooseProtocolMode(*req, mode);
  }
  s.SetProtocolMode(mode);

  // 2. Padding.
  const int64_t configured = settings_->encryption.padding_size_bytes;
  int64_t size = configured;
  if (auto req = read_request()) {
    common::Logf("[NEGOTIATE] Received padding request: %s", req->c_str());
    size = ChoosePaddingSize(*req, configured);
  }
  s.SetPaddingSize(size);

  // 3. Reply.
  const std::string reply = common::Sprintf(
      "PROTOCOL_ACCEPTED:%s\nPADDING_ACCEPTED:%" PRId64 "\nREADY_FOR_SHELL\n", mode.c_str(), size);
  // Quoted, so that the reply's three lines stay on one log line.
  common::Logf("[NEGOTIATE] Sending response: %s",
               common::Quote(common::TrimUnicodeSpace(reply)).c_str());
  (void)s.WriteEncrypted(conn, std::string_view(reply));
  common::Logf("📋 Negotiated: protocol=%s, padding=%" PRId64, mode.c_str(), size);
}

void Server::startShell(const std::shared_ptr<session::EncryptedSession>& s, common::Conn& conn,
                        const std::string& username, const std::string& ip,
                        const std::string& shell, bool audited) {
  // 1. Session id and start record.
  const auto start_wall = clock_.SystemNow();
  const int64_t start_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(start_wall.time_since_epoch()).count();
  const std::string session_id = common::Sprintf("%" PRIx64, static_cast<uint64_t>(start_ns));
  if (audited) {
    audit_->SetSessionID(session_id);
    audit_->LogSessionStart(ip, username, session_id);
  }

  // 2-3. Counters and the wrapper.
  const auto start = std::chrono::steady_clock::now();
  std::atomic<uint64_t> bytes_in{0};
  std::atomic<uint64_t> bytes_out{0};
  if (settings_->debug) {
    common::Logf("[DEBUG] Session mode before counting: %s", s->GetProtocolMode().c_str());
  }
  auto counted = session::NewByteCountingSession(s, bytes_in, bytes_out);

  // 4. Idle time-out.
  const auto idle = std::chrono::minutes(settings_->server.idle_timeout_minutes);

  // Why the shell did not run, for the end record; each cause has been
  // logged in one line naming the user. A thread or memory that a shell
  // cannot get ends its session like a lost client: the end record is still
  // written, and so is one for a shell that could not be created.
  std::string shell_error;
  try {
    if (shell == "bash") {
      // 5. The bash bridge (it logs its own start failures).
      if (auto st = RunBashBridge(conn, *counted, username, ip, idle, counted->GetProtocolMode(),
                                  *settings_);
          !st) {
        shell_error = st.error().Text();
      }
    } else {
      // 6. The embedded shell.
      auto wisp_shell = wisp::NewWispShell(conn, *counted, username, idle, *settings_);
      if (!wisp_shell) {
        shell_error = wisp_shell.error().Text();
        common::Logf("❌ Failed to create WISP shell for user %s (%s): %s", username.c_str(),
                     ip.c_str(), shell_error.c_str());
      } else {
        (*wisp_shell)->Run();
      }
    }
  } catch (const std::exception& e) {
    shell_error = e.what();
    common::Logf("❌ %s shell session for %s failed: %s", shell.c_str(), username.c_str(), e.what());
  }

  // 7. End record.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!audited) return;
  audit_->LogSessionEnd(ip, username, session_id,
                        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
                        bytes_in.load(), bytes_out.load(), shell_error);
}

}  // namespace server
