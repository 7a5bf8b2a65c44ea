#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/gofmt.h"

namespace common {
namespace {

std::mutex g_log_mu;
std::function<void(std::string_view)>* g_capture = nullptr;  // guarded by g_log_mu
thread_local LogHold* t_hold = nullptr;                      // innermost hold of this thread
thread_local bool t_silent = false;                          // this thread's lines are dropped

// Writes one finished line; msg is the part of it without the prefix.
void Emit(std::string_view line, std::string_view msg) {
  std::lock_guard<std::mutex> lock(g_log_mu);
  // Standard error is the last resort: a failed write has nowhere to go.
  (void)WriteAll(STDERR_FILENO, line);
  if (g_capture != nullptr) (*g_capture)(msg);
}

}  // namespace

void Log(std::string_view msg) {
  if (t_silent) return;
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  std::string line = Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const size_t prefix = line.size();
  line.append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (t_hold != nullptr) {
    t_hold->Keep(std::move(line), prefix, msg.size());
    return;
  }
  Emit(line, std::string_view(line).substr(prefix, msg.size()));
}

void Logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = Vsprintf(fmt, ap);
  va_end(ap);
  Log(msg);
}

ScopedLogCapture::ScopedLogCapture(std::function<void(std::string_view)> sink) {
  auto* mine = new std::function<void(std::string_view)>(std::move(sink));
  std::lock_guard<std::mutex> lock(g_log_mu);
  covered_ = g_capture;
  g_capture = mine;
}

ScopedLogCapture::~ScopedLogCapture() {
  std::lock_guard<std::mutex> lock(g_log_mu);
  delete g_capture;
  g_capture = covered_;
}

LogSilence::LogSilence(bool on) : covered_(t_silent) { t_silent = covered_ || on; }

LogSilence::~LogSilence() { t_silent = covered_; }

bool LogSilence::Active() { return t_silent; }

LogHold::LogHold() : covered_(t_hold) { t_hold = this; }

LogHold::~LogHold() { t_hold = covered_; }

void LogHold::Keep(std::string line, size_t msg_at, size_t msg_len) {
  if (held_.size() >= kMaxLines) {
    ++dropped_;
    return;
  }
  held_.push_back({std::move(line), msg_at, msg_len});
}

void LogHold::Release() {
  std::vector<Held> held = std::move(held_);
  held_.clear();
  const size_t dropped = std::exchange(dropped_, 0);
  // A silence decided since covers what was held before it.
  if (t_silent) return;
  // Lines go where they would have gone without this hold.
  LogHold* const self = t_hold;
  t_hold = covered_;
  for (auto& h : held) {
    if (covered_ != nullptr) {
      covered_->Keep(std::move(h.line), h.msg_at, h.msg_len);
    } else {
      Emit(h.line, std::string_view(h.line).substr(h.msg_at, h.msg_len));
    }
  }
  if (dropped > 0) Logf("(%zu more log lines left out)", dropped);
  t_hold = self;
}

}  // namespace common
