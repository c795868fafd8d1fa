// Point lookup and scan, and the row access they share with the other row-level queries.
//
// A block that a query needs and that cannot be read or decoded fails the query with that
// status: a lookup must not report "not found" for a row that exists, nor a scan hand out
// NaN cells for values that were written. A column whose entries simply end before it
// (a block written with fewer columns) is the one case that yields NaN.
#include "core/query/query_point.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/bytes.h"
#include "core/codecs/decimal.h"
#include "core/codecs/grid.h"
#include "core/codecs/pla.h"
#include "core/codecs/quant.h"
#include "core/codecs/raw_stats.h"
#include "core/codecs/rle_codec.h"
#include "core/common.h"
#include "core/format/layout.h"
#include "core/query/algebra.h"
#include "core/query/query_totals.h"
#include "core/query/row_times.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr size_t kQuantHeaderSize = 64;  // statistics header, base, top

bool is_segment_codec(uint32_t codec) {
  return codec == KELVA_CODEC_PLA_LINEAR || codec == KELVA_CODEC_PLA_CHEB3;
}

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

// Closes the block on every path out of a block loop.
struct BlockGuard {
  block_ctx* ctx;
  ~BlockGuard() { block_ctx_close(ctx); }
};

// Fitted extremes of a whole segment run, for blocks whose footer range is unknown.
bool segment_fit_range(const engine_segment_run* run, double* lo, double* hi) {
  if (run->cubic) {
    return algebra_cheb_min_max(run->records, run->count, lo, hi, 0.0) == KELVA_OK;
  }
  kelva_result_t mn{};
  kelva_result_t mx{};
  if (algebra_min(run->records, run->count, &mn, 0.0) != KELVA_OK) return false;
  if (algebra_max(run->records, run->count, &mx, 0.0) != KELVA_OK) return false;
  *lo = mn.value;
  *hi = mx.value;
  return true;
}

double quant_bound(const fmt_column_entry* entry, double eps) {
  if (entry->payload_len < kQuantHeaderSize) return eps;
  const double base = kelva::load_f64_le(entry->payload + 48);
  const double top = kelva::load_f64_le(entry->payload + 56);
  const double levels = entry->codec == KELVA_CODEC_QUANT8 ? 255.0 : 65535.0;
  // Half a code step, widened for the rounding of the code and of c * step + base.
  const double half_step = std::fabs(top - base) / (2.0 * levels) * (1.0 + 1e-6) +
                           4.0 * DBL_EPSILON * (std::fabs(base) + std::fabs(top));
  if (std::isnan(half_step)) return kInf;
  return half_step > eps ? half_step : eps;
}

// Sums of zigzag-decoded differences, wrapping as the decoder's running sum does. With
// h = z / 2, the difference of code z biased by half the code range is h + half for an
// even z and half - 1 - h for an odd one: (z >> 1) ^ (half - (z & 1)), never negative.
// Biased differences add up in a row of small lanes, group by group, a loop shape that
// compilers turn into vector code; the lanes take at most 16 groups (256 codes) at a time,
// which cannot overflow them.
constexpr unsigned kZigzagLanes = 16;
constexpr uint64_t kZigzagMaxGroups = 16;

template <typename Lane, unsigned kCodeBytes>
uint64_t biased_zigzag_sum(const uint8_t* src, uint64_t groups) {
  constexpr uint32_t kHalf = kCodeBytes == 1 ? 0x80 : 0x8000;
  Lane lanes[kZigzagLanes] = {};
  for (uint64_t g = 0; g < groups; ++g) {
    const uint8_t* const group = src + kCodeBytes * kZigzagLanes * g;
    for (unsigned k = 0; k < kZigzagLanes; ++k) {
      const uint32_t z = kCodeBytes == 1 ? group[k] : kelva::load_u16_le(group + 2 * k);
      lanes[k] = static_cast<Lane>(lanes[k] + ((z >> 1) ^ (kHalf - (z & 1))));
    }
  }
  uint64_t total = 0;
  for (unsigned k = 0; k < kZigzagLanes; ++k) total += lanes[k];
  return total - uint64_t{kHalf} * kZigzagLanes * groups;
}

// Sum of `count` zigzag-coded differences of kCodeBytes (1 or 2) bytes each at src.
template <typename Lane, unsigned kCodeBytes>
uint64_t zigzag_sum_small(const uint8_t* src, uint64_t count) {
  uint64_t total = 0;
  uint64_t i = 0;
  while (count - i >= kZigzagLanes) {
    const uint64_t whole = (count - i) / kZigzagLanes;
    const uint64_t groups = whole < kZigzagMaxGroups ? whole : kZigzagMaxGroups;
    total += biased_zigzag_sum<Lane, kCodeBytes>(src + kCodeBytes * i, groups);
    i += groups * kZigzagLanes;
  }
  for (; i < count; ++i) {
    const uint8_t* const at = src + kCodeBytes * i;
    const uint64_t z = kCodeBytes == 1 ? *at : kelva::load_u16_le(at);
    total += static_cast<uint64_t>(kelva::zigzag_decode(z));
  }
  return total;
}

uint64_t zigzag_sum_u8(const uint8_t* src, uint64_t count) {
  return zigzag_sum_small<uint16_t, 1>(src, count);
}

uint64_t zigzag_sum_u16(const uint8_t* src, uint64_t count) {
  return zigzag_sum_small<uint32_t, 2>(src, count);
}

uint64_t zigzag_sum_u32(const uint8_t* src, uint64_t count) {
  uint64_t total = 0;
  for (uint64_t i = 0; i < count; ++i) {
    total += static_cast<uint64_t>(kelva::zigzag_decode(kelva::load_u32_le(src + 4 * i)));
  }
  return total;
}

// A varint of at most 5 bytes holding a 32-bit value from [p, end), as run-length runs
// store them; null when it is malformed or the payload ends inside it.
const uint8_t* run_varint(const uint8_t* p, const uint8_t* end, uint64_t* out) {
  const uint8_t* const limit = end - p > 5 ? p + 5 : end;
  const uint8_t* const next = kelva::varint_get_u64(p, limit, out);
  return next == nullptr || *out > UINT32_MAX ? nullptr : next;
}

// Checks every run as rle_decode and rle_query_stats do (the same statuses), without
// expanding them: D in 1 ... 64, the dictionary and R inside the payload, R at most
// RLE_MAX_RUNS, each varint at most 5 bytes and 32 bits, each index below D, and the runs
// covering at least num_rows rows.
kelva_status_t open_rle_cursor(const fmt_column_entry* entry, uint32_t num_rows,
                               engine_row_cursor* c) {
  if (entry->payload_len == 0) return KELVA_ERR_PARAM;
  const uint64_t dict_size = entry->payload[0];
  if (dict_size == 0 || dict_size > RLE_MAX_DICT) return KELVA_ERR_FORMAT;
  const uint64_t runs_at = 1 + 8 * dict_size + 4;
  if (entry->payload_len < runs_at) return KELVA_ERR_FORMAT;
  const uint32_t run_count = kelva::load_u32_le(entry->payload + runs_at - 4);
  if (run_count > RLE_MAX_RUNS) return KELVA_ERR_FORMAT;
  const uint8_t* p = entry->payload + runs_at;
  const uint8_t* const end = entry->payload + entry->payload_len;
  uint64_t rows = 0;
  for (uint32_t r = 0; r < run_count; ++r) {
    uint64_t index = 0;
    uint64_t length = 0;
    p = run_varint(p, end, &index);
    if (p == nullptr || index >= dict_size) return KELVA_ERR_FORMAT;
    p = run_varint(p, end, &length);
    if (p == nullptr) return KELVA_ERR_FORMAT;
    rows += length;
  }
  if (rows < num_rows) return KELVA_ERR_FORMAT;
  c->runs = entry->payload + runs_at;
  c->run_count = run_count;
  c->run_next = c->runs;
  c->runs_left = run_count;
  c->run_first = 0;
  c->run_end = 0;
  c->run_value_at = entry->payload + 1;
  return KELVA_OK;
}

double rle_cursor_value(engine_row_cursor* c, uint32_t row) {
  if (row < c->run_first) {
    c->run_next = c->runs;
    c->runs_left = c->run_count;
    c->run_first = 0;
    c->run_end = 0;
  }
  const uint8_t* const end = c->payload + c->payload_len;
  while (row >= c->run_end) {
    uint64_t index = 0;
    uint64_t length = 0;
    const uint8_t* p = c->runs_left > 0 ? run_varint(c->run_next, end, &index) : nullptr;
    if (p != nullptr) p = run_varint(p, end, &length);
    // Unreachable once the runs were checked on open.
    if (p == nullptr || index >= c->payload[0]) return kNaN;
    c->run_next = p;
    --c->runs_left;
    c->run_first = c->run_end;
    c->run_end += length;
    c->run_value_at = c->payload + 1 + 8 * index;
  }
  return kelva::load_f64_le(c->run_value_at);
}

double decimal_cursor_value(engine_row_cursor* c, uint32_t row) {
  if (row < c->scaled_row) {
    c->scaled_row = 0;
    c->scaled = c->first_scaled;
  }
  if (row > c->scaled_row) {
    // Differences of rows scaled_row + 1 ... row, the first stored for row 1.
    const uint8_t* const src = c->payload + DECIMAL_HDR_SIZE + uint64_t{c->width} * c->scaled_row;
    const uint64_t count = row - c->scaled_row;
    uint64_t sum = 0;
    if (c->width == 1) {
      sum = zigzag_sum_u8(src, count);
    } else if (c->width == 2) {
      sum = zigzag_sum_u16(src, count);
    } else {
      sum = zigzag_sum_u32(src, count);
    }
    c->scaled = kelva::wrap_add(c->scaled, static_cast<int64_t>(sum));
    c->scaled_row = row;
  }
  return decimal_value(c->scaled, c->divisor);
}

// Values of rows scaled_row + 1 ... last into out, one difference of kWidth bytes each (the
// difference stored at i leads from row i to row i + 1), as decimal_decode adds them.
template <unsigned kWidth>
void decimal_cursor_rows(engine_row_cursor* c, uint32_t last, double* out) {
  const uint8_t* const src = c->payload + DECIMAL_HDR_SIZE;
  const double divisor = c->divisor;
  int64_t scaled = c->scaled;
  for (uint64_t at = c->scaled_row; at < last; ++at) {
    const uint64_t z = kWidth == 1   ? src[at]
                       : kWidth == 2 ? kelva::load_u16_le(src + 2 * at)
                                     : kelva::load_u32_le(src + 4 * at);
    scaled = kelva::wrap_add(scaled, kelva::zigzag_decode(z));
    *out++ = decimal_value(scaled, divisor);
  }
  c->scaled = scaled;
  if (last > c->scaled_row) c->scaled_row = last;
}

double segment_cursor_value(engine_row_cursor* c, uint32_t row) {
  if (row < c->segment_first) {
    c->segment = 0;
    c->segment_first = 0;
  }
  // The segments cover every row (checked on open), so a later one holds this row.
  while (c->segment_first + engine_segment_length(&c->segments, c->segment) <= row) {
    c->segment_first += engine_segment_length(&c->segments, c->segment);
    ++c->segment;
  }
  return engine_segment_value(&c->segments, c->segment,
                              static_cast<uint32_t>(row - c->segment_first));
}

// Value of block row `row` (< num_rows) of a located column entry, read in place.
kelva_status_t entry_row_value(const block_ctx* ctx, const fmt_column_entry* entry, uint32_t row,
                               double* out) {
  engine_row_cursor cursor;
  KELVA_TRY(engine_row_cursor_open(entry, ctx->num_rows, &cursor));
  *out = engine_row_cursor_value(&cursor, row);
  return KELVA_OK;
}

// Fills cells (out_row + i, j) of a row-major table of k columns with the values of block
// rows first ... first + n - 1.
kelva_status_t fill_cells(const block_ctx* ctx, const fmt_column_entry* entry, uint32_t first,
                          uint32_t n, double* cells, uint64_t k) {
  if (is_segment_codec(entry->codec)) {
    engine_segment_run run;
    KELVA_TRY(engine_segment_run_open(entry, ctx->num_rows, &run));
    const uint64_t end = static_cast<uint64_t>(first) + n;  // one past the last row
    uint64_t start = 0;
    for (uint32_t i = 0; i < run.count && start < end; ++i) {
      const uint16_t length = engine_segment_length(&run, i);
      const uint64_t seg_end = start + length;
      const uint64_t lo = start > first ? start : first;
      const uint64_t hi = seg_end < end ? seg_end : end;
      for (uint64_t r = lo; r < hi; ++r) {
        cells[(r - first) * k] = engine_segment_value(&run, i, static_cast<uint32_t>(r - start));
      }
      start = seg_end;
    }
    return KELVA_OK;
  }
  // Other codecs read only the rows asked for, in place.
  engine_row_cursor cursor;
  KELVA_TRY(engine_row_cursor_open(entry, ctx->num_rows, &cursor));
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

kelva_status_t engine_locate_column(const block_ctx* ctx, uint32_t col, fmt_column_entry* out,
                                    bool* missing) {
  if (ctx == nullptr || ctx->data == nullptr || out == nullptr || missing == nullptr) {
    return KELVA_ERR_PARAM;
  }
  *missing = false;
  const kelva_status_t status = block_ctx_find_column(ctx, col, out);
  if (status != KELVA_ERR_FORMAT) return status;
  // Where the entries before col end; only the checksum word may follow them.
  uint64_t end = ctx->col_offset;
  if (col > 0) {
    fmt_column_entry prev;
    if (block_ctx_find_column(ctx, col - 1, &prev) != KELVA_OK) return KELVA_ERR_FORMAT;
    end = static_cast<uint64_t>(prev.payload - ctx->data) + prev.payload_len + 4 + prev.aux_len;
  }
  if (end > ctx->size || ctx->size - end > kelva::kBlockCrcSize) return KELVA_ERR_FORMAT;
  *missing = true;
  return KELVA_OK;
}

kelva_status_t engine_segment_run_open(const fmt_column_entry* entry, uint32_t num_rows,
                                       engine_segment_run* out) {
  if (entry == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  if (!is_segment_codec(entry->codec)) return KELVA_ERR_FORMAT;
  const bool cubic = entry->codec == KELVA_CODEC_PLA_CHEB3;
  const uint32_t size = cubic ? PLA_CUBIC_RECORD_SIZE : PLA_LINEAR_RECORD_SIZE;
  const uint64_t count = entry->payload_len / size;
  if (count == 0 || count > UINT32_MAX) return KELVA_ERR_FORMAT;
  // Segments that do not add up to the block would leave rows without a value.
  uint64_t rows = 0;
  for (uint64_t i = 0; i < count; ++i) {
    rows += kelva::load_u16_le(entry->payload + i * size + size - 2);
  }
  if (rows != num_rows) return KELVA_ERR_FORMAT;
  out->records = entry->payload;
  out->count = static_cast<uint32_t>(count);
  out->record_size = size;
  out->cubic = cubic;
  return KELVA_OK;
}

kelva_status_t engine_decode_values(const fmt_column_entry* entry, uint32_t num_rows,
                                    double** out_values) {
  if (entry == nullptr || out_values == nullptr) return KELVA_ERR_PARAM;
  return get_block_values(entry->payload, entry->payload_len, entry->codec, num_rows, out_values);
}

kelva_status_t engine_raw_row_value(const fmt_column_entry* entry, uint32_t num_rows, uint32_t row,
                                    double* out) {
  if (entry == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  if (num_rows > kelva::kBlockRows || row >= num_rows ||
      entry->payload_len < raw_stats_payload_size(num_rows)) {
    return KELVA_ERR_FORMAT;
  }
  *out = kelva::load_f64_le(entry->payload + RAW_STATS_HDR_SIZE + 8 * static_cast<uint64_t>(row));
  return KELVA_OK;
}

uint16_t engine_segment_length(const engine_segment_run* run, uint32_t i) {
  return kelva::load_u16_le(run->records + static_cast<uint64_t>(i) * run->record_size +
                            run->record_size - 2);
}

double engine_segment_value(const engine_segment_run* run, uint32_t i, uint32_t k) {
  const uint8_t* rec = run->records + static_cast<uint64_t>(i) * run->record_size;
  if (run->cubic) {
    pla_cubic_segment seg;
    pla_load_cubic(rec, &seg);
    return algebra_cheb_value(&seg.coeffs, seg.length, k);
  }
  pla_linear_segment seg;
  pla_load_linear(rec, &seg);
  return pla_linear_model(&seg, k);
}

kelva_status_t engine_row_cursor_open(const fmt_column_entry* entry, uint32_t num_rows,
                                      engine_row_cursor* out) {
  if (entry == nullptr || entry->payload == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  if (num_rows == 0 || num_rows > kelva::kBlockRows) return KELVA_ERR_FORMAT;
  engine_row_cursor c{};
  c.payload = entry->payload;
  c.payload_len = entry->payload_len;
  c.codec = entry->codec & 0xFF;
  c.num_rows = num_rows;
  switch (c.codec) {
    case KELVA_CODEC_PLA_LINEAR:
    case KELVA_CODEC_PLA_CHEB3:
      KELVA_TRY(engine_segment_run_open(entry, num_rows, &c.segments));
      break;
    case KELVA_CODEC_RAW_STATS:
      if (c.payload_len < raw_stats_payload_size(num_rows)) return KELVA_ERR_FORMAT;
      break;
    case KELVA_CODEC_QUANT8:
    case KELVA_CODEC_QUANT16: {
      const uint8_t bits = c.codec == KELVA_CODEC_QUANT8 ? 8 : 16;
      if (c.payload_len < quant_payload_size(num_rows, bits)) return KELVA_ERR_FORMAT;
      c.base = kelva::load_f64_le(c.payload + RAW_STATS_HDR_SIZE);
      const double top = kelva::load_f64_le(c.payload + RAW_STATS_HDR_SIZE + 8);
      // The step quant_decode uses, so that values keep its bits.
      const uint32_t levels = bits == 8 ? QUANT_LEVELS_8 : QUANT_LEVELS_16;
      c.step = (top - c.base) / levels;
      break;
    }
    case KELVA_CODEC_DECIMAL: {
      if (c.payload_len < DECIMAL_HDR_SIZE) return KELVA_ERR_FORMAT;
      const uint8_t places = c.payload[RAW_STATS_HDR_SIZE];
      c.width = c.payload[RAW_STATS_HDR_SIZE + 1];
      if (places > DECIMAL_MAX_PLACES || (c.width != 1 && c.width != 2 && c.width != 4)) {
        return KELVA_ERR_FORMAT;
      }
      if (c.payload_len < decimal_payload_size(num_rows, c.width)) return KELVA_ERR_FORMAT;
      c.divisor = decimal_divisor(places);
      c.first_scaled = kelva::load_i64_le(c.payload + RAW_STATS_HDR_SIZE + 2);
      c.scaled = c.first_scaled;
      c.scaled_row = 0;
      break;
    }
    case KELVA_CODEC_RLE:
      KELVA_TRY(open_rle_cursor(entry, num_rows, &c));
      break;
    case KELVA_CODEC_GRID:
      KELVA_TRY(grid_check(c.payload, static_cast<size_t>(c.payload_len), num_rows));
      break;
    default:
      return KELVA_ERR_FORMAT;
  }
  *out = c;
  return KELVA_OK;
}

double engine_row_cursor_value(engine_row_cursor* cursor, uint32_t row) {
  if (cursor == nullptr || row >= cursor->num_rows) return kNaN;
  switch (cursor->codec) {
    case KELVA_CODEC_RAW_STATS:
      return kelva::load_f64_le(cursor->payload + RAW_STATS_HDR_SIZE + 8 * uint64_t{row});
    case KELVA_CODEC_QUANT8:
      return cursor->payload[QUANT_HDR_SIZE + row] * cursor->step + cursor->base;
    case KELVA_CODEC_QUANT16:
      return kelva::load_u16_le(cursor->payload + QUANT_HDR_SIZE + 2 * uint64_t{row}) *
                 cursor->step +
             cursor->base;
    case KELVA_CODEC_DECIMAL:
      return decimal_cursor_value(cursor, row);
    case KELVA_CODEC_RLE:
      return rle_cursor_value(cursor, row);
    case KELVA_CODEC_GRID: {
      // Frames decode on their own: a row costs the walk over the frame heads before it
      // and the decoding of its own frame.
      double v = kNaN;
      grid_decode_range(cursor->payload, static_cast<size_t>(cursor->payload_len), cursor->num_rows,
                        row, 1, &v);
      return v;
    }
    default:
      return segment_cursor_value(cursor, row);
  }
}

kelva_status_t engine_row_cursor_read(engine_row_cursor* cursor, uint32_t first, uint32_t last,
                                      double* out) {
  if (cursor == nullptr || out == nullptr || first > last || last >= cursor->num_rows) {
    return KELVA_ERR_PARAM;
  }
  const uint32_t count = last - first + 1;
  switch (cursor->codec) {
    case KELVA_CODEC_RAW_STATS: {
      const uint8_t* const src = cursor->payload + RAW_STATS_HDR_SIZE + 8 * uint64_t{first};
      for (uint32_t i = 0; i < count; ++i) out[i] = kelva::load_f64_le(src + 8 * uint64_t{i});
      return KELVA_OK;
    }
    case KELVA_CODEC_QUANT8: {
      const uint8_t* const src = cursor->payload + QUANT_HDR_SIZE + first;
      const double step = cursor->step;
      const double base = cursor->base;
      for (uint32_t i = 0; i < count; ++i) out[i] = src[i] * step + base;
      return KELVA_OK;
    }
    case KELVA_CODEC_QUANT16: {
      const uint8_t* const src = cursor->payload + QUANT_HDR_SIZE + 2 * uint64_t{first};
      const double step = cursor->step;
      const double base = cursor->base;
      for (uint32_t i = 0; i < count; ++i) {
        out[i] = kelva::load_u16_le(src + 2 * uint64_t{i}) * step + base;
      }
      return KELVA_OK;
    }
    case KELVA_CODEC_DECIMAL:
      out[0] = decimal_cursor_value(cursor, first);
      if (cursor->width == 1) {
        decimal_cursor_rows<1>(cursor, last, out + 1);
      } else if (cursor->width == 2) {
        decimal_cursor_rows<2>(cursor, last, out + 1);
      } else {
        decimal_cursor_rows<4>(cursor, last, out + 1);
      }
      return KELVA_OK;
    case KELVA_CODEC_GRID:
      return grid_decode_range(cursor->payload, static_cast<size_t>(cursor->payload_len),
                               cursor->num_rows, first, count, out);
    default:
      for (uint32_t i = 0; i < count; ++i) out[i] = engine_row_cursor_value(cursor, first + i);
      return KELVA_OK;
  }
}

double engine_value_error_bound(const engine* eng, uint32_t block, uint32_t col,
                                const fmt_column_entry* entry) {
  const block_provider* provider = eng->provider;
  const double eps = col < KELVA_MAX_COLUMNS ? provider->col_epsilon[col] : 0.0;
  switch (entry->codec) {
    case KELVA_CODEC_RAW_STATS:
    case KELVA_CODEC_RLE:
    case KELVA_CODEC_DECIMAL:  // decimal blocks are kept only when they decode bit for bit
      return 0.0;
    case KELVA_CODEC_QUANT8:
    case KELVA_CODEC_QUANT16:
      return quant_bound(entry, eps);
    case KELVA_CODEC_GRID:
      return grid_error_bound(entry->payload, static_cast<size_t>(entry->payload_len));
    case KELVA_CODEC_PLA_LINEAR:
    case KELVA_CODEC_PLA_CHEB3: {
      if (eps > 0) return eps;
      col_block_stats stats;
      if (provider->get_col_stats != nullptr &&
          provider->get_col_stats(provider->ctx, block, col, &stats) == KELVA_OK) {
        return algebra_segment_epsilon(eps, stats.min, stats.max);
      }
      engine_segment_run run;
      const uint32_t size =
          entry->codec == KELVA_CODEC_PLA_CHEB3 ? PLA_CUBIC_RECORD_SIZE : PLA_LINEAR_RECORD_SIZE;
      run.records = entry->payload;
      run.count = static_cast<uint32_t>(entry->payload_len / size);
      run.record_size = size;
      run.cubic = entry->codec == KELVA_CODEC_PLA_CHEB3;
      double lo = 0.0;
      double hi = 0.0;
      if (!segment_fit_range(&run, &lo, &hi)) return kInf;
      return algebra_segment_epsilon_from_fit(eps, lo, hi);
    }
    default:
      return eps;
  }
}

kelva_status_t engine_query_value_at(const engine* eng, const uint32_t* cols, uint32_t num_cols,
                                     int64_t ts, double* out_values, double* out_error_bounds) {
  if (eng == nullptr || eng->provider == nullptr || cols == nullptr || out_values == nullptr ||
      num_cols == 0) {
    return KELVA_ERR_PARAM;
  }
  const block_provider* provider = eng->provider;
  if (!columns_valid(provider, cols, num_cols)) return KELVA_ERR_PARAM;
  if (provider->num_blocks == 0) return KELVA_ERR_NOTFOUND;

  // Answers go to the caller only once every column of the row has been read.
  kelva::HeapArray<double> values = kelva::make_heap_array<double>(num_cols);
  kelva::HeapArray<double> bounds = kelva::make_heap_array<double>(num_cols);
  if (!values || !bounds) return KELVA_ERR_MEMORY;

  uint32_t from = 0;
  uint32_t to = provider->num_blocks;
  if (ts != 0) KELVA_TRY(candidate_blocks(eng, ts, ts, &from, &to));
  for (uint32_t b = from; b < to; ++b) {
    block_index_entry index;
    if (provider->get_block_index(provider->ctx, b, &index) != KELVA_OK) continue;
    if (ts != 0 && !block_in_window(&index, ts, ts)) continue;
    block_ctx ctx{};
    KELVA_TRY(block_ctx_open(eng, b, &ctx));
    BlockGuard guard{&ctx};
    if (ctx.num_rows == 0) continue;
    uint32_t first = 0;
    if (ts != 0) {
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
      KELVA_TRY(entry_row_value(&ctx, &entry, first, &values[j]));
      bounds[j] = engine_value_error_bound(eng, b, cols[j], &entry);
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
    BlockGuard guard{&ctx};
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
      status = fill_cells(&ctx, &entry, first, n, cells + j, num_cols);
    }
    if (status != KELVA_OK) break;
    written += n;
  }
  if (out_rows != nullptr) *out_rows = written;
  if (status != KELVA_OK) return status;
  return written > 0 ? KELVA_OK : KELVA_ERR_NOTFOUND;
}

}  // extern "C"
