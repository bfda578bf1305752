// The streaming engine: members, the shared source and timeline, the
// streaming thread that sends every member's packets and syncs, and the
// event thread; a client alone streams through one of its own, a speaker
// group through the public zelcast_group_* calls at the end of this file.
#include "client/group.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_reader.h"
#include "audio/pcm_stream.h"
#include "audio/read_ahead.h"
#include "client/api_lock.h"
#include "client/client.h"
#include "client/events.h"
#include "rtp/rtp_group_feed.h"
#include "rtp/rtp_server.h"
#include "rtp/rtp_time.h"
#include "rtp/udp.h"
#include "runtime/log.h"
#include "runtime/speaker.h"
#include "runtime/thread.h"

namespace zel {
namespace {

constexpr int64_t kFramesPerPacket = kStreamFramesPerPacket;
constexpr int64_t kRate = kStreamSampleRate;
// Packets read and encoded ahead of their send, in one go each time fewer
// than a tick's are left: the decoder and the encoder run over 0.19 s of
// audio at a time, not four packets cold at every tick.
constexpr uint32_t kAhead = kRtpPreparedMax;
// The most packets one tick sends: a late tick catches up over a few.
constexpr uint32_t kMaxPacketsPerTick = kRtpPreparedMax;
// Packets leave up to one tick ahead of their instant on the timeline.
constexpr uint64_t kLeadUs = kPumpIntervalUs;
constexpr int64_t kMaxOffsetUs = 5000000;

enum class Mode { Idle, Playing, Paused };

struct Member {
  zelcast_client *client; // the group's reference (none in a solo engine)
  int32_t offset_frames = 0;
  bool ready = false;      // its session records (handshake done)
  bool attached = false;   // the pump sends to it
  bool first_sync = false; // a sync with the first flag goes before its next packet
  bool joining = false;    // event 9 once its first packet has left
  uint32_t base = 0;       // its RTP time of source frame 0 (modulo 2^32)
  uint32_t sync_latency = 0;
  uint64_t first_sync_by_us = 0; // the first sync goes by then without a timing request
  bool session_synced = false;   // its session has had a sync: the next first one goes at once
};

struct GroupEvent {
  uint32_t code;
  zelcast_client *member; // a reference the event thread drops, or null
  std::string text1, text2;
  bool has_text1, has_text2;
  bool clear_group; // the member's group pointer is still set
};

// What the position calls read, published by the streaming thread and the
// calls under the clock's own lock, so they never wait for a tick.
struct Clock {
  Mode mode = Mode::Idle;
  GroupTimeline timeline;
  uint32_t delay = 0;
  int64_t segment_k = 0; // where the source (re)started: nothing before it is heard
  int64_t sent_k = 0;    // the frame of the next packet to send
  int64_t end_k = -1;    // the source's last frame + 1 once its end was read
  int64_t rest_k = -1;   // the position while not playing (-1: no source yet)
  int64_t frames = 0;    // the source's length; 0 unknown
  Gaps gaps;             // stream frames to source frames
};

uint64_t now_us() noexcept {
  return monotonic_us();
}

int64_t offset_to_frames(int32_t us) noexcept {
  const int64_t v = int64_t{us} * kRate;
  return (v >= 0 ? v + 500000 : v - 500000) / 1000000;
}

} // namespace
} // namespace zel

// Threads and locks of one engine.
//
// Threads: application threads (every call, serialised by `api`; a solo
// engine's calls come under its owner's call lock), the streaming thread
// (pump_loop: packets and syncs of every member, one tick every
// kPumpIntervalUs of the timeline while playing) and the event thread
// (event_loop: the listener's calls and the release of members that left).
//
// Locks, in the order they nest: 1. a solo engine's owner's call lock;
// 2. `api`, the engine's call lock; 3. a member's call lock
// (client/api_lock.h); 4. `state`, held by the streaming thread across one
// tick and by the calls for short changes (never across a request to a
// speaker); 5. `clock_mutex` and `event_mutex`. The streaming thread takes
// only `state`, `clock_mutex` and `event_mutex`; it never waits for a member.
struct zelcast_group {
  std::mutex api;
  std::mutex state;
  std::condition_variable wake; // the streaming thread's (under state)

  // Guarded by state.
  std::vector<zel::Member> members;
  AudioReader_ *reader = nullptr;
  // A network source's read-ahead (owning its reader), in place of `reader`.
  zel::ReadAhead *ahead = nullptr;
  zel::ReadAheadConfig ahead_config;
  std::vector<zel::ReadAhead *> retired; // told to stop, not yet joined (under api)
  zel::Gaps gaps;
  bool buffering = false; // silence is sent for a dry buffer
  uint32_t dry_count = 0; // times the buffer ran dry since the play
  int64_t dry_frames = 0; // silence sent during this dry spell
  uint32_t reopen_count = 0;
  uint32_t source_failure = 0; // the result a failed network source ended with
  zel::Mode mode = zel::Mode::Idle;
  zel::GroupTimeline timeline;
  uint32_t delay = zel::kGroupBaseSyncLatency + zel::kInitialLatencyFrames; // D
  uint32_t playout_setting = 0; // frames; 0 the default
  int64_t next_k = 0;    // the stream frame of the next packet sent
  int64_t segment_k = 0; // where the source last started or seeked: rewinds stop there
  bool ended = false;    // the source's end was read
  int64_t end_k = 0;     // ... its last frame + 1
  int64_t tail_end_k = 0;
  int64_t frames = 0; // the source's announced length; 0 unknown
  bool ended_early = false; // the source ended before its length (or failed)
  bool end_error = false;
  uint64_t next_sync_us = 0;
  uint64_t next_tick_us = 0;
  bool stopping = false;
  // Packets built ahead: slots [head, fill) are ready, the first is frame
  // next_k's; the PCM of each, and its payload for each mode encoded
  // (0 PCM, 1 ALAC).
  uint32_t head = 0, fill = 0;
  bool mode_encoded[2] = {false, false};
  uint8_t pcm[zel::kAhead * zel::kStreamBytesPerPacket];
  uint8_t payload[2][zel::kAhead][zel::kRtpPayloadRoom];
  uint32_t payload_length[2][zel::kAhead];
  std::atomic<int64_t> duration{0};
  uint8_t aborting = 0; // the reader's abort flag (never set: opens are bounded)
  float volume = -10.0f; // of the last play: for handshakes at a resume

  std::mutex clock_mutex;
  zel::Clock clock;

  // The client playing alone through this engine, or null for a group.
  zelcast_client *solo = nullptr;

  // Guarded by event_mutex.
  std::mutex event_mutex;
  std::condition_variable event_cv;
  std::deque<zel::GroupEvent> events;
  bool events_stop = false;
  zelcast_group_listener listener = nullptr;
  void *listener_data = nullptr;

  std::thread pump;
  std::thread event_thread;
};

namespace zel {

int64_t GroupTimeline::frame_at(uint64_t t_us) const noexcept {
  const int64_t dt = static_cast<int64_t>(t_us - anchor_us); // signed: before the anchor too
  const int64_t scaled = dt * kRate;
  return anchor_k + (scaled >= 0 ? scaled + 500000 : scaled - 500000) / 1000000;
}

uint64_t GroupTimeline::time_of(int64_t k) const noexcept {
  return anchor_us + static_cast<uint64_t>((k - anchor_k) * 1000000 / kRate);
}

uint32_t group_delay(std::span<const int64_t> latency_plus_offset) noexcept {
  int64_t most = 0;
  for (int64_t v : latency_plus_offset)
    most = std::max(most, v);
  return kGroupBaseSyncLatency + static_cast<uint32_t>(std::min<int64_t>(most, 2 * kMaxLatencyFrames));
}

uint32_t playout_delay(uint32_t setting, std::span<const int64_t> latency_plus_offset, uint32_t floor) noexcept {
  if (setting == 0) return group_delay(latency_plus_offset);
  int64_t most = 0;
  for (int64_t v : latency_plus_offset)
    most = std::max(most, v);
  most = std::min<int64_t>(most, 2 * kMaxLatencyFrames);
  return static_cast<uint32_t>(std::max<int64_t>(setting, most + floor));
}

uint32_t member_sync_latency(uint32_t delay, uint32_t latency, int32_t offset_frames, uint32_t floor) noexcept {
  const int64_t v = int64_t{delay} - latency - offset_frames;
  return static_cast<uint32_t>(std::max<int64_t>(v, floor));
}

void build_member_sync(uint32_t rtp16, uint32_t sync_latency, int first, const uint32_t ntp_be[2],
                       uint8_t out[kRtpSyncPacketBytes]) noexcept {
  // The single sender's layout; only the RTP time at offset 4 differs.
  build_sync_packet(rtp16, 0, first, ntp_be, out);
  const uint32_t rtp4 = rtp16 - sync_latency;
  out[4] = static_cast<uint8_t>(rtp4 >> 24);
  out[5] = static_cast<uint8_t>(rtp4 >> 16);
  out[6] = static_cast<uint8_t>(rtp4 >> 8);
  out[7] = static_cast<uint8_t>(rtp4);
}

namespace {

// The sync latency floor: the base latency by default; a playout delay the
// application set may go below it down to the speaker's own latency.
constexpr uint32_t kSetDelayFloor = 0;

void post_event(zelcast_group *g, GroupEvent e) {
  if (g->solo) {
    // A solo engine's events are its owner's own: they join the client's
    // queue, in order with the remote's events and the loss of the
    // connection, and reach the client's listener on its event thread.
    const char *t2 = e.code == ZELCAST_EVENT_STOPPED ? "127.0.0.1" : e.text2.c_str();
    raise_event(g->solo, e.code, e.text1.c_str(), t2);
    return;
  }
  {
    std::lock_guard lock(g->event_mutex);
    g->events.push_back(std::move(e));
  }
  g->event_cv.notify_one();
}

GroupEvent member_event(uint32_t code, zelcast_client *member, const char *text1, bool clear_group) {
  return {code,         member, text1 ? text1 : "", zel_speaker_get_ip(member->speaker), text1 != nullptr,
          true,         clear_group};
}


void event_loop(zelcast_group *g) {
  std::unique_lock lock(g->event_mutex);
  for (;;) {
    g->event_cv.wait(lock, [g] { return g->events_stop || !g->events.empty(); });
    if (g->events.empty()) return;
    GroupEvent e = std::move(g->events.front());
    g->events.pop_front();
    zelcast_group_listener listener = g->listener;
    void *data = g->listener_data;
    lock.unlock();
    if (e.clear_group && e.member) {
      // Left on the streaming thread, which takes no member's lock.
      ApiLock api(e.member);
      if (e.member->group == g) set_group(e.member, nullptr);
    }
    if (listener)
      listener(g, e.member, e.code, e.has_text1 ? e.text1.c_str() : nullptr,
               e.has_text2 ? e.text2.c_str() : nullptr, data);
    if (e.member) zelcast_client_release(e.member);
    lock.lock();
  }
}

// Under state: takes the member out and hands back the group's reference
// (null when it is not a member).
zelcast_client *take_member(zelcast_group *g, zelcast_client *client) {
  auto it = std::find_if(g->members.begin(), g->members.end(),
                         [client](const Member &m) { return m.client == client; });
  if (it == g->members.end()) return nullptr;
  g->members.erase(it);
  return client;
}

Member *find_member(zelcast_group *g, zelcast_client *client) {
  for (Member &m : g->members)
    if (m.client == client) return &m;
  return nullptr;
}

// The source behind `reader` or `ahead`, under state. A read-ahead's calls
// never wait for the network.
bool has_source(const zelcast_group *g) {
  return g->reader || g->ahead;
}

int64_t source_position(zelcast_group *g) {
  if (g->ahead) return g->ahead->position();
  return g->reader ? g->reader->GetDataPosition(g->reader) : 0;
}

bool source_seek(zelcast_group *g, int64_t bytes) {
  if (g->ahead) return g->ahead->seek(bytes);
  return g->reader && g->reader->SetDataPosition(g->reader, bytes) == ZEL_READER_OK;
}

bool source_can_seek(const zelcast_group *g) {
  if (g->ahead) return g->ahead->seekable();
  return audio_reader_can_seek(g->reader);
}

int64_t source_size(zelcast_group *g) {
  if (g->ahead) return g->ahead->data_size();
  return g->reader ? g->reader->GetDataSize(g->reader) : 0;
}

int64_t source_duration(zelcast_group *g) {
  if (g->ahead) return g->ahead->duration();
  return g->reader ? g->reader->GetDuration(g->reader) : 0;
}

// Under the call lock: read-aheads stopped earlier are joined and freed.
// Their threads were told to stop when they were retired, so by now they
// have mostly ended; one still in a network wait ends within FFmpeg's
// 0.1 s polling step.
void reap_retired(zelcast_group *g) {
  for (ReadAhead *a : g->retired)
    delete a;
  g->retired.clear();
}

// A source taken out of the engine, released outside the state lock and
// under the call lock. A read-ahead is told to stop and joined later
// (reap_retired), so that stop and play never wait for its network read.
struct TakenSource {
  AudioReader_ *reader = nullptr;
  ReadAhead *ahead = nullptr;
  void release(zelcast_group *g) {
    if (ahead) {
      ahead->abort();
      try {
        g->retired.push_back(ahead);
      } catch (...) {
        delete ahead; // no memory to defer it: joined now
      }
    }
    audio_reader_delete(reader);
    ahead = nullptr;
    reader = nullptr;
  }
};

TakenSource take_source(zelcast_group *g) {
  TakenSource t{g->reader, g->ahead};
  g->reader = nullptr;
  g->ahead = nullptr;
  return t;
}

// Under state: what the position calls see.
void publish_clock(zelcast_group *g, int64_t rest_k) {
  std::lock_guard lock(g->clock_mutex);
  Clock &c = g->clock;
  c.mode = has_source(g) ? g->mode : Mode::Idle;
  c.gaps = g->gaps;
  c.timeline = g->timeline;
  c.delay = g->delay;
  c.segment_k = g->segment_k;
  c.sent_k = g->next_k;
  c.end_k = g->ended ? g->end_k : -1;
  c.frames = g->frames;
  if (rest_k != -2) c.rest_k = rest_k;
}

// The frame heard at `t` on a playing clock.
int64_t heard_at(const Clock &c, uint64_t t) {
  int64_t k = c.timeline.frame_at(t) - c.delay;
  k = std::min(k, c.sent_k);
  if (c.end_k >= 0) k = std::min(k, c.end_k);
  return std::max(k, c.segment_k);
}

// --- The streaming thread -------------------------------------------------

// Group members whose audio port has refused the packets for kRtpRefusedMs
// leave (a solo engine's owner notices that itself and raises its loss).
void drop_refused(zelcast_group *g) {
  if (g->solo) return;
  const uint64_t now_ms = monotonic_us() / 1000;
  for (size_t i = 0; i < g->members.size();) {
    Member &m = g->members[i];
    if (m.attached && rtp_server_refused_for_ms(m.client->audio_sender, now_ms) >= kRtpRefusedMs) {
      zelcast_client *c = m.client;
      g->members.erase(g->members.begin() + static_cast<std::ptrdiff_t>(i));
      ZEL_LOGI("group member %s left: speaker unreachable", zel_speaker_get_ip(c->speaker));
      post_event(g, member_event(ZELCAST_EVENT_GROUP_MEMBER_LEFT, c, "speaker unreachable", true));
      continue;
    }
    ++i;
  }
}

// The member's RTP times from the packet due next on: its sender's next
// timestamp is frame next_k's.
void attach(zelcast_group *g, Member &m) {
  // Nothing the sender built before belongs to the engine's stream.
  rtp_server_drop_remainder(m.client->audio_sender);
  const uint32_t latency = zel_speaker_get_latency(m.client->speaker);
  m.base = rtp_server_get_timestamp(m.client->audio_sender) - static_cast<uint32_t>(g->next_k);
  m.sync_latency = member_sync_latency(g->delay, latency, m.offset_frames,
                                       g->playout_setting ? kSetDelayFloor : kGroupBaseSyncLatency);
  m.attached = true;
  m.first_sync = true;
  m.first_sync_by_us = now_us() + kFirstSyncWaitUs;
}

// Whether the member's receiver has asked for the sender's clock in this
// session: until then it would drop a sync.
bool asked_for_clock(const Member &m) {
  if (m.session_synced) return true;
  const uint32_t last = rtp_time_server_get_last_request_ms(m.client->time_server);
  const uint32_t since = std::atomic_ref<uint32_t>(m.client->timing_since_ms).load(std::memory_order_relaxed);
  return last != 0 && static_cast<int32_t>(last - since) >= 0;
}

// One clock reading for every member's sync of this tick; periodic ones go
// to all members once a second, a first sync to a member that needs one as
// soon as its receiver can use it.
void send_syncs(zelcast_group *g, uint64_t now) {
  const bool periodic = now >= g->next_sync_us;
  bool any = false;
  for (const Member &m : g->members)
    any = any || (m.attached && (m.first_sync ? (now >= m.first_sync_by_us || asked_for_clock(m)) : periodic));
  if (!any) {
    if (periodic) g->next_sync_us = std::max(g->next_sync_us + kSyncIntervalUs, now + kSyncIntervalUs / 2);
    return;
  }
  const uint64_t mono = now_us();
  uint32_t ntp[2];
  get_rtptime_by_usec_be(wall_clock_usec(), ntp);
  const int64_t k = g->timeline.frame_at(mono);
  for (Member &m : g->members) {
    if (!m.attached) continue;
    if (m.first_sync ? !(now >= m.first_sync_by_us || asked_for_clock(m)) : !periodic) continue;
    uint8_t packet[kRtpSyncPacketBytes];
    build_member_sync(m.base + static_cast<uint32_t>(k), m.sync_latency, m.first_sync ? 1 : 0, ntp, packet);
    m.first_sync = false;
    m.session_synced = true;
    zelcast_client *c = m.client;
    zel_udp_send_to(c->audio_sender->udp, zel_speaker_get_ip(c->speaker), zel_speaker_get_ctrl_port(c->speaker),
                    packet, sizeof packet);
  }
  if (periodic) g->next_sync_us = std::max(g->next_sync_us + kSyncIntervalUs, now + kSyncIntervalUs / 2);
}

// The engine that encodes each mode: the first attached member of that mode
// (every sender's encoder is set up alike).
rtp_server *coder_for(zelcast_group *g, int mode) {
  for (const Member &m : g->members)
    if (m.attached && (rtp_server_sends_alac(m.client->audio_sender) ? 1 : 0) == mode)
      return m.client->audio_sender;
  return nullptr;
}

void encode_slots(zelcast_group *g, int mode, uint32_t from, uint32_t to) {
  rtp_server *coder = coder_for(g, mode);
  if (!coder) return;
  for (uint32_t p = from; p < to; ++p)
    g->payload_length[mode][p] =
        rtp_server_encode_block(coder, g->pcm + size_t{p} * kStreamBytesPerPacket, g->payload[mode][p]);
}

// Under state, where the source's end was read: how it ended.
void note_end_state(zelcast_group *g) {
  const ReaderEndState st = g->ahead ? g->ahead->end_state() : audio_reader_end_state(g->reader);
  g->source_failure = g->ahead ? g->ahead->failure() : 0;
  g->ended_early = st.end == ReaderEnd::kEarly || st.end == ReaderEnd::kError;
  g->end_error = st.end == ReaderEnd::kError;
  if (st.announced_frames > 0) g->frames = st.announced_frames;
}

int64_t bytes_to_ms(int64_t bytes) {
  return bytes / kStreamBytesPerFrame * 1000 / kRate;
}

void post_numbers(zelcast_group *g, uint32_t code, int64_t a, int64_t b) {
  char t1[24], t2[24];
  std::snprintf(t1, sizeof t1, "%lld", static_cast<long long>(a));
  std::snprintf(t2, sizeof t2, "%lld", static_cast<long long>(b));
  post_event(g, {code, nullptr, t1, t2, true, true, false});
}

// Reads a network source's buffer into `want` bytes at `out` (stream frame
// `k`), with the buffering events. True when the buffer ran dry: the rest
// is silence, recorded as a gap; false with `got` bytes read otherwise (the
// end, when fewer than asked).
bool read_ahead_slots(zelcast_group *g, uint8_t *out, int64_t want, int64_t k, int64_t &got) {
  AheadState st = AheadState::kData;
  got = g->ahead->read(out, want, st);
  int64_t reopened_at = 0;
  if (const uint32_t n = g->ahead->take_reopens(&reopened_at); n > 0) {
    g->reopen_count += n;
    post_numbers(g, ZELCAST_EVENT_SOURCE_REOPENED, bytes_to_ms(reopened_at), g->reopen_count);
  }
  if (got > 0 && g->buffering) {
    g->buffering = false;
    post_numbers(g, ZELCAST_EVENT_BUFFERING_ENDED, bytes_to_ms(g->ahead->position() - got),
                 g->dry_frames * 1000 / kRate);
  }
  if (st != AheadState::kDry) return false;
  const int64_t silent = (want - got) / kStreamBytesPerFrame;
  std::memset(out + got, 0, static_cast<size_t>(want - got));
  g->gaps.add(k + got / kStreamBytesPerFrame, silent);
  if (!g->buffering) {
    g->buffering = true;
    g->dry_frames = 0;
    ++g->dry_count;
    ZEL_LOGI("network source: buffer ran dry at %lld ms, sending silence",
             static_cast<long long>(bytes_to_ms(g->ahead->position())));
    post_numbers(g, ZELCAST_EVENT_BUFFERING_STARTED, bytes_to_ms(g->ahead->position()), g->dry_count);
  }
  g->dry_frames += silent;
  return true;
}

// Reads the source into `packets` slots from `slot` on (silence in the
// lead-in and after the source's end); the source's end is noted where it
// was read.
void read_slots(zelcast_group *g, uint32_t slot, uint32_t packets) {
  uint8_t *out = g->pcm + size_t{slot} * kStreamBytesPerPacket;
  int64_t k = g->next_k + int64_t{slot - g->head} * kFramesPerPacket;
  uint32_t silent = 0;
  while (silent < packets && k + int64_t{silent} * kFramesPerPacket < g->segment_k)
    ++silent;
  std::memset(out, 0, size_t{silent} * kStreamBytesPerPacket);
  out += size_t{silent} * kStreamBytesPerPacket;
  k += int64_t{silent} * kFramesPerPacket;
  const int64_t want = int64_t{packets - silent} * kStreamBytesPerPacket;
  int64_t got = 0;
  if (g->ahead && !g->ended && want > 0) {
    if (read_ahead_slots(g, out, want, k, got)) return;
  }
  while (!g->ended && g->reader && got < want) {
    const int64_t n = g->reader->ReadData(g->reader, out + got, want - got);
    if (n <= 0) break;
    got += n;
  }
  got -= got % kStreamBytesPerFrame;
  if (!g->ended && got < want) {
    // The source's end: its last packet is completed with silence, then
    // the speakers get the tail that lets them play it to the end.
    g->ended = true;
    g->end_k = k + got / kStreamBytesPerFrame;
    const int64_t packets_k = k + (got + kStreamBytesPerPacket - 1) / kStreamBytesPerPacket * kFramesPerPacket;
    g->tail_end_k = packets_k + g->delay + static_cast<int64_t>(kTailMarginUs) * kRate / 1000000;
    note_end_state(g);
  }
  std::memset(out + got, 0, static_cast<size_t>(want - got));
}

// When fewer than a tick's packets are ready, fills every slot: one read of
// the source and one encode per mode present for all of them.
void refill(zelcast_group *g) {
  const uint32_t ready = g->fill - g->head;
  if (ready >= kPumpPacketsPerTick) return;
  if (g->head > 0 && ready > 0) {
    std::memmove(g->pcm, g->pcm + size_t{g->head} * kStreamBytesPerPacket, size_t{ready} * kStreamBytesPerPacket);
    for (int mode = 0; mode < 2; ++mode)
      if (g->mode_encoded[mode])
        for (uint32_t p = 0; p < ready; ++p) {
          std::memcpy(g->payload[mode][p], g->payload[mode][g->head + p], g->payload_length[mode][g->head + p]);
          g->payload_length[mode][p] = g->payload_length[mode][g->head + p];
        }
  }
  // Frames count from next_k, which slot `head` holds: read_slots counts
  // from there.
  g->fill = ready;
  g->head = 0;
  read_slots(g, ready, kAhead - ready);
  for (int mode = 0; mode < 2; ++mode) {
    const bool wanted = coder_for(g, mode) != nullptr;
    if (wanted && !g->mode_encoded[mode] && ready > 0) encode_slots(g, mode, 0, ready);
    if (wanted) encode_slots(g, mode, ready, kAhead);
    g->mode_encoded[mode] = wanted;
  }
  g->fill = kAhead;
}

// Forgets what was built ahead (the source moved).
void drop_ahead(zelcast_group *g) {
  g->head = g->fill = 0;
  g->mode_encoded[0] = g->mode_encoded[1] = false;
}

void send_to_members(zelcast_group *g, uint32_t n) {
  for (Member &m : g->members) {
    if (!m.attached) continue;
    rtp_server *sender = m.client->audio_sender;
    const int mode = rtp_server_sends_alac(sender) ? 1 : 0;
    if (!g->mode_encoded[mode]) {
      encode_slots(g, mode, g->head, g->fill);
      g->mode_encoded[mode] = true;
    }
    // Each member seals with its own key into its own ring; one member's
    // failed send never holds back another's.
    uint32_t built = 0;
    for (uint32_t p = g->head; p < g->head + n; ++p)
      built += rtp_server_prepare_encoded(sender, g->payload[mode][p], g->payload_length[mode][p]) ? 1 : 0;
    rtp_server_send_prepared(sender, zel_speaker_get_ip(m.client->speaker),
                             zel_speaker_get_server_port(m.client->speaker), built, 0);
    if (m.joining) {
      m.joining = false;
      if (!g->solo)
        post_event(g, member_event(ZELCAST_EVENT_GROUP_MEMBER_JOINED, zelcast_client_clone(m.client), nullptr,
                                   false));
    }
  }
}

void send_packets(zelcast_group *g, uint32_t n) {
  while (n > 0) {
    refill(g);
    const uint32_t take = std::min(n, g->fill - g->head);
    if (take == 0) return;
    send_to_members(g, take);
    g->head += take;
    g->next_k += int64_t{take} * kFramesPerPacket;
    n -= take;
  }
}

// Under state, once the tail has played out: event 10 when the source ended
// before the length it announced (a cut file, a read error), then event 5.
void post_end_events(zelcast_group *g) {
  const int64_t reached_ms = g->gaps.source_of(g->end_k) * 1000 / kRate;
  if (g->source_failure != 0) {
    ZEL_LOGW("the network source failed at %lld ms (%u)", static_cast<long long>(reached_ms),
             g->source_failure);
    post_numbers(g, ZELCAST_EVENT_SOURCE_FAILED, g->source_failure, reached_ms);
    return;
  }
  if (g->ended_early) {
    const int64_t announced_ms = g->frames * 1000 / kRate;
    ZEL_LOGW("the source %s at %lld ms of %lld ms", g->end_error ? "failed" : "ended early",
             static_cast<long long>(reached_ms), static_cast<long long>(announced_ms));
    char reached[24], announced[24];
    std::snprintf(reached, sizeof reached, "%lld", static_cast<long long>(reached_ms));
    std::snprintf(announced, sizeof announced, "%lld", static_cast<long long>(announced_ms));
    post_event(g, {ZELCAST_EVENT_SOURCE_ENDED_EARLY, nullptr, reached, announced, true, true, false});
  }
  post_event(g, {ZELCAST_EVENT_STOPPED, nullptr, "stopped", "", true, false, false});
}

void tick(zelcast_group *g, uint64_t now) {
  drop_refused(g);
  for (Member &m : g->members)
    if (m.ready && !m.attached) {
      attach(g, m);
      m.joining = true;
    }
  send_syncs(g, now);
  const int64_t due = g->timeline.frame_at(now + kLeadUs);
  if (due >= g->next_k) {
    const auto n = static_cast<uint32_t>(std::min<int64_t>((due - g->next_k) / kFramesPerPacket + 1,
                                                           kMaxPacketsPerTick));
    send_packets(g, n);
  }
  if (g->ended && g->next_k >= g->tail_end_k) {
    // Played to the end everywhere: the sessions stay open for the next source.
    g->mode = Mode::Idle;
    for (Member &m : g->members)
      m.attached = false;
    publish_clock(g, g->gaps.source_of(g->end_k));
    post_end_events(g);
    return;
  }
  // Gaps fold a second after they were heard, so a position asked for an
  // instant just before this tick still finds the gap it fell in.
  g->gaps.fold_heard(g->timeline.frame_at(now) - g->delay - kRate);
  publish_clock(g, -2);
}

// The next tick: when the last of the next four packets falls due, so each
// tick sends four on the timeline's own grid, whatever the wake-ups' jitter.
uint64_t next_tick(const zelcast_group *g) {
  return g->timeline.time_of(g->next_k + int64_t{kPumpPacketsPerTick - 1} * kFramesPerPacket) - kLeadUs;
}

void pump_loop(zelcast_group *g) {
  std::unique_lock lock(g->state);
  while (!g->stopping) {
    if (g->mode != Mode::Playing) {
      g->wake.wait(lock);
      continue;
    }
    const uint64_t now = now_us();
    if (now >= g->next_tick_us) {
      tick(g, now);
      if (g->mode != Mode::Playing) continue;
      g->next_tick_us = next_tick(g);
    }
    using namespace std::chrono;
    g->wake.wait_until(lock, steady_clock::time_point(microseconds(g->next_tick_us)));
  }
}

// --- Calls ----------------------------------------------------------------

// The members' clients for requests made without the state lock: with a
// reference each in a group; a solo engine's owner is inside the call.
struct Snapshot {
  std::vector<zelcast_client *> clients;
  bool refs;
  Snapshot(zelcast_group *g, bool ready_only) : refs(g->solo == nullptr) {
    std::lock_guard lock(g->state);
    for (const Member &m : g->members)
      if (!ready_only || m.ready) clients.push_back(refs ? zelcast_client_clone(m.client) : m.client);
  }
  ~Snapshot() {
    if (refs)
      for (zelcast_client *c : clients)
        zelcast_client_release(c);
  }
  Snapshot(const Snapshot &) = delete;
  Snapshot &operator=(const Snapshot &) = delete;
};

// FLUSH to every member; the instant the first answer came (the speakers
// stop playing at their FLUSH), or now when none did.
uint64_t flush_members(const Snapshot &s) {
  uint64_t first = 0;
  for (zelcast_client *c : s.clients) {
    ApiLock api(c);
    if (api.ok() && is_recording(c)) {
      flush_exchange(c);
      if (first == 0) first = now_us();
    }
  }
  return first ? first : now_us();
}

std::vector<int64_t> latency_sums(zelcast_group *g) {
  std::vector<int64_t> sums;
  for (const Member &m : g->members)
    if (m.ready) sums.push_back(int64_t{zel_speaker_get_latency(m.client->speaker)} + m.offset_frames);
  return sums;
}

// Under state: a new anchor at `at` for every ready member; `first`: after
// a start or a flush, so every member gets a first sync before its next
// packet and the lead-in's silence goes before the source.
void anchor_locked(zelcast_group *g, uint64_t at, bool first) {
  const std::vector<int64_t> sums = latency_sums(g);
  g->delay = playout_delay(g->playout_setting, sums, g->playout_setting ? kSetDelayFloor : kGroupBaseSyncLatency);
  if (first) {
    drop_ahead(g);
    g->next_k = g->segment_k - int64_t{kLeadInPackets} * kFramesPerPacket;
  }
  g->timeline = {at, g->next_k};
  g->next_sync_us = at;
  g->next_tick_us = at;
  for (Member &m : g->members) {
    if (!m.ready) continue;
    const bool was_attached = m.attached;
    attach(g, m);
    // A member new to the stream always starts with a first sync.
    m.first_sync = first || !was_attached;
    m.joining = false;
  }
  g->mode = Mode::Playing;
  publish_clock(g, -2);
  g->wake.notify_all();
}

// Under state: the source's position is where streaming goes on from.
void reset_source_locked(zelcast_group *g) {
  drop_ahead(g);
  g->next_k = g->segment_k = source_position(g) / kStreamBytesPerFrame;
  g->ended = g->ended_early = g->end_error = false;
  g->source_failure = 0;
  g->gaps.clear();
  g->buffering = false;
  g->frames = std::max<int64_t>(0, source_size(g)) / kStreamBytesPerFrame;
  g->duration.store(source_duration(g));
}

// Runs the handshake of every member not yet recording; one that fails
// leaves a group. The last failure's result, or ZELCAST_OK.
uint32_t handshake_members(zelcast_group *g, float volume) {
  uint32_t last = ZELCAST_OK;
  Snapshot s(g, false);
  for (zelcast_client *c : s.clients) {
    {
      std::lock_guard lock(g->state);
      Member *m = find_member(g, c);
      if (!m || (m->ready && is_recording(c))) continue;
    }
    const uint32_t r = member_handshake(c, volume);
    zelcast_client *gone = nullptr;
    {
      std::lock_guard lock(g->state);
      if (Member *m = find_member(g, c)) {
        m->ready = r == ZELCAST_OK;
        m->session_synced = false;
        if (r != ZELCAST_OK && !g->solo) gone = take_member(g, c);
      }
    }
    if (r != ZELCAST_OK) last = r;
    if (gone) {
      ZEL_LOGI("group member %s left: handshake failed (%u)", zel_speaker_get_ip(c->speaker), r);
      post_event(g, member_event(ZELCAST_EVENT_GROUP_MEMBER_LEFT, gone, "handshake failed", true));
    }
  }
  return last;
}

size_t ready_count(zelcast_group *g) {
  std::lock_guard lock(g->state);
  return static_cast<size_t>(std::count_if(g->members.begin(), g->members.end(),
                                           [](const Member &m) { return m.ready; }));
}

uint32_t open_reader(zelcast_group *g, const char *path, int64_t start, AudioReader_ *&out) {
  out = nullptr;
  AudioReader_ *reader = audio_reader_new();
  if (!reader) return ZELCAST_ERR_NO_MEMORY;
  reader->abort_flag = &g->aborting;
  uint32_t r = ZELCAST_OK;
  const int64_t size = reader->Initialize(reader, path) == ZEL_READER_OK ? reader->GetDataSize(reader) : -2;
  if (size == -2)
    r = ZELCAST_ERR_OPEN_SOURCE;
  else if (reader->Validate(reader) != ZEL_READER_OK || (reader->use_wav && size == 0))
    r = ZELCAST_ERR_BAD_SOURCE;
  else if (start >= 1 && size > 0 && start * kPcmBytesPerSecond >= size)
    r = ZELCAST_ERR_INVALID_ARGUMENT;
  else if (start >= 1 && reader->SetProgress(reader, start) != 1)
    r = ZELCAST_ERR_FAILED;
  if (r != ZELCAST_OK) {
    audio_reader_delete(reader);
    return r;
  }
  out = reader;
  return ZELCAST_OK;
}

// Under the engine's call lock: streaming ends and the source closes; with
// `exchanges`, every member is flushed and torn down.
uint32_t stop_locked(zelcast_group *g, bool exchanges) {
  TakenSource old;
  {
    std::lock_guard lock(g->state);
    g->mode = Mode::Idle;
    old = take_source(g);
    drop_ahead(g);
    g->duration.store(0);
    publish_clock(g, 0);
  }
  uint32_t result = ZELCAST_OK;
  if (exchanges) {
    Snapshot s(g, true);
    for (zelcast_client *c : s.clients) {
      ApiLock api(c);
      if (api.ok() && is_recording(c) && stop_exchange(c) != ZELCAST_OK) result = ZELCAST_ERR_FAILED;
    }
  }
  {
    std::lock_guard lock(g->state);
    for (Member &m : g->members)
      m.ready = m.attached = false;
  }
  old.release(g);
  return result;
}

// The member is out of the group: its group pointer cleared and, when it
// streams, FLUSH and TEARDOWN; then the group's reference goes.
void let_go(zelcast_group *g, zelcast_client *client, bool was_ready) {
  {
    ApiLock api(client);
    if (client->group == g) set_group(client, nullptr);
    if (was_ready && is_recording(client)) stop_exchange(client);
  }
  zelcast_client_release(client);
}

// Lambdas of this file: the thread's state types stay out of the exports.
void start_threads(zelcast_group *g) {
  g->event_thread = std::thread([g] { event_loop(g); });
  g->pump = std::thread([g] { pump_loop(g); });
}

void end_threads(zelcast_group *g) {
  {
    std::lock_guard lock(g->state);
    g->stopping = true;
  }
  g->wake.notify_all();
  if (g->pump.joinable()) g->pump.join();
  {
    std::lock_guard lock(g->event_mutex);
    g->events_stop = true;
  }
  g->event_cv.notify_all();
  if (g->event_thread.joinable()) g->event_thread.join();
}

// The engine's threads, once; false when they cannot be had.
bool ensure_threads(zelcast_group *g) {
  if (g->pump.joinable()) return true;
  try {
    start_threads(g);
  } catch (...) {
    end_threads(g);
    g->stopping = g->events_stop = false;
    return false;
  }
  return true;
}

// A group's threads start at once, a solo engine's at its first play.
zelcast_group *make_engine(zelcast_client *solo) {
  auto *g = new (std::nothrow) zelcast_group;
  if (!g) return nullptr;
  g->solo = solo;
  if (!solo && !ensure_threads(g)) {
    delete g;
    return nullptr;
  }
  return g;
}

// Under the call lock: plays `reader` (taken).
uint32_t play_locked(zelcast_group *g, AudioReader_ *reader, float volume, const char *path) {
  if (!ensure_threads(g)) {
    audio_reader_delete(reader);
    return ZELCAST_ERR_NO_MEMORY;
  }
  reap_retired(g);
  // A network source is read ahead from now on, during the handshakes; an
  // application's stream or a descriptor never is.
  TakenSource fresh{reader, nullptr};
  if (!reader->external && reader->src_fd < 0 && is_network_source(path)) {
    ReadAheadConfig config;
    {
      std::lock_guard lock(g->state);
      config = g->ahead_config;
    }
    fresh = {nullptr, ReadAhead::start(reader, path, config)};
    if (!fresh.ahead) return ZELCAST_ERR_NO_MEMORY;
  }
  g->volume = volume;
  const uint32_t handshakes = handshake_members(g, volume);
  if (ready_count(g) == 0) {
    fresh.release(g);
    return handshakes != ZELCAST_OK ? handshakes : uint32_t{ZELCAST_ERR_GROUP_EMPTY};
  }
  // Up to half a second for the buffer to hold what it plays on with, so
  // that a source that comes quickly does not start with a dry spell.
  if (fresh.ahead) fresh.ahead->prefill(500);
  TakenSource old;
  {
    std::lock_guard lock(g->state);
    // A new source while playing goes on from the old one's timeline without
    // a jump; otherwise the stream starts now, anchored by first syncs.
    const bool continuing = g->mode == Mode::Playing;
    const uint64_t at = continuing ? g->timeline.time_of(g->next_k) : now_us();
    old = take_source(g);
    g->reader = fresh.reader;
    g->ahead = fresh.ahead;
    g->dry_count = g->reopen_count = 0;
    reset_source_locked(g);
    anchor_locked(g, at, !continuing);
  }
  old.release(g);
  return ZELCAST_OK;
}

uint32_t pause_locked(zelcast_group *g, bool flush) {
  {
    std::lock_guard lock(g->state);
    if (g->mode == Mode::Paused) return ZELCAST_OK;
    if (g->mode != Mode::Playing) return ZELCAST_ERR_NOT_RECORDING;
    // Frozen first: no member gets a packet after another has been flushed.
    g->mode = Mode::Paused;
  }
  const uint64_t flushed_at = flush ? flush_members(Snapshot(g, true)) : now_us();
  std::lock_guard lock(g->state);
  // Back to the frame the speakers were playing when they stopped.
  int64_t target = std::clamp(g->timeline.frame_at(flushed_at) - g->delay, g->segment_k,
                              std::max(g->segment_k, g->next_k));
  if (g->ended) target = std::min(target, g->end_k);
  source_seek(g, g->gaps.source_of(target) * kStreamBytesPerFrame);
  reset_source_locked(g);
  for (Member &m : g->members)
    m.attached = false;
  publish_clock(g, g->segment_k);
  return ZELCAST_OK;
}

uint32_t resume_locked(zelcast_group *g) {
  {
    std::lock_guard lock(g->state);
    if (g->mode != Mode::Paused) return ZELCAST_OK;
    if (!has_source(g)) return ZELCAST_ERR_NOT_RECORDING;
    if (g->members.empty()) return ZELCAST_ERR_GROUP_EMPTY;
  }
  const uint32_t handshakes = handshake_members(g, g->volume);
  std::lock_guard lock(g->state);
  if (std::none_of(g->members.begin(), g->members.end(), [](const Member &m) { return m.ready; }))
    return handshakes != ZELCAST_OK ? handshakes : uint32_t{ZELCAST_ERR_GROUP_EMPTY};
  anchor_locked(g, now_us(), true);
  return ZELCAST_OK;
}

uint32_t seek_locked(zelcast_group *g, int64_t frame) {
  Mode was = Mode::Idle;
  {
    std::lock_guard lock(g->state);
    if (!has_source(g) || g->mode == Mode::Idle) return ZELCAST_ERR_NOT_RECORDING;
    if (g->members.empty()) return ZELCAST_ERR_GROUP_EMPTY;
    const int64_t size = source_size(g);
    if (frame < 0 || (size > 0 && frame * kStreamBytesPerFrame >= size)) return ZELCAST_ERR_INVALID_ARGUMENT;
    // A pipe or a stream goes nowhere: refused before the speakers are flushed.
    if (!source_can_seek(g)) return ZELCAST_ERR_FAILED;
    was = g->mode;
    g->mode = Mode::Paused;
  }
  if (was == Mode::Playing) flush_members(Snapshot(g, true));
  std::lock_guard lock(g->state);
  const bool moved = source_seek(g, frame * kStreamBytesPerFrame);
  reset_source_locked(g);
  for (Member &m : g->members)
    m.attached = false;
  publish_clock(g, g->segment_k);
  if (was == Mode::Playing) anchor_locked(g, now_us(), true);
  return moved ? ZELCAST_OK : ZELCAST_ERR_FAILED;
}

} // namespace

void group_member_gone(zelcast_client *client, const char *reason, uint64_t heard_us) noexcept {
  if (zelcast_group *solo = client->solo) {
    // Alone: streaming stops where the speaker was; a resume plays on from there.
    std::lock_guard lock(solo->state);
    if (solo->mode == Mode::Playing) {
      Clock c;
      {
        std::lock_guard clock(solo->clock_mutex);
        c = solo->clock;
      }
      const uint64_t now = now_us();
      const int64_t heard = c.gaps.source_of(heard_at(c, heard_us != 0 && heard_us < now ? heard_us : now));
      source_seek(solo, heard * kStreamBytesPerFrame);
      reset_source_locked(solo);
      solo->mode = Mode::Paused;
      publish_clock(solo, solo->segment_k);
    }
    for (Member &m : solo->members)
      m.ready = m.attached = false;
  }
  zelcast_group *g = client->group;
  if (!g) return;
  set_group(client, nullptr);
  zelcast_client *gone = nullptr;
  {
    std::lock_guard lock(g->state);
    gone = take_member(g, client);
  }
  if (!gone) return;
  ZEL_LOGI("group member %s left: %s", zel_speaker_get_ip(client->speaker), reason);
  post_event(g, member_event(ZELCAST_EVENT_GROUP_MEMBER_LEFT, gone, reason, false));
}

void engine_raise(void *engine, uint32_t code, const char *text1, const char *text2) noexcept {
  try {
    post_event(static_cast<zelcast_group *>(engine), {code, nullptr, text1 ? text1 : "", text2 ? text2 : "",
                                                      text1 != nullptr, text2 != nullptr, false});
  } catch (...) {
    // No memory for the event: it is lost, streaming goes on.
  }
}

int64_t group_progress(zelcast_group *group) noexcept {
  const EnginePosition p = engine_position(group, now_us());
  return p.frame < 0 ? 0 : p.frame / kRate;
}

int64_t group_duration(zelcast_group *group) noexcept {
  return group->duration.load();
}

zelcast_group *solo_engine_new(zelcast_client *owner) noexcept {
  zelcast_group *g = make_engine(owner);
  if (!g) return nullptr;
  try {
    g->members.push_back({owner});
  } catch (...) {
    solo_engine_release(g);
    return nullptr;
  }
  return g;
}

void solo_engine_release(zelcast_group *g) noexcept {
  if (!g) return;
  {
    std::lock_guard api(g->api);
    stop_locked(g, false);
    reap_retired(g);
  }
  end_threads(g);
  delete g;
}

uint32_t engine_play(zelcast_group *g, AudioReader_ *reader, float volume, const char *path) noexcept {
  std::lock_guard api(g->api);
  return play_locked(g, reader, volume, path);
}

uint32_t engine_pause(zelcast_group *g, bool flush) noexcept {
  std::lock_guard api(g->api);
  return pause_locked(g, flush);
}

uint32_t engine_resume(zelcast_group *g) noexcept {
  std::lock_guard api(g->api);
  return resume_locked(g);
}

void engine_stop(zelcast_group *g) noexcept {
  std::lock_guard api(g->api);
  stop_locked(g, false);
}

uint32_t engine_seek(zelcast_group *g, int64_t frame) noexcept {
  std::lock_guard api(g->api);
  return seek_locked(g, frame);
}

bool engine_has_source(zelcast_group *g) noexcept {
  std::lock_guard lock(g->state);
  return has_source(g) && g->mode != Mode::Idle;
}

void engine_set_playout_delay(zelcast_group *g, uint32_t frames) noexcept {
  std::lock_guard lock(g->state);
  g->playout_setting = frames;
}

uint32_t engine_source_result(zelcast_group *g) noexcept {
  std::lock_guard lock(g->state);
  return g->mode == Mode::Idle ? g->source_failure : 0;
}

uint32_t engine_set_network_buffer(zelcast_group *g, uint32_t buffer_ms, uint32_t stall_limit_ms) noexcept {
  const int64_t buffer = buffer_ms == 0 ? kDefaultReadAheadMs : int64_t{buffer_ms};
  const int64_t stall = stall_limit_ms == 0 ? kDefaultStallLimitMs : int64_t{stall_limit_ms};
  if (buffer < kMinReadAheadMs || buffer > kMaxReadAheadMs || stall < kMinStallLimitMs ||
      stall > kMaxStallLimitMs)
    return ZELCAST_ERR_INVALID_ARGUMENT;
  std::lock_guard lock(g->state);
  g->ahead_config = {buffer, stall};
  return ZELCAST_OK;
}

EnginePosition engine_position(zelcast_group *g, uint64_t t_us) noexcept {
  Clock c;
  {
    std::lock_guard lock(g->clock_mutex);
    c = g->clock;
  }
  EnginePosition p;
  p.duration = c.frames;
  if (c.mode != Mode::Playing) {
    p.frame = p.stream_frame = c.rest_k;
    p.at_us = t_us;
    return p;
  }
  p.playing = true;
  const int64_t heard = heard_at(c, t_us);
  const int64_t unclamped = c.timeline.frame_at(t_us) - c.delay;
  p.frame = c.gaps.source_of(heard);
  p.stream_frame = heard;
  p.at_us = t_us;
  if (c.gaps.inside(heard)) {
    // Silence for a dry buffer: the source waits at the frame it resumes with.
    p.playing = false;
  } else if (unclamped < c.segment_k) {
    // In the lead-in: the source's frame is heard later.
    p.at_us = c.timeline.time_of(c.segment_k + c.delay);
  } else if (heard < unclamped) {
    // Past what was sent or past the end: it stays there.
    p.playing = false;
  }
  return p;
}

uint32_t engine_timestamp(const EnginePosition &p, zelcast_timestamp *out) noexcept {
  out->frame_position = std::max<int64_t>(0, p.frame);
  out->nano_time = static_cast<int64_t>(p.at_us) * 1000;
  return p.playing ? ZELCAST_OK : ZELCAST_ERR_NOT_RECORDING;
}

bool engine_rtp_times(zelcast_group *g, zelcast_client *member, EngineRtpTimes &out) noexcept {
  const EnginePosition p = engine_position(g, now_us());
  std::lock_guard lock(g->state);
  Member *m = find_member(g, member);
  if (!m || !m->attached || !has_source(g)) return false;
  // Source frame 0 lies as far before the frame heard as the source has
  // played: silence sent for a dry buffer moved it on the stream.
  const int64_t heard = std::max<int64_t>(0, p.frame);
  out.current = m->base + static_cast<uint32_t>(std::max<int64_t>(0, p.stream_frame));
  out.start = out.current - static_cast<uint32_t>(heard);
  const int64_t total = g->ended ? g->gaps.source_of(g->end_k) : g->frames;
  out.end = out.start + static_cast<uint32_t>(std::max<int64_t>(total, heard));
  return true;
}

} // namespace zel

using namespace zel;

extern "C" {

zelcast_group *zelcast_group_new(void) noexcept {
  return make_engine(nullptr);
}

void zelcast_group_release(zelcast_group *g) noexcept {
  if (!g) return;
  {
    std::lock_guard api(g->api);
    stop_locked(g, true);
    reap_retired(g);
    {
      std::lock_guard lock(g->state);
      g->stopping = true;
    }
    g->wake.notify_all();
    g->pump.join();
    std::vector<Member> members;
    {
      std::lock_guard lock(g->state);
      members.swap(g->members);
    }
    for (const Member &m : members)
      let_go(g, m.client, false);
  }
  end_threads(g);
  delete g;
}

uint32_t zelcast_group_set_event_listener(zelcast_group *g, zelcast_group_listener listener,
                                          void *user_data) noexcept {
  if (!g) return ZELCAST_ERR_FAILED;
  std::lock_guard lock(g->event_mutex);
  g->listener = listener;
  g->listener_data = user_data;
  return ZELCAST_OK;
}

uint32_t zelcast_group_add(zelcast_group *g, zelcast_client *client) noexcept {
  if (!g || !client) return ZELCAST_ERR_FAILED;
  std::lock_guard api(g->api);
  {
    ApiLock lock(client);
    if (!lock.ok()) return ZELCAST_ERR_FAILED;
    if (client->group) return ZELCAST_ERR_IN_GROUP;
    if (!is_connected(client)) return ZELCAST_ERR_NOT_CONNECTED;
    // A source of its own still streaming (or paused) belongs to it.
    if (client->solo && engine_has_source(client->solo)) return ZELCAST_ERR_IN_GROUP;
    // Its own engine ends here, so nothing of the client's own streaming
    // goes beside the group's.
    if (client->solo) engine_stop(client->solo);
    end_timer(client->pause_timer);
    set_group(client, g);
  }
  bool playing = false;
  {
    std::lock_guard lock(g->state);
    g->members.push_back({zelcast_client_clone(client)});
    playing = g->mode == Mode::Playing;
  }
  if (!playing) return ZELCAST_OK;
  // Joins while playing: the handshake here, the attach on the streaming
  // thread at its next packet.
  const uint32_t r = member_handshake(client, std::atomic_ref<float>(client->volume).load());
  zelcast_client *gone = nullptr;
  uint32_t result = r;
  {
    std::lock_guard lock(g->state);
    Member *m = find_member(g, client);
    if (m && r == ZELCAST_OK) {
      const int64_t sum = int64_t{zel_speaker_get_latency(client->speaker)} + m->offset_frames;
      if (g->mode == Mode::Playing && sum > int64_t{g->delay} - kGroupBaseSyncLatency)
        result = ZELCAST_ERR_GROUP_LATENCY;
      else
        m->ready = true;
    }
    if (m && result != ZELCAST_OK) gone = take_member(g, client);
    if (result == ZELCAST_OK) g->wake.notify_all();
  }
  if (gone) let_go(g, gone, r == ZELCAST_OK);
  return result;
}

uint32_t zelcast_group_remove(zelcast_group *g, zelcast_client *client) noexcept {
  if (!g || !client) return ZELCAST_ERR_FAILED;
  std::lock_guard api(g->api);
  zelcast_client *gone = nullptr;
  bool was_ready = false;
  {
    std::lock_guard lock(g->state);
    if (Member *m = find_member(g, client)) was_ready = m->ready;
    gone = take_member(g, client);
  }
  if (!gone) return ZELCAST_ERR_NOT_IN_GROUP;
  let_go(g, gone, was_ready);
  return ZELCAST_OK;
}

uint32_t zelcast_group_get_members(zelcast_group *g, zelcast_client **out, uint32_t capacity,
                                   uint32_t *count) noexcept {
  if (!g || !count) return ZELCAST_ERR_FAILED;
  std::lock_guard lock(g->state);
  *count = static_cast<uint32_t>(g->members.size());
  for (uint32_t i = 0; out && i < capacity && i < *count; ++i)
    out[i] = g->members[i].client;
  return ZELCAST_OK;
}

uint32_t zelcast_group_set_member_offset(zelcast_group *g, zelcast_client *client, int32_t us) noexcept {
  if (!g || !client) return ZELCAST_ERR_FAILED;
  if (us < -kMaxOffsetUs || us > kMaxOffsetUs) return ZELCAST_ERR_INVALID_ARGUMENT;
  std::lock_guard api(g->api);
  std::lock_guard lock(g->state);
  Member *m = find_member(g, client);
  if (!m) return ZELCAST_ERR_NOT_IN_GROUP;
  m->offset_frames = static_cast<int32_t>(offset_to_frames(us));
  return ZELCAST_OK;
}

uint32_t zelcast_group_play_audio(zelcast_group *g, const char *path, int64_t start, float volume) noexcept {
  if (!g) return ZELCAST_ERR_FAILED;
  if (!path) return ZELCAST_ERR_OPEN_SOURCE;
  float sent_volume = 0;
  if (!clamp_volume(volume, sent_volume)) return ZELCAST_ERR_INVALID_ARGUMENT;
  std::lock_guard api(g->api);
  {
    std::lock_guard lock(g->state);
    if (g->members.empty()) return ZELCAST_ERR_GROUP_EMPTY;
  }
  AudioReader_ *reader = nullptr;
  if (uint32_t r = open_reader(g, path, start, reader); r != ZELCAST_OK) return r;
  return play_locked(g, reader, sent_volume, path);
}

uint32_t zelcast_group_play_stream(zelcast_group *g, zelcast_stream *stream, float volume) noexcept {
  if (!g || !stream) return ZELCAST_ERR_FAILED;
  float sent_volume = 0;
  if (!clamp_volume(volume, sent_volume)) return ZELCAST_ERR_INVALID_ARGUMENT;
  std::lock_guard api(g->api);
  {
    std::lock_guard lock(g->state);
    if (g->members.empty()) return ZELCAST_ERR_GROUP_EMPTY;
  }
  AudioReader_ *reader = pcm_stream_reader_new(reinterpret_cast<PcmStream *>(stream), g, engine_raise);
  if (!reader) return ZELCAST_ERR_STREAM_IN_USE;
  // No path: the application's stream is never read ahead.
  return play_locked(g, reader, sent_volume, nullptr);
}

uint32_t zelcast_group_pause(zelcast_group *g) noexcept {
  if (!g) return ZELCAST_ERR_FAILED;
  std::lock_guard api(g->api);
  return pause_locked(g, true);
}

uint32_t zelcast_group_resume(zelcast_group *g) noexcept {
  if (!g) return ZELCAST_ERR_FAILED;
  std::lock_guard api(g->api);
  return resume_locked(g);
}

uint32_t zelcast_group_stop(zelcast_group *g) noexcept {
  if (!g) return ZELCAST_ERR_FAILED;
  std::lock_guard api(g->api);
  return stop_locked(g, true);
}

uint32_t zelcast_group_set_progress(zelcast_group *g, int64_t seconds) noexcept {
  if (!g) return ZELCAST_ERR_FAILED;
  if (seconds < 0 || seconds > INT64_MAX / kRate) return ZELCAST_ERR_INVALID_ARGUMENT;
  std::lock_guard api(g->api);
  return seek_locked(g, seconds * kRate);
}

uint32_t zelcast_group_seek_ms(zelcast_group *g, int64_t ms) noexcept {
  if (!g) return ZELCAST_ERR_FAILED;
  if (ms < 0 || ms > INT64_MAX / kRate) return ZELCAST_ERR_INVALID_ARGUMENT;
  std::lock_guard api(g->api);
  return seek_locked(g, ms * kRate / 1000);
}

int64_t zelcast_group_get_progress(zelcast_group *g) noexcept {
  return g ? group_progress(g) : -1;
}

int64_t zelcast_group_get_duration(zelcast_group *g) noexcept {
  return g ? g->duration.load() : -1;
}

int64_t zelcast_group_get_position_ms(zelcast_group *g) noexcept {
  if (!g) return -1;
  const EnginePosition p = engine_position(g, now_us());
  return p.frame < 0 ? 0 : p.frame * 1000 / kRate;
}

int64_t zelcast_group_get_duration_ms(zelcast_group *g) noexcept {
  if (!g) return -1;
  std::lock_guard lock(g->clock_mutex);
  return g->clock.frames * 1000 / kRate;
}

uint32_t zelcast_group_get_timestamp(zelcast_group *g, zelcast_timestamp *out) noexcept {
  if (!g || !out) return ZELCAST_ERR_FAILED;
  return engine_timestamp(engine_position(g, now_us()), out);
}

uint32_t zelcast_group_set_network_buffer(zelcast_group *g, uint32_t buffer_ms,
                                          uint32_t stall_limit_ms) noexcept {
  if (!g) return ZELCAST_ERR_FAILED;
  return engine_set_network_buffer(g, buffer_ms, stall_limit_ms);
}

uint32_t zelcast_group_get_source_result(zelcast_group *g) noexcept {
  return g ? engine_source_result(g) : uint32_t{ZELCAST_ERR_FAILED};
}

uint32_t zelcast_group_set_playout_delay_ms(zelcast_group *g, uint32_t ms) noexcept {
  if (!g) return ZELCAST_ERR_FAILED;
  if (ms > kMaxPlayoutDelayMs) return ZELCAST_ERR_INVALID_ARGUMENT;
  engine_set_playout_delay(g, static_cast<uint32_t>(uint64_t{ms} * kRate / 1000));
  return ZELCAST_OK;
}

} // extern "C"
