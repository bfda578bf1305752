// Shared pieces of the client tests: WAV sources whose every frame tells its
// own index, a client wired to a fake speaker, and an event recorder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "runtime/speaker.h"
#include "tests/support/fake_speaker.h"
#include "tests/support/test_util.h"
#include "tests/support/wav_file.h"

namespace zel::test {

// Frame i of the source holds i in its two 16-bit samples (low half left,
// high half right), so a packet tells where in the source it comes from.
inline std::string write_indexed_wav(const std::string &name, uint32_t frames) {
  std::string path = binary_dir() + "/" + name + "." + std::to_string(getpid()) + ".wav";
  std::string d = wav_header(frames);
  for (uint32_t i = 0; i < frames; ++i)
    for (uint32_t half : {i & 0xFFFF, i >> 16}) {
      d.push_back(static_cast<char>(half));
      d.push_back(static_cast<char>(half >> 8));
    }
  std::ofstream(path, std::ios::binary).write(d.data(), static_cast<std::streamsize>(d.size()));
  return path;
}

// The source frame index carried by the first frame of a PCM packet's payload
// (big-endian samples on the wire).
inline uint32_t first_frame_index(const std::vector<uint8_t> &payload) {
  if (payload.size() < 4) return 0;
  uint32_t lo = static_cast<uint32_t>(payload[0] << 8 | payload[1]);
  uint32_t hi = static_cast<uint32_t>(payload[2] << 8 | payload[3]);
  return hi << 16 | lo;
}

struct Event {
  uint32_t code;
  std::string text1, text2;
};

class EventLog {
public:
  static void listener(zelcast_client *, uint32_t code, const char *t1, const char *t2, void *data) {
    auto *self = static_cast<EventLog *>(data);
    std::lock_guard l(self->m_);
    self->events_.push_back({code, t1 ? t1 : "", t2 ? t2 : ""});
  }
  std::vector<Event> events() const {
    std::lock_guard l(m_);
    return events_;
  }
  size_t count(uint32_t code) const {
    size_t n = 0;
    for (const auto &e : events())
      n += e.code == code;
    return n;
  }
  bool wait_for(uint32_t code, std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (count(code) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

private:
  mutable std::mutex m_;
  std::vector<Event> events_;
};

class ClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    client = zelcast_client_new();
    ASSERT_NE(client, nullptr);
    zelcast_client_set_event_listener(client, EventLog::listener, &log);
  }
  void TearDown() override {
    zelcast_client_release(client);
    for (const auto &p : files)
      std::remove(p.c_str());
  }
  std::string source(const std::string &name, double seconds) {
    files.push_back(write_indexed_wav(name, static_cast<uint32_t>(seconds * 44100)));
    return files.back();
  }
  uint32_t connect() { return zelcast_client_connect(client, "127.0.0.1", speaker.rtsp_port(), 2000); }

  FakeSpeaker speaker;
  zelcast_client *client = nullptr;
  EventLog log;
  std::vector<std::string> files;
};

} // namespace zel::test
