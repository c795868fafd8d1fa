// Decimal payloads on arbitrary bytes: the decoder with an arbitrary count stays inside the
// payload and the output. Values read from the bytes are either refused or come back bit
// for bit; decimals of up to 7 places are never refused, at the fewest places that hold
// them.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/bytes.h"
#include "core/codecs/decimal.h"
#include "fuzz_common.h"
#include "fuzz_input.h"

namespace {

constexpr double kPow10[] = {1, 10, 100, 1000, 1e4, 1e5, 1e6, 1e7};

void check_decode(const uint8_t* payload, size_t length, uint32_t n) {
  std::vector<double> out(n + 1, 0.0);
  out[n] = 42.0;
  const kelva_status_t status = decimal_decode(payload, length, out.data(), n);
  kelva_status_t expected = KELVA_OK;
  if (n != 0) {
    if (length < DECIMAL_HDR_SIZE) {
      expected = KELVA_ERR_FORMAT;
    } else {
      const uint8_t p = payload[48];
      const uint8_t w = payload[49];
      if (p > 7 || (w != 1 && w != 2 && w != 4) || length < decimal_payload_size(n, w)) {
        expected = KELVA_ERR_FORMAT;
      }
    }
  }
  FUZZ_ASSERT(status == expected);
  FUZZ_ASSERT(out[n] == 42.0);
}

// Encodes values; returns the decoded values, or an empty vector when refused.
std::vector<double> round_trip(const std::vector<double>& values, uint8_t* places) {
  const uint32_t n = static_cast<uint32_t>(values.size());
  const size_t capacity = static_cast<size_t>(decimal_payload_size(n, 4));
  std::vector<uint8_t> encoded(capacity + 1, 0xA5);
  const size_t len = decimal_encode(values.data(), n, encoded.data(), capacity);
  FUZZ_ASSERT(encoded[capacity] == 0xA5);
  uint8_t p = 99, w = 99;
  const bool detected = decimal_detect(values.data(), n, &p, &w);
  FUZZ_ASSERT(detected == (len != 0));
  if (len == 0) {
    FUZZ_ASSERT(encoded[0] == 0xA5);
    return {};
  }
  FUZZ_ASSERT(len == decimal_payload_size(n, w) && encoded[48] == p && encoded[49] == w);
  // One byte less capacity is refused without writing.
  std::vector<uint8_t> tight(len, 0xA5);
  FUZZ_ASSERT(decimal_encode(values.data(), n, tight.data(), len - 1) == 0 && tight[0] == 0xA5);
  std::vector<double> back(n);
  FUZZ_ASSERT(decimal_decode(encoded.data(), len, back.data(), n) == KELVA_OK);
  for (uint32_t i = 0; i < n; ++i)
    FUZZ_ASSERT(kelva::f64_bits(back[i]) == kelva::f64_bits(values[i]));
  *places = p;
  return back;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelva_fuzz::CodecCase input;
  if (!kelva_fuzz::read_codec_case(data, size, &input)) return 0;
  const auto [mode, n, payload, length] = input;
  check_decode(payload, length, n);
  double one = 42.0;
  FUZZ_ASSERT(decimal_decode(payload, length, &one, UINT32_MAX) == KELVA_ERR_FORMAT);
  FUZZ_ASSERT(one == 42.0);

  uint8_t places = 0;
  if (mode & 1) {
    // Decimals: scaled integers below 2^47 in magnitude at p places.
    const int p = (mode >> 1) % 8;
    std::vector<int64_t> scaled;
    std::vector<double> values;
    for (size_t i = 0; i + 6 <= length; i += 6) {
      int64_t s = 0;
      std::memcpy(&s, payload + i, 6);
      s = (s & 0x7FFFFFFFFFFF) - (s & 0x800000000000);
      scaled.push_back(s);
      values.push_back(static_cast<double>(s) / kPow10[p]);
    }
    if (values.empty()) return 0;
    bool narrow = true;
    for (size_t i = 1; i < scaled.size(); ++i) {
      const int64_t d = scaled[i] - scaled[i - 1];
      narrow = narrow && d >= INT32_MIN && d <= INT32_MAX;
    }
    const auto back = round_trip(values, &places);
    if (!narrow) return 0;  // may be refused at p, or accepted at fewer places
    FUZZ_ASSERT(!back.empty() && places <= p);
    const int64_t divisor = static_cast<int64_t>(kPow10[p - places]);
    for (size_t i = 0; i < values.size(); ++i) {
      FUZZ_ASSERT(scaled[i] % divisor == 0);
      FUZZ_ASSERT(kelva::f64_bits(back[i]) == kelva::f64_bits(values[i]));
    }
  } else {
    const std::vector<double> values = kelva_fuzz::doubles_in(payload, length);
    if (values.empty()) return 0;
    round_trip(values, &places);
  }
  return 0;
}
