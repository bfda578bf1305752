// Apple Lossless encoder: one block of interleaved 16-bit PCM in, one ALAC
// frame out. This first version writes every frame escape-coded (the
// samples verbatim), which every ALAC decoder accepts.
#include "rtp/alac_encoder.h"

#include <cstring>
#include <new>

#include "runtime/memory.h"

namespace zel {

struct AlacEncoder::State {
  uint32_t channels = 0;
};

namespace {

constexpr uint32_t kElementSce = 0;
constexpr uint32_t kElementCpe = 1;
constexpr uint32_t kElementEnd = 7;

// MSB-first bit writer over a caller-sized buffer.
class BitWriter {
public:
  BitWriter(uint8_t *out, uint32_t capacity) : out_(out), capacity_(capacity) {}
  void put(uint32_t value, uint32_t bits) {
    for (uint32_t i = bits; i-- > 0;) {
      if (((value >> i) & 1u) != 0) out_[pos_ >> 3] |= static_cast<uint8_t>(0x80u >> (pos_ & 7));
      ++pos_;
    }
  }
  uint32_t bytes() const { return (pos_ + 7) / 8; }
  uint32_t capacity() const { return capacity_; }

private:
  uint8_t *out_;
  uint32_t capacity_;
  uint32_t pos_ = 0;
};

} // namespace

AlacEncoder::AlacEncoder() = default;
AlacEncoder::~AlacEncoder() {
  Finish();
}

void AlacEncoder::SetFrameSize(uint32_t frames) {
  frame_size_ = frames;
}
void AlacEncoder::SetFastMode(bool fast) {
  fast_mode_ = fast;
}

int32_t AlacEncoder::InitializeEncoder(const AudioFormatDescription &output) {
  if (output.channels_per_frame < 1 || output.channels_per_frame > 2 || frame_size_ == 0 ||
      frame_size_ > 65535)
    return -1;
  Finish();
  void *mem = zel_calloc(sizeof(State));
  if (mem == nullptr) return -1;
  state_ = new (mem) State();
  state_->channels = output.channels_per_frame;
  return 0;
}

int32_t AlacEncoder::Encode(const AudioFormatDescription &input, const AudioFormatDescription &output,
                            const uint8_t *in, uint8_t *out, int32_t *io_num_bytes) {
  (void)output;
  if (io_num_bytes == nullptr) return -1;
  const int32_t bytes_in = *io_num_bytes;
  *io_num_bytes = 0;
  if (state_ == nullptr || in == nullptr || out == nullptr || bytes_in < 0) return -1;
  const uint32_t channels = state_->channels;
  if (input.channels_per_frame != channels || input.bits_per_channel != 16) return -1;
  const uint32_t frames = static_cast<uint32_t>(bytes_in) / (2 * channels);
  if (frames == 0 || frames > frame_size_) return -1;

  std::memset(out, 0, MaxOutputBytes());
  BitWriter bw(out, MaxOutputBytes());
  bw.put(channels == 2 ? kElementCpe : kElementSce, 3);
  bw.put(0, 4 + 12);
  bw.put(frames != frame_size_ ? 1 : 0, 1);
  bw.put(0, 2);
  bw.put(1, 1);
  if (frames != frame_size_) bw.put(frames, 32);
  for (uint32_t i = 0; i < frames * channels; ++i)
    bw.put(static_cast<uint32_t>(in[2 * i]) | static_cast<uint32_t>(in[2 * i + 1]) << 8, 16);
  bw.put(kElementEnd, 3);
  uint32_t n = bw.bytes();
  if (n < kAlacMinFrameBytes) n = kAlacMinFrameBytes;
  *io_num_bytes = static_cast<int32_t>(n);
  return 0;
}

int32_t AlacEncoder::Finish() {
  if (state_ != nullptr) {
    state_->~State();
    zel_free(state_);
    state_ = nullptr;
  }
  return 0;
}

uint32_t AlacEncoder::MaxOutputBytes() const {
  const uint32_t channels = state_ != nullptr ? state_->channels : 2;
  const uint32_t bits = 3 + 4 + 12 + 4 + 32 + frame_size_ * channels * 16 + 3;
  const uint32_t bytes = (bits + 7) / 8;
  return bytes < kAlacMinFrameBytes ? kAlacMinFrameBytes : bytes;
}

} // namespace zel
