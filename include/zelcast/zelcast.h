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
 * time-out and the connection watch). Three calls do not wait behind a call
 * in flight: zelcast_client_isconnected answers at once, and
 * zelcast_client_disconnect and zelcast_client_release first end a play
 * that is still waiting (for the speaker or for its source). Any thread may
 * call. */
#ifndef ZELCAST_ZELCAST_H
#define ZELCAST_ZELCAST_H

#include <stddef.h>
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
  ZELCAST_ERR_PROTOCOL = 12,       /* the speaker's reply could not be used */
  ZELCAST_ERR_INVALID_ARGUMENT = 13, /* an argument is out of its domain */
  ZELCAST_ERR_ABORTED = 14,        /* ended by a disconnect or release from another thread */
  ZELCAST_ERR_AUTH = 15,           /* the speaker needs a password, or refused the one set */
  ZELCAST_ERR_TOO_LARGE = 16,      /* refused: larger than the call accepts */
  /* 40-49: network sources (carried by event 52, see there). */
  ZELCAST_ERR_SOURCE_STALLED = 40, /* the network source delivered nothing for the stall limit */
  ZELCAST_ERR_SOURCE_LOST = 41     /* the connection broke and the source cannot be sought back */
};

/* Events passed to the event listener. */
enum {
  ZELCAST_EVENT_PREVIOUS = 1,  /* the speaker asked for the previous item */
  ZELCAST_EVENT_NEXT = 2,      /* the speaker asked for the next item */
  ZELCAST_EVENT_PAUSE = 3,     /* the speaker asked to pause */
  ZELCAST_EVENT_PLAYPAUSE = 4, /* the speaker asked to toggle play and pause */
  ZELCAST_EVENT_STOPPED = 5,   /* the source has ended; streaming stopped */
  ZELCAST_EVENT_VOLUME = 6,    /* the speaker set a new volume (already stored) */
  ZELCAST_EVENT_CONNECTION_LOST = 7, /* the speaker went away; the session is released */
  ZELCAST_EVENT_SOURCE_ENDED_EARLY = 10, /* the source ended before its announced length */
  ZELCAST_EVENT_SPEAKER_MOVED = 11,      /* a reconnect found the speaker at another address */
  ZELCAST_EVENT_BUFFERING_STARTED = 50, /* a network source ran dry: silence is sent */
  ZELCAST_EVENT_BUFFERING_ENDED = 51,   /* the network source plays on where it stopped */
  ZELCAST_EVENT_SOURCE_FAILED = 52,     /* the network source failed: streaming stopped */
  ZELCAST_EVENT_SOURCE_REOPENED = 53    /* a broken connection to the source was opened again */
};

/* Further commands of the speaker's remote control (its buttons, its
 * remote-control menu, or an application driving the speaker), each an event
 * of its own. None of them changes the stream: what the application does
 * with them is its own choice (e.g. zelcast_client_resume for play,
 * zelcast_client_set_progress for a playing time). The shuffle and repeat
 * states of events 29 and 30 are remembered for the session and reported
 * back when the speaker asks for the player's state, as a player does. */
enum {
  ZELCAST_EVENT_REMOTE_PLAY = 20,          /* "play": start or go on playing */
  ZELCAST_EVENT_REMOTE_STOP = 21,          /* "stop" */
  ZELCAST_EVENT_REMOTE_RESUME = 22,        /* "playresume": play on at normal speed (ends a fast
                                              forward or rewind) */
  ZELCAST_EVENT_REMOTE_FAST_FORWARD = 23,  /* "beginff": start fast forward */
  ZELCAST_EVENT_REMOTE_REWIND = 24,        /* "beginrew": start rewinding */
  ZELCAST_EVENT_REMOTE_VOLUME_UP = 25,     /* "volumeup": one step louder */
  ZELCAST_EVENT_REMOTE_VOLUME_DOWN = 26,   /* "volumedown": one step quieter */
  ZELCAST_EVENT_REMOTE_MUTE_TOGGLE = 27,   /* "mutetoggle" */
  ZELCAST_EVENT_REMOTE_SHUFFLE_SONGS = 28, /* "shuffle_songs": shuffle the play list */
  ZELCAST_EVENT_REMOTE_SHUFFLE_STATE = 29, /* set shuffle: text1 "0" off, "1" on */
  ZELCAST_EVENT_REMOTE_REPEAT_STATE = 30,  /* set repeat: text1 "0" off, "1" one track, "2" all */
  ZELCAST_EVENT_REMOTE_VOLUME_LEVEL = 31,  /* set the player's volume on the remote's scale: text1
                                              0 to 100 as decimal text (not stored, not sent) */
  ZELCAST_EVENT_REMOTE_PLAYING_TIME = 32,  /* seek: text1 the position asked for, in ms, decimal */
  ZELCAST_EVENT_REMOTE_PROPERTY = 33,      /* another property set: text1 "name=value" */
  ZELCAST_EVENT_REMOTE_OTHER = 39          /* any other command: text1 its request path and query */
};

typedef struct zelcast_client zelcast_client;

/* The event listener. `text1` and `text2` are valid during the call only:
 *   events 1-4: text1 NULL, text2 the speaker's address;
 *   event 5:    text1 "stopped", text2 "127.0.0.1";
 *   event 6:    text1 the volume as decimal text (e.g. "-15.000000"),
 *               text2 the speaker's address;
 *   event 7:    text1 a short reason ("connection closed", "connection
 *               reset", "speaker unreachable", "speaker silent", "speaker
 *               moved"), text2 the speaker's address;
 *   event 10:   text1 the position the source reached and text2 the length
 *               it announced, both in milliseconds as decimal text: a cut
 *               file or a read error ended it early. Event 5 follows.
 *   event 11:   text1 the speaker's new address and port ("A.B.C.D:PORT"),
 *               text2 its name (as listed, or the host name it was
 *               connected by).
 *   events 20-39: text1 as each one's line above says, text2 the speaker's
 *               address.
 *   event 50:   text1 the source position (ms, decimal text) where the
 *               buffer ran dry, text2 how many times it has run dry since
 *               the play (1 the first time).
 *   event 51:   text1 the source position (ms) where it plays on, text2 the
 *               silence (ms) sent in its place: the timeline moved on by that
 *               much and no audio of the source was lost.
 *   event 52:   text1 the result that says why (ZELCAST_ERR_SOURCE_STALLED or
 *               ZELCAST_ERR_SOURCE_LOST as decimal text), text2 the position
 *               (ms) reached. Raised once what was buffered has played out;
 *               streaming has then stopped and event 5 does NOT follow.
 *   event 53:   text1 the source position (ms) the new connection reads
 *               from, text2 how many times in all it was opened again.
 *   events 40-41: an application's stream ran dry and played on (texts
 *               as the stream's events below say).
 *
 * Threads and order: each client has one event thread of its own, started
 * with its first event. Every event of the client (the remote's 1-4, 6 and
 * 20-39, the source's end 5 and 10, the application's stream's 40-41, the
 * network source's 50-53, the loss 7, the move 11) is delivered there one at a time, in the order it happened
 * (for the remote's, the order the speaker sent them), never two at once. A
 * listener that blocks delays only this client's later events: the stream,
 * the answers to the speaker and other clients go on, and the events that
 * come meanwhile wait for it (up to 1,024; further ones are dropped and
 * logged). A client streaming as a member of a group gets no events 5, 10,
 * 40-41 and 50-53: the group's listener gets the group's events on the group's
 * own thread.
 *
 * Events and the end of a session: events raised before
 * zelcast_client_disconnect returns (a remote command received just before,
 * a loss, the source's end) may still be delivered after it returns; none
 * is raised by the remote control or the stream after it, until the next
 * connect or play. No listener call starts once the last
 * zelcast_client_release has begun, and the events still waiting are
 * dropped; the release does not wait for a listener call in flight: it
 * returns at once and the client is freed on a thread of the library when
 * that call returns (zelcast_client_set_release_listener says when).
 *
 * Event 7 is raised once per loss: the RTSP connection was closed or reset
 * by the speaker (noticed within a fifth of a second), the speaker stopped
 * answering at the TCP level (about 14 s without an answer to keep-alive
 * probes or to data sent), or a streaming speaker stopped sending timing
 * requests for 8 s and did not answer an OPTIONS request within 4 s. A
 * speaker that only stalls for a few seconds is not lost. A speaker
 * connected by a multicast DNS name (zelcast_client_connect_speaker with a
 * speaker found by a browse, or a ".local" host name given to
 * zelcast_client_connect) is watched over multicast DNS as well:
 * when it announces another address, or withdraws, and then does not
 * answer an OPTIONS request at the address connected to within 2 s, it is
 * lost with the reason "speaker moved" (within about 3 s of its
 * announcement), keeping the position it was playing when the announcement
 * came: a resume then repeats at most the speaker's lead (about 1.3 s)
 * rather than leaving a gap. Before it arrives the client has stopped
 * streaming and released the session as zelcast_client_disconnect does
 * (zelcast_client_isconnected gives 0) and has kept the position the
 * listener had reached, so zelcast_client_resume reconnects and goes on
 * from there; zelcast_client_play_audio reconnects too.
 *
 * Reconnects follow a speaker connected by its name: the name is looked
 * for again (a browse for the speaker's instance, or a fresh resolution of
 * the host name, for at most 2 s) and the reconnect goes to the address
 * found, or to the last address when the name is not found. When that
 * address differs from the last one and the connection is made, event 11
 * is raised. A speaker connected by address is reconnected there.
 *
 * Event 5 is raised once the last packet of the source has been sent and
 * been followed by silence for the speaker's lead (its latency plus one
 * second, about 1.3 s) and 0.3 s more: the speaker has then played the
 * source to its end, and packets lost among its last ones have been asked
 * for and resent. An application may call zelcast_client_stop at once.
 *
 * What a listener may call on the client: every call, including
 * zelcast_client_play_audio (e.g. inside event 5, to play the next source),
 * zelcast_client_stop, zelcast_client_resume inside event 7 (it reconnects,
 * holding up the client's later events meanwhile),
 * zelcast_client_disconnect and the last zelcast_client_release (which then
 * finishes on a thread of the library's own). A call that waits for another
 * call in flight gives up with its failure result when the client is being
 * released meanwhile.
 * The listener's result is ignored. */
typedef void (*zelcast_event_listener)(zelcast_client *client, uint32_t event, const char *text1,
                                       const char *text2, void *user_data);

/* A new idle client: not connected, PCM, no encryption, volume -10.0.
 * NULL when memory, a socket for its components or random bytes for its
 * DACP id cannot be had. */
ZEL_EXPORT zelcast_client *zelcast_client_new(void) ZEL_NOEXCEPT;
/* Adds a reference and returns the client. */
ZEL_EXPORT zelcast_client *zelcast_client_clone(zelcast_client *client) ZEL_NOEXCEPT;
/* Drops a reference; the last one stops everything the client runs and frees
 * it. It never blocks the caller beyond 100 ms: a connect, handshake or
 * source open still waiting on another thread is ended at once (it returns
 * ZELCAST_ERR_ABORTED), and while such a call or a listener call is still
 * running, the release returns at once and a thread of the library frees
 * the client once they have returned. No listener call starts once the
 * last release has begun; one in progress finishes, so the listener's
 * user data must stay valid until that call has returned. No call may
 * start on the client after the last release. NULL is ignored. */
ZEL_EXPORT void zelcast_client_release(zelcast_client *client) ZEL_NOEXCEPT;

/* Called once, after the last release, when the client has been freed: every
 * thread of the client has ended and its last listener call has returned
 * (see zelcast_client_release), so the listener's user data may go. Runs
 * on whichever thread finished the release (the releasing thread, or one of
 * the library's); it must not call the client. */
typedef void (*zelcast_release_listener)(void *user_data);
/* Sets it and the pointer handed to it (NULL: none). Any thread before the
 * last release. */
ZEL_EXPORT void zelcast_client_set_release_listener(zelcast_client *client, zelcast_release_listener listener,
                                                    void *user_data) ZEL_NOEXCEPT;
/* Sets the event listener and the pointer handed back to it (NULL: none). */
ZEL_EXPORT void zelcast_client_set_event_listener(zelcast_client *client, zelcast_event_listener listener,
                                                  void *user_data) ZEL_NOEXCEPT;
/* Payload: bit 0 set = Apple Lossless frames, clear = 16-bit PCM.
 * ZELCAST_OK, or ZELCAST_ERR_CONNECTED (unchanged) while connected. */
ZEL_EXPORT uint32_t zelcast_client_set_encode(zelcast_client *client, int alac) ZEL_NOEXCEPT;
/* Encryption: bit 0 set = AES-128 audio with the key wrapped under the key
 * text setting (zelcast_set_key_text). ZELCAST_OK, or ZELCAST_ERR_CONNECTED. */
ZEL_EXPORT uint32_t zelcast_client_set_encrypt(zelcast_client *client, int encrypt) ZEL_NOEXCEPT;

/* Opens the RTSP connection to the speaker at `host` (dotted IPv4 text, or a
 * host name: resolved to IPv4 by the system resolver, names ending in
 * ".local" by the library's multicast DNS first) and `port` within
 * `timeout_ms` milliseconds, and starts the remote-control server (and its
 * announcement, see zelcast_client_set_announce_remote) and the connection
 * watch (event 7). ZELCAST_OK; ZELCAST_ERR_CONNECTED when already connected;
 * ZELCAST_ERR_NO_SESSION; ZELCAST_ERR_TIMEOUT; ZELCAST_ERR_CONNECT (refused,
 * unreachable); ZELCAST_ERR_HOST_NOT_FOUND (the name did not resolve);
 * ZELCAST_ERR_ADDRESS_FAMILY (an IPv6 address); ZELCAST_ERR_ABORTED (a
 * disconnect from another thread ended it). Blocks the caller up to the
 * time-out, plus the name lookup: a ".local" name waits up to
 * min(timeout_ms, 3000) ms for a multicast DNS answer, other names as long as
 * the system resolver takes. A host name is kept: every reconnect resolves
 * it again (see event 7), and the log line of the connect names it
 * ("connect to NAME at A.B.C.D:PORT"). */
ZEL_EXPORT uint32_t zelcast_client_connect(zelcast_client *client, const char *host, uint16_t port,
                                           uint32_t timeout_ms) ZEL_NOEXCEPT;
/* The IPv4 address (dotted text into `address`, which needs room for 16
 * bytes) and RTSP port (into `port`) of the speaker the client is connected
 * to, or last tried to connect to: after a reconnect that followed a named
 * speaker, where it was found. Either pointer may be NULL (`size` is then
 * not looked at for `address`). Never waits for a call in flight; any
 * thread. ZELCAST_OK; ZELCAST_ERR_NOT_CONNECTED (no connect was tried yet:
 * nothing written); ZELCAST_ERR_INVALID_ARGUMENT (`size` below 16: nothing
 * written); ZELCAST_ERR_FAILED (no client). */
ZEL_EXPORT uint32_t zelcast_client_get_speaker_address(zelcast_client *client, char *address, uint32_t size,
                                                       uint16_t *port) ZEL_NOEXCEPT;
/* Stops streaming, the remote-control server and the RTSP connection.
 * ZELCAST_OK; ZELCAST_ERR_NOT_CONNECTED when there was no connection or it
 * had already been lost (streaming is stopped all the same). Made while
 * another thread is inside a call, it first ends that call's wait for the
 * speaker or for its source (within 100 ms; that call returns
 * ZELCAST_ERR_ABORTED), then waits for the call to return, and gives
 * ZELCAST_OK. */
ZEL_EXPORT uint32_t zelcast_client_disconnect(zelcast_client *client) ZEL_NOEXCEPT;
/* The detail of the last call on `client` that failed, in words, with what
 * the system said: the OS error text with the host and port of a failed
 * connect ("connect to 10.0.0.5:5000: Connection refused"), the host name
 * that did not resolve, the path of a source that did not open with the
 * cause (the OS error text for a local file, FFmpeg's own complaint for a
 * URL or an unreadable file, e.g. "HTTP error 404 Not Found"). Copies it,
 * zero-terminated and cut at a character boundary to fit, into `buf` (may
 * be NULL with size 0) and returns its whole length in bytes; 0 and "" when
 * no failure left a detail. A later call that succeeds leaves it; a later
 * failure with a detail replaces it. zelcast_strerror gives the result
 * code's own text. Never waits for a call in flight; any thread, listeners
 * included. */
ZEL_EXPORT size_t zelcast_client_get_last_error(zelcast_client *client, char *buf, size_t size) ZEL_NOEXCEPT;
/* 1 while the RTSP connection is open, else 0. Never waits: while another
 * call is in flight it answers from the last connect or disconnect. */
ZEL_EXPORT int zelcast_client_isconnected(zelcast_client *client) ZEL_NOEXCEPT;
/* The TCP port of the remote-control (DACP) server, and the DACP id: 16
 * hex digits (the first never 0) of a random value drawn for this client,
 * presented to the speaker in every session and valid as long as the client
 * (NULL only for a NULL client). The library announces them over multicast
 * DNS while connected unless zelcast_client_set_announce_remote turned that
 * off. */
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
 * speaker's scale: -144.0 mute, -30.0 to 0.0; above 0 is sent as 0, below
 * -30 as -30, at or below -144 as -144). Reconnects first when the client
 * was disconnected or the connection was lost. While streaming, a new play
 * replaces the source without a new handshake. Opening the source and its
 * first read wait at most 5 s (a FIFO without a writer fails then); the
 * handshake as a whole waits at most 20 s for the speaker's replies.
 * ZELCAST_OK; ZELCAST_ERR_NOT_CONNECTED; ZELCAST_ERR_NO_MEMORY;
 * ZELCAST_ERR_OPEN_SOURCE; ZELCAST_ERR_BAD_SOURCE (also a WAV file of no
 * samples); ZELCAST_ERR_INVALID_ARGUMENT (the volume is not a number or
 * infinite, or `start` is at or beyond the end of a source of known length);
 * ZELCAST_ERR_AUTH (the speaker needs a password or refused it);
 * ZELCAST_ERR_PROTOCOL (the SETUP reply names no usable audio port);
 * ZELCAST_ERR_FAILED (the seek, a request or reply, a refusal by the
 * speaker, or the key could not be wrapped); ZELCAST_ERR_ABORTED (a
 * disconnect or release from another thread ended it); or a result of the
 * reconnecting zelcast_client_connect. */
ZEL_EXPORT uint32_t zelcast_client_play_audio(zelcast_client *client, const char *path, int64_t start,
                                              float volume) ZEL_NOEXCEPT;
/* Pauses: the speaker drops what it holds and the source is moved back by
 * what it had not yet played, so a resume goes on where the listener was. A
 * pause left for 10 s stops and disconnects. Returns ZELCAST_OK. */
ZEL_EXPORT uint32_t zelcast_client_pause(zelcast_client *client) ZEL_NOEXCEPT;
/* Resumes after a pause; reconnects and replays from the paused position
 * when the connection was lost (after event 7: from where the listener was
 * at the loss, in whole seconds). ZELCAST_OK;
 * ZELCAST_ERR_NOT_CONNECTED on a client that never connected; or the
 * reconnect's or play's result. */
ZEL_EXPORT uint32_t zelcast_client_resume(zelcast_client *client) ZEL_NOEXCEPT;
/* Stops streaming (FLUSH and TEARDOWN) and leaves the client idle and
 * connected. ZELCAST_OK; ZELCAST_ERR_FAILED (the speaker did not answer
 * 200; the client is idle all the same); ZELCAST_ERR_NOT_CONNECTED. */
ZEL_EXPORT uint32_t zelcast_client_stop(zelcast_client *client) ZEL_NOEXCEPT;
/* Sends the volume to the speaker and stores it, limited to the scale as
 * zelcast_client_play_audio does. ZELCAST_OK; ZELCAST_ERR_FAILED;
 * ZELCAST_ERR_INVALID_ARGUMENT (not a number, or infinite: nothing sent or
 * stored); ZELCAST_ERR_NOT_CONNECTED (not stored). */
ZEL_EXPORT uint32_t zelcast_client_set_volume(zelcast_client *client, float volume) ZEL_NOEXCEPT;
/* Seeks to `seconds`: zelcast_client_seek_ms with seconds * 1000.
 * ZELCAST_OK; ZELCAST_ERR_FAILED (the seek failed);
 * ZELCAST_ERR_INVALID_ARGUMENT (negative, or at or beyond the end of a
 * source of known length); ZELCAST_ERR_NOT_CONNECTED;
 * ZELCAST_ERR_NOT_RECORDING. */
ZEL_EXPORT uint32_t zelcast_client_set_progress(zelcast_client *client, int64_t seconds) ZEL_NOEXCEPT;
/* Position and duration of the source in whole seconds: the position is
 * zelcast_client_get_position_ms / 1000 (what the speaker plays); 0 when
 * not streaming, -1 without a source. */
ZEL_EXPORT int64_t zelcast_client_get_progress(zelcast_client *client) ZEL_NOEXCEPT;
ZEL_EXPORT int64_t zelcast_client_get_duration(zelcast_client *client) ZEL_NOEXCEPT;

/* ---- The timeline: what the speaker plays, and when ----------------------
 *
 * Every stream runs on one timeline: the instant each frame of the source
 * is sent and the instant the speaker plays it, a fixed playout delay later
 * (about 1.26 s by default). Positions come from it, not from counts of
 * what was sent. Each start, resume and seek begins with a lead-in of
 * silence (16 packets, 128 ms) before the source's first frame, so the
 * speaker's own muting at a start and a lost first packet touch no frame of
 * the source; positions never count the lead-in. Frames are frames of the
 * stream as sent: 44,100 a second, whatever the source's own rate. */

/* A presentation timestamp, as Android's AudioTimestamp: the speaker plays
 * source frame `frame_position` at `nano_time` (CLOCK_MONOTONIC,
 * nanoseconds). While playing, frame_position + (t - nano_time) * 44100 /
 * 1e9 is the frame it plays at any later t. The instant is when the
 * speaker's output is due by its sync packets; a speaker's own output
 * path may add a few milliseconds (shairport-sync: about 3.5 ms). */
typedef struct zelcast_timestamp {
  int64_t frame_position;
  int64_t nano_time;
} zelcast_timestamp;

/* The position in milliseconds of the source frame the speaker plays now:
 * monotonic while playing, frozen while paused, the target after a seek (it
 * stays there through the lead-in). 0 when not streaming, -1 without a
 * client. Never waits for a call in flight. */
ZEL_EXPORT int64_t zelcast_client_get_position_ms(zelcast_client *client) ZEL_NOEXCEPT;
/* The source's length in milliseconds as exactly as the source tells it;
 * 0 unknown or not streaming, -1 without a client. */
ZEL_EXPORT int64_t zelcast_client_get_duration_ms(zelcast_client *client) ZEL_NOEXCEPT;
/* Seeks to `ms` exactly: while playing, the speaker is flushed and plays
 * the source from the frame at `ms` after a lead-in; while paused, a resume
 * plays from there. The results of zelcast_client_set_progress. */
ZEL_EXPORT uint32_t zelcast_client_seek_ms(zelcast_client *client, int64_t ms) ZEL_NOEXCEPT;
/* Fills `out` with the frame the speaker plays and when (during a lead-in:
 * the source's first frame and the later instant it is heard). ZELCAST_OK
 * while playing; ZELCAST_ERR_NOT_RECORDING while paused, stopped or ended
 * (`out` holds the frozen position and now); ZELCAST_ERR_FAILED (no client
 * or no `out`). Never waits for a call in flight. */
ZEL_EXPORT uint32_t zelcast_client_get_timestamp(zelcast_client *client, zelcast_timestamp *out) ZEL_NOEXCEPT;
/* The playout delay: how long after a frame is sent the speaker plays it,
 * 0 for the default (about 1.26 s: one second and one packet beyond the
 * speaker's announced latency). Never below the speaker's announced latency
 * (its Audio-Latency, 250 ms for shairport-sync): a lower setting takes
 * that. A shorter delay sounds sooner after play, seek and resume but
 * leaves less time to resend lost packets. Takes effect at the next play,
 * resume or seek. ZELCAST_OK; ZELCAST_ERR_INVALID_ARGUMENT (above 10,000);
 * ZELCAST_ERR_FAILED (no client). */
ZEL_EXPORT uint32_t zelcast_client_set_playout_delay_ms(zelcast_client *client, uint32_t ms) ZEL_NOEXCEPT;

/* Network sources (a URL of any scheme but file:) are decoded ahead of the
 * stream on a thread of the library into a buffer of `buffer_ms` of audio
 * (0: the default, 5,000; else 500 to 60,000), so no call and no packet waits
 * for the network. When the buffer runs dry, silence is sent and the
 * timeline goes on (event 50); once a second of audio is buffered again, the
 * source plays on from the frame where it stopped (event 51): nothing is
 * lost, the position stands still meanwhile. A broken connection is opened
 * again and the source sought back to where it was (HTTP ranges; event 53).
 * When the source gives no audio for `stall_limit_ms` (0: the default,
 * 30,000; else 1,000 to 3,600,000), it fails: event 52 with
 * ZELCAST_ERR_SOURCE_STALLED, and no event 5 (the limit is checked between
 * attempts to reopen, each of which waits at most 5 s). A connection that
 * breaks on a server without ranges fails at once with
 * ZELCAST_ERR_SOURCE_LOST (once what was buffered has played). A play of a
 * network source waits up to 0.5 s more for its first second of audio; a
 * seek or a pause's rewind outside the buffer (it keeps the last 4 s played)
 * goes back to the server, and the audio is buffered anew meanwhile (events
 * 50 and 51). Memory: about 176 KB for each second of buffer, and 0.7 MB for
 * the 4 s kept. Local files are read as before.
 * Takes effect at the next play. ZELCAST_OK; ZELCAST_ERR_INVALID_ARGUMENT
 * (out of range: nothing changes); ZELCAST_ERR_FAILED (no client). */
ZEL_EXPORT uint32_t zelcast_client_set_network_buffer(zelcast_client *client, uint32_t buffer_ms,
                                                      uint32_t stall_limit_ms) ZEL_NOEXCEPT;
/* How the last source ended, for an application without a listener:
 * ZELCAST_ERR_SOURCE_STALLED or ZELCAST_ERR_SOURCE_LOST once a network source
 * has failed (event 52), until the next play; ZELCAST_OK otherwise (playing,
 * paused, ended normally or never played); ZELCAST_ERR_FAILED without a
 * client. Never waits for the network or a call in flight. */
ZEL_EXPORT uint32_t zelcast_client_get_source_result(zelcast_client *client) ZEL_NOEXCEPT;

/* Sets the PEM text of the RSA private key (PKCS#1, "-----BEGIN RSA PRIVATE
 * KEY-----") that wraps each encrypted session's AES key. The library keeps its
 * own copy, so the caller may free `pem` at once; null clears the setting (and
 * wipes the stored copy). Sessions set up with encryption need this set before
 * they start. Thread-safe; returns ZELCAST_OK (0), or ZELCAST_ERR_NO_MEMORY
 * (10) when the copy cannot be allocated (the earlier setting then stays). */
ZEL_EXPORT unsigned int zelcast_set_key_text(const char *pem) ZEL_NOEXCEPT;

/* Diagnostics.
 *
 * The library writes log lines of four levels. Without a listener they go
 * to the Android log (tag "libzelcast") or, on other systems, to standard
 * error as "L/libzelcast: text" (L is E, W, I or D), and only those at or
 * above the set level, info by default. No library thread ever waits to
 * write one: a line that standard error cannot take at once is dropped and
 * counted instead.
 *
 * A listener receives every line at or above the set level, as text without
 * a trailing line break (valid during the call only), on whichever library
 * thread wrote it, possibly on several threads at once. It should return
 * quickly (streaming threads call it) and must not call
 * zelcast_set_log_listener; writing the line to the application's own log
 * is what it is for. */
enum {
  ZELCAST_LOG_ERROR = 1,   /* a failure the library could not work around */
  ZELCAST_LOG_WARNING = 2, /* something odd in what the library was given */
  ZELCAST_LOG_INFO = 3,    /* connection-level events */
  ZELCAST_LOG_DEBUG = 4    /* per-packet detail: resend requests and the like */
};

typedef void (*zelcast_log_listener)(uint32_t level, const char *line, void *user_data);

/* Sets the listener (NULL: back to the default output) with the pointer
 * handed back to it, and the level: lines of that level and more severe
 * ones pass (0 passes none; above ZELCAST_LOG_DEBUG counts as debug). The
 * level applies to the default output too. When the call returns, the
 * previous listener is no longer running and is not called again. Any
 * thread. */
ZEL_EXPORT void zelcast_set_log_listener(zelcast_log_listener listener, void *user_data,
                                         uint32_t level) ZEL_NOEXCEPT;
/* How many lines the default output has dropped because standard error could
 * not take them at once (a full pipe, a stalled terminal). Any thread. */
ZEL_EXPORT uint64_t zelcast_get_log_dropped(void) ZEL_NOEXCEPT;
/* Writes one line of the application's (or a language binding's) through
 * the library's log: to the listener, else the default output, filtered by
 * the set level as the library's own lines are. `level` is one of
 * ZELCAST_LOG_ERROR to ZELCAST_LOG_DEBUG (0 and NULL write nothing); the
 * line is cut at 1,023 bytes. Never waits for the output. Any thread,
 * except inside the log listener (the line would come back to it). */
ZEL_EXPORT void zelcast_log_write(uint32_t level, const char *line) ZEL_NOEXCEPT;
/* As zelcast_log_write, but always to the default output, never to the
 * listener: for a listener's own trouble (it threw, it could not be
 * reached). Any thread, the listener's included. */
ZEL_EXPORT void zelcast_log_write_default(uint32_t level, const char *line) ZEL_NOEXCEPT;
/* FFmpeg's own messages (a damaged stream, a refused URL) go through the
 * library's log too, as lines beginning "FFmpeg: ", with FFmpeg's levels
 * mapped onto the four above (trace dropped, verbose as debug) and a line
 * repeated at once counted ("the line before repeated N more times")
 * rather than written again. The library sets its av_log callback once, as
 * it is loaded: an application that wants FFmpeg's messages itself sets
 * its own callback afterwards (FFmpeg keeps the last one set). */
/* ---- Finding speakers, and being found for remote control ---------------
 *
 * Speakers announce themselves over multicast DNS (DNS-SD type _raop._tcp,
 * instance "DEVICEID@Name", capabilities in a TXT record). The library has a
 * multicast DNS querier of its own (no system daemon is needed): a browse
 * reports speakers as they appear, change and go, and a scan collects them
 * for a while and returns a list. While a client is connected, the library
 * also answers multicast DNS queries for its remote-control service
 * (_dacp._tcp, instance "iTunes_Ctrl_<DACP id>") on the interface that
 * reaches the speaker, so the speaker's remote buttons reach the event
 * listener, and withdraws it (goodbye) at disconnect.
 *
 * Android: the system drops multicast datagrams unless the application holds
 * a Wi-Fi multicast lock (WifiManager.createMulticastLock(...).acquire(),
 * permission CHANGE_WIFI_MULTICAST_STATE) while it browses, scans, resolves
 * a ".local" name or is connected with the announcement on. */

/* Further result codes. */
enum {
  ZELCAST_ERR_HOST_NOT_FOUND = 17,    /* the host name could not be resolved to IPv4 */
  ZELCAST_ERR_ADDRESS_FAMILY = 18,    /* an IPv6 address: not supported yet */
  ZELCAST_ERR_SPEAKER_NOT_FOUND = 19  /* no speaker of that name was found */
};

/* A short English text for a result code of this header (ZELCAST_OK
 * included), e.g. "not connected"; for a code this version does not know,
 * "unknown result". The text is static: never freed, valid for the life of
 * the process. Any thread; never NULL. */
ZEL_EXPORT const char *zelcast_strerror(uint32_t code) ZEL_NOEXCEPT;

/* Codecs (TXT "cn") and encryption types (TXT "et") as bit sets: bit n is
 * set when the speaker lists the value n (values of 32 and above are
 * dropped). */
enum {
  ZELCAST_CODEC_PCM = 1u << 0,
  ZELCAST_CODEC_ALAC = 1u << 1,
  ZELCAST_CODEC_AAC = 1u << 2,
  ZELCAST_CODEC_AAC_ELD = 1u << 3
};
enum {
  ZELCAST_ENCRYPTION_NONE = 1u << 0,
  ZELCAST_ENCRYPTION_RSA = 1u << 1
};

/* One speaker found on the network. Text fields are zero-terminated and cut
 * when longer. Numbers the speaker does not announce are 0; `codecs` and
 * `encryption` are 0 when it lists none. */
typedef struct zelcast_speaker_info {
  char name[128];          /* the instance name after the first "@" (all of it without "@") */
  char device_id[64];      /* the part before the first "@" ("" without "@") */
  char instance[192];      /* the whole instance name, e.g. "0A1B2C3D4E5F@Kitchen" */
  char host[256];          /* the host name of its address, e.g. "kitchen.local" */
  char address[16];        /* dotted IPv4 */
  uint16_t port;           /* the RTSP port */
  uint32_t interface_index; /* the interface it was found on (0: unknown) */
  uint32_t codecs;         /* ZELCAST_CODEC_* bits (cn) */
  uint32_t encryption;     /* ZELCAST_ENCRYPTION_* bits (et) */
  int password;            /* 1 when it asks for a password (pw=true or pw=1) */
  char model[64];          /* am */
  uint32_t sample_rate;    /* sr, e.g. 44100 */
  uint32_t sample_size;    /* ss, e.g. 16 */
  uint32_t channels;       /* ch, e.g. 2 */
  char transport[32];      /* tp, e.g. "UDP" or "TCP,UDP" */
  uint32_t metadata;       /* md as bits: bit n set when n is listed (0 text, 1 artwork, 2 progress) */
  uint32_t txt_count;      /* the raw TXT items ("key=value" or "key"), in the order sent */
  const char *const *txt;  /* owned by whoever holds the record (see below) */
} zelcast_speaker_info;

/* Whether the library can play to `speaker`, and how. ZELCAST_OK fills
 * `encrypt` (1 when the speaker only takes RSA-encrypted audio: the key
 * text setting is needed) and `alac` (1 for Apple Lossless, 0 for PCM);
 * either pointer may be NULL. ZELCAST_ERR_UNSUPPORTED when it lists neither
 * encryption type 0 nor 1, neither PCM nor ALAC, or asks for a password.
 * A speaker that lists no codecs or encryption types is taken to accept
 * ALAC without encryption. */
ZEL_EXPORT uint32_t zelcast_speaker_playable(const zelcast_speaker_info *speaker, int *encrypt,
                                             int *alac) ZEL_NOEXCEPT;

/* Chooses the interface for browsing, scanning and ".local" names by name
 * (e.g. "wlan0"); NULL or "" uses every interface that is up, multicast-
 * capable and has an IPv4 address (loopback only when there is no other).
 * Process-wide; affects browses started afterwards. Returns ZELCAST_OK. */
ZEL_EXPORT uint32_t zelcast_discovery_set_interface(const char *name) ZEL_NOEXCEPT;

/* Browse events. */
enum {
  ZELCAST_SPEAKER_APPEARED = 1, /* resolved for the first time */
  ZELCAST_SPEAKER_CHANGED = 2,  /* its address, port or TXT record changed */
  ZELCAST_SPEAKER_GONE = 3      /* withdrawn (goodbye) or its records ran out */
};

typedef struct zelcast_browser zelcast_browser;

/* Called on the browse's own thread, one event at a time; `speaker` and its
 * texts are valid during the call only. Inside it the listener may call
 * anything, including zelcast_browse_stop on this browse (which then
 * returns at once; the thread ends after the listener returns). */
typedef void (*zelcast_browse_listener)(zelcast_browser *browser, uint32_t event,
                                        const zelcast_speaker_info *speaker, void *user_data);

/* Starts browsing for speakers. ZELCAST_OK and *browser set;
 * ZELCAST_ERR_NO_MEMORY; ZELCAST_ERR_CONNECT when no multicast socket or no
 * interface could be had (*browser NULL). */
ZEL_EXPORT uint32_t zelcast_browse_start(zelcast_browse_listener listener, void *user_data,
                                         zelcast_browser **browser) ZEL_NOEXCEPT;
/* Stops the browse, waits for its thread (unless called inside its
 * listener) and frees it. No event is delivered after it returns. NULL is
 * ignored. */
ZEL_EXPORT void zelcast_browse_stop(zelcast_browser *browser) ZEL_NOEXCEPT;

/* Browses for `timeout_ms` milliseconds and returns the speakers resolved
 * then, in an array the caller frees with zelcast_speaker_list_free (raw TXT
 * items included). ZELCAST_OK (also with *count 0); ZELCAST_ERR_NO_MEMORY;
 * ZELCAST_ERR_CONNECT as for zelcast_browse_start. Blocks the caller. */
ZEL_EXPORT uint32_t zelcast_scan(uint32_t timeout_ms, zelcast_speaker_info **speakers,
                                 uint32_t *count) ZEL_NOEXCEPT;
ZEL_EXPORT void zelcast_speaker_list_free(zelcast_speaker_info *speakers, uint32_t count) ZEL_NOEXCEPT;

/* Connects `client` to a speaker found by a browse or scan: sets encryption
 * and codec as zelcast_speaker_playable says (encryption needs the key text
 * setting), then connects to its address and port. The speaker's instance
 * name is kept: every reconnect looks for it again and follows it to a new
 * address (see event 7 and event 11). The results of
 * zelcast_client_connect, ZELCAST_ERR_UNSUPPORTED (not playable: nothing
 * changed) or ZELCAST_ERR_CONNECTED. The speaker's device_id (hex digits)
 * is how the remote-control answers name the speaker when it asks for the
 * sender's speakers, so it finds its own volume there; after a
 * zelcast_client_connect by address the speaker is listed without it. */
ZEL_EXPORT uint32_t zelcast_client_connect_speaker(zelcast_client *client, const zelcast_speaker_info *speaker,
                                                   uint32_t timeout_ms) ZEL_NOEXCEPT;

/* Whether the client announces its remote-control service while it is
 * connected (default 1). Set 0 when the application announces it itself.
 * Takes effect at the next connect. ZELCAST_OK, or ZELCAST_ERR_CONNECTED
 * (unchanged) while connected. */
ZEL_EXPORT uint32_t zelcast_client_set_announce_remote(zelcast_client *client, int on) ZEL_NOEXCEPT;

/* ---- Speaker groups ------------------------------------------------------
 *
 * A group plays one source to several connected clients (its members) in
 * step: the source is opened and read once, every member gets the same
 * audio on one timeline, and each speaker plays every frame at the same
 * instant. Each member keeps its own session with its speaker (payload,
 * encryption, password, volume, sequence numbers, key) and its own
 * remote-control server; only the transport (play, pause, resume, seek,
 * stop) belongs to the group:
 *
 *   zelcast_group *g = zelcast_group_new();
 *   zelcast_group_set_event_listener(g, on_group_event, app);
 *   zelcast_group_add(g, kitchen);              // connected clients
 *   zelcast_group_add(g, hall);
 *   zelcast_group_play_audio(g, "/sdcard/song.mp3", 0, -15.0f);
 *   ...                                         // pause, resume, seek, add, remove
 *   zelcast_group_release(g);                   // members stay connected, idle
 *
 * Calls on a member client while it is in a group:
 *   - allowed: zelcast_client_set_event_listener, zelcast_client_set_volume
 *     (its own speaker), zelcast_client_set_track_info, _set_cover_artwork
 *     and _get_track_info (its own session), _isconnected, _get_dacp_port,
 *     _get_dacp_id, _get_progress and _get_duration (they answer the
 *     group's), _clone and _release (the group keeps its own reference), and
 *     zelcast_client_disconnect, which takes the client out of the group
 *     first (event 8 with the reason "disconnected"), then disconnects it.
 *   - refused with ZELCAST_ERR_IN_GROUP, nothing changed: _play_audio,
 *     _play_stream, _play_fd, _pause, _resume, _stop and _set_progress.
 *     _set_encode, _set_encrypt and _set_password stay refused while
 *     connected, as for any client.
 * A member that loses its speaker (event 7 on its own listener, or its audio
 * port refusing the packets for 2 s) leaves the group without stopping the
 * others (event 8).
 *
 * Threads and locks: calls on one group are serialised by the group's own
 * call lock, which is taken before a member's call lock, never after it.
 * One streaming thread of the group sends every member's packets and sync
 * packets; one event thread of the group delivers its events (never the
 * streaming thread, never with the group's lock held). Any thread may call.
 *
 * What a listener may call:
 *   - the group listener: every group call but zelcast_group_release and
 *     zelcast_group_add (which waits for a handshake); inside event 5 also
 *     zelcast_group_play_audio for the next source.
 *   - a member's own listener (remote commands, events 1-4 and 6): every
 *     group call but zelcast_group_release and zelcast_group_add (hand those
 *     to an application thread), e.g. zelcast_group_pause for a speaker's
 *     pause button. Client event 5 never reaches a member: the group's
 *     source ending is the group's event 5. */

typedef struct zelcast_group zelcast_group;

/* Result codes of the group calls, and of the member calls refused. */
enum {
  ZELCAST_ERR_IN_GROUP = 20,     /* refused: the client is in a group (this or another one) */
  ZELCAST_ERR_NOT_IN_GROUP = 21, /* the client is not a member of this group */
  ZELCAST_ERR_GROUP_EMPTY = 22,  /* play, resume or seek: the group has no members */
  ZELCAST_ERR_GROUP_LATENCY = 23 /* a speaker joining while the group plays announced a
                                    longer latency than the group's: not added */
};

/* Group events, to the group listener. */
enum {
  ZELCAST_EVENT_GROUP_MEMBER_LEFT = 8,  /* a member is out of the group */
  ZELCAST_EVENT_GROUP_MEMBER_JOINED = 9 /* a member added while playing plays in step now */
};

/* The group listener. `member` is NULL for event 5. Texts are valid during
 * the call only:
 *   event 5: the group's source has been played to its end (after the tail
 *            of silence, as for a single client): text1 "stopped", text2
 *            NULL. Once per source, not per member.
 *   event 8: text1 the reason ("connection closed", "connection reset",
 *            "speaker unreachable", "speaker silent", "disconnected"), text2
 *            the speaker's address. `member` is valid during the call; the
 *            group has let go of it (its reference is dropped after the
 *            call), and it takes calls of its own again (it is left
 *            connected unless its connection was lost).
 *   event 9: text1 NULL, text2 the speaker's address: a member added while
 *            the group plays has been sent its first packets.
 * Runs on the group's event thread. */
typedef void (*zelcast_group_listener)(zelcast_group *group, zelcast_client *member, uint32_t event,
                                       const char *text1, const char *text2, void *user_data);

/* A new empty group, idle. NULL when memory or its threads cannot be had. */
ZEL_EXPORT zelcast_group *zelcast_group_new(void) ZEL_NOEXCEPT;
/* Stops the group (FLUSH and TEARDOWN for every member that streams),
 * removes every member (they stay connected and idle and take their own
 * calls again), waits for the group's threads and frees it. No event is
 * delivered after it returns. Must not be called from a listener (neither
 * the group's nor a member's). NULL is ignored. */
ZEL_EXPORT void zelcast_group_release(zelcast_group *group) ZEL_NOEXCEPT;
/* Sets the group listener and the pointer handed back to it (NULL: none).
 * ZELCAST_OK, or ZELCAST_ERR_FAILED without a group. */
ZEL_EXPORT uint32_t zelcast_group_set_event_listener(zelcast_group *group, zelcast_group_listener listener,
                                                     void *user_data) ZEL_NOEXCEPT;
/* Adds a connected client; the group holds a reference to it until it
 * leaves. While the group plays, the member's handshake runs on the
 * caller's thread (it blocks as zelcast_client_play_audio does, at most
 * 20 s) and the member joins in step at the next packet (event 9 follows);
 * otherwise its handshake runs at the group's next play or resume.
 * ZELCAST_OK; ZELCAST_ERR_FAILED (no group or client);
 * ZELCAST_ERR_NOT_CONNECTED; ZELCAST_ERR_IN_GROUP (already a member of
 * this or another group, or streaming a source of its own: stop it first);
 * ZELCAST_ERR_GROUP_LATENCY (see above; its session is torn down); the
 * handshake's results as zelcast_client_play_audio's. */
ZEL_EXPORT uint32_t zelcast_group_add(zelcast_group *group, zelcast_client *client) ZEL_NOEXCEPT;
/* Removes a member: FLUSH and TEARDOWN for it when it streams; the others
 * play on. It stays connected and idle. ZELCAST_OK; ZELCAST_ERR_FAILED (no
 * group or client); ZELCAST_ERR_NOT_IN_GROUP. */
ZEL_EXPORT uint32_t zelcast_group_remove(zelcast_group *group, zelcast_client *client) ZEL_NOEXCEPT;
/* Fills `out` (may be NULL with capacity 0) with up to `capacity` members,
 * in the order they were added, and *count with how many there are. The
 * pointers are borrowed: clone one to keep it beyond the member's time in
 * the group. ZELCAST_OK, or ZELCAST_ERR_FAILED (no group or count). */
ZEL_EXPORT uint32_t zelcast_group_get_members(zelcast_group *group, zelcast_client **out, uint32_t capacity,
                                              uint32_t *count) ZEL_NOEXCEPT;
/* The member's play offset in microseconds: what its speaker's own latency
 * setting adds (positive: the speaker plays that much later, so its audio
 * is sent that much earlier), -5 s to 5 s. Takes effect at the group's next
 * play, resume or seek. ZELCAST_OK; ZELCAST_ERR_FAILED (no group or client);
 * ZELCAST_ERR_NOT_IN_GROUP; ZELCAST_ERR_INVALID_ARGUMENT (out of range). */
ZEL_EXPORT uint32_t zelcast_group_set_member_offset(zelcast_group *group, zelcast_client *client,
                                                    int32_t us) ZEL_NOEXCEPT;
/* Opens `path` once and plays it to every member from `start` seconds at
 * `volume` (as zelcast_client_play_audio; each member is sent this volume at
 * its handshake, and zelcast_client_set_volume sets one speaker's). Members
 * not yet streaming run their handshakes one after another on the caller's
 * thread; one whose handshake fails leaves the group (event 8, reason
 * "handshake failed") and the others play. While the group plays, a new
 * play replaces the source. ZELCAST_OK; ZELCAST_ERR_GROUP_EMPTY (also when
 * no member's handshake succeeded: the result of the last one then);
 * ZELCAST_ERR_INVALID_ARGUMENT; ZELCAST_ERR_NO_MEMORY;
 * ZELCAST_ERR_OPEN_SOURCE; ZELCAST_ERR_BAD_SOURCE; ZELCAST_ERR_FAILED. */
ZEL_EXPORT uint32_t zelcast_group_play_audio(zelcast_group *group, const char *path, int64_t start,
                                             float volume) ZEL_NOEXCEPT;
/* Pauses every member as one: no member is sent a packet after another has
 * been flushed, and the source moves back to the earliest frame the
 * speakers had not played. ZELCAST_OK; ZELCAST_ERR_NOT_RECORDING (not
 * playing); ZELCAST_ERR_FAILED (no group). */
ZEL_EXPORT uint32_t zelcast_group_pause(zelcast_group *group) ZEL_NOEXCEPT;
/* Resumes every member in step from where the pause left the source.
 * ZELCAST_OK (also when not paused: nothing changes); ZELCAST_ERR_GROUP_EMPTY;
 * ZELCAST_ERR_NOT_RECORDING (no source); ZELCAST_ERR_FAILED (no group). */
ZEL_EXPORT uint32_t zelcast_group_resume(zelcast_group *group) ZEL_NOEXCEPT;
/* Stops streaming: FLUSH and TEARDOWN for every member; the members stay in
 * the group, connected and idle, and the source is closed. ZELCAST_OK, or
 * ZELCAST_ERR_FAILED (no group, or a member's speaker did not answer 200). */
ZEL_EXPORT uint32_t zelcast_group_stop(zelcast_group *group) ZEL_NOEXCEPT;
/* Seeks every member as one (flush, move the source, restart in step).
 * ZELCAST_OK; ZELCAST_ERR_NOT_RECORDING (no source); ZELCAST_ERR_GROUP_EMPTY;
 * ZELCAST_ERR_INVALID_ARGUMENT (negative, or at or beyond the end of a
 * source of known length); ZELCAST_ERR_FAILED. */
ZEL_EXPORT uint32_t zelcast_group_set_progress(zelcast_group *group, int64_t seconds) ZEL_NOEXCEPT;
/* Position and duration of the group's source in whole seconds: 0 without
 * a source (before the first play, after a stop), -1 for a NULL group. The
 * position is what the speakers play (zelcast_group_get_position_ms /
 * 1000). Neither waits for a call in flight. */
ZEL_EXPORT int64_t zelcast_group_get_progress(zelcast_group *group) ZEL_NOEXCEPT;
ZEL_EXPORT int64_t zelcast_group_get_duration(zelcast_group *group) ZEL_NOEXCEPT;
/* The group's timeline, as the client calls of the same names give a
 * single client's (see "The timeline" above): every member plays the same
 * frame at the same instant. */
ZEL_EXPORT int64_t zelcast_group_get_position_ms(zelcast_group *group) ZEL_NOEXCEPT;
ZEL_EXPORT int64_t zelcast_group_get_duration_ms(zelcast_group *group) ZEL_NOEXCEPT;
ZEL_EXPORT uint32_t zelcast_group_seek_ms(zelcast_group *group, int64_t ms) ZEL_NOEXCEPT;
ZEL_EXPORT uint32_t zelcast_group_get_timestamp(zelcast_group *group, zelcast_timestamp *out) ZEL_NOEXCEPT;
/* The group's playout delay, as zelcast_client_set_playout_delay_ms; never
 * below the longest of its members' announced latencies and offsets. */
ZEL_EXPORT uint32_t zelcast_group_set_playout_delay_ms(zelcast_group *group, uint32_t ms) ZEL_NOEXCEPT;
/* As zelcast_client_set_network_buffer, for the group's sources; its events
 * 50-53 reach the group's listener with a NULL member. */
ZEL_EXPORT uint32_t zelcast_group_set_network_buffer(zelcast_group *group, uint32_t buffer_ms,
                                                     uint32_t stall_limit_ms) ZEL_NOEXCEPT;
/* As zelcast_client_get_source_result, for the group's source. */
ZEL_EXPORT uint32_t zelcast_group_get_source_result(zelcast_group *group) ZEL_NOEXCEPT;

/* --- The application's own audio: a stream it writes, and descriptors ----
 *
 * A stream carries PCM that the application makes itself (its own decoder,
 * text to speech, a game's mix) to a client or a group, in the manner of
 * Android's AudioTrack in streaming mode:
 *
 *   zelcast_stream *s = NULL;
 *   zelcast_stream_new(ZELCAST_PCM_F32, 48000, 1, 0, &s); // 2 s buffer
 *   zelcast_client_play_stream(c, s, -15.0f);             // like play()
 *   while (more) zelcast_stream_write(s, buf, frames, 1000, &taken);
 *   zelcast_stream_drain(s);        // play what was written; event 5 follows
 *   ...
 *   zelcast_stream_release(s);
 *
 * The library converts what is written to the speaker's 44,100 Hz 16-bit
 * stereo on the writing thread, into a buffer between the writer and the
 * library's streaming thread. The streaming thread never waits for the
 * writer: when the buffer runs dry (an underrun) it sends silence, keeps
 * the timeline going and raises event 40; when audio comes again it plays
 * it from where it stopped (nothing written is lost or reordered) and
 * raises event 41. Before the first write, and after a flush until the
 * next, the silence is no underrun. Pause, resume, volume, the position
 * and the timestamp are the client's (or group's) own calls, as for a file:
 * the position counts frames of the 44,100 Hz stream from the play on,
 * underruns' silence included; a pause plays on from the frame the speaker
 * was playing, and a resume that reconnects after a lost connection goes
 * on from the frame the speaker had reached (while the library still holds
 * it: up to 20 s back). A stream has no length (the duration calls give 0)
 * and cannot seek (ZELCAST_ERR_FAILED, nothing changes).
 *
 * Threads: one writer at a time (calls of several threads are taken one
 * after another); drain, flush and the state may be called from any
 * thread, also while a write waits; a write must not be in flight while
 * the last reference is released. */

/* Result codes of the stream calls. */
enum {
  ZELCAST_ERR_STREAM_DRAINED = 30, /* the stream was drained: no more writes until a flush */
  ZELCAST_ERR_STREAM_IN_USE = 31   /* the stream already plays on another client or group */
};

/* Events of a stream that plays, to the listener of its client (or group,
 * with `member` NULL): a client's on its event thread, in order with its
 * other events, a group's on the group's event thread:
 *   event 40: an underrun began: text1 the underruns so far, text2 the
 *             stream position (ms) where the silence begins. It is raised
 *             when the library finds the buffer empty, which is the
 *             playout delay (about 2 s) before the speaker plays that
 *             silence.
 *   event 41: the underrun ended, the written audio goes on: text1 the
 *             frames of silence (at 44,100 Hz) it put in, text2 the
 *             underruns so far.
 * The drain's end is event 5, once the speaker has played the last frame.
 * A listener may make every call there (as in event 5). */
enum {
  ZELCAST_EVENT_STREAM_UNDERRUN = 40,
  ZELCAST_EVENT_STREAM_UNDERRUN_END = 41
};

/* Sample formats a stream takes, interleaved, in the machine's byte order. */
enum {
  ZELCAST_PCM_S16 = 1, /* signed 16-bit */
  ZELCAST_PCM_S32 = 2, /* signed 32-bit */
  ZELCAST_PCM_F32 = 3  /* 32-bit float, -1.0 to 1.0 (beyond is clipped) */
};

typedef struct zelcast_stream zelcast_stream;

/* A new stream of `format` at `sample_rate` (8,000 to 192,000 Hz) with
 * `channels` (1 to 8; more than 2 are mixed down to stereo, mono goes to
 * both sides at -3 dB, as for files), with a buffer of `buffer_ms` between
 * the writer and the library (20 to 60,000 ms; 0 for 2,000 ms). The caller
 * holds the one reference. ZELCAST_OK with *out set; ZELCAST_ERR_FAILED
 * (out NULL); ZELCAST_ERR_INVALID_ARGUMENT (a value out of range: *out
 * NULL); ZELCAST_ERR_NO_MEMORY. */
ZEL_EXPORT uint32_t zelcast_stream_new(uint32_t format, uint32_t sample_rate, uint32_t channels,
                                       uint32_t buffer_ms, zelcast_stream **out) ZEL_NOEXCEPT;
/* Reference counting: a client or group playing the stream holds one of
 * its own until it plays something else, stops or is released. NULL is
 * ignored. */
ZEL_EXPORT zelcast_stream *zelcast_stream_clone(zelcast_stream *stream) ZEL_NOEXCEPT;
ZEL_EXPORT void zelcast_stream_release(zelcast_stream *stream) ZEL_NOEXCEPT;
/* Writes `frames` frames from `data` (frame = channels samples of the
 * stream's format), waiting for room at most `timeout_ms` (0: only what
 * fits now; at most 60,000). *written (may be NULL) is set to the frames
 * taken, all of them unless the time ran out; what was not taken is the
 * caller's to write again. Written audio never waits on the network, only
 * on room in the buffer. ZELCAST_OK (also when fewer were taken);
 * ZELCAST_ERR_STREAM_DRAINED (nothing more taken); ZELCAST_ERR_INVALID_ARGUMENT
 * (data NULL with frames > 0, a time-out above the limit); ZELCAST_ERR_FAILED
 * (no stream). Streams that nothing plays fill up and then take nothing. */
ZEL_EXPORT uint32_t zelcast_stream_write(zelcast_stream *stream, const void *data, uint32_t frames,
                                         uint32_t timeout_ms, uint32_t *written) ZEL_NOEXCEPT;
/* The non-blocking form: the frames taken now (0 when the buffer is full),
 * or -1 when the stream was drained or an argument is wrong. */
ZEL_EXPORT int64_t zelcast_stream_write_nonblocking(zelcast_stream *stream, const void *data,
                                                    uint32_t frames) ZEL_NOEXCEPT;
/* No more audio: what was written plays to its end, then the client's or
 * group's event 5 arrives (as at the end of a file) and it is idle. Writes
 * after it give ZELCAST_ERR_STREAM_DRAINED. Returns at once. ZELCAST_OK;
 * ZELCAST_ERR_STREAM_DRAINED (already); ZELCAST_ERR_FAILED (no stream). */
ZEL_EXPORT uint32_t zelcast_stream_drain(zelcast_stream *stream) ZEL_NOEXCEPT;
/* Drops what was written and not yet sent, and ends a drain (writes are
 * taken again). Paused, that is everything the speaker has not played:
 * flush then resume to start over with new audio. While playing, audio
 * already sent (the playout delay's worth) still plays. ZELCAST_OK, or
 * ZELCAST_ERR_FAILED (no stream). */
ZEL_EXPORT uint32_t zelcast_stream_flush(zelcast_stream *stream) ZEL_NOEXCEPT;

/* What a stream holds and has done, at one instant. */
typedef struct zelcast_stream_state {
  int64_t buffered_frames;  /* written and not yet sent, at 44,100 Hz */
  int64_t capacity_frames;  /* the buffer's length at 44,100 Hz */
  int64_t written_frames;   /* written since the start or the last flush, at 44,100 Hz */
  int64_t sent_frames;      /* the stream position the library has reached, silence included */
  uint32_t underruns;       /* underruns since the stream was made */
  uint32_t in_underrun;     /* 1 while the buffer is dry and silence goes out */
  int64_t underrun_frames;  /* silence the underruns put in, at 44,100 Hz */
  uint32_t drained;         /* 1 after zelcast_stream_drain */
} zelcast_stream_state;
/* Fills *out. ZELCAST_OK, or ZELCAST_ERR_FAILED (a NULL argument). */
ZEL_EXPORT uint32_t zelcast_stream_get_state(zelcast_stream *stream, zelcast_stream_state *out) ZEL_NOEXCEPT;

/* Plays the stream on the client, as zelcast_client_play_audio plays a
 * file (connecting again when the connection was lost, the handshake when
 * the session is not streaming, a source playing is replaced without a
 * gap). What is written before plays first. The client holds a reference
 * to the stream. ZELCAST_OK; ZELCAST_ERR_FAILED (no client or stream);
 * ZELCAST_ERR_STREAM_IN_USE; ZELCAST_ERR_IN_GROUP; the other results of
 * zelcast_client_play_audio. */
ZEL_EXPORT uint32_t zelcast_client_play_stream(zelcast_client *client, zelcast_stream *stream,
                                               float volume) ZEL_NOEXCEPT;
/* The same for every member of a group, as zelcast_group_play_audio. */
ZEL_EXPORT uint32_t zelcast_group_play_stream(zelcast_group *group, zelcast_stream *stream,
                                              float volume) ZEL_NOEXCEPT;

/* Flags of zelcast_client_play_fd. */
enum {
  ZELCAST_FD_CLOSE = 1 /* the library owns the descriptor and closes it when done with it */
};

/* Plays from a file descriptor that the application opened (Android's
 * ParcelFileDescriptor.getFd() of a content URI, say), as
 * zelcast_client_play_audio plays a path, from `start_ms`. A regular file
 * is read from its start, by offset (the descriptor's own offset is left
 * alone): it has a duration and seeks exactly. A pipe or socket is read as
 * it comes, as a stream: no seek, and a start above 0 fails. Without
 * ZELCAST_FD_CLOSE the descriptor stays the application's: keep it open
 * until the source has ended or been replaced (event 5, a stop, another
 * play); a resume that reconnects after a lost connection reads it again
 * from the position heard. With it the library closes the descriptor when
 * it lets go of the source, also when this call fails, and a reconnecting
 * resume has nothing to play (ZELCAST_ERR_OPEN_SOURCE). The path-taking calls accept the text
 * "fd:N" for descriptor N, never closed. Results as
 * zelcast_client_play_audio's (ZELCAST_ERR_OPEN_SOURCE for a descriptor
 * that is not open or holds nothing FFmpeg can read). */
ZEL_EXPORT uint32_t zelcast_client_play_fd(zelcast_client *client, int fd, uint32_t flags, int64_t start_ms,
                                           float volume) ZEL_NOEXCEPT;

ZEL_EXTERN_C_END

#endif
