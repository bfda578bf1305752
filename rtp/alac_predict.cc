// The ALAC encoder's adaptive predictor: the plain form, and the choice of
// the vector form for this CPU.
#include "rtp/alac_predict.h"

#include <cstdlib>
#include <utility>

namespace zel::alac {

namespace {

// Predictor sums are kept well inside 32 bits so that every decoder, whatever
// its integer arithmetic, computes the same prediction.
constexpr int64_t kSumLimit = int64_t{1} << 30;

int32_t sign_of(int32_t v) {
  return (v > 0) - (v < 0);
}

// Runs the format's adaptive predictor over x and stores the residuals in e.
// The prediction is the sample order+1 back plus the weighted differences of
// the `order` newer samples to it; after each sample the weights move one step
// in the direction that shrinks the error (a sign-sign adaptation), exactly as
// decoders do. Returns false when a sum leaves the safe range.
template <uint32_t kOrder>
bool predict_order(const int32_t *x, uint32_t n, uint32_t bps, const PredictJob &p, int32_t *e) {
  const uint32_t up = 32 - bps;
  auto wrap = [up](int32_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v) << up) >> up; };
  int16_t w[kOrder]; // w[j] weighs x[i - kOrder + j]; w[kOrder - 1] the newest sample
  for (uint32_t j = 0; j < kOrder; ++j)
    w[j] = p.coefs[kOrder - 1 - j];
  e[0] = x[0];
  uint32_t i = 1;
  for (; i <= kOrder && i < n; ++i)
    e[i] = wrap(x[i] - x[i - 1]);
  const int64_t round = int64_t{1} << (p.shift - 1);
  const uint32_t shift = p.shift;
  for (; i < n; ++i) {
    const int32_t *h = x + i - kOrder;
    const int32_t d = h[-1];
    int64_t sum = 0;
    for (uint32_t j = 0; j < kOrder; ++j)
      sum += static_cast<int64_t>(h[j] - d) * w[j];
    if (sum > kSumLimit || sum < -kSumLimit) return false;
    const int32_t err = wrap(x[i] - d - static_cast<int32_t>((sum + round) >> shift));
    e[i] = err;
    // The weights adapt from the oldest sample on while the error left over
    // keeps its sign. What is left only shrinks, so the adapting weights are a
    // prefix and a mask replaces the early exit.
    const int32_t err_sign = sign_of(err);
    int32_t left = err * err_sign;
    const int32_t bias = err_sign < 0 ? (1 << shift) - 1 : 0;
#pragma GCC unroll 16
    for (uint32_t j = 0; j < kOrder; ++j) {
      const int32_t diff = d - h[j];
      const int32_t active = -static_cast<int32_t>(left > 0);
      w[j] = static_cast<int16_t>(w[j] - ((sign_of(diff) * err_sign) & active));
      left -= ((std::abs(diff) + bias) >> shift) * static_cast<int32_t>(j + 1);
    }
  }
  return true;
}

template <uint32_t... kOrders>
bool predict_dispatch(const PredictJob &job, std::integer_sequence<uint32_t, kOrders...>) {
  using Fn = bool (*)(const int32_t *, uint32_t, uint32_t, const PredictJob &, int32_t *);
  static constexpr Fn kTable[] = {&predict_order<kOrders + 1>...};
  return kTable[job.order - 1](job.x, job.n, job.bps, job, job.e);
}


bool predict_scalar(const PredictJob &job) {
  if (job.n == 0) return true;
  return predict_dispatch(job, std::make_integer_sequence<uint32_t, kMaxPredictOrder>{});
}

void predict_vector(Path path, const PredictJob *jobs, uint32_t count, bool *ok) {
  switch (path) {
  case Path::kAvx2: return predict_avx2(jobs, count, ok);
  case Path::kSse41: return predict_sse41(jobs, count, ok);
  case Path::kNeon: return predict_neon(jobs, count, ok);
  default:
    for (uint32_t c = 0; c < count; ++c)
      ok[c] = predict_scalar(jobs[c]);
  }
}

} // namespace

bool path_supported(Path path) {
  switch (path) {
  case Path::kScalar:
  case Path::kAuto: return true;
#if defined(__x86_64__)
  case Path::kSse41: return __builtin_cpu_supports("sse4.1");
  case Path::kAvx2: return __builtin_cpu_supports("avx2");
#elif defined(__aarch64__)
  case Path::kNeon: return true;
#endif
  default: return false;
  }
}

Path resolve_path(Path path) {
  if (path != Path::kAuto) return path_supported(path) ? path : Path::kScalar;
  constexpr Path kFastestFirst[] = {Path::kAvx2, Path::kNeon, Path::kSse41};
  for (Path best : kFastestFirst) {
    if (path_supported(best)) return best;
  }
  return Path::kScalar;
}

void predict(Path path, const PredictJob *jobs, uint32_t count, bool *ok) {
  predict_vector(resolve_path(path), jobs, count, ok);
}

bool autocorrelate(Path path, const double *x, uint32_t n, uint32_t lags, double *r) {
  if (resolve_path(path) != Path::kAvx2 || lags > kMaxAutocorrelationLag) return false;
  autocorrelate_avx2(x, n, lags, r);
  return true;
}

} // namespace zel::alac
