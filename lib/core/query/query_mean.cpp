// Mean and count queries.
//
// Every addition to a mean goes through one compensated sum, whether it is a block's
// statistics, a segment's closed-form sum or a single decoded value. The error bound is the
// largest distance from the values written that any contribution may carry: the column's
// bound, the bound the segment encoder chose for a block when the column has none, and the
// rounding of quantised or decimal codes for decoded values.
#include "core/query/query_mean.h"

#include <cmath>
#include <cstdlib>

#include "core/bytes.h"
#include "core/codecs/pla.h"
#include "core/codecs/raw_stats.h"
#include "core/common.h"
#include "core/query/accumulators.h"
#include "core/query/algebra.h"
#include "core/query/block_walk.h"

namespace {

struct mean_state {
  kelva::compensated_sum sum;
  uint64_t rows_total = 0;
  uint64_t rows_algebraic = 0;
  uint64_t rows_from_blocks = 0;
};

void add_block_stats(void* user, const col_block_stats* stats) {
  mean_state* st = static_cast<mean_state*>(user);
  st->sum.add(stats->sum);
  st->rows_total += stats->count;
  st->rows_algebraic += stats->count;
}

kelva_status_t add_segment_sum(void* user, uint32_t codec, const uint8_t* record, uint16_t length,
                               uint32_t local_first, uint32_t local_last) {
  mean_state* st = static_cast<mean_state*>(user);
  double part = 0.0;
  if (codec == KELVA_CODEC_PLA_LINEAR) {
    pla_linear_segment seg;
    pla_load_linear(record, &seg);
    part = algebra_partial_sum(local_first, local_last, seg.slope, seg.intercept);
  } else {
    pla_cubic_segment seg;
    pla_load_cubic(record, &seg);
    part = algebra_cheb_partial_sum(&seg.coeffs, length, local_first, local_last);
  }
  st->sum.add(part);
  const uint64_t rows = static_cast<uint64_t>(local_last) - local_first + 1;
  st->rows_total += rows;
  st->rows_algebraic += rows;
  return KELVA_OK;
}

void add_run(void* user, double value, uint32_t rows) {
  mean_state* st = static_cast<mean_state*>(user);
  st->sum.add(value * static_cast<double>(rows));
  st->rows_total += rows;
  st->rows_algebraic += rows;
}

bool add_header(void* user, const raw_stats_hdr* hdr) {
  mean_state* st = static_cast<mean_state*>(user);
  st->sum.add(hdr->sum);
  st->rows_total += hdr->count;
  st->rows_algebraic += hdr->count;
  return true;
}

void add_values(void* user, const double* values, uint32_t count) {
  mean_state* st = static_cast<mean_state*>(user);
  // A local sum stays in registers; through st it would be stored and reloaded per value.
  kelva::compensated_sum sum = st->sum;
  for (uint32_t i = 0; i < count; ++i) sum.add(values[i]);
  st->sum = sum;
  st->rows_total += count;
}

void count_block_rows(void* user, query_block_source source, uint64_t rows) {
  if (source != QUERY_FROM_NOTHING) static_cast<mean_state*>(user)->rows_from_blocks += rows;
}

constexpr query_block_visitor kMeanVisitor = {add_block_stats, add_segment_sum, add_run,
                                              add_header,      add_values,      count_block_rows};

}  // namespace

extern "C" {

kelva_status_t engine_query_mean(const engine* eng, const char* column, int64_t t_start,
                                 int64_t t_end, kelva_result_t* result) {
  uint32_t col = 0;
  double eps = 0.0;
  KELVA_TRY(query_column_begin(eng, column, result, &col, &eps));
  const block_provider* p = eng->provider;
  const bool unbounded = t_start == 0 && t_end == 0;

  mean_state st;
  double bound = eps > 0.0 ? eps : 0.0;
  KELVA_TRY(query_column_blocks(eng, col, t_start, t_end, &kMeanVisitor, &st, &bound));
  if (st.rows_total == 0) return KELVA_ERR_NOTFOUND;

  const double rows = static_cast<double>(st.rows_total);
  const double total = p->total_rows > 0 ? static_cast<double>(p->total_rows) : rows;
  const double read = unbounded ? static_cast<double>(st.rows_from_blocks) : rows;
  result->value = st.sum.sum / rows;
  result->error_bound = bound;
  result->rows_scanned = st.rows_total;
  result->pct_data_read = 100.0 * read / total;
  result->pct_algebraic = 100.0 * static_cast<double>(st.rows_algebraic) / rows;
  return KELVA_OK;
}

kelva_status_t engine_query_count(const engine* eng, int64_t t_start, int64_t t_end,
                                  uint64_t* count) {
  if (eng == nullptr || eng->provider == nullptr || count == nullptr) return KELVA_ERR_PARAM;
  const block_provider* p = eng->provider;
  const bool unbounded = t_start == 0 && t_end == 0;
  uint64_t total = 0;
  for (uint32_t b = 0; b < p->num_blocks; ++b) {
    block_index_entry entry;
    KELVA_TRY(p->get_block_index(p->ctx, b, &entry));
    if (unbounded) {
      total += entry.num_rows;
      continue;
    }
    if (!block_in_window(&entry, t_start, t_end)) continue;
    block_ctx ctx;
    KELVA_TRY(block_ctx_open(eng, b, &ctx));
    query_block_rows rows;
    const kelva_status_t status = query_block_rows_in_window(&ctx, &entry, t_start, t_end, &rows);
    block_ctx_close(&ctx);
    KELVA_TRY(status);
    if (rows.first <= rows.last) total += static_cast<uint64_t>(rows.last) - rows.first + 1;
  }
  *count = total;
  return KELVA_OK;
}

}  // extern "C"
