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
#include "core/query/accumulators.h"
#include "core/query/algebra.h"
#include "core/query/block_walk.h"

namespace {

struct extreme_state {
  bool want_min = true;
  kelva::running_extreme best;
  bool read_blocks = false;
  double bound = 0.0;             // largest bound of the values of any block read
  uint64_t rows = 0;              // rows the answer covers
  uint64_t rows_algebraic = 0;    // of them, answered without decoding values
  uint64_t rows_from_blocks = 0;  // rows of the blocks read

  void take(double v) { best.take(v, want_min); }
  void cover(uint64_t n, bool algebraic) {
    rows += n;
    if (algebraic) rows_algebraic += n;
  }
};

void take_block_stats(void* user, const col_block_stats* stats) {
  extreme_state* st = static_cast<extreme_state*>(user);
  st->take(st->want_min ? stats->min : stats->max);
  st->cover(stats->count, true);
}

kelva_status_t take_segment_extreme(void* user, uint32_t codec, const uint8_t* record,
                                    uint16_t length, uint32_t local_first, uint32_t local_last) {
  extreme_state* st = static_cast<extreme_state*>(user);
  st->cover(static_cast<uint64_t>(local_last) - local_first + 1, true);
  if (codec == KELVA_CODEC_PLA_LINEAR) {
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

void take_run(void* user, double value, uint32_t rows) {
  if (rows == 0) return;
  extreme_state* st = static_cast<extreme_state*>(user);
  st->take(value);
  st->cover(rows, true);
}

bool take_header(void* user, const raw_stats_hdr* hdr) {
  extreme_state* st = static_cast<extreme_state*>(user);
  const double extreme = st->want_min ? hdr->min : hdr->max;
  // A NaN extreme may hide numbers behind a NaN first row: the values answer instead.
  if (std::isnan(extreme)) return false;
  st->take(extreme);
  st->cover(hdr->count, true);
  return true;
}

void take_values(void* user, const double* values, uint32_t count) {
  extreme_state* st = static_cast<extreme_state*>(user);
  if (count == 0) return;
  st->cover(count, false);
  // Four lanes kept as a running extreme keeps its value: strictly beyond replaces, a NaN
  // is held only until a number comes.
  double lanes[4] = {values[0], values[0], values[0], values[0]};
  uint32_t i = 1;
  if (st->want_min) {
    for (; i + 4 <= count; i += 4) {
      for (int k = 0; k < 4; ++k) {
        const double v = values[i + k];
        lanes[k] = v < lanes[k] || lanes[k] != lanes[k] ? v : lanes[k];
      }
    }
    for (; i < count; ++i) {
      lanes[0] = values[i] < lanes[0] || lanes[0] != lanes[0] ? values[i] : lanes[0];
    }
  } else {
    for (; i + 4 <= count; i += 4) {
      for (int k = 0; k < 4; ++k) {
        const double v = values[i + k];
        lanes[k] = v > lanes[k] || lanes[k] != lanes[k] ? v : lanes[k];
      }
    }
    for (; i < count; ++i) {
      lanes[0] = values[i] > lanes[0] || lanes[0] != lanes[0] ? values[i] : lanes[0];
    }
  }
  for (double v : lanes) st->take(v);
}

void note_block_read(void* user, query_block_source source, uint64_t rows, double bound) {
  extreme_state* st = static_cast<extreme_state*>(user);
  st->read_blocks = true;
  if (source == QUERY_FROM_NOTHING) return;
  st->rows_from_blocks += rows;
  if (bound > st->bound) st->bound = bound;
}

// Statistics describe the values written: their extremes are exact.
void take_range_totals(void* user, const query_range_totals* totals) {
  extreme_state* st = static_cast<extreme_state*>(user);
  st->take(st->want_min ? totals->min : totals->max);
  st->cover(totals->count, true);
}

void take_summary(void* user, const row_summary* summary) {
  extreme_state* st = static_cast<extreme_state*>(user);
  st->take(st->want_min ? summary->min : summary->max);
  st->cover(summary->count, false);
}

constexpr query_block_visitor kExtremeVisitor = {
    take_block_stats, take_segment_extreme, take_run,          take_header,
    take_values,      note_block_read,      take_range_totals, take_summary};

// A NaN extreme among the statistics is a block of NaN only, or one whose statistics were
// taken with a NaN first row standing for the extreme; either way its values tell.
bool stats_extreme_unknown(const engine* eng, uint32_t col, bool want_min) {
  const block_provider* provider = eng->provider;
  if (provider->get_col_stats == nullptr) return false;
  if (eng->cache != nullptr) {
    // Known once per column from the running totals' tables.
    bool usable = false;
    bool nan_min = false;
    bool nan_max = false;
    if (query_totals_nan_extremes(eng->cache, provider, col, &usable, &nan_min, &nan_max) ==
            KELVA_OK &&
        usable) {
      return want_min ? nan_min : nan_max;
    }
  }
  for (uint32_t b = 0; b < provider->num_blocks; ++b) {
    col_block_stats stats;
    if (provider->get_col_stats(provider->ctx, b, col, &stats) == KELVA_OK &&
        std::isnan(want_min ? stats.min : stats.max)) {
      return true;
    }
  }
  return false;
}

kelva_status_t engine_query_minmax(const engine* eng, const char* column, int64_t t_start,
                                   int64_t t_end, bool want_min, kelva_result_t* result) {
  uint32_t col = 0;
  double eps = 0.0;
  KELVA_TRY(query_column_begin(eng, column, result, &col, &eps));

  extreme_state st;
  st.want_min = want_min;
  double largest_bound = 0.0;
  query_block_visitor visitor = kExtremeVisitor;
  visitor.extremes_only = true;
  if (stats_extreme_unknown(eng, col, want_min)) {
    visitor.block_stats = nullptr;
    visitor.range_totals = nullptr;
  }
  KELVA_TRY(query_column_blocks(eng, col, t_start, t_end, &visitor, &st, &largest_bound));
  if (!st.best.seen) return KELVA_ERR_NOTFOUND;
  result->value = st.best.value;
  result->error_bound = st.bound;
  // As for the mean: a window takes its rows into account; without one, the rows of the
  // blocks that had to be read (none when the statistics answer).
  const bool unbounded = t_start == 0 && t_end == 0;
  const double rows = static_cast<double>(st.rows);
  const double total =
      eng->provider->total_rows > 0 ? static_cast<double>(eng->provider->total_rows) : rows;
  const double read = unbounded ? static_cast<double>(st.rows_from_blocks) : rows;
  result->rows_scanned = st.rows;
  result->pct_data_read = rows > 0 ? 100.0 * (read < total ? read : total) / total : 0.0;
  result->pct_algebraic = rows > 0 ? 100.0 * static_cast<double>(st.rows_algebraic) / rows : 0.0;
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
