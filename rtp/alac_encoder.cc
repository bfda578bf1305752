// Apple Lossless encoder: one block of interleaved 16-bit PCM in, one ALAC
// frame out. A stereo block is decorrelated into two channels, each channel
// is run through the format's adaptive linear predictor with coefficients
// fitted to the block, and the residuals are written with the format's
// adaptive Golomb-Rice code; the block is stored verbatim (escape-coded)
// whenever that is smaller.
#include "rtp/alac_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "rtp/alac_predict.h"
#include "runtime/memory.h"

namespace zel {

namespace {

constexpr uint32_t kElementSce = 0;
constexpr uint32_t kElementCpe = 1;
constexpr uint32_t kElementEnd = 7;
constexpr uint32_t kFormatFlag16Bit = 1;
constexpr uint32_t kMaxFrameSize = 65535;

// Predictor orders. The format allows up to 30, but with the adaptive weights
// orders above 8 gain well under 1% on music at twice the cost; fast mode
// stops at 4.
constexpr uint32_t kMaxOrder = 8;
static_assert(kMaxOrder <= alac::kMaxPredictOrder, "the predictor forms run orders up to 8");
constexpr uint32_t kFastMaxOrder = 4;
// The frame field holds the Rice modifier; the history multiplier that
// decoders use is modifier * (announced multiplier) / 4.
constexpr uint32_t kRiceModifier = 4;
constexpr uint32_t kHistoryMult = kRiceModifier * kAlacHistoryMult / 4;
// Unary prefixes longer than this switch to the escape code.
constexpr uint32_t kMaxPrefix = 8;
// Quantised coefficients leave headroom for the decoder's per-sample
// adaptation, which moves them by one step at a time in 16-bit storage.
constexpr double kCoefLimit = 16384.0;
constexpr uint32_t kMaxShift = 12;

// Zero samples in front of the autocorrelation scratch buffer.
constexpr uint32_t kScratchLead = alac::kAutocorrelationLead;

// The header of one channel's predictor as the frame carries it.
struct Predictor {
  uint32_t order = 0;
  uint32_t shift = 1;
  int16_t coefs[kMaxOrder] = {}; // frame order: coefs[0] weighs the newest sample
};

uint32_t log2_floor(uint32_t v) {
  return v == 0 ? 0 : 31u - static_cast<uint32_t>(__builtin_clz(v));
}

uint32_t zigzag(int32_t v) {
  return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
}

// Big-endian bit writer. Bytes beyond the capacity are dropped and flagged,
// so a trial encoding can run into the caller's buffer without overrunning it.
class BitWriter {
public:
  BitWriter(uint8_t *out, uint32_t capacity) : out_(out), capacity_(capacity) {}

  // Appends the low `bits` bits (at most 32) of `value`, which holds no more.
  void put(uint32_t value, uint32_t bits) {
    acc_ = (acc_ << bits) | value;
    pending_ += bits;
    if (pending_ >= 32) {
      pending_ -= 32;
      emit32(static_cast<uint32_t>(acc_ >> pending_));
    }
  }
  // Writes out what is pending, the last byte padded with zero bits.
  void flush() {
    while (pending_ >= 8) {
      pending_ -= 8;
      emit8(static_cast<uint8_t>(acc_ >> pending_));
    }
    if (pending_ > 0) emit8(static_cast<uint8_t>(acc_ << (8 - pending_)));
    pending_ = 0;
  }
  bool overflowed() const { return byte_ > capacity_; }
  uint32_t bytes() const { return byte_; }

private:
  void emit8(uint8_t v) {
    if (byte_ < capacity_) out_[byte_] = v;
    ++byte_;
  }
  void emit32(uint32_t v) {
    if (byte_ + 4 <= capacity_) {
      out_[byte_] = static_cast<uint8_t>(v >> 24);
      out_[byte_ + 1] = static_cast<uint8_t>(v >> 16);
      out_[byte_ + 2] = static_cast<uint8_t>(v >> 8);
      out_[byte_ + 3] = static_cast<uint8_t>(v);
      byte_ += 4;
      return;
    }
    for (int sh = 24; sh >= 0; sh -= 8)
      emit8(static_cast<uint8_t>(v >> sh));
  }

  uint8_t *out_;
  uint32_t capacity_;
  uint32_t byte_ = 0;
  uint64_t acc_ = 0;
  uint32_t pending_ = 0;
};

// One value of the adaptive Golomb-Rice code with parameter k: a unary
// quotient of x / (2^k - 1) and the remainder, or nine one bits and the value
// in `escape_bits` bits when the quotient is too long.
template <class Sink> void put_scalar(Sink &sink, uint32_t x, uint32_t k, uint32_t escape_bits) {
  const uint32_t m = (1u << k) - 1;
  if (x >= (kMaxPrefix + 1) * m) {
    sink.put((1u << (kMaxPrefix + 1)) - 1, kMaxPrefix + 1);
    sink.put(x, escape_bits);
    return;
  }
  uint32_t q = x >> k;
  uint32_t r = x - q * m;
  while (r >= m) {
    ++q;
    r -= m;
  }
  const uint32_t prefix = ((1u << q) - 1) << 1; // q one bits and the stop bit
  if (k == 1) {
    sink.put(prefix, q + 1);
  } else if (r == 0) {
    sink.put(prefix << (k - 1), q + k);
  } else {
    sink.put((prefix << k) | (r + 1), q + 1 + k);
  }
}

// Writes one channel's residuals. The Rice parameter follows a running
// history of the magnitudes; when the history falls low, a run of zeros is
// coded as a count, and the value after it is sent minus one (it cannot be 0).
template <class Sink> void put_residuals(Sink &sink, const int32_t *e, uint32_t n, uint32_t bps) {
  uint32_t history = kAlacInitialHistory;
  uint32_t modifier = 0;
  for (uint32_t i = 0; i < n;) {
    const uint32_t k = std::min(log2_floor((history >> 9) + 3), kAlacRiceLimit);
    const uint32_t x = zigzag(e[i]);
    put_scalar(sink, x - modifier, k, bps);
    modifier = 0;
    history = x > 0xffff ? 0xffff : history + x * kHistoryMult - ((history * kHistoryMult) >> 9);
    ++i;
    if (history < 128 && i < n) {
      const uint32_t kz = std::min(7 - log2_floor(history) + ((history + 16) >> 6), kAlacRiceLimit);
      uint32_t run = 0;
      while (i + run < n && e[i + run] == 0)
        ++run;
      put_scalar(sink, run, kz, 16);
      i += run;
      modifier = 1;
      history = 0;
    }
  }
}

// One channel's predictor run, ready for any form of the predictor.
struct Trial {
  const int32_t *x;
  uint32_t n;
  uint32_t bps;
  Predictor p;
  int32_t *e;
};

// Runs one or two trials (two channels side by side on a vector path) and
// sets ok[t] for each: whether its sums stayed in range. Order 0 passes the
// samples through.
void predict_trials(alac::Path path, const Trial *trials, uint32_t count, bool *ok) {
  alac::PredictJob jobs[2];
  uint32_t jobs_count = 0;
  uint32_t index[2];
  for (uint32_t t = 0; t < count; ++t) {
    const Trial &tr = trials[t];
    if (tr.p.order == 0 || tr.n == 0) {
      std::memcpy(tr.e, tr.x, tr.n * sizeof(int32_t));
      ok[t] = true;
      continue;
    }
    index[jobs_count] = t;
    jobs[jobs_count++] = {tr.x, tr.n, tr.bps, tr.p.order, tr.p.shift, tr.p.coefs, tr.e};
  }
  if (jobs_count == 0) return;
  bool jobs_ok[2];
  alac::predict(path, jobs, jobs_count, jobs_ok);
  for (uint32_t j = 0; j < jobs_count; ++j)
    ok[index[j]] = jobs_ok[j];
}

bool predict(alac::Path path, const int32_t *x, uint32_t n, uint32_t bps, const Predictor &p, int32_t *e) {
  const Trial trial{x, n, bps, p, e};
  bool ok = false;
  predict_trials(path, &trial, 1, &ok);
  return ok;
}

// Autocorrelation of the windowed block up to lag max_lag. `scratch` has
// kScratchLead zero entries in front, so every lag runs over the whole block
// and the lags accumulate side by side.
template <uint32_t kLags> void autocorrelate_fixed(const double *scratch, uint32_t n, double *r) {
  double acc[kLags + 1] = {};
  for (uint32_t i = 0; i < n; ++i) {
    const double *at = scratch + i;
#pragma GCC unroll 18
    for (uint32_t lag = 0; lag <= kLags; ++lag)
      acc[lag] += at[0] * at[-static_cast<int32_t>(lag)];
  }
  for (uint32_t lag = 0; lag <= kLags; ++lag)
    r[lag] = acc[lag];
}

void autocorrelate(alac::Path path, const int32_t *x, const double *window, uint32_t n, uint32_t max_lag,
                   double *scratch, double *r) {
  for (uint32_t i = 0; i < n; ++i)
    scratch[i] = x[i] * window[i];
  if (alac::autocorrelate(path, scratch, n, max_lag, r)) return;
  // The usual depths get accumulators the compiler keeps in registers.
  switch (max_lag) {
  case kMaxOrder + 1: return autocorrelate_fixed<kMaxOrder + 1>(scratch, n, r);
  case kFastMaxOrder + 1: return autocorrelate_fixed<kFastMaxOrder + 1>(scratch, n, r);
  default: break;
  }
  for (uint32_t lag = 0; lag <= max_lag; ++lag) {
    double sum = 0;
    for (uint32_t i = 0; i < n; ++i)
      sum += scratch[i] * scratch[static_cast<int64_t>(i) - lag];
    r[lag] = sum;
  }
}

// Solves a x = b for the symmetric positive definite a (order x order, row
// stride kMaxOrder) by Cholesky decomposition. Returns false when a is not
// positive definite.
bool solve_spd(double (*a)[kMaxOrder], const double *b, uint32_t order, double *x) {
  double l[kMaxOrder][kMaxOrder]; // only the lower triangle is used
  for (uint32_t i = 0; i < order; ++i) {
    for (uint32_t j = 0; j <= i; ++j) {
      double s = a[i][j];
      for (uint32_t k = 0; k < j; ++k)
        s -= l[i][k] * l[j][k];
      if (i == j) {
        if (!(s > 0)) return false;
        l[i][i] = std::sqrt(s);
      } else {
        l[i][j] = s / l[j][j];
      }
    }
  }
  double y[kMaxOrder];
  for (uint32_t i = 0; i < order; ++i) {
    double s = b[i];
    for (uint32_t k = 0; k < i; ++k)
      s -= l[i][k] * y[k];
    y[i] = s / l[i][i];
  }
  for (uint32_t i = order; i-- > 0;) {
    double s = y[i];
    for (uint32_t k = i + 1; k < order; ++k)
      s -= l[k][i] * x[k];
    x[i] = s / l[i][i];
  }
  return true;
}

// Least-squares weights for the predictor form of the format at one order:
// the target x[i] - x[i-order-1] from the differences x[i-1-k] - x[i-order-1],
// with the covariances taken from the autocorrelation r. Returns the expected
// residual energy, or a negative number when the system cannot be solved.
double fit_order(const double *r, uint32_t order, double *c) {
  double a[kMaxOrder][kMaxOrder];
  double b[kMaxOrder];
  for (uint32_t j = 0; j < order; ++j) {
    for (uint32_t k = 0; k < order; ++k)
      a[j][k] = r[j > k ? j - k : k - j] - r[order - j] - r[order - k] + r[0];
    a[j][j] *= 1.0 + 1e-9;
    b[j] = r[j + 1] - r[order - j] - r[order + 1] + r[0];
  }
  if (!solve_spd(a, b, order, c)) return -1;
  double energy = 2 * (r[0] - r[order + 1]);
  for (uint32_t j = 0; j < order; ++j)
    energy -= c[j] * b[j];
  return energy;
}

// Prediction error energies of plain linear predictors of orders 1 to
// max_order by the Levinson-Durbin recursion. Returns the highest order that
// is well-conditioned.
uint32_t levinson_errors(const double *r, uint32_t max_order, double *errors) {
  double a[kMaxOrder + 1] = {};
  double tmp[kMaxOrder + 1];
  double err = r[0];
  for (uint32_t m = 1; m <= max_order; ++m) {
    double acc = r[m];
    for (uint32_t j = 1; j < m; ++j)
      acc -= a[j] * r[m - j];
    const double k = acc / err;
    if (!(std::fabs(k) < 1)) return m - 1;
    for (uint32_t j = 1; j < m; ++j)
      tmp[j] = a[j] - k * a[m - j];
    for (uint32_t j = 1; j < m; ++j)
      a[j] = tmp[j];
    a[m] = k;
    err *= 1 - k * k;
    if (!(err > 0)) return m - 1;
    errors[m] = err;
  }
  return max_order;
}

// Quantises real weights into the frame's 16-bit coefficients and shift.
Predictor quantise(const double *c, uint32_t order) {
  Predictor p;
  p.order = order;
  double peak = 0;
  for (uint32_t j = 0; j < order; ++j)
    peak = std::max(peak, std::fabs(c[j]));
  uint32_t shift = kMaxShift;
  while (shift > 1 && peak * static_cast<double>(1u << shift) > kCoefLimit)
    --shift;
  p.shift = shift;
  for (uint32_t j = 0; j < order; ++j) {
    const double v = std::clamp(std::round(c[j] * static_cast<double>(1u << shift)), -kCoefLimit, kCoefLimit);
    p.coefs[j] = static_cast<int16_t>(v);
  }
  return p;
}

// Plain first difference: the previous sample predicts the next.
Predictor first_difference() {
  Predictor p;
  p.order = 1;
  p.shift = 1;
  p.coefs[0] = 2;
  return p;
}

} // namespace

namespace {

// Working buffers, allocated once when the encoder is initialised.
struct Workspace {
  uint32_t channels = 0;
  uint32_t frame_size = 0;
  uint32_t max_order = 0;    // highest predictor order tried
  alac::Path path = alac::Path::kScalar; // the predictor's form
  int32_t *input[2] = {};    // deinterleaved left and right
  int32_t *mixed[2] = {};    // the channels as the frame carries them
  int32_t *residual[2] = {}; // the chosen predictor's residuals
  double *window = nullptr;  // Welch window over a full frame
  double *scratch = nullptr; // windowed samples
};

// Channel decorrelation of the frame header: with weight 0 the channels go
// as they are; otherwise the second channel is left - right and the first is
// right + (second * weight >> shift).
struct Mix {
  uint32_t shift = 0;
  uint32_t weight = 0;
};

constexpr uint32_t kMixShift = 2;

void apply_mix(const int32_t *l, const int32_t *r, uint32_t n, Mix mix, int32_t *u, int32_t *v) {
  if (mix.weight == 0) {
    std::memcpy(u, l, n * sizeof(int32_t));
    std::memcpy(v, r, n * sizeof(int32_t));
    return;
  }
  const int32_t w = static_cast<int32_t>(mix.weight);
  for (uint32_t i = 0; i < n; ++i) {
    v[i] = l[i] - r[i];
    u[i] = r[i] + ((v[i] * w) >> mix.shift);
  }
}

// Picks the decorrelation from the second differences of the channels, a
// cheap stand-in for how well each will predict: bits grow with the
// logarithm of a channel's magnitude, so the sum of the logarithms of the two
// channels' sums ranks the choices. The first channel of a weighted mix is
// right + (left - right) * weight / 4, whose second difference is close to
// the same mix of the channels' second differences.
Mix choose_mix(const int32_t *l, const int32_t *r, uint32_t n) {
  int64_t sum[6] = {}; // |left|, |right|, |side| and the first channel at weights 1 to 3, all times 4
  // Second differences stay below 2^19, so 256 of them sum safely in 32 bits.
  for (uint32_t start = 2; start < n; start += 256) {
    const uint32_t end = std::min(n, start + 256);
    uint32_t part[6] = {};
    for (uint32_t i = start; i < end; ++i) {
      const int32_t dl = l[i] - 2 * l[i - 1] + l[i - 2];
      const int32_t dr = r[i] - 2 * r[i - 1] + r[i - 2];
      const int32_t dv = dl - dr;
      part[0] += static_cast<uint32_t>(std::abs(dl));
      part[1] += static_cast<uint32_t>(std::abs(dr));
      part[2] += static_cast<uint32_t>(std::abs(dv));
      part[3] += static_cast<uint32_t>(std::abs(4 * dr + dv));
      part[4] += static_cast<uint32_t>(std::abs(4 * dr + 2 * dv));
      part[5] += static_cast<uint32_t>(std::abs(4 * dr + 3 * dv));
    }
    for (int k = 0; k < 6; ++k)
      sum[k] += part[k];
  }
  auto lg = [n](int64_t v) { return std::log2(static_cast<double>(v) + n); };
  Mix best{0, 0};
  double best_cost = lg(sum[0]) + lg(sum[1]);
  const double side = lg(sum[2]);
  const double first[4] = {lg(sum[3] / 4), lg(sum[4] / 4), lg(sum[5] / 4), lg(sum[0])};
  for (uint32_t weight = 1; weight <= 4; ++weight) {
    const double cost = side + first[weight - 1];
    if (cost < best_cost) {
      best_cost = cost;
      best = Mix{kMixShift, weight};
    }
  }
  return best;
}

void welch_window(uint32_t n, double *w) {
  const double half = (static_cast<double>(n) - 1) / 2;
  const double scale = (static_cast<double>(n) + 1) / 2;
  for (uint32_t i = 0; i < n; ++i) {
    const double t = (static_cast<double>(i) - half) / scale;
    w[i] = 1 - t * t;
  }
}

// The orders worth trying for one channel, best-ranked first, with the
// autocorrelation their fits are computed from.
struct Plan {
  struct Candidate {
    double estimate;
    uint32_t order;
    double c[kMaxOrder];
  };
  bool silent = false; // digital silence: the plain samples, all zero, code as one run
  uint32_t count = 0;
  uint32_t next = 0; // the next candidate to fit
  double r[kMaxOrder + 2];
  Candidate cands[kMaxOrder];
};

// Ranks the orders for one channel.
void plan_channel(Workspace &s, const int32_t *x, uint32_t n, Plan &plan) {
  const uint32_t max_order = std::min(s.max_order, n / 8);
  if (max_order < 1) return;
  if (n != s.frame_size) welch_window(n, s.window);
  autocorrelate(s.path, x, s.window, n, max_order + 1, s.scratch, plan.r);
  if (n != s.frame_size) welch_window(s.frame_size, s.window);
  if (!(plan.r[0] > 0)) {
    plan.silent = true;
    return;
  }
  // Rank the orders by the prediction error of a plain linear predictor
  // (all of them in one Levinson recursion); the format's form of predictor
  // is fitted later, only for the orders that are tried.
  double errors[kMaxOrder + 1];
  const uint32_t orders = levinson_errors(plan.r, max_order, errors);
  for (uint32_t order = 1; order <= orders; ++order) {
    plan.cands[plan.count].order = order;
    plan.cands[plan.count].estimate = 0.5 * n * std::log2(errors[order]) + 16.0 * order;
    ++plan.count;
  }
  // Insertion sort: at most kMaxOrder entries.
  for (uint32_t a = 1; a < plan.count; ++a) {
    for (uint32_t b = a; b > 0 && plan.cands[b].estimate < plan.cands[b - 1].estimate; --b)
      std::swap(plan.cands[b], plan.cands[b - 1]);
  }
}

// The next candidate of the plan whose fit works, quantised; false when none
// is left.
bool next_fitted(Plan &plan, Predictor &p) {
  while (plan.next < plan.count) {
    Plan::Candidate &cand = plan.cands[plan.next++];
    if (fit_order(plan.r, cand.order, cand.c) > 0) {
      p = quantise(cand.c, cand.order);
      return true;
    }
  }
  return false;
}

// Finishes one channel after its first trial failed or had no candidate: the
// remaining candidates in rank order, then the previous sample as the
// prediction, then the plain samples.
Predictor choose_rest(alac::Path path, Plan &plan, const int32_t *x, uint32_t n, uint32_t bps, int32_t *out) {
  Predictor p;
  while (next_fitted(plan, p)) {
    if (predict(path, x, n, bps, p, out)) return p;
  }
  p = first_difference();
  if (predict(path, x, n, bps, p, out)) return p;
  p = Predictor{};
  predict(path, x, n, bps, p, out);
  return p;
}

// Picks the predictor of every channel and leaves its residuals in
// s.residual: the best-ranked order whose fit works and whose sums stay in
// range wins. The channels' first trials run together.
void choose_predictors(Workspace &s, uint32_t n, uint32_t bps, Predictor *preds) {
  Plan plans[2];
  Trial trials[2];
  uint32_t trial_channel[2];
  uint32_t count = 0;
  bool done[2] = {false, false};
  for (uint32_t ch = 0; ch < s.channels; ++ch) {
    plan_channel(s, s.mixed[ch], n, plans[ch]);
    if (plans[ch].silent) {
      std::memcpy(s.residual[ch], s.mixed[ch], n * sizeof(int32_t));
      preds[ch] = Predictor{};
      done[ch] = true;
      continue;
    }
    Predictor p;
    if (!next_fitted(plans[ch], p)) continue;
    trial_channel[count] = ch;
    trials[count++] = Trial{s.mixed[ch], n, bps, p, s.residual[ch]};
  }
  bool ok[2] = {false, false};
  predict_trials(s.path, trials, count, ok);
  for (uint32_t t = 0; t < count; ++t) {
    if (!ok[t]) continue;
    preds[trial_channel[t]] = trials[t].p;
    done[trial_channel[t]] = true;
  }
  for (uint32_t ch = 0; ch < s.channels; ++ch) {
    if (!done[ch]) preds[ch] = choose_rest(s.path, plans[ch], s.mixed[ch], n, bps, s.residual[ch]);
  }
}

uint32_t escape_bits(uint32_t channels, uint32_t frames, bool partial) {
  return 3 + 4 + 12 + 4 + (partial ? 32 : 0) + frames * channels * 16 + 3;
}

void put_element_header(BitWriter &bw, uint32_t channels, uint32_t frames, bool partial, bool escape) {
  bw.put(channels == 2 ? kElementCpe : kElementSce, 3);
  bw.put(0, 4);  // element instance
  bw.put(0, 12); // unused
  bw.put(partial ? 1 : 0, 1);
  bw.put(0, 2); // no low bytes shifted out: 16-bit samples are coded whole
  bw.put(escape ? 1 : 0, 1);
  if (partial) bw.put(frames, 32);
}

uint32_t write_escape(const uint8_t *in, uint32_t frames, uint32_t channels, bool partial, uint8_t *out,
                      uint32_t capacity) {
  BitWriter bw(out, capacity);
  put_element_header(bw, channels, frames, partial, true);
  for (uint32_t i = 0; i < frames * channels; ++i)
    bw.put(static_cast<uint32_t>(in[2 * i]) | static_cast<uint32_t>(in[2 * i + 1]) << 8, 16);
  bw.put(kElementEnd, 3);
  bw.flush();
  return bw.bytes();
}

// Writes the compressed frame; returns its length, or 0 when it does not fit
// in `capacity` bytes.
uint32_t write_compressed(Workspace &s, uint32_t frames, bool partial, Mix mix, const Predictor *preds,
                          uint8_t *out, uint32_t capacity) {
  const uint32_t channels = s.channels;
  const uint32_t bps = 16 + channels - 1;
  BitWriter bw(out, capacity);
  put_element_header(bw, channels, frames, partial, false);
  bw.put(mix.shift, 8);
  bw.put(mix.weight, 8);
  for (uint32_t ch = 0; ch < channels; ++ch) {
    const Predictor &p = preds[ch];
    bw.put(0, 4); // plain adaptive prediction
    bw.put(p.shift, 4);
    bw.put(kRiceModifier, 3);
    bw.put(p.order, 5);
    for (uint32_t j = 0; j < p.order; ++j)
      bw.put(static_cast<uint16_t>(p.coefs[j]), 16);
  }
  for (uint32_t ch = 0; ch < channels && !bw.overflowed(); ++ch)
    put_residuals(bw, s.residual[ch], frames, bps);
  bw.put(kElementEnd, 3);
  bw.flush();
  return bw.overflowed() ? 0 : bw.bytes();
}

void deinterleave(const uint8_t *in, uint32_t frames, uint32_t channels, int32_t *const *dst) {
  for (uint32_t i = 0; i < frames; ++i) {
    for (uint32_t ch = 0; ch < channels; ++ch) {
      const uint8_t *b = in + 2 * (i * channels + ch);
      dst[ch][i] = static_cast<int16_t>(static_cast<uint16_t>(b[0] | b[1] << 8));
    }
  }
}

} // namespace

struct AlacEncoder::State {
  Workspace work;
  void *block = nullptr; // the single allocation behind the workspace buffers
};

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
void AlacEncoder::SetPredictorPath(alac::Path path) {
  path_ = path;
}

int32_t AlacEncoder::InitializeEncoder(const AudioFormatDescription &output) {
  Finish();
  if (output.format_id != kFormatAppleLossless || output.format_flags != kFormatFlag16Bit ||
      output.channels_per_frame < 1 || output.channels_per_frame > 2 || frame_size_ == 0 ||
      frame_size_ > kMaxFrameSize)
    return -1;
  const uint32_t n = frame_size_;
  // Six channel buffers, and room for the vector predictor's reads past the end.
  const uint32_t ints = 6 * n + alac::kPredictReadPad;
  void *mem = zel_calloc(static_cast<uint32_t>(sizeof(State)));
  const uint32_t doubles_count = 2 * n + kScratchLead;
  void *block = zel_calloc(static_cast<uint32_t>(ints * sizeof(int32_t) + doubles_count * sizeof(double)));
  if (mem == nullptr || block == nullptr) {
    zel_free(mem);
    zel_free(block);
    return -1;
  }
  state_ = new (mem) State();
  state_->block = block;
  Workspace &s = state_->work;
  s.channels = output.channels_per_frame;
  s.frame_size = n;
  s.max_order = fast_mode_ ? kFastMaxOrder : kMaxOrder;
  s.path = alac::resolve_path(path_);
  auto *doubles = static_cast<double *>(block);
  s.window = doubles;
  s.scratch = doubles + n + kScratchLead;
  auto *ints_base = reinterpret_cast<int32_t *>(doubles + doubles_count);
  for (uint32_t ch = 0; ch < 2; ++ch) {
    s.input[ch] = ints_base + ch * n;
    s.mixed[ch] = ints_base + (2 + ch) * n;
    s.residual[ch] = ints_base + (4 + ch) * n;
  }
  welch_window(n, s.window);
  return 0;
}

int32_t AlacEncoder::Encode(const AudioFormatDescription &input, const AudioFormatDescription &output,
                            const uint8_t *in, uint8_t *out, int32_t *io_num_bytes) {
  (void)output;
  if (io_num_bytes == nullptr) return -1;
  const int32_t bytes_in = *io_num_bytes;
  *io_num_bytes = 0;
  if (state_ == nullptr || in == nullptr || out == nullptr || bytes_in <= 0) return -1;
  Workspace &s = state_->work;
  const uint32_t channels = s.channels;
  if (input.channels_per_frame != channels || input.bits_per_channel != 16) return -1;
  const uint32_t frame_bytes = 2 * channels;
  const uint32_t frames = static_cast<uint32_t>(bytes_in) / frame_bytes;
  if (static_cast<uint32_t>(bytes_in) % frame_bytes != 0 || frames > s.frame_size) return -1;

  const bool partial = frames != s.frame_size;
  const uint32_t escape_bytes = (escape_bits(channels, frames, partial) + 7) / 8;
  const uint32_t bps = 16 + channels - 1;
  deinterleave(in, frames, channels, s.input);
  Mix mix;
  if (channels == 2) {
    mix = choose_mix(s.input[0], s.input[1], frames);
    apply_mix(s.input[0], s.input[1], frames, mix, s.mixed[0], s.mixed[1]);
  } else {
    std::memcpy(s.mixed[0], s.input[0], frames * sizeof(int32_t));
  }
  Predictor preds[2];
  choose_predictors(s, frames, bps, preds);

  uint32_t length = write_compressed(s, frames, partial, mix, preds, out, escape_bytes);
  if (length == 0) length = write_escape(in, frames, channels, partial, out, escape_bytes);
  if (length < kAlacMinFrameBytes) {
    std::memset(out + length, 0, kAlacMinFrameBytes - length);
    length = kAlacMinFrameBytes;
  }
  *io_num_bytes = static_cast<int32_t>(length);
  return 0;
}

int32_t AlacEncoder::Finish() {
  if (state_ != nullptr) {
    zel_free(state_->block);
    state_->~State();
    zel_free(state_);
    state_ = nullptr;
  }
  return 0;
}

uint32_t AlacEncoder::MaxOutputBytes() const {
  const uint32_t channels = state_ != nullptr ? state_->work.channels : 2;
  const uint32_t frames = state_ != nullptr ? state_->work.frame_size : frame_size_;
  return std::max<uint32_t>((escape_bits(channels, frames, true) + 7) / 8, kAlacMinFrameBytes);
}

} // namespace zel
