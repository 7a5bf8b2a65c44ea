// Text formatting in the conventions of the daemon's message formats, which
// follow Go's fmt and time packages: %q quoting, duration text ("15m0s"),
// RFC 3339 timestamps with trimmed nanoseconds, and printf-style formatting.
//
// All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdarg>
#include <string>
#include <string_view>

namespace common {

// printf-style formatting into a std::string (g++ 12 has no std::format).
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same over a va_list, for other variadic formatters (Logf). Leaves `ap`
// untouched for the caller to va_end.
std::string Vsprintf(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// Go's %q / strconv.Quote: double-quoted, with \a \b \f \n \r \t \v \\ \"
// escapes, printable runes kept, other runes as \xNN, \uNNNN or \UNNNNNNNN,
// and each byte of invalid UTF-8 as \xNN.
std::string Quote(std::string_view s);

// Go's time.Duration.String: "0s", "1.5s", "15m0s", "1h0m0s", "500ms", "2µs".
std::string FormatDuration(std::chrono::nanoseconds d);

// RFC 3339 with nanoseconds, trailing zeros of the fraction trimmed (Go's
// time.RFC3339Nano). With utc=true the zone is "Z", otherwise the local zone
// offset ("+01:00", or "Z" when the local zone is UTC).
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, bool utc = false);
// RFC 3339 without a fraction (Go's time.RFC3339).
std::string FormatRFC3339(std::chrono::system_clock::time_point t, bool utc = false);

// Go's time.Time.String (the %v of a time) without the monotonic clock
// reading: "2006-01-02 15:04:05.999999999 -0700 MST" in the local zone, the
// fraction's trailing zeros trimmed (with its dot when nothing is left).
std::string FormatTime(std::chrono::system_clock::time_point t);

// Go's %o of a number (file modes print as "600", "755").
std::string FormatOctal(unsigned long v);

}  // namespace common
