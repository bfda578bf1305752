// Read-ahead for network sources: the reading thread, the PCM buffer it
// fills and the reopen of a broken connection at the position reached.
#include "audio/read_ahead.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>

#include <strings.h>

#include "runtime/log.h"
#include "runtime/thread.h"
#include "zelcast/zelcast.h"

namespace zel {
namespace {

// Bytes the thread decodes per read of the source: a few packets' worth,
// so the buffer's lock is taken rarely and the engine's reads stay short.
constexpr int64_t kChunkBytes = 16384;
constexpr int64_t kMaxResumeBytes = kPcmBytesPerSecond;

int64_t ms_to_bytes(int64_t ms) noexcept {
  return ms * kPcmBytesPerSecond / 1000 / kPcmBytesPerFrame * kPcmBytesPerFrame;
}

} // namespace

bool is_network_source(const char *path) noexcept {
  if (!path) return false;
  const char *scheme_end = std::strstr(path, "://");
  if (!scheme_end || scheme_end == path) return false;
  for (const char *p = path; p < scheme_end; ++p)
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '+' ||
          *p == '-' || *p == '.'))
      return false;
  return !(scheme_end - path == 4 && strncasecmp(path, "file", 4) == 0);
}

ReadAhead::ReadAhead(AudioReader_ *reader, const char *url, const ReadAheadConfig &config)
    : reader_(reader), url_(url ? url : ""),
      ahead_bytes_(ms_to_bytes(std::clamp(config.buffer_ms, kMinReadAheadMs, kMaxReadAheadMs))),
      stall_limit_us_(std::clamp(config.stall_limit_ms, kMinStallLimitMs, kMaxStallLimitMs) * 1000),
      seekable_(audio_reader_seekable(reader)), data_size_(std::max<int64_t>(0, reader->GetDataSize(reader))),
      duration_(reader->GetDuration(reader)) {
  resume_bytes_ = std::min(ahead_bytes_ / 2, kMaxResumeBytes);
  ring_.resize(static_cast<size_t>(ahead_bytes_ + ms_to_bytes(kReadAheadHistoryMs)));
  base_ = read_ = write_ = reader->GetDataPosition(reader);
  reader_->abort_flag = &abort_;
}

ReadAhead *ReadAhead::start(AudioReader_ *reader, const char *url, const ReadAheadConfig &config) noexcept {
  if (!reader) return nullptr;
  ReadAhead *a = nullptr;
  try {
    a = new ReadAhead(reader, url, config);
    a->stall_since_us_ = static_cast<int64_t>(monotonic_us());
    a->thread_ = std::thread([a] { a->run(); });
  } catch (...) {
    if (a) {
      a->reader_ = nullptr;
      delete a;
    }
    audio_reader_delete(reader);
    return nullptr;
  }
  return a;
}

void ReadAhead::prefill(int64_t ms) noexcept {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(0, ms)),
               [this] { return write_ - read_ >= resume_bytes_ || ended_ || failure_ != 0; });
}

void ReadAhead::abort() noexcept {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    std::atomic_ref<uint8_t>(abort_).store(1, std::memory_order_release);
  }
  cv_.notify_all();
}

ReadAhead::~ReadAhead() {
  abort();
  if (thread_.joinable()) thread_.join();
  audio_reader_delete(reader_);
}

int64_t ReadAhead::read(void *out, int64_t length, AheadState &state) noexcept {
  length -= length % kPcmBytesPerFrame;
  std::unique_lock lock(mutex_);
  const int64_t avail = write_ - read_;
  const bool over = ended_ || failure_ != 0;
  if (dry_) {
    if (avail < resume_bytes_ && !over) {
      state = AheadState::kDry;
      return 0;
    }
    dry_ = false;
  }
  const int64_t n = std::min(avail, length);
  const auto size = static_cast<int64_t>(ring_.size());
  auto *dst = static_cast<uint8_t *>(out);
  for (int64_t done = 0; done < n;) {
    const int64_t at = (read_ + done) % size;
    const int64_t piece = std::min(n - done, size - at);
    std::memcpy(dst + done, ring_.data() + at, static_cast<size_t>(piece));
    done += piece;
  }
  read_ += n;
  if (n == length) {
    state = AheadState::kData;
  } else if (ended_) {
    state = AheadState::kEnded;
  } else if (failure_ != 0) {
    state = AheadState::kFailed;
  } else {
    dry_ = true;
    state = AheadState::kDry;
  }
  lock.unlock();
  cv_.notify_all();
  return n;
}

int64_t ReadAhead::position() noexcept {
  std::lock_guard lock(mutex_);
  return read_;
}

bool ReadAhead::seek(int64_t position) noexcept {
  position -= position % kPcmBytesPerFrame;
  if (position < 0) return false;
  {
    std::lock_guard lock(mutex_);
    if (position >= base_ && position <= write_ && !seek_pending_) {
      read_ = position;
      return true;
    }
    if (!seekable_) return false;
    base_ = read_ = write_ = position;
    ++generation_;
    seek_pending_ = true;
    ended_ = dry_ = false;
    failure_ = 0;
    end_ = {};
  }
  cv_.notify_all();
  return true;
}

ReaderEndState ReadAhead::end_state() noexcept {
  std::lock_guard lock(mutex_);
  ReaderEndState st;
  if (read_ < write_ || (!ended_ && failure_ == 0)) return st;
  st = end_;
  st.position_frames = read_ / kPcmBytesPerFrame;
  if (failure_ != 0) st.end = ReaderEnd::kError;
  if (st.announced_frames == 0) st.announced_frames = data_size_ / kPcmBytesPerFrame;
  return st;
}

uint32_t ReadAhead::failure() noexcept {
  std::lock_guard lock(mutex_);
  return failure_;
}

uint32_t ReadAhead::take_reopens(int64_t *at) noexcept {
  std::lock_guard lock(mutex_);
  if (at) *at = reopened_at_;
  const uint32_t n = reopens_;
  reopens_ = 0;
  return n;
}

int64_t ReadAhead::buffered() noexcept {
  std::lock_guard lock(mutex_);
  return write_ - read_;
}

// Under the lock: the thread has room for another chunk and a source to read.
bool ReadAhead::wants_data() const {
  return !ended_ && failure_ == 0 && write_ - read_ + kChunkBytes <= ahead_bytes_;
}

// Under the lock: appends PCM at write_, dropping the oldest history when
// the ring is full (never what read_ has yet to deliver).
void ReadAhead::append(const uint8_t *bytes, int64_t n) {
  const auto size = static_cast<int64_t>(ring_.size());
  for (int64_t done = 0; done < n;) {
    const int64_t at = (write_ + done) % size;
    const int64_t piece = std::min(n - done, size - at);
    std::memcpy(ring_.data() + at, bytes + done, static_cast<size_t>(piece));
    done += piece;
  }
  write_ += n;
  base_ = std::max(base_, write_ - size);
}

void ReadAhead::run() {
  std::vector<uint8_t> chunk(static_cast<size_t>(kChunkBytes));
  std::unique_lock lock(mutex_);
  bool waited = false;
  while (!stop_) {
    if (seek_pending_) {
      do_seek(lock);
      continue;
    }
    if (!wants_data()) {
      cv_.wait(lock);
      waited = true;
      continue;
    }
    // A full buffer is no stall: the clock starts when room comes.
    if (waited) stall_since_us_ = static_cast<int64_t>(monotonic_us());
    waited = false;
    const uint64_t generation = generation_;
    lock.unlock();
    const int64_t n = reader_->ReadData(reader_, chunk.data(), kChunkBytes);
    const ReaderEndState st = n > 0 ? ReaderEndState{} : audio_reader_end_state(reader_);
    lock.lock();
    if (generation != generation_ || stop_) continue; // a seek came: these bytes were for the old place
    if (n > 0) {
      append(chunk.data(), n - n % kPcmBytesPerFrame);
      stall_since_us_ = static_cast<int64_t>(monotonic_us());
      just_reopened_ = false;
      cv_.notify_all();
      continue;
    }
    // The end of the input is the source's end when it came cleanly, or
    // when a fresh connection at this very position has nothing more (the
    // file is shorter than it said): a broken connection is opened again.
    if (st.end == ReaderEnd::kClean || (just_reopened_ && st.end == ReaderEnd::kEarly)) {
      ended_ = true;
      end_ = st;
      cv_.notify_all();
      continue;
    }
    reopen(lock);
  }
}

// Under the lock: the seek the engine asked for, on the thread's reader.
void ReadAhead::do_seek(std::unique_lock<std::mutex> &lock) {
  seek_pending_ = false;
  const uint64_t generation = generation_;
  const int64_t target = write_;
  lock.unlock();
  const bool ok = reader_->SetDataPosition(reader_, target) == ZEL_READER_OK;
  lock.lock();
  stall_since_us_ = static_cast<int64_t>(monotonic_us());
  if (generation != generation_ || ok) return;
  reopen(lock);
}

// Under the lock: opens the source again at write_ until it works, the
// stall limit passes (the source fails) or a seek or the end comes first.
void ReadAhead::reopen(std::unique_lock<std::mutex> &lock) {
  const uint64_t generation = generation_;
  const int64_t position = write_;
  int64_t wait_ms = kReopenFirstWaitMs;
  ZEL_LOGI("network source: connection lost at %lld ms, opening it again",
           static_cast<long long>(position * 1000 / kPcmBytesPerSecond));
  for (;;) {
    if (stop_ || generation != generation_) return;
    if (!seekable_) {
      failure_ = ZELCAST_ERR_SOURCE_LOST;
      ZEL_LOGW("network source: lost, and it cannot be sought back to where it was");
      cv_.notify_all();
      return;
    }
    if (static_cast<int64_t>(monotonic_us()) - stall_since_us_ >= stall_limit_us_) {
      failure_ = ZELCAST_ERR_SOURCE_STALLED;
      ZEL_LOGW("network source: nothing for %lld ms, giving up",
               static_cast<long long>(stall_limit_us_ / 1000));
      cv_.notify_all();
      return;
    }
    cv_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                 [&] { return stop_ || generation != generation_; });
    if (stop_ || generation != generation_) return;
    wait_ms = std::min(wait_ms * 2, kReopenMostWaitMs);
    lock.unlock();
    AudioReader_ *fresh = open_at(position);
    lock.lock();
    if (!fresh) continue;
    if (generation != generation_ || stop_) {
      lock.unlock();
      audio_reader_delete(fresh);
      lock.lock();
      return;
    }
    AudioReader_ *old = reader_;
    reader_ = fresh;
    ++reopens_;
    reopened_at_ = position;
    just_reopened_ = true;
    lock.unlock();
    audio_reader_delete(old);
    lock.lock();
    return;
  }
}

// A new reader of the URL at `position` (bytes), or null.
AudioReader_ *ReadAhead::open_at(int64_t position) noexcept {
  AudioReader_ *r = audio_reader_new();
  if (!r) return nullptr;
  r->abort_flag = &abort_;
  if (r->Initialize(r, url_.c_str()) != ZEL_READER_OK || r->Validate(r) != ZEL_READER_OK ||
      r->SetDataPosition(r, position) != ZEL_READER_OK) {
    audio_reader_delete(r);
    return nullptr;
  }
  return r;
}

} // namespace zel
