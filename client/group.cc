// The speaker group: members, the shared source and timeline, the streaming
// thread that sends every member's packets and syncs, and the event thread.
#include "client/group.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_reader.h"
#include "client/api_lock.h"
#include "client/client.h"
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
// The most packets one tick sends: a late tick catches up over a few.
constexpr uint32_t kMaxPacketsPerTick = kRtpPreparedMax;
// Packets leave up to one tick ahead of their instant on the timeline.
constexpr uint64_t kLeadUs = kPumpIntervalUs;
constexpr int64_t kMaxOffsetUs = 5000000;

enum class Mode { Idle, Playing, Paused };

struct Member {
  zelcast_client *client; // the group's reference
  int32_t offset_frames = 0;
  bool ready = false;      // its session records (handshake done)
  bool attached = false;   // the pump sends to it
  bool first_sync = false; // a sync with the first flag goes before its next packet
  bool joining = false;    // event 9 once its first packet has left
  uint32_t base = 0;       // its RTP time of source frame 0 (modulo 2^32)
  uint32_t sync_latency = 0;
};

struct GroupEvent {
  uint32_t code;
  zelcast_client *member; // a reference the event thread drops, or null
  std::string text1, text2;
  bool has_text1, has_text2;
  bool clear_group; // the member's group pointer is still set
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

// Threads and locks of one group.
//
// Threads: application threads (every public call, serialised by `api`),
// the streaming thread (pump_loop: packets and syncs of every member, one
// tick every kPumpIntervalUs while playing) and the event thread
// (event_loop: the listener's calls and the release of members that left).
//
// Locks, in the order they nest: 1. `api`, the group's call lock; 2. a
// member's call lock (client/api_lock.h); 3. `state`, held by the streaming
// thread across one tick and by the calls for short changes (never across a
// request to a speaker); 4. `event_mutex`. The streaming thread takes only
// `state` and `event_mutex`; it never waits for a member.
struct zelcast_group {
  std::mutex api;
  std::mutex state;
  std::condition_variable wake; // the streaming thread's (under state)

  // Guarded by state.
  std::vector<zel::Member> members;
  AudioReader_ *reader = nullptr;
  zel::Mode mode = zel::Mode::Idle;
  zel::GroupTimeline timeline;
  uint32_t delay = zel::kGroupBaseSyncLatency + zel::kInitialLatencyFrames; // D
  int64_t next_k = 0;    // the source frame of the next packet
  int64_t segment_k = 0; // where streaming last started or seeked: rewinds stop there
  bool ended = false;    // the source's end was read
  int64_t end_k = 0;     // ... at this frame
  int64_t tail_end_k = 0;
  uint64_t next_sync_us = 0;
  bool stopping = false;
  uint8_t pcm[zel::kMaxPacketsPerTick * zel::kStreamBytesPerPacket];
  // The tick's payloads, encoded once per mode present (0 PCM, 1 ALAC).
  uint8_t payload[2][zel::kMaxPacketsPerTick][zel::kRtpPayloadRoom];
  uint32_t payload_length[2][zel::kMaxPacketsPerTick];
  std::atomic<int64_t> progress{0};
  std::atomic<int64_t> duration{0};
  uint8_t aborting = 0; // the reader's abort flag (never set: opens are bounded)
  float volume = -10.0f; // of the last play: for handshakes at a resume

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

uint32_t member_sync_latency(uint32_t delay, uint32_t latency, int32_t offset_frames) noexcept {
  const int64_t v = int64_t{delay} - latency - offset_frames;
  return static_cast<uint32_t>(std::max<int64_t>(v, kGroupBaseSyncLatency));
}

void build_member_sync(uint32_t rtp16, uint32_t sync_latency, int first, const uint32_t ntp_be[2],
                       uint8_t out[kRtpSyncPacketBytes]) noexcept {
  // The single client's layout; only the RTP time at offset 4 differs.
  build_sync_packet(rtp16, 0, first, ntp_be, out);
  const uint32_t rtp4 = rtp16 - sync_latency;
  out[4] = static_cast<uint8_t>(rtp4 >> 24);
  out[5] = static_cast<uint8_t>(rtp4 >> 16);
  out[6] = static_cast<uint8_t>(rtp4 >> 8);
  out[7] = static_cast<uint8_t>(rtp4);
}

namespace {

void post_event(zelcast_group *g, GroupEvent e) {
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
      if (e.member->group == g) e.member->group = nullptr;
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

void update_progress(zelcast_group *g) {
  AudioReader_ *r = g->reader;
  g->progress.store(r ? std::max<int64_t>(0, r->GetDataPosition(r)) / kPcmBytesPerSecond : 0);
  g->duration.store(r ? r->GetDuration(r) : 0);
}

// --- The streaming thread -------------------------------------------------

// Members whose audio port has refused the packets for kRtpRefusedMs leave.
void drop_refused(zelcast_group *g) {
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
  // Nothing the sender built before belongs to the group's stream.
  rtp_server_drop_remainder(m.client->audio_sender);
  const uint32_t latency = zel_speaker_get_latency(m.client->speaker);
  m.base = rtp_server_get_timestamp(m.client->audio_sender) - static_cast<uint32_t>(g->next_k);
  m.sync_latency = member_sync_latency(g->delay, latency, m.offset_frames);
  m.attached = true;
  m.first_sync = true;
}

// One clock reading for every member's sync of this tick; periodic ones go
// to all members once a second, a first sync to a member that needs one.
void send_syncs(zelcast_group *g, uint64_t now) {
  const bool periodic = now >= g->next_sync_us;
  bool any = periodic;
  for (const Member &m : g->members)
    any = any || (m.attached && m.first_sync);
  if (!any) return;
  const uint64_t mono = now_us();
  uint32_t ntp[2];
  get_rtptime_by_usec_be(wall_clock_usec(), ntp);
  const int64_t k = g->timeline.frame_at(mono);
  for (Member &m : g->members) {
    if (!m.attached || (!periodic && !m.first_sync)) continue;
    uint8_t packet[kRtpSyncPacketBytes];
    build_member_sync(m.base + static_cast<uint32_t>(k), m.sync_latency, m.first_sync ? 1 : 0, ntp, packet);
    m.first_sync = false;
    zelcast_client *c = m.client;
    zel_udp_send_to(c->audio_sender->udp, zel_speaker_get_ip(c->speaker), zel_speaker_get_ctrl_port(c->speaker),
                    packet, sizeof packet);
  }
  if (periodic) g->next_sync_us = std::max(g->next_sync_us + kSyncIntervalUs, now + kSyncIntervalUs / 2);
}

// Reads `n` packets of the source (silence after its end) into the buffer.
void read_packets(zelcast_group *g, uint32_t n) {
  const int64_t want = int64_t{n} * kStreamBytesPerPacket;
  int64_t got = 0;
  if (!g->ended && g->reader) {
    got = std::max<int64_t>(0, g->reader->ReadData(g->reader, g->pcm, want));
    if (got < want) {
      // The source's end: its last packet is completed with silence, then
      // the speakers get the tail that lets them play it to the end.
      g->ended = true;
      const int64_t packets = (got + kStreamBytesPerPacket - 1) / kStreamBytesPerPacket;
      g->end_k = g->next_k + packets * kFramesPerPacket;
      g->tail_end_k = g->end_k + g->delay + static_cast<int64_t>(kTailMarginUs) * kRate / 1000000;
    }
  }
  std::memset(g->pcm + got, 0, static_cast<size_t>(want - got));
}

// Encodes the tick's packets once for each mode some member sends (with
// the encoder of the first member of that mode: every sender's encoder is
// set up alike).
void encode_packets(zelcast_group *g, uint32_t n) {
  rtp_server *coder[2] = {nullptr, nullptr};
  for (const Member &m : g->members)
    if (m.attached) {
      rtp_server *sender = m.client->audio_sender;
      rtp_server *&slot = coder[rtp_server_sends_alac(sender) ? 1 : 0];
      if (!slot) slot = sender;
    }
  for (int mode = 0; mode < 2; ++mode) {
    if (!coder[mode]) continue;
    for (uint32_t p = 0; p < n; ++p)
      g->payload_length[mode][p] =
          rtp_server_encode_block(coder[mode], g->pcm + size_t{p} * kStreamBytesPerPacket, g->payload[mode][p]);
  }
}

void send_packets(zelcast_group *g, uint32_t n) {
  read_packets(g, n);
  encode_packets(g, n);
  for (Member &m : g->members) {
    if (!m.attached) continue;
    rtp_server *sender = m.client->audio_sender;
    const int mode = rtp_server_sends_alac(sender) ? 1 : 0;
    // Each member seals with its own key into its own ring; one member's
    // failed send never holds back another's.
    uint32_t built = 0;
    for (uint32_t p = 0; p < n; ++p)
      built += rtp_server_prepare_encoded(sender, g->payload[mode][p], g->payload_length[mode][p]) ? 1 : 0;
    rtp_server_send_prepared(sender, zel_speaker_get_ip(m.client->speaker),
                             zel_speaker_get_server_port(m.client->speaker), built, 0);
    if (m.joining) {
      m.joining = false;
      post_event(g, member_event(ZELCAST_EVENT_GROUP_MEMBER_JOINED, zelcast_client_clone(m.client), nullptr,
                                 false));
    }
  }
  g->next_k += int64_t{n} * kFramesPerPacket;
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
  update_progress(g);
  if (g->ended && g->next_k >= g->tail_end_k) {
    // Played to the end everywhere: the sessions stay open for the next source.
    g->mode = Mode::Idle;
    for (Member &m : g->members)
      m.attached = false;
    post_event(g, {ZELCAST_EVENT_STOPPED, nullptr, "stopped", "", true, false, false});
  }
}

void pump_loop(zelcast_group *g) {
  std::unique_lock lock(g->state);
  while (!g->stopping) {
    if (g->mode != Mode::Playing) {
      g->wake.wait(lock);
      continue;
    }
    tick(g, now_us());
    g->wake.wait_for(lock, std::chrono::microseconds(kPumpIntervalUs));
  }
}

// --- Calls ----------------------------------------------------------------

// References to the members (taken under state) for requests made without it.
struct Snapshot {
  std::vector<zelcast_client *> clients;
  Snapshot(zelcast_group *g, bool ready_only) {
    std::lock_guard lock(g->state);
    for (const Member &m : g->members)
      if (!ready_only || m.ready) clients.push_back(zelcast_client_clone(m.client));
  }
  ~Snapshot() {
    for (zelcast_client *c : clients)
      zelcast_client_release(c);
  }
  Snapshot(const Snapshot &) = delete;
  Snapshot &operator=(const Snapshot &) = delete;
};

void flush_members(const Snapshot &s) {
  for (zelcast_client *c : s.clients) {
    ApiLock api(c);
    if (api.ok() && is_recording(c)) flush_exchange(c);
  }
}

// Under state: a new anchor now (or `at`) for every ready member, which all
// get a first sync before their next packet.
void anchor_locked(zelcast_group *g, uint64_t at, bool first) {
  std::vector<int64_t> sums;
  for (const Member &m : g->members)
    if (m.ready) sums.push_back(int64_t{zel_speaker_get_latency(m.client->speaker)} + m.offset_frames);
  g->delay = group_delay(sums);
  g->timeline = {at, g->next_k};
  g->next_sync_us = at;
  for (Member &m : g->members) {
    if (!m.ready) continue;
    const bool was_attached = m.attached;
    attach(g, m);
    // A member new to the stream always starts with a first sync.
    m.first_sync = first || !was_attached;
    m.joining = false;
  }
  g->mode = Mode::Playing;
  g->wake.notify_all();
}

void reset_source_locked(zelcast_group *g) {
  g->next_k = g->segment_k = g->reader ? g->reader->GetDataPosition(g->reader) / kStreamBytesPerFrame : 0;
  g->ended = false;
  update_progress(g);
}

// Runs the handshake of every member not yet recording; one that fails
// leaves the group. The last failure's result, or ZELCAST_OK.
uint32_t handshake_members(zelcast_group *g, float volume) {
  uint32_t last = ZELCAST_OK;
  Snapshot s(g, false);
  for (zelcast_client *c : s.clients) {
    {
      std::lock_guard lock(g->state);
      Member *m = find_member(g, c);
      if (!m || m->ready) continue;
    }
    const uint32_t r = member_handshake(c, volume);
    zelcast_client *gone = nullptr;
    {
      std::lock_guard lock(g->state);
      if (Member *m = find_member(g, c)) {
        if (r == ZELCAST_OK)
          m->ready = true;
        else
          gone = take_member(g, c);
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

// Under the group's call lock: every member flushed and torn down, the
// source closed.
uint32_t stop_locked(zelcast_group *g) {
  AudioReader_ *old = nullptr;
  {
    std::lock_guard lock(g->state);
    g->mode = Mode::Idle;
    old = g->reader;
    g->reader = nullptr;
    update_progress(g);
  }
  uint32_t result = ZELCAST_OK;
  {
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
  if (old) audio_reader_delete(old);
  return result;
}

// The member is out of the group: its group pointer cleared and, when it
// streams, FLUSH and TEARDOWN; then the group's reference goes.
void let_go(zelcast_group *g, zelcast_client *client, bool was_ready) {
  {
    ApiLock api(client);
    if (client->group == g) client->group = nullptr;
    if (was_ready && is_recording(client)) stop_exchange(client);
  }
  zelcast_client_release(client);
}

// Lambdas of this file: the thread's state types stay out of the exports.
void start_threads(zelcast_group *g) {
  g->event_thread = std::thread([g] { event_loop(g); });
  g->pump = std::thread([g] { pump_loop(g); });
}

} // namespace

void group_member_gone(zelcast_client *client, const char *reason) noexcept {
  zelcast_group *g = client->group;
  if (!g) return;
  client->group = nullptr;
  zelcast_client *gone = nullptr;
  {
    std::lock_guard lock(g->state);
    gone = take_member(g, client);
  }
  if (!gone) return;
  ZEL_LOGI("group member %s left: %s", zel_speaker_get_ip(client->speaker), reason);
  post_event(g, member_event(ZELCAST_EVENT_GROUP_MEMBER_LEFT, gone, reason, false));
}

int64_t group_progress(zelcast_group *group) noexcept {
  return group->progress.load();
}

int64_t group_duration(zelcast_group *group) noexcept {
  return group->duration.load();
}

} // namespace zel

using namespace zel;

extern "C" {

zelcast_group *zelcast_group_new(void) noexcept {
  auto *g = new (std::nothrow) zelcast_group;
  if (!g) return nullptr;
  try {
    start_threads(g);
  } catch (...) {
    if (g->event_thread.joinable()) {
      {
        std::lock_guard lock(g->event_mutex);
        g->events_stop = true;
      }
      g->event_cv.notify_all();
      g->event_thread.join();
    }
    delete g;
    return nullptr;
  }
  return g;
}

void zelcast_group_release(zelcast_group *g) noexcept {
  if (!g) return;
  {
    std::lock_guard api(g->api);
    stop_locked(g);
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
  {
    std::lock_guard lock(g->event_mutex);
    g->events_stop = true;
  }
  g->event_cv.notify_all();
  g->event_thread.join();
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
    if (load_flag(client->timers_running) && !load_flag(client->idle)) return ZELCAST_ERR_IN_GROUP;
    // A stopped client's pump may still run: it ends here, so nothing of
    // the client's own streaming (audio or syncs) goes beside the group's.
    stop_timers(client);
    end_timer(client->pause_timer);
    client->group = g;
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
  g->volume = sent_volume;
  const uint32_t handshakes = handshake_members(g, sent_volume);
  if (ready_count(g) == 0) {
    audio_reader_delete(reader);
    return handshakes != ZELCAST_OK ? handshakes : uint32_t{ZELCAST_ERR_GROUP_EMPTY};
  }
  AudioReader_ *old = nullptr;
  {
    std::lock_guard lock(g->state);
    // A new source while playing goes on from the old one's timeline without
    // a jump; otherwise the stream starts now, anchored by first syncs.
    const bool continuing = g->mode == Mode::Playing;
    const uint64_t at = continuing ? g->timeline.time_of(g->next_k) : now_us();
    old = g->reader;
    g->reader = reader;
    reset_source_locked(g);
    anchor_locked(g, at, !continuing);
  }
  if (old) audio_reader_delete(old);
  return ZELCAST_OK;
}

uint32_t zelcast_group_pause(zelcast_group *g) noexcept {
  if (!g) return ZELCAST_ERR_FAILED;
  std::lock_guard api(g->api);
  int64_t target = 0;
  {
    std::lock_guard lock(g->state);
    if (g->mode == Mode::Paused) return ZELCAST_OK;
    if (g->mode != Mode::Playing) return ZELCAST_ERR_NOT_RECORDING;
    // Frozen first: no member gets a packet after another has been flushed.
    g->mode = Mode::Paused;
    const int64_t playing = g->timeline.frame_at(now_us()) - g->delay;
    target = std::clamp(playing, g->segment_k, g->next_k);
    if (g->ended) target = std::min(target, g->end_k);
  }
  flush_members(Snapshot(g, true));
  std::lock_guard lock(g->state);
  // Back to the earliest frame no speaker has played.
  if (g->reader) g->reader->SetDataPosition(g->reader, target * kStreamBytesPerFrame);
  reset_source_locked(g);
  for (Member &m : g->members)
    m.attached = false;
  return ZELCAST_OK;
}

uint32_t zelcast_group_resume(zelcast_group *g) noexcept {
  if (!g) return ZELCAST_ERR_FAILED;
  std::lock_guard api(g->api);
  {
    std::lock_guard lock(g->state);
    if (g->mode != Mode::Paused) return ZELCAST_OK;
    if (!g->reader) return ZELCAST_ERR_NOT_RECORDING;
    if (g->members.empty()) return ZELCAST_ERR_GROUP_EMPTY;
  }
  const uint32_t handshakes = handshake_members(g, g->volume);
  std::lock_guard lock(g->state);
  if (std::none_of(g->members.begin(), g->members.end(), [](const Member &m) { return m.ready; }))
    return handshakes != ZELCAST_OK ? handshakes : uint32_t{ZELCAST_ERR_GROUP_EMPTY};
  anchor_locked(g, now_us(), true);
  return ZELCAST_OK;
}

uint32_t zelcast_group_stop(zelcast_group *g) noexcept {
  if (!g) return ZELCAST_ERR_FAILED;
  std::lock_guard api(g->api);
  return stop_locked(g);
}

uint32_t zelcast_group_set_progress(zelcast_group *g, int64_t seconds) noexcept {
  if (!g) return ZELCAST_ERR_FAILED;
  std::lock_guard api(g->api);
  Mode was = Mode::Idle;
  {
    std::lock_guard lock(g->state);
    if (!g->reader || g->mode == Mode::Idle) return ZELCAST_ERR_NOT_RECORDING;
    if (g->members.empty()) return ZELCAST_ERR_GROUP_EMPTY;
    const int64_t size = g->reader->GetDataSize(g->reader);
    if (seconds < 0 || (size > 0 && seconds * kPcmBytesPerSecond >= size)) return ZELCAST_ERR_INVALID_ARGUMENT;
    was = g->mode;
    g->mode = Mode::Paused;
  }
  if (was == Mode::Playing) flush_members(Snapshot(g, true));
  std::lock_guard lock(g->state);
  const bool moved = g->reader->SetProgress(g->reader, seconds) == 1;
  reset_source_locked(g);
  for (Member &m : g->members)
    m.attached = false;
  if (was == Mode::Playing) anchor_locked(g, now_us(), true);
  if (!moved) return ZELCAST_ERR_FAILED;
  return ZELCAST_OK;
}

int64_t zelcast_group_get_progress(zelcast_group *g) noexcept {
  return g ? g->progress.load() : -1;
}

int64_t zelcast_group_get_duration(zelcast_group *g) noexcept {
  return g ? g->duration.load() : -1;
}

} // extern "C"
