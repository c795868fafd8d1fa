// Row summaries read in place; see row_summary.h.
#include "core/query/row_summary.h"

#include "core/bytes.h"
#include "core/codecs/decimal.h"
#include "core/codecs/quant.h"
#include "core/codecs/raw_stats.h"
#include "core/common.h"

namespace {

// Four lanes of sums and extremes; a NaN extreme is replaced by the first number after it.
struct lanes {
  double sum[4] = {0.0, 0.0, 0.0, 0.0};
  double lo[4];
  double hi[4];
  explicit lanes(double first) {
    for (int k = 0; k < 4; ++k) lo[k] = hi[k] = first;
  }
  void take(int k, double v) {
    sum[k] += v;
    lo[k] = v < lo[k] || lo[k] != lo[k] ? v : lo[k];
    hi[k] = v > hi[k] || hi[k] != hi[k] ? v : hi[k];
  }
  void finish(uint64_t count, row_summary* out) const {
    out->count = count;
    out->sum = (sum[0] + sum[1]) + (sum[2] + sum[3]);
    double a = lo[0];
    double b = hi[0];
    for (int k = 1; k < 4; ++k) {
      a = lo[k] < a || a != a ? lo[k] : a;
      b = hi[k] > b || b != b ? hi[k] : b;
    }
    out->min = a;
    out->max = b;
  }
};

void summarise_values(const double* v, uint32_t n, row_summary* out) {
  lanes acc(v[0]);
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int k = 0; k < 4; ++k) acc.take(k, v[i + k]);
  }
  for (; i < n; ++i) acc.take(0, v[i]);
  acc.finish(n, out);
}

void summarise_raw(const uint8_t* src, uint32_t n, row_summary* out) {
  lanes acc(kelva::load_f64_le(src));
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int k = 0; k < 4; ++k) acc.take(k, kelva::load_f64_le(src + 8 * uint64_t{i + k}));
  }
  for (; i < n; ++i) acc.take(0, kelva::load_f64_le(src + 8 * uint64_t{i}));
  acc.finish(n, out);
}

// Codes c of kBytes bytes each; the row value is c * step + base, as the cursor computes it.
template <unsigned kBytes>
void summarise_codes(const uint8_t* src, uint32_t n, double step, double base, row_summary* out) {
  uint64_t total = 0;
  uint32_t lo = UINT32_MAX;
  uint32_t hi = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t c = kBytes == 1 ? src[i] : kelva::load_u16_le(src + 2 * uint64_t{i});
    total += c;
    lo = c < lo ? c : lo;
    hi = c > hi ? c : hi;
  }
  const double at_lo = lo * step + base;
  const double at_hi = hi * step + base;
  out->count = n;
  out->sum = static_cast<double>(total) * step + static_cast<double>(n) * base;
  out->min = at_lo < at_hi ? at_lo : at_hi;
  out->max = at_lo < at_hi ? at_hi : at_lo;
}

// Scaled integers from row first's on, one zigzag difference of kWidth bytes per row.
template <unsigned kWidth>
void summarise_decimal(engine_row_cursor* c, uint32_t first, uint32_t last, row_summary* out) {
  engine_row_cursor_value(c, first);  // moves the cursor's scaled integer to row first
  const uint8_t* const src = c->payload + DECIMAL_HDR_SIZE;
  int64_t scaled = c->scaled;
  __int128 total = scaled;
  int64_t lo = scaled;
  int64_t hi = scaled;
  for (uint64_t at = first; at < last; ++at) {
    const uint64_t z = kWidth == 1   ? src[at]
                       : kWidth == 2 ? kelva::load_u16_le(src + 2 * at)
                                     : kelva::load_u32_le(src + 4 * at);
    scaled = kelva::wrap_add(scaled, kelva::zigzag_decode(z));
    total += scaled;
    lo = scaled < lo ? scaled : lo;
    hi = scaled > hi ? scaled : hi;
  }
  c->scaled = scaled;
  c->scaled_row = last;
  out->count = uint64_t{last} - first + 1;
  out->sum = static_cast<double>(total) / c->divisor;
  out->min = decimal_value(lo, c->divisor);
  out->max = decimal_value(hi, c->divisor);
}

}  // namespace

extern "C" {

kelva_status_t engine_row_cursor_summary(engine_row_cursor* cursor, uint32_t first, uint32_t last,
                                         double* scratch, row_summary* out) {
  if (cursor == nullptr || out == nullptr || first > last || last >= cursor->num_rows) {
    return KELVA_ERR_PARAM;
  }
  const uint32_t n = last - first + 1;
  switch (cursor->codec) {
    case KELVA_CODEC_RAW_STATS:
      summarise_raw(cursor->payload + RAW_STATS_HDR_SIZE + 8 * uint64_t{first}, n, out);
      return KELVA_OK;
    case KELVA_CODEC_QUANT8:
      summarise_codes<1>(cursor->payload + QUANT_HDR_SIZE + first, n, cursor->step, cursor->base,
                         out);
      return KELVA_OK;
    case KELVA_CODEC_QUANT16:
      summarise_codes<2>(cursor->payload + QUANT_HDR_SIZE + 2 * uint64_t{first}, n, cursor->step,
                         cursor->base, out);
      return KELVA_OK;
    case KELVA_CODEC_DECIMAL:
      if (cursor->width == 1) {
        summarise_decimal<1>(cursor, first, last, out);
      } else if (cursor->width == 2) {
        summarise_decimal<2>(cursor, first, last, out);
      } else {
        summarise_decimal<4>(cursor, first, last, out);
      }
      return KELVA_OK;
    default:
      if (scratch == nullptr) return KELVA_ERR_PARAM;
      KELVA_TRY(engine_row_cursor_read(cursor, first, last, scratch));
      summarise_values(scratch, n, out);
      return KELVA_OK;
  }
}

}  // extern "C"
