// The log layer: each message is one line on standard error with level and
// tag, and a sink sees the message as the caller wrote it.
#include "runtime/log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Log, OneLineWithLevelAndTag) {
  testing::internal::CaptureStderr();
  ZEL_LOGI("connect to %s:%d", "10.0.0.1", 5000);
  zel::log_print(zel::LogLevel::info, "recv: %s", "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "I/libzelcast: connect to 10.0.0.1:5000\n"
                 "I/libzelcast: recv: GET / HTTP/1.1\\r\\nHost: x\n");
}

TEST(Log, SinkGetsTheMessageUnchanged) {
  static std::string seen;
  zel::set_log_sink([](zel::LogLevel, const char *m, void *) { seen = m; }, nullptr);
  ZEL_LOGI("paused timeout, stop & disconnect connection\n");
  zel::set_log_sink(nullptr, nullptr);
  EXPECT_EQ(seen, "paused timeout, stop & disconnect connection\n");
}

} // namespace
