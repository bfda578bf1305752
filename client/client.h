// The client object behind the public zelcast_client_* calls: it owns every
// component of a streaming session. Internal to the library; the public
// interface is include/zelcast/zelcast.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/stream_format.h"
#include "zelcast/zelcast.h"

struct AudioReader_;
namespace zel {
struct RemoteAnnouncer;
struct SpeakerName;
struct EventQueue;
class PcmStream;
} // namespace zel
struct dacp_server;
struct rtp_server;
struct rtp_time_server;
struct rtsp_client;
struct zel_mutex;
struct zel_speaker;
struct zel_timer;
struct zel_http_msg;

namespace zel {

struct NowPlaying;

inline constexpr uint32_t kReplyTimeoutMs = 20000;
// The whole handshake of a play (OPTIONS to the volume) ends within this.
inline constexpr uint32_t kHandshakeTimeoutMs = 20000;
// How often the connection watch looks at the RTSP connection: a speaker
// that closes or resets it is noticed within this, and the watch's thread
// wakes twice a second rather than more often.
inline constexpr uint64_t kWatchIntervalUs = 500000;
// A streaming speaker that has sent timing requests and then none for this
// long is asked with an OPTIONS request; no reply within kProbeTimeoutMs and
// it counts as lost. A speaker stalled for a few seconds stays well inside.
inline constexpr uint32_t kSilentMs = 8000;
inline constexpr uint32_t kProbeTimeoutMs = 4000;
// The speaker's latency, in frames, is taken from its RECORD reply only
// within this range (five seconds); outside it the default stays.
inline constexpr uint32_t kMaxLatencyFrames = 5 * kStreamSampleRate;
// The volume scale: -144 mutes, -30 to 0 is the audible range.
inline constexpr float kVolumeMute = -144.0f;
inline constexpr float kVolumeMin = -30.0f;
inline constexpr float kVolumeMax = 0.0f;
inline constexpr size_t kDacpIdWidth = 17;
inline constexpr uint32_t kReconnectTimeoutMs = 3000;
inline constexpr uint64_t kPumpIntervalUs = 31927;
inline constexpr uint64_t kSyncIntervalUs = 1000000;
inline constexpr uint64_t kPauseTimeoutUs = 10000000;
// Silence sent after a source's end beyond the speaker's lead.
inline constexpr uint64_t kTailMarginUs = 300000;
// Packets sent per pump tick (four packets of audio, 31.9 ms), and the
// bytes of silence in a tick of the source's tail.
inline constexpr uint32_t kPumpPacketsPerTick = 4;
inline constexpr int64_t kPumpReadBytes = kPumpPacketsPerTick * kStreamBytesPerPacket;
inline constexpr uint32_t kInitialLatencyFrames = 11025;
inline constexpr uint32_t kSpeakerSampleRate = kStreamSampleRate;
inline constexpr int64_t kBytesPerFrame = kStreamBytesPerFrame;
inline constexpr size_t kHostWidth = 32;
inline constexpr size_t kPathWidth = 1024;
inline constexpr size_t kLastErrorWidth = 512;

// Flags shared between the application's thread and the timer threads.
inline uint8_t load_flag(const uint8_t &f) {
  return std::atomic_ref<const uint8_t>(f).load(std::memory_order_acquire);
}
inline void store_flag(uint8_t &f, uint8_t v) {
  std::atomic_ref<uint8_t>(f).store(v, std::memory_order_release);
}

} // namespace zel

// Threads and locks of one client.
//
// Threads:
//   - application threads: every public call, serialised by the call lock
//     (api_mutex, api_owner; client/api_lock.h). The pause time-out, the
//     watch and listeners running on library threads make public calls too,
//     under the same lock.
//   - the streaming engine's threads (client/group.h): a client playing
//     alone streams through an engine of its own (`solo`), whose streaming
//     thread sends the packets and syncs on the engine's timeline and
//     raises events 5 and 10 into the client's event queue. A client in a
//     group is streamed by the group's engine instead.
//   - the pause timer (pause_timeout): after kPauseTimeoutUs paused, stop and
//     disconnect through the public calls.
//   - the watch timer (watch_tick, client.cc): looks at the RTSP connection
//     with the call lock taken only when it is free; raises the loss event.
//   - the remote-control server's thread: answers the speaker's requests
//     and raises the remote's events; the timing responder and the sender's
//     control endpoint run threads of their own behind their objects' own
//     locks.
//   - the event thread (client/events.h): calls the listener with every
//     event, in the order raised, one at a time. Started by the first event.
//
// Locks, in the order they nest (never the other way round):
//   1. the call lock: guards every field not named below.
//   2. the engine's locks (client/group.cc).
//   3. rtsp_mutex: guards the rtsp pointer between its owner (under the call
//      lock) and the abort path of a disconnect or release from another
//      thread, which does not wait for the call lock.
// Flags read without a lock (load_flag/store_flag, written only under the
// call lock unless noted): paused, idle (the watch reads them), aborting
// (set by the abort path), connected (isconnected's answer while a call is
// in flight), timing_since_ms (read by the engine's streaming thread).
// listener and listener_data are set under the call lock and read by the
// threads that raise events; set them before streaming.
struct zelcast_client {
  uint32_t ref_count;
  rtp_time_server *time_server; // owned
  rtp_server *audio_sender;     // owned, holds a reference to the speaker
  rtsp_client *rtsp;            // owned, made at each connect
  zel_speaker *speaker;         // owned
  dacp_server *dacp;            // owned
  zelcast_event_listener listener;
  void *listener_data;
  // Owned: every event reaches the listener through it (client/events.h).
  zel::EventQueue *events;
  // The engine this client streams through when it plays alone: made with
  // the client (its threads at the first play), released with it.
  zelcast_group *solo;
  // The speaker's own device id (the hex digits before the "@" of its
  // service name) when the connect came through zelcast_client_connect_speaker,
  // else 0: the remote-control answers list the speaker under it, which is
  // how the speaker finds itself among them.
  uint64_t speaker_device_id;
  // The shuffle and repeat states the speaker last set (events 29 and 30),
  // reported back in the remote-control answers as a player does; written
  // on the remote-control thread, read there (load_flag/store_flag), reset
  // at each connect.
  uint8_t remote_shuffle, remote_repeat;
  uint8_t alac;
  uint8_t encrypt;
  uint8_t paused; // flags (see above)
  uint8_t idle;
  zel_timer *pause_timer;
  char host[zel::kHostWidth];
  uint16_t port;
  char path[zel::kPathWidth];
  int64_t saved_frame; // the source frame a reconnecting resume plays from
  float volume;
  uint32_t playout_ms; // the playout delay setting (0: the default)
  // Serialises the public calls (see api_lock.h); the owner is the thread
  // inside a call, so nested calls pass.
  zel_mutex *api_mutex;
  const void *api_owner;

  // The multicast DNS announcement of the remote-control service while
  // connected (client_discovery.cc); no_announce turns it off.
  zel::RemoteAnnouncer *announcer;
  uint8_t no_announce;

  // Random per client, 16 hex digits; presented in every session.
  char dacp_id[zel::kDacpIdWidth];
  // Looks at the RTSP connection while a session is open (client.cc).
  zel_timer *watch_timer;
  // Set by a disconnect or release from another thread to end a play that
  // is still waiting; read by the waits of that play and by the reader's open.
  uint8_t aborting;
  // Guards the rtsp pointer between its owner (under the call lock) and the
  // abort path, which does not wait for the call lock.
  zel_mutex *rtsp_mutex;
  // 1 while a session's RTSP connection is open: isconnected's answer while a
  // call holds the lock.
  uint8_t connected;
  // GetTickCount() when the session last started recording, and when the
  // watch last asked a silent speaker whether it is still there.
  uint32_t recording_since_ms;
  uint32_t probed_ms;
  // GetTickCount() when the session's setup began: a timing request after
  // it is this session's.
  uint32_t timing_since_ms;

  // Track information and cover art for the speaker (now_playing.cc), and
  // the speaker's password (zel_malloc, wiped when it goes).
  zel::NowPlaying *now_playing;
  char *password;

  // The group the client is a member of (client/group.h), or null: written
  // and read under the call lock.
  zelcast_group *group;

  // The speaker's name when it was connected by one, with the browse that
  // watches for it moving (client_discovery.cc); null when connected by
  // address. Under the call lock.
  zel::SpeakerName *name;
  // The address and port last connected to, packed as
  // 1 << 48 | port << 32 | IPv4 (network order), 0 before any: read
  // without the call lock (zelcast_client_get_speaker_address).
  uint64_t speaker_address;
  // The words of the last failed call (zelcast_client_get_last_error),
  // written and read under error_mutex, a leaf lock.
  zel_mutex *error_mutex;
  char last_error[zel::kLastErrorWidth];
  // Listener calls in progress (the low bits), and kReleased once the last
  // release has begun: no listener call starts after it (ListenerCall).
  uint32_t listener_gate;
  // Called once the client has been freed (zelcast_client_set_release_listener).
  zelcast_release_listener release_listener;
  void *release_listener_data;

  // The application's stream the client last played (a reference), for a
  // resume that reconnects; null when the last source was not a stream.
  zel::PcmStream *stream;
};

namespace zel {

// Shared steps of the transport calls (transport.cc).
uint32_t flush_exchange(zelcast_client *client);
uint32_t volume_exchange(zelcast_client *client, float volume);
bool is_recording(const zelcast_client *client);
bool is_connected(const zelcast_client *client);
// Stops a client's timer (waiting for a listener call in flight, or deferred
// when called from that listener), releases it and clears the field; a null
// field is left alone.
void end_timer(zel_timer *&timer);
// Under the call lock, the only writer: the timers read the flag.
void set_paused(zelcast_client *client, uint8_t value);
// The group a client streams in, written under its call lock and read by
// the position calls without it.
inline void set_group(zelcast_client *client, zelcast_group *group) {
  std::atomic_ref<zelcast_group *>(client->group).store(group, std::memory_order_release);
}
inline zelcast_group *load_group(zelcast_client *client) {
  return std::atomic_ref<zelcast_group *>(client->group).load(std::memory_order_acquire);
}
// What a play opens: a path, a descriptor or an application's stream.
struct PlaySource {
  const char *path = nullptr;
  int fd = -1;
  bool close_fd = false;
  bool *fd_taken = nullptr; // set once the reader owns the descriptor (close_fd)
  PcmStream *stream = nullptr;
  int64_t start_frame = 0;
};
// The stream a reconnecting resume plays again (a reference taken), or null.
void set_stream_source(zelcast_client *client, PcmStream *stream);
// A public play of `what` on the client: the call lock, the group and
// abort checks, then as play_from_frame.
uint32_t play_source(zelcast_client *client, const PlaySource &what, float volume);
// Plays `path` from source frame `start_frame` (session.cc): zelcast_client_play_audio's
// work, under the call lock.
uint32_t play_from_frame(zelcast_client *client, const char *path, int64_t start_frame, float volume);
// Ends the client's own streaming (its engine idle, no request sent).
void stop_streaming(zelcast_client *client);
// Awaits the reply matched to the request whose send returned `sent`, within
// `timeout_ms`; 0 with *out a new message (the caller releases it), else 1.
uint32_t await_reply_msg(zelcast_client *client, uint32_t sent, uint32_t timeout_ms, zel_http_msg **out);
// The source frame the speaker plays now, from the engine streaming the
// client (its own or its group's); 0 when none.
int64_t heard_frame(zelcast_client *client);
// The source frame the speaker played at `t_us` (monotonic microseconds).
int64_t heard_frame_at(zelcast_client *client, uint64_t t_us);
// The volume the speaker is sent for `volume`: NaN and infinities have none
// (false), values between mute and the audible range's floor go to the floor,
// values above its top to the top, below mute to mute.
bool clamp_volume(float volume, float &out);

// The engine's handshake of a member (session.cc): OPTIONS to the volume as
// a play runs it, with no source and without a sync (the engine's timeline
// sends the first). Takes the call lock; ZELCAST_OK at once when already
// recording.
uint32_t member_handshake(zelcast_client *client, float volume);
// FLUSH and TEARDOWN, as zelcast_client_stop sends them (transport.cc);
// under the call lock. ZELCAST_OK or ZELCAST_ERR_FAILED.
uint32_t stop_exchange(zelcast_client *client);

// The detail of a failure, in words with what the system said, for
// zelcast_client_get_last_error: set at the failure's site; a call that
// succeeds leaves it. Any thread.
void set_last_error(zelcast_client *client, const char *fmt, ...) noexcept
    __attribute__((format(printf, 2, 3)));
// Forgets the detail, at the start of a call that may set one.
void clear_last_error(zelcast_client *client) noexcept;
// A source did not open (`result` ZELCAST_ERR_OPEN_SOURCE or
// ZELCAST_ERR_BAD_SOURCE): sets the last error to the path with the cause
// (the system's text for a local file, FFmpeg's last complaint on this
// thread for a URL or a file it could not read). Clear FFmpeg's complaint
// (ffmpeg_clear_last_problem) before the open.
void source_open_failed(zelcast_client *client, const char *path, uint32_t result) noexcept;

// Starts and ends the remote-control announcement (client_discovery.cc).
void remote_announce_begin(zelcast_client *client);
void remote_announce_end(zelcast_client *client);

// A speaker followed by its name (client_discovery.cc), all under the call
// lock. The connect of zelcast_client_connect and zelcast_client_connect_speaker
// once the address is known: opens the session at dotted `address`.
uint32_t connect_address(zelcast_client *client, const char *address, uint16_t port, uint32_t timeout_ms);
// Keeps `host` as the speaker's name when it is a host name, forgets the
// name when it is an address.
void speaker_name_from_host(zelcast_client *client, const char *host);
// Reconnects a client that was connected before: a speaker connected by
// name is looked for again (for a few seconds; at the last address when it
// is not found) and event 11 tells when it was found somewhere else; one
// connected by address is connected there again.
uint32_t reconnect_speaker(zelcast_client *client, uint32_t timeout_ms);
// The browse that notices a named speaker announcing another address while
// connected: started by a successful connect, ended with the session.
void speaker_watch_begin(zelcast_client *client);
void speaker_watch_end(zelcast_client *client);
// For the connection watch: when the named speaker announced another
// address (or withdrew) and no longer answers at the one connected to, the
// monotonic time in microseconds at which the announcement was seen; else 0.
uint64_t speaker_moved_away(zelcast_client *client);
// The speaker's name for messages (its name as listed, or the host name),
// or null when connected by address.
const char *speaker_label(const zelcast_client *client);
void speaker_name_release(zelcast_client *client);

} // namespace zel
