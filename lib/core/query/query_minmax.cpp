// Minimum and maximum queries.
//
// Fitted segments give the exact extreme of their fitted values over the rows taken (the
// ends of a linear run; for a cubic, the range ends and the grid rows beside its critical
// points), so a whole block and a window over all its rows agree, and the answer stays
// within the segments' bound of the extreme of the values written.
#include "core/query/query_minmax.h"

#include <cmath>

#include "core/codecs/pla.h"
#include "core/codecs/raw_stats.h"
#include "core/common.h"
#include "core/query/algebra.h"
#include "core/query/query_mean.h"

namespace {

struct extreme_state {
  bool want_min = true;
  bool seen = false;
  double value = 0.0;
  double bound = 0.0;
  bool read_blocks = false;
  uint32_t codec = 0;  // of the segment walk under way
  query_runs runs;

  // Strict comparisons: the first of equal values stays and a NaN replaces nothing.
  void take(double v) {
    if (!seen) {
      seen = true;
      value = v;
    } else if (want_min ? (value > v) : (v > value)) {
      value = v;
    }
  }
};

kelva_status_t take_segment_extreme(void* user, const uint8_t* record, uint16_t length,
                                    uint32_t local_first, uint32_t local_last) {
  extreme_state* st = static_cast<extreme_state*>(user);
  if (st->codec == KELVA_CODEC_PLA_LINEAR) {
    pla_linear_segment seg;
    pla_load_linear(record, &seg);
    const double a = seg.slope * static_cast<double>(local_first) + seg.intercept;
    const double b = seg.slope * static_cast<double>(local_last) + seg.intercept;
    if (st->want_min) {
      st->take(seg.slope >= 0.0 ? a : b);
    } else {
      st->take(seg.slope < 0.0 ? a : b);
    }
  } else {
    pla_cubic_segment seg;
    pla_load_cubic(record, &seg);
    double lo = 0.0;
    double hi = 0.0;
    algebra_cheb_grid_extremes(&seg.coeffs, length, local_first, local_last, &lo, &hi);
    st->take(st->want_min ? lo : hi);
  }
  return KELVA_OK;
}

kelva_status_t take_decoded(const fmt_column_entry& ref, uint32_t num_rows, uint32_t first,
                            uint32_t last, extreme_state* st) {
  query_rows rows;
  const kelva_status_t status = query_read_rows(&ref, num_rows, first, last, &rows);
  if (status == KELVA_OK) {
    for (uint32_t i = 0; i <= last - first; ++i) st->take(rows.rows[i]);
  }
  query_rows_release(&rows);
  return status;
}

void take_run(void* user, double value, uint32_t rows) {
  if (rows > 0) static_cast<extreme_state*>(user)->take(value);
}

kelva_status_t extreme_of_open_block(const engine* eng, block_ctx* ctx,
                                     const block_index_entry& entry, uint32_t col, double eps,
                                     int64_t t_start, int64_t t_end, extreme_state* st) {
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
      KELVA_TRY(query_walk_segments(&ref, ctx->num_rows, rows.first, rows.last,
                                    take_segment_extreme, st));
      if (bound > st->bound) st->bound = bound;
      return KELVA_OK;
    }
    case KELVA_CODEC_RAW_STATS:
    case KELVA_CODEC_DECIMAL:
    case KELVA_CODEC_QUANT8:
    case KELVA_CODEC_QUANT16: {
      raw_stats_hdr hdr;
      KELVA_TRY(raw_stats_parse_hdr(ref.payload, ref.payload_len, &hdr));
      if (hdr.count != ctx->num_rows) return KELVA_ERR_FORMAT;
      if (rows.whole) {
        st->take(st->want_min ? hdr.min : hdr.max);
        return KELVA_OK;
      }
      KELVA_TRY(take_decoded(ref, ctx->num_rows, rows.first, rows.last, st));
      const double bound = query_decoded_bound(codec, &hdr);
      if (bound > st->bound) st->bound = bound;
      return KELVA_OK;
    }
    case KELVA_CODEC_RLE:
      KELVA_TRY(query_runs_parse(&st->runs, &ref, ctx->num_rows));
      query_runs_walk(&st->runs, rows.first, rows.last, take_run, st);
      return KELVA_OK;
    default:
      return KELVA_OK;  // a codec the engine does not know gives no candidate
  }
}

kelva_status_t extremes_over_blocks(const engine* eng, uint32_t col, double eps, int64_t t_start,
                                    int64_t t_end, extreme_state* st) {
  const block_provider* p = eng->provider;
  const bool unbounded = t_start == 0 && t_end == 0;
  for (uint32_t b = 0; b < p->num_blocks; ++b) {
    block_index_entry entry;
    KELVA_TRY(p->get_block_index(p->ctx, b, &entry));
    if (!block_in_window(&entry, t_start, t_end)) continue;
    if (unbounded && p->get_col_stats != nullptr) {
      col_block_stats stats;
      if (p->get_col_stats(p->ctx, b, col, &stats) == KELVA_OK) {
        st->take(st->want_min ? stats.min : stats.max);
        continue;
      }
    }
    st->read_blocks = true;
    block_ctx ctx;
    KELVA_TRY(block_ctx_open(eng, b, &ctx));
    const kelva_status_t status =
        extreme_of_open_block(eng, &ctx, entry, col, eps, t_start, t_end, st);
    block_ctx_close(&ctx);
    KELVA_TRY(status);
  }
  return KELVA_OK;
}

kelva_status_t engine_query_minmax(const engine* eng, const char* column, int64_t t_start,
                                   int64_t t_end, bool want_min, kelva_result_t* result) {
  if (eng == nullptr || eng->provider == nullptr || column == nullptr || result == nullptr) {
    return KELVA_ERR_PARAM;
  }
  uint32_t col = 0;
  KELVA_TRY(engine_resolve_column(eng, column, &col));
  const block_provider* p = eng->provider;
  const double eps = p->col_epsilon[col];
  if (p->num_blocks == 0) return KELVA_ERR_NOTFOUND;

  extreme_state st;
  st.want_min = want_min;
  query_runs_init(&st.runs);
  const kelva_status_t status = extremes_over_blocks(eng, col, eps, t_start, t_end, &st);
  query_runs_release(&st.runs);
  KELVA_TRY(status);
  if (!st.seen) return KELVA_ERR_NOTFOUND;
  double bound = eps > 0.0 ? eps : 0.0;
  if (st.bound > bound) bound = st.bound;
  result->value = st.value;
  result->error_bound = bound;
  result->rows_scanned = p->total_rows;
  result->pct_data_read = st.read_blocks ? 100.0 : 0.0;
  result->pct_algebraic = 100.0;
  return KELVA_OK;
}

}  // namespace

extern "C" {

kelva_status_t engine_query_min(const engine* eng, const char* column, int64_t t_start,
                                int64_t t_end, kelva_result_t* result) {
  return engine_query_minmax(eng, column, t_start, t_end, true, result);
}

kelva_status_t engine_query_max(const engine* eng, const char* column, int64_t t_start,
                                int64_t t_end, kelva_result_t* result) {
  return engine_query_minmax(eng, column, t_start, t_end, false, result);
}

}  // extern "C"
