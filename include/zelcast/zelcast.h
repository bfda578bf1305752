/* libzelcast: streams audio to one network speaker.
 *
 * This is the public interface of the library. An application creates a
 * client, configures it, connects it to a speaker by IPv4 address and RTSP
 * port and plays a file path or URL; the library then runs the whole sender
 * on threads of its own until the source ends, the application stops it, or
 * the client is disconnected:
 *
 *   zelcast_client *c = zelcast_client_new();
 *   zelcast_client_set_event_listener(c, on_event, app);
 *   zelcast_client_set_encode(c, 1);                  // ALAC, else PCM
 *   zelcast_client_connect(c, "192.168.1.20", 5000, 3000);
 *   zelcast_client_play_audio(c, "/sdcard/song.mp3", 0, -15.0f);
 *   ...                                               // pause, resume, seek
 *   zelcast_client_stop(c);
 *   zelcast_client_disconnect(c);
 *   zelcast_client_release(c);
 *
 * Every call returns a result code (ZELCAST_OK is 0) and never throws. Calls
 * on one client are serialised: a call made while another thread is inside
 * one waits for it (the library's own threads call in too, for the pause
 * time-out). Any thread may call. */
#ifndef ZELCAST_ZELCAST_H
#define ZELCAST_ZELCAST_H

#include <stdint.h>

#include "zelcast/export.h"

ZEL_EXTERN_C_BEGIN

/* Result codes of the zelcast_client_* calls. */
enum {
  ZELCAST_OK = 0,
  ZELCAST_ERR_FAILED = 1,          /* a request, a reply or a seek failed */
  ZELCAST_ERR_NO_SESSION = 2,      /* no memory for the RTSP session */
  ZELCAST_ERR_TIMEOUT = 3,         /* the connection attempt timed out */
  ZELCAST_ERR_CONNECT = 4,         /* the connection attempt failed */
  ZELCAST_ERR_NOT_CONNECTED = 5,   /* not connected */
  ZELCAST_ERR_CONNECTED = 6,       /* refused: connected (configuration) or already connected */
  ZELCAST_ERR_OPEN_SOURCE = 7,     /* the source could not be opened */
  ZELCAST_ERR_BAD_SOURCE = 8,      /* the source has no usable audio */
  ZELCAST_ERR_UNSUPPORTED = 9,     /* not supported */
  ZELCAST_ERR_NO_MEMORY = 10,      /* no memory for the audio reader */
  ZELCAST_ERR_NOT_RECORDING = 11,  /* the session is not streaming */
  ZELCAST_ERR_AUTH = 15,           /* the speaker needs a password, or refused the one set */
  ZELCAST_ERR_TOO_LARGE = 16       /* refused: larger than the call accepts */
};

/* Events passed to the event listener. */
enum {
  ZELCAST_EVENT_PREVIOUS = 1,  /* the speaker asked for the previous item */
  ZELCAST_EVENT_NEXT = 2,      /* the speaker asked for the next item */
  ZELCAST_EVENT_PAUSE = 3,     /* the speaker asked to pause */
  ZELCAST_EVENT_PLAYPAUSE = 4, /* the speaker asked to toggle play and pause */
  ZELCAST_EVENT_STOPPED = 5,   /* the source has ended; streaming stopped */
  ZELCAST_EVENT_VOLUME = 6     /* the speaker set a new volume (already stored) */
};

typedef struct zelcast_client zelcast_client;

/* The event listener. `text1` and `text2` are valid during the call only:
 *   events 1-4: text1 NULL, text2 the speaker's address;
 *   event 5:    text1 "stopped", text2 "127.0.0.1";
 *   event 6:    text1 the volume as decimal text (e.g. "-15.000000"),
 *               text2 the speaker's address.
 * Threads: events 1-4 and 6 arrive on a remote-control connection thread of
 * the library, event 5 on the streaming thread. Several remote-control
 * connections may deliver events at the same time.
 *
 * Event 5 is raised when the last packet of the source has been sent; the
 * speaker is then still playing what it holds, about 1.3 s of audio (its
 * latency plus one second). An application that wants the source heard to
 * its end waits that long before calling zelcast_client_stop.
 *
 * What a listener may call on the client:
 *   - inside event 5: every call, including zelcast_client_play_audio (to
 *     play the next source), zelcast_client_stop, zelcast_client_disconnect
 *     and the last zelcast_client_release; the library does not wait for its
 *     own streaming thread there.
 *   - inside events 1-4 and 6: every call but zelcast_client_disconnect,
 *     which would stop the remote-control server whose thread is running the
 *     listener: made there it returns ZELCAST_ERR_FAILED and changes nothing
 *     (hand it to an application thread). A last zelcast_client_release made
 *     there finishes on a thread of the library's own.
 * The listener's result is ignored. */
typedef void (*zelcast_event_listener)(zelcast_client *client, uint32_t event, const char *text1,
                                       const char *text2, void *user_data);

/* A new idle client: not connected, PCM, no encryption, volume -10.0.
 * NULL when memory or a socket for its components cannot be had. */
ZEL_EXPORT zelcast_client *zelcast_client_new(void) ZEL_NOEXCEPT;
/* Adds a reference and returns the client. */
ZEL_EXPORT zelcast_client *zelcast_client_clone(zelcast_client *client) ZEL_NOEXCEPT;
/* Drops a reference; the last one stops everything the client runs and frees
 * it. It must not run while another thread is inside a call on the client.
 * NULL is ignored. */
ZEL_EXPORT void zelcast_client_release(zelcast_client *client) ZEL_NOEXCEPT;

/* Sets the event listener and the pointer handed back to it (NULL: none). */
ZEL_EXPORT void zelcast_client_set_event_listener(zelcast_client *client, zelcast_event_listener listener,
                                                  void *user_data) ZEL_NOEXCEPT;
/* Payload: bit 0 set = Apple Lossless frames, clear = 16-bit PCM.
 * ZELCAST_OK, or ZELCAST_ERR_CONNECTED (unchanged) while connected. */
ZEL_EXPORT uint32_t zelcast_client_set_encode(zelcast_client *client, int alac) ZEL_NOEXCEPT;
/* Encryption: bit 0 set = AES-128 audio with the key wrapped under the key
 * text setting (zelcast_set_key_text). ZELCAST_OK, or ZELCAST_ERR_CONNECTED. */
ZEL_EXPORT uint32_t zelcast_client_set_encrypt(zelcast_client *client, int encrypt) ZEL_NOEXCEPT;

/* Opens the RTSP connection to the speaker at `host` (dotted IPv4 text) and
 * `port` within `timeout_ms` milliseconds, and starts the remote-control
 * server. ZELCAST_OK; ZELCAST_ERR_CONNECTED when already connected;
 * ZELCAST_ERR_NO_SESSION; ZELCAST_ERR_TIMEOUT; ZELCAST_ERR_CONNECT (refused,
 * unreachable, bad address). Blocks the caller up to the time-out. */
ZEL_EXPORT uint32_t zelcast_client_connect(zelcast_client *client, const char *host, uint16_t port,
                                           uint32_t timeout_ms) ZEL_NOEXCEPT;
/* Stops streaming, the remote-control server and the RTSP connection.
 * ZELCAST_OK; ZELCAST_ERR_NOT_CONNECTED when there was no connection or it
 * had already been lost (streaming is stopped all the same). */
ZEL_EXPORT uint32_t zelcast_client_disconnect(zelcast_client *client) ZEL_NOEXCEPT;
/* 1 while the RTSP connection is open, else 0. */
ZEL_EXPORT int zelcast_client_isconnected(zelcast_client *client) ZEL_NOEXCEPT;
/* The TCP port of the remote-control (DACP) server, and the 16-character
 * DACP id of the session (NULL before the first connect). The application
 * announces them to the speaker's side if it wants remote control; the
 * library announces nothing. */
ZEL_EXPORT uint16_t zelcast_client_get_dacp_port(zelcast_client *client) ZEL_NOEXCEPT;
ZEL_EXPORT const char *zelcast_client_get_dacp_id(zelcast_client *client) ZEL_NOEXCEPT;
/* What the speaker shows of the track. The client keeps its own copies; each
 * stays until it is set again, cleared, or a later source brings its own.
 * Set before zelcast_client_play_audio, they are sent right after the
 * session starts and win over the source's own tags and picture; set while
 * streaming, they are sent at once (on the caller's thread, which waits for
 * the speaker's reply; the audio keeps its pace meanwhile). Without any call
 * the speaker is shown the source's tags (title, artist, album) and its
 * attached picture, and the stream's position and length after every start,
 * seek and resume.
 *
 * zelcast_client_set_track_info: UTF-8 texts; a NULL or empty field is left
 * out (the source's own value shows instead); all three NULL clear what the
 * application set. ZELCAST_OK; ZELCAST_ERR_FAILED (streaming, and the
 * speaker did not take it: the values stay stored); ZELCAST_ERR_NO_MEMORY;
 * ZELCAST_ERR_AUTH (see zelcast_client_set_password).
 *
 * zelcast_client_set_cover_artwork: `size` bytes of a JPEG or PNG image (told
 * apart by their first bytes; despite the parameter's name both are taken);
 * NULL or size 0 clears it. ZELCAST_OK; ZELCAST_ERR_TOO_LARGE (above 8 MiB,
 * nothing changed); ZELCAST_ERR_UNSUPPORTED (neither JPEG nor PNG, nothing
 * changed); ZELCAST_ERR_FAILED; ZELCAST_ERR_NO_MEMORY; ZELCAST_ERR_AUTH. */
ZEL_EXPORT uint32_t zelcast_client_set_track_info(zelcast_client *client, const char *title, const char *artist,
                                                  const char *album) ZEL_NOEXCEPT;
ZEL_EXPORT uint32_t zelcast_client_set_cover_artwork(zelcast_client *client, const uint8_t *jpeg,
                                                     uint32_t size) ZEL_NOEXCEPT;
/* What the speaker is shown of the track playing: the application's title,
 * artist and album, else the source's own. Each buffer (any may be NULL with
 * size 0) gets zero-terminated UTF-8, cut at a character boundary to fit;
 * empty when unknown. ZELCAST_OK, or ZELCAST_ERR_FAILED without a client. */
ZEL_EXPORT uint32_t zelcast_client_get_track_info(zelcast_client *client, char *title, uint32_t title_size,
                                                  char *artist, uint32_t artist_size, char *album,
                                                  uint32_t album_size) ZEL_NOEXCEPT;
/* The password of a speaker that asks for one (copied; NULL or "" clears it).
 * When the speaker answers a request with 401, the request is sent once more
 * with the answer to its challenge (Digest, or Basic where the speaker asks
 * for it), and every later request of the session carries it. Without a
 * password, or when the speaker refuses the one set, the call that met the
 * refusal returns ZELCAST_ERR_AUTH. The library never logs the password and
 * wipes its copy when it is cleared or replaced and at the last release.
 * ZELCAST_OK; ZELCAST_ERR_CONNECTED (unchanged) while connected;
 * ZELCAST_ERR_NO_MEMORY (the password is then cleared). */
ZEL_EXPORT uint32_t zelcast_client_set_password(zelcast_client *client, const char *password) ZEL_NOEXCEPT;

/* Opens `path` (a file path or any URL the decoder opens; at most 1,023
 * characters are kept), sets up the session with the speaker and starts
 * streaming from `start` seconds (below 1: the beginning) at `volume` (the
 * speaker's scale: -144.0 mute, -30.0 to 0.0). Reconnects first when the
 * client was disconnected. While streaming, a new play replaces the source
 * without a new handshake. Blocks up to 20 s per reply of the speaker.
 * ZELCAST_OK; ZELCAST_ERR_NOT_CONNECTED; ZELCAST_ERR_NO_MEMORY;
 * ZELCAST_ERR_OPEN_SOURCE; ZELCAST_ERR_BAD_SOURCE; ZELCAST_ERR_AUTH (the
 * speaker needs a password or refused it); ZELCAST_ERR_FAILED (the
 * seek, a request or reply, a refusal by the speaker, or the key could not
 * be wrapped); or a result of the reconnecting zelcast_client_connect. */
ZEL_EXPORT uint32_t zelcast_client_play_audio(zelcast_client *client, const char *path, int64_t start,
                                              float volume) ZEL_NOEXCEPT;
/* Pauses: the speaker drops what it holds and the source is moved back by
 * what it had not yet played, so a resume goes on where the listener was. A
 * pause left for 10 s stops and disconnects. Returns ZELCAST_OK. */
ZEL_EXPORT uint32_t zelcast_client_pause(zelcast_client *client) ZEL_NOEXCEPT;
/* Resumes after a pause; reconnects and replays from the paused position
 * when the connection was lost. ZELCAST_OK or the reconnect's or play's
 * result. */
ZEL_EXPORT uint32_t zelcast_client_resume(zelcast_client *client) ZEL_NOEXCEPT;
/* Stops streaming (FLUSH and TEARDOWN) and leaves the client idle and
 * connected. ZELCAST_OK; ZELCAST_ERR_FAILED (the speaker did not answer
 * 200; the client is idle all the same); ZELCAST_ERR_NOT_CONNECTED. */
ZEL_EXPORT uint32_t zelcast_client_stop(zelcast_client *client) ZEL_NOEXCEPT;
/* Sends the volume to the speaker and stores it. ZELCAST_OK;
 * ZELCAST_ERR_FAILED; ZELCAST_ERR_NOT_CONNECTED (not stored). */
ZEL_EXPORT uint32_t zelcast_client_set_volume(zelcast_client *client, float volume) ZEL_NOEXCEPT;
/* Seeks to `seconds`. ZELCAST_OK; ZELCAST_ERR_FAILED (the seek failed);
 * ZELCAST_ERR_NOT_CONNECTED; ZELCAST_ERR_NOT_RECORDING. */
ZEL_EXPORT uint32_t zelcast_client_set_progress(zelcast_client *client, int64_t seconds) ZEL_NOEXCEPT;
/* Position and duration of the source in whole seconds: 0 when not
 * streaming, -1 without a source. The position counts what has been sent,
 * which runs about 1.3 s ahead of what the speaker plays. */
ZEL_EXPORT int64_t zelcast_client_get_progress(zelcast_client *client) ZEL_NOEXCEPT;
ZEL_EXPORT int64_t zelcast_client_get_duration(zelcast_client *client) ZEL_NOEXCEPT;

/* Sets the PEM text of the RSA private key (PKCS#1, "-----BEGIN RSA PRIVATE
 * KEY-----") that wraps each encrypted session's AES key. The library keeps its
 * own copy, so the caller may free `pem` at once; null clears the setting (and
 * wipes the stored copy). Sessions set up with encryption need this set before
 * they start. Thread-safe; returns 0, or 10 when the copy cannot be
 * allocated (the earlier setting then stays). */
ZEL_EXPORT unsigned int zelcast_set_key_text(const char *pem) ZEL_NOEXCEPT;

ZEL_EXTERN_C_END

#endif
