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
#include <cstdlib>

#include "core/codecs/pla.h"
#include "core/codecs/raw_stats.h"
#include "core/common.h"
#include "core/query/algebra.h"
#include "core/query/query_mean.h"

namespace {

// A header's sum of squares carries up to (count + 2) rounding steps of its own size; it is
// trusted only while that stays this small a fraction of the squared deviations it yields.
constexpr double kHeaderTrust = 1e-7;
constexpr double kUnitRoundoff = 1.1102230246251565e-16;

struct variance_state {
  algebra_summary total = {0, 0.0, 0.0};
  algebra_summary block = {0, 0.0, 0.0};
  uint64_t rows_algebraic = 0;
  double bound = 0.0;     // per value, from the values' sources
  double rounding = 0.0;  // on the sum of squared deviations, from statistics headers
  uint32_t codec = 0;     // of the segment walk under way
  query_runs runs;
};

kelva_status_t merge_segment(void* user, const uint8_t* record, uint16_t length,
                             uint32_t local_first, uint32_t local_last) {
  variance_state* st = static_cast<variance_state*>(user);
  algebra_summary part;
  if (st->codec == KELVA_CODEC_PLA_LINEAR) {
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

kelva_status_t summarise_decoded(const fmt_column_entry& ref, uint32_t num_rows, uint32_t first,
                                 uint32_t last, algebra_summary* out) {
  query_rows rows;
  KELVA_TRY(query_read_rows(&ref, num_rows, first, last, &rows));
  const uint64_t n = static_cast<uint64_t>(last) - first + 1;
  const double* v = rows.rows;
  double sum = 0.0;
  for (uint64_t i = 0; i < n; ++i) sum += v[i];
  const double mean = sum / static_cast<double>(n);
  double m2 = 0.0;
  double drift = 0.0;
  for (uint64_t i = 0; i < n; ++i) {
    const double d = v[i] - mean;
    m2 += d * d;
    drift += d;
  }
  query_rows_release(&rows);
  out->n = n;
  // The drift term corrects the mean's own rounding.
  out->mean = mean + drift / static_cast<double>(n);
  const double fix = drift * drift / static_cast<double>(n);
  out->m2 = m2 > fix ? m2 - fix : 0.0;
  return KELVA_OK;
}

void merge_run(void* user, double value, uint32_t rows) {
  variance_state* st = static_cast<variance_state*>(user);
  const algebra_summary run{rows, value, 0.0};
  algebra_summary_merge(&st->block, &run);
}

// Summary from a statistics header over a whole block, or false when its rounding is too
// large against the spread it gives.
bool summarise_header(const raw_stats_hdr& hdr, algebra_summary* out, double* rounding) {
  if (hdr.count == 0) return false;
  const double k = static_cast<double>(hdr.count);
  const double mean = hdr.sum / k;
  const double squares_of_mean = hdr.sum * mean;
  double q = hdr.sum_sq - squares_of_mean;
  if (!std::isfinite(q)) return false;
  const double err =
      (k + 2.0) * kUnitRoundoff * (std::fabs(hdr.sum_sq) + std::fabs(squares_of_mean));
  if (q < 0.0) q = 0.0;
  if (err > kHeaderTrust * q) return false;
  out->n = hdr.count;
  out->mean = mean;
  out->m2 = q;
  *rounding = err;
  return true;
}

kelva_status_t variance_of_open_block(const engine* eng, block_ctx* ctx,
                                      const block_index_entry& entry, uint32_t col, double eps,
                                      int64_t t_start, int64_t t_end, variance_state* st) {
  st->block = algebra_summary{0, 0.0, 0.0};
  fmt_column_entry ref;
  KELVA_TRY(block_ctx_find_column(ctx, col, &ref));
  if (ctx->num_rows == 0) return KELVA_OK;
  query_block_rows rows;
  KELVA_TRY(query_block_rows_in_window(ctx, &entry, t_start, t_end, &rows));
  if (rows.first > rows.last) return KELVA_OK;
  const uint32_t codec = ref.codec & 0xFFu;
  switch (codec) {
    case KELVA_CODEC_PLA_LINEAR:
    case KELVA_CODEC_PLA_CHEB3: {
      double bound = 0.0;
      KELVA_TRY(query_segment_bound(eng, ctx->block, col, eps, &ref, ctx->num_rows, &bound));
      st->codec = codec;
      KELVA_TRY(query_walk_segments(&ref, ctx->num_rows, rows.first, rows.last, merge_segment, st));
      if (bound > st->bound) st->bound = bound;
      st->rows_algebraic += st->block.n;
      return KELVA_OK;
    }
    case KELVA_CODEC_RAW_STATS:
    case KELVA_CODEC_DECIMAL:
    case KELVA_CODEC_QUANT8:
    case KELVA_CODEC_QUANT16: {
      raw_stats_hdr hdr;
      KELVA_TRY(raw_stats_parse_hdr(ref.payload, ref.payload_len, &hdr));
      if (hdr.count != ctx->num_rows) return KELVA_ERR_FORMAT;
      double rounding = 0.0;
      if (rows.whole && summarise_header(hdr, &st->block, &rounding)) {
        st->rounding += rounding;
        st->rows_algebraic += st->block.n;
        return KELVA_OK;
      }
      KELVA_TRY(summarise_decoded(ref, ctx->num_rows, rows.first, rows.last, &st->block));
      const double bound = query_decoded_bound(codec, &hdr);
      if (bound > st->bound) st->bound = bound;
      return KELVA_OK;
    }
    case KELVA_CODEC_RLE:
      KELVA_TRY(query_runs_parse(&st->runs, &ref, ctx->num_rows));
      query_runs_walk(&st->runs, rows.first, rows.last, merge_run, st);
      st->rows_algebraic += st->block.n;
      return KELVA_OK;
    default:
      return KELVA_OK;  // a codec the engine does not know contributes nothing
  }
}

kelva_status_t variance_over_blocks(const engine* eng, uint32_t col, double eps, int64_t t_start,
                                    int64_t t_end, variance_state* st) {
  const block_provider* p = eng->provider;
  for (uint32_t b = 0; b < p->num_blocks; ++b) {
    block_index_entry entry;
    KELVA_TRY(p->get_block_index(p->ctx, b, &entry));
    if (!block_in_window(&entry, t_start, t_end)) continue;
    block_ctx ctx;
    KELVA_TRY(block_ctx_open(eng, b, &ctx));
    const kelva_status_t status =
        variance_of_open_block(eng, &ctx, entry, col, eps, t_start, t_end, st);
    block_ctx_close(&ctx);
    KELVA_TRY(status);
    algebra_summary_merge(&st->total, &st->block);
  }
  return KELVA_OK;
}

}  // namespace

extern "C" {

kelva_status_t engine_query_variance(const engine* eng, const char* column, int64_t t_start,
                                     int64_t t_end, kelva_result_t* result) {
  if (eng == nullptr || eng->provider == nullptr || column == nullptr || result == nullptr) {
    return KELVA_ERR_PARAM;
  }
  uint32_t col = 0;
  KELVA_TRY(engine_resolve_column(eng, column, &col));
  const block_provider* p = eng->provider;
  const double eps = p->col_epsilon[col];
  if (p->num_blocks == 0) return KELVA_ERR_NOTFOUND;

  variance_state st;
  query_runs_init(&st.runs);
  const kelva_status_t status = variance_over_blocks(eng, col, eps, t_start, t_end, &st);
  query_runs_release(&st.runs);
  KELVA_TRY(status);
  if (st.total.n == 0) return KELVA_ERR_NOTFOUND;

  const double n = static_cast<double>(st.total.n);
  const double variance = st.total.m2 / n;
  double e = eps > 0.0 ? eps : 0.0;
  if (st.bound > e) e = st.bound;
  const double s = std::sqrt(variance);
  // Merging adds a few rounding steps of the squared deviations on top of the headers' own.
  const double rounding = (st.rounding + 8.0 * kUnitRoundoff * st.total.m2) / n;
  const double total_rows = p->total_rows > 0 ? static_cast<double>(p->total_rows) : n;
  result->value = variance;
  result->error_bound = 2.0 * (s + e) * e + e * e + rounding;
  result->rows_scanned = st.total.n;
  result->pct_data_read = 100.0 * n / total_rows;
  result->pct_algebraic = 100.0 * static_cast<double>(st.rows_algebraic) / n;
  return KELVA_OK;
}

}  // extern "C"
