// Helpers shared by the unit tests: time-outs scaled for slow runs
// (sanitizers, emulation), and paths of the source and build trees.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

namespace zel::test {

// ZEL_TEST_TIME_SCALE (a positive number, default 1) stretches every bound a
// test puts on how long something may take. CI sets it for sanitizer and
// emulated runs.
inline double time_scale() {
  const char *s = std::getenv("ZEL_TEST_TIME_SCALE");
  double v = s ? std::atof(s) : 1.0;
  return v > 0 ? v : 1.0;
}

inline std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(d.count()) * time_scale()));
}

inline std::string source_dir() { return ZEL_TEST_SOURCE_DIR; }
inline std::string binary_dir() { return ZEL_TEST_BINARY_DIR; }

} // namespace zel::test
