// Quantised payloads; the grammar and the error guarantee are in quant.h.
#include "core/codecs/quant.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "core/bytes.h"
#include "core/codecs/raw_stats.h"

namespace {

// Below this range the scale levels / range is not trusted; a constant column gets scale 0.
constexpr double kMinRange = 1e-300;

// The highest code of a width, so there are levels steps between base and top. Anything other than
// 8 counts as 16, which is why callers check bits beforehand.
uint32_t levels_of(uint8_t bits) { return bits == 8 ? QUANT_LEVELS_8 : QUANT_LEVELS_16; }

bool all_finite(const double* values, uint32_t n) {
  // An exponent field of all ones is NaN or an infinity; testing bits keeps the loop
  // branch-free.
  uint64_t bad = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t exponent = (kelva::f64_bits(values[i]) >> 52) & 0x7FF;
    bad |= static_cast<uint64_t>(exponent == 0x7FF);
  }
  return bad == 0;
}

template <typename Store>
void write_codes(const double* values, uint32_t n, double base, double scale, double levels,
                 Store store) {
  for (uint32_t i = 0; i < n; ++i) {
    double q = (values[i] - base) * scale + 0.5;
    q = q < 0.0 ? 0.0 : q;
    q = q > levels ? levels : q;
    store(i, static_cast<uint32_t>(q));
  }
}

}  // namespace

extern "C" {

uint64_t quant_payload_size(uint64_t n, uint8_t bits) {
  if (bits != 8 && bits != 16) return 0;
  const uint64_t width = bits / 8;
  // Saturates instead of wrapping, so a huge n cannot produce a small size that a short buffer
  // would satisfy.
  if (n > (UINT64_MAX - QUANT_HDR_SIZE) / width) return UINT64_MAX;
  return QUANT_HDR_SIZE + n * width;
}

size_t quant_encode(const double* values, uint32_t n, uint8_t bits, uint8_t* out, size_t capacity) {
  if (n == 0 || values == nullptr || out == nullptr) return 0;
  if (bits != 8 && bits != 16) return 0;
  const uint64_t size = quant_payload_size(n, bits);
  if (capacity < size) return 0;
  // A NaN or an infinity has no code that decodes back to it.
  if (!all_finite(values, n)) return 0;

  raw_stats_hdr hdr;
  kelva_stats_reduce(values, n, &hdr.sum, &hdr.min, &hdr.max, &hdr.sum_sq, &hdr.nonzero_count);
  hdr.count = n;
  const double base = hdr.min;
  const double top = hdr.max;
  const double range = top - base;
  const double levels = levels_of(bits);
  // An overflowing range, or one too small to scale, would decode values outside the
  // guarantee: such columns are left to another codec.
  if (!std::isfinite(range)) return 0;
  if (range > 0.0 && range <= kMinRange) return 0;
  // For a constant column, scale 0 avoids a division by zero; every value gets code 0 and decodes
  // to base.
  const double scale = range > kMinRange ? levels / range : 0.0;
  const double step = range / levels;
  // Evaluates the top code exactly as the decoder will. Near the largest double, rounding can push
  // this to infinity although the range itself is finite.
  if (!std::isfinite(levels * step + base)) return 0;

  // Every refusal lies above this point, so a return of 0 leaves the output untouched.
  raw_stats_store_hdr(out, &hdr);
  kelva::store_f64_le(out + RAW_STATS_HDR_SIZE, base);
  kelva::store_f64_le(out + RAW_STATS_HDR_SIZE + 8, top);
  uint8_t* const codes = out + QUANT_HDR_SIZE;
  if (bits == 8) {
    write_codes(values, n, base, scale, levels,
                [codes](uint32_t i, uint32_t c) { codes[i] = static_cast<uint8_t>(c); });
  } else {
    write_codes(values, n, base, scale, levels, [codes](uint32_t i, uint32_t c) {
      // The index is widened before doubling, since 2 * i would wrap in 32 bits from row 2^31 on.
      kelva::store_u16_le(codes + 2 * static_cast<size_t>(i), static_cast<uint16_t>(c));
    });
  }
  return static_cast<size_t>(size);
}

kelva_status_t quant_decode(const uint8_t* payload, size_t length, uint8_t bits, double* out,
                            uint32_t n) {
  if (payload == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  if (n == 0) return KELVA_OK;
  if (bits != 8 && bits != 16) return KELVA_ERR_PARAM;
  if (length < quant_payload_size(n, bits)) return KELVA_ERR_FORMAT;

  const double base = kelva::load_f64_le(payload + RAW_STATS_HDR_SIZE);
  const double top = kelva::load_f64_le(payload + RAW_STATS_HDR_SIZE + 8);
  // Derived from the stored base and top with the encoder's own formula. For a constant column the
  // step is 0, so the code bytes have no influence on the result.
  const double step = (top - base) / levels_of(bits);
  const uint8_t* const codes = payload + QUANT_HDR_SIZE;
  if (bits == 8) {
    for (uint32_t i = 0; i < n; ++i) out[i] = codes[i] * step + base;
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      out[i] = kelva::load_u16_le(codes + 2 * static_cast<size_t>(i)) * step + base;
    }
  }
  return KELVA_OK;
}

double quant_value_bound(const uint8_t* payload, size_t length, uint8_t bits) {
  if (payload == nullptr || length < QUANT_HDR_SIZE || (bits != 8 && bits != 16)) {
    return std::numeric_limits<double>::infinity();
  }
  const double base = kelva::load_f64_le(payload + RAW_STATS_HDR_SIZE);
  const double top = kelva::load_f64_le(payload + RAW_STATS_HDR_SIZE + 8);
  // For 0 to 10 in 8 bits this is 10 / 510, about 0.0196, plus small margins for rounding. The
  // absolute value keeps the bound positive if the stored top is below the base.
  const double half_step = std::fabs(top - base) / (2.0 * levels_of(bits)) * (1.0 + 1e-6) +
                           4.0 * DBL_EPSILON * (std::fabs(base) + std::fabs(top));
  return std::isnan(half_step) ? std::numeric_limits<double>::infinity() : half_step;
}

// The reader keeps a pointer into the payload, which must outlive it. It does not keep num_rows,
// so callers have to stay below that count themselves. The output is filled in only on success.
kelva_status_t quant_row_reader_open(const uint8_t* payload, size_t length, uint8_t bits,
                                     uint32_t num_rows, quant_row_reader* out) {
  if (payload == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  if (bits != 8 && bits != 16) return KELVA_ERR_PARAM;
  if (length < quant_payload_size(num_rows, bits)) return KELVA_ERR_FORMAT;
  out->codes = payload + QUANT_HDR_SIZE;
  out->bits = bits;
  out->base = kelva::load_f64_le(payload + RAW_STATS_HDR_SIZE);
  const double top = kelva::load_f64_le(payload + RAW_STATS_HDR_SIZE + 8);
  out->step = (top - out->base) / levels_of(bits);  // the step quant_decode uses
  return KELVA_OK;
}

double quant_row_value(const quant_row_reader* reader, uint32_t row) {
  const uint32_t code = reader->bits == 8 ? reader->codes[row]
                                          : kelva::load_u16_le(reader->codes + 2 * uint64_t{row});
  // The same expression as in quant_decode, in the same order; rearranging it could change the
  // last bits and break the bit-for-bit match.
  return code * reader->step + reader->base;
}

void quant_read_rows(const quant_row_reader* reader, uint32_t first, uint32_t count, double* out) {
  const double step = reader->step;
  const double base = reader->base;
  if (reader->bits == 8) {
    const uint8_t* const src = reader->codes + first;
    for (uint32_t i = 0; i < count; ++i) out[i] = src[i] * step + base;
  } else {
    const uint8_t* const src = reader->codes + 2 * uint64_t{first};
    for (uint32_t i = 0; i < count; ++i)
      out[i] = kelva::load_u16_le(src + 2 * uint64_t{i}) * step + base;
  }
}

// Works on integer codes and converts once at the end. The total stays below 2^48 even for 2^32
// rows of 16-bit codes, so it neither overflows nor loses precision as a double. With count 0 the
// extremes come from the starting values of lo and hi and describe no row.
void quant_summarise_rows(const quant_row_reader* reader, uint32_t first, uint32_t count,
                          row_summary* out) {
  uint64_t total = 0;
  uint32_t lo = UINT32_MAX;
  uint32_t hi = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t row = uint64_t{first} + i;
    const uint32_t c =
        reader->bits == 8 ? reader->codes[row] : kelva::load_u16_le(reader->codes + 2 * row);
    total += c;
    lo = c < lo ? c : lo;
    hi = c > hi ? c : hi;
  }
  const double at_lo = lo * reader->step + reader->base;
  const double at_hi = hi * reader->step + reader->base;
  out->count = count;
  // Adding code * step + base over the rows equals total * step + count * base. With base 10, step
  // 0.5 and codes 0, 2, 4 that is 3 + 30 = 33, the same as 10 + 11 + 12.
  out->sum = static_cast<double>(total) * reader->step + static_cast<double>(count) * reader->base;
  // A stored top below the base makes the step negative, and then the smallest code has the
  // largest value.
  out->min = at_lo < at_hi ? at_lo : at_hi;
  out->max = at_lo < at_hi ? at_hi : at_lo;
}

}  // extern "C"
