#include "core/encoder.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/bytes.h"
#include "core/codecs/decimal.h"
#include "core/codecs/dod.h"
#include "core/codecs/grid.h"
#include "core/codecs/pla.h"
#include "core/codecs/quant.h"
#include "core/codecs/raw_stats.h"
#include "core/codecs/residuals.h"
#include "core/codecs/rle_codec.h"
#include "core/codecs/ts_runs.h"
#include "core/common.h"
#include "core/format/reader.h"

// A block goes to the format writer as: the timestamp section
//   E:u16 seek_entry[E] L:u32 dod_stream[L]
// then one column entry per column (codec byte, payload, auxiliary stream), all carved out
// of the scratch area, which is reset at every block.

namespace {

constexpr uint32_t kCubicLimitLinear = 32;
constexpr uint32_t kCubicLimitCubic = 65535;
constexpr double kQuant8Levels = 255.0;
constexpr double kQuant16Levels = 65535.0;
// Rows of the probe that decides whether a whole block is worth fitting with segments.
constexpr uint32_t kSegmentProbeRows = 256;

kelva_status_t encoder_sink(const void* bytes, uint64_t length, void* user) {
  encoder* const enc = static_cast<encoder*>(user);
  const kelva_status_t status = enc->sink(bytes, length, enc->sink_user);
  if (status != KELVA_OK) enc->sink_status = status;
  return status;
}

// Bump allocation from the scratch area; null when the reservation does not fit. Space is
// never handed back within a block.
uint8_t* reserve(encoder* enc, size_t bytes) {
  const size_t rounded = kelva::round_up8(bytes);
  if (rounded > enc->scratch_capacity - enc->scratch_fill) return nullptr;
  uint8_t* const p = enc->scratch + enc->scratch_fill;
  enc->scratch_fill += rounded;
  return p;
}

// The column's own bound when it gave one, else the global one; 0 when neither is above 0
// (NaN included), which lets the segment codec pick its bound per block.
double effective_epsilon(const encoder* enc, uint32_t col) {
  const double own = enc->col_epsilon[col];
  if (own > 0.0) return own;
  return enc->epsilon > 0.0 ? enc->epsilon : 0.0;
}

// Block statistics in row order, plus what decides whether a codec's output may be kept.
struct column_summary {
  col_block_stats stats;
  bool has_nan;
  bool has_infinity;
};

column_summary summarise(const double* v, uint32_t n) {
  column_summary s{};
  // The extremes skip NaN wherever it stands; they stay NaN only when every value is.
  double lo = std::numeric_limits<double>::quiet_NaN();
  double hi = lo;
  double sum = 0.0;
  bool nan = false;
  bool infinity = false;
  for (uint32_t i = 0; i < n; ++i) {
    const double x = v[i];
    if (!(lo <= x) && x == x) lo = x;
    if (!(hi >= x) && x == x) hi = x;
    sum += x;
    nan |= x != x;
    infinity |= x == HUGE_VAL || x == -HUGE_VAL;
  }
  s.stats.min = lo;
  s.stats.max = hi;
  s.stats.sum = sum;
  s.stats.count = n;
  s.stats.num_segments = 0;
  s.has_nan = nan;
  s.has_infinity = infinity;
  return s;
}

// One codec attempt for a column: the entry it would store (payload and auxiliary stream
// in a trial slot) and the routed codec it came from.
struct attempt {
  uint32_t family;
  encoded_column col;
};

uint64_t attempt_bytes(const encoded_column& col) {
  return static_cast<uint64_t>(col.payload_len) + col.aux_len;
}

// Each try_* encodes the column into slot and fills out (codec, payload, auxiliary stream,
// segment count), or returns false when the codec declines.
bool try_raw(const double* v, uint32_t n, uint8_t* slot, encoded_column* out) {
  const size_t len = raw_stats_encode(v, n, slot, kelva::raw_capacity(n));
  if (len == 0) return false;
  out->codec = KELVA_CODEC_RAW_STATS;
  out->payload = slot;
  out->payload_len = static_cast<uint32_t>(len);
  return true;
}

bool try_segments(const encoder* enc, const double* v, uint32_t n, uint32_t family, double eps,
                  uint8_t* slot, encoded_column* out) {
  const size_t seg_capacity = kelva::pla_segment_capacity(n);
  const size_t res_capacity = kelva::pla_residual_capacity(n);
  uint8_t* const segments = slot;
  uint8_t* const residuals = slot + kelva::round_up8(seg_capacity);
  const uint32_t limit = family == KELVA_CODEC_PLA_LINEAR ? kCubicLimitLinear : kCubicLimitCubic;
  size_t count = 0;
  size_t residual_len = 0;
  uint8_t cubic = 0;
  if (pla_encode(v, n, limit, segments, seg_capacity, &count, eps, &cubic, residuals, res_capacity,
                 &residual_len) != KELVA_OK) {
    return false;
  }
  // Models only: every row reads back as its model, within the column's bound.
  if (enc->models_only && eps > 0.0 &&
      residuals_encode_zeros(n, residuals, res_capacity, &residual_len) != KELVA_OK) {
    return false;
  }
  const size_t record = cubic ? PLA_CUBIC_RECORD_SIZE : PLA_LINEAR_RECORD_SIZE;
  out->codec = cubic ? KELVA_CODEC_PLA_CHEB3 : KELVA_CODEC_PLA_LINEAR;
  out->payload = segments;
  out->payload_len = static_cast<uint32_t>(count * record);
  out->aux = residuals;
  out->aux_len = static_cast<uint32_t>(residual_len);
  out->stats.num_segments = static_cast<uint32_t>(count);
  return true;
}

bool try_rle(const double* v, uint32_t n, uint8_t* slot, encoded_column* out) {
  size_t len = 0;
  if (rle_encode(v, n, slot, kelva::rle_capacity(n), &len) != KELVA_OK) return false;
  out->codec = KELVA_CODEC_RLE;
  out->payload = slot;
  out->payload_len = static_cast<uint32_t>(len);
  return true;
}

bool try_decimal(const double* v, uint32_t n, uint8_t* slot, encoded_column* out) {
  const size_t len = decimal_encode(v, n, slot, kelva::decimal_capacity(n));
  if (len == 0) return false;
  out->codec = KELVA_CODEC_DECIMAL;
  out->payload = slot;
  out->payload_len = static_cast<uint32_t>(len);
  return true;
}

// The grid codec: on the step grid of 2 eps under a bound, and on the exact decimal grid
// at any bound, whichever is smaller. Under a bound the two grids are compared with
// bit-packed frames, quick to lay out, and only the smaller one tries the other kinds of
// frames (grid_encode's choice). With packed_only the frames stay bit-packed.
bool try_grid(const double* v, uint32_t n, double eps, bool packed_only, uint8_t* slot,
              encoded_column* out) {
  const size_t capacity = kelva::grid_capacity_bound(n);
  const grid_frames frames = packed_only ? GRID_FRAMES_PACKED : GRID_FRAMES_SMALLER;
  size_t len = 0;
  if (!(eps > 0.0)) {
    len = grid_encode_as(v, n, eps, true, frames, slot, capacity);
  } else {
    // The second attempt goes to the slot's second half; the result ends in the first.
    uint8_t* const second = slot + kelva::round_up8(capacity);
    const size_t exact_len = grid_encode_as(v, n, eps, true, GRID_FRAMES_PACKED, slot, capacity);
    const size_t step_len = grid_encode_as(v, n, eps, false, GRID_FRAMES_PACKED, second, capacity);
    if (exact_len == 0 && step_len == 0) return false;
    const bool exact = exact_len != 0 && (step_len == 0 || exact_len <= step_len);
    len = exact ? exact_len : step_len;
    uint8_t* kept = exact ? slot : second;
    if (!packed_only) {
      uint8_t* const spare = exact ? second : slot;
      const size_t chosen_len = grid_encode_as(v, n, eps, exact, frames, spare, capacity);
      if (chosen_len != 0) {
        len = chosen_len;
        kept = spare;
      }
    }
    if (kept != slot) std::memmove(slot, second, len);
  }
  if (len == 0) return false;
  out->codec = KELVA_CODEC_GRID;
  out->payload = slot;
  out->payload_len = static_cast<uint32_t>(len);
  return true;
}

// Code width the block's own range allows under eps (0 when none does): a width the first
// block allowed may put a wider later block beyond the column's bound.
unsigned quant_bits(double eps, const col_block_stats& s) {
  if (!(eps > 0.0)) return 0;
  const double range = s.max - s.min;
  if (eps >= range / kQuant8Levels) return 8;
  if (eps >= range / kQuant16Levels) return 16;
  return 0;
}

bool try_quant(const double* v, uint32_t n, unsigned bits, uint8_t* slot, encoded_column* out) {
  if (bits == 0) return false;
  const size_t len =
      quant_encode(v, n, static_cast<uint8_t>(bits), slot, kelva::quant_capacity(n, bits));
  if (len == 0) return false;
  out->codec = bits == 8 ? KELVA_CODEC_QUANT8 : KELVA_CODEC_QUANT16;
  out->payload = slot;
  out->payload_len = static_cast<uint32_t>(len);
  return true;
}

// Encodes the column with the codec of family into slot. Values a codec cannot represent
// make it decline: only raw and the grid keep NaN (the grid as exceptions, a few a block),
// and only they and run-length keep infinities.
bool try_family(const encoder* enc, const double* v, uint32_t n, uint32_t family, double eps,
                const column_summary& summary, uint8_t* slot, encoded_column* out) {
  *out = encoded_column{};
  out->stats = summary.stats;
  const bool finite = !summary.has_nan && !summary.has_infinity;
  switch (family) {
    case KELVA_CODEC_PLA_LINEAR:
    case KELVA_CODEC_PLA_CHEB3:
      return finite && try_segments(enc, v, n, family, eps, slot, out);
    case KELVA_CODEC_RLE:
      return !summary.has_nan && try_rle(v, n, slot, out);
    case KELVA_CODEC_DECIMAL:
      return finite && try_decimal(v, n, slot, out);
    case KELVA_CODEC_QUANT8:
    case KELVA_CODEC_QUANT16:
      return finite && try_quant(v, n, quant_bits(eps, summary.stats), slot, out);
    case KELVA_CODEC_RAW_STATS:
      return try_raw(v, n, slot, out);
    case KELVA_CODEC_GRID:
      return enc->patch != nullptr && try_grid(v, n, eps, enc->fast_reads, slot, out);
    default:
      return false;
  }
}

// Every candidate, in the order they are tried, which also wins ties: the codecs whose size
// is quick to learn first, so that the costly fitting has a size to beat.
constexpr uint32_t kCandidates[] = {
    KELVA_CODEC_RLE,       KELVA_CODEC_DECIMAL,    KELVA_CODEC_QUANT8,   KELVA_CODEC_GRID,
    KELVA_CODEC_RAW_STATS, KELVA_CODEC_PLA_LINEAR, KELVA_CODEC_PLA_CHEB3};

constexpr uint32_t kNoFamily = ~uint32_t{0};

bool is_segment_family(uint32_t family) {
  return family == KELVA_CODEC_PLA_LINEAR || family == KELVA_CODEC_PLA_CHEB3;
}

// The smallest payload of the candidates; raw always succeeds, so there is one. Without a
// bound the segment codec rebuilds values only to 0.5e-6, so it competes only where no
// exact codec but raw takes the block.
bool choose_best(const encoder* enc, const double* v, uint32_t n, double eps,
                 const column_summary& summary, uint32_t skip, uint8_t* const slots[2],
                 attempt* best) {
  bool have = false;
  unsigned free_slot = 0;
  const auto consider = [&](uint32_t family) {
    if (family == skip) return;
    attempt a;
    a.family = family;
    if (is_segment_family(family) && n > kSegmentProbeRows) {
      // Fitting is the costly attempt: a probe on the first rows must promise a block
      // smaller than the best so far before the whole block is fitted.
      if (!try_family(enc, v, kSegmentProbeRows, family, eps, summary, slots[free_slot], &a.col)) {
        return;
      }
      // Residuals grow with the rows, and so do the segments, unless one segment took the
      // whole probe: a line or curve that may well take the whole block.
      const size_t record =
          family == KELVA_CODEC_PLA_LINEAR ? PLA_LINEAR_RECORD_SIZE : PLA_CUBIC_RECORD_SIZE;
      const uint64_t models = a.col.payload_len <= record
                                  ? a.col.payload_len
                                  : uint64_t{a.col.payload_len} * n / kSegmentProbeRows;
      const uint64_t estimate = models + uint64_t{a.col.aux_len} * n / kSegmentProbeRows;
      if (have && estimate >= attempt_bytes(best->col)) return;
    }
    if (!try_family(enc, v, n, family, eps, summary, slots[free_slot], &a.col)) return;
    if (!have || attempt_bytes(a.col) < attempt_bytes(best->col)) {
      *best = a;
      have = true;
      free_slot ^= 1u;  // the winner's slot is kept, the other one takes the next attempt
    }
  };
  const bool bounded = eps > 0.0;
  for (uint32_t family : kCandidates) {
    if (is_segment_family(family) && !bounded && best->family != KELVA_CODEC_RAW_STATS) break;
    consider(family);
  }
  return have;
}

// Copies the winning attempt out of its trial slot into the block's scratch area.
kelva_status_t keep_attempt(encoder* enc, const encoded_column& col, encoded_column* out) {
  *out = col;
  if (col.payload_len > 0) {
    uint8_t* const p = reserve(enc, col.payload_len);
    if (p == nullptr) return KELVA_ERR_MEMORY;
    std::memcpy(p, col.payload, col.payload_len);
    out->payload = p;
  }
  if (col.aux_len > 0) {
    uint8_t* const p = reserve(enc, col.aux_len);
    if (p == nullptr) return KELVA_ERR_MEMORY;
    std::memcpy(p, col.aux, col.aux_len);
    out->aux = p;
  }
  return KELVA_OK;
}

kelva_status_t encode_column(encoder* enc, uint32_t col, uint32_t n, encoded_column* out) {
  const double* const v = enc->values[col];
  const column_summary summary = summarise(v, n);
  uint8_t* const slots[2] = {enc->trial[0], enc->trial[1]};
  attempt best;
  if ((enc->col_skip >> col) & 1u) {
    best.family = KELVA_CODEC_RAW_STATS;
    best.col = encoded_column{};
    best.col.stats = summary.stats;
    if (!try_raw(v, n, slots[0], &best.col)) return KELVA_ERR_CODEC;
    enc->routed_codec[col] = KELVA_CODEC_RAW_STATS;
    return keep_attempt(enc, best.col, out);
  }
  const double eps = effective_epsilon(enc, col);
  // Every block is stored by its smallest candidate. The cheap candidates decline after a
  // few values when they cannot take a block; fitting is the costly one, so between the
  // blocks where everything is tried afresh only the segment form the column is kept on is
  // fitted.
  const bool rechoose = !enc->routed || enc->blocks_encoded % kelva::kRechooseInterval == 0;
  uint32_t skip = kNoFamily;
  if (!rechoose && is_segment_family(enc->routed_codec[col])) {
    skip = enc->routed_codec[col] == KELVA_CODEC_PLA_LINEAR ? KELVA_CODEC_PLA_CHEB3
                                                            : KELVA_CODEC_PLA_LINEAR;
  }
  if (!choose_best(enc, v, n, eps, summary, skip, slots, &best)) return KELVA_ERR_CODEC;
  enc->routed_codec[col] = best.family;
  return keep_attempt(enc, best.col, out);
}

kelva_status_t encode_timestamps(encoder* enc, uint32_t n) {
  const size_t stream_capacity = kelva::dod_stream_capacity(n);
  uint8_t* const stream = reserve(enc, stream_capacity);
  if (stream == nullptr) return KELVA_ERR_MEMORY;
  dod_seek_entry index[DOD_MAX_SEEK_ENTRIES];
  size_t stream_len = 0;
  uint16_t entries = 0;
  KELVA_TRY(dod_encode_indexed(enc->ts, n, stream, stream_capacity, &stream_len, index, &entries));
  if (entries > DOD_MAX_SEEK_ENTRIES) return KELVA_ERR_CODEC;
  enc->block.flags = 0;
  // Where format version 4 may be written, runs of equal steps take a few bytes: the run
  // form, without seek entries (readers rebuild the index from the stream when they open
  // the block), wherever it collapses runs. Irregular timestamps keep the plain stream and
  // its index, byte for byte as in version 3.
  if (enc->patch != nullptr) {
    const size_t runs_len = ts_runs_size(enc->ts, n);
    if (runs_len < stream_len) {
      KELVA_TRY(ts_runs_encode(enc->ts, n, stream, stream_capacity, &stream_len));
      entries = 0;
      enc->block.flags = kelva::kBlockFlagTimestampRuns;
    }
  }
  const size_t section_len = kelva::ts_section_capacity(entries, stream_len);
  uint8_t* const section = reserve(enc, section_len);
  if (section == nullptr) return KELVA_ERR_MEMORY;
  uint8_t* p = section;
  kelva::store_u16_le(p, entries);
  p += 2;
  for (uint16_t e = 0; e < entries; ++e) {
    dod_seek_entry_store(p, &index[e]);
    p += DOD_SEEK_ENTRY_SIZE;
  }
  kelva::store_u32_le(p, static_cast<uint32_t>(stream_len));
  p += 4;
  std::memcpy(p, stream, stream_len);
  enc->block.ts_section = section;
  enc->block.ts_section_len = static_cast<uint32_t>(section_len);
  return KELVA_OK;
}

// Before the first block with a codec of format version 4 (or 5, or 7) goes out, the header
// says so.
kelva_status_t mark_new_codecs(encoder* enc, const encoded_block* block) {
  uint16_t needed = block->flags != 0 ? kelva::kNewCodecsFormatVersion : kelva::kFormatVersion;
  for (uint32_t c = 0; c < enc->num_cols; ++c) {
    const encoded_column& col = block->cols[c];
    const uint16_t v = fmt_column_version(col.codec, col.payload, col.payload_len);
    if (v > needed) needed = v;
  }
  if (enc->writer.version >= needed) return KELVA_OK;
  if (enc->patch == nullptr) return KELVA_ERR_CODEC;  // never chosen without a way to mark it
  uint8_t version[2];
  kelva::store_u16_le(version, needed);
  const kelva_status_t status =
      enc->patch(kelva::kVersionOffset, version, sizeof version, enc->patch_user);
  if (status != KELVA_OK) {
    enc->sink_status = status;
    return status;
  }
  enc->writer.version = needed;
  return KELVA_OK;
}

kelva_status_t flush_block(encoder* enc) {
  if (enc->sink_status != KELVA_OK) return enc->sink_status;
  const uint32_t n = enc->num_rows;
  if (n == 0) return KELVA_OK;
  enc->scratch_fill = 0;

  encoded_block* const block = &enc->block;
  KELVA_TRY(encode_timestamps(enc, n));
  block->ts_first = enc->ts[0];
  block->ts_last = enc->ts[n - 1];
  block->num_rows = n;
  for (uint32_t c = 0; c < enc->num_cols; ++c) {
    KELVA_TRY(encode_column(enc, c, n, &block->cols[c]));
  }
  KELVA_TRY(mark_new_codecs(enc, block));
  KELVA_TRY(fmt_writer_write_block(&enc->writer, block));
  enc->routed = true;
  ++enc->blocks_encoded;
  enc->num_rows = 0;
  return KELVA_OK;
}

}  // namespace

extern "C" {

kelva_status_t encoder_init(encoder* enc, const column_descriptor* cols, uint32_t num_cols,
                            const kelva_opts_t* opts, fmt_write_fn write, void* user) {
  if (enc == nullptr || cols == nullptr || write == nullptr) return KELVA_ERR_PARAM;
  if (num_cols < 1 || num_cols > KELVA_MAX_COLUMNS) return KELVA_ERR_PARAM;
  // The embedded format writer clears itself in fmt_writer_init; its tables are large.
  uint8_t* const base = reinterpret_cast<uint8_t*>(enc);
  std::memset(base + offsetof(encoder, num_cols), 0,
              offsetof(encoder, ts) - offsetof(encoder, num_cols));
  if (opts != nullptr) {
    enc->epsilon = opts->epsilon;
    enc->col_skip = opts->col_skip;
    for (uint32_t c = 0; c < num_cols; ++c) enc->col_epsilon[c] = opts->col_epsilon[c];
  }
  enc->num_cols = num_cols;
  std::memcpy(enc->cols, cols, sizeof(column_descriptor) * num_cols);
  enc->sink = write;
  enc->sink_user = user;
  enc->sink_status = KELVA_OK;
  enc->scratch_capacity = kelva::kEncoderScratchBytes;
  enc->scratch_fill = 0;
  KELVA_TRY(fmt_writer_init(&enc->writer, enc->cols, num_cols, encoder_sink, enc, enc->epsilon));
  for (uint32_t c = 0; c < num_cols; ++c) enc->writer.col_epsilon[c] = enc->col_epsilon[c];
  return fmt_writer_write_header(&enc->writer);
}

kelva_status_t encoder_add_row(encoder* enc, int64_t ts, const double* values, size_t num_values) {
  if (enc == nullptr || values == nullptr) return KELVA_ERR_PARAM;
  if (num_values != enc->num_cols) return KELVA_ERR_PARAM;
  if (enc->sink_status != KELVA_OK) return enc->sink_status;
  // Refused before anything is buffered: a row the file cannot hold is never acknowledged.
  if (encoder_rows_free(enc) == 0) return KELVA_ERR_FULL;
  if (enc->num_rows == KELVA_BLOCK_ROWS) KELVA_TRY(flush_block(enc));
  const uint32_t row = enc->num_rows;
  enc->ts[row] = ts;
  for (uint32_t c = 0; c < enc->num_cols; ++c) enc->values[c][row] = values[c];
  enc->num_rows = row + 1;
  return KELVA_OK;
}

kelva_status_t encoder_close(encoder* enc) {
  if (enc == nullptr) return KELVA_ERR_PARAM;
  KELVA_TRY(flush_block(enc));
  return fmt_writer_write_footer(&enc->writer);
}

kelva_status_t encoder_write_footer(encoder* enc) {
  if (enc == nullptr) return KELVA_ERR_PARAM;
  if (enc->sink_status != KELVA_OK) return enc->sink_status;
  return fmt_writer_write_footer(&enc->writer);
}

uint64_t encoder_rows_free(const encoder* enc) {
  if (enc == nullptr || enc->writer.num_blocks >= KELVA_MAX_BLOCKS) return 0;
  const uint64_t free_blocks = KELVA_MAX_BLOCKS - enc->writer.num_blocks;
  return free_blocks * KELVA_BLOCK_ROWS - enc->num_rows;
}

void encoder_allow_new_codecs(encoder* enc, fmt_patch_fn patch, void* user) {
  if (enc == nullptr) return;
  enc->patch = patch;
  enc->patch_user = user;
}

bool encoder_sink_failed(const encoder* enc) {
  return enc != nullptr && enc->sink_status != KELVA_OK;
}

}  // extern "C"
