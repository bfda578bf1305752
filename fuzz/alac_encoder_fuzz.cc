// Differential fuzzing of the ALAC encoder's predictor forms: any samples,
// coefficients, order and shift must give every vector form exactly the scalar
// form's verdict and residuals, and any PCM block must encode to the same
// bytes on every form, within MaxOutputBytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtp/alac_encoder.h"
#include "rtp/alac_predict.h"

namespace {

using zel::alac::Path;

constexpr Path kVectorPaths[] = {Path::kSse41, Path::kAvx2, Path::kNeon};

// The predictor alone, on a job made from the input: the first bytes choose
// order, shift, bit depth and coefficients, the rest are the samples.
void predictor_forms(const uint8_t *data, size_t size) {
  if (size < 20) return;
  const uint32_t order = 1 + data[0] % 8;
  const uint32_t shift = 1 + data[1] % 12;
  const uint32_t bps = 16 + (data[2] & 1);
  int16_t coefs[8];
  std::memcpy(coefs, data + 3, sizeof coefs);
  data += 19;
  size -= 19;
  const uint32_t n = static_cast<uint32_t>(size / 2);
  std::vector<int32_t> x(n + zel::alac::kPredictReadPad);
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t v = static_cast<int16_t>(data[2 * i] | data[2 * i + 1] << 8);
    x[i] = bps == 17 ? v * 2 + (data[2 * i] & 1) : v;
  }
  std::vector<int32_t> want(n), got(n);
  zel::alac::PredictJob job{x.data(), n, bps, order, shift, coefs, want.data()};
  bool want_ok = false;
  zel::alac::predict(Path::kScalar, &job, 1, &want_ok);
  for (Path path : kVectorPaths) {
    if (!zel::alac::path_supported(path)) continue;
    zel::alac::PredictJob jobs[2] = {job, job};
    std::vector<int32_t> second(n);
    jobs[0].e = got.data();
    jobs[1].e = second.data();
    jobs[1].n = n / 2; // side by side with a shorter run
    bool ok[2] = {false, false};
    zel::alac::predict(path, jobs, 2, ok);
    if (ok[0] != want_ok) abort();
    if (want_ok && got != want) abort();
  }
}

zel::AudioFormatDescription pcm_description(uint32_t channels) {
  return {44100.0, zel::kFormatLinearPcm, 12, 2 * channels, 1, 2 * channels, channels, 16, 0};
}

// The whole encoder, the first byte choosing channels, frame size and mode.
void encoder_forms(const uint8_t *data, size_t size) {
  if (size < 2) return;
  const uint32_t channels = 1 + (data[0] & 1);
  const uint32_t frame_size = (data[0] & 2) ? 4096 : 352;
  const bool fast = (data[0] & 4) != 0;
  ++data;
  --size;
  const uint32_t frames = static_cast<uint32_t>(std::min<size_t>(size / (2 * channels), frame_size));
  if (frames == 0) return;
  const zel::AudioFormatDescription out_desc{44100.0, zel::kFormatAppleLossless, 1, 0, frame_size, 0, channels, 0, 0};
  std::vector<uint8_t> want;
  for (Path path : {Path::kScalar, Path::kSse41, Path::kAvx2, Path::kNeon}) {
    if (!zel::alac::path_supported(path)) continue;
    zel::AlacEncoder enc;
    enc.SetFrameSize(frame_size);
    enc.SetFastMode(fast);
    enc.SetPredictorPath(path);
    if (enc.InitializeEncoder(out_desc) != 0) abort();
    std::vector<uint8_t> out(enc.MaxOutputBytes());
    int32_t bytes = static_cast<int32_t>(frames * 2 * channels);
    if (enc.Encode(pcm_description(channels), out_desc, data, out.data(), &bytes) != 0) abort();
    if (bytes <= 0 || static_cast<uint32_t>(bytes) > out.size()) abort();
    out.resize(static_cast<size_t>(bytes));
    if (path == Path::kScalar) {
      want = out;
    } else if (out != want) {
      abort();
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 0x80) {
    predictor_forms(data + 1, size - 1);
  } else {
    encoder_forms(data, size);
  }
  return 0;
}
