// Log output: a listener set by the application, else the Android log
// facility where there is one and standard error elsewhere, or a sink
// installed by a test; filtered by level and never waiting for a sink.
#include "runtime/log.h"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "zelcast/zelcast.h"

#ifdef __ANDROID__
// Provided by Android's liblog, which writes to the log daemon's socket
// without waiting (it drops when the daemon is behind).
extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...);
#endif

namespace zel {
namespace {

// The test sink: rarely set, so a flag keeps its lock off the common path.
std::mutex g_sink_mutex;
std::atomic<bool> g_sink_set{false};
LogSink g_sink = nullptr;
void *g_sink_ctx = nullptr;

// The application's listener. Lines take the lock shared, so threads log side
// by side; a new listener takes it exclusively, which waits for the calls in
// progress, so the old user data is not used after the setter returns.
std::shared_mutex g_listener_mutex;
zelcast_log_listener g_listener = nullptr;
void *g_listener_data = nullptr;
std::atomic<uint32_t> g_level{ZELCAST_LOG_INFO};

// Serialises our own writes to standard error: two lines that each found room
// for one must not share it and leave the second waiting.
std::mutex g_write_mutex;
std::atomic<uint64_t> g_dropped{0};

constexpr size_t kMaxMessage = 1024;

// error 1, warning 2, info 3, debug 4 from the Android priorities 6 to 3.
uint32_t public_level(LogLevel level) noexcept {
  return 7u - static_cast<uint32_t>(level);
}

char level_letter(LogLevel level) noexcept {
  switch (level) {
  case LogLevel::debug: return 'D';
  case LogLevel::info: return 'I';
  case LogLevel::warn: return 'W';
  case LogLevel::error: return 'E';
  }
  return 'I';
}

// The message without its trailing line breaks.
size_t trimmed_length(const char *text) noexcept {
  size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r'))
    --n;
  return n;
}

bool to_test_sink(LogLevel level, const char *text) noexcept {
  if (!g_sink_set.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(g_sink_mutex);
  if (!g_sink) return false;
  g_sink(level, text, g_sink_ctx);
  return true;
}

// True when a listener took the line.
bool to_listener(LogLevel level, char *text) noexcept {
  std::shared_lock lock(g_listener_mutex);
  if (!g_listener) return false;
  text[trimmed_length(text)] = '\0';
  g_listener(public_level(level), text, g_listener_data);
  return true;
}

#ifndef __ANDROID__
// One line on standard error: "L/libzelcast: message", the breaks inside a
// message (a logged request) written as \r and \n. At most PIPE_BUF bytes,
// so a pipe with room takes it whole.
void to_stderr(LogLevel level, const char *text) noexcept {
  char line[2 * kMaxMessage + 32];
  static_assert(sizeof line <= PIPE_BUF);
  int used = std::snprintf(line, sizeof line, "%c/%s: ", level_letter(level), kLogTag);
  const size_t n = trimmed_length(text);
  size_t at = used > 0 ? static_cast<size_t>(used) : 0;
  for (size_t i = 0; i < n && at + 3 < sizeof line; ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      line[at++] = '\\';
      line[at++] = text[i] == '\n' ? 'n' : 'r';
    } else {
      line[at++] = text[i];
    }
  }
  line[at++] = '\n';
  std::lock_guard lock(g_write_mutex);
  if (!write_without_waiting(STDERR_FILENO, line, at)) g_dropped.fetch_add(1, std::memory_order_relaxed);
}
#endif

} // namespace

bool write_without_waiting(int fd, const char *bytes, size_t length) noexcept {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  if (S_ISSOCK(st.st_mode)) {
    const ssize_t n = send(fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(length);
  }
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, 0) != 1 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) || !(p.revents & POLLOUT))
    return false;
  const ssize_t n = write(fd, bytes, length);
  return n == static_cast<ssize_t>(length);
}

void set_log_sink(LogSink sink, void *ctx) noexcept {
  std::lock_guard lock(g_sink_mutex);
  g_sink = sink;
  g_sink_ctx = ctx;
  g_sink_set.store(sink != nullptr, std::memory_order_release);
}

bool log_enabled(LogLevel level) noexcept {
  return g_sink_set.load(std::memory_order_acquire) ||
         public_level(level) <= g_level.load(std::memory_order_relaxed);
}

namespace {

// The library's level of a public one (1 error to 4 debug; above 4 is debug).
LogLevel from_public(uint32_t level) noexcept {
  switch (level) {
  case ZELCAST_LOG_ERROR: return LogLevel::error;
  case ZELCAST_LOG_WARNING: return LogLevel::warning;
  case ZELCAST_LOG_INFO: return LogLevel::info;
  default: return LogLevel::debug;
  }
}

void to_default_output(LogLevel level, const char *text) noexcept {
#ifdef __ANDROID__
  __android_log_print(static_cast<int>(level), kLogTag, "%s", text);
#else
  to_stderr(level, text);
#endif
}

} // namespace

void log_vprint(LogLevel level, const char *fmt, va_list ap) noexcept {
  if (!log_enabled(level)) return;
  char text[kMaxMessage];
  vsnprintf(text, sizeof text, fmt, ap);
  if (to_test_sink(level, text)) return;
  if (public_level(level) > g_level.load(std::memory_order_relaxed)) return;
  if (to_listener(level, text)) return;
  to_default_output(level, text);
}

void log_print(LogLevel level, const char *fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  log_vprint(level, fmt, ap);
  va_end(ap);
}

} // namespace zel

extern "C" {

void zelcast_set_log_listener(zelcast_log_listener listener, void *user_data, uint32_t level) noexcept {
  std::unique_lock lock(zel::g_listener_mutex);
  zel::g_listener = listener;
  zel::g_listener_data = listener ? user_data : nullptr;
  zel::g_level.store(std::min<uint32_t>(level, ZELCAST_LOG_DEBUG), std::memory_order_relaxed);
}

void zelcast_log_write(uint32_t level, const char *line) noexcept {
  if (level == 0 || !line) return;
  zel::log_print(zel::from_public(level), "%s", line);
}

void zelcast_log_write_default(uint32_t level, const char *line) noexcept {
  if (level == 0 || !line) return;
  const zel::LogLevel l = zel::from_public(level);
  if (zel::public_level(l) > zel::g_level.load(std::memory_order_relaxed)) return;
  char text[zel::kMaxMessage];
  std::snprintf(text, sizeof text, "%s", line);
  zel::to_default_output(l, text);
}

uint64_t zelcast_get_log_dropped(void) noexcept {
  return zel::g_dropped.load(std::memory_order_relaxed);
}

} // extern "C"
