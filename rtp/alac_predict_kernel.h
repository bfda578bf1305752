// The vector form of the ALAC encoder's adaptive predictor, written once over
// a small set of 8-lane 32-bit integer operations that each instruction set
// file supplies (struct Ops with a vector type V), and included by those files
// inside their anonymous namespace. Lane j holds weight j of the scalar form
// (rtp/alac_encoder.cc): the weight of x[i - order + j].
//
// The scalar form's weight update walks the weights from the oldest sample on
// and stops once the error left over is used up. What it subtracts per weight
// depends only on the samples and the error's sign, so here both possible
// running totals (for a positive and a negative error) are computed from the
// samples as prefix sums, off the loop's critical path, and one compare with
// |error| gives the weights that adapt. The prediction's sum is kept in 64
// bits as in the scalar form, so the out-of-range verdict is the same too.
//
// Lanes at or above the order multiply zero weights (the samples they read
// after the newest one are ignored) and never adapt.
// Nothing here may use a standard library template: each including file is
// compiled for its own instruction set, and a shared instantiation could end
// up running on a CPU without it.

constexpr int64_t kKernelSumLimit = int64_t{1} << 30;
// A weight moves one step a sample: while its start plus the samples stays
// within 16 bits it cannot wrap, and the scalar form's 16-bit storage needs
// no wrap here either.
constexpr int32_t kWeightMax = 32767;

template <class O> struct Lane {
  typename O::V w;    // the weights
  typename O::V dead; // lanes at or above the order: all bits but the sign set
  const int32_t *x;
  int32_t *e;
  uint32_t i;
  uint32_t n;
  uint32_t order;
  uint32_t shift;
  uint32_t up; // 32 - bits per sample: the residual wraps to the sample width
  int32_t bias; // added to |difference| before the shift when the error is negative
  int64_t round;
};

inline int32_t kernel_wrap(int32_t v, uint32_t up) {
  return static_cast<int32_t>(static_cast<uint32_t>(v) << up) >> up;
}

// Starts a lane: the samples up to the order get their first differences,
// exactly as the scalar form does; the vector loop takes over from there.
template <class O> void lane_start(Lane<O> &l, const zel::alac::PredictJob &job) {
  l.x = job.x;
  l.e = job.e;
  l.n = job.n;
  l.order = job.order;
  l.shift = job.shift;
  l.up = 32 - job.bps;
  l.bias = (1 << job.shift) - 1;
  l.round = int64_t{1} << (job.shift - 1);
  int32_t w[8] = {};
  int32_t dead[8] = {};
  for (uint32_t j = 0; j < 8; ++j) {
    if (j < job.order) {
      w[j] = job.coefs[job.order - 1 - j];
    } else {
      dead[j] = 0x7FFFFFFF;
    }
  }
  l.w = O::load(w);
  l.dead = O::load(dead);
  if (job.n == 0) {
    l.i = 0;
    return;
  }
  job.e[0] = job.x[0];
  uint32_t i = 1;
  for (; i <= job.order && i < job.n; ++i)
    job.e[i] = kernel_wrap(job.x[i] - job.x[i - 1], l.up);
  l.i = i;
}

// One sample. False when the prediction's sum leaves the safe range.
template <class O, bool kWrapWeights> inline bool lane_step(Lane<O> &l) {
  using V = typename O::V;
  const uint32_t i = l.i;
  const int32_t *h = l.x + i - l.order;
  const int32_t d = h[-1];
  const V diff = O::sub(O::load(h), O::set1(d)); // h[j] - d
  const int64_t sum = O::dot64(diff, l.w);
  if (sum > kKernelSumLimit || sum < -kKernelSumLimit) return false;
  const int32_t err = kernel_wrap(l.x[i] - d - static_cast<int32_t>((sum + l.round) >> l.shift), l.up);
  l.e[i] = err;
  // From the samples alone: the running totals that the update compares the
  // error with, for either sign of the error, and the direction of each step.
  const V mag = O::abs(diff);
  const V total_pos = O::or_(O::prefix_excl(O::mul_steps(O::sra(mag, l.shift))), l.dead);
  const V total_neg = O::or_(O::prefix_excl(O::mul_steps(O::sra(O::add(mag, O::set1(l.bias)), l.shift))), l.dead);
  const V dir = O::sign(diff);
  // From the error: all ones when it is negative.
  const V neg = O::set1(err >> 31);
  const V total = O::xor_(total_pos, O::and_(O::xor_(total_pos, total_neg), neg));
  const V active = O::cmpgt(O::set1(err < 0 ? -err : err), total);
  const V step = O::sub(O::xor_(dir, neg), neg); // dir times the error's sign
  V w = O::add(l.w, O::and_(step, active));
  if (kWrapWeights) w = O::wrap16(w);
  l.w = w;
  l.i = i + 1;
  return true;
}

// Runs one or two jobs; two run interleaved, sample by sample, so that one
// channel's dependency chain fills the other's waits.
template <class O, bool kWrapWeights> void run_lanes(const zel::alac::PredictJob *jobs, uint32_t count, bool *ok) {
  Lane<O> lanes[2];
  for (uint32_t c = 0; c < count; ++c) {
    lane_start(lanes[c], jobs[c]);
    ok[c] = true;
  }
  if (count == 2) {
    Lane<O> &a = lanes[0];
    Lane<O> &b = lanes[1];
    while (a.i < a.n && b.i < b.n) {
      if (!lane_step<O, kWrapWeights>(a)) {
        ok[0] = false;
        break;
      }
      if (!lane_step<O, kWrapWeights>(b)) {
        ok[1] = false;
        break;
      }
    }
  }
  for (uint32_t c = 0; c < count; ++c) {
    Lane<O> &l = lanes[c];
    while (ok[c] && l.i < l.n) {
      if (!lane_step<O, kWrapWeights>(l)) ok[c] = false;
    }
  }
}

template <class O> void run_jobs(const zel::alac::PredictJob *jobs, uint32_t count, bool *ok) {
  bool wrap = false;
  for (uint32_t c = 0; c < count; ++c) {
    int32_t peak = 0;
    for (uint32_t j = 0; j < jobs[c].order; ++j) {
      const int32_t m = jobs[c].coefs[j] < 0 ? -jobs[c].coefs[j] : jobs[c].coefs[j];
      peak = m > peak ? m : peak;
    }
    wrap = wrap || static_cast<int64_t>(peak) + jobs[c].n > kWeightMax;
  }
  if (wrap) {
    run_lanes<O, true>(jobs, count, ok);
  } else {
    run_lanes<O, false>(jobs, count, ok);
  }
}
