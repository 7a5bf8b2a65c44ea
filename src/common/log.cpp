#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/files.h"
#include "common/gofmt.h"

namespace common {
namespace {

std::mutex g_log_mu;
std::function<void(std::string_view)>* g_capture = nullptr;  // guarded by g_log_mu

}  // namespace

void Log(std::string_view msg) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  std::string line = Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(g_log_mu);
  // Standard error is the last resort: a failed write has nowhere to go.
  (void)WriteAll(STDERR_FILENO, line);
  if (g_capture != nullptr) (*g_capture)(msg);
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

}  // namespace common
