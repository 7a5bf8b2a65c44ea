// Creation of a shell, the session loop with its idle time-out, the welcome
// screen and the background threads.
#include <cxxabi.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <typeinfo>

#include "common/files.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "network/network.h"
#include "wisp/hooks.h"
#include "wisp/internal.h"
#include "wisp/wisp.h"

// The POSIX process environment, read when no environment is supplied in the options.
extern char** environ;

namespace wisp {

namespace {

// Largest number of bytes taken from the session in one read, used by both the session loop and
// flushInput.
constexpr size_t kReadBufferSize = 4096;
// Keystrokes closer together than this count as typing, and the clock skips its redraw while they
// last.
constexpr auto kTypingWindow = std::chrono::milliseconds(200);
// The live clock's first period begins this long after the first prompt.
constexpr auto kClockStartDelay = std::chrono::milliseconds(50);
// Used whenever the given idle time-out is zero or negative.
constexpr auto kDefaultIdleTimeout = std::chrono::minutes(15);

// __cxa_demangle returns malloc'd memory, which is freed here. On any failure, the raw type name
// is returned.
std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string s(out);
  std::free(out);
  return s;
}

// A user name becomes part of the history file's name, so it must stay one
// path element.
bool usableAsFileNamePart(std::string_view name) {
  // Rejects "." and "..", empty names, slashes and control characters. For example, "../x" fails,
  // so the history file always stays inside the history directory.
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Raw steady-clock ticks, stored in the atomic lastTypingTime. typingNow converts them back with
// steady_clock::duration, so both sides must use this clock.
int64_t steadyTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

// The help configuration path is set before the name check. The shell is created only after the
// name passes and the history directory exists, created with mode 0700 if needed.
common::Result<std::unique_ptr<WispShell>> NewWispShell(common::Conn& conn, StreamSession& session,
                                                        std::string username,
                                                        std::chrono::nanoseconds idleTimeout,
                                                        const settings::Settings& settings,
                                                        Options opts) {
  SetHelpConfigPath(settings.wisp.help_file);

  if (!usableAsFileNamePart(username)) {
    return common::Fail("invalid user name for the embedded shell", common::ErrorCode::kInvalid);
  }
  if (auto st = common::MkdirAll(settings.wisp.history_dir, 0700); !st) {
    return common::Fail("failed to create history directory: " + st.error().Text());
  }
  std::unique_ptr<WispShell> sh(
      new WispShell(conn, session, std::move(username), idleTimeout, settings, std::move(opts)));
  return sh;
}

// A non-positive idle time-out falls back to kDefaultIdleTimeout.
WispShell::WispShell(common::Conn& c, StreamSession& s, std::string user,
                     std::chrono::nanoseconds idle, const settings::Settings& st, Options opts)
    : conn(c),
      session(s),
      username(std::move(user)),
      lastTabTime(std::chrono::steady_clock::now()),
      idleTimeout(idle > std::chrono::nanoseconds::zero() ? idle : kDefaultIdleTimeout),
      settings(st),
      opts_(std::move(opts)) {
  // For user "alice", this is "<history_dir>/.wisp_history_alice".
  historyFile = JoinPath(settings.wisp.history_dir, ".wisp_history_" + username);
  historyMode_ = HistoryFileMode(settings.wisp.history_permissions);

  if (settings.debug) {
    common::Logf("[DEBUG WISP] Session type: %s", demangle(typeid(session).name()).c_str());
  }
  // The mode reported by the session wins; the configured protocol version is used only when the
  // session has none.
  if (auto mode = session.ProtocolMode(); mode.has_value()) {
    protocolMode = *mode;
    if (settings.debug) {
      common::Logf("[DEBUG WISP] Got protocol mode from counting session: %s",
                   protocolMode.c_str());
    }
  } else {
    protocolMode = settings.encryption.protocol_version;
    if (settings.debug) {
      common::Logf("[DEBUG WISP] Could not get mode from session, using settings: %s",
                   protocolMode.c_str());
    }
  }

  // The session's variables start from the daemon's environment, without
  // the key-service token, which no session or child may see.
  std::vector<std::string> base;
  // Injected environment entries replace the process environment entirely.
  if (opts_.environ) {
    base = *opts_.environ;
  } else {
    for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) base.emplace_back(*e);
  }
  for (const std::string& entry : base) {
    // Entries without '=' are skipped, and the value is everything after the first '=' ("A=b=c"
    // gives A = "b=c"). A later duplicate name overwrites an earlier one.
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    if (name == "ZRK41_TOKEN") continue;
    env[name] = entry.substr(eq + 1);
  }
  // These three are set after the inherited entries, so they always override them.
  env["USER"] = username;
  env["QUANTUM_RESISTANT"] = "true";
  env["NIRV_PROTOCOL_MODE"] = protocolMode;

  // home_ may stay empty; loadTheme then resolves the theme file against cwd_.
  if (opts_.home) {
    home_ = *opts_.home;
  } else if (const char* h = std::getenv("HOME"); h != nullptr) {
    home_ = h;
  }
  if (opts_.cwd) {
    cwd_ = *opts_.cwd;
  } else {
    // If getcwd fails, cwd_ stays empty and any inherited PWD is kept unchanged.
    std::array<char, 4096> buf{};
    if (::getcwd(buf.data(), buf.size()) != nullptr) cwd_ = buf.data();
  }
  // PWD names the session's directory, as pwd shows it, whatever the
  // daemon inherited; cd keeps it (and OLDPWD) up to date.
  if (!cwd_.empty()) env["PWD"] = cwd_;

  searchPrompt = "(reverse-i-search)`': ";
  bool keepHistory = false;
  {
    // History and theme are loaded under mu_. A history writer is created only when loadHistory
    // reports that history is kept.
    std::lock_guard lk(mu_);
    keepHistory = loadHistory();
    loadTheme();
  }
  if (keepHistory) historyWriter_ = std::make_unique<HistoryWriter>(historyFile, historyMode_);
}

// The clock thread uses this object, so it is joined first. The history writer is then stopped.
WispShell::~WispShell() {
  stopLivePromptTicker();
  if (historyWriter_) historyWriter_->Stop();
}

// Tests can replace the wall clock through opts_.now; everything time-related in the prompt goes
// through here.
std::chrono::system_clock::time_point WispShell::now() const {
  return opts_.now ? opts_.now() : std::chrono::system_clock::now();
}

// The configured interval in seconds, passed through Ticker::Clamp.
std::chrono::nanoseconds WispShell::liveClockPeriod() const {
  return Ticker::Clamp(std::chrono::seconds(settings.wisp.live_clock_interval_seconds));
}

void WispShell::write(std::string_view s) {
  // A failed write (there is no write deadline) means the connection is
  // broken; the session loop ends at its next byte.
  if (!session.WriteStream(
          conn, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()))) {
    clientLost.store(true);
  }
}

// Writes the prompt as returned by getPrompt, possibly from its cache.
void WispShell::writePrompt() { write(getPrompt()); }

// Clearing the prompt cache forces the next prompt to recompute the path, branch and time.
void WispShell::resetEditor(bool clear_prompt_cache) {
  lineBuffer.clear();
  cursorPos = 0;
  currentLine.clear();
  historyIndex = -1;
  escapeState = 0;
  escapeSequence.clear();
  if (clear_prompt_cache) cachedPrompt.clear();
}

// No-delay sends each echoed keystroke at once. Keepalive uses the configured seconds, or 30 when
// that is zero or less.
void WispShell::Run() {
  (void)conn.SetNoDelay(true);
  int64_t keepalive = settings.server.tcp_keepalive_seconds;
  (void)conn.SetKeepAlive(true, std::chrono::seconds(keepalive > 0 ? keepalive : 30));

  {
    std::lock_guard lk(mu_);
    showWelcome();
  }
  {
    std::lock_guard lk(mu_);
    writePrompt();
  }
  // The clock waits on its own thread; the first command is read at once.
  if (!opts_.no_background) startLivePromptTicker();

  bool warned = false;
  // An explicit option overrides the configured warning period.
  std::chrono::nanoseconds warning =
      opts_.warning_period.value_or(std::chrono::seconds(settings.timeouts.warning_period_seconds));
  // A period of 0 (or less) ends the session as soon as the warning is out.
  if (warning < std::chrono::nanoseconds::zero()) warning = std::chrono::nanoseconds::zero();

  std::array<uint8_t, kReadBufferSize> buf{};
  while (!shouldExit.load()) {
    if (clientLost.load()) {
      common::Logf("[INFO] Client disconnected for user %s", username.c_str());
      break;
    }
    // Reads wait for the idle time-out normally, and only for the warning period once a warning
    // has been shown. The deadline is cleared after each read so later reads do not inherit it.
    conn.SetReadTimeout(warned ? warning : idleTimeout);
    auto r = session.ReadStream(conn, buf);
    conn.ClearReadDeadline();
    if (r) {
      std::lock_guard lk(mu_);
      // Any input after a warning clears it, redraws a fresh prompt and then processes the same
      // bytes, so the keystroke that resumed the session is not lost.
      if (warned) {
        warned = false;
        write("\r\n");
        write("\r\n✅ Session resumed\r\n");
        write("\r\n");
        resetEditor(true);
        writePrompt();
      }
      processChunk(std::span<const uint8_t>(buf.data(), *r));
      continue;
    }
    const common::Error& err = r.error();
    const network::ReadFailure failure = network::ClassifyReadError(err);
    // The first time-out only warns; a second one, during the warning period, ends the session.
    if (failure == network::ReadFailure::kTimeout) {
      std::lock_guard lk(mu_);
      if (warned) {
        handleTimeoutTermination();
        break;
      }
      handleTimeoutWarning(warned);
      continue;
    }
    if (failure == network::ReadFailure::kDisconnected) {
      common::Logf("[INFO] Client disconnected for user %s", username.c_str());
      break;
    }
    // A broken stream fails the same way at every later read: the session
    // ends as if the client had gone.
    common::Logf("[ERROR] Read error for user %s: %s", username.c_str(), err.Text().c_str());
    break;
  }

  // Shutdown order: stop the clock, copy the history under mu_, stop the background writer, then
  // write the copy synchronously so the final history is saved.
  stopLivePromptTicker();
  std::vector<std::string> snapshot;
  {
    std::lock_guard lk(mu_);
    snapshot = history;
  }
  if (historyWriter_) {
    historyWriter_->Stop();
    historyWriter_->WriteNow(snapshot);
  }
  common::Logf("[INFO] WISP session ended for user %s", username.c_str());
}

void WispShell::showWelcome() {
  if (settings.debug) common::Logf("🔍 BANNER MODE VALUE: '%s'", protocolMode.c_str());
  // Clears the screen and moves the cursor home before the greeting.
  std::string out = "\033[2J\033[H";
  out += "Authentication successful!\r\n";
  out += common::Sprintf("Welcome to WISP Shell, %s!\r\n\r\n", username.c_str());
  auto banner = WispBanner(protocolMode, username);
  if (banner) {
    out += *banner + "\r\n";
  } else {
    common::Logf("Warning: Failed to get WISP banner for mode %s: %s", protocolMode.c_str(),
                 banner.error().Text().c_str());
    // If no banner is available, a fixed line chosen by the protocol mode is shown instead.
    if (protocolMode == "NIRV/2.0-PQ-ONLY") {
      out += "Korvane — Post-Quantum Cryptography (PQ-ONLY mode)\r\n";
    } else {
      out += "Korvane — Hybrid Post-Quantum Cryptography\r\n";
    }
    out += "\r\n";
  }
  out += common::Sprintf("\r\n\r\nWelcome, %s! You are now in the embedded WISP shell.\r\n\r\n",
                         username.c_str());
  write(out);
}

// A stored value of 0 means no keystroke has been recorded, so the window does not apply.
bool WispShell::typingNow() const {
  const int64_t last = lastTypingTime.load();
  const auto since = std::chrono::steady_clock::duration(steadyTicks() - last);
  return last != 0 && since < kTypingWindow;
}

// lastTimeValue is cleared so the first tick always draws the clock. The thread holds a raw
// pointer to the ticker, which stays valid because stopLivePromptTicker joins the thread before
// promptTicker goes away.
void WispShell::startLivePromptTicker() {
  {
    std::lock_guard lk(mu_);
    // The first period is fixed; the configured one applies from the first
    // reset on.
    promptTicker = std::make_unique<Ticker>(std::chrono::seconds(1),
                                            opts_.clock_start_delay.value_or(kClockStartDelay));
    lastTimeValue.clear();
  }
  Ticker* ticker = promptTicker.get();
  clockTask_ = std::jthread(common::CarryLogSilence([this, ticker](std::stop_token st) {
    while (ticker->Wait(st)) {
      // Never wait for the editor: a tick that finds it busy is skipped.
      std::unique_lock lk(mu_, std::try_to_lock);
      // Using try_to_lock means a tick never blocks input handling; a missed redraw happens on a
      // later tick.
      if (!lk.owns_lock()) continue;
      try {
        updateTimeInPrompt();
      } catch (const std::exception& e) {
        common::Logf("[TICKER] Recovered from panic: %s", e.what());
        // An exception ends the clock thread for the rest of the session, after logging it.
        return;
      }
    }
  }));
}

// Stopping the ticker and requesting a stop both wake a pending Wait, so join returns promptly.
void WispShell::stopLivePromptTicker() {
  if (clockTask_.joinable()) {
    if (promptTicker) promptTicker->Stop();
    clockTask_.request_stop();
    clockTask_.join();
  }
}

void WispShell::handleTimeoutWarning(bool& warned) {
  // For example, 900 seconds shows "15m" and 90 seconds shows "1m 30s".
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(idleTimeout).count();
  int64_t m = secs / 60, s = secs % 60;
  std::string t =
      s > 0 ? common::Sprintf("%lldm %llds", static_cast<long long>(m), static_cast<long long>(s))
            : common::Sprintf("%lldm", static_cast<long long>(m));
  common::Logf("[TIMEOUT] %s idle timeout triggered for user %s", t.c_str(), username.c_str());
  // Configured warning text, when present, replaces the default message.
  std::string msg = settings::TimeoutWarningText(settings);
  if (msg.empty()) {
    msg = common::Sprintf(
        "⚠️  Session idle for %s. Session will terminate in %lld seconds if no activity.",
        t.c_str(), static_cast<long long>(settings.timeouts.warning_period_seconds));
  }
  write("\r\n");
  write(msg);
  write("\r\n");
  resetEditor(true);
  writePrompt();
  warned = true;
}

// Setting shouldExit also stops the ticker's redraws and ends the session loop.
void WispShell::handleTimeoutTermination() {
  std::string d = common::FormatDuration(idleTimeout);
  long long w = static_cast<long long>(settings.timeouts.warning_period_seconds);
  common::Logf("[TIMEOUT] Session terminated for user %s after %s + %llds inactivity",
               username.c_str(), d.c_str(), w);
  std::string msg = settings.ui.session_terminated;
  if (msg.empty()) {
    msg = common::Sprintf(
        "❌ Session terminated due to inactivity (%s idle timeout + %lld second grace period)",
        d.c_str(), w);
  }
  write("\r\n" + msg + "\r\n");
  shouldExit.store(true);
}

void WispShell::flushInput() {
  std::array<uint8_t, kReadBufferSize> buf{};
  // Reads with a 10 ms deadline until a read fails or returns nothing, discarding typed-ahead
  // input. It then resets local escape parsing so no half-read sequence survives.
  conn.SetReadTimeout(std::chrono::milliseconds(10));
  while (true) {
    auto r = session.ReadStream(conn, buf);
    if (!r || *r == 0) break;
  }
  conn.ClearReadDeadline();
  inputBuffer.clear();
  escapeSequence.clear();
  escapeState = 0;
}

}  // namespace wisp
