// Mean and count queries.
//
// Every addition to a mean goes through one compensated sum, whether it is a block's
// statistics, a segment's closed-form sum or a single decoded value. The error bound is the
// largest distance from the values written that any contribution may carry: the column's
// bound, the bound the segment encoder chose for a block when the column has none, and the
// rounding of quantised codes for decoded values.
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
#include "core/query/row_summary.h"
#include "core/query/row_times.h"

namespace {

constexpr double kUnitRoundoff = 0x1p-53;

struct mean_state {
  kelva::compensated_sum sum;
  uint64_t rows_total = 0;
  uint64_t rows_algebraic = 0;
  uint64_t rows_from_blocks = 0;
  double weighted_bound = 0.0;  // rows x bound of their values, over every block read
  double magnitude = 0.0;       // largest |value| of the rows from exact sources
  double scale = 1.0;           // contributions are summed times this power of two

  void widen(double min, double max) {
    const double m = std::fmax(std::fabs(min), std::fabs(max));
    if (m > magnitude || std::isnan(m)) magnitude = m;
  }
};

void add_block_stats(void* user, const col_block_stats* stats) {
  mean_state* st = static_cast<mean_state*>(user);
  st->sum.add(stats->sum);
  st->rows_total += stats->count;
  st->rows_algebraic += stats->count;
  st->widen(stats->min, stats->max);
}

void add_range_totals(void* user, const query_range_totals* totals) {
  mean_state* st = static_cast<mean_state*>(user);
  st->sum.add(totals->sum);
  st->rows_total += totals->count;
  st->rows_algebraic += totals->count;
  st->widen(totals->min, totals->max);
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
  st->sum.add(part * st->scale);
  const uint64_t rows = static_cast<uint64_t>(local_last) - local_first + 1;
  st->rows_total += rows;
  st->rows_algebraic += rows;
  return KELVA_OK;
}

void add_run(void* user, double value, uint32_t rows) {
  mean_state* st = static_cast<mean_state*>(user);
  st->sum.add(value * st->scale * static_cast<double>(rows));
  st->widen(value, value);
  st->rows_total += rows;
  st->rows_algebraic += rows;
}

bool add_header(void* user, const raw_stats_hdr* hdr) {
  mean_state* st = static_cast<mean_state*>(user);
  st->sum.add(hdr->sum);
  st->rows_total += hdr->count;
  st->rows_algebraic += hdr->count;
  st->widen(hdr->min, hdr->max);
  return true;
}

void add_values(void* user, const double* values, uint32_t count) {
  mean_state* st = static_cast<mean_state*>(user);
  // A local sum stays in registers; through st it would be stored and reloaded per value.
  // At most a block's rows at once: a plain sum in four lanes rounds by no more than the
  // bound allows for statistics sums of as many rows (kBlockRows unit roundoffs of the
  // largest magnitude per row), and the block's sum joins the compensated total.
  double lanes[4] = {0.0, 0.0, 0.0, 0.0};
  double largest[4] = {0.0, 0.0, 0.0, 0.0};
  uint32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    for (int k = 0; k < 4; ++k) {
      const double v = values[i + k];
      lanes[k] += v;
      const double m = std::fabs(v);
      largest[k] = m > largest[k] || m != m ? m : largest[k];
    }
  }
  for (; i < count; ++i) {
    lanes[0] += values[i];
    const double m = std::fabs(values[i]);
    largest[0] = m > largest[0] || m != m ? m : largest[0];
  }
  st->sum.add((lanes[0] + lanes[1]) + (lanes[2] + lanes[3]));
  for (double m : largest) st->widen(m, m);
  st->rows_total += count;
}

void count_block_rows(void* user, query_block_source source, uint64_t rows, double bound) {
  if (source == QUERY_FROM_NOTHING) return;
  mean_state* st = static_cast<mean_state*>(user);
  st->rows_from_blocks += rows;
  st->weighted_bound += static_cast<double>(rows) * bound;
}

void add_summary(void* user, const row_summary* summary) {
  mean_state* st = static_cast<mean_state*>(user);
  st->sum.add(summary->sum);
  st->rows_total += summary->count;
  st->widen(summary->min, summary->max);
}

constexpr query_block_visitor kMeanVisitor = {add_block_stats,  add_segment_sum, add_run,
                                              add_header,       add_values,      count_block_rows,
                                              add_range_totals, add_summary};

using kelva::kOverflowScale;

bool decode_header(void*, const raw_stats_hdr*) { return false; }

void add_scaled_values(void* user, const double* values, uint32_t count) {
  mean_state* st = static_cast<mean_state*>(user);
  double part = 0.0;
  double largest = 0.0;
  for (uint32_t i = 0; i < count; ++i) {
    part += values[i] * kOverflowScale;
    const double m = std::fabs(values[i]);
    largest = m > largest || m != m ? m : largest;
  }
  st->sum.add(part);
  st->widen(largest, largest);
  st->rows_total += count;
}

constexpr query_block_visitor kScaledMeanVisitor = {
    nullptr,           add_segment_sum,  add_run, decode_header,
    add_scaled_values, count_block_rows, nullptr, nullptr};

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
  double largest_bound = 0.0;
  KELVA_TRY(query_column_blocks(eng, col, t_start, t_end, &kMeanVisitor, &st, &largest_bound));
  if (st.rows_total == 0) return KELVA_ERR_NOTFOUND;
  if (!std::isfinite(st.sum.sum) && std::isfinite(st.magnitude)) {
    // Finite values whose sum overflowed: their mean is finite.
    mean_state scaled;
    scaled.scale = kOverflowScale;
    KELVA_TRY(query_column_blocks(eng, col, t_start, t_end, &kScaledMeanVisitor, &scaled,
                                  &largest_bound));
    if (scaled.rows_total == st.rows_total && std::isfinite(scaled.sum.sum)) st = scaled;
  }

  const double rows = static_cast<double>(st.rows_total);
  const double total = p->total_rows > 0 ? static_cast<double>(p->total_rows) : rows;
  const double read = unbounded ? static_cast<double>(st.rows_from_blocks) : rows;
  const double mean = st.sum.sum / rows / st.scale;
  // Each row's value keeps its block's bound, so the mean keeps their mean. Exact sources
  // add only rounding: statistics sums of at most a block's rows of magnitude m added in row
  // order round by at most kBlockRows u m per row, the compensated sum and the division by a
  // few units of the mean. The bound is the same whichever way the blocks were answered.
  result->value = mean;
  result->error_bound = st.weighted_bound / rows * (1.0 + 1e-12) +
                        (kelva::kBlockRows + 8.0) * kUnitRoundoff * st.magnitude +
                        4.0 * kUnitRoundoff * std::fabs(mean);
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
  uint32_t from = 0;
  uint32_t to = p->num_blocks;
  uint32_t inside_first = 1;  // blocks counted from the index alone
  uint32_t inside_last = 0;
  if (eng->cache != nullptr) {
    bool usable = false;
    query_window_blocks w;
    KELVA_TRY(query_totals_window(eng->cache, p, t_start, t_end, &usable, &w));
    if (usable) {
      from = w.overlap_first;
      to = w.overlap_first <= w.overlap_last ? w.overlap_last + 1 : from;
      inside_first = w.inside_first;
      inside_last = w.inside_last;
      total = query_totals_rows(eng->cache, inside_first, inside_last);
    }
  }
  for (uint32_t b = from; b < to; ++b) {
    if (b >= inside_first && b <= inside_last) {
      b = inside_last;
      continue;
    }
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
