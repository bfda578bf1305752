// FFmpeg's lines through the library's log: levels mapped, addresses
// dropped, a line repeated at once counted instead of written again.
#include "audio/ffmpeg_log.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <mutex>
#include <string>
#include <vector>

#include "runtime/log.h"

namespace zel {
namespace {

struct Line {
  LogLevel level;
  std::string text;
};

std::mutex g_mutex;
std::vector<Line> g_lines;

void sink(LogLevel level, const char *message, void *) {
  std::lock_guard lock(g_mutex);
  g_lines.push_back({level, message});
}

TEST(FfmpegLog, LinesReachTheLogOnceWithTheirRepeatsCounted) {
  set_log_sink(sink, nullptr);
  for (int i = 0; i < 160; ++i)
    ffmpeg_log_line_for_test(AV_LOG_ERROR, "[mp3float @ 0x55d0c0a1b2c0] Header missing\n");
  ffmpeg_log_line_for_test(AV_LOG_WARNING, "[http @ 0x7f00aa] HTTP error 404 Not Found\n");
  ffmpeg_log_line_for_test(AV_LOG_INFO, "[ogg @ 0x1] a line ");
  ffmpeg_log_line_for_test(AV_LOG_INFO, "in two pieces\n");
  ffmpeg_log_line_for_test(AV_LOG_INFO, "[NULL @ 0x5] Opening 'a.mp3' for reading\n");
  ffmpeg_log_line_for_test(AV_LOG_VERBOSE, "verbose\n");
  ffmpeg_log_line_for_test(AV_LOG_TRACE, "trace\n");
  set_log_sink(nullptr, nullptr);
  std::vector<Line> want = {
      {LogLevel::error, "FFmpeg: [mp3float] Header missing"},
      {LogLevel::error, "FFmpeg: the line before repeated 159 more times"},
      {LogLevel::warning, "FFmpeg: [http] HTTP error 404 Not Found"},
      {LogLevel::info, "FFmpeg: [ogg] a line in two pieces"},
      {LogLevel::info, "FFmpeg: Opening 'a.mp3' for reading"},
      {LogLevel::debug, "FFmpeg: verbose"},
  };
  std::lock_guard lock(g_mutex);
  ASSERT_EQ(g_lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(g_lines[i].text, want[i].text) << i;
    EXPECT_EQ(g_lines[i].level, want[i].level) << i;
  }
  // The last complaint of this thread, for the words of a failed open.
  EXPECT_STREQ(ffmpeg_last_problem(), "HTTP error 404 Not Found");
  ffmpeg_clear_last_problem();
  EXPECT_STREQ(ffmpeg_last_problem(), "");
}

} // namespace
} // namespace zel
