// Streaming and transport control: the pump timer's listener (audio and
// sync packets), pause with its time-out, resume, stop, volume, seek and progress.
#include "client/client.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>

#include "audio/audio_reader.h"
#include "client/api_lock.h"
#include "client/group.h"
#include "client/now_playing.h"
#include "http/http_msg.h"
#include "rtp/rtp_server.h"
#include "rtsp/rtsp_client.h"
#include "runtime/log.h"
#include "runtime/speaker.h"
#include "runtime/thread.h"
#include "runtime/timer.h"

namespace zel {
namespace {

// One request and its reply (exchange_ok): 0 for a 200, else 1.
uint32_t reply_is_ok(zelcast_client *client, const std::function<uint32_t()> &send) {
  return exchange_ok(client, send) == ZELCAST_OK ? 0 : 1;
}

// Frames the sender runs ahead of what the speaker has played: one packet,
// the one second the sync packets hold the speaker behind, and the
// speaker's own latency.
int64_t speaker_lead_bytes(zelcast_client *client) {
  int64_t frames = int64_t{kStreamFramesPerPacket} +
                   static_cast<int64_t>(zel_speaker_get_sample_rate(client->speaker)) +
                   static_cast<int64_t>(zel_speaker_get_latency(client->speaker));
  return frames * kBytesPerFrame;
}

} // namespace

// After a flush the speaker has dropped everything it had not played: move
// the source back by that much and by what the sender had taken but not
// sent (packets built ahead, carried samples), which it forgets, so the
// listener misses nothing. Never past the point where streaming last started
// or seeked (pumped_bytes counts what was sent from there).
void rewind_unplayed(zelcast_client *client) {
  AudioReader_ *reader = client->reader;
  if (!reader) return;
  const auto unsent = static_cast<int64_t>(rtp_server_drop_remainder(client->audio_sender)) * 2;
  int64_t back = std::min(speaker_lead_bytes(client), client->pumped_bytes) + unsent;
  int64_t position = reader->GetDataPosition(reader);
  int64_t target = std::max<int64_t>(0, position - back);
  target -= target % kBytesPerFrame;
  if (back > 0 && reader->SetDataPosition(reader, target) == ZEL_READER_OK) client->pumped_bytes = 0;
}

int64_t sent_data_position(zelcast_client *client, AudioReader_ *reader) {
  // The reader is ahead by what the sender has taken and not yet sent.
  const auto unsent = static_cast<int64_t>(rtp_server_unsent_samples(client->audio_sender)) * 2;
  return std::max<int64_t>(0, reader->GetDataPosition(reader) - unsent);
}

int64_t sent_progress(zelcast_client *client, AudioReader_ *reader) {
  const int64_t progress = reader->GetProgress(reader);
  if (progress <= 0) return progress;
  return sent_data_position(client, reader) / kPcmBytesPerSecond;
}

bool clamp_volume(float volume, float &out) {
  if (!std::isfinite(volume)) return false;
  if (volume <= kVolumeMute)
    out = kVolumeMute;
  else
    out = std::clamp(volume, kVolumeMin, kVolumeMax);
  return true;
}

namespace {

int32_t pause_timeout(zel_timer *timer, void *data) {
  auto *client = static_cast<zelcast_client *>(data);
  if (!load_flag(client->paused)) return ZEL_TIMER_LISTENER_END;
  // A resume or release that stops this timer meanwhile wins.
  LibraryThreadScope scope(timer_stopping, timer);
  ZEL_LOGI("paused timeout, stop & disconnect connection\n");
  zelcast_client_stop(client);
  zelcast_client_disconnect(client);
  return ZEL_TIMER_LISTENER_END;
}

void release_pause_timer(zelcast_client *client) {
  end_timer(client->pause_timer);
}

} // namespace

uint32_t flush_exchange(zelcast_client *client) {
  return reply_is_ok(client, [client] {
    return rtsp_client_send_flush(client->rtsp, rtp_server_get_sequence_number(client->audio_sender),
                                  rtp_server_get_timestamp(client->audio_sender));
  });
}

uint32_t stop_exchange(zelcast_client *client) {
  if (flush_exchange(client) != 0) return ZELCAST_ERR_FAILED;
  if (reply_is_ok(client, [client] { return rtsp_client_send_teardown(client->rtsp); }) != 0)
    return ZELCAST_ERR_FAILED;
  return ZELCAST_OK;
}

uint32_t volume_exchange(zelcast_client *client, float volume) {
  return reply_is_ok(client, [client, volume] { return rtsp_client_send_volume(client->rtsp, volume); });
}

// Ticks of silence that follow the end of a source: the speaker's lead and
// a margin, so the speaker has played the whole source by the end of them,
// and so its gap detection still sees later packets after the last ones of
// the source and asks for those that were lost.
uint32_t tail_ticks(zelcast_client *client) {
  int64_t lead_us = speaker_lead_bytes(client) / kBytesPerFrame * 1000000 / kSpeakerSampleRate;
  return static_cast<uint32_t>((lead_us + static_cast<int64_t>(kTailMarginUs)) /
                               static_cast<int64_t>(kPumpIntervalUs)) +
         1;
}

namespace {

// Under the reader's mutex: when the packets ready fall below a tick's
// worth, fills the sender's whole room for packets built ahead in one batch:
// one read of the source for all of it, then the packets built one after
// another, so the decoder, the encoder and the cipher each run warm over
// 0.19 s of audio, every sixth tick, instead of starting cold at every tick.
// False when the source has ended (or failed) and nothing is ready.
bool refill(zelcast_client *client, AudioReader_ *reader) {
  rtp_server *sender = client->audio_sender;
  const uint32_t room = rtp_server_prepare_room(sender);
  if (kRtpPreparedMax - room >= kPumpPacketsPerTick) return true;
  // What is carried over opens the next packet.
  const uint64_t carried =
      rtp_server_unsent_samples(sender) - uint64_t{kRtpPreparedMax - room} * kRtpSamplesPerPacket;
  const int64_t want = int64_t{room} * kStreamBytesPerPacket - static_cast<int64_t>(carried) * 2;
  uint8_t pcm[kRtpPreparedMax * kStreamBytesPerPacket];
  const int64_t got = want > 0 ? reader->ReadData(reader, pcm, want) : 0;
  if (got > 0) rtp_server_prepare(sender, pcm, static_cast<uint64_t>(got) / 2);
  return rtp_server_prepare_room(sender) < kRtpPreparedMax;
}

// Under pump_mutex, on a tick that sends: the sync packet, once its second
// has come, just before the tick's audio, so the timestamp it names (the
// next packet's) leaves at the instant the sync gives for it.
void send_sync_when_due(zelcast_client *client, const char *ip) {
  const uint64_t now = monotonic_us();
  if (now < client->next_sync_us) return;
  rtp_server_send_sync(client->audio_sender, ip, zel_speaker_get_ctrl_port(client->speaker), 0);
  // One a second on average; after a pause, a second from now.
  client->next_sync_us = std::max(client->next_sync_us + kSyncIntervalUs, now + kSyncIntervalUs / 2);
}

// Under pump_mutex, on the first tick after the source's end: its last
// partial packet completed with silence, then silence, so that every tick
// carries four packets' worth however the source ended. What the source's
// last tick lacked goes before the sync (those packets were due then), this
// tick's four after it. The stream's time so keeps pace with the clock, and
// the syncs of the tail state the same timeline as the ones before (a
// speaker would otherwise shift what it still holds by up to 56 ms).
void send_end_of_source(zelcast_client *client, const char *ip, uint16_t port) {
  rtp_server *sender = client->audio_sender;
  const uint8_t silence[kPumpReadBytes] = {};
  auto send_silence = [&](uint32_t packets) {
    if (packets > 0) rtp_server_send_chunk(sender, ip, port, silence, packets * kRtpSamplesPerPacket, 0);
  };
  const uint32_t behind = client->tick_short_by;
  client->tick_short_by = 0;
  uint32_t padded = 0;
  if (behind > 0) {
    padded = rtp_server_send_remainder(sender, ip, port) == ZEL_RTP_OK ? 1 : 0;
    send_silence(behind - padded);
    padded = 0;
  }
  send_sync_when_due(client, ip);
  if (behind == 0) padded = rtp_server_send_remainder(sender, ip, port) == ZEL_RTP_OK ? 1 : 0;
  send_silence(kPumpPacketsPerTick - padded);
}

} // namespace

int32_t pump_tick(zel_timer *timer, void *data) {
  auto *client = static_cast<zelcast_client *>(data);
  if (load_flag(client->idle) || load_flag(client->paused)) return ZEL_TIMER_LISTENER_CONTINUE;
  bool playing = false;
  uint32_t tail = 0; // 1 the first tick after the source's end, then on
  {
    MutexLock tick(client->pump_mutex);
    // A pause that came while this tick waited has flushed already.
    if (load_flag(client->idle) || load_flag(client->paused)) return ZEL_TIMER_LISTENER_CONTINUE;
    {
      MutexLock lock(client->mutex);
      AudioReader_ *reader = client->reader;
      // Only the stream's first tick (or the first after a pause, a seek
      // or a new source) builds before it sends; the others find their
      // packets ready.
      playing = reader &&
                (rtp_server_prepare_room(client->audio_sender) < kRtpPreparedMax || refill(client, reader));
      if (playing) {
        client->tail_sent = 0;
        const uint32_t ready = kRtpPreparedMax - rtp_server_prepare_room(client->audio_sender);
        client->pumped_bytes += int64_t{std::min(ready, kPumpPacketsPerTick)} * kStreamBytesPerPacket;
      } else if (reader && client->tail_sent < tail_ticks(client)) {
        tail = ++client->tail_sent;
      } else {
        // Cleared under the reader's mutex: a play that installs a new
        // reader after this sees the flag clear and starts new timers.
        store_flag(client->timers_running, 0);
      }
    }
    const char *ip = zel_speaker_get_ip(client->speaker);
    uint16_t port = zel_speaker_get_server_port(client->speaker);
    if (playing || tail > 1) send_sync_when_due(client, ip);
    if (playing) {
      // Only packets built already leave on the tick: its timing does not
      // depend on the reader, the encoder or the cipher.
      const uint32_t sent = rtp_server_send_prepared(client->audio_sender, ip, port, kPumpPacketsPerTick, 0);
      client->tick_short_by = kPumpPacketsPerTick - sent;
      // Then, between ticks, the packets of the ticks to come.
      MutexLock lock(client->mutex);
      if (AudioReader_ *reader = client->reader) refill(client, reader);
      return ZEL_TIMER_LISTENER_CONTINUE;
    }
    if (tail == 1) {
      send_end_of_source(client, ip, port);
      return ZEL_TIMER_LISTENER_CONTINUE;
    }
    if (tail > 1) {
      const uint8_t silence[kPumpReadBytes] = {};
      rtp_server_send_chunk(client->audio_sender, ip, port, silence,
                            static_cast<uint32_t>(kPumpReadBytes / 2), 0);
      return ZEL_TIMER_LISTENER_CONTINUE;
    }
  }
  // The source and its tail have been sent. Nothing of the client is
  // touched after the listener returns: it may have played another source
  // or released timers.
  ListenerCall call(client);
  if (zelcast_event_listener listener = call.ok() ? client->listener : nullptr) {
    LibraryThreadScope scope(timer_stopping, timer);
    listener(client, ZELCAST_EVENT_STOPPED, "stopped", "127.0.0.1", client->listener_data);
  }
  return ZEL_TIMER_LISTENER_END;
}

zel_timer *make_pump_timer(zelcast_client *client) {
  zel_timer *timer = zel_timer_new(kPumpIntervalUs, 0);
  if (!timer) return nullptr;
  // The stream's first packets leave at once, not one interval later: the
  // play that starts the timer clears the idle flag anyway, so clearing it
  // here first lets that first tick send.
  timer_set_first_wait(timer, 0);
  store_flag(client->idle, 0);
  zel_timer_set_listener(timer, pump_tick, client);
  zel_timer_start(timer);
  return timer;
}

uint8_t sync_first_flag(const zelcast_client *client) {
  return load_flag(client->paused) != load_flag(client->idle) ? 1 : 0;
}

} // namespace zel

using namespace zel;

extern "C" {

uint32_t zelcast_client_pause(zelcast_client *client) noexcept {
  if (!client) return ZELCAST_ERR_FAILED;
  ApiLock api(client);
  if (!api.ok()) return ZELCAST_ERR_FAILED;
  if (client->group) return ZELCAST_ERR_IN_GROUP;
  set_paused(client, 1);
  // A tick that read before the flag was set finishes its send first, so
  // the flush below covers every packet of this stream.
  { MutexLock wait_tick(client->pump_mutex); }
  bool recording = is_recording(client);
  if (client->rtsp) flush_exchange(client);
  {
    MutexLock lock(client->mutex);
    if (recording) {
      rewind_unplayed(client);
      client->saved_position = client->reader ? client->reader->GetProgress(client->reader) : -1;
    } else {
      rtp_server_drop_remainder(client->audio_sender);
      client->saved_position = 0;
    }
  }
  if (!client->pause_timer) {
    client->pause_timer = zel_timer_new(kPauseTimeoutUs, 1);
    if (client->pause_timer) {
      zel_timer_set_listener(client->pause_timer, pause_timeout, client);
      zel_timer_start(client->pause_timer);
    }
  }
  return ZELCAST_OK;
}

uint32_t zelcast_client_resume(zelcast_client *client) noexcept {
  if (!client) return ZELCAST_ERR_FAILED;
  ApiLock api(client);
  if (!api.ok()) return ZELCAST_ERR_FAILED;
  if (client->group) return ZELCAST_ERR_IN_GROUP;
  release_pause_timer(client);
  if (is_connected(client)) {
    // Anchor the resumed audio at once: without a fresh sync the speaker
    // would judge the first packets late and drop them.
    if (load_flag(client->paused) && is_recording(client))
      rtp_server_send_sync(client->audio_sender, zel_speaker_get_ip(client->speaker),
                           zel_speaker_get_ctrl_port(client->speaker), 1);
    bool was_paused = load_flag(client->paused);
    set_paused(client, 0);
    if (was_paused) now_playing_send_progress(client);
    return ZELCAST_OK;
  }
  // A client that never connected has no speaker to reconnect to.
  if (client->host[0] == '\0') return ZELCAST_ERR_NOT_CONNECTED;
  set_paused(client, 0);
  ZEL_LOGI("connection is disconnected, must reconnect\n");
  char host[kHostWidth];
  std::copy(std::begin(client->host), std::end(client->host), host);
  if (uint32_t r = zelcast_client_connect(client, host, client->port, kReconnectTimeoutMs); r != 0) return r;
  char path[kPathWidth];
  std::copy(std::begin(client->path), std::end(client->path), path);
  return zelcast_client_play_audio(client, path, client->saved_position,
                                   std::atomic_ref<float>(client->volume).load());
}

uint32_t zelcast_client_stop(zelcast_client *client) noexcept {
  if (!client) return ZELCAST_ERR_FAILED;
  ApiLock api(client);
  if (!api.ok()) return ZELCAST_ERR_FAILED;
  if (client->group) return ZELCAST_ERR_IN_GROUP;
  uint32_t result = ZELCAST_ERR_NOT_CONNECTED;
  if (is_connected(client)) result = stop_exchange(client);
  set_paused(client, 0);
  store_flag(client->idle, 1);
  {
    // After a tick in flight: what was built ahead is not sent after a stop.
    MutexLock wait_tick(client->pump_mutex);
    rtp_server_drop_remainder(client->audio_sender);
  }
  return result;
}

uint32_t zelcast_client_set_volume(zelcast_client *client, float volume) noexcept {
  ApiLock api(client);
  if (!api.ok()) return ZELCAST_ERR_FAILED;
  float sent = 0;
  if (!clamp_volume(volume, sent)) return ZELCAST_ERR_INVALID_ARGUMENT;
  if (!is_connected(client)) return ZELCAST_ERR_NOT_CONNECTED;
  std::atomic_ref<float>(client->volume).store(sent, std::memory_order_release);
  return volume_exchange(client, sent);
}

uint32_t zelcast_client_set_progress(zelcast_client *client, int64_t seconds) noexcept {
  ApiLock api(client);
  if (!api.ok()) return ZELCAST_ERR_FAILED;
  if (client->group) return ZELCAST_ERR_IN_GROUP;
  if (!client->rtsp) return ZELCAST_ERR_NOT_CONNECTED;
  if (!is_recording(client)) return ZELCAST_ERR_NOT_RECORDING;
  {
    // No tick in flight: what it built from the old position must not leave.
    MutexLock tick(client->pump_mutex);
    MutexLock lock(client->mutex);
    AudioReader_ *reader = client->reader;
    if (!reader) return ZELCAST_ERR_FAILED;
    int64_t size = reader->GetDataSize(reader);
    if (seconds < 0 || (size > 0 && seconds * kPcmBytesPerSecond >= size))
      return ZELCAST_ERR_INVALID_ARGUMENT;
    if (reader->SetProgress(reader, seconds) != 1) return ZELCAST_ERR_FAILED;
    // A pause after this rewinds no further back than the seek target; what
    // was built ahead from before the seek is forgotten.
    client->pumped_bytes = 0;
    rtp_server_drop_remainder(client->audio_sender);
  }
  now_playing_send_progress(client);
  return ZELCAST_OK;
}

int64_t zelcast_client_get_progress(zelcast_client *client) noexcept {
  ApiLock api(client);
  if (!api.ok()) return 0;
  if (client->group) return group_progress(client->group);
  if (!is_recording(client)) return 0;
  MutexLock lock(client->mutex);
  return client->reader ? sent_progress(client, client->reader) : -1;
}

int64_t zelcast_client_get_duration(zelcast_client *client) noexcept {
  ApiLock api(client);
  if (!api.ok()) return 0;
  if (client->group) return group_duration(client->group);
  if (!is_recording(client)) return 0;
  MutexLock lock(client->mutex);
  return client->reader ? client->reader->GetDuration(client->reader) : -1;
}

} // extern "C"
