// Closed forms over fitted segments.
//
// A cubic segment is rewritten about the centre xc of the rows it is asked about: with
// d = x - xc, f = a0 + a1 d + a2 d^2 + a3 d^3. The grid offsets d of m consecutive rows are
// symmetric about 0, so their odd power sums vanish and the even ones are polynomials in m;
// the mean and the spread about it follow without touching the rows one by one, and the
// spread never subtracts the squared mean from a mean of squares.
#include "core/query/algebra.h"

#include <cmath>
#include <cstddef>

#include "core/codecs/chebyshev.h"
#include "core/codecs/pla.h"
#include "core/common.h"
#include "core/query/accumulators.h"

namespace {

// Power form coefficients p0 + p1 x + p2 x^2 + p3 x^3 of the Chebyshev series.
struct power_form {
  double p0;
  double p1;
  double p2;
  double p3;
};

// Uses T2 = 2x^2 - 1 and T3 = 4x^3 - 3x, so c2 also lowers the constant term and c3 the linear
// one. The pure T3 series (c3 = 1, the rest 0) becomes -3x + 4x^3.
power_form to_power_form(const cheb3_coeffs& c) {
  return power_form{c.c0 - c.c2, c.c1 - 3.0 * c.c3, 2.0 * c.c2, 4.0 * c.c3};
}

// Means of d^2, d^4, d^6 and of (d^2 - mean d^2)^2 over m points spaced h apart about 0.
struct grid_moments {
  double m2;
  double m4;
  double m6;
  double v4;
};

// The offsets are d = (i - (m-1)/2) h. For m = 3 and h = 1 they are -1, 0, 1, and m2, m4 and m6
// all come to 2/3 while v4 is 2/9. For m = 1 the factor base is 0, so every moment vanishes and a
// single row has no spread.
grid_moments moments_of(uint64_t m, double h) {
  const double mm = static_cast<double>(m);
  const double q = mm * mm;
  const double base = q - 1.0;
  const double h2 = h * h;
  const double h4 = h2 * h2;
  grid_moments g;
  g.m2 = h2 * base / 12.0;
  g.m4 = h4 * base * (3.0 * q - 7.0) / 240.0;
  g.m6 = h4 * h2 * base * (3.0 * q * q - 18.0 * q + 31.0) / 1344.0;
  // Equals m4 - m2^2 in factored form, which avoids subtracting two nearly equal numbers. It is 0
  // for m = 2, where both offsets have the same square.
  g.v4 = h4 * base * (q - 4.0) / 180.0;
  return g;
}

// Needs n >= 2, since n = 1 would divide by zero; callers settle one-row segments before they get
// here.
double grid_step(uint16_t n) { return 2.0 / static_cast<double>(n - 1); }

// Mean and mean squared deviation of rows first ... last (first <= last < n, n >= 2).
void cheb_range_moments(const cheb3_coeffs& c, uint16_t n, uint32_t first, uint32_t last,
                        double* mean, double* variance) {
  const double h = grid_step(n);
  const uint64_t m = static_cast<uint64_t>(last) - first + 1;
  // Midpoint of the first and last grid positions. With n = 5 (h = 0.5), rows 1 to 3 have x =
  // -0.5, 0, 0.5 and xc = 4 * 0.5 * 0.5 - 1 = 0. For an even number of rows it falls between two
  // of them.
  const double xc = (static_cast<double>(first) + static_cast<double>(last)) * h * 0.5 - 1.0;
  const power_form p = to_power_form(c);
  // Taylor coefficients at xc: the value, the first derivative, half the second and a sixth of the
  // third. They describe the same cubic exactly, so nothing is approximated by moving the centre.
  const double a0 = cheb3_eval(&c, xc);
  const double a1 = p.p1 + xc * (2.0 * p.p2 + 3.0 * p.p3 * xc);
  const double a2 = p.p2 + 3.0 * p.p3 * xc;
  const double a3 = p.p3;
  const grid_moments g = moments_of(m, h);
  *mean = a0 + a2 * g.m2;
  // The odd part a1 d + a3 d^3 and the even part a2 (d^2 - m2) are orthogonal on the grid.
  double odd = a1 * a1 * g.m2 + 2.0 * a1 * a3 * g.m4 + a3 * a3 * g.m6;
  // The exact quantity is a mean of squares, but 2 a1 a3 m4 is negative when a1 and a3 differ in
  // sign, and rounding could then leave a tiny negative result.
  if (odd < 0.0) odd = 0.0;
  double even = a2 * a2 * g.v4;
  if (even < 0.0) even = 0.0;
  *variance = odd + even;
}

using kelva::compensated_sum;
using kelva::running_extreme;

// Shared by algebra_min and algebra_max. A line takes its extremes at its ends, so two values per
// record are enough: intercept 2, slope 0.5 and length 5 give ends 2 and 4. The answer is written
// only on success.
kelva_status_t linear_extreme(const uint8_t* segments, uint32_t count, kelva_result_t* answer,
                              double eps, bool want_min) {
  if (segments == nullptr || answer == nullptr) return KELVA_ERR_PARAM;
  if (count == 0) return KELVA_ERR_NOTFOUND;
  running_extreme best;
  for (uint32_t s = 0; s < count; ++s) {
    pla_linear_segment seg;
    // The flag selects the record layout, false for linear and true for cubic. It must match the
    // loader used with it, because the two record sizes differ and the wrong stride would read
    // across records.
    pla_load_linear(pla_record_at(segments, s, false), &seg);
    if (seg.length == 0) continue;
    const double first = seg.intercept;
    const double last = seg.intercept + seg.slope * static_cast<double>(seg.length - 1);
    const bool rising = seg.slope >= 0.0;
    if (want_min) {
      best.take(rising ? first : last, true);
    } else {
      best.take(seg.slope < 0.0 ? first : last, false);
    }
  }
  // Reached when every record had length 0, so there was no row to take a value from.
  if (!best.seen) return KELVA_ERR_QUERY;
  answer->value = best.value;
  answer->error_bound = eps;
  return KELVA_OK;
}

// Real roots of p1 + 2 p2 x + 3 p3 x^2, by the cancellation-free quadratic formula.
int derivative_roots(const power_form& p, double roots[2]) {
  // For 4x^3 - 3x, qa = 12, qb = 0 and qc = -3, so disc = 144, q = -6 and the roots are q/qa =
  // -0.5 and qc/q = 0.5.
  const double qa = 3.0 * p.p3;
  const double qb = 2.0 * p.p2;
  const double qc = p.p1;
  // Without a cubic term the derivative is a line with at most one root; if it is constant there
  // is no isolated critical point, and the callers' end points suffice.
  if (qa == 0.0) {
    if (qb == 0.0) return 0;
    roots[0] = -qc / qb;
    return std::isfinite(roots[0]) ? 1 : 0;
  }
  const double disc = qb * qb - 4.0 * qa * qc;
  // Written as a negation so that a NaN discriminant also yields no roots.
  if (!(disc >= 0.0)) return 0;
  // copysign gives the square root the sign of qb, so the two magnitudes add and never cancel. The
  // second root then comes from the product of the roots, qc/qa. A double root is reported twice,
  // which only costs callers a repeated evaluation.
  const double q = -0.5 * (qb + std::copysign(std::sqrt(disc), qb));
  int found = 0;
  const double r0 = q / qa;
  // A very small qa can push this quotient to infinity; such a root lies far outside [-1, 1] and
  // is dropped.
  if (std::isfinite(r0)) roots[found++] = r0;
  if (q != 0.0) {
    const double r1 = qc / q;
    if (std::isfinite(r1)) roots[found++] = r1;
  }
  return found;
}

}  // namespace

extern "C" {

kelva_status_t algebra_mean(const uint8_t* segments, uint32_t count, double* mean, uint64_t* rows,
                            double* error, double eps) {
  if (segments == nullptr || mean == nullptr || rows == nullptr || error == nullptr) {
    return KELVA_ERR_PARAM;
  }
  if (count == 0) return KELVA_ERR_NOTFOUND;
  compensated_sum sum;
  uint64_t total = 0;
  for (uint32_t s = 0; s < count; ++s) {
    pla_linear_segment seg;
    pla_load_linear(pla_record_at(segments, s, false), &seg);
    const double n = static_cast<double>(seg.length);
    // Sum of one whole segment, n b + a n (n-1)/2. For n = 4, a = 2, b = 1 it is 4 + 3 * 8 * 0.5 =
    // 16 = 1 + 3 + 5 + 7. Weighting by length here makes the final quotient a mean over rows
    // rather than over segments.
    sum.add(n * seg.intercept + (n - 1.0) * (seg.slope * n) * 0.5);
    total += seg.length;
  }
  if (total == 0) return KELVA_ERR_QUERY;
  *mean = sum.sum / static_cast<double>(total);
  *rows = total;
  *error = eps;
  return KELVA_OK;
}

double algebra_partial_sum(uint32_t first, uint32_t last, double slope, double intercept) {
  if (last < first) return 0.0;
  // Widened to 64 bits before adding 1, so the full range 0 to 2^32 - 1 does not wrap to 0 rows.
  // For rows 2 to 4 with slope 3 and intercept 1, m = 3 and the result is 3 + 3 * (6 + 3) = 30 = 7
  // + 10 + 13.
  const double m = static_cast<double>(static_cast<uint64_t>(last) - first + 1);
  return intercept * m + slope * (static_cast<double>(first) * m + (m - 1.0) * m * 0.5);
}

// The intercept is not needed, as shifting all values leaves their spread unchanged. Slope 2 over
// 3 rows gives 4 * 8 / 12 = 8/3.
double algebra_linear_variance(uint32_t n, double slope) {
  if (n < 2) return 0.0;
  const double nn = static_cast<double>(n);
  return slope * slope * (nn * nn - 1.0) / 12.0;
}

kelva_status_t algebra_min(const uint8_t* segments, uint32_t count, kelva_result_t* answer,
                           double eps) {
  return linear_extreme(segments, count, answer, eps, true);
}

kelva_status_t algebra_max(const uint8_t* segments, uint32_t count, kelva_result_t* answer,
                           double eps) {
  return linear_extreme(segments, count, answer, eps, false);
}

// Solves for the row position where the line crosses the threshold, turns the operator into a run
// of rows on one side of it, and sums that run with algebra_partial_sum. Both outputs are zeroed
// first, so each early KELVA_OK return reports no matching rows.
kelva_status_t algebra_sum_where(uint16_t n, kelva_cmp_t op, double* sum, uint64_t* count,
                                 double slope, double intercept, double threshold) {
  if (sum == nullptr || count == nullptr) return KELVA_ERR_PARAM;
  *sum = 0.0;
  *count = 0;
  if (n == 0) return KELVA_OK;
  const double a = slope;
  const double b = intercept;
  const double t = threshold;
  // Handled apart because the crossing is found by dividing by the slope. Each row is taken to
  // have the value b, so one comparison decides for all n.
  if (std::fabs(a) < 1e-30) {
    bool all = false;
    switch (op) {
      case KELVA_CMP_GT:
        all = b > t;
        break;
      case KELVA_CMP_GTE:
        all = b >= t;
        break;
      case KELVA_CMP_LT:
        all = b < t;
        break;
      case KELVA_CMP_LTE:
        all = b <= t;
        break;
      case KELVA_CMP_EQ:
        all = std::fabs(b - t) < 1e-9;
        break;
      default:
        all = false;
        break;
    }
    if (all) {
      *sum = static_cast<double>(n) * b;
      *count = n;
    }
    return KELVA_OK;
  }
  // Only the four inequalities go on, which is why the default case of the next switch can stand
  // for KELVA_CMP_LTE.
  if (op != KELVA_CMP_GT && op != KELVA_CMP_GTE && op != KELVA_CMP_LT && op != KELVA_CMP_LTE) {
    return KELVA_OK;
  }
  // Fractional row index at which a i + b equals t. With a = -2, b = 10, t = 5 it is 2.5; for
  // KELVA_CMP_GTE and n = 8 the line is falling, so hi = 2.5, end = 2, and rows 0 to 2 sum to 10 +
  // 8 + 6 = 24.
  const double cross = (t - b) / a;
  if (std::isnan(cross)) return KELVA_OK;
  const bool up = a > 0.0;
  // The operator and the slope's sign replace just one of these bounds; the other stays far
  // outside any 16-bit row index and so acts as no limit.
  double lo = -1e30;
  double hi = 1e30;
  switch (op) {
    case KELVA_CMP_GT:
      if (up)
        lo = cross + 1e-12;
      else
        hi = cross - 1e-12;
      break;
    case KELVA_CMP_GTE:
      if (up)
        lo = cross;
      else
        hi = cross;
      break;
    case KELVA_CMP_LT:
      if (up)
        hi = cross - 1e-12;
      else
        lo = cross + 1e-12;
      break;
    default:  // KELVA_CMP_LTE
      if (up)
        hi = cross;
      else
        lo = cross;
      break;
  }
  const double top = static_cast<double>(n - 1);
  // Must come before the integer conversions: a nearly flat line can put the crossing at a huge or
  // infinite position, which int64_t cannot hold. A bound far off the other way is not converted
  // either, since start and end then keep their defaults.
  if (lo > top + 0.5 || hi < -0.5) return KELVA_OK;
  // Both ends lie in [-0.5, n - 0.5] once clamped, so the conversions stay in range.
  int64_t start = 0;
  if (lo > 0.0) start = static_cast<int64_t>(std::ceil(lo - 1e-12));
  int64_t end = static_cast<int64_t>(n) - 1;
  if (hi < top + 0.5) end = static_cast<int64_t>(std::floor(hi + 1e-12));
  // The half-row margin above lets a crossing just past the end through: with n = 8 and lo near
  // 7.3, start is 8 while end is 7, so no row matches.
  if (start > end) return KELVA_OK;
  if (start < 0) start = 0;
  if (end > static_cast<int64_t>(n) - 1) end = static_cast<int64_t>(n) - 1;
  if (start > end) return KELVA_OK;
  *sum = algebra_partial_sum(static_cast<uint32_t>(start), static_cast<uint32_t>(end), a, b);
  *count = static_cast<uint64_t>(end - start + 1);
  return KELVA_OK;
}

// Relies on first <= last without checking. The mean of a line is its value at the middle of the
// run, and m2 is the variance times the row count: rows 2 to 4 with slope 3 and intercept 1 give
// mean 10 and m2 = 3 * 6 = 18.
void algebra_linear_summary(double slope, double intercept, uint32_t first, uint32_t last,
                            algebra_summary* out) {
  const uint64_t m = static_cast<uint64_t>(last) - first + 1;
  const double mm = static_cast<double>(m);
  out->n = m;
  out->mean = intercept + slope * ((static_cast<double>(first) + static_cast<double>(last)) * 0.5);
  out->m2 = m < 2 ? 0.0 : mm * (slope * slope * (mm * mm - 1.0) / 12.0);
}

kelva_status_t algebra_cheb_sum(const uint8_t* segments, uint32_t count, double* sum,
                                uint64_t* rows) {
  if (segments == nullptr || sum == nullptr || rows == nullptr) return KELVA_ERR_PARAM;
  if (count == 0) return KELVA_ERR_NOTFOUND;
  compensated_sum total;
  uint64_t n_total = 0;
  for (uint32_t s = 0; s < count; ++s) {
    pla_cubic_segment seg;
    pla_load_cubic(pla_record_at(segments, s, true), &seg);
    if (seg.length == 0) continue;
    total.add(algebra_cheb_partial_sum(&seg.coeffs, seg.length, 0, seg.length - 1u));
    n_total += seg.length;
  }
  *sum = total.sum;
  *rows = n_total;
  return KELVA_OK;
}

kelva_status_t algebra_cheb_mean(const uint8_t* segments, uint32_t count, double* mean,
                                 uint64_t* rows) {
  if (segments == nullptr || mean == nullptr || rows == nullptr) return KELVA_ERR_PARAM;
  double sum = 0.0;
  uint64_t total = 0;
  // The sum goes to locals so that the caller's outputs stay untouched when the records hold no
  // rows.
  KELVA_TRY(algebra_cheb_sum(segments, count, &sum, &total));
  if (total == 0) return KELVA_ERR_QUERY;
  *mean = sum / static_cast<double>(total);
  *rows = total;
  return KELVA_OK;
}

double algebra_cheb_partial_sum(const cheb3_coeffs* coeffs, uint16_t n, uint32_t first,
                                uint32_t last) {
  if (coeffs == nullptr || last < first || n == 0) return 0.0;
  if (last >= n) last = n - 1u;
  // A lone row sits at x = 0 and has no grid step, so it must not reach cheb_range_moments.
  if (n == 1) return cheb3_eval(coeffs, 0.0);
  // Checked again because cutting last can empty the run: n = 5 with rows 6 to 9 leaves last = 4.
  if (last < first) return 0.0;
  double mean = 0.0;
  double variance = 0.0;
  cheb_range_moments(*coeffs, n, first, last, &mean, &variance);
  return mean * static_cast<double>(static_cast<uint64_t>(last) - first + 1);
}

double algebra_cheb_variance(const cheb3_coeffs* coeffs, uint16_t n) {
  if (coeffs == nullptr || n < 2) return 0.0;
  double mean = 0.0;
  double variance = 0.0;
  cheb_range_moments(*coeffs, n, 0, n - 1u, &mean, &variance);
  return variance;
}

void algebra_cheb_summary(const cheb3_coeffs* coeffs, uint16_t n, uint32_t first, uint32_t last,
                          algebra_summary* out) {
  out->n = static_cast<uint64_t>(last) - first + 1;
  if (n < 2) {
    out->mean = cheb3_eval(coeffs, 0.0);
    out->m2 = 0.0;
    return;
  }
  double variance = 0.0;
  cheb_range_moments(*coeffs, n, first, last, &out->mean, &variance);
  // Summaries carry the sum of squared deviations, not its mean, since that is what
  // algebra_summary_merge can add up.
  out->m2 = variance * static_cast<double>(out->n);
}

kelva_status_t algebra_cheb_min_max(const uint8_t* segments, uint32_t count, double* min,
                                    double* max, double eps) {
  if (segments == nullptr || min == nullptr || max == nullptr) return KELVA_ERR_PARAM;
  if (count == 0) return KELVA_ERR_NOTFOUND;
  running_extreme lo;
  running_extreme hi;
  for (uint32_t s = 0; s < count; ++s) {
    pla_cubic_segment seg;
    pla_load_cubic(pla_record_at(segments, s, true), &seg);
    if (seg.length == 0) continue;
    // The only fitted value is the one at x = 0; evaluating at -1 and 1 would bring in values that
    // no row has.
    if (seg.length == 1) {
      const double v = cheb3_eval(&seg.coeffs, 0.0);
      lo.take(v, true);
      hi.take(v, false);
      continue;
    }
    // Room for the two ends and at most two critical points. Roots at exactly -1 or 1 are left out
    // below because the ends are already listed.
    double points[4] = {-1.0, 1.0, 0.0, 0.0};
    int num_points = 2;
    double roots[2];
    const int num_roots = derivative_roots(to_power_form(seg.coeffs), roots);
    for (int r = 0; r < num_roots; ++r) {
      if (roots[r] > -1.0 && roots[r] < 1.0) points[num_points++] = roots[r];
    }
    for (int i = 0; i < num_points; ++i) {
      const double v = cheb3_eval(&seg.coeffs, points[i]);
      lo.take(v, true);
      hi.take(v, false);
    }
  }
  if (!lo.seen) return KELVA_ERR_QUERY;
  *min = lo.value - eps;
  *max = hi.value + eps;
  return KELVA_OK;
}

double algebra_cheb_value(const cheb3_coeffs* coeffs, uint16_t n, uint32_t k) {
  return cheb3_eval(coeffs, cheb3_grid_x(k, n));
}

void algebra_cheb_grid_extremes(const cheb3_coeffs* coeffs, uint16_t n, uint32_t first,
                                uint32_t last, double* min, double* max) {
  running_extreme lo;
  running_extreme hi;
  auto visit = [&](uint32_t k) {
    const double v = algebra_cheb_value(coeffs, n, k);
    lo.take(v, true);
    hi.take(v, false);
  };
  visit(first);
  if (last != first) visit(last);
  if (n >= 3 && last > first + 1) {
    const double h = grid_step(n);
    double roots[2];
    const int num_roots = derivative_roots(to_power_form(*coeffs), roots);
    for (int r = 0; r < num_roots; ++r) {
      const double pos = (roots[r] + 1.0) / h;  // the root in row units
      // Also keeps the floor conversion in range, as a root may be finite yet enormous. Nothing is
      // lost: a root two or more rows outside the range has no candidate row strictly inside it.
      if (!(pos > static_cast<double>(first) - 2.0 && pos < static_cast<double>(last) + 2.0)) {
        continue;
      }
      // The two rows around the root, and one more on each side against rounding of it.
      const int64_t below = static_cast<int64_t>(std::floor(pos));
      for (int64_t k = below - 1; k <= below + 2; ++k) {
        // The ends have been visited already, and the test also rejects negative k before the cast
        // to unsigned. For 4x^3 - 3x on n = 9 rows (h = 0.25), the root 0.5 gives pos = 6 and
        // candidates 5 to 8, of which row 8 is dropped when last = 8.
        if (k > static_cast<int64_t>(first) && k < static_cast<int64_t>(last)) {
          visit(static_cast<uint32_t>(k));
        }
      }
    }
  }
  *min = lo.value;
  *max = hi.value;
}

// Tries the same candidate rows as algebra_cheb_grid_extremes but remembers their indices; a
// change to the candidate search in one belongs in the other. Comparisons are strict, so among
// equal values the row visited first stays. Roots come in no fixed order, so that need not be the
// lowest row.
void algebra_cheb_grid_extreme_rows(const cheb3_coeffs* coeffs, uint16_t n, uint32_t first,
                                    uint32_t last, uint32_t* min_row, uint32_t* max_row) {
  uint32_t lo_row = first;
  uint32_t hi_row = first;
  double lo = algebra_cheb_value(coeffs, n, first);
  double hi = lo;
  auto visit = [&](uint32_t k) {
    const double v = algebra_cheb_value(coeffs, n, k);
    if (lo > v) {
      lo = v;
      lo_row = k;
    }
    if (v > hi) {
      hi = v;
      hi_row = k;
    }
  };
  if (n >= 3 && last > first + 1) {
    const double h = grid_step(n);
    double roots[2];
    const int num_roots = derivative_roots(to_power_form(*coeffs), roots);
    for (int r = 0; r < num_roots; ++r) {
      const double pos = (roots[r] + 1.0) / h;
      if (!(pos > static_cast<double>(first) - 2.0 && pos < static_cast<double>(last) + 2.0)) {
        continue;
      }
      const int64_t below = static_cast<int64_t>(std::floor(pos));
      for (int64_t k = below - 1; k <= below + 2; ++k) {
        if (k > static_cast<int64_t>(first) && k < static_cast<int64_t>(last)) {
          visit(static_cast<uint32_t>(k));
        }
      }
    }
  }
  if (last != first) visit(last);
  *min_row = lo_row;
  *max_row = hi_row;
}

// Empty sides are handled first, which keeps total above 0. Merging {0, 2} (mean 1, m2 2) with {4}
// (mean 4, m2 0) gives d = 3, m2 = 2 + 9 * 2/3 = 8 and mean = 1 + 3 * 1/3 = 2.
void algebra_summary_merge(algebra_summary* a, const algebra_summary* b) {
  if (b->n == 0) return;
  if (a->n == 0) {
    *a = *b;
    return;
  }
  const double na = static_cast<double>(a->n);
  const double nb = static_cast<double>(b->n);
  const double total = na + nb;
  // Taken before a->mean changes, because both updates below need the distance between the old
  // means.
  const double d = b->mean - a->mean;
  a->m2 = a->m2 + b->m2 + d * d * (na * nb / total);
  a->mean = a->mean + d * (nb / total);
  a->n += b->n;
}

double algebra_segment_epsilon(double eps, double block_min, double block_max) {
  // Zero, negative and NaN bounds all fail this test and fall back to the bound derived from the
  // block's range.
  return eps > 0.0 ? eps : pla_auto_epsilon(block_min, block_max);
}

double algebra_segment_epsilon_from_fit(double eps, double fit_min, double fit_max) {
  return eps > 0.0 ? eps : pla_fit_epsilon(fit_min, fit_max);
}

}  // extern "C"
