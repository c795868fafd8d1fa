// Bucketed aggregates and the extreme-keeping downsampler.
//
// Each block in the window is cut at the bucket boundaries inside it into pieces, one per
// bucket it reaches; a piece is answered with its row count, sum, extremes and the bound its
// values keep from the values written (0 for the provider's statistics, statistics headers,
// raw and run-length values). A bucket's mean bound is the row-weighted mean of its pieces'
// bounds plus the rounding of the sums: each piece sum of m values rounds by at most m - 1
// unit roundoffs of the m values' magnitudes, and the pieces add up compensated. The right
// side of a bucket edge inside one of the summary index's 64-row pieces is, where the index
// settles its extremes, the piece's sum less that of the rows before the edge, so that an edge
// reads only the rows before it: that difference carries its own rounding into the bound. A
// bucket of finite values whose sum overflows is summed again at kelva::kOverflowScale.
#include "core/query/query_buckets.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/codecs/dod.h"
#include "core/codecs/pla.h"
#include "core/codecs/raw_stats.h"
#include "core/codecs/rle_codec.h"
#include "core/common.h"
#include "core/format/layout.h"
#include "core/query/accumulators.h"
#include "core/query/algebra.h"
#include "core/query/block_access.h"
#include "core/query/block_walk.h"
#include "core/query/column_summary.h"
#include "core/query/row_cursor.h"
#include "core/query/row_summary.h"
#include "core/query/row_times.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kUnitRoundoff = 0x1p-53;
using u128 = unsigned __int128;

bool is_segment_codec(uint32_t codec) {
  return codec == KELVA_CODEC_PLA_LINEAR || codec == KELVA_CODEC_PLA_CHEB3;
}

bool has_stats_header(uint32_t codec) {
  return codec == KELVA_CODEC_RAW_STATS || codec == KELVA_CODEC_DECIMAL ||
         codec == KELVA_CODEC_QUANT8 || codec == KELVA_CODEC_QUANT16 || codec == KELVA_CODEC_GRID;
}

// Bucket i covers [start + floor(i * span / count), start + floor((i + 1) * span / count) - 1],
// span = end - start + 1, computed in 128 bits so that any window of int64 timestamps works.
// The starts are laid out once per query (fill_starts), so that no lookup divides.
struct bucket_grid {
  int64_t start;
  int64_t end;
  u128 span;
  uint32_t count;
  const int64_t* starts;  // first_ts of every bucket, once filled

  int64_t first_ts(uint32_t i) const { return starts[i]; }
  // first_ts(i) - 1 for a bucket of no width; the last bucket always ends at `end`.
  int64_t last_ts(uint32_t i) const {
    if (i + 1 == count) return end;
    return static_cast<int64_t>(static_cast<uint64_t>(first_ts(i + 1)) - 1);
  }
  // The bucket holding ts (start <= ts <= end): the largest i with first_ts(i) <= ts. Blocks
  // come in time order, so the bucket of the previous lookup or the one after it usually
  // holds ts; otherwise it is computed.
  uint32_t index_of(int64_t ts, uint32_t* hint) const {
    uint32_t i = *hint;
    if (i < count && starts[i] <= ts) {
      if (i + 1 == count || starts[i + 1] > ts) return i;
      if (i + 2 == count || starts[i + 2] > ts) return *hint = i + 1;
    }
    const u128 d = static_cast<uint64_t>(ts) - static_cast<uint64_t>(start);
    return *hint = static_cast<uint32_t>(((d + 1) * count - 1) / span);
  }
};

// starts[i] = start + floor(i * span / count) for every bucket, by adding the quotient and
// carrying the remainder: exact, and no division per bucket.
void fill_starts(const bucket_grid& grid, int64_t* starts) {
  const u128 quotient = grid.span / grid.count;
  const uint32_t remainder = static_cast<uint32_t>(grid.span % grid.count);
  u128 offset = 0;
  uint64_t carried = 0;
  for (uint32_t i = 0; i < grid.count; ++i) {
    starts[i] =
        static_cast<int64_t>(static_cast<uint64_t>(grid.start) + static_cast<uint64_t>(offset));
    offset += quotient;
    carried += remainder;
    if (carried >= grid.count) {
      carried -= grid.count;
      ++offset;
    }
  }
}

// What one block gives one bucket.
struct piece {
  uint64_t count = 0;
  double sum = 0.0;
  kelva::running_extreme min;
  kelva::running_extreme max;
  uint32_t min_row = 0;  // block rows holding the extremes, when asked for
  uint32_t max_row = 0;
  double bound = 0.0;  // on each value of the piece
  // Bound on the sum's rounding beyond the m - 1 unit roundoffs any sum of m values may take
  // (a cut piece summed as the whole piece less the rows before it).
  double rounding = 0.0;
};

struct bucket_acc {
  uint64_t count;
  kelva::compensated_sum sum;
  double sum_bound;     // sum over pieces of rows x bound
  double sum_rounding;  // sum over pieces of their rounding beyond m - 1 unit roundoffs
  uint64_t largest_piece;
  kelva::running_extreme min;
  kelva::running_extreme max;
  double min_bound;
  double max_bound;
};

inline void add_piece(bucket_acc* a, const piece& p) {
  if (p.count == 0) return;
  a->count += p.count;
  a->sum.add(p.sum);
  a->sum_bound += p.bound * static_cast<double>(p.count);
  a->sum_rounding += p.rounding;
  if (p.count > a->largest_piece) a->largest_piece = p.count;
  if (p.min.seen) {
    a->min.take(p.min.value, true);
    if (p.bound > a->min_bound) a->min_bound = p.bound;
  }
  if (p.max.seen) {
    a->max.take(p.max.value, false);
    if (p.bound > a->max_bound) a->max_bound = p.bound;
  }
}

// A row the downsampler may emit.
struct m4_point {
  int64_t ts;
  double value;
  uint32_t block;
  uint32_t row;
};

struct m4_acc {
  bool seen;
  m4_point first;
  m4_point last;
  m4_point min;
  m4_point max;
};

bool point_before(const m4_point& a, const m4_point& b) {
  if (a.ts != b.ts) return a.ts < b.ts;
  if (a.block != b.block) return a.block < b.block;
  return a.row < b.row;
}

// Segments of a column entry, walked forward piece after piece.
struct segment_walk {
  pla_segments run;
  uint32_t index;
  uint64_t first_row;  // of segment `index`
};

void take_extreme_rows(piece* p, double lo, uint32_t lo_row, double hi, uint32_t hi_row) {
  const bool new_min =
      !p->min.seen || p->min.value > lo || (p->min.value != p->min.value && lo == lo);
  const bool new_max =
      !p->max.seen || hi > p->max.value || (p->max.value != p->max.value && hi == hi);
  p->min.take(lo, true);
  p->max.take(hi, false);
  if (new_min) p->min_row = lo_row;
  if (new_max) p->max_row = hi_row;
}

void segment_piece(segment_walk* w, uint32_t r0, uint32_t r1, double scale, piece* p) {
  if (r0 < w->first_row) {
    w->index = 0;
    w->first_row = 0;
  }
  const pla_segments& run = w->run;
  while (w->index < run.count) {
    const uint16_t n = pla_segment_length(&run, w->index);
    const uint64_t seg_first = w->first_row;
    const uint64_t seg_last = seg_first + n - 1;
    if (n == 0 || seg_last < r0) {
      w->first_row += n;
      ++w->index;
      continue;
    }
    if (seg_first > r1) break;
    const uint32_t lf = static_cast<uint32_t>((r0 > seg_first ? r0 : seg_first) - seg_first);
    const uint32_t ll = static_cast<uint32_t>((r1 < seg_last ? r1 : seg_last) - seg_first);
    const uint8_t* record = pla_segment_record(&run, w->index);
    const uint32_t base = static_cast<uint32_t>(seg_first);
    if (run.cubic) {
      pla_cubic_segment seg;
      pla_load_cubic(record, &seg);
      p->sum += algebra_cheb_partial_sum(&seg.coeffs, n, lf, ll) * scale;
      uint32_t lo_row = lf;
      uint32_t hi_row = lf;
      algebra_cheb_grid_extreme_rows(&seg.coeffs, n, lf, ll, &lo_row, &hi_row);
      take_extreme_rows(p, algebra_cheb_value(&seg.coeffs, n, lo_row), base + lo_row,
                        algebra_cheb_value(&seg.coeffs, n, hi_row), base + hi_row);
    } else {
      pla_linear_segment seg;
      pla_load_linear(record, &seg);
      p->sum += algebra_partial_sum(lf, ll, seg.slope, seg.intercept) * scale;
      const double a = pla_segment_value(&run, w->index, lf);
      const double b = pla_segment_value(&run, w->index, ll);
      if (b < a) {
        take_extreme_rows(p, b, base + ll, a, base + lf);
      } else {
        take_extreme_rows(p, a, base + lf, b, base + ll);
      }
    }
    p->count += ll - lf + 1;
    if (seg_last > r1) break;  // the next piece starts inside this segment
    w->first_row += n;
    ++w->index;
  }
}

// Sum (times scale) and extremes of m values read from rows first ... first + m - 1.
void values_piece(const double* v, uint32_t m, uint32_t first, bool want_rows, double scale,
                  piece* p) {
  double s0 = 0.0;
  double s1 = 0.0;
  double s2 = 0.0;
  double s3 = 0.0;
  uint32_t i = 0;
  for (; i + 4 <= m; i += 4) {
    s0 += v[i] * scale;
    s1 += v[i + 1] * scale;
    s2 += v[i + 2] * scale;
    s3 += v[i + 3] * scale;
  }
  for (; i < m; ++i) s0 += v[i] * scale;
  p->sum += (s0 + s1) + (s2 + s3);
  p->count += m;
  double lo = v[0];
  double hi = v[0];
  if (want_rows) {
    uint32_t lo_at = 0;
    uint32_t hi_at = 0;
    for (uint32_t k = 1; k < m; ++k) {
      if (lo > v[k] || (lo != lo && v[k] == v[k])) {
        lo = v[k];
        lo_at = k;
      }
      if (v[k] > hi || (hi != hi && v[k] == v[k])) {
        hi = v[k];
        hi_at = k;
      }
    }
    take_extreme_rows(p, lo, first + lo_at, hi, first + hi_at);
    return;
  }
  for (uint32_t k = 1; k < m; ++k) {
    lo = lo > v[k] || lo != lo ? v[k] : lo;
    hi = v[k] > hi || hi != hi ? v[k] : hi;
  }
  take_extreme_rows(p, lo, first, hi, first);
}

// Where the walk of a block's runs stands: run `index` covers rows from `first` on.
struct run_walk {
  uint32_t index = 0;
  uint64_t first = 0;
};

// Rows r0 ... r1 of a run-length column from its parsed runs, walked on from where the last
// piece of the block left them (pieces come in row order); *first and *last get the values of
// rows r0 and r1.
void runs_piece(const query_runs& runs, run_walk* w, uint32_t r0, uint32_t r1, double scale,
                piece* p, double* first, double* last) {
  if (r0 < w->first) *w = run_walk{};
  // The extremes as take_extreme_rows would keep them run after run: the first run of the
  // smallest (largest) value, a NaN giving way to any value. The walk's place, the count and
  // the values of the rows at the ends stay in locals until the piece is done, so that no
  // step waits on a store of the one before.
  double sum = p->sum;
  uint64_t count = p->count;
  uint32_t index = w->index;
  uint64_t at = w->first;
  double first_value = *first;
  double last_value = *last;
  double lo = 0.0;
  double hi = 0.0;
  uint32_t lo_row = r0;
  uint32_t hi_row = r0;
  bool seen = false;
  while (index < runs.count && at <= r1) {
    const uint64_t len = runs.length[index];
    const uint64_t run_last = at + len - 1;
    if (len > 0 && run_last >= r0) {
      const uint32_t from = static_cast<uint32_t>(at > r0 ? at : r0);
      const uint32_t to = static_cast<uint32_t>(run_last < r1 ? run_last : r1);
      const double v = runs.dict[runs.index[index]];
      if (!seen) {
        first_value = v;
        lo = hi = v;
        seen = true;
      } else {
        if (lo > v || (lo != lo && v == v)) lo = v, lo_row = from;
        if (v > hi || (hi != hi && v == v)) hi = v, hi_row = from;
      }
      last_value = v;
      sum += v * scale * static_cast<double>(to - from + 1);
      count += to - from + 1;
      if (run_last > r1) break;  // the next piece starts inside this run
    }
    at += len;
    ++index;
  }
  w->index = index;
  w->first = at;
  *first = first_value;
  *last = last_value;
  p->count = count;
  p->sum = sum;
  if (seen) take_extreme_rows(p, lo, lo_row, hi, hi_row);
}

struct bucket_run {
  const engine* eng;
  uint32_t col;
  bucket_grid grid;
  bucket_acc* acc;
  m4_acc* m4;    // null unless downsampling
  double scale;  // piece sums are taken times this (1, or kOverflowScale on a second pass)
  column_summary* summary;  // the column's summary index; null without one
  summary_piece_cache piece_cache;
  int64_t* ts_scratch;
  double* value_scratch;
  query_runs runs;
  // The open block's timestamps, started again on each block (kept here, so that a block
  // does not clear a fresh one first).
  row_times times;
};

// The piece's extremes are the served values of their rows when `served` (a piece from the
// summary index or from runs); otherwise those rows are read through the cursor.
void take_m4(bucket_run* q, uint32_t bucket, const m4_point& first, const m4_point& last,
             const piece& p, bool served, row_times* times, engine_row_cursor* cursor,
             kelva_status_t* st) {
  m4_acc& m = q->m4[bucket];
  const bool fresh = !m.seen;
  if (fresh || point_before(first, m.first)) m.first = first;
  if (fresh || !point_before(last, m.last)) m.last = last;
  const bool held_nan_min = m.min.value != m.min.value && p.min.value == p.min.value;
  const bool held_nan_max = m.max.value != m.max.value && p.max.value == p.max.value;
  if (fresh || m.min.value > p.min.value || held_nan_min) {
    const double v = served ? p.min.value : engine_row_cursor_value(cursor, p.min_row);
    m.min = m4_point{0, v, first.block, p.min_row};
    *st = row_times_at_inline(times, p.min_row, &m.min.ts);
    if (*st != KELVA_OK) return;
  }
  if (fresh || p.max.value > m.max.value || held_nan_max) {
    const double v = served ? p.max.value : engine_row_cursor_value(cursor, p.max_row);
    m.max = m4_point{0, v, first.block, p.max_row};
    *st = row_times_at_inline(times, p.max_row, &m.max.ts);
    if (*st != KELVA_OK) return;
  }
  m.seen = true;
}

kelva_status_t open_block_pieces(bucket_run* q, uint32_t b, const block_index_entry& entry,
                                 uint32_t i0, uint32_t i1) {
  // Filled by block_ctx_open (not cleared first: that alone costs a block a few percent).
  block_ctx ctx;
  ctx.data = nullptr;
  KELVA_TRY(block_ctx_open_entry(q->eng, b, &entry, &ctx));
  kelva::BlockGuard guard{&ctx};
  fmt_column_entry ref;
  KELVA_TRY(block_ctx_find_column(&ctx, q->col, &ref));
  const uint32_t n = ctx.num_rows;
  const uint32_t codec = ref.codec & 0xFFu;
  const bool m4 = q->m4 != nullptr;
  const bool segments = is_segment_codec(codec);
  const bool header = has_stats_header(codec);
  const bool runs = codec == KELVA_CODEC_RLE;
  if (!segments && !header && !runs) return KELVA_OK;  // unknown codec

  // A block in the summary index gives its pieces from there; the rows are those the row
  // reads serve (restored from model and residual on a segment column that keeps them), as
  // are the rows the downsampler emits from any block. Run-length blocks are never in it:
  // their runs give every piece, and the downsampler's rows, as they are.
  double index_bound = 0.0;
  const summary_piece* index_pieces = nullptr;
  const bool indexed = q->scale == 1.0 && column_summary_block(q->eng, q->summary, b, &ref, n,
                                                               &index_bound, &index_pieces);
  segment_walk walk{};
  raw_stats_hdr hdr{};
  engine_row_cursor cursor;  // opened where rows are read through it
  run_walk run_at;
  if (segments && !indexed) KELVA_TRY(engine_segments_open(&ref, n, &walk.run));
  if (header) {
    KELVA_TRY(raw_stats_parse_hdr(ref.payload, ref.payload_len, &hdr));
    if (hdr.count != n) return KELVA_ERR_FORMAT;
  }
  if (runs) {
    KELVA_TRY(query_runs_parse_block(q->eng, &ctx, q->col, &ref, &q->runs));
  } else if (indexed || m4) {
    double rows_bound = 0.0;
    KELVA_TRY(engine_row_cursor_open_rows(q->eng, b, q->col, &ref, n, &cursor, &rows_bound));
  } else if (header) {
    KELVA_TRY(engine_row_cursor_open(&ref, n, &cursor));
  }
  const double e = indexed ? index_bound : engine_value_error_bound(q->eng, b, q->col, &ref);

  // The latest time the block is asked about: its last boundary, or every row's time when
  // downsampling.
  int64_t latest = q->grid.start;
  if (m4 || entry.ts_last > q->grid.end) {
    latest = m4 ? entry.ts_last : q->grid.end + 1;
  } else if (i1 > i0) {
    latest = q->grid.first_ts(i1);
  }
  row_times& times = q->times;
  row_times_init(&times, &ctx, &entry, q->ts_scratch, latest);
  uint32_t row = 0;
  KELVA_TRY(row_times_first_from(&times, q->grid.start, &row));
  // The buckets with rows in the block, one ahead of the one answered: the next bucket from
  // `walk` on with rows, its rows r0 ... r1, or none left.
  uint32_t walk_at = i0;
  struct bucket_rows {
    bool any;
    uint32_t i;
    uint32_t r0;
    uint32_t r1;
  };
  auto advance = [&](bucket_rows* out) -> kelva_status_t {
    out->any = false;
    for (; walk_at <= i1; ++walk_at) {
      uint32_t next = n;
      if (walk_at < i1) {
        KELVA_TRY(row_times_first_from(&times, q->grid.first_ts(walk_at + 1), &next));
      } else if (entry.ts_last > q->grid.end) {
        KELVA_TRY(row_times_first_from(&times, q->grid.end + 1, &next));
      }
      if (next <= row) continue;
      *out = bucket_rows{true, walk_at, row, next - 1};
      row = next;
      ++walk_at;
      return KELVA_OK;
    }
    return KELVA_OK;
  };
  bucket_rows ahead;
  KELVA_TRY(advance(&ahead));
  while (ahead.any) {
    const bucket_rows now = ahead;
    KELVA_TRY(advance(&ahead));
    const uint32_t i = now.i;
    const uint32_t r0 = now.r0;
    const uint32_t r1 = now.r1;
    const uint32_t next_last = ahead.any && ahead.r0 == r1 + 1 ? ahead.r1 : UINT32_MAX;
    piece p;
    p.bound = e;
    double first_value = 0.0;  // of rows r0 and r1, when the piece's path gives them
    double last_value = 0.0;
    const bool whole = r0 == 0 && r1 + 1 == n;
    // On a scaled pass, sums taken whole (which may have overflowed) give way to the values.
    const bool sums_whole = q->scale == 1.0;
    if (header && whole && !m4) {
      p.count = hdr.count;
      p.sum = hdr.sum;
      p.min.take(hdr.min, true);
      p.max.take(hdr.max, false);
      p.bound = 0.0;
      if (!sums_whole) {
        p = piece{};
        p.bound = e;
        KELVA_TRY(engine_row_cursor_read(&cursor, r0, r1, q->value_scratch));
        values_piece(q->value_scratch, r1 - r0 + 1, r0, m4, q->scale, &p);
      }
    } else if (indexed) {
      row_summary sm;
      uint32_t lo_row = r0;
      uint32_t hi_row = r0;
      KELVA_TRY(column_summary_rows(q->summary, b, &cursor, r0, r1, &q->piece_cache, false, &sm,
                                    m4 ? &lo_row : nullptr, m4 ? &hi_row : nullptr, &p.rounding,
                                    next_last));
      p.count = sm.count;
      p.sum = sm.sum;
      take_extreme_rows(&p, sm.min, lo_row, sm.max, hi_row);
    } else if (segments) {
      segment_piece(&walk, r0, r1, q->scale, &p);
    } else if (header && !m4 && sums_whole) {
      row_summary summary;
      KELVA_TRY(engine_row_cursor_summary(&cursor, r0, r1, q->value_scratch, &summary));
      p.count = summary.count;
      p.sum = summary.sum;
      p.min.take(summary.min, true);
      p.max.take(summary.max, false);
    } else if (header) {
      KELVA_TRY(engine_row_cursor_read(&cursor, r0, r1, q->value_scratch));
      values_piece(q->value_scratch, r1 - r0 + 1, r0, m4, q->scale, &p);
    } else {
      runs_piece(q->runs, &run_at, r0, r1, q->scale, &p, &first_value, &last_value);
    }
    add_piece(&q->acc[i], p);
    if (m4 && p.count > 0) {
      m4_point first{0, first_value, b, r0};
      m4_point last{0, last_value, b, r1};
      if (indexed) {
        // The pieces of the bucket's edges are those just read.
        KELVA_TRY(column_summary_value(q->summary, b, &cursor, &q->piece_cache, r0, &first.value));
        KELVA_TRY(column_summary_value(q->summary, b, &cursor, &q->piece_cache, r1, &last.value));
      } else if (!runs) {
        first.value = engine_row_cursor_value(&cursor, r0);
        last.value = engine_row_cursor_value(&cursor, r1);
      }
      KELVA_TRY(row_times_at_inline(&times, r0, &first.ts));
      KELVA_TRY(row_times_at_inline(&times, r1, &last.ts));
      kelva_status_t status = KELVA_OK;
      take_m4(q, i, first, last, p, indexed || runs, &times, &cursor, &status);
      KELVA_TRY(status);
    }
  }
  return KELVA_OK;
}

kelva_status_t walk_blocks(bucket_run* q) {
  const block_provider* p = q->eng->provider;
  const bucket_grid& grid = q->grid;
  uint32_t hint = 0;
  for (uint32_t b = 0; b < p->num_blocks; ++b) {
    block_index_entry entry;
    KELVA_TRY(p->get_block_index(p->ctx, b, &entry));
    if (entry.ts_first > grid.end || entry.ts_last < grid.start) continue;
    if (entry.ts_last < entry.ts_first) return KELVA_ERR_FORMAT;
    const int64_t lo_t = entry.ts_first > grid.start ? entry.ts_first : grid.start;
    const int64_t hi_t = entry.ts_last < grid.end ? entry.ts_last : grid.end;
    const uint32_t i0 = grid.index_of(lo_t, &hint);
    const uint32_t i1 = grid.index_of(hi_t, &hint);
    const bool inside = entry.ts_first >= grid.start && entry.ts_last <= grid.end;
    // A block inside one bucket is its statistics: exact, and nothing to read.
    if (q->m4 == nullptr && inside && i0 == i1 && p->get_col_stats != nullptr) {
      col_block_stats stats;
      if (p->get_col_stats(p->ctx, b, q->col, &stats) == KELVA_OK &&
          stats.count == entry.num_rows && (q->scale == 1.0 || std::isfinite(stats.sum))) {
        piece whole;
        whole.count = stats.count;
        whole.sum = stats.sum * q->scale;
        whole.min.take(stats.min, true);
        whole.max.take(stats.max, false);
        add_piece(&q->acc[i0], whole);
        continue;
      }
    }
    KELVA_TRY(open_block_pieces(q, b, entry, i0, i1));
  }
  return KELVA_OK;
}

// The grid over [t_start, t_end], an open side taken from the blocks' index entries.
kelva_status_t make_grid(const block_provider* p, int64_t t_start, int64_t t_end,
                         uint32_t num_buckets, bucket_grid* grid) {
  if (t_start != 0 && t_end != 0 && t_end < t_start) return KELVA_ERR_PARAM;
  int64_t start = t_start;
  int64_t end = t_end;
  if (start == 0 || end == 0) {
    bool seen = false;
    int64_t lowest = 0;
    int64_t highest = 0;
    for (uint32_t b = 0; b < p->num_blocks; ++b) {
      block_index_entry entry;
      KELVA_TRY(p->get_block_index(p->ctx, b, &entry));
      if (!seen || entry.ts_first < lowest) lowest = entry.ts_first;
      if (!seen || entry.ts_last > highest) highest = entry.ts_last;
      seen = true;
    }
    if (!seen) return KELVA_ERR_NOTFOUND;
    if (start == 0) start = lowest;
    if (end == 0) end = highest;
  }
  grid->start = start;
  grid->end = end;
  // An open side past the given one leaves no rows: a window of one nanosecond, all empty.
  if (end < start) grid->end = start;
  grid->span =
      static_cast<u128>(static_cast<uint64_t>(grid->end) - static_cast<uint64_t>(start)) + 1;
  grid->count = num_buckets;
  if (end < start) grid->end = start - 1;
  return KELVA_OK;
}

// What a bucket query keeps: the accumulators of each bucket (and the downsampler's rows), and
// the bucket starts the grid reads.
struct bucket_query {
  bucket_grid grid{};
  kelva::HeapArray<int64_t> starts;
  kelva::HeapArray<bucket_acc> acc;
  kelva::HeapArray<m4_acc> m4;
};

// Allocates what a bucket query needs and walks the blocks.
kelva_status_t run_query(const engine* eng, const char* column, int64_t t_start, int64_t t_end,
                         uint32_t num_buckets, bool m4, double scale, bucket_query* out) {
  uint32_t col = 0;
  KELVA_TRY(engine_resolve_column(eng, column, &col));
  bucket_grid& grid = out->grid;
  KELVA_TRY(make_grid(eng->provider, t_start, t_end, num_buckets, &grid));
  out->starts = kelva::make_heap_array<int64_t>(num_buckets);
  out->acc = kelva::make_heap_array<bucket_acc>(num_buckets);
  kelva::HeapArray<int64_t> ts_scratch = kelva::make_heap_array<int64_t>(kelva::kBlockRows);
  kelva::HeapArray<double> value_scratch = kelva::make_heap_array<double>(kelva::kBlockRows);
  if (!out->starts || !out->acc || !ts_scratch || !value_scratch) return KELVA_ERR_MEMORY;
  fill_starts(grid, out->starts.get());
  grid.starts = out->starts.get();
  for (uint32_t i = 0; i < num_buckets; ++i) out->acc[i] = bucket_acc{};
  if (m4) {
    out->m4 = kelva::make_heap_array<m4_acc>(num_buckets);
    if (!out->m4) return KELVA_ERR_MEMORY;
    for (uint32_t i = 0; i < num_buckets; ++i) out->m4[i] = m4_acc{};
  }
  bucket_run q{eng,   col,     grid, out->acc.get(),   m4 ? out->m4.get() : nullptr,
               scale, nullptr, {},   ts_scratch.get(), value_scratch.get(),
               {}};
  query_runs_init(&q.runs);
  summary_piece_cache_init(&q.piece_cache);
  kelva_status_t status = KELVA_OK;
  if (scale == 1.0) status = column_summary_get(eng, col, &q.summary);
  // An empty grid (an open side before the given one) holds no row to look for.
  if (status == KELVA_OK && grid.end >= grid.start) status = walk_blocks(&q);
  query_runs_release(&q.runs);
  return status;
}

}  // namespace

extern "C" {

kelva_status_t engine_query_buckets(const engine* eng, const char* column, int64_t t_start,
                                    int64_t t_end, uint32_t num_buckets,
                                    kelva_bucket_t* out_buckets) {
  if (eng == nullptr || eng->provider == nullptr || column == nullptr || out_buckets == nullptr ||
      num_buckets == 0) {
    return KELVA_ERR_PARAM;
  }
  bucket_query run;
  KELVA_TRY(run_query(eng, column, t_start, t_end, num_buckets, false, 1.0, &run));
  const bucket_acc* acc = run.acc.get();
  const bucket_grid& grid = run.grid;
  // Buckets of finite values whose sum overflowed are summed again at a scale.
  bool overflowed = false;
  for (uint32_t i = 0; i < num_buckets && !overflowed; ++i) {
    overflowed = acc[i].count > 0 && !std::isfinite(acc[i].sum.sum) &&
                 std::isfinite(acc[i].min.value) && std::isfinite(acc[i].max.value);
  }
  bucket_query scaled;
  if (overflowed) {
    KELVA_TRY(
        run_query(eng, column, t_start, t_end, num_buckets, false, kelva::kOverflowScale, &scaled));
  }
  for (uint32_t i = 0; i < num_buckets; ++i) {
    const bucket_acc& a = acc[i];
    kelva_bucket_t& out = out_buckets[i];
    out.t_start = grid.first_ts(i);
    out.t_end = grid.last_ts(i);
    out.count = a.count;
    if (a.count == 0) {
      out.mean = out.mean_bound = out.min = out.min_bound = out.max = out.max_bound = kNaN;
      continue;
    }
    const double rows = static_cast<double>(a.count);
    const double extreme_bound = a.min_bound > a.max_bound ? a.min_bound : a.max_bound;
    const double scale = std::fmax(std::fabs(a.min.value), std::fabs(a.max.value)) + extreme_bound;
    const double rounding =
        static_cast<double>(a.largest_piece + 8) * kUnitRoundoff * scale * (1.0 + 1e-9);
    out.mean = a.sum.sum / rows;
    if (overflowed && !std::isfinite(out.mean) && std::isfinite(scaled.acc[i].sum.sum)) {
      out.mean = scaled.acc[i].sum.sum / rows / kelva::kOverflowScale;
    }
    out.mean_bound = a.sum_bound / rows * (1.0 + 1e-12) + rounding + a.sum_rounding / rows;
    out.min = a.min.value;
    out.min_bound = a.min_bound;
    out.max = a.max.value;
    out.max_bound = a.max_bound;
  }
  return KELVA_OK;
}

kelva_status_t engine_query_downsample_m4(const engine* eng, const char* column, int64_t t_start,
                                          int64_t t_end, uint32_t num_buckets, double* out_values,
                                          int64_t* out_ts, uint32_t* out_points) {
  if (eng == nullptr || eng->provider == nullptr || column == nullptr || out_values == nullptr ||
      out_points == nullptr || num_buckets == 0 || num_buckets > ENGINE_M4_MAX_BUCKETS) {
    return KELVA_ERR_PARAM;
  }
  bucket_query run;
  KELVA_TRY(run_query(eng, column, t_start, t_end, num_buckets, true, 1.0, &run));
  const m4_acc* m4 = run.m4.get();
  uint32_t written = 0;
  for (uint32_t i = 0; i < num_buckets; ++i) {
    const m4_acc& m = m4[i];
    if (!m.seen) continue;
    // The first row comes before the extremes' rows and the last after them: only the
    // extremes may need an exchange (equal points keep this order).
    const bool max_first = point_before(m.max, m.min);
    const m4_point pts[4] = {m.first, max_first ? m.max : m.min, max_first ? m.min : m.max, m.last};
    for (int k = 0; k < 4; ++k) {
      if (k > 0 && pts[k].block == pts[k - 1].block && pts[k].row == pts[k - 1].row) continue;
      out_values[written] = pts[k].value;
      if (out_ts != nullptr) out_ts[written] = pts[k].ts;
      ++written;
    }
  }
  *out_points = written;
  return KELVA_OK;
}

}  // extern "C"
