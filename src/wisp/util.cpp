/*
 * Keeps three pieces of shared plumbing for the shell. Ticker is a periodic waiter: one mutex and
 * condition variable guard its running flag, period and next deadline, so Stop and Reset from any
 * thread wake a blocked Wait. HistoryWriter owns a thread that writes the most recently queued
 * history snapshot to disk, so the caller never blocks on file I/O. Flush and Stop use the pending
 * slot and the busy flag to wait until that write is done. The remaining functions are lexical
 * path and text helpers that never touch the file system.
 */
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "wisp/internal.h"

namespace wisp {

// ---- Ticker -------------------------------------------------------------------

std::chrono::nanoseconds Ticker::Clamp(std::chrono::nanoseconds period) {
  // Periods under one second are raised to one second: 250 ms gives 1 s, and 5 s stays 5 s.
  return period < std::chrono::seconds(1) ? std::chrono::seconds(1) : period;
}

// The first tick falls one clamped period after the start delay, with a negative delay taken as
// zero: a delay of 2 s with a period of 500 ms gives a tick at now plus 3 s.
Ticker::Ticker(std::chrono::nanoseconds period, std::chrono::nanoseconds first_delay)
    : period_(Clamp(period)),
      next_(std::chrono::steady_clock::now() +
            std::max(first_delay, std::chrono::nanoseconds::zero()) + period_) {}

// A stopped ticker does not make Wait return false; Wait sleeps until Reset or its stop token.
void Ticker::Stop() {
  std::lock_guard lk(mu_);
  running_ = false;
  cv_.notify_all();
}

// Timing restarts from now, so the next tick is a full period away whatever the old schedule was.
void Ticker::Reset(std::chrono::nanoseconds period) {
  std::lock_guard lk(mu_);
  running_ = true;
  period_ = Clamp(period);
  next_ = std::chrono::steady_clock::now() + period_;
  cv_.notify_all();
}

// Returns true once per tick and false only when the stop token is requested; every wake rechecks
// state because it may come from Stop, Reset or a spurious wake-up.
bool Ticker::Wait(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    if (running_) {
      auto now = std::chrono::steady_clock::now();
      if (now >= next_) {
        // Like a Go ticker, ticks missed while nobody waited collapse into one.
        next_ += period_;
        // Example: period 1 s, next_ at 10 s, now 13.5 s; next_ plus the period is 11 s, which is
        // not after now, so next_ becomes 14.5 s and one tick stands for the three missed.
        if (next_ <= now) next_ = now + period_;
        return true;
      }
      auto due = next_;
      // A changed next_ against the captured deadline signals a Reset, and a cleared running_
      // signals a Stop; either wakes the wait early.
      cv_.wait_until(lk, st, due, [&] { return !running_ || next_ != due; });
    } else {
      cv_.wait(lk, st, [&] { return running_; });
    }
  }
  return false;
}

// ---- HistoryWriter ------------------------------------------------------------

HistoryWriter::HistoryWriter(std::string path, mode_t create_mode)
    : path_(std::move(path)), create_mode_(create_mode) {
  thread_ = std::jthread(common::CarryLogSilence([this](std::stop_token st) { loop(st); }));
}

HistoryWriter::~HistoryWriter() { Stop(); }

// Replaces any snapshot the thread has not yet taken, so only the newest one is written.
void HistoryWriter::Queue(std::vector<std::string> entries, bool clearing) {
  std::lock_guard lk(mu_);
  pending_ = std::move(entries);
  pending_clearing_ = clearing;
  cv_.notify_all();
}

// Waits until nothing is pending and the thread is not mid-write; without busy_ it could return
// after the snapshot was taken but before it reached disk.
void HistoryWriter::Flush() {
  std::unique_lock lk(mu_);
  if (!thread_.joinable()) return;
  cv_.wait(lk, [&] { return !pending_ && !busy_; });
}

void HistoryWriter::Stop() {
  if (!thread_.joinable()) return;
  // Draining first means a queued snapshot is written rather than lost when the stop ends loop.
  Flush();
  thread_.request_stop();
  thread_.join();
}

void HistoryWriter::loop(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (true) {
    cv_.wait(lk, st, [&] { return pending_.has_value(); });
    if (!pending_) return;  // stop requested with nothing queued
    std::vector<std::string> entries = std::move(*pending_);
    bool clearing = pending_clearing_;
    pending_.reset();
    busy_ = true;
    // The lock is released for the write so Queue and Flush are not held up by disk I/O.
    lk.unlock();
    WriteNow(entries, clearing);
    lk.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

void HistoryWriter::WriteNow(const std::vector<std::string>& entries, bool clearing) {
  std::string dir = CleanPath(path_);
  auto slash = dir.rfind('/');
  // "a/b/h" gives "a/b", "h" gives "." and "/h" gives "/".
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  if (!clearing) {
    if (auto st = common::MkdirAll(dir, 0700); !st) {
      common::Logf("[ERROR] Failed to create history directory %s: %s", dir.c_str(),
                   st.error().Text().c_str());
      return;
    }
  }
  // The newest entries that fit under the cap the next session reads
  // with, so that the shell never writes a file it would refuse.
  size_t first = entries.size();
  size_t bytes = 0;
  while (first > 0) {
    // Each kept entry costs its length plus one line feed, except the newest. With a cap of 5 and
    // entries "ab", "cde": "cde" adds 3, then "ab" would add 3 more for 6, so only "cde" is kept.
    const size_t add = entries[first - 1].size() + (first < entries.size() ? 1 : 0);
    // Stops at the first entry that does not fit, so the kept entries are always a contiguous
    // newest run.
    if (bytes + add > kMaxHistoryFileBytes) break;
    bytes += add;
    first--;
  }
  std::string text;
  text.reserve(bytes);
  for (size_t i = first; i < entries.size(); ++i) {
    if (i > first) text += '\n';
    text += entries[i];
  }
  const mode_t mode = clearing ? 0600 : create_mode_;
  if (auto st = common::WriteFileKeepingMode(path_, text, mode); !st) {
    if (clearing) {
      common::Logf("[ERROR] Failed to clear history file %s: %s", path_.c_str(),
                   st.error().Text().c_str());
    } else {
      common::Logf("[ERROR] Failed to save history to %s: %s", path_.c_str(),
                   st.error().Text().c_str());
    }
  }
}

// ---- text and path helpers ------------------------------------------------------

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    // Empty parts from repeated or trailing slashes are dropped.
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // "/.." gives "/", "a/../../b" gives "../b", and a leading ".." in a relative path is kept.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // A relative path that cancels out, such as "a/..", gives "."; a rooted one is at least "/".
  if (out.empty()) return ".";
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 127 valid arguments to tolower.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string AbbreviateHome(std::string_view path, std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  if (home.empty()) return std::string(path);
  if (path == home) return "~";
  // The slash check stops "/home/user2" matching home "/home/user", while "/home/user/src" gives
  // "~/src".
  if (path.starts_with(home) && path.size() > home.size() && path[home.size()] == '/') {
    // Built in place: GCC 12 warns (-Wrestrict) on "~" + std::string at -O3.
    std::string out(1, '~');
    out.append(path.substr(home.size()));
    return out;
  }
  return std::string(path);
}

// Both empty gives "" rather than "."; an absolute b is appended, not substituted: "/x" and "/y"
// give "/x/y".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

}  // namespace wisp
