// The library's log: every diagnostic of the library goes through here with a
// level (error, warning, info, debug). An application may take the lines with
// zelcast_set_log_listener; without a listener they go to the Android log
// under the tag "libzelcast", or elsewhere to standard error, one line each,
// carrying the level and the tag. Lines below the set level (info unless the
// application chose another) are not formatted at all.
//
// No call here waits for a sink: a line that standard error cannot take at
// once is dropped and counted (zelcast_get_log_dropped).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace zel {

inline constexpr const char *kLogTag = "libzelcast";

// The values are the Android log priorities, handed on as they are.
enum class LogLevel { debug = 3, info = 4, warn = 5, warning = warn, error = 6 };

// True when a line of `level` would go anywhere: callers that build costly
// arguments may ask first.
bool log_enabled(LogLevel level) noexcept;
void log_print(LogLevel level, const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
void log_vprint(LogLevel level, const char *fmt, va_list ap) noexcept __attribute__((format(printf, 2, 0)));

#define ZEL_LOGE(...) ::zel::log_print(::zel::LogLevel::error, __VA_ARGS__)
#define ZEL_LOGW(...) ::zel::log_print(::zel::LogLevel::warning, __VA_ARGS__)
#define ZEL_LOGI(...) ::zel::log_print(::zel::LogLevel::info, __VA_ARGS__)
#define ZEL_LOGD(...) ::zel::log_print(::zel::LogLevel::debug, __VA_ARGS__)

// Test hook: while a sink is set, every message of every level is handed to
// it (already formatted, as the caller wrote it) instead of the listener or
// the platform log.
using LogSink = void (*)(LogLevel level, const char *message, void *ctx);
void set_log_sink(LogSink sink, void *ctx) noexcept;

// Writes `length` bytes to `fd` only if that cannot block: a socket is sent
// to with MSG_DONTWAIT, anything else is written only when poll finds room at
// once (a pipe then takes up to PIPE_BUF bytes whole). False when nothing or
// not all was written. The descriptor's own flags are left as they are.
bool write_without_waiting(int fd, const char *bytes, size_t length) noexcept;

} // namespace zel
