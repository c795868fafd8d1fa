#include "core/encoder.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/bytes.h"
#include "core/codecs/decimal.h"
#include "core/codecs/dod.h"
#include "core/codecs/pla.h"
#include "core/codecs/quant.h"
#include "core/codecs/raw_stats.h"
#include "core/codecs/rle_codec.h"
#include "core/common.h"
#include "core/routing/router.h"

// A block goes to the format writer as: the timestamp section
//   E:u16 seek_entry[E] L:u32 dod_stream[L]
// then one column entry per column (codec byte, payload, auxiliary stream), all carved out
// of the scratch area, which is reset at every block.

namespace {

constexpr uint32_t kCubicLimitLinear = 32;
constexpr uint32_t kCubicLimitCubic = 65535;
constexpr double kQuant8Levels = 255.0;
constexpr double kQuant16Levels = 65535.0;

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

// Reserves capacity bytes, lets encode fill them (it returns the length, 0 when it declines)
// and makes them the column's one payload. KELVA_ERR_MEMORY when the reservation does not
// fit, KELVA_ERR_CODEC when the codec declines; the entry is untouched on failure.
template <typename Encode>
kelva_status_t store_payload(encoder* enc, size_t capacity, uint32_t codec, Encode encode,
                             encoded_column* out) {
  uint8_t* const buf = reserve(enc, capacity);
  if (buf == nullptr) return KELVA_ERR_MEMORY;
  const size_t len = encode(buf, capacity);
  if (len == 0) return KELVA_ERR_CODEC;
  out->codec = codec;
  out->payload = buf;
  out->payload_len = static_cast<uint32_t>(len);
  return KELVA_OK;
}

kelva_status_t encode_raw(encoder* enc, const double* v, uint32_t n, encoded_column* out) {
  return store_payload(
      enc, kelva::raw_capacity(n), KELVA_CODEC_RAW_STATS,
      [&](uint8_t* buf, size_t capacity) { return raw_stats_encode(v, n, buf, capacity); }, out);
}

// Each try_* stores the column and returns true, or returns false when the codec declines
// (or its buffers cannot be reserved) so that the column is stored raw.
bool try_segments(encoder* enc, const double* v, uint32_t n, uint32_t routed, double eps,
                  encoded_column* out) {
  const size_t seg_capacity = kelva::pla_segment_capacity(n);
  const size_t res_capacity = kelva::pla_residual_capacity(n);
  uint8_t* const segments = reserve(enc, seg_capacity);
  uint8_t* const residuals = segments == nullptr ? nullptr : reserve(enc, res_capacity);
  if (residuals == nullptr) return false;
  const uint32_t limit = routed == KELVA_CODEC_PLA_LINEAR ? kCubicLimitLinear : kCubicLimitCubic;
  size_t count = 0;
  size_t residual_len = 0;
  uint8_t cubic = 0;
  if (pla_encode(v, n, limit, segments, seg_capacity, &count, eps, &cubic, residuals, res_capacity,
                 &residual_len) != KELVA_OK) {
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

bool try_rle(encoder* enc, const double* v, uint32_t n, encoded_column* out) {
  const auto encode = [&](uint8_t* buf, size_t capacity) {
    size_t len = 0;
    return rle_encode(v, n, buf, capacity, &len) == KELVA_OK ? len : size_t{0};
  };
  return store_payload(enc, kelva::rle_capacity(n), KELVA_CODEC_RLE, encode, out) == KELVA_OK;
}

bool try_decimal(encoder* enc, const double* v, uint32_t n, encoded_column* out) {
  const auto encode = [&](uint8_t* buf, size_t capacity) {
    return decimal_encode(v, n, buf, capacity);
  };
  return store_payload(enc, kelva::decimal_capacity(n), KELVA_CODEC_DECIMAL, encode, out) ==
         KELVA_OK;
}

// The code width is chosen again for every block from its own range: a width the first
// block allowed may put a wider later block beyond the column's bound.
bool try_quant(encoder* enc, const double* v, uint32_t n, double eps, const col_block_stats& s,
               encoded_column* out) {
  const double range = s.max - s.min;
  unsigned bits;
  if (eps >= range / kQuant8Levels) {
    bits = 8;
  } else if (eps >= range / kQuant16Levels) {
    bits = 16;
  } else {
    return false;
  }
  const auto encode = [&](uint8_t* buf, size_t capacity) {
    return quant_encode(v, n, static_cast<uint8_t>(bits), buf, capacity);
  };
  const uint32_t codec = bits == 8 ? KELVA_CODEC_QUANT8 : KELVA_CODEC_QUANT16;
  return store_payload(enc, kelva::quant_capacity(n, bits), codec, encode, out) == KELVA_OK;
}

kelva_status_t encode_column(encoder* enc, uint32_t col, uint32_t n, encoded_column* out) {
  const double* const v = enc->values[col];
  const column_summary summary = summarise(v, n);
  *out = encoded_column{};
  out->stats = summary.stats;
  // No codec but raw represents NaN, and only run-length keeps infinities. The routed codec
  // still gets the block (the segment codec declines such values itself), so a declined
  // attempt costs its reservation exactly as the scratch area was sized for.
  const bool finite = !summary.has_nan && !summary.has_infinity;
  const double eps = effective_epsilon(enc, col);
  bool stored = false;
  switch (enc->routed_codec[col]) {
    case KELVA_CODEC_PLA_LINEAR:
    case KELVA_CODEC_PLA_CHEB3:
      stored = try_segments(enc, v, n, enc->routed_codec[col], eps, out) && finite;
      break;
    case KELVA_CODEC_RLE:
      stored = try_rle(enc, v, n, out) && !summary.has_nan;
      break;
    case KELVA_CODEC_DECIMAL:
      stored = try_decimal(enc, v, n, out) && finite;
      break;
    case KELVA_CODEC_QUANT8:
    case KELVA_CODEC_QUANT16:
      stored = try_quant(enc, v, n, eps, summary.stats, out) && finite;
      break;
    default:
      break;
  }
  if (stored) return KELVA_OK;
  // A declined attempt may have filled in parts of the entry; the raw one starts clean.
  *out = encoded_column{};
  out->stats = summary.stats;
  return encode_raw(enc, v, n, out);
}

kelva_status_t route_columns(encoder* enc, uint32_t n) {
  uint32_t chosen[KELVA_MAX_COLUMNS];
  const uint64_t sample = n < KELVA_ROUTER_UNIQUE_SAMPLE ? n : KELVA_ROUTER_UNIQUE_SAMPLE;
  for (uint32_t c = 0; c < enc->num_cols; ++c) {
    if ((enc->col_skip >> c) & 1u) {
      chosen[c] = KELVA_CODEC_RAW_STATS;
      continue;
    }
    KELVA_TRY(router_select(enc->values[c], sample, &chosen[c], effective_epsilon(enc, c)));
  }
  std::memcpy(enc->routed_codec, chosen, sizeof(uint32_t) * enc->num_cols);
  enc->routed = true;
  return KELVA_OK;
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

kelva_status_t flush_block(encoder* enc) {
  if (enc->sink_status != KELVA_OK) return enc->sink_status;
  const uint32_t n = enc->num_rows;
  if (n == 0) return KELVA_OK;
  enc->scratch_fill = 0;
  if (!enc->routed) KELVA_TRY(route_columns(enc, n));

  encoded_block* const block = &enc->block;
  KELVA_TRY(encode_timestamps(enc, n));
  block->ts_first = enc->ts[0];
  block->ts_last = enc->ts[n - 1];
  block->num_rows = n;
  for (uint32_t c = 0; c < enc->num_cols; ++c) {
    KELVA_TRY(encode_column(enc, c, n, &block->cols[c]));
  }
  KELVA_TRY(fmt_writer_write_block(&enc->writer, block));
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

bool encoder_sink_failed(const encoder* enc) {
  return enc != nullptr && enc->sink_status != KELVA_OK;
}

}  // extern "C"
