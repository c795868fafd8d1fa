// Decimal payloads; the grammar and the fit rule are in decimal.h.
#include "core/codecs/decimal.h"

#include <cmath>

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

}  // extern "C"
