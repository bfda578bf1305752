// The ALAC predictor's vector form on AVX2: the eight weights in one register.
// Compiled with AVX2 enabled; run only where the CPU reports it.
#include "rtp/alac_predict.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace {

struct Ops {
  using V = __m256i;
  static V load(const int32_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
  static V set1(int32_t v) { return _mm256_set1_epi32(v); }
  static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V sub(V a, V b) { return _mm256_sub_epi32(a, b); }
  static V and_(V a, V b) { return _mm256_and_si256(a, b); }
  static V or_(V a, V b) { return _mm256_or_si256(a, b); }
  static V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
  static V abs(V a) { return _mm256_abs_epi32(a); }
  static V sign(V a) { return _mm256_sign_epi32(_mm256_set1_epi32(1), a); }
  static V sra(V a, uint32_t s) { return _mm256_sra_epi32(a, _mm_cvtsi32_si128(static_cast<int>(s))); }
  static V cmpgt(V a, V b) { return _mm256_cmpgt_epi32(a, b); }
  static V wrap16(V a) { return _mm256_srai_epi32(_mm256_slli_epi32(a, 16), 16); }
  // Lane j times j + 1.
  static V mul_steps(V a) { return _mm256_mullo_epi32(a, _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8)); }
  // Lane j: the sum of lanes 0 to j - 1.
  static V prefix_excl(V a) {
    V s = _mm256_add_epi32(a, _mm256_slli_si256(a, 4));
    s = _mm256_add_epi32(s, _mm256_slli_si256(s, 8));
    // The low half's total into every lane of the high half.
    const V low_total = _mm256_shuffle_epi32(_mm256_permute2x128_si256(s, s, 0x08), 0xFF);
    return _mm256_sub_epi32(_mm256_add_epi32(s, low_total), a);
  }
  // The sum of the lanes' products, exact in 64 bits.
  static int64_t dot64(V a, V b) {
    const V even = _mm256_mul_epi32(a, b);
    const V odd = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
    const V s4 = _mm256_add_epi64(even, odd);
    __m128i s2 = _mm_add_epi64(_mm256_castsi256_si128(s4), _mm256_extracti128_si256(s4, 1));
    s2 = _mm_add_epi64(s2, _mm_unpackhi_epi64(s2, s2));
    return _mm_cvtsi128_si64(s2);
  }
};

#include "rtp/alac_predict_kernel.h"

} // namespace

void zel::alac::predict_avx2(const PredictJob *jobs, uint32_t count, bool *ok) {
  run_jobs<Ops>(jobs, count, ok);
}

// Twelve lags side by side, three to a register in falling order (the lane
// that loads x[i - lag]); each lane adds its products in the order of i, as
// the scalar loop does.
void zel::alac::autocorrelate_avx2(const double *x, uint32_t n, uint32_t lags, double *r) {
  __m256d acc0 = _mm256_setzero_pd(); // lags 3, 2, 1, 0
  __m256d acc1 = _mm256_setzero_pd(); // lags 7 to 4
  __m256d acc2 = _mm256_setzero_pd(); // lags 11 to 8
  for (uint32_t i = 0; i < n; ++i) {
    const double *at = x + i;
    const __m256d v = _mm256_broadcast_sd(at);
    acc0 = _mm256_add_pd(acc0, _mm256_mul_pd(v, _mm256_loadu_pd(at - 3)));
    acc1 = _mm256_add_pd(acc1, _mm256_mul_pd(v, _mm256_loadu_pd(at - 7)));
    acc2 = _mm256_add_pd(acc2, _mm256_mul_pd(v, _mm256_loadu_pd(at - 11)));
  }
  double sums[12];
  _mm256_storeu_pd(sums, acc2);
  _mm256_storeu_pd(sums + 4, acc1);
  _mm256_storeu_pd(sums + 8, acc0);
  for (uint32_t lag = 0; lag <= lags; ++lag)
    r[lag] = sums[11 - lag];
}

#else

void zel::alac::autocorrelate_avx2(const double *, uint32_t, uint32_t, double *) {}

void zel::alac::predict_avx2(const PredictJob *, uint32_t count, bool *ok) {
  for (uint32_t c = 0; c < count; ++c)
    ok[c] = false;
}

#endif
