// The log layer: one line per message on standard error with level and tag,
// filtered by level; the application's listener with levels; and a standard
// error that cannot take a line, which drops it instead of waiting.
#include "runtime/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "zelcast/zelcast.h"

namespace {

using namespace std::chrono_literals;

// Leaves the defaults (no listener, info) behind whatever a test set.
class Log : public ::testing::Test {
protected:
  void TearDown() override { zelcast_set_log_listener(nullptr, nullptr, ZELCAST_LOG_INFO); }
};

TEST_F(Log, OneLineWithLevelAndTagFilteredByLevel) {
  testing::internal::CaptureStderr();
  ZEL_LOGI("connect to %s:%d", "10.0.0.1", 5000);
  zel::log_print(zel::LogLevel::info, "recv: %s", "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ZEL_LOGD("resend %d-%d to %s\n", 1, 2, "10.0.0.1"); // below info: not written
  zelcast_set_log_listener(nullptr, nullptr, ZELCAST_LOG_DEBUG);
  ZEL_LOGD("resend %d-%d to %s\n", 1, 2, "10.0.0.1");
  zelcast_set_log_listener(nullptr, nullptr, ZELCAST_LOG_ERROR);
  ZEL_LOGW("padding! %d\n", 1);
  ZEL_LOGE("Address already in use: Address already in use");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "I/libzelcast: connect to 10.0.0.1:5000\n"
                 "I/libzelcast: recv: GET / HTTP/1.1\\r\\nHost: x\n"
                 "D/libzelcast: resend 1-2 to 10.0.0.1\n"
                 "E/libzelcast: Address already in use: Address already in use\n");
}

TEST_F(Log, SinkGetsTheMessageUnchanged) {
  static std::string seen;
  zel::set_log_sink([](zel::LogLevel, const char *m, void *) { seen = m; }, nullptr);
  ZEL_LOGI("paused timeout, stop & disconnect connection\n");
  zel::set_log_sink(nullptr, nullptr);
  EXPECT_EQ(seen, "paused timeout, stop & disconnect connection\n");
}

struct Lines {
  std::vector<std::pair<uint32_t, std::string>> got;
  static void put(uint32_t level, const char *line, void *self) {
    static_cast<Lines *>(self)->got.emplace_back(level, line);
  }
};

TEST_F(Log, ListenerGetsEachLineWithItsLevelAndNothingOnStandardError) {
  Lines lines;
  testing::internal::CaptureStderr();
  zelcast_set_log_listener(Lines::put, &lines, ZELCAST_LOG_DEBUG);
  ZEL_LOGE("pthread_mutex_lock: %d\n", 22);
  ZEL_LOGW("w");
  ZEL_LOGI("connection is disconnected, must reconnect\n");
  ZEL_LOGD("not found %d\n", 7);
  zelcast_set_log_listener(Lines::put, &lines, ZELCAST_LOG_WARNING);
  ZEL_LOGI("filtered");
  ZEL_LOGW("kept");
  zelcast_set_log_listener(Lines::put, &lines, 0);
  ZEL_LOGE("none at level 0");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const std::vector<std::pair<uint32_t, std::string>> want = {
      {ZELCAST_LOG_ERROR, "pthread_mutex_lock: 22"},
      {ZELCAST_LOG_WARNING, "w"},
      {ZELCAST_LOG_INFO, "connection is disconnected, must reconnect"},
      {ZELCAST_LOG_DEBUG, "not found 7"},
      {ZELCAST_LOG_WARNING, "kept"},
  };
  EXPECT_EQ(lines.got, want);
  zelcast_set_log_listener(nullptr, nullptr, ZELCAST_LOG_INFO);
  testing::internal::CaptureStderr();
  ZEL_LOGI("back to standard error");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "I/libzelcast: back to standard error\n");
  EXPECT_EQ(lines.got.size(), want.size()); // the old listener is not called again
}

// Standard error is a pipe that nobody reads and that is full: a line must
// come back at once, counted as dropped, and the descriptor keep its flags.
TEST_F(Log, FullStandardErrorDropsLinesInsteadOfWaiting) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const int fill = open(("/proc/self/fd/" + std::to_string(p[1])).c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fill, 0); // a description of its own: p[1] stays blocking
  const std::string chunk(4096, 'x');
  while (write(fill, chunk.data(), chunk.size()) > 0) {
  }
  close(fill);
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  ASSERT_EQ(dup2(p[1], STDERR_FILENO), STDERR_FILENO);
  const uint64_t before = zelcast_get_log_dropped();
  auto done = std::async(std::launch::async, [] {
    for (int i = 0; i < 100; ++i)
      ZEL_LOGI("line %d that cannot be written", i);
  });
  const bool prompt = done.wait_for(5s) == std::future_status::ready;
  // Unblock a writer that did wait, so that the test ends either way.
  const int flags = fcntl(STDERR_FILENO, F_GETFL);
  char sink[65536];
  fcntl(p[0], F_SETFL, O_NONBLOCK);
  while (!prompt && done.wait_for(10ms) != std::future_status::ready)
    while (read(p[0], sink, sizeof sink) > 0) {
    }
  done.wait();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(p[0]);
  close(p[1]);
  EXPECT_TRUE(prompt) << "a log line waited for a full standard error";
  EXPECT_EQ(zelcast_get_log_dropped() - before, 100u);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
}

TEST(LogWrite, SocketAndClosedDescriptors) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_TRUE(zel::write_without_waiting(sv[0], "abc", 3));
  char buf[4] = {};
  EXPECT_EQ(read(sv[1], buf, sizeof buf), 3);
  close(sv[1]); // no reader: no SIGPIPE, just false
  EXPECT_FALSE(zel::write_without_waiting(sv[0], "abc", 3));
  close(sv[0]);
  EXPECT_FALSE(zel::write_without_waiting(sv[0], "abc", 3));
}

} // namespace
