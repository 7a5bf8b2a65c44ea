/*
 * Go-compatible text formatting on top of C stdio and utf8proc. Sprintf and Vsprintf measure with
 * one vsnprintf pass and fill with a second; the other functions build their pieces with Sprintf.
 * Quote walks the input rune by rune with DecodeRune, and for each rune chooses a literal copy, a
 * short escape or a hex escape. FormatDuration fills a fixed buffer from its end backwards through
 * FmtFrac and FmtInt. The timestamp functions split a time point into whole seconds and a
 * non-negative nanosecond fraction before handing the seconds to the C time library.
 */
#include "common/gofmt.h"

#include <utf8proc.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

#include "common/utf8.h"

namespace common {

std::string Vsprintf(const char* fmt, va_list ap) {
  // The first pass only measures; it consumes a copy so that `ap` stays
  // usable for the second.
  va_list measure;
  va_copy(measure, ap);
  // With a null buffer and size 0, vsnprintf returns the length the output would have. A zero or
  // negative result leaves `out` empty.
  int n = std::vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  std::string out;
  if (n > 0) {
    // The extra byte takes the NUL that vsnprintf writes; the resize below drops it again.
    out.resize(static_cast<size_t>(n) + 1);
    va_list write;
    va_copy(write, ap);
    std::vsnprintf(out.data(), out.size(), fmt, write);
    va_end(write);
    out.resize(static_cast<size_t>(n));
  }
  return out;
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = Vsprintf(fmt, ap);
  va_end(ap);
  return out;
}

namespace {

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space.
bool IsPrintRune(utf8proc_int32_t r) {
  // Space is the only separator counted as printable. Other separators, controls, format,
  // private-use and unassigned runes fall to default.
  if (r == ' ') return true;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // A genuine U+FFFD is three bytes in UTF-8, so the n == 1 test tells a decoding failure apart
    // from that rune.
    const DecodedRune d = DecodeRune(s.substr(i));
    const auto r = static_cast<utf8proc_int32_t>(d.rune);
    const size_t n = d.size;
    if (n == 1 && d.rune == kReplacementChar) {  // invalid UTF-8: one byte as \xNN
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (r < 0x80 && r >= 0x20 && r != 0x7f) {
      out.push_back(static_cast<char>(r));
    } else if (r >= 0x80 && IsPrintRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7f) {
            out += "\\x";
            out.push_back(kHex[(r >> 4) & 15]);
            out.push_back(kHex[r & 15]);
          } else if (r < 0x10000) {
            out += Sprintf("\\u%04x", static_cast<unsigned>(r));
          } else {
            out += Sprintf("\\U%08x", static_cast<unsigned>(r));
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

namespace {

// fmtFrac and fmtInt of Go's time package, writing backwards into buf.
int FmtFrac(char* buf, int w, uint64_t v, int prec, uint64_t* nv) {
  // Consumes prec low digits of v and writes nothing until the first non-zero one. With v=1500000
  // and prec 6 it writes ".5" and leaves 1 in *nv; an all-zero fraction writes no dot.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) {
      w--;
      buf[w] = static_cast<char>(digit + '0');
    }
    v /= 10;
  }
  if (print) {
    w--;
    buf[w] = '.';
  }
  *nv = v;
  return w;
}

// Writes at least one digit, right to left, ending just before w, and returns the new start.
int FmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    w--;
    buf[w] = '0';
  } else {
    while (v > 0) {
      w--;
      buf[w] = static_cast<char>(v % 10 + '0');
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest output is the most negative duration, "-2562047h47m16.854775808s", at 25 bytes.
  char buf[32];
  int w = sizeof(buf);
  int64_t sd = d.count();
  // Negating as unsigned also covers the most negative count, whose magnitude does not fit in
  // int64_t.
  uint64_t u = static_cast<uint64_t>(sd);
  bool neg = sd < 0;
  if (neg) u = -u;
  // Below one second, the unit sets the fraction's precision: 1500 ns gives prec 3 and "1.5µs",
  // and 999 ns gives "999ns".
  if (u < 1000000000ULL) {
    int prec = 0;
    w--;
    buf[w] = 's';
    w--;
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" is two bytes in UTF-8; w already points at one slot.
      w--;
      buf[w] = '\xc2';
      buf[w + 1] = '\xb5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec, &u);
    w = FmtInt(buf, w, u);
  } else {
    // From one second up, the fraction is nine digits, then seconds mod 60, minutes mod 60 and
    // whole hours, each larger part written only when it is non-zero. 90 s gives "1m30s", and 3600
    // s gives "1h0m0s".
    w--;
    buf[w] = 's';
    w = FmtFrac(buf, w, u, 9, &u);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      w--;
      buf[w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        w--;
        buf[w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) {
    w--;
    buf[w] = '-';
  }
  return std::string(buf + w, sizeof(buf) - static_cast<size_t>(w));
}

namespace {

std::string FormatRFC3339Impl(std::chrono::system_clock::time_point t, bool utc, bool nanos) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so times before the epoch need a fix. -1.5 s gives secs -1 and
  // frac -5e8, which become secs -2 and frac 5e8, that is 23:59:58.5 UTC of the day before.
  int64_t secs = ns_total / 1000000000;
  int64_t frac = ns_total % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  std::string out = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Nine digits with the trailing zeros stripped: 120000000 ns gives ".12". A zero fraction prints
  // nothing.
  if (nanos && frac != 0) {
    std::string f = Sprintf("%09lld", static_cast<long long>(frac));
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  // tm_gmtoff is the offset east of UTC in seconds. 19800 gives hours 19800/3600 = 5 and minutes
  // (19800 % 3600)/60 = 30, so "+05:30". A zero offset prints "Z" even for local time.
  long off = utc ? 0 : tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += Sprintf("%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

}  // namespace

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, bool utc) {
  return FormatRFC3339Impl(t, utc, true);
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t, bool utc) {
  return FormatRFC3339Impl(t, utc, false);
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns_total / 1000000000;
  int64_t frac = ns_total % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = Sprintf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string f = Sprintf("%09lld", static_cast<long long>(frac));
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  // Unlike the RFC 3339 forms, the offset here has no colon and is always numeric, "+0000"
  // included.
  long off = tm.tm_gmtoff;
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  const std::string numeric = Sprintf("%c%02ld%02ld", sign, off / 3600, (off % 3600) / 60);
  const bool named = tm.tm_zone != nullptr && tm.tm_zone[0] != '\0';
  // Without a zone abbreviation from the C library, the numeric offset stands in for it, as in
  // "-0700 -0700".
  out += " " + numeric + " " + (named ? std::string(tm.tm_zone) : numeric);
  return out;
}

// Prints no leading zero: 0600 gives "600".
std::string FormatOctal(unsigned long v) { return Sprintf("%lo", v); }

}  // namespace common
