// The ALAC encoder's adaptive predictor, the hottest loop of the encoder, in
// vector forms beside the plain one. Every form computes exactly the same
// residuals and the same out-of-range verdicts as the scalar predictor in
// rtp/alac_encoder.cc, so the encoder's output bytes do not depend on the
// form in use. Internal to the encoder.
#pragma once

#include <cstdint>

namespace zel::alac {

// Highest predictor order any form runs.
inline constexpr uint32_t kMaxPredictOrder = 8;
// Samples the vector forms may read beyond the end of a channel (multiplied
// by zero weights): the encoder's channel buffers leave this much room.
inline constexpr uint32_t kPredictReadPad = kMaxPredictOrder;

// Implementations of the predictor. kAuto picks the best the CPU runs.
enum class Path : uint8_t { kScalar, kSse41, kAvx2, kNeon, kAuto };

// One channel's run of the predictor: the samples (bps bits each, bps 16 or
// 17), their count, the frame's coefficients (coefs[0] weighs the newest
// sample; order 1 to 8) and shift (1 to 12), and where the residuals go.
struct PredictJob {
  const int32_t *x;
  uint32_t n;
  uint32_t bps;
  uint32_t order;
  uint32_t shift;
  const int16_t *coefs;
  int32_t *e;
};

// True when this build and this CPU can run `path` (kScalar and kAuto always).
bool path_supported(Path path);
// The path that runs for `path` on this CPU: kAuto becomes the fastest
// supported form, an unsupported one the scalar form.
Path resolve_path(Path path);

// Runs the predictor for each of the `count` jobs (one or two; on a vector
// path two run side by side, which hides the loop's latency) and sets ok[j]:
// whether job j's sums stayed in range, which every form decides alike (its
// residuals are unusable otherwise). A job's order is 1 to 8, its x readable
// kPredictReadPad samples past n, its e holds n residuals.
void predict(Path path, const PredictJob *jobs, uint32_t count, bool *ok);

// The autocorrelation of the encoder's windowed block at lags 0 to `lags`
// (at most kMaxAutocorrelationLag), r[lag] = sum of x[i] * x[i - lag] over
// i < n, added up in the order of i with a multiply and an add per term (no
// fused multiply-add), so that every form gives the scalar form's doubles.
// x has kAutocorrelationLead readable entries in front (zero: the block's
// start).
inline constexpr uint32_t kMaxAutocorrelationLag = 11;
inline constexpr uint32_t kAutocorrelationLead = kMaxAutocorrelationLag + 1;
// False when `path` has no vector form of it (the caller's own loop runs).
bool autocorrelate(Path path, const double *x, uint32_t n, uint32_t lags, double *r);
void autocorrelate_avx2(const double *x, uint32_t n, uint32_t lags, double *r);

// The per-instruction-set entry points behind predict, for supported paths.
void predict_sse41(const PredictJob *jobs, uint32_t count, bool *ok);
void predict_avx2(const PredictJob *jobs, uint32_t count, bool *ok);
void predict_neon(const PredictJob *jobs, uint32_t count, bool *ok);

} // namespace zel::alac
