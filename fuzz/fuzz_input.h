// How the fuzz targets split their input into the fields of a case.
#ifndef KELVA_FUZZ_INPUT_H
#define KELVA_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/bytes.h"

namespace kelva_fuzz {

// Splits the input as fields are taken; missing bytes read as zero.
struct Input {
  const uint8_t* p;
  size_t left;
  uint64_t take(size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes && left > 0; ++i, --left)
      v |= static_cast<uint64_t>(*p++) << (8 * i);
    return v;
  }
};

// Targets with two properties: the low bit of the first byte picks the round trip or the
// decoding of arbitrary bytes, and the rest of the input goes to it.
template <typename RoundTrip, typename DecodeAny>
int run_one_of_two(const uint8_t* data, size_t size, RoundTrip round_trip, DecodeAny decode_any) {
  if (size == 0) return 0;
  Input in{data + 1, size - 1};
  if (data[0] & 1) {
    round_trip(in);
  } else {
    decode_any(in);
  }
  return 0;
}

// A codec case: a mode byte, a row count below 8193 (blocks hold 4096 rows, so lying counts
// stay in reach) and the payload, none of them trusted.
struct CodecCase {
  uint8_t mode;
  uint32_t n;
  const uint8_t* payload;
  size_t length;
};

// False when the input is too short to hold the mode and the count.
inline bool read_codec_case(const uint8_t* data, size_t size, CodecCase* out) {
  if (size < 3) return false;
  out->mode = data[0];
  out->n = kelva::load_u16_le(data + 1) % 8193;
  out->payload = data + 3;
  out->length = size - 3;
  return true;
}

// The whole 8-byte little-endian doubles the bytes hold, in order.
inline std::vector<double> doubles_in(const uint8_t* bytes, size_t length) {
  std::vector<double> values;
  values.reserve(length / 8);
  for (size_t i = 0; i + 8 <= length; i += 8) values.push_back(kelva::load_f64_le(bytes + i));
  return values;
}

}  // namespace kelva_fuzz

#endif  // KELVA_FUZZ_INPUT_H
