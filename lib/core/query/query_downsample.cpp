// Downsampling. The grid runs from the window's start to its end (the data set's first or
// last timestamp for an open side) in num_points evenly spaced points. No timestamp is
// decoded: a point's row is interpolated over its block's time span, exact for evenly
// sampled series. Only blocks that hold at least one point are opened, each once, and a
// block that holds one but cannot be read or decoded fails the query. Values are read in
// place at the points' rows, so a block is read only as far as its last point.
#include "core/query/query_downsample.h"

#include <cmath>
#include <limits>

#include "core/common.h"
#include "core/format/layout.h"
#include "core/query/block_access.h"
#include "core/query/row_cursor.h"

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

  // First point whose timestamp is >= ts on an ascending grid; `points` when there is
  // none. `hint` is tried first (where the previous block's points ended, right for
  // consecutive blocks), then the point the step predicts, galloping from it to a bracket
  // that bisection closes: a few probes per block rather than a bisection of the grid.
  // Exactly the points before the answer are below ts, so any probe order gives it.
  uint32_t search(int64_t ts, uint32_t hint) const {
    if (hint <= points && (hint == 0 || at(hint - 1) < ts) && (hint == points || at(hint) >= ts)) {
      return hint;
    }
    uint32_t guess = 0;
    if (step > 0 && ts > start) {
      const double predicted = std::ceil(
          static_cast<double>(static_cast<uint64_t>(ts) - static_cast<uint64_t>(start)) / step);
      guess = predicted < static_cast<double>(points) ? static_cast<uint32_t>(predicted) : points;
    }
    // Points below lo are below ts; the point at hi is not, or hi is `points`.
    uint32_t lo = 0;
    uint32_t hi = points;
    if (guess < points && at(guess) < ts) {
      lo = guess + 1;
      for (uint64_t width = 1; lo < points; width *= 2) {
        const uint64_t reach = lo - 1 + width;
        const uint32_t probe = reach < points ? static_cast<uint32_t>(reach) : points - 1;
        if (at(probe) >= ts) {
          hi = probe;
          break;
        }
        lo = probe + 1;
      }
    } else {
      hi = guess;
      for (uint64_t width = 1; hi > 0; width *= 2) {
        const uint32_t probe = hi > width ? static_cast<uint32_t>(hi - width) : 0;
        if (at(probe) < ts) {
          lo = probe + 1;
          break;
        }
        hi = probe;
      }
    }
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (at(mid) < ts) {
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

// The points from first_point on that fall inside the open block (up to its ts_last),
// from its column entry; *end_point gets the first point after them. The values are read
// in place at the points' rows, which ascend with the points, so a block is walked at most
// once and only as far as its last point.
kelva_status_t sample_block(const engine* eng, uint32_t col, const block_ctx* ctx,
                            const block_index_entry* index, const fmt_column_entry* entry,
                            const Grid& grid, uint32_t first_point, double* out_values,
                            uint32_t* end_point) {
  engine_row_cursor cursor;
  double bound = 0.0;
  KELVA_TRY(
      engine_row_cursor_open_rows(eng, ctx->block, col, entry, ctx->num_rows, &cursor, &bound));
  uint32_t i = first_point;
  for (; i < grid.points; ++i) {
    const int64_t ts = grid.at(i);
    if (ts > index->ts_last) break;
    out_values[i] = engine_row_cursor_value(&cursor, point_row(index, ctx->num_rows, ts));
  }
  *end_point = i;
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

  uint32_t hint = 0;
  for (uint32_t b = 0; b < provider->num_blocks; ++b) {
    block_index_entry index;
    if (provider->get_block_index(provider->ctx, b, &index) != KELVA_OK) continue;
    if (!block_in_window(&index, t_start, t_end)) continue;
    if (index.ts_last < index.ts_first) continue;
    const uint32_t first_point = grid.search(index.ts_first, hint);
    hint = first_point;
    // A block that holds no point is never fetched.
    if (first_point == num_points || grid.at(first_point) > index.ts_last) continue;

    block_ctx ctx{};
    KELVA_TRY(block_ctx_open(eng, b, &ctx));
    kelva::BlockGuard guard{&ctx};
    if (ctx.num_rows == 0) continue;
    fmt_column_entry entry;
    bool missing = false;
    KELVA_TRY(engine_locate_column(&ctx, col, &entry, &missing));
    if (missing) continue;
    KELVA_TRY(sample_block(eng, col, &ctx, &index, &entry, grid, first_point, out_values, &hint));
  }
  return KELVA_OK;
}

}  // extern "C"
