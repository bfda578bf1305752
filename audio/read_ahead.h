// Read-ahead for network sources: a thread of its own decodes the source
// into a buffer of PCM a few seconds ahead of the streaming engine, so the
// engine's reads never touch the network and never wait. A connection that
// breaks is opened again and the source sought back to the byte it had
// reached (HTTP ranges, through FFmpeg's seek); a source that delivers
// nothing for the stall limit fails.
//
// Decoded PCM is buffered (not the compressed bytes under FFmpeg): the
// engine's read is then a copy and nothing else, a reopened connection lands
// on the exact frame through the reader's own exact seek (whatever the
// container), and the decoder's work stays off the streaming thread.
//
// Threads: every member function may be called from any thread; each takes
// only the buffer's own lock for a copy or a few fields, never across I/O.
// The thread owns the reader (audio/audio_reader.h) and is the only one to
// use it after start().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_reader.h"

namespace zel {

inline constexpr int64_t kDefaultReadAheadMs = 5000;
inline constexpr int64_t kDefaultStallLimitMs = 30000;
// Bounds the application may set (milliseconds).
inline constexpr int64_t kMinReadAheadMs = 500;
inline constexpr int64_t kMaxReadAheadMs = 60000;
inline constexpr int64_t kMinStallLimitMs = 1000;
inline constexpr int64_t kMaxStallLimitMs = 3600000;
// PCM kept behind the engine's read position, so that a pause's rewind to
// the frame the speaker was playing stays in memory (no network seek).
inline constexpr int64_t kReadAheadHistoryMs = 4000;
// Reopen attempts wait this long after a failure, doubling up to the most.
inline constexpr int64_t kReopenFirstWaitMs = 100;
inline constexpr int64_t kReopenMostWaitMs = 1000;

struct ReadAheadConfig {
  int64_t buffer_ms = kDefaultReadAheadMs;
  int64_t stall_limit_ms = kDefaultStallLimitMs;
};

// What a read found beside the bytes it copied.
enum class AheadState {
  kData,   // all that was asked for
  kDry,    // the buffer ran dry (fewer bytes, maybe none): buffering
  kEnded,  // the source's end: fewer bytes, and nothing after them
  kFailed, // the source failed (failure() says why): nothing after these
};

// True for a path that names a network source (a URL of a scheme other
// than file:).
bool is_network_source(const char *path) noexcept;

class ReadAhead {
public:
  // Reads `reader` (opened, validated and at the position to play from;
  // taken, deleted when this fails too) ahead on a new thread; `url` is
  // opened again when the connection breaks. Null when memory or the thread
  // cannot be had.
  static ReadAhead *start(AudioReader_ *reader, const char *url, const ReadAheadConfig &config) noexcept;
  // Waits up to `ms` until what a dry buffer needs to play on (or the
  // source's end or failure) is buffered.
  void prefill(int64_t ms) noexcept;
  // Aborts what the thread waits for, joins it and deletes the reader.
  ~ReadAhead();
  // Tells the thread to stop and aborts what it waits for, without waiting:
  // the destructor then only joins it. Reads after this deliver what is
  // buffered, and nothing more is read from the source.
  void abort() noexcept;
  ReadAhead(const ReadAhead &) = delete;
  ReadAhead &operator=(const ReadAhead &) = delete;

  // Copies up to `length` bytes (whole frames) of PCM; never waits. Once the
  // buffer runs dry, it delivers nothing until a second of PCM (or the
  // buffer's length, or the source's end) is there again, so that playing
  // resumes in one piece rather than in crumbs.
  int64_t read(void *out, int64_t length, AheadState &state) noexcept;
  // The source position (bytes) of the next byte read delivers.
  int64_t position() noexcept;
  // Moves the next read to `position` bytes: at once when that PCM is still
  // in the buffer (a rewind within the history, or a skip forward within
  // what is buffered), otherwise the buffer is emptied and the thread seeks
  // the source. False (nothing changes) when the source cannot seek.
  bool seek(int64_t position) noexcept;
  // Whether seek can move the source (false for a stream without ranges).
  bool seekable() const noexcept { return seekable_; }
  int64_t data_size() const noexcept { return data_size_; }
  int64_t duration() const noexcept { return duration_; }
  // The reader's end state once read has delivered the last byte; before
  // that kStillReading. A failed source ends in kError.
  ReaderEndState end_state() noexcept;
  // 0, or the result that ended the source: ZELCAST_ERR_SOURCE_STALLED,
  // ZELCAST_ERR_SOURCE_LOST.
  uint32_t failure() noexcept;
  // Connections opened again since the last call; `at`, when given, gets
  // the source position (bytes) the last of them read from.
  uint32_t take_reopens(int64_t *at = nullptr) noexcept;
  // Bytes buffered ahead of the read position.
  int64_t buffered() noexcept;

private:
  ReadAhead(AudioReader_ *reader, const char *url, const ReadAheadConfig &config);
  void run();
  void append(const uint8_t *bytes, int64_t n);
  void do_seek(std::unique_lock<std::mutex> &lock);
  void reopen(std::unique_lock<std::mutex> &lock);
  AudioReader_ *open_at(int64_t position) noexcept;
  bool wants_data() const;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
  AudioReader_ *reader_; // the thread's
  std::string url_;
  uint8_t abort_ = 0; // every reader's abort flag: set to end the thread's waits
  bool stop_ = false;

  // The buffer: source bytes [base_, write_) are held, at index pos % size.
  std::vector<uint8_t> ring_;
  int64_t ahead_bytes_;  // the most buffered ahead of read_
  int64_t resume_bytes_; // what a dry buffer needs before it delivers again
  int64_t base_ = 0, read_ = 0, write_ = 0;
  uint64_t generation_ = 0; // counts remote seeks: bytes read before one are dropped
  bool seek_pending_ = false;
  bool dry_ = false;
  bool ended_ = false;
  bool just_reopened_ = false;
  ReaderEndState end_;
  uint32_t failure_ = 0;
  uint32_t reopens_ = 0;
  int64_t reopened_at_ = 0;
  int64_t stall_limit_us_;
  int64_t stall_since_us_ = 0; // when the thread last got data or began to want it
  bool seekable_;
  int64_t data_size_, duration_;
};

} // namespace zel
