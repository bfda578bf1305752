// The library's log: connection-level messages at info priority under the tag
// "libzelcast". On Android they go to the system log; elsewhere each message
// becomes one line on standard error carrying the level and the tag.
#pragma once

#include <cstdarg>

namespace zel {

inline constexpr const char *kLogTag = "libzelcast";

enum class LogLevel { debug = 3, info = 4, warn = 5, error = 6 };

void log_print(LogLevel level, const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
void log_vprint(LogLevel level, const char *fmt, va_list ap) noexcept
    __attribute__((format(printf, 2, 0)));

#define ZEL_LOGI(...) ::zel::log_print(::zel::LogLevel::info, __VA_ARGS__)

// Test hook: while a sink is set, every message is handed to it (already
// formatted, as the caller wrote it) instead of the platform log.
using LogSink = void (*)(LogLevel level, const char *message, void *ctx);
void set_log_sink(LogSink sink, void *ctx) noexcept;

} // namespace zel
