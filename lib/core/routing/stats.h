// Series statistics over an array of values. The router uses the distinct-value count; the
// lag-1 autocorrelation, histogram entropy and curvature are offered to callers. All sums
// are plain left-to-right additions in double precision.
#ifndef KELVA_CORE_ROUTING_STATS_H
#define KELVA_CORE_ROUTING_STATS_H

#include <cstdint>

#include "kelva.h"

extern "C" {

// The most distinct values stats_unique_count keeps.
#define KELVA_STATS_UNIQUE_MAX 64

// Number of distinct values (compared with ==, so +0 and -0 are one value and a NaN is
// new each time), counting at most min(limit, 64); a count of min(limit, 64) + 1 means
// "more than that". 0 for null values or count 0.
uint32_t stats_unique_count(const double* values, uint64_t count, uint32_t limit);

// Lag-1 autocorrelation. KELVA_ERR_PARAM for null pointers; KELVA_ERR_CODEC with result 0
// for fewer than 2 values or a series without spread.
kelva_status_t stats_autocorr(const double* values, uint64_t count, double* result);

// Entropy in bits (0 to 8) of a 256-bin histogram over [min, max]. KELVA_ERR_PARAM for
// null pointers or fewer than 2 values; result 0 for a series without spread.
kelva_status_t stats_entropy(const double* values, uint64_t count, double* result);

// Variance of the second differences relative to the variance of the values.
// KELVA_ERR_PARAM for null pointers or fewer than 3 values; KELVA_ERR_CODEC with result 0
// for a series without spread.
kelva_status_t stats_curvature(const double* values, uint64_t count, double* result);

}  // extern "C"

#endif  // KELVA_CORE_ROUTING_STATS_H
