// Per-user history: loading, recording, "!" references and reverse search.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <string_view>
#include <unordered_set>

#include "common/files.h"
#include "common/log.h"
#include "common/syserror.h"
#include "common/text.h"
#include "wisp/internal.h"
#include "wisp/wisp.h"

namespace wisp {

mode_t HistoryFileMode(std::string_view text) {
  // An octal number that fits in 32 bits; anything else must not leave the
  // file unreadable for the daemon itself.
  if (text.empty()) return 0600;
  std::string_view digits = text;
  if (digits.starts_with("0o") || digits.starts_with("0O")) digits.remove_prefix(2);
  if (digits.empty()) return 0600;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '7') return 0600;
    v = v * 8 + static_cast<uint64_t>(c - '0');
    if (v > 0xffffffffULL) return 0600;
  }
  return static_cast<mode_t>(v & 0777);
}

namespace {

// Whether a history file can be kept at `path`. A file that does not exist
// yet is fine; any other failure to look at it (a name longer than the file
// system allows, a directory without search permission) would fail every
// save, and so would a name that leaves no room for the temporary copy the
// atomic writer puts beside it.
common::Status HistoryFileUsable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) return common::Fail("stat " + path + ": " + common::SysErrorText(err));
  }
  const size_t slash = path.rfind('/');
  const size_t name = slash == std::string::npos ? path.size() : path.size() - slash - 1;
  const long longest = ::pathconf(common::DirName(path).c_str(), _PC_NAME_MAX);
  if (longest > 0 && name + common::kAtomicTempSuffixBytes > static_cast<size_t>(longest)) {
    return common::Fail(path + ": file name too long for its temporary copy");
  }
  return {};
}

}  // namespace

bool WispShell::loadHistory() {
  if (auto usable = HistoryFileUsable(historyFile); !usable) {
    common::Logf("[ERROR] History not saved for this session: %s", usable.error().Text().c_str());
    return false;
  }
  auto text = common::ReadFileCapped(historyFile, kMaxHistoryFileBytes);
  if (!text) {
    if (text.error().Is(common::ErrorCode::kNotFound)) return true;
    // A file the shell cannot read whole (too large, not a regular file,
    // unreadable) is left exactly as it is: this session starts with an
    // empty history and saves none, so nothing overwrites it.
    common::Logf("[ERROR] History not saved for this session: %s", text.error().Text().c_str());
    return false;
  }
  std::string_view s = *text;
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    std::string_view piece = s.substr(start, nl == std::string_view::npos ? s.npos : nl - start);
    std::string t(common::TrimSpace(piece));
    if (!t.empty()) history.push_back(std::move(t));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return true;
}

void WispShell::saveHistory() {
  if (historyWriter_) historyWriter_->Queue(history);
}

void WispShell::recordLine(const std::string& line) {
  if (!history.empty() && history.back() == line) return;
  history.push_back(line);
  // One entry goes per recorded line, so a longer list loaded from the file
  // shrinks step by step; a limit of 0 or less keeps no new line in an
  // empty history.
  const int64_t max = settings.wisp.history_max_entries;
  if (static_cast<int64_t>(history.size()) > max) history.erase(history.begin());
  saveHistory();
}

std::string WispShell::expandHistory(const std::string& line) const {
  if (history.empty()) return line;
  const std::string& newest = history.back();
  if (line == "!!") return newest;
  if (line == "!:0" || line == "!:1" || line == "!^" || line == "!$") {
    std::vector<std::string> words = common::SplitFields(newest);
    if (line == "!:0") return words.empty() ? line : words[0];
    if (line == "!$") return words.empty() ? line : words.back();
    return words.size() < 2 ? line : words[1];
  }
  if (line.size() >= 2 && line[0] == '!') {
    if (auto n = common::ParseInt(std::string_view(line).substr(1));
        n && *n >= 1 && *n <= static_cast<int64_t>(history.size())) {
      return history[static_cast<size_t>(*n - 1)];
    }
    if (line != "!:") {
      std::string_view prefix = std::string_view(line).substr(1);
      for (auto it = history.rbegin(); it != history.rend(); ++it) {
        if (it->starts_with(prefix)) return *it;
      }
    }
  }
  return line;
}

void WispShell::startSearchMode() {
  searchMode = true;
  searchQuery.clear();
  searchResults.clear();
  searchIndex = -1;
  searchCapLogged = false;
  searchPrompt = "(reverse-i-search)`': ";
  if (!lineBuffer.empty() && currentLine.empty()) currentLine = lineText();
  refreshLineWithPrompt(searchPrompt);
}

void WispShell::exitSearchMode() {
  searchMode = false;
  searchQuery.clear();
  searchResults.clear();
  searchIndex = -1;
}

void WispShell::performSearch() {
  searchResults.clear();
  if (searchQuery.empty()) {
    searchPrompt = "(reverse-i-search)`': ";
    lineBuffer.clear();
    cursorPos = 0;
    refreshLineWithPrompt(searchPrompt);
    return;
  }
  // One pass over the history per key: each entry is lowered into one
  // buffer and searched with Boyer-Moore (linear in the entry, whatever the
  // query), and duplicates are found through a set of views into the
  // history, not by scanning the results found so far.
  const std::string q = lower(common::TrimSpace(searchQuery));
  const std::boyer_moore_searcher searcher(q.begin(), q.end());
  std::unordered_set<std::string_view> seen;
  std::string low;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    const std::string_view t = common::TrimSpace(*it);
    if (t.empty()) continue;
    low.assign(t);
    for (char& ch : low) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (std::search(low.begin(), low.end(), searcher) == low.end()) continue;
    if (!seen.insert(t).second) continue;
    searchResults.emplace_back(t);
  }
  if (!searchResults.empty()) {
    auto n = static_cast<int64_t>(searchResults.size());
    searchIndex = ((searchIndex + 1) % n + n) % n;
    setLine(searchResults[static_cast<size_t>(searchIndex)]);
    searchPrompt = "(reverse-i-search)`" + searchQuery + "': ";
  } else {
    searchPrompt = "(failed reverse-i-search)`" + searchQuery + "': ";
    lineBuffer.clear();
    cursorPos = 0;
  }
  refreshLineWithPrompt(searchPrompt);
}

void WispShell::handleSearchChar(uint8_t b) {
  auto restoreLine = [this] {
    if (currentLine.empty()) {
      lineBuffer.clear();
      cursorPos = 0;
    } else {
      setLine(currentLine);
      currentLine.clear();
    }
  };
  switch (b) {
    case 0x03:
      exitSearchMode();
      refreshLine();
      restoreLine();
      if (clockPaused) liftClockPause();
      refreshLine();
      return;
    case 0x07:
      exitSearchMode();
      refreshLine();
      restoreLine();
      refreshLine();
      if (clockPaused) liftClockPause();
      return;
    case 0x08:
    case 0x7f:
      if (searchQuery.empty()) {
        exitSearchMode();
        refreshLine();
      } else {
        searchQuery.pop_back();
        performSearch();
      }
      return;
    case 0x0a:
    case 0x0d:
      exitSearchMode();
      refreshLine();
      return;
    default:
      if (b >= 0x20 && b <= 0x7e) {
        if (searchQuery.size() >= kMaxSearchQueryBytes) {
          ringCapBell();
          if (!searchCapLogged) {
            searchCapLogged = true;
            common::Logf(
                "Invalid input rejected: invalid search query: too long (max %zu characters)",
                kMaxSearchQueryBytes);
          }
          return;
        }
        searchQuery.push_back(static_cast<char>(b));
        performSearch();
      }
      return;
  }
}

}  // namespace wisp
