// The ALAC predictor's vector form on NEON (always present on aarch64): the
// eight weights in two registers.
#include "rtp/alac_predict.h"

#if defined(__aarch64__)
#include <arm_neon.h>

namespace {

// Supplies the 8-lane 32-bit operations the shared predictor kernel is written over, with lanes 0
// to 3 in one register and 4 to 7 in the other. The kernel header is included after this struct
// and inside the same anonymous namespace, so its templates run on these operations and
// predict_neon only hands its jobs to run_jobs. Builds for other architectures keep the entry
// point but mark the jobs as failed.
struct Ops {
  struct V {
    int32x4_t lo, hi;
  };
  static V load(const int32_t *p) { return {vld1q_s32(p), vld1q_s32(p + 4)}; }
  static V set1(int32_t v) { return {vdupq_n_s32(v), vdupq_n_s32(v)}; }
  static V add(V a, V b) { return {vaddq_s32(a.lo, b.lo), vaddq_s32(a.hi, b.hi)}; }
  static V sub(V a, V b) { return {vsubq_s32(a.lo, b.lo), vsubq_s32(a.hi, b.hi)}; }
  static V and_(V a, V b) { return {vandq_s32(a.lo, b.lo), vandq_s32(a.hi, b.hi)}; }
  static V or_(V a, V b) { return {vorrq_s32(a.lo, b.lo), vorrq_s32(a.hi, b.hi)}; }
  static V xor_(V a, V b) { return {veorq_s32(a.lo, b.lo), veorq_s32(a.hi, b.hi)}; }
  static V abs(V a) { return {vabsq_s32(a.lo), vabsq_s32(a.hi)}; }
  static int32x4_t sign4(int32x4_t a) {
    const int32x4_t zero = vdupq_n_s32(0);
    // (a < 0 ? -1 : 0) - (a > 0 ? -1 : 0)
    return vsubq_s32(vreinterpretq_s32_u32(vcltq_s32(a, zero)), vreinterpretq_s32_u32(vcgtq_s32(a, zero)));
  }
  static V sign(V a) { return {sign4(a.lo), sign4(a.hi)}; }
  static V sra(V a, uint32_t s) {
    // NEON has no right shift by a variable count: a negative count to the signed left shift moves
    // right and copies the sign bit in, as the scalar >> does.
    const int32x4_t c = vdupq_n_s32(-static_cast<int32_t>(s));
    return {vshlq_s32(a.lo, c), vshlq_s32(a.hi, c)};
  }
  static V cmpgt(V a, V b) {
    return {vreinterpretq_s32_u32(vcgtq_s32(a.lo, b.lo)), vreinterpretq_s32_u32(vcgtq_s32(a.hi, b.hi))};
  }
  // Drops the upper half and sign-extends the lower, as a cast to int16_t would: 32768 becomes
  // -32768.
  static V wrap16(V a) { return {vshrq_n_s32(vshlq_n_s32(a.lo, 16), 16), vshrq_n_s32(vshlq_n_s32(a.hi, 16), 16)}; }
  // Lane j times j + 1.
  static V mul_steps(V a) {
    static const int32_t kLo[4] = {1, 2, 3, 4};
    static const int32_t kHi[4] = {5, 6, 7, 8};
    return {vmulq_s32(a.lo, vld1q_s32(kLo)), vmulq_s32(a.hi, vld1q_s32(kHi))};
  }
  // Running sum by doubling: {1, 2, 3, 4} plus itself moved up one lane gives {1, 3, 5, 7}, and
  // adding that moved up two lanes gives {1, 3, 6, 10}.
  static int32x4_t prefix4(int32x4_t a) {
    const int32x4_t zero = vdupq_n_s32(0);
    a = vaddq_s32(a, vextq_s32(zero, a, 3));
    return vaddq_s32(a, vextq_s32(zero, a, 2));
  }
  // Lane j: the sum of lanes 0 to j - 1.
  static V prefix_excl(V a) {
    const int32x4_t lo = prefix4(a.lo);
    // The low half's total, in its lane 3, goes into the high lanes so that the sum carries on
    // across the two registers.
    const int32x4_t hi = vaddq_s32(prefix4(a.hi), vdupq_laneq_s32(lo, 3));
    return {vsubq_s32(lo, a.lo), vsubq_s32(hi, a.hi)};
  }
  // The sum of the lanes' products, exact in 64 bits.
  static int64_t dot64(V a, V b) {
    // Widening multiplies keep the full products; in 32 bits a sum could wrap and slip past the
    // kernel's range check.
    int64x2_t s = vmull_s32(vget_low_s32(a.lo), vget_low_s32(b.lo));
    s = vmlal_high_s32(s, a.lo, b.lo);
    s = vmlal_s32(s, vget_low_s32(a.hi), vget_low_s32(b.hi));
    s = vmlal_high_s32(s, a.hi, b.hi);
    return vaddvq_s64(s);
  }
};

#include "rtp/alac_predict_kernel.h"

} // namespace

void zel::alac::predict_neon(const PredictJob *jobs, uint32_t count, bool *ok) {
  run_jobs<Ops>(jobs, count, ok);
}

#else

void zel::alac::predict_neon(const PredictJob *, uint32_t count, bool *ok) {
  // resolve_path turns kNeon into the scalar form on such a build, so predict does not come here.
  for (uint32_t c = 0; c < count; ++c)
    ok[c] = false;
}

#endif
