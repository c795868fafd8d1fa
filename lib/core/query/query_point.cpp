// Point lookup and scan.
//
// A block that a query needs and that cannot be read or decoded fails the query with that
// status: a lookup must not report "not found" for a row that exists, nor a scan hand out
// NaN cells for values that were written. A column whose entries simply end before it
// (a block written with fewer columns) is the one case that yields NaN.
#include "core/query/query_point.h"

#include <limits>

#include "core/codecs/codec.h"
#include "core/common.h"
#include "core/format/layout.h"
#include "core/query/block_access.h"
#include "core/query/query_totals.h"
#include "core/query/row_cursor.h"
#include "core/query/row_times.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rows [first, last] of an open block inside the window (first > last when none), their
// times found through `times`; both bounds 0 keep every row.
kelva_status_t window_rows(row_times* times, const block_ctx* ctx, int64_t t_start, int64_t t_end,
                           uint32_t* first, uint32_t* last) {
  uint32_t from = 0;
  uint32_t past = ctx->num_rows;
  if (t_start != 0) KELVA_TRY(row_times_first_from(times, t_start, &from));
  // t_end below the block's last timestamp: t_end + 1 does not overflow.
  if (t_end != 0 && t_end < times->ts_last)
    KELVA_TRY(row_times_first_from(times, t_end + 1, &past));
  *first = from;
  *last = past > 0 ? past - 1 : 0;
  if (from >= past) {
    *first = 1;
    *last = 0;
  }
  return KELVA_OK;
}

// The latest time a window asks a block about.
int64_t window_latest(const block_index_entry& index, int64_t t_start, int64_t t_end) {
  return t_end != 0 && t_end < index.ts_last ? t_end + 1 : t_start;
}

// Blocks [*from, *to) that can overlap [t_start, t_end]: from the engine's running totals
// when it keeps them, else all.
kelva_status_t candidate_blocks(const engine* eng, int64_t t_start, int64_t t_end, uint32_t* from,
                                uint32_t* to) {
  *from = 0;
  *to = eng->provider->num_blocks;
  if (eng->cache == nullptr) return KELVA_OK;
  bool usable = false;
  query_window_blocks w;
  KELVA_TRY(query_totals_window(eng->cache, eng->provider, t_start, t_end, &usable, &w));
  if (!usable) return KELVA_OK;
  *from = w.overlap_first;
  *to = w.overlap_first <= w.overlap_last ? w.overlap_last + 1 : w.overlap_first;
  return KELVA_OK;
}

bool columns_valid(const block_provider* provider, const uint32_t* cols, uint32_t num_cols) {
  for (uint32_t j = 0; j < num_cols; ++j) {
    if (cols[j] >= provider->num_cols) return false;
  }
  return true;
}

// Value of block row `row` (< num_rows) of a located column entry of column col, read in
// place, and its bound.
kelva_status_t entry_row_value(const engine* eng, uint32_t col, const block_ctx* ctx,
                               const fmt_column_entry* entry, uint32_t row, double* out,
                               double* bound) {
  engine_row_cursor cursor;
  KELVA_TRY(
      engine_row_cursor_open_rows(eng, ctx->block, col, entry, ctx->num_rows, &cursor, bound));
  *out = engine_row_cursor_value(&cursor, row);
  return KELVA_OK;
}

// Fills cells (out_row + i, j) of a row-major table of k columns with the values of block
// rows first ... first + n - 1 of column col.
kelva_status_t fill_cells(const engine* eng, uint32_t col, const block_ctx* ctx,
                          const fmt_column_entry* entry, uint32_t first, uint32_t n, double* cells,
                          uint64_t k) {
  engine_row_cursor cursor;
  double bound = 0.0;
  KELVA_TRY(
      engine_row_cursor_open_rows(eng, ctx->block, col, entry, ctx->num_rows, &cursor, &bound));
  // Fitted values alone come straight from the segments, a segment at a time.
  if (codec_is_segment(entry->codec) && !cursor.segments.restore) {
    pla_segments run;
    KELVA_TRY(engine_segments_open(entry, ctx->num_rows, &run));
    const uint64_t end = static_cast<uint64_t>(first) + n;  // one past the last row
    uint64_t start = 0;
    for (uint32_t i = 0; i < run.count && start < end; ++i) {
      const uint16_t length = pla_segment_length(&run, i);
      const uint64_t seg_end = start + length;
      const uint64_t lo = start > first ? start : first;
      const uint64_t hi = seg_end < end ? seg_end : end;
      for (uint64_t r = lo; r < hi; ++r) {
        cells[(r - first) * k] = pla_segment_value(&run, i, static_cast<uint32_t>(r - start));
      }
      start = seg_end;
    }
    return KELVA_OK;
  }
  // Other codecs (and rebuilt segment rows) read only the rows asked for, in place.
  if (k == 1) return engine_row_cursor_read(&cursor, first, first + n - 1, cells);
  double values[256];
  for (uint32_t done = 0; done < n;) {
    const uint32_t take = n - done < 256 ? n - done : 256;
    KELVA_TRY(engine_row_cursor_read(&cursor, first + done, first + done + take - 1, values));
    for (uint32_t i = 0; i < take; ++i) cells[(done + i) * k] = values[i];
    done += take;
  }
  return KELVA_OK;
}

}  // namespace

extern "C" {

kelva_status_t engine_query_value_at(const engine* eng, const uint32_t* cols, uint32_t num_cols,
                                     int64_t ts, double* out_values, double* out_error_bounds) {
  if (eng == nullptr || eng->provider == nullptr || cols == nullptr || out_values == nullptr ||
      num_cols == 0) {
    return KELVA_ERR_PARAM;
  }
  const block_provider* provider = eng->provider;
  if (!columns_valid(provider, cols, num_cols)) return KELVA_ERR_PARAM;
  if (provider->num_blocks == 0) return KELVA_ERR_NOTFOUND;

  // Answers go to the caller only once every column of the row has been read: into room on
  // the stack for as many columns as a file has, on the heap for longer lists.
  double stack_values[KELVA_MAX_COLUMNS];
  double stack_bounds[KELVA_MAX_COLUMNS];
  kelva::HeapArray<double> heap_values;
  kelva::HeapArray<double> heap_bounds;
  double* values = stack_values;
  double* bounds = stack_bounds;
  if (num_cols > KELVA_MAX_COLUMNS) {
    heap_values = kelva::make_heap_array<double>(num_cols);
    heap_bounds = kelva::make_heap_array<double>(num_cols);
    if (!heap_values || !heap_bounds) return KELVA_ERR_MEMORY;
    values = heap_values.get();
    bounds = heap_bounds.get();
  }

  uint32_t from = 0;
  uint32_t to = provider->num_blocks;
  // A point lookup takes ts literally, 0 included (only windows use 0 as the open end).
  if (ts != 0) KELVA_TRY(candidate_blocks(eng, ts, ts, &from, &to));
  for (uint32_t b = from; b < to; ++b) {
    block_index_entry index;
    if (provider->get_block_index(provider->ctx, b, &index) != KELVA_OK) continue;
    if (index.ts_first > ts || index.ts_last < ts) continue;
    block_ctx ctx{};
    KELVA_TRY(block_ctx_open(eng, b, &ctx));
    kelva::BlockGuard guard{&ctx};
    if (ctx.num_rows == 0) continue;
    uint32_t first = 0;
    {
      row_times times;
      row_times_init(&times, &ctx, &index, nullptr, ts);
      KELVA_TRY(row_times_first_from(&times, ts, &first));
      if (first >= ctx.num_rows) continue;
      int64_t at = 0;
      KELVA_TRY(row_times_at(&times, first, &at));
      if (at != ts) continue;
    }

    for (uint32_t j = 0; j < num_cols; ++j) {
      fmt_column_entry entry;
      bool missing = false;
      KELVA_TRY(engine_locate_column(&ctx, cols[j], &entry, &missing));
      if (missing) {
        values[j] = kNaN;
        bounds[j] = -1.0;
        continue;
      }
      if (j > 0 && cols[j] == cols[j - 1]) {
        values[j] = values[j - 1];
        bounds[j] = bounds[j - 1];
        continue;
      }
      KELVA_TRY(entry_row_value(eng, cols[j], &ctx, &entry, first, &values[j], &bounds[j]));
    }
    for (uint32_t j = 0; j < num_cols; ++j) out_values[j] = values[j];
    if (out_error_bounds != nullptr) {
      for (uint32_t j = 0; j < num_cols; ++j) out_error_bounds[j] = bounds[j];
    }
    return KELVA_OK;
  }
  return KELVA_ERR_NOTFOUND;
}

kelva_status_t engine_query_scan(const engine* eng, const uint32_t* cols, uint32_t num_cols,
                                 int64_t t_start, int64_t t_end, double* out_values,
                                 int64_t* out_ts, uint32_t max_rows, uint32_t* out_rows) {
  if (eng == nullptr || eng->provider == nullptr || cols == nullptr || out_values == nullptr ||
      num_cols == 0 || max_rows == 0) {
    return KELVA_ERR_PARAM;
  }
  // Cell indexes are 32-bit on the public side.
  if (static_cast<uint64_t>(max_rows) * num_cols > UINT32_MAX) return KELVA_ERR_PARAM;
  const block_provider* provider = eng->provider;
  if (!columns_valid(provider, cols, num_cols)) return KELVA_ERR_PARAM;

  uint32_t written = 0;
  uint32_t from = 0;
  uint32_t to = provider->num_blocks;
  kelva_status_t status = candidate_blocks(eng, t_start, t_end, &from, &to);
  for (uint32_t b = from; status == KELVA_OK && b < to && written < max_rows; ++b) {
    block_index_entry index;
    if (provider->get_block_index(provider->ctx, b, &index) != KELVA_OK) continue;
    if (!block_in_window(&index, t_start, t_end)) continue;
    block_ctx ctx{};
    status = block_ctx_open(eng, b, &ctx);
    if (status != KELVA_OK) break;
    kelva::BlockGuard guard{&ctx};
    if (ctx.num_rows == 0) continue;
    row_times times;
    row_times_init(&times, &ctx, &index, nullptr, window_latest(index, t_start, t_end));
    uint32_t first = 0;
    uint32_t last = 0;
    status = window_rows(&times, &ctx, t_start, t_end, &first, &last);
    if (status != KELVA_OK) break;
    if (first > last) continue;
    uint32_t n = last - first + 1;
    if (n > max_rows - written) n = max_rows - written;

    if (out_ts != nullptr) {
      status = row_times_fill(&times, first, first + n - 1, out_ts + written);
      if (status != KELVA_OK) break;
    }
    double* cells = out_values + static_cast<uint64_t>(written) * num_cols;
    for (uint32_t j = 0; j < num_cols && status == KELVA_OK; ++j) {
      fmt_column_entry entry;
      bool missing = false;
      status = engine_locate_column(&ctx, cols[j], &entry, &missing);
      if (status != KELVA_OK) break;
      if (missing) {
        for (uint32_t i = 0; i < n; ++i) cells[static_cast<uint64_t>(i) * num_cols + j] = kNaN;
        continue;
      }
      status = fill_cells(eng, cols[j], &ctx, &entry, first, n, cells + j, num_cols);
    }
    if (status != KELVA_OK) break;
    written += n;
  }
  if (out_rows != nullptr) *out_rows = written;
  if (status != KELVA_OK) return status;
  return written > 0 ? KELVA_OK : KELVA_ERR_NOTFOUND;
}

}  // extern "C"
