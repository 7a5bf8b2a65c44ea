// The line editor: byte dispatch, escape sequences, history browsing and the
// screen routines every other part of the shell draws with.
#include <algorithm>

#include "common/log.h"
#include "wisp/internal.h"
#include "wisp/wisp.h"

namespace wisp {

namespace {
constexpr size_t kOutputChunk = 1024;

int64_t steadyTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
}  // namespace

std::string WispShell::lineText() const {
  std::string s;
  s.reserve(lineBuffer.size());
  for (char32_t c : lineBuffer) {
    // The line holds bytes typed or taken from history; history text is
    // kept byte for byte.
    s.push_back(static_cast<char>(c));
  }
  return s;
}

void WispShell::setLine(std::string_view s) {
  lineBuffer.clear();
  for (char c : s) lineBuffer.push_back(static_cast<unsigned char>(c));
  cursorPos = static_cast<int64_t>(lineBuffer.size());
}

void WispShell::pauseClock() {
  clockPaused = true;
  cachedPrompt.clear();
}

void WispShell::liftClockPause() {
  clockPaused = false;
  cachedPrompt.clear();
}

void WispShell::processChunk(std::span<const uint8_t> chunk) {
  capBellRung = false;
  for (uint8_t b : chunk) {
    processChar(b);
    if (shouldExit.load() || clientLost.load()) break;
  }
}

void WispShell::processChar(uint8_t b) {
  if (inInteractive) return;
  if (escapeState > 0 || !escapeSequence.empty()) {
    escapeSequence.push_back(static_cast<char>(b));
    if (escapeSequence.size() >= 3) processEscapeSequence();
    return;
  }
  if (b == 0x1b) {
    escapeState = 1;
    escapeSequence.assign(1, '\x1b');
    return;
  }
  if (searchMode) {
    handleSearchChar(b);
    return;
  }
  switch (b) {
    case 0x01:
      cursorPos = 0;
      refreshLine();
      return;
    case 0x03:
      handleCtrlC();
      return;
    case 0x04:
    case 0x18:
      handleCtrlD();
      return;
    case 0x05:
      cursorPos = static_cast<int64_t>(lineBuffer.size());
      refreshLine();
      return;
    case 0x08:
    case 0x7f:
      handleBackspace();
      return;
    case 0x09:
      handleTabCompletion();
      return;
    case 0x0a:
    case 0x0d:
      handleEnter();
      return;
    case 0x12:
      startSearchMode();
      return;
    default:
      break;
  }
  if (b >= 0x20 && b <= 0x7e) {
    if (lineBuffer.empty() && b == '@') pauseClock();
    writeChar(b);
  }
  // Every other byte is dropped: multi-byte characters cannot be typed.
}

void WispShell::processEscapeSequence() {
  if (escapeSequence.size() >= 3 && escapeSequence[0] == '\x1b' && escapeSequence[1] == '[') {
    switch (escapeSequence[2]) {
      case 'A':
      case 'B':
      case 'C':
      case 'D':
        handleArrowKey(static_cast<uint8_t>(escapeSequence[2]));
        break;
      case 'H':
        cursorPos = 0;
        refreshLine();
        break;
      case 'F':
        cursorPos = static_cast<int64_t>(lineBuffer.size());
        refreshLine();
        break;
      default:
        break;
    }
  }
  escapeSequence.clear();
  escapeState = 0;
}

void WispShell::handleArrowKey(uint8_t key) {
  if (searchMode) {
    auto n = static_cast<int64_t>(searchResults.size());
    if (n == 0) return;
    if (key == 'A') {
      searchIndex = ((searchIndex + n - 1) % n + n) % n;
    } else if (key == 'B') {
      searchIndex = ((searchIndex + 1) % n + n) % n;
    } else {
      return;
    }
    setLine(searchResults[static_cast<size_t>(searchIndex)]);
    searchPrompt = "(reverse-i-search)`" + searchQuery + "': ";
    refreshLineWithPrompt(searchPrompt);
    return;
  }
  auto len = static_cast<int64_t>(history.size());
  switch (key) {
    case 'A':
      if (len == 0) return;
      if (historyIndex == -1) currentLine = lineText();
      if (historyIndex < len - 1) {
        historyIndex++;
        setLine(history[static_cast<size_t>(len - 1 - historyIndex)]);
        refreshLine();
      }
      return;
    case 'B':
      if (len == 0 || historyIndex < 0) return;
      historyIndex--;
      if (historyIndex == -1) {
        setLine(currentLine);
      } else {
        setLine(history[static_cast<size_t>(len - 1 - historyIndex)]);
      }
      refreshLine();
      return;
    case 'C':
      if (cursorPos < static_cast<int64_t>(lineBuffer.size())) {
        cursorPos++;
        refreshLine();
      }
      return;
    case 'D':
      if (cursorPos > 0) {
        cursorPos--;
        refreshLine();
      }
      return;
    default:
      return;
  }
}

void WispShell::writeChar(char32_t c) {
  lastTypingTime.store(steadyTicks());
  if (lineBuffer.size() >= kMaxLineBytes) {
    // As the bash bridge does with input over its cap: a bell for the user
    // (once per chunk) and a log line, here once per line rather than once
    // per key.
    ringCapBell();
    if (!lineCapLogged) {
      lineCapLogged = true;
      common::Logf("Invalid input rejected: invalid command input: too long (max %zu characters)",
                   kMaxLineBytes);
    }
    return;
  }
  auto pos = static_cast<size_t>(std::clamp<int64_t>(cursorPos, 0, lineBuffer.size()));
  lineBuffer.insert(lineBuffer.begin() + static_cast<std::ptrdiff_t>(pos), c);
  cursorPos = static_cast<int64_t>(pos) + 1;
  write(std::string(1, static_cast<char>(c)));
}

void WispShell::ringCapBell() {
  // The bash bridge rings once for a chunk it refuses; so does the editor,
  // however many keys of the chunk are refused. A bell per key would cost a
  // frame per key: a paste far past the cap would keep the session busy
  // sealing bells long after the paste.
  if (capBellRung) return;
  capBellRung = true;
  write("\x07");
}

void WispShell::handleBackspace() {
  if (lineBuffer.empty() || cursorPos <= 0) return;
  auto pos = static_cast<size_t>(std::min<int64_t>(cursorPos, lineBuffer.size()));
  lineBuffer.erase(lineBuffer.begin() + static_cast<std::ptrdiff_t>(pos) - 1);
  cursorPos = static_cast<int64_t>(pos) - 1;
  if (lineBuffer.empty() || (clockPaused && lineBuffer[0] != U'@')) liftClockPause();
  write("\b \b");
}

void WispShell::handleEnter() {
  std::string typed = lineText();
  write("\r\n");
  lineBuffer.clear();
  lineCapLogged = false;
  cursorPos = 0;
  std::string expanded = expandHistory(typed);
  if (expanded != typed) write("\r\n" + expanded + "\r\n");
  processInput(expanded);
  tabCount = 0;
  historyIndex = -1;
  currentLine.clear();
  escapeState = 0;
  escapeSequence.clear();
}

void WispShell::handleCtrlC() {
  write("\r\033[K");
  write("^C\r\n");
  resetEditor(false);  // the prompt is redrawn from the cache, then dropped
  lineCapLogged = false;
  tabCount = 0;
  exitSearchMode();
  refreshLine();
  if (clockPaused) liftClockPause();
  cachedPrompt.clear();
}

void WispShell::handleCtrlD() {
  lineBuffer.clear();
  cursorPos = 0;
  write("\r\033[K");
  write("\r\n");
  writeCmdOutput("Goodbye!\r\n");
  shouldExit.store(true);
}

void WispShell::refreshLine() { refreshLineWithPrompt(getPrompt()); }

void WispShell::refreshLineWithPrompt(std::string_view prompt) {
  std::string out = "\r\033[2K";
  out += prompt;
  out += lineText();
  write(out);
  cursorPos = static_cast<int64_t>(lineBuffer.size());
}

void WispShell::writeCmdOutput(std::string_view output) {
  clockPaused = true;
  if (promptTicker) promptTicker->Stop();
  write("\r\033[2K");
  for (size_t off = 0; off < output.size(); off += kOutputChunk) {
    write(output.substr(off, kOutputChunk));
  }
  if (output.empty() || output.back() != '\n') write("\r\n");
  clockPaused = false;
  if (promptTicker) promptTicker->Reset(liveClockPeriod());
  cachedPrompt.clear();
  lineBuffer.clear();
  cursorPos = 0;
  writePrompt();
}

}  // namespace wisp
