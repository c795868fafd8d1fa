// Row summaries read in place; see row_summary.h.
#include "core/query/row_summary.h"

#include "core/bytes.h"
#include "core/codecs/decimal.h"
#include "core/codecs/quant.h"
#include "core/codecs/raw_stats.h"
#include "core/common.h"

namespace {

// Smaller (larger) of an extreme and a value, a NaN extreme giving way to any value.
inline double lower(double held, double v) { return v < held || held != held ? v : held; }
inline double higher(double held, double v) { return v > held || held != held ? v : held; }

// Sum and extremes of n values read by load(i), in four lanes kept in registers.
template <typename Load>
void summarise_with_nan(uint32_t n, Load load, row_summary* out);

// The same without NaN: plain comparisons the compiler turns into min/max instructions,
// with a count of NaN beside them; a NaN found sends the rows to the careful loop.
template <typename Load>
void summarise(uint32_t n, Load load, row_summary* out) {
  const double first = load(0);
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  double lo0 = first, lo1 = first, lo2 = first, lo3 = first;
  double hi0 = first, hi1 = first, hi2 = first, hi3 = first;
  uint64_t nan = 0;
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const double a = load(i);
    const double b = load(i + 1);
    const double c = load(i + 2);
    const double d = load(i + 3);
    s0 += a;
    s1 += b;
    s2 += c;
    s3 += d;
    lo0 = a < lo0 ? a : lo0;
    lo1 = b < lo1 ? b : lo1;
    lo2 = c < lo2 ? c : lo2;
    lo3 = d < lo3 ? d : lo3;
    hi0 = a > hi0 ? a : hi0;
    hi1 = b > hi1 ? b : hi1;
    hi2 = c > hi2 ? c : hi2;
    hi3 = d > hi3 ? d : hi3;
    nan += (a != a) + (b != b) + (c != c) + (d != d);
  }
  for (; i < n; ++i) {
    const double v = load(i);
    s0 += v;
    lo0 = v < lo0 ? v : lo0;
    hi0 = v > hi0 ? v : hi0;
    nan += v != v;
  }
  if (nan > 0 || first != first) {
    summarise_with_nan(n, load, out);
    return;
  }
  out->count = n;
  out->sum = (s0 + s1) + (s2 + s3);
  out->min = lower(lower(lo0, lo1), lower(lo2, lo3));
  out->max = higher(higher(hi0, hi1), higher(hi2, hi3));
}

template <typename Load>
void summarise_with_nan(uint32_t n, Load load, row_summary* out) {
  const double first = load(0);
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  double lo0 = first, lo1 = first, lo2 = first, lo3 = first;
  double hi0 = first, hi1 = first, hi2 = first, hi3 = first;
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const double a = load(i);
    const double b = load(i + 1);
    const double c = load(i + 2);
    const double d = load(i + 3);
    s0 += a;
    s1 += b;
    s2 += c;
    s3 += d;
    lo0 = lower(lo0, a);
    lo1 = lower(lo1, b);
    lo2 = lower(lo2, c);
    lo3 = lower(lo3, d);
    hi0 = higher(hi0, a);
    hi1 = higher(hi1, b);
    hi2 = higher(hi2, c);
    hi3 = higher(hi3, d);
  }
  for (; i < n; ++i) {
    const double v = load(i);
    s0 += v;
    lo0 = lower(lo0, v);
    hi0 = higher(hi0, v);
  }
  out->count = n;
  out->sum = (s0 + s1) + (s2 + s3);
  out->min = lower(lower(lo0, lo1), lower(lo2, lo3));
  out->max = higher(higher(hi0, hi1), higher(hi2, hi3));
}

void summarise_values(const double* v, uint32_t n, row_summary* out) {
  summarise(
      n, [v](uint32_t i) { return v[i]; }, out);
}

void summarise_raw(const uint8_t* src, uint32_t n, row_summary* out) {
  summarise(
      n, [src](uint32_t i) { return kelva::load_f64_le(src + 8 * uint64_t{i}); }, out);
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
