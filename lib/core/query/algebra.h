// Aggregates over fitted segments in closed form: sums, means, partial sums over a row
// sub-range, variances, extremes and conditional sums, computed from the segment records
// alone (the residual stream is never read). Pure functions: nothing here allocates or
// keeps state.
//
// Linear segment (18-byte record, pla.h): row i = 0 ... n-1 has the fitted value a*i + b.
// Cubic segment (34-byte record): row k has cheb3_eval(c, x_k) with x_k = k*h - 1,
// h = 2/(n-1) (x = 0 when n = 1). Sums over a run of grid points use the power sums of an
// arithmetic progression taken about its centre, so every whole or partial segment costs
// constant time and the spread about the mean is computed without cancelling against it.
#ifndef KELVA_CORE_QUERY_ALGEBRA_H
#define KELVA_CORE_QUERY_ALGEBRA_H

#include <cstdint>

#include "core/codecs/chebyshev.h"
#include "core/codecs/pla.h"
#include "kelva.h"

extern "C" {

// Rows, mean and sum of squared deviations from that mean of a set of values.
struct algebra_summary {
  uint64_t n;
  double mean;
  double m2;
};

// ---- Linear segments ------------------------------------------------------------------

// Mean of the fitted values of `count` linear records; *rows gets their total length and
// *error the eps passed. KELVA_ERR_PARAM for a null pointer, KELVA_ERR_NOTFOUND for no
// segments, KELVA_ERR_QUERY when the lengths add up to 0. Outputs written only on success.
kelva_status_t algebra_mean(const uint8_t* segments, uint32_t count, double* mean, uint64_t* rows,
                            double* error, double eps);

// Sum of a*i + b over i = first ... last; 0 when last < first.
double algebra_partial_sum(uint32_t first, uint32_t last, double slope, double intercept);

// Population variance of a*i + b over i = 0 ... n-1: a^2 (n^2 - 1) / 12, 0 for n < 2.
double algebra_linear_variance(uint32_t n, double slope);

// Smallest (largest) fitted value over all records, always found at a segment end; the
// first of equal extremes wins. answer->value gets it and answer->error_bound eps; no other
// field is written. KELVA_ERR_PARAM / KELVA_ERR_NOTFOUND as for algebra_mean.
kelva_status_t algebra_min(const uint8_t* segments, uint32_t count, kelva_result_t* answer,
                           double eps);
kelva_status_t algebra_max(const uint8_t* segments, uint32_t count, kelva_result_t* answer,
                           double eps);

// Sum and number of the rows i = 0 ... n-1 whose fitted value a*i + b compares to
// threshold as op says. A flat run (|a| < 1e-30) matches all rows or none (EQ within 1e-9);
// a sloped run never matches EQ; an operator above KELVA_CMP_EQ matches nothing.
// KELVA_ERR_PARAM for a null output.
kelva_status_t algebra_sum_where(uint16_t n, kelva_cmp_t op, double* sum, uint64_t* count,
                                 double slope, double intercept, double threshold);

// Rows first ... last of a linear segment (first <= last) as a summary.
void algebra_linear_summary(double slope, double intercept, uint32_t first, uint32_t last,
                            algebra_summary* out);

// ---- Cubic Chebyshev segments -----------------------------------------------------------

// Exact mean over the grid of the fitted values of `count` cubic records; *rows gets the
// total length. Statuses as for algebra_mean.
kelva_status_t algebra_cheb_mean(const uint8_t* segments, uint32_t count, double* mean,
                                 uint64_t* rows);

// The sum itself and the total length, with no check of the total (0 rows: sum 0, KELVA_OK).
kelva_status_t algebra_cheb_sum(const uint8_t* segments, uint32_t count, double* sum,
                                uint64_t* rows);

// Sum of the fitted values of rows first ... last of a segment of n rows. last is cut to
// n-1; 0 when last < first or n = 0; the value at x = 0 when n = 1.
double algebra_cheb_partial_sum(const cheb3_coeffs* coeffs, uint16_t n, uint32_t first,
                                uint32_t last);

// Population variance of the fitted values of a whole segment of n rows on its grid.
double algebra_cheb_variance(const cheb3_coeffs* coeffs, uint16_t n);

// Rows first ... last of a cubic segment of n rows (first <= last < n) as a summary.
void algebra_cheb_summary(const cheb3_coeffs* coeffs, uint16_t n, uint32_t first, uint32_t last,
                          algebra_summary* out);

// Extremes of the cubics of `count` records over the whole of [-1, 1] (the ends and the real
// roots of the derivative), then widened by eps: *min = smallest - eps, *max = largest + eps.
// These enclose every fitted value and every value the records were fitted to.
// KELVA_ERR_PARAM for a null pointer, KELVA_ERR_NOTFOUND for no segments.
kelva_status_t algebra_cheb_min_max(const uint8_t* segments, uint32_t count, double* min,
                                    double* max, double eps);

// Exact smallest and largest fitted value of rows first ... last (first <= last < n) of a
// cubic segment, in constant time: between critical points the cubic is monotone, so the
// extremes over the grid lie at the range's ends or at the grid rows beside a critical point.
void algebra_cheb_grid_extremes(const cheb3_coeffs* coeffs, uint16_t n, uint32_t first,
                                uint32_t last, double* min, double* max);

// Where algebra_cheb_grid_extremes finds its extremes: a row of first ... last (first <= last
// < n) holding the smallest fitted value and one holding the largest.
void algebra_cheb_grid_extreme_rows(const cheb3_coeffs* coeffs, uint16_t n, uint32_t first,
                                    uint32_t last, uint32_t* min_row, uint32_t* max_row);

// Fitted value of row k of a cubic segment of n rows (cheb3_eval on the segment grid).
double algebra_cheb_value(const cheb3_coeffs* coeffs, uint16_t n, uint32_t k);

// ---- Summaries and error bounds ---------------------------------------------------------

// Folds b into a by the parallel-variance rule.
void algebra_summary_merge(algebra_summary* a, const algebra_summary* b);

// The bound that fitted segments of a block keep to. A column bound eps > 0 is that bound;
// otherwise the segment encoder chose its own from the block's values: 1e-6 when their
// range (block_max - block_min) is below 1e-12, else 0.001 x range.
double algebra_segment_epsilon(double eps, double block_min, double block_max);

// The same bound when only the extremes of the block's fitted values are known (fit_min,
// fit_max, over all of its segments): an upper bound of the encoder's choice, since the
// fitted range differs from the values' range by at most twice that choice.
double algebra_segment_epsilon_from_fit(double eps, double fit_min, double fit_max);

}  // extern "C"

#endif  // KELVA_CORE_QUERY_ALGEBRA_H
