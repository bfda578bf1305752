// The av_log callback: FFmpeg's lines go to the application's log listener
// or the library's default output like every other line of the library.
#include "audio/ffmpeg_log.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/log.h"

namespace zel {
namespace {

constexpr size_t kLine = 1024;

// A line is written in pieces (several av_log calls without a line break):
// each thread joins its own pieces.
thread_local char t_partial[kLine];
thread_local size_t t_partial_len = 0;
thread_local int t_print_prefix = 1;
thread_local char t_problem[kLine];

// The last line written, and how many times it came again since: a decoder
// that meets a damaged stream says the same thing for every packet.
std::mutex g_repeat_mutex;
char g_last[kLine];
LogLevel g_last_level = LogLevel::debug;
unsigned g_repeats = 0;

LogLevel map_level(int av_level) noexcept {
  if (av_level <= AV_LOG_ERROR) return LogLevel::error;
  if (av_level <= AV_LOG_WARNING) return LogLevel::warning;
  if (av_level <= AV_LOG_INFO) return LogLevel::info;
  return LogLevel::debug;
}

// "[mp3float @ 0x55d0c0a1b2c0] Header missing" without " @ 0x55d0c0a1b2c0":
// the address says nothing to a reader and would make every context's
// lines differ; a leading "[NULL] " (a context without a name) goes too.
void drop_addresses(char *line) noexcept {
  char *at;
  while ((at = std::strstr(line, " @ 0x")) != nullptr) {
    char *end = at + 5;
    while ((*end >= '0' && *end <= '9') || (*end >= 'a' && *end <= 'f') || (*end >= 'A' && *end <= 'F'))
      ++end;
    std::memmove(at, end, std::strlen(end) + 1);
  }
  // A context without a name of its own ("[NULL @ 0x...]" before the above).
  if (std::strncmp(line, "[NULL] ", 7) == 0) std::memmove(line, line + 7, std::strlen(line + 7) + 1);
}

// The text after the leading "[...] " prefixes.
const char *without_prefix(const char *line) noexcept {
  while (*line == '[') {
    const char *close = std::strchr(line, ']');
    if (!close) break;
    line = close + 1;
    while (*line == ' ')
      ++line;
  }
  return line;
}

void emit(LogLevel level, char *line) noexcept {
  drop_addresses(line);
  if (level >= LogLevel::warning) std::snprintf(t_problem, sizeof t_problem, "%s", without_prefix(line));
  unsigned repeated = 0;
  LogLevel repeated_level = LogLevel::debug;
  {
    std::lock_guard lock(g_repeat_mutex);
    if (level == g_last_level && std::strcmp(line, g_last) == 0) {
      ++g_repeats;
      return;
    }
    repeated = g_repeats;
    repeated_level = g_last_level;
    g_repeats = 0;
    g_last_level = level;
    std::snprintf(g_last, sizeof g_last, "%s", line);
  }
  if (repeated > 0) log_print(repeated_level, "FFmpeg: the line before repeated %u more times", repeated);
  log_print(level, "FFmpeg: %s", line);
}

void on_av_log(void *avcl, int av_level, const char *fmt, va_list ap) {
  if (av_level > AV_LOG_DEBUG) return; // trace: per-byte detail
  const LogLevel level = map_level(av_level);
  // The text of an open's failure is kept even when the line is filtered.
  if (!log_enabled(level) && level < LogLevel::warning) return;
  char piece[kLine];
  va_list copy;
  va_copy(copy, ap);
  av_log_format_line2(avcl, av_level, fmt, copy, piece, sizeof piece, &t_print_prefix);
  va_end(copy);
  size_t n = std::strlen(piece);
  size_t room = sizeof t_partial - 1 - t_partial_len;
  if (n > room) n = room;
  std::memcpy(t_partial + t_partial_len, piece, n);
  t_partial_len += n;
  t_partial[t_partial_len] = '\0';
  const bool whole = t_partial_len > 0 && t_partial[t_partial_len - 1] == '\n';
  if (!whole && t_partial_len < sizeof t_partial - 1) return;
  while (t_partial_len > 0 && (t_partial[t_partial_len - 1] == '\n' || t_partial[t_partial_len - 1] == '\r'))
    t_partial[--t_partial_len] = '\0';
  if (t_partial_len > 0) emit(level, t_partial);
  t_partial_len = 0;
  t_partial[0] = '\0';
}

std::once_flag g_installed;

__attribute__((constructor)) void install_at_load() {
  install_ffmpeg_log();
}

} // namespace

void install_ffmpeg_log() noexcept {
  std::call_once(g_installed, [] { av_log_set_callback(on_av_log); });
}

const char *ffmpeg_last_problem() noexcept {
  return t_problem;
}

void ffmpeg_clear_last_problem() noexcept {
  t_problem[0] = '\0';
}

namespace {
void log_for_test(int av_level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  on_av_log(nullptr, av_level, fmt, ap);
  va_end(ap);
}
} // namespace

void ffmpeg_log_line_for_test(int av_level, const char *line) noexcept {
  log_for_test(av_level, "%s", line);
}

} // namespace zel
