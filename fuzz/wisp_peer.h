// A shell for the fuzz targets: fixed scratch home, no background threads,
// an empty PATH, and a peer that reaches the editor as the session loop
// would. Enter outside the history search is never passed on, so no fuzz
// input can run a command.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "banner/banner.h"
#include "common/conn.h"
#include "fuzz_util.h"
#include "help/help.h"
#include "settings/settings.h"
#include "wisp/wisp.h"

namespace wisp::testing {

class ShellPeer {
 public:
  explicit ShellPeer(WispShell& s) : s_(s) {}

  // Typed bytes; an Enter that would submit the line is dropped.
  void Keys(std::string_view bytes) {
    std::lock_guard lk(s_.mu_);
    for (char c : bytes) {
      const auto b = static_cast<uint8_t>(c);
      const bool submits = (b == '\r' || b == '\n') && s_.escapeState == 0 &&
                           s_.escapeSequence.empty() && !s_.searchMode;
      if (!submits) s_.processChar(b);
    }
  }
  // The editor as a new shell has it, with `history` (or the history file
  // read again when null).
  void Reset(const std::vector<std::string>* history) {
    std::lock_guard lk(s_.mu_);
    s_.history.clear();
    if (history) {
      s_.history = *history;
    } else {
      s_.loadHistory();
    }
    s_.historyIndex = -1;
    s_.currentLine.clear();
    s_.lineBuffer.clear();
    s_.cursorPos = 0;
    s_.escapeState = 0;
    s_.escapeSequence.clear();
    s_.searchMode = false;
    s_.searchQuery.clear();
    s_.searchResults.clear();
    s_.searchIndex = -1;
    s_.searchPrompt.clear();
    s_.clockPaused = false;
    s_.tabCount = 0;
    s_.cachedPrompt.clear();
    s_.shouldExit.store(false);
  }
  std::string Expand(const std::string& line) {
    std::lock_guard lk(s_.mu_);
    return s_.expandHistory(line);
  }
  std::string Prompt() {
    std::lock_guard lk(s_.mu_);
    s_.cachedPrompt.clear();
    std::string p = s_.getPrompt();
    s_.updateTimeInPrompt();
    (void)s_.calculateFullPromptLength();
    return p;
  }
  void ReloadTheme() {
    std::lock_guard lk(s_.mu_);
    s_.loadTheme();
  }

 private:
  WispShell& s_;
};

}  // namespace wisp::testing

namespace fuzz {

// Swallows what the shell writes; reads end at once.
class NullSession : public session::StreamSession {
 public:
  common::Result<size_t> ReadStream(common::Conn&, std::span<uint8_t>) override {
    return common::Fail("EOF", common::ErrorCode::kEndOfStream);
  }
  common::Result<size_t> WriteStream(common::Conn&, std::span<const uint8_t> data) override {
    return data.size();
  }
};

struct ShellWorld {
  std::string home;
  settings::Settings cfg;
  std::unique_ptr<common::Conn> a, b;
  NullSession session;

  ShellWorld() {
    const std::string& root = ScratchDir();
    home = root + "/home";
    std::filesystem::create_directories(home + "/work");
    std::filesystem::create_directories(root + "/bin");
    cfg = settings::generateDefaults();
    cfg.wisp.history_dir = root + "/history";
    cfg.wisp.theme_file = "theme.json";
    // Unreadable help and banner files (directories) keep the built-in texts.
    cfg.wisp.help_file = root;
    help::testing::ResetForTesting();
    banner::testing::ResetForTesting(root);
    auto p = common::SocketPair();
    if (!p) abort();
    a = std::move(p->first);
    b = std::move(p->second);
  }

  wisp::Options ShellOptions() const {
    wisp::Options o;
    o.home = home;
    o.cwd = home + "/work";
    o.environ = std::vector<std::string>{"HOME=" + home, "PATH=" + ScratchDir() + "/bin", "LANG=C",
                                         "USER=fuzz"};
    o.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1797078896)); };
    o.no_background = true;
    return o;
  }

  std::string HistoryPath(const std::string& user) const {
    return cfg.wisp.history_dir + "/.wisp_history_" + user;
  }

  std::unique_ptr<wisp::WispShell> NewShell(const std::string& user = "fuzz") {
    auto r = wisp::NewWispShell(*a, session, user, std::chrono::minutes(15), cfg, ShellOptions());
    if (!r) abort();
    return std::move(*r);
  }
};

inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace fuzz
