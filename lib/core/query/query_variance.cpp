// Variance query.
//
// Each fitted segment's rows in the window become a summary in closed form, each run of a
// run-length column one of equal values; a statistics
// header becomes one when every row of its block is in the window, unless the header's
// sum of squares is too large against the spread for its rounding to stay negligible, in
// which case the values are decoded like those of a partly covered block. Decoded values
// are summarised in two passes (mean, then squared deviations), which keeps the spread
// accurate whatever the mean.
#include "core/query/query_variance.h"

#include <cmath>

#include "core/codecs/pla.h"
#include "core/codecs/raw_stats.h"
#include "core/common.h"
#include "core/query/algebra.h"
#include "core/query/block_walk.h"

namespace {

// A header's sum of squares carries up to (count + 2) rounding steps of its own size; it is
// trusted only while that stays this small a fraction of the squared deviations it yields.
constexpr double kHeaderTrust = 1e-7;
constexpr double kUnitRoundoff = 1.1102230246251565e-16;

struct variance_state {
  algebra_summary total = {0, 0.0, 0.0};
  algebra_summary block = {0, 0.0, 0.0};
  uint64_t rows_algebraic = 0;
  double rounding = 0.0;  // on the sum of squared deviations, from statistics headers
  // Bounds on the rounding of the block's and the running mean: merging two summaries
  // squares the difference of their means, which far from 0 carries their rounding.
  double block_mean_err = 0.0;
  double total_mean_err = 0.0;
};

kelva_status_t merge_segment(void* user, uint32_t codec, const uint8_t* record, uint16_t length,
                             uint32_t local_first, uint32_t local_last) {
  variance_state* st = static_cast<variance_state*>(user);
  algebra_summary part;
  if (codec == KELVA_CODEC_PLA_LINEAR) {
    pla_linear_segment seg;
    pla_load_linear(record, &seg);
    algebra_linear_summary(seg.slope, seg.intercept, local_first, local_last, &part);
  } else {
    pla_cubic_segment seg;
    pla_load_cubic(record, &seg);
    algebra_cheb_summary(&seg.coeffs, length, local_first, local_last, &part);
  }
  algebra_summary_merge(&st->block, &part);
  return KELVA_OK;
}

void merge_run(void* user, double value, uint32_t rows) {
  variance_state* st = static_cast<variance_state*>(user);
  const algebra_summary run{rows, value, 0.0};
  algebra_summary_merge(&st->block, &run);
  st->block_mean_err += 2.0 * kUnitRoundoff * std::fabs(st->block.mean);
}

// Summary from a statistics header over a whole block, or false when its rounding is too
// large against the spread it gives.
bool summarise_header(void* user, const raw_stats_hdr* hdr) {
  variance_state* st = static_cast<variance_state*>(user);
  if (hdr->count == 0) return false;
  const double k = static_cast<double>(hdr->count);
  const double mean = hdr->sum / k;
  const double squares_of_mean = hdr->sum * mean;
  double q = hdr->sum_sq - squares_of_mean;
  if (!std::isfinite(q)) return false;
  const double err =
      (k + 2.0) * kUnitRoundoff * (std::fabs(hdr->sum_sq) + std::fabs(squares_of_mean));
  if (q < 0.0) q = 0.0;
  if (err > kHeaderTrust * q) return false;
  st->block.n = hdr->count;
  st->block.mean = mean;
  st->block.m2 = q;
  st->rounding += err;
  // The header's sum was added in row order: (k - 1) u k m, and the division.
  const double m = std::fmax(std::fabs(hdr->min), std::fabs(hdr->max));
  st->block_mean_err = (k + 1.0) * kUnitRoundoff * m + kUnitRoundoff * std::fabs(mean);
  return true;
}

void summarise_values(void* user, const double* v, uint32_t count) {
  variance_state* st = static_cast<variance_state*>(user);
  const uint64_t n = count;
  double sum = 0.0;
  for (uint64_t i = 0; i < n; ++i) sum += v[i];
  double mean = sum / static_cast<double>(n);
  if (!std::isfinite(sum)) {
    // An overflow of finite values: their mean is finite, taken at a scale of 2^-13 (a
    // block's 4096 values then cannot overflow; powers of two scale exactly).
    double scaled = 0.0;
    for (uint64_t i = 0; i < n; ++i) scaled += v[i] * 0x1p-13;
    if (std::isfinite(scaled)) mean = scaled / static_cast<double>(n) * 0x1p13;
  }
  double m2 = 0.0;
  double drift = 0.0;
  for (uint64_t i = 0; i < n; ++i) {
    const double d = v[i] - mean;
    m2 += d * d;
    drift += d;
  }
  st->block.n = n;
  // The drift term corrects the mean's own rounding.
  st->block.mean = std::isfinite(drift) ? mean + drift / static_cast<double>(n) : mean;
  const double fix = drift * drift / static_cast<double>(n);
  // NaN (a NaN value, or infinities) stays NaN; squared deviations beyond the doubles make
  // the variance +Inf, as its exact value is then.
  if (!std::isfinite(m2) || !std::isfinite(fix)) {
    st->block.m2 = std::isnan(m2) || std::isnan(fix) ? std::nan("") : HUGE_VAL;
  } else {
    st->block.m2 = m2 > fix ? m2 - fix : 0.0;
    // The squared deviations added in row order round by up to (n - 1) u of their sum,
    // the deviations themselves by u each (2 u of every square).
    st->rounding += (static_cast<double>(n) + 3.0) * kUnitRoundoff * m2;
  }
  st->block_mean_err = 4.0 * kUnitRoundoff * std::fabs(st->block.mean);
}

void merge_block(void* user, query_block_source source, uint64_t, double) {
  variance_state* st = static_cast<variance_state*>(user);
  if (source != QUERY_FROM_VALUES) st->rows_algebraic += st->block.n;
  if (st->block.n == 0) return;
  if (source == QUERY_FROM_SEGMENTS) {
    // Closed forms over the segments: a few roundings of the mean and of the spread.
    st->block_mean_err =
        16.0 * kUnitRoundoff *
        (std::fabs(st->block.mean) + std::sqrt(st->block.m2 / static_cast<double>(st->block.n)));
  }
  if (st->total.n > 0) {
    const double na = static_cast<double>(st->total.n);
    const double nb = static_cast<double>(st->block.n);
    const double w = na * nb / (na + nb);
    const double d = std::fabs(st->block.mean - st->total.mean);
    const double ed = st->total_mean_err + st->block_mean_err + kUnitRoundoff * d;
    st->rounding += (2.0 * d * ed + ed * ed) * w + 4.0 * kUnitRoundoff * d * d * w;
    st->total_mean_err +=
        nb / (na + nb) * ed + 2.0 * kUnitRoundoff * (std::fabs(st->total.mean) + d);
  } else {
    st->total_mean_err = st->block_mean_err;
  }
  algebra_summary_merge(&st->total, &st->block);
  st->block = algebra_summary{0, 0.0, 0.0};
  st->block_mean_err = 0.0;
}

// Provider statistics carry no squared deviations, so every block is read.
constexpr query_block_visitor kVarianceVisitor = {nullptr,          merge_segment,    merge_run,
                                                  summarise_header, summarise_values, merge_block,
                                                  nullptr,          nullptr};

}  // namespace

extern "C" {

kelva_status_t engine_query_variance(const engine* eng, const char* column, int64_t t_start,
                                     int64_t t_end, kelva_result_t* result) {
  uint32_t col = 0;
  double eps = 0.0;
  KELVA_TRY(query_column_begin(eng, column, result, &col, &eps));
  const block_provider* p = eng->provider;

  variance_state st;
  double e = eps > 0.0 ? eps : 0.0;
  KELVA_TRY(query_column_blocks(eng, col, t_start, t_end, &kVarianceVisitor, &st, &e));
  if (st.total.n == 0) return KELVA_ERR_NOTFOUND;

  const double n = static_cast<double>(st.total.n);
  const double variance = st.total.m2 / n;
  const double s = std::sqrt(variance);
  // Merging adds a few rounding steps of the squared deviations on top of the headers' own.
  const double rounding = (st.rounding + 8.0 * kUnitRoundoff * st.total.m2) / n;
  const double total_rows = p->total_rows > 0 ? static_cast<double>(p->total_rows) : n;
  result->value = variance;
  // An infinite or NaN variance is what IEEE arithmetic gives on the values: no bound.
  result->error_bound = std::isfinite(variance) ? 2.0 * (s + e) * e + e * e + rounding : 0.0;
  result->rows_scanned = st.total.n;
  result->pct_data_read = 100.0 * n / total_rows;
  result->pct_algebraic = 100.0 * static_cast<double>(st.rows_algebraic) / n;
  return KELVA_OK;
}

}  // extern "C"
