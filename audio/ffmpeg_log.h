// FFmpeg's own messages through the library's log: a callback of av_log that
// maps FFmpeg's levels onto the library's four, joins the pieces of a line,
// and counts a line repeated at once instead of writing it again.
#pragma once

#include <cstddef>

namespace zel {

// Installs the callback (once per process; later calls do nothing). The
// library calls it as it is loaded, before any code of an application that
// links it runs, so an application's own av_log_set_callback, made later,
// replaces it (FFmpeg keeps the last callback set).
void install_ffmpeg_log() noexcept;

// The last line FFmpeg wrote at warning level or above on this thread since
// the last clear, without its "[name @ address]" prefix; "" when none. For
// the text of a failed open.
const char *ffmpeg_last_problem() noexcept;
void ffmpeg_clear_last_problem() noexcept;

// Test hook: hands one line to the callback as FFmpeg would.
void ffmpeg_log_line_for_test(int av_level, const char *line) noexcept;

} // namespace zel
