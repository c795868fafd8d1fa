// Decimal payloads; the grammar and the fit rule are in decimal.h.
#include "core/codecs/decimal.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "core/bytes.h"
#include "core/codecs/raw_stats.h"

namespace {

constexpr double kPow10[DECIMAL_MAX_PLACES + 1] = {1.0, 10.0, 100.0, 1000.0, 1e4, 1e5, 1e6, 1e7};
// Doubles in [-2^63, 2^63) convert to int64 without overflow.
constexpr double kInt64Bound = 9223372036854775808.0;

// Scales v to p places; true when the scaled integer decodes to v bit for bit. False for
// NaN, infinities, scaled values outside int64, -0.0 and values with more places.
bool scale_fits(double v, double pow10, int64_t* scaled) {
  const double x = v * pow10;
  if (!(x >= -kInt64Bound && x < kInt64Bound)) return false;
  const int64_t s = static_cast<int64_t>(std::round(x));
  if (kelva::f64_bits(decimal_value(s, pow10)) != kelva::f64_bits(v)) return false;
  *scaled = s;
  return true;
}

// zigzag(b - a) when the exact difference lies in int32 (zigzag below 2^32), else false.
bool small_zigzag_diff(int64_t a, int64_t b, uint64_t* zigzag) {
  if ((a < 0) != (b < 0)) {
    // Opposite signs: the difference may leave int64, so bound both magnitudes first.
    if (a < INT32_MIN || a > INT32_MAX || b < INT32_MIN || b > INT32_MAX) return false;
  }
  const int64_t d = b - a;
  if (d < INT32_MIN || d > INT32_MAX) return false;
  *zigzag = kelva::zigzag_encode(d);
  return true;
}

uint8_t width_for(uint64_t max_zigzag) {
  if (max_zigzag < 0x100) return 1;
  if (max_zigzag < 0x10000) return 2;
  return 4;
}

// Smallest p at which all n values fit, with the width of their differences.
bool detect(const double* values, uint32_t n, uint8_t* places, uint8_t* width) {
  for (uint8_t p = 0; p <= DECIMAL_MAX_PLACES; ++p) {
    const double pow10 = kPow10[p];
    int64_t prev = 0;
    uint64_t max_zigzag = 0;
    bool fits = true;
    for (uint32_t i = 0; i < n && fits; ++i) {
      int64_t s = 0;
      uint64_t z = 0;
      fits = scale_fits(values[i], pow10, &s) && (i == 0 || small_zigzag_diff(prev, s, &z));
      if (z > max_zigzag) max_zigzag = z;
      prev = s;
    }
    if (fits) {
      *places = p;
      *width = width_for(max_zigzag);
      return true;
    }
  }
  return false;
}

}  // namespace

namespace {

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

// Values of rows scaled_row + 1 ... last into out, one difference of kWidth bytes each (the
// difference stored at i leads from row i to row i + 1), as decimal_decode adds them.
template <unsigned kWidth>
void decimal_rows_after(decimal_row_reader* r, uint32_t last, double* out) {
  const uint8_t* const src = r->diffs;
  const double divisor = r->divisor;
  int64_t scaled = r->scaled;
  for (uint64_t at = r->scaled_row; at < last; ++at) {
    const uint64_t z = kWidth == 1   ? src[at]
                       : kWidth == 2 ? kelva::load_u16_le(src + 2 * at)
                                     : kelva::load_u32_le(src + 4 * at);
    scaled = kelva::wrap_add(scaled, kelva::zigzag_decode(z));
    *out++ = decimal_value(scaled, divisor);
  }
  r->scaled = scaled;
  if (last > r->scaled_row) r->scaled_row = last;
}

// Scaled integers from row first's on, one zigzag difference of kWidth bytes per row.
template <unsigned kWidth>
void decimal_summary(decimal_row_reader* r, uint32_t first, uint32_t last, row_summary* out) {
  decimal_row_value(r, first);  // moves the scaled integer to row first
  const uint8_t* const src = r->diffs;
  int64_t scaled = r->scaled;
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
  r->scaled = scaled;
  r->scaled_row = last;
  out->count = uint64_t{last} - first + 1;
  out->sum = static_cast<double>(total) / r->divisor;
  out->min = decimal_value(lo, r->divisor);
  out->max = decimal_value(hi, r->divisor);
}

}  // namespace

extern "C" {

double decimal_divisor(uint8_t places) { return kPow10[places]; }

uint64_t decimal_payload_size(uint64_t n, uint8_t width) {
  if (width != 1 && width != 2 && width != 4) return 0;
  if (n <= 1) return DECIMAL_HDR_SIZE;
  if (n - 1 > (UINT64_MAX - DECIMAL_HDR_SIZE) / width) return UINT64_MAX;
  return DECIMAL_HDR_SIZE + (n - 1) * width;
}

bool decimal_detect(const double* values, uint32_t n, uint8_t* places, uint8_t* width) {
  if (values == nullptr || places == nullptr || width == nullptr || n == 0) return false;
  return detect(values, n, places, width);
}

size_t decimal_encode(const double* values, uint32_t n, uint8_t* out, size_t capacity) {
  if (n == 0 || values == nullptr || out == nullptr) return 0;
  uint8_t p = 0;
  uint8_t w = 0;
  if (!detect(values, n, &p, &w)) return 0;
  const uint64_t size = decimal_payload_size(n, w);
  if (capacity < size) return 0;

  // The scaled values are computed again rather than kept: the same arithmetic gives the
  // same integers, and the encoder needs no scratch space.
  const double pow10 = kPow10[p];
  raw_stats_write_hdr(values, n, out);
  out[RAW_STATS_HDR_SIZE] = p;
  out[RAW_STATS_HDR_SIZE + 1] = w;
  int64_t prev = static_cast<int64_t>(std::round(values[0] * pow10));
  kelva::store_i64_le(out + RAW_STATS_HDR_SIZE + 2, prev);
  uint8_t* dst = out + DECIMAL_HDR_SIZE;
  for (uint32_t i = 1; i < n; ++i) {
    const int64_t s = static_cast<int64_t>(std::round(values[i] * pow10));
    const uint64_t z = kelva::zigzag_encode(s - prev);
    for (uint8_t b = 0; b < w; ++b) dst[b] = static_cast<uint8_t>(z >> (8 * b));
    dst += w;
    prev = s;
  }
  return static_cast<size_t>(size);
}

kelva_status_t decimal_decode(const uint8_t* payload, size_t length, double* out, uint32_t n) {
  if (payload == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  if (n == 0) return KELVA_OK;
  if (length < DECIMAL_HDR_SIZE) return KELVA_ERR_FORMAT;
  const uint8_t p = payload[RAW_STATS_HDR_SIZE];
  const uint8_t w = payload[RAW_STATS_HDR_SIZE + 1];
  if (p > DECIMAL_MAX_PLACES || (w != 1 && w != 2 && w != 4)) return KELVA_ERR_FORMAT;
  if (length < decimal_payload_size(n, w)) return KELVA_ERR_FORMAT;

  const double divisor = decimal_divisor(p);
  int64_t s = kelva::load_i64_le(payload + RAW_STATS_HDR_SIZE + 2);
  out[0] = decimal_value(s, divisor);
  const uint8_t* src = payload + DECIMAL_HDR_SIZE;
  // Stored differences need not come from the encoder: they add up wrapping.
  switch (w) {
    case 1:
      for (uint32_t i = 1; i < n; ++i) {
        s = kelva::wrap_add(s, kelva::zigzag_decode(src[i - 1]));
        out[i] = decimal_value(s, divisor);
      }
      break;
    case 2:
      for (uint32_t i = 1; i < n; ++i) {
        s = kelva::wrap_add(s, kelva::zigzag_decode(kelva::load_u16_le(src + 2 * size_t{i - 1})));
        out[i] = decimal_value(s, divisor);
      }
      break;
    default:
      for (uint32_t i = 1; i < n; ++i) {
        s = kelva::wrap_add(s, kelva::zigzag_decode(kelva::load_u32_le(src + 4 * size_t{i - 1})));
        out[i] = decimal_value(s, divisor);
      }
      break;
  }
  return KELVA_OK;
}

kelva_status_t decimal_row_reader_open(const uint8_t* payload, size_t length, uint32_t num_rows,
                                       decimal_row_reader* out) {
  if (payload == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  if (length < DECIMAL_HDR_SIZE) return KELVA_ERR_FORMAT;
  const uint8_t places = payload[RAW_STATS_HDR_SIZE];
  const uint8_t width = payload[RAW_STATS_HDR_SIZE + 1];
  if (places > DECIMAL_MAX_PLACES || (width != 1 && width != 2 && width != 4)) {
    return KELVA_ERR_FORMAT;
  }
  if (length < decimal_payload_size(num_rows, width)) return KELVA_ERR_FORMAT;
  out->diffs = payload + DECIMAL_HDR_SIZE;
  out->width = width;
  out->divisor = decimal_divisor(places);
  out->first_scaled = kelva::load_i64_le(payload + RAW_STATS_HDR_SIZE + 2);
  out->scaled = out->first_scaled;
  out->scaled_row = 0;
  return KELVA_OK;
}

double decimal_row_value(decimal_row_reader* reader, uint32_t row) {
  if (row < reader->scaled_row) {
    reader->scaled_row = 0;
    reader->scaled = reader->first_scaled;
  }
  if (row > reader->scaled_row) {
    // Differences of rows scaled_row + 1 ... row, the first stored for row 1.
    const uint8_t* const src = reader->diffs + uint64_t{reader->width} * reader->scaled_row;
    const uint64_t count = row - reader->scaled_row;
    uint64_t sum = 0;
    if (reader->width == 1) {
      sum = zigzag_sum_u8(src, count);
    } else if (reader->width == 2) {
      sum = zigzag_sum_u16(src, count);
    } else {
      sum = zigzag_sum_u32(src, count);
    }
    reader->scaled = kelva::wrap_add(reader->scaled, static_cast<int64_t>(sum));
    reader->scaled_row = row;
  }
  return decimal_value(reader->scaled, reader->divisor);
}

void decimal_read_rows(decimal_row_reader* reader, uint32_t first, uint32_t last, double* out) {
  out[0] = decimal_row_value(reader, first);
  if (reader->width == 1) {
    decimal_rows_after<1>(reader, last, out + 1);
  } else if (reader->width == 2) {
    decimal_rows_after<2>(reader, last, out + 1);
  } else {
    decimal_rows_after<4>(reader, last, out + 1);
  }
}

void decimal_summarise_rows(decimal_row_reader* reader, uint32_t first, uint32_t last,
                            row_summary* out) {
  if (reader->width == 1) {
    decimal_summary<1>(reader, first, last, out);
  } else if (reader->width == 2) {
    decimal_summary<2>(reader, first, last, out);
  } else {
    decimal_summary<4>(reader, first, last, out);
  }
}

}  // extern "C"
