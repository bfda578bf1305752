// The ALAC predictor's vector form on SSE4.1: the eight weights in two
// registers. Compiled with SSE4.1 enabled; run only where the CPU reports it.
#include "rtp/alac_predict.h"

#if defined(__x86_64__)
#include <smmintrin.h>

namespace {

// Supplies the same 8-lane operations to the shared predictor kernel from pairs of 128-bit
// registers, lower lanes in lo. The kernel header included below builds its templates on this
// struct, and predict_sse41 passes its jobs straight to run_jobs. On builds for other
// architectures the entry point remains and marks the jobs as failed.
struct Ops {
  struct V {
    __m128i lo, hi;
  };
  static V load(const int32_t *p) {
    return {_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)),
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 4))};
  }
  static V set1(int32_t v) { return {_mm_set1_epi32(v), _mm_set1_epi32(v)}; }
  static V add(V a, V b) { return {_mm_add_epi32(a.lo, b.lo), _mm_add_epi32(a.hi, b.hi)}; }
  static V sub(V a, V b) { return {_mm_sub_epi32(a.lo, b.lo), _mm_sub_epi32(a.hi, b.hi)}; }
  static V and_(V a, V b) { return {_mm_and_si128(a.lo, b.lo), _mm_and_si128(a.hi, b.hi)}; }
  static V or_(V a, V b) { return {_mm_or_si128(a.lo, b.lo), _mm_or_si128(a.hi, b.hi)}; }
  static V xor_(V a, V b) { return {_mm_xor_si128(a.lo, b.lo), _mm_xor_si128(a.hi, b.hi)}; }
  static V abs(V a) { return {_mm_abs_epi32(a.lo), _mm_abs_epi32(a.hi)}; }
  // The sign instruction negates, keeps or zeroes the 1 according to the lane of a, so -5, 0 and 7
  // give -1, 0 and 1.
  static V sign(V a) {
    const __m128i one = _mm_set1_epi32(1);
    return {_mm_sign_epi32(one, a.lo), _mm_sign_epi32(one, a.hi)};
  }
  static V sra(V a, uint32_t s) {
    const __m128i c = _mm_cvtsi32_si128(static_cast<int>(s));
    return {_mm_sra_epi32(a.lo, c), _mm_sra_epi32(a.hi, c)};
  }
  static V cmpgt(V a, V b) { return {_mm_cmpgt_epi32(a.lo, b.lo), _mm_cmpgt_epi32(a.hi, b.hi)}; }
  static V wrap16(V a) {
    return {_mm_srai_epi32(_mm_slli_epi32(a.lo, 16), 16), _mm_srai_epi32(_mm_slli_epi32(a.hi, 16), 16)};
  }
  // Lane j times j + 1.
  static V mul_steps(V a) {
    return {_mm_mullo_epi32(a.lo, _mm_setr_epi32(1, 2, 3, 4)), _mm_mullo_epi32(a.hi, _mm_setr_epi32(5, 6, 7, 8))};
  }
  // The shifts count bytes, so 4 is one lane and 8 is two: {1, 2, 3, 4} becomes {1, 3, 5, 7} and
  // then {1, 3, 6, 10}.
  static __m128i prefix4(__m128i a) {
    a = _mm_add_epi32(a, _mm_slli_si128(a, 4));
    return _mm_add_epi32(a, _mm_slli_si128(a, 8));
  }
  // Lane j: the sum of lanes 0 to j - 1.
  static V prefix_excl(V a) {
    const __m128i lo = prefix4(a.lo);
    // 0xFF copies lane 3, the low half's total, into all four lanes.
    const __m128i hi = _mm_add_epi32(prefix4(a.hi), _mm_shuffle_epi32(lo, 0xFF));
    // Taking each lane's own value off leaves the sum of the lanes before it, so lane 0 gets 0 and
    // the oldest weight adapts on any nonzero error.
    return {_mm_sub_epi32(lo, a.lo), _mm_sub_epi32(hi, a.hi)};
  }
  // The signed multiply reads only lanes 0 and 2, so the second one shifts lanes 1 and 3 down into
  // their place. The zeros the shift brings in above them are ignored.
  static __m128i dot2(__m128i a, __m128i b) {
    return _mm_add_epi64(_mm_mul_epi32(a, b), _mm_mul_epi32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32)));
  }
  // The sum of the lanes' products, exact in 64 bits.
  static int64_t dot64(V a, V b) {
    __m128i s = _mm_add_epi64(dot2(a.lo, b.lo), dot2(a.hi, b.hi));
    s = _mm_add_epi64(s, _mm_unpackhi_epi64(s, s));
    return _mm_cvtsi128_si64(s);
  }
};

#include "rtp/alac_predict_kernel.h"

} // namespace

void zel::alac::predict_sse41(const PredictJob *jobs, uint32_t count, bool *ok) {
  run_jobs<Ops>(jobs, count, ok);
}

#else

void zel::alac::predict_sse41(const PredictJob *, uint32_t count, bool *ok) {
  // resolve_path replaces kSse41 with the scalar form on such a build, so predict does not reach
  // this.
  for (uint32_t c = 0; c < count; ++c)
    ok[c] = false;
}

#endif
