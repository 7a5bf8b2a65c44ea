// The standard log: one line per event on standard error, prefixed with the
// local date and time as "YYYY/MM/DD HH:MM:SS ". Each line goes out in one
// write(2) under a process-wide lock, so lines of concurrent threads never
// interleave. Secrets must never be passed here.
#pragma once

#include <functional>
#include <string>
#include <string_view>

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

}  // namespace common
