// Variance query.
//
// With the column's summary index (column_summary.h) a block wholly in the window is one
// summary from the index, without opening it, and a block the window cuts is its whole pieces
// from the index and the rows of the at most two pieces it cuts. Their means are kept as
// unevaluated sums of two doubles, so that the difference of two means far from 0 keeps the
// accuracy of the spread, and every merge adds the rounding it can carry to the bound. Blocks
// the index does not hold (run-length blocks, a reader without cache) and whole quantised
// blocks, whose header holds the values written, are read as follows.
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
#include "core/query/column_summary.h"
#include "core/query/moments.h"

namespace {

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
  double mean = 0.0;
  double m2 = 0.0;
  double err = 0.0;
  if (!moments_from_header(hdr, &mean, &m2, &err)) return false;
  const double k = static_cast<double>(hdr->count);
  st->block.n = hdr->count;
  st->block.mean = mean;
  st->block.m2 = m2;
  st->rounding += err;
  // The header's sum was added in row order: (k - 1) u k m, and the division.
  const double m = std::fmax(std::fabs(hdr->min), std::fabs(hdr->max));
  st->block_mean_err = (k + 1.0) * kUnitRoundoff * m + kUnitRoundoff * std::fabs(mean);
  return true;
}

void summarise_values(void* user, const double* v, uint32_t count) {
  variance_state* st = static_cast<variance_state*>(user);
  const summary_moments m = summary_moments_of(v, count);
  st->block.n = count;
  st->block.mean = m.mean;
  // NaN (a NaN value, or infinities) stays NaN; squared deviations beyond the doubles make
  // the variance +Inf, as its exact value is then.
  st->block.m2 = m.m2;
  if (std::isfinite(m.m2)) {
    // The squared deviations added in row order round by up to (n - 1) u of their sum,
    // the deviations themselves by u each (2 u of every square).
    st->rounding += (static_cast<double>(count) + 3.0) * kUnitRoundoff * m.m2;
  }
  st->block_mean_err = 4.0 * kUnitRoundoff * std::fabs(st->block.mean);
}

// Folds the block's summary into the total.
void fold_block(variance_state* st) {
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
  fold_block(st);
}

// Provider statistics carry no squared deviations, so every block is read.
constexpr query_block_visitor kVarianceVisitor = {nullptr,          merge_segment,    merge_run,
                                                  summarise_header, summarise_values, merge_block,
                                                  nullptr,          nullptr};

// Rows first ... last of block b (open in ctx, ref its column entry) from the index: whole
// pieces from their moments, the rows of the pieces the range cuts read. *read gets how many.
kelva_status_t indexed_rows(const engine* eng, const column_summary* index, uint32_t col,
                            const block_ctx* ctx, const fmt_column_entry* ref,
                            const summary_block_moments& m, const summary_piece* pieces,
                            uint32_t first, uint32_t last, moments_part* part, double* rounding,
                            uint64_t* read) {
  const uint32_t num_rows = ctx->num_rows;
  *part = moments_part{0, 0.0, 0.0, 0.0, 0.0};
  *read = 0;
  if (first == 0 && last + 1 == num_rows) {
    *part = m.whole;
    *rounding += m.whole_rounding;
    return KELVA_OK;
  }
  engine_row_cursor cursor;
  double cursor_bound = 0.0;
  KELVA_TRY(
      engine_row_cursor_open_rows(eng, ctx->block, col, ref, num_rows, &cursor, &cursor_bound));
  const uint32_t first_piece = first / SUMMARY_PIECE_ROWS;
  const uint32_t last_piece = last / SUMMARY_PIECE_ROWS;
  if (last_piece - first_piece <= 2) {
    // At most one whole piece: one pass over the rows rounds less than merging the parts.
    double values[3 * SUMMARY_PIECE_ROWS];
    KELVA_TRY(engine_row_cursor_read(&cursor, first, last, values));
    double magnitude = 0.0;
    for (uint32_t k = first_piece; k <= last_piece; ++k) {
      magnitude =
          std::fmax(magnitude, std::fmax(std::fabs(pieces[k].min), std::fabs(pieces[k].max)));
    }
    *part = moments_part_of(summary_moments_of(values, last - first + 1), last - first + 1,
                            magnitude, rounding);
    *read = last - first + 1;
    return KELVA_OK;
  }
  summary_piece_cache cache;
  summary_piece_cache_init(&cache);
  for (uint32_t k = first_piece; k <= last_piece; ++k) {
    const uint32_t lo = k * SUMMARY_PIECE_ROWS;
    const uint32_t hi =
        num_rows - lo > SUMMARY_PIECE_ROWS ? lo + SUMMARY_PIECE_ROWS - 1 : num_rows - 1;
    const uint32_t a = first > lo ? first : lo;
    const uint32_t z = last < hi ? last : hi;
    // The piece's extremes bound every row of it, those of a cut too.
    const double magnitude = std::fmax(std::fabs(pieces[k].min), std::fabs(pieces[k].max));
    if (a == lo && z == hi) {
      moments_merge(part, moments_part_of(m.pieces[k], hi - lo + 1, magnitude, rounding), rounding);
      continue;
    }
    const double* values = nullptr;
    KELVA_TRY(column_summary_piece_values(index, ctx->block, &cursor, &cache, k, &values));
    const summary_moments cut = summary_moments_of(values + (a - lo), z - a + 1);
    moments_merge(part, moments_part_of(cut, z - a + 1, magnitude, rounding), rounding);
    *read += z - a + 1;
  }
  return KELVA_OK;
}

// The walk over the blocks of a window with the index.
struct indexed_walk {
  const engine* eng;
  column_summary* index;
  uint32_t col;
  int64_t t_start;
  int64_t t_end;
  moments_part total;    // the blocks the index holds
  double rounding;       // on their squared deviations
  variance_state other;  // the blocks it does not
  query_runs runs;
  double e;
};

// The rows of block b (open in ctx) in the window: from the index when it holds the block or
// can summarise it now, else as query_column_blocks hands them over (to_visitor: at once). A
// whole block whose statistics header holds the values written while its rows serve them
// within a bound (quantised values) is answered from the header.
void header_block(indexed_walk* q, const raw_stats_hdr& hdr) {
  summarise_header(&q->other, &hdr);  // trusted: summary_header_for_block checked it
  merge_block(&q->other, QUERY_FROM_HEADER, hdr.count, 0.0);
}

kelva_status_t open_block(indexed_walk* q, block_ctx* ctx, const block_index_entry& entry,
                          bool whole, bool to_visitor) {
  fmt_column_entry ref;
  summary_block_moments m;
  double bound = 0.0;
  const summary_piece* pieces = nullptr;
  if (!to_visitor) {
    KELVA_TRY(block_ctx_find_column(ctx, q->col, &ref));
    if (whole) {
      column_summary_note_header(q->index, ctx->block, &ref, ctx->num_rows);
      raw_stats_hdr hdr;
      if (summary_header_for_block(&ref, ctx->num_rows, &hdr)) {
        header_block(q, hdr);
        return KELVA_OK;
      }
    }
    to_visitor =
        !column_summary_block(q->eng, q->index, ctx->block, &ref, ctx->num_rows, &bound, &pieces) ||
        !column_summary_moments(q->index, ctx->block, ctx->num_rows, &bound, &m);
  }
  if (to_visitor) {
    return query_visit_block(q->eng, ctx, &entry, q->col, q->t_start, q->t_end, &kVarianceVisitor,
                             &q->other, &q->runs, &q->e);
  }
  query_block_rows rows;
  KELVA_TRY(query_block_rows_in_window(ctx, &entry, q->t_start, q->t_end, &rows));
  if (rows.first > rows.last) return KELVA_OK;
  moments_part part;
  uint64_t read = 0;
  KELVA_TRY(indexed_rows(q->eng, q->index, q->col, ctx, &ref, m, pieces, rows.first, rows.last,
                         &part, &q->rounding, &read));
  // Rows from the index's moments count as answered without decoding whichever query
  // summarised the block, so that a query answers the same the first time and after.
  q->other.rows_algebraic += part.n - read;
  moments_merge(&q->total, part, &q->rounding);
  if (bound > q->e) q->e = bound;
  return KELVA_OK;
}

// Every block in the window, those wholly inside it that the index holds (or whose header it
// keeps) without opening them.
kelva_status_t indexed_blocks(indexed_walk* q) {
  const block_provider* p = q->eng->provider;
  for (uint32_t b = 0; b < p->num_blocks; ++b) {
    block_index_entry entry;
    KELVA_TRY(p->get_block_index(p->ctx, b, &entry));
    if (!block_in_window(&entry, q->t_start, q->t_end)) continue;
    const bool whole = (q->t_start == 0 || entry.ts_first >= q->t_start) &&
                       (q->t_end == 0 || entry.ts_last <= q->t_end) &&
                       entry.ts_first <= entry.ts_last && entry.num_rows > 0;
    raw_stats_hdr hdr;
    const int header = whole ? column_summary_header(q->index, b, &hdr) : -1;
    if (header == 1 && hdr.count == entry.num_rows) {
      header_block(q, hdr);
      continue;
    }
    summary_block_moments m;
    double bound = 0.0;
    if (whole && header == 0 && column_summary_moments(q->index, b, entry.num_rows, &bound, &m)) {
      moments_merge(&q->total, m.whole, &q->rounding);
      q->rounding += m.whole_rounding;
      q->other.rows_algebraic += entry.num_rows;
      if (bound > q->e) q->e = bound;
      continue;
    }
    block_ctx ctx;
    KELVA_TRY(block_ctx_open(q->eng, b, &ctx));
    const kelva_status_t status =
        open_block(q, &ctx, entry, whole, column_summary_refused(q->index, b));
    block_ctx_close(&ctx);
    KELVA_TRY(status);
  }
  return KELVA_OK;
}

}  // namespace

extern "C" {

kelva_status_t engine_query_variance(const engine* eng, const char* column, int64_t t_start,
                                     int64_t t_end, kelva_result_t* result) {
  uint32_t col = 0;
  double eps = 0.0;
  KELVA_TRY(query_column_begin(eng, column, result, &col, &eps));
  const block_provider* p = eng->provider;

  variance_state st;
  // The largest bound of the values the blocks hand over, as for the mean and the extremes,
  // not the column's epsilon: a column kept exactly under a bound (counts, decimals)
  // answers within rounding.
  double e = 0.0;
  column_summary* index = nullptr;
  KELVA_TRY(column_summary_get(eng, col, &index));
  if (index == nullptr) {
    KELVA_TRY(query_column_blocks(eng, col, t_start, t_end, &kVarianceVisitor, &st, &e));
  } else {
    indexed_walk q{eng, index, col, t_start, t_end, {0, 0.0, 0.0, 0.0, 0.0}, 0.0, {}, {}, e};
    KELVA_TRY(query_runs_init(&q.runs));
    const kelva_status_t status = indexed_blocks(&q);
    query_runs_release(&q.runs);
    KELVA_TRY(status);
    // The blocks read without the index join as one more part.
    const moments_part other{q.other.total.n, q.other.total.mean, 0.0, q.other.total.m2,
                             q.other.total_mean_err};
    moments_merge(&q.total, other, &q.rounding);
    st.total = algebra_summary{q.total.n, q.total.mean, q.total.m2};
    st.rows_algebraic = q.other.rows_algebraic;
    st.rounding = q.other.rounding + q.rounding;
    e = q.e;
  }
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
