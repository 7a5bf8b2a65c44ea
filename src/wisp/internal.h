// Pieces shared by the shell's source files: the clock ticker and the
// per-session history writer. Not part of the package's public interface.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "validation/validation.h"

namespace wisp {

// Rule records of the shell's own inputs (line.cpp): any characters, newlines
// and tabs, up to max_length bytes (command lines, echo arguments); and the
// value of an exported variable.
validation::SanitizeOptions FreeTextOptions(int64_t max_length);
validation::SanitizeOptions VariableValueOptions();

// A periodic ticker that can be stopped and reset, like a Go time.Ticker
// whose channel is read by one task. Periods below one second are treated as
// one second so a bad setting cannot make the clock spin.
class Ticker {
 public:
  // The first tick is due `first_delay` plus one period from now.
  explicit Ticker(std::chrono::nanoseconds period,
                  std::chrono::nanoseconds first_delay = std::chrono::nanoseconds::zero());
  // No further ticks until Reset; a tick already due is dropped.
  void Stop();
  // Ticks every `period` again, the first one a period from now.
  void Reset(std::chrono::nanoseconds period);
  // Blocks until the next tick (true) or until stop is requested (false).
  bool Wait(std::stop_token st);

  static std::chrono::nanoseconds Clamp(std::chrono::nanoseconds period);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool running_ = true;                         // false after Stop until Reset
  std::chrono::nanoseconds period_;             // at least one second
  std::chrono::steady_clock::time_point next_;  // when the next tick is due
};

// The longest edit line, as the bash bridge caps its input: a key that
// would go past it is refused, with one bell per chunk read from the client
// and one log line per line.
inline constexpr size_t kMaxLineBytes = 65536;
// The longest reverse-search query; the prompt shows it whole on every key.
// Keys past it are refused like keys past the edit line's cap.
inline constexpr size_t kMaxSearchQueryBytes = 1024;

// Caps on the files a session reads from places its user controls. Far
// above any real file: the shell itself never writes a history file larger
// than its cap (WriteNow keeps the newest entries that fit).
inline constexpr size_t kMaxHistoryFileBytes = size_t{8} << 20;
inline constexpr size_t kMaxThemeFileBytes = size_t{1} << 20;

// Writes one session's history file from snapshots on its own thread, so a
// recorded line never waits for the disk and two saves never overlap. Only
// the newest queued snapshot is written; each write is atomic (temporary file
// and rename) and keeps the mode of an existing file.
class HistoryWriter {
 public:
  HistoryWriter(std::string path, mode_t create_mode);
  ~HistoryWriter();  // writes what is queued, then joins

  // Queues the entries to be written (replacing an older queued snapshot).
  // `clearing` selects the log text of a failure and the creation mode 0600.
  void Queue(std::vector<std::string> entries, bool clearing = false);
  // Waits until everything queued so far is on disk.
  void Flush();
  // Writes immediately on the calling thread (used for the final save after
  // the thread has stopped).
  void WriteNow(const std::vector<std::string>& entries, bool clearing = false);
  // Stops the thread after it has written what is queued.
  void Stop();

 private:
  void loop(std::stop_token st);

  const std::string path_;
  const mode_t create_mode_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<std::vector<std::string>> pending_;  // newest queued snapshot
  bool pending_clearing_ = false;
  bool busy_ = false;  // a write is in progress
  std::jthread thread_;
};

// `s` with each byte lowered by std::tolower, for case-blind matching of
// history entries and completions.
std::string lower(std::string_view s);
// Joins path elements and cleans the result lexically (Go's filepath.Join).
std::string JoinPath(std::string_view a, std::string_view b);
std::string CleanPath(std::string_view p);
// `path` with a leading home directory written as "~" (the prompt and the
// completion candidates). Only whole path elements count: with the home
// directory /home/u1, /home/u1/src is ~/src but /home/u10 stays as it is.
std::string AbbreviateHome(std::string_view path, std::string_view home);

}  // namespace wisp
