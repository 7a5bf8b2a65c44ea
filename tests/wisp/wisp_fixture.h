// Test doubles and a fixture for driving the shell: an in-memory stream
// session that feeds scripted chunks and records every write, a pass-through
// session over a socket pair (where real read deadlines matter), and a peer
// that reaches the shell's internals.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "banner/banner.h"
#include "common/conn.h"
#include "common/files.h"
#include "help/help.h"
#include "settings/settings.h"
#include "wisp/internal.h"
#include "wisp/wisp.h"

namespace wisp::testing {

// Scripted chunks in, recorded writes out. Reads block until a chunk is fed
// or the script is closed (then they report the end of the stream).
class FakeSession : public StreamSession {
 public:
  void Feed(std::string chunk) {
    std::lock_guard lk(mu_);
    reads_.push_back(std::move(chunk));
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  common::Result<size_t> ReadStream(common::Conn&, std::span<uint8_t> buf) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !reads_.empty() || closed_; });
    if (reads_.empty()) return common::Fail("EOF", common::ErrorCode::kEndOfStream);
    std::string chunk = std::move(reads_.front());
    reads_.pop_front();
    size_t n = std::min(chunk.size(), buf.size());
    std::copy_n(chunk.begin(), n, buf.begin());
    return n;
  }
  common::Result<size_t> WriteStream(common::Conn&, std::span<const uint8_t> data) override {
    std::lock_guard lk(mu_);
    writes_.emplace_back(data.begin(), data.end());
    return data.size();
  }
  std::optional<std::string> ProtocolMode() const override { return mode; }

  std::vector<std::string> Writes() const {
    std::lock_guard lk(mu_);
    return writes_;
  }
  std::string Output() const {
    std::lock_guard lk(mu_);
    std::string s;
    for (const auto& w : writes_) s += w;
    return s;
  }
  void ClearWrites() {
    std::lock_guard lk(mu_);
    writes_.clear();
  }

  std::optional<std::string> mode;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> reads_;
  std::vector<std::string> writes_;
  bool closed_ = false;
};

// Passes bytes straight through the connection, so the shell's read
// deadlines are real.
class PipeSession : public StreamSession {
 public:
  common::Result<size_t> ReadStream(common::Conn& conn, std::span<uint8_t> buf) override {
    return conn.Read(buf);
  }
  common::Result<size_t> WriteStream(common::Conn& conn, std::span<const uint8_t> data) override {
    std::lock_guard lk(mu_);
    if (auto st = conn.Write(data); !st) return common::Fail(st.error());
    return data.size();
  }

 private:
  std::mutex mu_;
};

// The client's end of a socket pair: reads what the shell sends, keeping a
// mark after the last text waited for.
class Client {
 public:
  explicit Client(common::Conn& c) : c_(c) {}
  // Reads until `needle` has arrived after the mark and moves the mark past
  // it; false when the connection ends or `timeout` passes first.
  bool WaitFor(const std::string& needle,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (seen_.find(needle, mark_) == std::string::npos) {
      c_.SetReadDeadline(deadline);
      uint8_t buf[4096];
      auto r = c_.Read(buf);
      if (!r) return false;
      seen_.append(reinterpret_cast<char*>(buf), *r);
    }
    mark_ = seen_.find(needle, mark_) + needle.size();
    return true;
  }
  void Send(std::string_view s) { ASSERT_TRUE(c_.Write(s)); }
  std::string Rest() const { return seen_.substr(mark_); }
  const std::string& Seen() const { return seen_; }

 private:
  common::Conn& c_;
  std::string seen_;
  size_t mark_ = 0;  // end of the last text waited for
};

// Reaches the shell's internals; every call takes the shell's lock as the
// session loop would.
class ShellPeer {
 public:
  explicit ShellPeer(WispShell& s) : s_(s) {}
  // The bytes as one chunk read from the client.
  void Bytes(std::string_view bytes) {
    std::lock_guard lk(s_.mu_);
    s_.processChunk(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  void Input(const std::string& line) {
    std::lock_guard lk(s_.mu_);
    s_.processInput(line);
  }
  void CmdOutput(std::string_view text) {
    std::lock_guard lk(s_.mu_);
    s_.writeCmdOutput(text);
  }
  std::string Line() {
    std::lock_guard lk(s_.mu_);
    return s_.lineText();
  }
  std::vector<std::string> History() {
    std::lock_guard lk(s_.mu_);
    return s_.history;
  }
  void SetHistory(std::vector<std::string> h) {
    std::lock_guard lk(s_.mu_);
    s_.history = std::move(h);
  }
  std::string ExpandHistory(const std::string& line) {
    std::lock_guard lk(s_.mu_);
    return s_.expandHistory(line);
  }
  common::Result<std::string> ExpandPath(std::string_view p) {
    std::lock_guard lk(s_.mu_);
    return s_.expandPath(p);
  }
  std::string ExpandVars(std::string_view t) {
    std::lock_guard lk(s_.mu_);
    return s_.expandVars(t);
  }
  std::string Prompt() {
    std::lock_guard lk(s_.mu_);
    s_.cachedPrompt.clear();
    return s_.getPrompt();
  }
  void UpdateClock() {
    std::lock_guard lk(s_.mu_);
    s_.updateTimeInPrompt();
  }
  void Warning(bool& warned) {
    std::lock_guard lk(s_.mu_);
    s_.handleTimeoutWarning(warned);
  }
  void Termination() {
    std::lock_guard lk(s_.mu_);
    s_.handleTimeoutTermination();
  }
  void FlushInput() {
    std::lock_guard lk(s_.mu_);
    s_.flushInput();
  }
  void FlushHistory() {
    if (s_.historyWriter_) s_.historyWriter_->Flush();
  }
  bool ClockPaused() {
    std::lock_guard lk(s_.mu_);
    return s_.clockPaused;
  }
  bool SearchMode() {
    std::lock_guard lk(s_.mu_);
    return s_.searchMode;
  }
  bool ShouldExit() { return s_.shouldExit.load(); }
  std::string Cwd() {
    std::lock_guard lk(s_.mu_);
    return s_.cwd_;
  }
  std::map<std::string, std::string> Env() {
    std::lock_guard lk(s_.mu_);
    return s_.env;
  }
  std::string HistoryFile() { return s_.historyFile; }
  std::string ProtocolMode() { return s_.protocolMode; }
  // A byte typed "now" that stays recent for the whole test (a time far
  // ahead), or no byte ever.
  void SetTypingActive(bool on) {
    s_.lastTypingTime.store(
        on ? (std::chrono::steady_clock::now() + std::chrono::hours(1)).time_since_epoch().count()
           : 0);
  }

 private:
  WispShell& s_;
};

inline std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "wisp-test-XXXXXX").string();
  char* p = mkdtemp(tmpl.data());
  EXPECT_NE(p, nullptr);
  return tmpl;
}

// A fixed wall-clock time: 2026-12-12 12:34:56 UTC.
inline std::chrono::system_clock::time_point FixedTime(int extra_seconds = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1797078896 + extra_seconds));
}

class WispTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    root = MakeTempDir();
    home = root + "/home";
    work = home + "/proj";
    ASSERT_TRUE(common::MkdirAll(work, 0700));
    cfg = settings::generateDefaults();
    cfg.wisp.history_dir = root + "/history";
    // Help and banner files that cannot be read (directories) keep the
    // shell's own fallback texts in force and keep files out of the test's
    // working directory; tests of the real texts point these elsewhere.
    cfg.wisp.help_file = root;
    help::testing::ResetForTesting();
    banner::testing::ResetForTesting(root);
    clock_seconds = 0;
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  Options MakeOptions() {
    Options o;
    o.home = home;
    o.cwd = work;
    o.environ = std::vector<std::string>{"HOME=" + home, "PATH=/usr/bin:/bin", "LANG=C",
                                         "ZRK41_TOKEN=do-not-leak", "NOEQUALS"};
    o.now = [this] { return FixedTime(clock_seconds.load()); };
    o.steady_now = [this] { return steady_start + std::chrono::milliseconds(steady_ms.load()); };
    o.no_background = true;
    return o;
  }

  void ForgetHistory() { std::filesystem::remove_all(cfg.wisp.history_dir); }

  std::unique_ptr<WispShell> NewShell(StreamSession& session,
                                      const std::string& user = "alice.smith",
                                      std::chrono::nanoseconds idle = std::chrono::minutes(15)) {
    auto r = NewWispShell(*conn_a(), session, user, idle, cfg, MakeOptions());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r ? std::move(*r) : nullptr;
  }

  common::Conn* conn_a() {
    if (!pair_) {
      auto p = common::SocketPair();
      EXPECT_TRUE(p.has_value());
      pair_ = std::move(*p);
    }
    return pair_->first.get();
  }
  common::Conn* conn_b() {
    conn_a();
    return pair_->second.get();
  }

  std::string root, home, work;
  settings::Settings cfg;
  std::atomic<int> clock_seconds{0};
  // The shells' Tab-burst clock: still unless a test steps steady_ms.
  const std::chrono::steady_clock::time_point steady_start = std::chrono::steady_clock::now();
  std::atomic<int64_t> steady_ms{0};
  std::optional<std::pair<std::unique_ptr<common::Conn>, std::unique_ptr<common::Conn>>> pair_;
};

}  // namespace wisp::testing
