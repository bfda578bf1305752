// Apple Lossless (ALAC) encoder: turns one block of interleaved 16-bit PCM
// into one ALAC frame (a channel-pair or mono element followed by the end
// tag), compressed with inter-channel decorrelation, linear prediction and
// adaptive Golomb-Rice coding, or escape-coded when that is smaller.
//
// The audio sender creates one instance, configures it once and then calls
// Encode for every packet:
//   AlacEncoder enc;             // frame size 4,096
//   enc.SetFrameSize(352);
//   enc.SetFastMode(false);
//   enc.InitializeEncoder(output_description);
//   enc.Encode(input_description, output_description, pcm, out, &bytes);
//   enc.Finish();
// Pure bytes in, bytes out: no threads, no sockets, no allocation per frame.
#pragma once

#include <cstdint>
#include <vector>

#include "rtp/alac_predict.h"

namespace zel {

// Audio format description handed to the encoder, fields in the order the
// format defines them.
struct AudioFormatDescription {
  double sample_rate;
  uint32_t format_id;
  uint32_t format_flags;
  uint32_t bytes_per_packet;
  uint32_t frames_per_packet;
  uint32_t bytes_per_frame;
  uint32_t channels_per_frame;
  uint32_t bits_per_channel;
  uint32_t reserved;
};

inline constexpr uint32_t kFormatLinearPcm = 0x6C70636D; // 'lpcm'
inline constexpr uint32_t kFormatAppleLossless = 0x616C6163; // 'alac'

// The adaptive-coding parameters announced to the receiver (history
// multiplier, initial history, Rice parameter limit) and the maximum run.
inline constexpr uint32_t kAlacHistoryMult = 40;
inline constexpr uint32_t kAlacInitialHistory = 10;
inline constexpr uint32_t kAlacRiceLimit = 14;
inline constexpr uint32_t kAlacMaxRun = 255;
inline constexpr uint32_t kAlacDefaultFrameSize = 4096;

// A frame that compresses below this many bytes is padded with zero bytes
// after its end tag: receivers drop shorter audio payloads.
inline constexpr uint32_t kAlacMinFrameBytes = 16;

class AlacEncoder {
public:
  AlacEncoder();
  ~AlacEncoder();
  AlacEncoder(const AlacEncoder &) = delete;
  AlacEncoder &operator=(const AlacEncoder &) = delete;

  // Frames per full frame (default 4,096). Call before InitializeEncoder.
  void SetFrameSize(uint32_t frames);
  // Fast mode trades compression for speed (fewer predictor searches).
  void SetFastMode(bool fast);
  // The form of the predictor loop: by default the fastest this CPU runs.
  // Every form gives the same bytes; tests and benchmarks compare them. A form
  // the CPU cannot run falls back to the scalar one. Call before
  // InitializeEncoder.
  void SetPredictorPath(alac::Path path);
  // Prepares the encoder for the output description (bit depth 16, 1 or 2
  // channels). Returns 0, or -1 for a description it cannot encode.
  int32_t InitializeEncoder(const AudioFormatDescription &output);
  // Encodes *io_num_bytes bytes of interleaved little-endian PCM described by
  // `input` (at most the frame size in frames) into one ALAC frame at `out`,
  // which must hold at least MaxOutputBytes(). On return *io_num_bytes is the
  // frame's length in bytes. Returns 0, or -1 when not initialised or when
  // the arguments are unusable (then *io_num_bytes is 0).
  int32_t Encode(const AudioFormatDescription &input, const AudioFormatDescription &output,
                 const uint8_t *in, uint8_t *out, int32_t *io_num_bytes);
  // Releases the encoder's working buffers; Encode fails afterwards.
  int32_t Finish();

  // Upper bound on the bytes one frame of the configured size can take.
  uint32_t MaxOutputBytes() const;
  uint32_t frame_size() const { return frame_size_; }

private:
  struct State;
  uint32_t frame_size_ = kAlacDefaultFrameSize;
  bool fast_mode_ = false;
  alac::Path path_ = alac::Path::kAuto;
  State *state_ = nullptr;
};

} // namespace zel
