// Collects the library's log messages, with their levels, while alive (the
// log layer's test sink: every level, as the caller wrote the message).
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/log.h"

namespace zel::test {

class LogCapture {
public:
  LogCapture() { set_log_sink(&LogCapture::sink, this); }
  ~LogCapture() { set_log_sink(nullptr, nullptr); }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<std::pair<LogLevel, std::string>> entries() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Every message so far, joined as they were written.
  std::string text() {
    std::lock_guard lock(mu_);
    std::string all;
    for (auto &l : lines_)
      all += l.second;
    return all;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

private:
  static void sink(LogLevel level, const char *msg, void *ctx) {
    auto *self = static_cast<LogCapture *>(ctx);
    std::lock_guard lock(self->mu_);
    self->lines_.emplace_back(level, msg);
  }
  std::mutex mu_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

} // namespace zel::test
