// Collects the log lines written while the object lives.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "common/log.h"

namespace server {

class LogLines {
 public:
  LogLines()
      : capture_([this](std::string_view line) {
          std::lock_guard lk(mu_);
          text_.append(line).append("\n");
        }) {}
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  // How often `needle` occurs in the lines so far.
  size_t Count(std::string_view needle) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (size_t at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }

 private:
  std::mutex mu_;
  std::string text_;
  common::ScopedLogCapture capture_;
};

}  // namespace server
