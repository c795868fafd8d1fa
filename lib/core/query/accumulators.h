// Running sums and extremes shared by the closed forms and the block queries.
#ifndef KELVA_CORE_QUERY_ACCUMULATORS_H
#define KELVA_CORE_QUERY_ACCUMULATORS_H

#include <cmath>

namespace kelva {

// When the sum of finite values overflows (or the statistics sums did when written), the
// rows are summed again from their values at this scale, at which no sum of a file's 2^21
// rows can overflow (2^-24 of the largest double times 2^21 stays finite); powers of two
// scale exactly.
constexpr double kOverflowScale = 0x1p-24;

// Compensated summation: the rounding of each addition is carried into the next, so long
// runs of block and segment sums keep their low-order bits.
struct compensated_sum {
  double sum = 0.0;
  double comp = 0.0;
  // An infinity or NaN, in the terms or by overflow, ends the compensation: the sum is
  // then what IEEE addition gives (+Inf, -Inf or NaN), never a NaN of the correction.
  void add(double y) {
    const double yc = y - comp;
    const double t = sum + yc;
    if (!std::isfinite(t)) {
      sum = std::isfinite(sum) && std::isfinite(y) ? t : sum + y;
      comp = 0.0;
      return;
    }
    comp = (t - sum) - yc;
    sum = t;
  }
};

// Takes v when no extreme is held yet, or when it is strictly beyond the one held: the first
// of equal values stays. NaN is skipped: it is held only until any number comes, so the
// extreme is NaN only when every value taken was.
struct running_extreme {
  bool seen = false;
  double value = 0.0;
  void take(double v, bool want_min) {
    if (!seen || (value != value && v == v)) {
      seen = true;
      value = v;
    } else if (want_min ? (value > v) : (v > value)) {
      value = v;
    }
  }
};

}  // namespace kelva

#endif  // KELVA_CORE_QUERY_ACCUMULATORS_H
