// Moments of values and their merging; see moments.h.
#include "core/query/moments.h"

#include <cmath>

namespace {

constexpr double kU = 1.1102230246251565e-16;
// A header's sum of squares carries up to (count + 2) rounding steps of its own size; it is
// trusted only while that stays this small a fraction of the squared deviations it yields.
constexpr double kHeaderTrust = 1e-7;

// a + b as hi + lo exactly.
void two_sum(double a, double b, double* hi, double* lo) {
  const double s = a + b;
  const double back = s - a;
  *hi = s;
  *lo = (a - (s - back)) + (b - back);
}

}  // namespace

extern "C" {

summary_moments summary_moments_of(const double* values, uint32_t count) {
  const double n = static_cast<double>(count);
  // Both passes add in four lanes, which keeps every sum within (count - 1) u of its terms.
  double lane[4] = {0.0, 0.0, 0.0, 0.0};
  uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    for (int k = 0; k < 4; ++k) lane[k] += values[i + k];
  }
  for (; i < count; ++i) lane[0] += values[i];
  const double sum = (lane[0] + lane[1]) + (lane[2] + lane[3]);
  double mean = sum / n;
  if (!std::isfinite(sum)) {
    // An overflow of finite values: at a scale of 2^-13 a block's 4096 of them cannot
    // overflow, and powers of two scale exactly.
    double scaled = 0.0;
    for (uint32_t j = 0; j < count; ++j) scaled += values[j] * 0x1p-13;
    if (std::isfinite(scaled)) mean = scaled / n * 0x1p13;
  }
  double squares[4] = {0.0, 0.0, 0.0, 0.0};
  double drifts[4] = {0.0, 0.0, 0.0, 0.0};
  i = 0;
  for (; i + 4 <= count; i += 4) {
    for (int k = 0; k < 4; ++k) {
      const double d = values[i + k] - mean;
      squares[k] += d * d;
      drifts[k] += d;
    }
  }
  for (; i < count; ++i) {
    const double d = values[i] - mean;
    squares[0] += d * d;
    drifts[0] += d;
  }
  const double m2 = (squares[0] + squares[1]) + (squares[2] + squares[3]);
  const double drift = (drifts[0] + drifts[1]) + (drifts[2] + drifts[3]);
  summary_moments out{mean, 0.0, 0.0};
  if (std::isfinite(drift)) {
    // mean + drift / n, kept whole: the sum and what it rounds away.
    const double step = drift / n;
    const double hi = mean + step;
    const double back = hi - mean;
    const double lo = (mean - (hi - back)) + (step - back);
    out.mean = hi;
    out.mean_lo = std::isfinite(lo) ? lo : 0.0;
  }
  // Finite squared deviations bound the drift, which then cannot overflow in its lanes.
  const double fix = drift * drift / n;
  if (!std::isfinite(m2)) {
    out.m2 = m2;  // NaN values (or infinities) give NaN, finite ones beyond the doubles +Inf
  } else {
    out.m2 = m2 > fix ? m2 - fix : 0.0;
  }
  return out;
}

moments_part moments_part_of(const summary_moments& m, uint32_t n, double magnitude,
                             double* rounding) {
  if (n == 1) return moments_part{1, m.mean, 0.0, 0.0, 0.0};  // a value is its own mean
  const double k = static_cast<double>(n);
  const double u = kU;
  // The first pass's mean is off by at most k u magnitude, and the drift of the deviations
  // from it (k u of their size, at most sqrt(k m2) plus k times that) is what the second
  // pass leaves of it.
  const double first_pass = k * u * magnitude;
  const double spread = std::sqrt(k * (m.m2 > 0.0 ? m.m2 : 0.0));
  // Squares round by 3 u each and add up in row order, (k - 1) u of their sum; the drift's
  // square, taken off, is off by twice the drift's error times the drift.
  *rounding += (k + 2.0) * u * m.m2 + 2.1 * k * u * (spread + k * first_pass) * first_pass;
  const double err = 1.01 * u * (spread + k * first_pass) + 2.0 * u * std::fabs(m.mean_lo) +
                     u * u * std::fabs(m.mean);
  return moments_part{n, m.mean, m.mean_lo, m.m2, err};
}

void moments_merge(moments_part* a, const moments_part& b, double* rounding) {
  if (b.n == 0) return;
  if (a->n == 0) {
    *a = b;
    return;
  }
  const double u = kU;
  const double na = static_cast<double>(a->n);
  const double nb = static_cast<double>(b.n);
  const double total = na + nb;
  const double w = na * nb / total;
  const double r = nb / total;
  // The difference of the means, exact but for the last two additions.
  double hi = 0.0;
  double lo = 0.0;
  two_sum(b.mean, -a->mean, &hi, &lo);
  const double d = hi + ((b.mean_lo - a->mean_lo) + lo);
  const double ad = std::fabs(d);
  const double ed = a->mean_err + b.mean_err + 2.0 * u * ad + u * std::fabs(lo) +
                    u * std::fabs(b.mean_lo - a->mean_lo);
  const double m2 = a->m2 + b.m2 + d * d * w;
  *rounding += (2.0 * ad * ed + ed * ed) * w + 4.0 * u * d * d * w + 2.0 * u * m2;
  // a's mean plus r d, again kept whole.
  const double step = d * r;
  two_sum(a->mean, step, &hi, &lo);
  const double mean_lo = lo + a->mean_lo;
  a->mean_err = (na * a->mean_err + nb * b.mean_err) / total + r * (ed - a->mean_err - b.mean_err) +
                2.0 * u * std::fabs(step) + u * std::fabs(mean_lo);
  a->mean = hi;
  a->mean_lo = std::isfinite(mean_lo) ? mean_lo : 0.0;
  a->m2 = m2;
  a->n += b.n;
}

bool moments_from_header(const raw_stats_hdr* hdr, double* mean, double* m2, double* rounding) {
  if (hdr->count == 0) return false;
  const double k = static_cast<double>(hdr->count);
  const double m = hdr->sum / k;
  const double squares_of_mean = hdr->sum * m;
  double q = hdr->sum_sq - squares_of_mean;
  if (!std::isfinite(q)) return false;
  const double err = (k + 2.0) * kU * (std::fabs(hdr->sum_sq) + std::fabs(squares_of_mean));
  if (q < 0.0) q = 0.0;
  if (err > kHeaderTrust * q) return false;
  *mean = m;
  *m2 = q;
  *rounding = err;
  return true;
}

}  // extern "C"
