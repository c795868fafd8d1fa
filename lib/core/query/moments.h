// Moments of values for the variance: a count, the mean as an unevaluated sum of two doubles
// (so that the difference of two means far from 0 keeps the accuracy of their spread) and the
// squared deviations from it, taken by two passes over values and merged by the parallel rule,
// each step with a bound on the rounding it carries.
#ifndef KELVA_CORE_QUERY_MOMENTS_H
#define KELVA_CORE_QUERY_MOMENTS_H

#include <cstdint>

#include "core/codecs/raw_stats.h"

extern "C" {

// Moments of values: their mean as an unevaluated sum mean + mean_lo (mean_lo below half
// an ulp of mean), so that means far from 0 keep the accuracy of the values' spread, and
// the sum of squared deviations from it.
struct summary_moments {
  double mean;
  double mean_lo;
  double m2;
};

// The moments of count values (count > 0), by two passes in four lanes: the mean, then the
// squared deviations, whose drift corrects the mean. A sum that overflows is taken again at a scale
// of 2^-13; NaN values (or infinities) give NaN, squared deviations beyond the doubles +Inf.
summary_moments summary_moments_of(const double* values, uint32_t count);

// Moments with a bound on the distance of mean + mean_lo from the mean of the values taken.
struct moments_part {
  uint64_t n;
  double mean;
  double mean_lo;
  double m2;
  double mean_err;
};

// The part of n values whose moments summary_moments_of took, none of magnitude above
// magnitude; the rounding of its squared deviations is added to *rounding.
moments_part moments_part_of(const summary_moments& m, uint32_t n, double magnitude,
                             double* rounding);

// Folds b into *a by the parallel rule, the rounding of the squared deviations into *rounding.
void moments_merge(moments_part* a, const moments_part& b, double* rounding);

// The moments a statistics header gives its whole block (mean and m2 = sum_sq - sum^2 / n),
// with the rounding of m2 in *rounding; false when the header has no rows or that rounding
// is too large a fraction of m2 to trust (the block's values are then to be read).
bool moments_from_header(const raw_stats_hdr* hdr, double* mean, double* m2, double* rounding);

}  // extern "C"

#endif  // KELVA_CORE_QUERY_MOMENTS_H
