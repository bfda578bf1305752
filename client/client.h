// The client object behind the public zelcast_client_* calls: it owns every
// component of a streaming session. Internal to the library; the public
// interface is include/zelcast/zelcast.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "zelcast/zelcast.h"

struct AudioReader_;
struct dacp_server;
struct rtp_server;
struct rtp_time_server;
struct rtsp_client;
struct zel_mutex;
struct zel_speaker;
struct zel_timer;

namespace zel {

struct NowPlaying;

inline constexpr uint32_t kReplyTimeoutMs = 20000;
inline constexpr uint32_t kReconnectTimeoutMs = 3000;
inline constexpr uint64_t kPumpIntervalUs = 31927;
inline constexpr uint64_t kSyncIntervalUs = 1000000;
inline constexpr uint64_t kPauseTimeoutUs = 10000000;
inline constexpr int64_t kPumpReadBytes = 5632;
inline constexpr uint32_t kInitialLatencyFrames = 11025;
inline constexpr uint32_t kSpeakerSampleRate = 44100;
inline constexpr int64_t kBytesPerFrame = 4;
inline constexpr size_t kHostWidth = 32;
inline constexpr size_t kPathWidth = 1024;

// Flags shared between the application's thread and the timer threads.
inline uint8_t load_flag(const uint8_t &f) {
  return std::atomic_ref<const uint8_t>(f).load(std::memory_order_acquire);
}
inline void store_flag(uint8_t &f, uint8_t v) {
  std::atomic_ref<uint8_t>(f).store(v, std::memory_order_release);
}

} // namespace zel

struct zelcast_client {
  uint32_t ref_count;
  rtp_time_server *time_server; // owned
  rtp_server *audio_sender;     // owned, holds a reference to the speaker
  rtsp_client *rtsp;            // owned, made at each connect
  zel_speaker *speaker;         // owned
  dacp_server *dacp;            // owned
  zelcast_event_listener listener;
  void *listener_data;
  zel_timer *pump_timer;
  zel_timer *sync_timer;
  uint8_t timers_running;
  AudioReader_ *reader;
  zel_mutex *mutex; // guards the reader
  uint8_t alac;
  uint8_t encrypt;
  int32_t spin_lock; // guards the paused flag
  uint8_t paused;
  uint8_t idle;
  zel_timer *pause_timer;
  char host[zel::kHostWidth];
  uint16_t port;
  char path[zel::kPathWidth];
  int64_t saved_position; // whole seconds
  float volume;

  // Held by the pump across one read-and-send, so pause can wait for a tick
  // in flight before it flushes and rewinds.
  zel_mutex *pump_mutex;
  // PCM bytes handed to the sender since streaming last (re)started: a pause
  // rewinds by at most this much.
  int64_t pumped_bytes;
  // Serialises the public calls (see api_lock.h); the owner is the thread
  // inside a call, so nested calls pass.
  zel_mutex *api_mutex;
  const void *api_owner;

  // Track information and cover art for the speaker (now_playing.cc), and
  // the speaker's password (zel_malloc, wiped when it goes).
  zel::NowPlaying *now_playing;
  char *password;
};

namespace zel {

// Shared steps of the transport calls (transport.cc).
uint32_t flush_exchange(zelcast_client *client);
uint32_t volume_exchange(zelcast_client *client, float volume);
bool is_recording(const zelcast_client *client);
bool is_connected(const zelcast_client *client);
void set_paused(zelcast_client *client, uint8_t value);
void destroy_reader(zelcast_client *client);
void start_timers(zelcast_client *client);
void stop_timers(zelcast_client *client);

} // namespace zel
