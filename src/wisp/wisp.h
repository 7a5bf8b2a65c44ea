// The embedded WISP shell: one WispShell serves one authenticated main-port
// session. It does its own echoing and line editing over the session's stream
// interface, keeps a per-user history file, draws a themed prompt with a live
// clock, runs a small set of builtins and hands everything else to the
// external-command runner.
//
// Ownership and threads: the connection's handler task creates the shell with
// NewWispShell and calls Run(), which returns when the session has ended; the
// caller then closes the session. The shell owns two threads (live clock,
// history writer) and joins them before Run() returns
// (and again, harmlessly, in its destructor). One mutex guards all editor and
// screen state; the clock thread only draws when it can take that mutex
// without waiting, so it never lands in the middle of a redraw or a command's
// output. Every byte goes out through the session's serialised WriteStream.
//
// Isolation: cd, export and unset change only this session's working
// directory and variables. The daemon's own working directory and environment
// are never changed; every path the shell resolves and every child it starts
// uses the session's state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/conn.h"
#include "common/error.h"
#include "session/stream.h"
#include "settings/settings.h"

namespace common {
struct SpawnOptions;
}

namespace wisp {

using StreamSession = session::StreamSession;

namespace testing {
class ShellPeer;
}

// ---- Themes ---------------------------------------------------------------

struct Segment {
  std::string type;
  std::string style;
  std::string foreground;
  std::string background;
  std::string template_;
  std::string powerline_symbol;                   // omitted from JSON when empty
  std::map<std::string, std::string> properties;  // omitted from JSON when empty
};

struct Block {
  std::string type;
  std::string style;
  std::vector<Segment> segments;
  std::string alignment;  // omitted from JSON when empty
};

struct Theme {
  std::vector<Block> blocks;
};

// The theme used when no theme file is readable.
Theme BuiltinTheme();
// Parses a theme file. Control characters are stripped from every text so a
// theme file cannot smuggle escape sequences onto the client's terminal.
common::Result<Theme> ParseTheme(std::string_view json_text);
// The theme file form: two-space indented JSON, no final line feed.
std::string MarshalTheme(const Theme& theme);

// Removes ANSI escape sequences (ESC up to the next ASCII letter).
std::string stripANSI(std::string_view s);

// ---- Command-line helpers ---------------------------------------------------

// Splits a line into words; single and double quotes group, no escapes.
std::vector<std::string> parseArgs(std::string_view line);
// Checks a variable name and value for export/unset.
common::Status validateEnvVar(std::string_view name, std::string_view value);
bool isShellBlocked(std::string_view name);
bool isInteractiveCommand(std::string_view name);
bool isNoPromptCommand(std::string_view name);
// wisp.history_permissions as a file mode; anything that is not an octal
// number of at most 32 bits gives 0600.
mode_t HistoryFileMode(std::string_view text);

// ---- The shell --------------------------------------------------------------

// Knobs that tests use to avoid real waits and real home directories. The
// daemon passes the defaults.
struct Options {
  // Wall clock for the prompt's time segment and the live clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // Monotonic clock that times Tab bursts; tests step it instead of sleeping.
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  // Overrides timeouts.warning_period_seconds (tests use milliseconds).
  std::optional<std::chrono::nanoseconds> warning_period;
  // Overrides the daemon's HOME for "~", cd without an argument and themes.
  std::optional<std::string> home;
  // Overrides the daemon's working directory as the session's first cwd.
  std::optional<std::string> cwd;
  // Overrides the daemon's environment as the session's starting variables.
  std::optional<std::vector<std::string>> environ;
  // Disables the background threads (clock); tests that drive the editor
  // directly use this to keep the screen deterministic.
  bool no_background = false;
  // Overrides the wait before the live clock's first period begins.
  std::optional<std::chrono::nanoseconds> clock_start_delay;
};

class Ticker;
class HistoryWriter;

class WispShell {
 public:
  ~WispShell();
  WispShell(const WispShell&) = delete;
  WispShell& operator=(const WispShell&) = delete;

  // Runs the session until exit, idle termination or disconnection.
  void Run();

 private:
  friend class testing::ShellPeer;
  friend common::Result<std::unique_ptr<WispShell>> NewWispShell(common::Conn&, StreamSession&,
                                                                 std::string,
                                                                 std::chrono::nanoseconds,
                                                                 const settings::Settings&,
                                                                 Options);

  WispShell(common::Conn& conn, StreamSession& session, std::string username,
            std::chrono::nanoseconds idle_timeout, const settings::Settings& settings,
            Options opts);

  // Everything below is called with mu_ held unless noted.

  // shell.cpp
  void write(std::string_view s);
  void writePrompt();
  void resetEditor(bool clear_prompt_cache);
  void showWelcome();
  // Whether a byte was typed less than 200 ms ago: the clock does not draw
  // then. Computed when asked, so no thread wakes to keep it current.
  bool typingNow() const;
  void startLivePromptTicker();  // without mu_
  void stopLivePromptTicker();   // without mu_
  void handleTimeoutWarning(bool& warned);
  void handleTimeoutTermination();
  void flushInput();
  std::chrono::nanoseconds liveClockPeriod() const;
  std::chrono::system_clock::time_point now() const;

  // editor.cpp
  // Takes one chunk read from the client, key by key; the rest of the chunk
  // is dropped once the session is over or the client is gone.
  void processChunk(std::span<const uint8_t> chunk);
  void processChar(uint8_t b);
  void processEscapeSequence();
  void handleArrowKey(uint8_t key);
  void handleEnter();
  void handleBackspace();
  void handleCtrlC();
  void handleCtrlD();
  void writeChar(char32_t c);
  // The bell for a key refused at a cap: rung once per chunk.
  void ringCapBell();
  void refreshLine();
  void refreshLineWithPrompt(std::string_view prompt);
  void writeCmdOutput(std::string_view output);
  void pauseClock();
  void liftClockPause();
  std::string lineText() const;
  void setLine(std::string_view s);

  // line.cpp
  void processInput(const std::string& line);
  std::string expandVars(std::string_view text) const;
  common::Result<std::string> expandPath(std::string_view path) const;
  bool handleInternalCommand(const std::vector<std::string>& args);
  std::string homeDir() const;

  // history.cpp
  // False when the history file cannot be used at all (logged once): the
  // session then keeps its history in memory only.
  bool loadHistory();
  void saveHistory();  // queues a snapshot for the writer
  void recordLine(const std::string& line);
  std::string expandHistory(const std::string& line) const;
  void startSearchMode();
  void handleSearchChar(uint8_t b);
  void performSearch();
  void exitSearchMode();

  // builtins.cpp
  bool executeBuiltin(const std::vector<std::string>& args);
  bool cmdCD(const std::vector<std::string>& args);
  bool cmdPWD(const std::vector<std::string>& args);
  bool cmdExport(const std::vector<std::string>& args);
  bool cmdUnset(const std::vector<std::string>& args);
  bool cmdEcho(const std::vector<std::string>& args);
  bool cmdEnv(const std::vector<std::string>& args);
  bool cmdHistory(const std::vector<std::string>& args);
  bool cmdTheme(const std::vector<std::string>& args);
  bool cmdHelp(const std::vector<std::string>& args);
  bool cmdShell(const std::vector<std::string>& args);
  bool cmdClear(const std::vector<std::string>& args);
  common::Result<std::string> workingDir() const;

  // prompt.cpp
  void loadTheme();
  std::string getPrompt();
  std::string renderSegment(const Segment& seg) const;
  std::string getGitBranch() const;
  int64_t calculateTimePosition() const;
  int64_t calculateFullPromptLength() const;
  void updateTimeInPrompt();
  std::string timeText() const;
  std::string displayPath() const;

  // The external-command runner, completion and full-screen programs; see
  // seams.cpp for the stand-ins used until they are linked in.
  common::Status executeExternal(const std::vector<std::string>& args);
  void handleTabCompletion();
  // Runs a prepared, not yet started program on a pseudo-terminal.
  common::Status runInteractiveCommand(const common::SpawnOptions& cmd);

  // Runs a program with the session's cwd and environment and returns its
  // trimmed standard output; fails when it cannot start or exits non-zero.
  common::Result<std::string> runCapture(const std::vector<std::string>& argv) const;
  std::vector<std::string> childEnv() const;

  // ---- state (order follows the shell record; fields with no effect are
  // left out) ----
  std::map<std::string, std::string> env;  // session variables; children get exactly these
  std::vector<std::string> history;        // oldest first, never empty entries
  int64_t historyIndex = -1;               // -1: not browsing
  std::string currentLine;                 // line saved while browsing/searching
  Theme theme;
  std::string cachedPrompt;  // empty forces a new rendering
  std::chrono::steady_clock::time_point lastPromptGen{};
  common::Conn& conn;
  StreamSession& session;
  std::string username;
  std::u32string lineBuffer;   // the edit line; at most kMaxLineBytes typed
  bool lineCapLogged = false;  // a key past the cap was logged since the last Enter
  bool capBellRung = false;    // a key refused at a cap rang the bell in this chunk
  int64_t cursorPos = 0;       // always the line length after a redraw
  std::string historyFile;
  std::atomic<bool> shouldExit{false};
  // Set when output could not be sent: the client is gone, so input that
  // is still buffered is not worth processing (a backlog of typed or pasted
  // bytes could otherwise keep the session busy long after it).
  std::atomic<bool> clientLost{false};
  int64_t tabCount = 0;
  std::chrono::steady_clock::time_point lastTabTime;
  std::chrono::nanoseconds idleTimeout;
  int64_t escapeState = 0;
  std::string inputBuffer;
  std::unique_ptr<Ticker> promptTicker;  // null until the clock starts
  std::string escapeSequence;            // at most 3 bytes
  bool searchMode = false;
  std::string searchQuery;                 // at most kMaxSearchQueryBytes
  bool searchCapLogged = false;            // a key past the cap was logged in this search
  std::vector<std::string> searchResults;  // newest first, unique
  int64_t searchIndex = -1;
  std::string searchPrompt;
  settings::Settings settings;  // a private read-only copy
  bool inInteractive = false;
  bool clockPaused = false;
  std::string protocolMode;
  std::string lastTimeValue;
  std::atomic<int64_t> lastTypingTime{0};  // steady ticks; 0 = never
  bool justReturnedFromInteractive = false;

  // Implementation state.
  Options opts_;
  std::string home_;                      // the daemon's HOME at creation (or override)
  std::string cwd_;                       // the session's working directory, absolute
  std::optional<std::string> gitBranch_;  // git answer kept with cachedPrompt
  mode_t historyMode_ = 0600;

  mutable std::mutex mu_;  // guards everything above except the atomics
  std::unique_ptr<HistoryWriter> historyWriter_;
  std::jthread clockTask_;
};

// Creates the shell for one session: sets the help file path, creates the
// history directory (the only failure: "failed to create history directory:
// %v"), builds the session's variables, loads history and theme. The user
// name must already be validated; a name that could form a path is refused.
common::Result<std::unique_ptr<WispShell>> NewWispShell(common::Conn& conn, StreamSession& session,
                                                        std::string username,
                                                        std::chrono::nanoseconds idleTimeout,
                                                        const settings::Settings& settings,
                                                        Options opts = {});

}  // namespace wisp
