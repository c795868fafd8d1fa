/*
 * Computes each statistic straight from the caller's array, with small tables on the stack and no
 * state kept between calls. Pointers and counts are checked before any value is read. Where the
 * spread serves as a divisor it is tested first, in a negated comparison that sends NaN down the
 * no-spread branch.
 */
#include "core/routing/stats.h"

#include <cmath>

namespace {

// Needs a count above 0, which the callers check first; zero would give 0/0.
double mean_of(const double* values, uint64_t count) {
  double sum = 0.0;
  for (uint64_t i = 0; i < count; ++i) sum += values[i];
  return sum / static_cast<double>(count);
}

}  // namespace

extern "C" {

uint32_t stats_unique_count(const double* values, uint64_t count, uint32_t limit) {
  if (values == nullptr || count == 0) return 0;
  // Also bounds the writes to seen. A limit of 0 makes the first value return 1.
  const uint32_t cap = limit < KELVA_STATS_UNIQUE_MAX ? limit : KELVA_STATS_UNIQUE_MAX;
  double seen[KELVA_STATS_UNIQUE_MAX];
  uint32_t size = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const double v = values[i];
    bool known = false;
    for (uint32_t j = 0; j < size; ++j) {
      if (seen[j] == v) {
        known = true;
        break;
      }
    }
    if (known) continue;
    // Tested before storing, so the table cannot overflow and the scan stops at the first value
    // that does not fit.
    if (size == cap) return cap + 1;
    seen[size++] = v;
  }
  return size;
}

kelva_status_t stats_autocorr(const double* values, uint64_t count, double* result) {
  if (values == nullptr || result == nullptr) return KELVA_ERR_PARAM;
  *result = 0.0;
  if (count < 2) return KELVA_ERR_CODEC;
  const double m = mean_of(values, count);
  double num = 0.0;
  // One product fewer than the squares below, with no correction for it: 1, 2, 3, 4 gives 1.25 / 5
  // = 0.25 although it rises steadily.
  for (uint64_t i = 1; i < count; ++i) num += (values[i] - m) * (values[i - 1] - m);
  double den = 0.0;
  for (uint64_t i = 0; i < count; ++i) den += (values[i] - m) * (values[i] - m);
  // Written so that a NaN spread also counts as no spread.
  if (!(den >= 1e-15)) return KELVA_ERR_CODEC;
  *result = num / den;
  return KELVA_OK;
}

kelva_status_t stats_entropy(const double* values, uint64_t count, double* result) {
  if (values == nullptr || result == nullptr || count < 2) return KELVA_ERR_PARAM;
  // A NaN in first place stays in both extremes, so the range is NaN and the result 0.
  double lo = values[0];
  double hi = values[0];
  for (uint64_t i = 1; i < count; ++i) {
    if (values[i] < lo) lo = values[i];
    if (values[i] > hi) hi = values[i];
  }
  const double range = hi - lo;
  if (!(range >= 1e-15)) {
    *result = 0.0;
    return KELVA_OK;
  }
  // Puts the minimum at position 0 and the maximum at 255, so the last bin holds little but the
  // maximum.
  const double scale = 255.0 / range;
  uint64_t bins[256] = {};
  for (uint64_t i = 0; i < count; ++i) {
    const double x = (values[i] - lo) * scale;
    // Compared before converting: NaN and out-of-range positions have no integer value.
    uint32_t bin = 0;
    if (x >= 255.0) {
      bin = 255;
    } else if (x >= 1.0) {
      bin = static_cast<uint32_t>(x);
    }
    ++bins[bin];
  }
  double entropy = 0.0;
  const double n = static_cast<double>(count);
  for (uint32_t b = 0; b < 256; ++b) {
    // An empty bin would add 0 times minus infinity, which is NaN.
    if (bins[b] == 0) continue;
    const double p = static_cast<double>(bins[b]) / n;
    entropy -= p * std::log2(p);
  }
  *result = entropy;
  return KELVA_OK;
}

kelva_status_t stats_curvature(const double* values, uint64_t count, double* result) {
  if (values == nullptr || result == nullptr || count < 3) return KELVA_ERR_PARAM;
  const double m = mean_of(values, count);
  double ss = 0.0;
  for (uint64_t i = 0; i < count; ++i) ss += (values[i] - m) * (values[i] - m);
  const double v = ss / static_cast<double>(count);
  if (!(v >= 1e-30)) {
    *result = 0.0;
    return KELVA_ERR_CODEC;
  }
  // At least 1, since count is 3 or more, so the divisions by nd are defined.
  const uint64_t nd = count - 2;
  double dsum = 0.0;
  for (uint64_t i = 0; i < nd; ++i) dsum += values[i + 2] - 2.0 * values[i + 1] + values[i];
  const double md = dsum / static_cast<double>(nd);
  double dss = 0.0;
  for (uint64_t i = 0; i < nd; ++i) {
    // Recomputed rather than stored, so memory use does not grow with count. Taking off the mean
    // leaves 0 for a parabola, whose second differences are all equal.
    const double d = values[i + 2] - 2.0 * values[i + 1] + values[i] - md;
    dss += d * d;
  }
  *result = (dss / static_cast<double>(nd)) / v;
  return KELVA_OK;
}

}  // extern "C"
