// Downsampling. The grid runs from the window's start to its end (the data set's first or
// last timestamp for an open side) in num_points evenly spaced points. No timestamp is
// decoded: a point's row is interpolated over its block's time span, exact for evenly
// sampled series. Only blocks that hold at least one point are opened, and a block that
// holds one but cannot be read or decoded fails the query.
#include "core/query/query_downsample.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/bytes.h"
#include "core/common.h"
#include "core/format/layout.h"
#include "core/query/query_point.h"

namespace {

struct Grid {
  int64_t start;
  double step;
  uint64_t span;  // |end - start|, exact
  bool descending;
  uint32_t points;

  // start + trunc(i * step), kept inside [start, end] whatever the rounding of i * step.
  int64_t at(uint32_t i) const {
    double offset = std::trunc(std::fabs(static_cast<double>(i) * step));
    uint64_t delta = 0;
    if (offset >= static_cast<double>(span)) {
      delta = span;
    } else if (offset > 0) {
      delta = static_cast<uint64_t>(offset);
    }
    const uint64_t base = static_cast<uint64_t>(start);
    return static_cast<int64_t>(descending ? base - delta : base + delta);
  }

  // First point whose timestamp is >= ts (or > ts when `after`), on an ascending grid;
  // `points` when there is none.
  uint32_t search(int64_t ts, bool after) const {
    uint32_t lo = 0;
    uint32_t hi = points;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      const int64_t t = at(mid);
      if (t < ts || (after && t == ts)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
};

// Row of the block that the point at ts falls on (ts_first <= ts <= ts_last).
uint32_t point_row(const block_index_entry* index, uint32_t num_rows, int64_t ts) {
  if (index->ts_last <= index->ts_first || num_rows < 2) return 0;
  const double num =
      static_cast<double>(static_cast<uint64_t>(ts) - static_cast<uint64_t>(index->ts_first));
  const double den = static_cast<double>(static_cast<uint64_t>(index->ts_last) -
                                         static_cast<uint64_t>(index->ts_first));
  const double pos = std::trunc(num / den * static_cast<double>(num_rows - 1) + 0.5);
  if (!(pos > 0)) return 0;
  if (pos >= static_cast<double>(num_rows - 1)) return num_rows - 1;
  return static_cast<uint32_t>(pos);
}

struct BlockGuard {
  block_ctx* ctx;
  ~BlockGuard() { block_ctx_close(ctx); }
};

// Points first_point ... end_point - 1, all inside the open block, from its column entry.
kelva_status_t sample_block(const block_ctx* ctx, const block_index_entry* index,
                            const fmt_column_entry* entry, const Grid& grid, uint32_t first_point,
                            uint32_t end_point, double* out_values) {
  if (entry->codec == KELVA_CODEC_PLA_LINEAR || entry->codec == KELVA_CODEC_PLA_CHEB3) {
    engine_segment_run run;
    KELVA_TRY(engine_segment_run_open(entry, ctx->num_rows, &run));
    // Points ascend, so their rows do too: one pass over the segments serves them all.
    uint32_t seg = 0;
    uint64_t seg_start = 0;
    for (uint32_t i = first_point; i < end_point; ++i) {
      const uint32_t row = point_row(index, ctx->num_rows, grid.at(i));
      while (seg_start + engine_segment_length(&run, seg) <= row) {
        seg_start += engine_segment_length(&run, seg);
        ++seg;  // the run covers every row, so a later segment holds this one
      }
      out_values[i] = engine_segment_value(&run, seg, static_cast<uint32_t>(row - seg_start));
    }
    return KELVA_OK;
  }
  if (entry->codec == KELVA_CODEC_RAW_STATS) {
    // A few points per block: read them in place rather than copy the block.
    for (uint32_t i = first_point; i < end_point; ++i) {
      KELVA_TRY(engine_raw_row_value(entry, ctx->num_rows,
                                     point_row(index, ctx->num_rows, grid.at(i)), &out_values[i]));
    }
    return KELVA_OK;
  }
  double* values = nullptr;
  KELVA_TRY(engine_decode_values(entry, ctx->num_rows, &values));
  for (uint32_t i = first_point; i < end_point; ++i) {
    out_values[i] = values[point_row(index, ctx->num_rows, grid.at(i))];
  }
  std::free(values);
  return KELVA_OK;
}

}  // namespace

extern "C" {

kelva_status_t engine_query_downsample(const engine* eng, const char* column, int64_t t_start,
                                       int64_t t_end, uint32_t num_points, double* out_values,
                                       int64_t* out_ts) {
  if (num_points == 0 || eng == nullptr || eng->provider == nullptr || column == nullptr ||
      out_values == nullptr) {
    return KELVA_ERR_PARAM;
  }
  const block_provider* provider = eng->provider;
  uint32_t col = 0;
  KELVA_TRY(engine_resolve_column(eng, column, &col));

  int64_t start = t_start;
  int64_t end = t_end;
  if (start == 0 || end == 0) {
    bool seen = false;
    int64_t lowest = 0;
    int64_t highest = 0;
    for (uint32_t b = 0; b < provider->num_blocks; ++b) {
      block_index_entry index;
      if (provider->get_block_index(provider->ctx, b, &index) != KELVA_OK) continue;
      if (!seen || index.ts_first < lowest) lowest = index.ts_first;
      if (!seen || index.ts_last > highest) highest = index.ts_last;
      seen = true;
    }
    if (seen && start == 0) start = lowest;
    if (seen && end == 0) end = highest;
  }
  if (start == 0 && end == 0) return KELVA_ERR_NOTFOUND;

  Grid grid;
  grid.start = start;
  grid.descending = end < start;
  grid.span = grid.descending ? static_cast<uint64_t>(start) - static_cast<uint64_t>(end)
                              : static_cast<uint64_t>(end) - static_cast<uint64_t>(start);
  grid.step = num_points > 1 ? static_cast<double>(grid.span) / (num_points - 1) : 0.0;
  grid.points = num_points;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (uint32_t i = 0; i < num_points; ++i) out_values[i] = nan;
  if (out_ts != nullptr) {
    for (uint32_t i = 0; i < num_points; ++i) out_ts[i] = grid.at(i);
  }
  // An inverted window holds no row, so no point has a value.
  if (grid.descending) return KELVA_OK;

  for (uint32_t b = 0; b < provider->num_blocks; ++b) {
    block_index_entry index;
    if (provider->get_block_index(provider->ctx, b, &index) != KELVA_OK) continue;
    if (!block_in_window(&index, t_start, t_end)) continue;
    if (index.ts_last < index.ts_first) continue;
    const uint32_t first_point = grid.search(index.ts_first, false);
    const uint32_t end_point = grid.search(index.ts_last, true);
    if (first_point >= end_point) continue;  // no point falls in this block

    block_ctx ctx{};
    KELVA_TRY(block_ctx_open(eng, b, &ctx));
    BlockGuard guard{&ctx};
    if (ctx.num_rows == 0) continue;
    fmt_column_entry entry;
    bool missing = false;
    KELVA_TRY(engine_locate_column(&ctx, col, &entry, &missing));
    if (missing) continue;
    KELVA_TRY(sample_block(&ctx, &index, &entry, grid, first_point, end_point, out_values));
  }
  return KELVA_OK;
}

}  // extern "C"
