// The standard log: one line per event on standard error, prefixed with the
// local date and time as "YYYY/MM/DD HH:MM:SS ". Each line goes out in one
// write(2) under a process-wide lock, so lines of concurrent threads never
// interleave. Secrets must never be passed here.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace common {

// Writes one line; a final "\n" is added when `msg` lacks one.
void Log(std::string_view msg);
// printf-style variant of Log.
void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Test seam: while a capture is alive every line (without the date prefix)
// is passed to it as well as written to standard error. Captures nest: the
// innermost one gets the lines, and its end gives them back to the one it
// covered. Create and destroy them in stack order on one thread.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(std::function<void(std::string_view)> sink);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

 private:
  std::function<void(std::string_view)>* covered_;  // the capture before this one, or null
};

// Holds back the lines this thread logs while it is alive, so that a caller
// can decide after the fact whether they are written: Release() writes them
// in order (each with the time it was logged), the destructor drops what
// was not released. Lines of other threads are not affected. Holds nest: an
// inner hold's released lines go to the hold it covers. At most kMaxLines
// lines are kept; the rest are dropped and Release() says how many.
//
// Use on one thread, in stack order.
class LogHold {
 public:
  static constexpr size_t kMaxLines = 128;

  LogHold();
  ~LogHold();
  LogHold(const LogHold&) = delete;
  LogHold& operator=(const LogHold&) = delete;

  // Writes the held lines (to the covered hold, if any) and keeps holding
  // later ones.
  void Release();

  // Used by Log(): keeps one finished line whose message (what a capture
  // sees) is line.substr(msg_at, msg_len).
  void Keep(std::string line, size_t msg_at, size_t msg_len);

 private:
  struct Held {
    std::string line;  // with time prefix and final LF
    size_t msg_at;     // where the message starts within line
    size_t msg_len;    // its length
  };
  LogHold* covered_;        // the hold this one covers on this thread, or null
  std::vector<Held> held_;  // at most kMaxLines
  size_t dropped_ = 0;      // lines beyond kMaxLines
};

// Drops every line this thread logs while it is alive, lines logged under
// a LogHold included: a decision made for a whole piece of work after the
// fact (a login that is counted, not written). Threads the work starts
// carry it over through CarryLogSilence, so the work's lines follow one
// decision whichever thread writes them.
//
// Use on one thread, in stack order.
class LogSilence {
 public:
  explicit LogSilence(bool on = true);
  ~LogSilence();
  LogSilence(const LogSilence&) = delete;
  LogSilence& operator=(const LogSilence&) = delete;

  // Whether this thread's lines are dropped now.
  static bool Active();

 private:
  bool covered_;  // this thread's silence before this one
};

// Wraps `fn` for a thread that the calling thread starts: the new thread
// runs it under the caller's silence (none when the caller has none).
template <class F>
auto CarryLogSilence(F fn) {
  return [silent = LogSilence::Active(),
          fn = std::move(fn)]<class... A>(A&&... args) mutable -> std::invoke_result_t<F&, A...> {
    LogSilence quiet(silent);
    return fn(std::forward<A>(args)...);
  };
}

}  // namespace common
