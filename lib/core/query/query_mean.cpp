// Mean and count queries, and the block-level steps shared with the extreme and variance
// queries.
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
#include "core/codecs/grid.h"
#include "core/codecs/pla.h"
#include "core/codecs/raw_stats.h"
#include "core/codecs/rle_codec.h"
#include "core/common.h"
#include "core/query/accumulators.h"
#include "core/query/algebra.h"
#include "core/query/query_point.h"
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

  void widen(double min, double max) {
    const double m = std::fmax(std::fabs(min), std::fabs(max));
    if (m > magnitude || std::isnan(m)) magnitude = m;
  }
};

bool is_segment_codec(uint32_t codec) {
  return codec == KELVA_CODEC_PLA_LINEAR || codec == KELVA_CODEC_PLA_CHEB3;
}

bool has_stats_header(uint32_t codec) {
  return codec == KELVA_CODEC_RAW_STATS || codec == KELVA_CODEC_DECIMAL ||
         codec == KELVA_CODEC_QUANT8 || codec == KELVA_CODEC_QUANT16 || codec == KELVA_CODEC_GRID;
}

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
  st->sum.add(part);
  const uint64_t rows = static_cast<uint64_t>(local_last) - local_first + 1;
  st->rows_total += rows;
  st->rows_algebraic += rows;
  return KELVA_OK;
}

void add_run(void* user, double value, uint32_t rows) {
  mean_state* st = static_cast<mean_state*>(user);
  st->sum.add(value * static_cast<double>(rows));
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

// Reads the rows a block gives into a buffer on the stack, kept out of visit_open_block so
// that blocks answered without values do not carry its frame.
// Summary of the rows a window leaves out of a block (those before first and after last)
// from the block's header: the header's sum less theirs, and its extremes when the rows left
// out hold neither. False when that cannot be told (NaN, an extreme among them, or more rows
// left out than taken), the rows then to be read.
bool summary_by_complement(engine_row_cursor* cursor, const raw_stats_hdr& hdr, uint32_t num_rows,
                           const query_block_rows& rows, double e, double* scratch,
                           row_summary* out) {
  const uint64_t taken = uint64_t{rows.last} - rows.first + 1;
  if (2 * taken <= num_rows || !std::isfinite(hdr.sum) || !(hdr.min <= hdr.max)) return false;
  row_summary left{0, 0.0, 0.0, 0.0};
  bool any = false;
  auto add = [&](uint32_t a, uint32_t b) {
    row_summary part;
    if (engine_row_cursor_summary(cursor, a, b, scratch, &part) != KELVA_OK) return false;
    if (!any) {
      left = part;
    } else {
      left.count += part.count;
      left.sum += part.sum;
      left.min = part.min < left.min ? part.min : left.min;
      left.max = part.max > left.max ? part.max : left.max;
    }
    any = true;
    return true;
  };
  if (rows.first > 0 && !add(0, rows.first - 1)) return false;
  if (rows.last + 1 < num_rows && !add(rows.last + 1, num_rows - 1)) return false;
  // The rows left out were written within e of what they serve: beyond e inside the
  // header's extremes, they cannot hold either.
  if (!any || !std::isfinite(left.sum) || !(left.min - e > hdr.min) || !(left.max + e < hdr.max)) {
    return false;
  }
  out->count = taken;
  out->sum = hdr.sum - left.sum;
  out->min = hdr.min;
  out->max = hdr.max;
  return true;
}

[[gnu::noinline]] kelva_status_t visit_rows(const fmt_column_entry* ref, uint32_t num_rows,
                                            const query_block_rows& rows, const raw_stats_hdr& hdr,
                                            double e, const query_block_visitor* visitor,
                                            void* user, double* extra_bound) {
  const uint32_t codec = ref->codec & 0xFFu;
  double scratch[kelva::kBlockRows];
  if (visitor->summary == nullptr) {
    KELVA_TRY(query_read_rows(ref, num_rows, rows.first, rows.last, scratch));
    visitor->values(user, scratch, rows.last - rows.first + 1);
    return KELVA_OK;
  }
  // The same checks as reading the rows: a raw payload must hold every row of the block.
  if (codec == KELVA_CODEC_RAW_STATS && ref->payload_len < RAW_STATS_HDR_SIZE + 8ull * num_rows) {
    return KELVA_ERR_FORMAT;
  }
  engine_row_cursor cursor;
  KELVA_TRY(engine_row_cursor_open(ref, num_rows, &cursor));
  row_summary summary;
  // A window that takes most of a block: its header less the few rows left out. The
  // header's sum was added in row order over the whole block, a rounding the rows taken
  // carry beside the bound of the rows left out.
  if (summary_by_complement(&cursor, hdr, num_rows, rows, e, scratch, &summary)) {
    const double n = static_cast<double>(num_rows);
    const double m = std::fmax(std::fabs(hdr.min), std::fabs(hdr.max));
    *extra_bound = (n - 1) * n * kUnitRoundoff * m / static_cast<double>(summary.count);
    visitor->summary(user, &summary);
    return KELVA_OK;
  }
  KELVA_TRY(engine_row_cursor_summary(&cursor, rows.first, rows.last, scratch, &summary));
  visitor->summary(user, &summary);
  return KELVA_OK;
}

// Hands the rows of an open block in the window to the visitor, by the column's codec.
kelva_status_t visit_open_block(const engine* eng, block_ctx* ctx, const block_index_entry& entry,
                                uint32_t col, double eps, int64_t t_start, int64_t t_end,
                                const query_block_visitor* visitor, void* user, query_runs* runs,
                                double* bound) {
  fmt_column_entry ref;
  KELVA_TRY(block_ctx_find_column(ctx, col, &ref));
  query_block_rows rows;  // none for a block without rows
  KELVA_TRY(query_block_rows_in_window(ctx, &entry, t_start, t_end, &rows));
  if (rows.first > rows.last) {
    visitor->block_done(user, QUERY_FROM_NOTHING, 0, 0.0);
    return KELVA_OK;
  }
  const uint32_t codec = ref.codec & 0xFFu;
  const uint64_t taken = static_cast<uint64_t>(rows.last) - rows.first + 1;
  query_block_source source = QUERY_FROM_NOTHING;  // a codec the engine does not know
  double block_bound = 0.0;

  if (is_segment_codec(codec)) {
    double segment_bound = 0.0;
    KELVA_TRY(query_segment_bound(eng, ctx->block, col, eps, &ref, ctx->num_rows, &segment_bound));
    KELVA_TRY(
        query_walk_segments(&ref, ctx->num_rows, rows.first, rows.last, visitor->segment, user));
    if (segment_bound > *bound) *bound = segment_bound;
    block_bound = segment_bound;
    source = QUERY_FROM_SEGMENTS;
  } else if (has_stats_header(codec)) {
    raw_stats_hdr hdr;
    KELVA_TRY(raw_stats_parse_hdr(ref.payload, ref.payload_len, &hdr));
    if (hdr.count != ctx->num_rows) return KELVA_ERR_FORMAT;
    if (rows.whole && visitor->header(user, &hdr)) {
      source = QUERY_FROM_HEADER;
    } else {
      // The grid codec's values carry the bound its payload states.
      const double value_bound = codec == KELVA_CODEC_GRID
                                     ? grid_error_bound(ref.payload, ref.payload_len)
                                     : query_decoded_bound(codec, &hdr);
      double extra_bound = 0.0;
      KELVA_TRY(
          visit_rows(&ref, ctx->num_rows, rows, hdr, value_bound, visitor, user, &extra_bound));
      const double decoded_bound = value_bound + extra_bound;
      if (decoded_bound > *bound) *bound = decoded_bound;
      block_bound = decoded_bound;
      source = QUERY_FROM_VALUES;
    }
  } else if (codec == KELVA_CODEC_RLE) {
    KELVA_TRY(query_runs_parse(runs, &ref, ctx->num_rows));
    query_runs_walk(runs, rows.first, rows.last, visitor->run, user);
    source = QUERY_FROM_RUNS;
  }
  visitor->block_done(user, source, source == QUERY_FROM_NOTHING ? 0 : taken, block_bound);
  return KELVA_OK;
}

kelva_status_t column_blocks(const engine* eng, uint32_t col, double eps, int64_t t_start,
                             int64_t t_end, const query_block_visitor* visitor, void* user,
                             query_runs* runs, double* bound) {
  const block_provider* p = eng->provider;
  const bool unbounded = t_start == 0 && t_end == 0;
  uint32_t from = 0;
  uint32_t to = p->num_blocks;
  uint32_t totals_first = 1;  // blocks answered by the running totals
  uint32_t totals_last = 0;
  if (eng->cache != nullptr && visitor->range_totals != nullptr && p->get_col_stats != nullptr) {
    bool usable = false;
    query_window_blocks w;
    KELVA_TRY(query_totals_window(eng->cache, p, t_start, t_end, &usable, &w));
    if (usable) {
      // Only the blocks the window overlaps are looked at.
      from = w.overlap_first;
      to = w.overlap_first <= w.overlap_last ? w.overlap_last + 1 : from;
      query_range_totals totals;
      bool have = false;
      if (w.inside_first <= w.inside_last) {
        KELVA_TRY(
            query_totals_range(eng->cache, p, col, w.inside_first, w.inside_last, &have, &totals));
      }
      if (have) {
        visitor->range_totals(user, &totals);
        totals_first = w.inside_first;
        totals_last = w.inside_last;
      }
    }
  }
  for (uint32_t b = from; b < to; ++b) {
    if (b >= totals_first && b <= totals_last) {
      b = totals_last;
      continue;
    }
    block_index_entry entry;
    KELVA_TRY(p->get_block_index(p->ctx, b, &entry));
    if (!block_in_window(&entry, t_start, t_end)) continue;
    if (unbounded && visitor->block_stats != nullptr && p->get_col_stats != nullptr) {
      col_block_stats stats;
      if (p->get_col_stats(p->ctx, b, col, &stats) == KELVA_OK) {
        visitor->block_stats(user, &stats);
        continue;
      }
    }
    block_ctx ctx;
    KELVA_TRY(block_ctx_open(eng, b, &ctx));
    const kelva_status_t status =
        visit_open_block(eng, &ctx, entry, col, eps, t_start, t_end, visitor, user, runs, bound);
    block_ctx_close(&ctx);
    KELVA_TRY(status);
  }
  return KELVA_OK;
}

// Fitted range of a whole segment-codec column entry (its records already validated).
struct fit_range {
  kelva::running_extreme min;
  kelva::running_extreme max;
  void take(double lo, double hi) {
    min.take(lo, true);
    max.take(hi, false);
  }
};

kelva_status_t widen_fit_range(void* user, uint32_t codec, const uint8_t* record, uint16_t length,
                               uint32_t local_first, uint32_t local_last) {
  fit_range* range = static_cast<fit_range*>(user);
  if (codec == KELVA_CODEC_PLA_LINEAR) {
    pla_linear_segment seg;
    pla_load_linear(record, &seg);
    const double a = seg.intercept + seg.slope * static_cast<double>(local_first);
    const double b = seg.intercept + seg.slope * static_cast<double>(local_last);
    range->take(a < b ? a : b, a < b ? b : a);
  } else {
    pla_cubic_segment seg;
    pla_load_cubic(record, &seg);
    double lo = 0.0;
    double hi = 0.0;
    algebra_cheb_grid_extremes(&seg.coeffs, length, local_first, local_last, &lo, &hi);
    range->take(lo, hi);
  }
  return KELVA_OK;
}

}  // namespace

extern "C" {

kelva_status_t query_block_rows_in_window(const block_ctx* ctx, const block_index_entry* entry,
                                          int64_t t_start, int64_t t_end, query_block_rows* out) {
  if (ctx == nullptr || entry == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  const uint32_t n = ctx->num_rows;
  out->whole = true;
  out->first = 1;
  out->last = 0;
  if (n == 0) return KELVA_OK;
  const bool cut_start = t_start != 0 && entry->ts_first < t_start;
  const bool cut_end = t_end != 0 && entry->ts_last > t_end;
  if (!cut_start && !cut_end && entry->ts_first <= entry->ts_last) {
    out->first = 0;
    out->last = n - 1;
    return KELVA_OK;
  }
  out->whole = false;
  // Rows from the first at or after t_start up to the last before t_end + 1 (t_end is below
  // the block's last timestamp, so t_end + 1 does not overflow).
  row_times times;
  row_times_init(&times, ctx, entry, nullptr, cut_end ? t_end + 1 : t_start);
  uint32_t first = 0;
  uint32_t past = n;
  if (cut_start) KELVA_TRY(row_times_first_from(&times, t_start, &first));
  if (cut_end) KELVA_TRY(row_times_first_from(&times, t_end + 1, &past));
  if (first >= past) return KELVA_OK;
  out->first = first;
  out->last = past - 1;
  if (first == 0 && past == n) out->whole = true;
  return KELVA_OK;
}

kelva_status_t query_walk_segments(const fmt_column_entry* entry, uint32_t num_rows, uint32_t first,
                                   uint32_t last, query_segment_visit visit, void* user) {
  if (entry == nullptr || visit == nullptr) return KELVA_ERR_PARAM;
  const uint32_t codec = entry->codec & 0xFFu;
  const uint64_t record_size =
      codec == KELVA_CODEC_PLA_LINEAR ? PLA_LINEAR_RECORD_SIZE : PLA_CUBIC_RECORD_SIZE;
  const uint64_t count = entry->payload_len / record_size;
  if (count == 0) return KELVA_ERR_FORMAT;
  const uint64_t length_offset = record_size - 2;
  uint64_t total = 0;
  for (uint64_t s = 0; s < count; ++s) {
    total += kelva::load_u16_le(entry->payload + s * record_size + length_offset);
  }
  if (total != num_rows) return KELVA_ERR_FORMAT;
  if (first > last) return KELVA_OK;
  uint64_t cursor = 0;
  for (uint64_t s = 0; s < count; ++s) {
    const uint8_t* record = entry->payload + s * record_size;
    const uint16_t n = kelva::load_u16_le(record + length_offset);
    if (n == 0) continue;
    if (cursor + n - 1 < first) {
      cursor += n;
      continue;
    }
    if (last < cursor) break;
    const uint32_t local_first = first >= cursor ? static_cast<uint32_t>(first - cursor) : 0;
    const uint32_t local_last =
        cursor + n - 1 <= last ? n - 1u : static_cast<uint32_t>(last - cursor);
    KELVA_TRY(visit(user, codec, record, n, local_first, local_last));
    cursor += n;
  }
  return KELVA_OK;
}

kelva_status_t query_segment_bound(const engine* eng, uint32_t block, uint32_t col, double eps,
                                   const fmt_column_entry* entry, uint32_t num_rows,
                                   double* bound) {
  if (eng == nullptr || eng->provider == nullptr || entry == nullptr || bound == nullptr) {
    return KELVA_ERR_PARAM;
  }
  if (eps > 0.0) {
    *bound = eps;
    return KELVA_OK;
  }
  const block_provider* p = eng->provider;
  if (p->get_col_stats != nullptr) {
    col_block_stats stats;
    if (p->get_col_stats(p->ctx, block, col, &stats) == KELVA_OK) {
      *bound = algebra_segment_epsilon(eps, stats.min, stats.max);
      return KELVA_OK;
    }
  }
  fit_range range;
  if (num_rows == 0) {
    *bound = algebra_segment_epsilon_from_fit(eps, 0.0, 0.0);
    return KELVA_OK;
  }
  KELVA_TRY(query_walk_segments(entry, num_rows, 0, num_rows - 1, widen_fit_range, &range));
  *bound = algebra_segment_epsilon_from_fit(eps, range.min.value, range.max.value);
  return KELVA_OK;
}

double query_decoded_bound(uint32_t codec, const raw_stats_hdr* hdr) {
  if (hdr == nullptr) return 0.0;
  const double range = hdr->max - hdr->min;
  switch (codec & 0xFFu) {
    case KELVA_CODEC_QUANT8:
      return range / (2.0 * 255.0) * (1.0 + 1e-9);
    case KELVA_CODEC_QUANT16:
      return range / (2.0 * 65535.0) * (1.0 + 1e-9);
    default:  // raw and decimal payloads decode bit for bit
      return 0.0;
  }
}

kelva_status_t query_read_rows(const fmt_column_entry* entry, uint32_t num_rows, uint32_t first,
                               uint32_t last, double* out) {
  if (entry == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  if (first > last || last >= num_rows) return KELVA_ERR_PARAM;
  const uint32_t codec = entry->codec & 0xFFu;
  if (!has_stats_header(codec)) return KELVA_ERR_PARAM;
  if (codec == KELVA_CODEC_RAW_STATS && entry->payload_len < RAW_STATS_HDR_SIZE + 8ull * num_rows) {
    return KELVA_ERR_FORMAT;
  }
  // A cursor over rows 0 ... last checks the payload as decoding those rows would.
  engine_row_cursor cursor;
  KELVA_TRY(engine_row_cursor_open(entry, last + 1, &cursor));
  return engine_row_cursor_read(&cursor, first, last, out);
}

kelva_status_t query_runs_init(query_runs* runs) {
  if (runs == nullptr) return KELVA_ERR_PARAM;
  runs->dict_size = 0;
  runs->index = nullptr;
  runs->length = nullptr;
  runs->count = 0;
  return KELVA_OK;
}

void query_runs_release(query_runs* runs) {
  if (runs == nullptr) return;
  std::free(runs->index);
  std::free(runs->length);
  runs->index = nullptr;
  runs->length = nullptr;
  runs->count = 0;
}

kelva_status_t query_runs_parse(query_runs* runs, const fmt_column_entry* entry,
                                uint32_t num_rows) {
  if (runs == nullptr || entry == nullptr) return KELVA_ERR_PARAM;
  if (runs->index == nullptr) {
    runs->index = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * RLE_MAX_RUNS));
    runs->length = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * RLE_MAX_RUNS));
    if (runs->index == nullptr || runs->length == nullptr) {
      query_runs_release(runs);
      return KELVA_ERR_MEMORY;
    }
  }
  runs->count = 0;
  uint32_t count = 0;
  KELVA_TRY(rle_parse(entry->payload, entry->payload_len, runs->dict, &runs->dict_size, runs->index,
                      runs->length, &count));
  uint64_t total = 0;
  for (uint32_t r = 0; r < count; ++r) total += runs->length[r];
  if (total != num_rows) return KELVA_ERR_FORMAT;
  runs->count = count;
  return KELVA_OK;
}

void query_runs_walk(const query_runs* runs, uint32_t first, uint32_t last, query_run_visit visit,
                     void* user) {
  if (runs == nullptr || visit == nullptr || first > last) return;
  uint64_t cursor = 0;
  for (uint32_t r = 0; r < runs->count && cursor <= last; ++r) {
    const uint64_t len = runs->length[r];
    const uint64_t run_last = cursor + len - 1;
    if (len > 0 && run_last >= first) {
      const uint64_t lo = cursor > first ? cursor : first;
      const uint64_t hi = run_last < last ? run_last : last;
      visit(user, runs->dict[runs->index[r]], static_cast<uint32_t>(hi - lo + 1));
    }
    cursor += len;
  }
}

kelva_status_t query_column_begin(const engine* eng, const char* column,
                                  const kelva_result_t* result, uint32_t* col, double* eps) {
  if (eng == nullptr || eng->provider == nullptr || column == nullptr || result == nullptr ||
      col == nullptr || eps == nullptr) {
    return KELVA_ERR_PARAM;
  }
  KELVA_TRY(engine_resolve_column(eng, column, col));
  *eps = eng->provider->col_epsilon[*col];
  return eng->provider->num_blocks == 0 ? KELVA_ERR_NOTFOUND : KELVA_OK;
}

kelva_status_t query_column_blocks(const engine* eng, uint32_t col, double eps, int64_t t_start,
                                   int64_t t_end, const query_block_visitor* visitor, void* user,
                                   double* bound) {
  if (eng == nullptr || eng->provider == nullptr || visitor == nullptr || bound == nullptr) {
    return KELVA_ERR_PARAM;
  }
  query_runs runs;
  query_runs_init(&runs);
  const kelva_status_t status =
      column_blocks(eng, col, eps, t_start, t_end, visitor, user, &runs, bound);
  query_runs_release(&runs);
  return status;
}

kelva_status_t engine_query_mean(const engine* eng, const char* column, int64_t t_start,
                                 int64_t t_end, kelva_result_t* result) {
  uint32_t col = 0;
  double eps = 0.0;
  KELVA_TRY(query_column_begin(eng, column, result, &col, &eps));
  const block_provider* p = eng->provider;
  const bool unbounded = t_start == 0 && t_end == 0;

  mean_state st;
  double largest_bound = 0.0;
  KELVA_TRY(query_column_blocks(eng, col, eps, t_start, t_end, &kMeanVisitor, &st, &largest_bound));
  if (st.rows_total == 0) return KELVA_ERR_NOTFOUND;

  const double rows = static_cast<double>(st.rows_total);
  const double total = p->total_rows > 0 ? static_cast<double>(p->total_rows) : rows;
  const double read = unbounded ? static_cast<double>(st.rows_from_blocks) : rows;
  const double mean = st.sum.sum / rows;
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
