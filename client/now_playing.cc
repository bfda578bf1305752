// Now playing on the speaker: the application's track information and cover
// art, the source's own tags, and the SET_PARAMETER requests that carry them
// and the stream's progress; and the password a speaker may ask for.
//
// Every request here goes out on the application's thread and waits for its
// reply there, holding neither the reader's nor the pump's lock, so a large
// image never holds up the audio packets.
#include "client/now_playing.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "audio/audio_reader.h"
#include "client/api_lock.h"
#include "client/client.h"
#include "client/group.h"
#include "http/http_msg.h"
#include "rtp/rtp_server.h"
#include "rtsp/dmap.h"
#include "rtsp/rtsp_client.h"
#include "rtsp/rtsp_reply.h"
#include "rtsp/rtsp_request.h"
#include "runtime/memory.h"
#include "runtime/thread.h"

namespace zel {
namespace {

constexpr uint8_t kJpegMagic[] = {0xFF, 0xD8, 0xFF};
constexpr uint8_t kPngMagic[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

template <size_t N> bool starts_with(const uint8_t *bytes, uint32_t size, const uint8_t (&magic)[N]) {
  return size >= N && std::memcmp(bytes, magic, N) == 0;
}

NowPlaying *now_playing(zelcast_client *client) {
  if (!client->now_playing) client->now_playing = new (std::nothrow) NowPlaying;
  return client->now_playing;
}

bool streaming(const zelcast_client *client) {
  return is_recording(client) && !load_flag(client->idle);
}

// The stream's RTP times from the engine's timeline: the source's start,
// the frame the speaker plays now and the source's end.
ProgressTimes progress_times(zelcast_client *client) {
  zelcast_group *engine = client->group ? client->group : client->solo;
  EngineRtpTimes t{};
  if (!engine || !engine_rtp_times(engine, client, t)) {
    const uint32_t now = rtp_server_get_timestamp(client->audio_sender);
    return {now, now, now};
  }
  return {t.start, t.current, t.end};
}

// One SET_PARAMETER exchange; 0 when the speaker answered 200.
uint32_t set_parameter(zelcast_client *client, const std::function<uint32_t()> &send) {
  return exchange_ok(client, send);
}

const std::string &pick(const std::string &app, const std::string &source) {
  return app.empty() ? source : app;
}

uint32_t send_metadata(zelcast_client *client, const NowPlaying &np, uint32_t rtp_time) {
  const std::string &title = pick(np.title, np.source.title);
  const std::string &artist = pick(np.artist, np.source.artist);
  const std::string &album = pick(np.album, np.source.album);
  if (title.empty() && artist.empty() && album.empty()) return ZELCAST_OK;
  std::vector<uint8_t> dmap = build_dmap_track({title, artist, album});
  return set_parameter(client, [&] {
    return rtsp_client_send_timed_data(client->rtsp, kDmapContentType, dmap.data(),
                                       static_cast<uint32_t>(dmap.size()), rtp_time);
  });
}

uint32_t send_artwork(zelcast_client *client, const NowPlaying &np, uint32_t rtp_time) {
  const std::vector<uint8_t> &art = np.artwork.empty() ? np.source.picture : np.artwork;
  const char *type =
      art.empty() ? nullptr : artwork_content_type(art.data(), static_cast<uint32_t>(art.size()));
  if (!type || art.size() > kMaxArtworkBytes) return ZELCAST_OK;
  return set_parameter(client, [&] {
    return rtsp_client_send_timed_data(client->rtsp, type, art.data(), static_cast<uint32_t>(art.size()),
                                       rtp_time);
  });
}

uint32_t send_progress(zelcast_client *client) {
  ProgressTimes t = progress_times(client);
  return set_parameter(client, [&] {
    return rtsp_client_send_progress(client->rtsp, static_cast<int32_t>(t.start),
                                     static_cast<int32_t>(t.current), static_cast<int32_t>(t.end));
  });
}

uint32_t current_rtp_time(zelcast_client *client) {
  return progress_times(client).current;
}

// Copies `text` into a buffer of `size` bytes, cut before a UTF-8
// character that would not fit whole.
void copy_utf8(const std::string &text, char *out, uint32_t size) {
  if (!out || size == 0) return;
  size_t n = std::min<size_t>(text.size(), size - 1);
  if (n < text.size())
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
      --n;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Answers the challenge of a 401 reply with the client's password in every
// later request; false when the reply has none we understand, or memory ran
// out.
bool answer_challenge(zelcast_client *client, const zel_http_msg *reply) noexcept {
  try {
    std::optional<AuthChallenge> challenge = reply_challenge(reply);
    return challenge && rtsp_client_answer(client->rtsp, std::move(*challenge), client->password) == 0;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

void wipe_password(zelcast_client *client) {
  if (!client->password) return;
  OPENSSL_cleanse(client->password, std::strlen(client->password));
  zel_free(client->password);
  client->password = nullptr;
}

} // namespace

const char *artwork_content_type(const uint8_t *bytes, uint32_t size) noexcept {
  if (!bytes) return nullptr;
  if (starts_with(bytes, size, kJpegMagic)) return "image/jpeg";
  if (starts_with(bytes, size, kPngMagic)) return "image/png";
  return nullptr;
}

uint32_t exchange_authorized(zelcast_client *client, const std::function<uint32_t()> &send,
                             zel_http_msg *&reply, uint32_t timeout_ms) noexcept {
  const uint32_t start = get_now_time_ms();
  for (int attempt = 0;; ++attempt) {
    if (reply) zel_http_msg_release(reply);
    reply = nullptr;
    uint32_t elapsed = get_now_time_ms() - start; // wraps with the clock
    if (elapsed >= timeout_ms) return ZELCAST_ERR_FAILED;
    if (await_reply_msg(client, send(), timeout_ms - elapsed, &reply) != 0) return ZELCAST_ERR_FAILED;
    if (reply_status(reply) != kRtspStatusUnauthorized) return ZELCAST_OK;
    // The speaker wants a password: answer its challenge once. A second
    // refusal means the password is wrong (or the challenge is one we
    // cannot answer), and asking again would only repeat it.
    if (attempt > 0 || !client->password || !answer_challenge(client, reply)) return ZELCAST_ERR_AUTH;
  }
}

uint32_t exchange_ok(zelcast_client *client, const std::function<uint32_t()> &send,
                     uint32_t timeout_ms) noexcept {
  zel_http_msg *reply = nullptr;
  uint32_t r = exchange_authorized(client, send, reply, timeout_ms);
  if (r == ZELCAST_OK && reply_status(reply) != kRtspStatusOk) r = ZELCAST_ERR_FAILED;
  if (reply) zel_http_msg_release(reply);
  return r;
}

void now_playing_source_started(zelcast_client *client, SourceTags tags) noexcept {
  try {
    NowPlaying *np = now_playing(client);
    if (!np) return;
    // Values set for an earlier source give way to a new source's own.
    auto belongs_elsewhere = [&](const std::string &owner) {
      return !owner.empty() && owner != client->path;
    };
    if (belongs_elsewhere(np->text_source) && tags.has_text())
      np->title.clear(), np->artist.clear(), np->album.clear();
    if (belongs_elsewhere(np->artwork_source) && !tags.picture.empty()) np->artwork.clear();
    np->text_source = np->artwork_source = client->path;
    np->source = std::move(tags);
    uint32_t rtp_time = current_rtp_time(client);
    send_metadata(client, *np, rtp_time);
    send_artwork(client, *np, rtp_time);
    send_progress(client);
  } catch (const std::bad_alloc &) {
    // Track information is an extra: without memory the audio goes on.
  }
}

void now_playing_send_progress(zelcast_client *client) noexcept {
  try {
    if (streaming(client)) send_progress(client);
  } catch (const std::bad_alloc &) {
  }
}

void now_playing_release(zelcast_client *client) noexcept {
  delete client->now_playing;
  client->now_playing = nullptr;
  wipe_password(client);
}

} // namespace zel

using namespace zel;

extern "C" {

uint32_t zelcast_client_set_track_info(zelcast_client *client, const char *title, const char *artist,
                                       const char *album) noexcept {
  if (!client) return ZELCAST_ERR_FAILED;
  ApiLock api(client);
  if (!api.ok()) return ZELCAST_ERR_FAILED;
  try {
    NowPlaying *np = now_playing(client);
    if (!np) return ZELCAST_ERR_NO_MEMORY;
    std::string t = title ? title : "", ar = artist ? artist : "", al = album ? album : "";
    np->title.swap(t), np->artist.swap(ar), np->album.swap(al);
    bool live = streaming(client);
    np->text_source = live ? client->path : "";
    if (!live) return ZELCAST_OK;
    return send_metadata(client, *np, current_rtp_time(client));
  } catch (const std::bad_alloc &) {
    return ZELCAST_ERR_NO_MEMORY;
  }
}

uint32_t zelcast_client_set_cover_artwork(zelcast_client *client, const uint8_t *jpeg,
                                          uint32_t size) noexcept {
  if (!client) return ZELCAST_ERR_FAILED;
  ApiLock api(client);
  if (!api.ok()) return ZELCAST_ERR_FAILED;
  bool clear = !jpeg || size == 0;
  if (!clear && size > kMaxArtworkBytes) return ZELCAST_ERR_TOO_LARGE;
  if (!clear && !artwork_content_type(jpeg, size)) return ZELCAST_ERR_UNSUPPORTED;
  try {
    NowPlaying *np = now_playing(client);
    if (!np) return ZELCAST_ERR_NO_MEMORY;
    std::vector<uint8_t> art;
    if (!clear) art.assign(jpeg, jpeg + size);
    np->artwork.swap(art);
    bool live = streaming(client);
    np->artwork_source = live ? client->path : "";
    if (!live || clear) return ZELCAST_OK;
    return send_artwork(client, *np, current_rtp_time(client));
  } catch (const std::bad_alloc &) {
    return ZELCAST_ERR_NO_MEMORY;
  }
}

uint32_t zelcast_client_get_track_info(zelcast_client *client, char *title, uint32_t title_size, char *artist,
                                       uint32_t artist_size, char *album, uint32_t album_size) noexcept {
  if (!client) return ZELCAST_ERR_FAILED;
  ApiLock api(client);
  if (!api.ok()) return ZELCAST_ERR_FAILED;
  static const NowPlaying kNothing;
  const NowPlaying &np = client->now_playing ? *client->now_playing : kNothing;
  copy_utf8(pick(np.title, np.source.title), title, title_size);
  copy_utf8(pick(np.artist, np.source.artist), artist, artist_size);
  copy_utf8(pick(np.album, np.source.album), album, album_size);
  return ZELCAST_OK;
}

uint32_t zelcast_client_set_password(zelcast_client *client, const char *password) noexcept {
  if (!client) return ZELCAST_ERR_FAILED;
  ApiLock api(client);
  if (!api.ok()) return ZELCAST_ERR_FAILED;
  if (is_connected(client)) return ZELCAST_ERR_CONNECTED;
  wipe_password(client);
  if (!password || !*password) return ZELCAST_OK;
  size_t n = std::strlen(password);
  client->password = static_cast<char *>(zel_malloc(static_cast<uint32_t>(n + 1)));
  if (!client->password) return ZELCAST_ERR_NO_MEMORY;
  std::memcpy(client->password, password, n + 1);
  return ZELCAST_OK;
}

} // extern "C"
