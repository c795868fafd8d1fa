/*
 * Each candidate test returns as soon as it succeeds, so their order decides when several codecs
 * would do. The tests read a prefix of the values, and what lies beyond it cannot change the
 * choice. The segment trials really encode their sample into stack buffers, but only the segment
 * count survives, to be weighed by coverage and by storage cost.
 */
#include "core/routing/router.h"

#include "core/codecs/decimal.h"
#include "core/codecs/pla.h"
#include "core/format/layout.h"
#include "core/routing/stats.h"

namespace {

// Must not exceed KELVA_STATS_UNIQUE_MAX: the count reports at most 65, so a limit of 100 here
// would send every series to run-length.
constexpr uint32_t kRleMaxDistinct = 64;
constexpr size_t kTrialSegmentBytes = 9000;
constexpr size_t kTrialResidualBytes = 2048;
// Segments must cover at least this many sampled values on average to be worth storing.
constexpr uint64_t kLinearMinPerSegment = 32;
constexpr uint64_t kCubicMinPerSegment = 16;
constexpr uint32_t kCubicTrialLimit = 65535;

// Segment count of one trial, or 0 when the trial failed or produced nothing.
size_t segment_trial(const double* values, uint64_t m, uint32_t cubic_limit, double eps) {
  uint8_t segments[kTrialSegmentBytes];
  uint8_t residuals[kTrialResidualBytes];
  size_t count = 0;
  size_t residual_len = 0;
  // A bound that is not above 0 (NaN included) leaves the choice to the segment codec.
  const kelva_status_t status =
      pla_encode(values, static_cast<size_t>(m), cubic_limit, segments, sizeof segments, &count,
                 eps > 0.0 ? eps : 0.0, nullptr, residuals, sizeof residuals, &residual_len);
  // Zero disqualifies the trial and keeps it out of the divisions in router_select.
  return status == KELVA_OK ? count : 0;
}

}  // namespace

extern "C" {

kelva_status_t router_select(const double* values, uint64_t count, uint32_t* codec, double eps) {
  if (values == nullptr || codec == nullptr) return KELVA_ERR_PARAM;

  const uint64_t unique_sample =
      count < KELVA_ROUTER_UNIQUE_SAMPLE ? count : KELVA_ROUTER_UNIQUE_SAMPLE;
  // Up to 64 values always end here, an empty array included, so the code below has at least 65
  // values to index and divide by.
  if (stats_unique_count(values, unique_sample, kRleMaxDistinct) <= kRleMaxDistinct) {
    *codec = KELVA_CODEC_RLE;
    return KELVA_OK;
  }

  const uint64_t m = count < KELVA_ROUTER_TRIAL_SAMPLE ? count : KELVA_ROUTER_TRIAL_SAMPLE;
  const size_t linear = segment_trial(values, m, 0, eps);
  const size_t cubic = segment_trial(values, m, kCubicTrialLimit, eps);
  const bool linear_ok = linear > 0 && m / linear >= kLinearMinPerSegment;
  const bool cubic_ok = cubic > 0 && m / cubic >= kCubicMinPerSegment;
  if (linear_ok && cubic_ok) {
    // Segment bytes per value; a tie keeps the cheaper-to-evaluate linear form.
    const double md = static_cast<double>(m);
    // With 256 samples, 8 linear segments cost 0.5625 bytes per value; 4 cubic ones cost 0.53125
    // and win, 5 cost 0.664 and lose.
    const double linear_cost = 18.0 * static_cast<double>(linear) / md;
    const double cubic_cost = 34.0 * static_cast<double>(cubic) / md;
    *codec = linear_cost > cubic_cost ? KELVA_CODEC_PLA_CHEB3 : KELVA_CODEC_PLA_LINEAR;
    return KELVA_OK;
  }
  if (linear_ok) {
    *codec = KELVA_CODEC_PLA_LINEAR;
    return KELVA_OK;
  }
  if (cubic_ok) {
    *codec = KELVA_CODEC_PLA_CHEB3;
    return KELVA_OK;
  }

  uint8_t places = 0;
  uint8_t width = 0;
  if (decimal_detect(values, static_cast<uint32_t>(m), &places, &width)) {
    *codec = KELVA_CODEC_DECIMAL;
    return KELVA_OK;
  }

  if (eps > 0.0) {
    // A NaN in first place stays in both extremes, makes the range NaN and fails both comparisons,
    // which leads to raw.
    double lo = values[0];
    double hi = values[0];
    for (uint64_t i = 1; i < m; ++i) {
      if (values[i] < lo) lo = values[i];
      if (values[i] > hi) hi = values[i];
    }
    const double range = m < 2 ? 0.0 : hi - lo;
    // Under a bound of 1, a range of 100 gives steps of 0.39 and passes; 1000 gives 3.92 here but
    // 0.015 over 65535 steps.
    if (eps >= range / 255.0) {
      *codec = KELVA_CODEC_QUANT8;
      return KELVA_OK;
    }
    if (eps >= range / 65535.0) {
      *codec = KELVA_CODEC_QUANT16;
      return KELVA_OK;
    }
  }

  *codec = KELVA_CODEC_RAW_STATS;
  return KELVA_OK;
}

}  // extern "C"
