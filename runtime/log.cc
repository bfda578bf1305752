// Log output: the Android log facility where there is one, standard error
// elsewhere, or a sink installed by a test.
#include "runtime/log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#ifdef __ANDROID__
// Provided by Android's liblog.
extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...);
#endif

namespace zel {
namespace {

std::mutex g_sink_mutex;
LogSink g_sink = nullptr;
void *g_sink_ctx = nullptr;

char level_letter(LogLevel level) {
  switch (level) {
  case LogLevel::debug: return 'D';
  case LogLevel::info: return 'I';
  case LogLevel::warn: return 'W';
  case LogLevel::error: return 'E';
  }
  return 'I';
}

} // namespace

void set_log_sink(LogSink sink, void *ctx) noexcept {
  std::lock_guard lock(g_sink_mutex);
  g_sink = sink;
  g_sink_ctx = ctx;
}

void log_vprint(LogLevel level, const char *fmt, va_list ap) noexcept {
  char text[1024];
  vsnprintf(text, sizeof text, fmt, ap);
  {
    std::lock_guard lock(g_sink_mutex);
    if (g_sink) {
      g_sink(level, text, g_sink_ctx);
      return;
    }
  }
#ifdef __ANDROID__
  __android_log_print(static_cast<int>(level), kLogTag, "%s", text);
#else
  // One line per message: a trailing line break is dropped and the breaks
  // inside a message (a logged request) are written as \r and \n.
  size_t n = strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
  char line[2 * sizeof text];
  size_t used = 0;
  for (size_t i = 0; i < n && used + 2 < sizeof line; ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      line[used++] = '\\';
      line[used++] = text[i] == '\n' ? 'n' : 'r';
    } else {
      line[used++] = text[i];
    }
  }
  line[used] = '\0';
  fprintf(stderr, "%c/%s: %s\n", level_letter(level), kLogTag, line);
#endif
}

void log_print(LogLevel level, const char *fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  log_vprint(level, fmt, ap);
  va_end(ap);
}

} // namespace zel
