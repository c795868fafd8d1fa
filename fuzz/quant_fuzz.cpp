// Quantised payloads on arbitrary bytes: the decoder with an arbitrary count and width stays
// inside the payload and the output. The bytes read as values either are refused for a
// reason the codec states, or encode and decode within half a step of every value.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/bytes.h"
#include "core/codecs/quant.h"
#include "fuzz_common.h"
#include "fuzz_input.h"

namespace {

void check_decode(const uint8_t* payload, size_t length, uint8_t bits, uint32_t n) {
  std::vector<double> out(n + 1, 0.0);
  out[n] = 42.0;
  const kelva_status_t status = quant_decode(payload, length, bits, out.data(), n);
  const bool width_ok = bits == 8 || bits == 16;
  kelva_status_t expected = KELVA_OK;
  if (n != 0 && !width_ok) {
    expected = KELVA_ERR_PARAM;
  } else if (n != 0 && length < quant_payload_size(n, bits)) {
    expected = KELVA_ERR_FORMAT;
  }
  FUZZ_ASSERT(status == expected);
  FUZZ_ASSERT(out[n] == 42.0);
}

void check_round_trip(const std::vector<double>& values, uint8_t bits) {
  const uint32_t n = static_cast<uint32_t>(values.size());
  const size_t size = static_cast<size_t>(quant_payload_size(n, bits));
  std::vector<uint8_t> encoded(size + 1, 0xA5);
  FUZZ_ASSERT(quant_encode(values.data(), n, bits, encoded.data(), size - 1) == 0);
  FUZZ_ASSERT(encoded[0] == 0xA5);
  const size_t len = quant_encode(values.data(), n, bits, encoded.data(), size);
  FUZZ_ASSERT(encoded[size] == 0xA5);

  bool finite = true;
  for (const double v : values) finite = finite && std::isfinite(v);
  if (!finite) {
    FUZZ_ASSERT(len == 0);
    return;
  }
  const double lo = *std::min_element(values.begin(), values.end());
  const double hi = *std::max_element(values.begin(), values.end());
  const double levels = bits == 8 ? QUANT_LEVELS_8 : QUANT_LEVELS_16;
  const double range = hi - lo;
  if (len == 0) {
    // Refused only for a range that overflows, cannot be scaled, or reaches past the double.
    const bool scalable = std::isfinite(range) && (range == 0.0 || range > 1e-300) &&
                          std::isfinite(levels * (range / levels) + lo);
    FUZZ_ASSERT(!scalable);
    return;
  }
  FUZZ_ASSERT(len == size);
  std::vector<double> back(n);
  FUZZ_ASSERT(quant_decode(encoded.data(), len, bits, back.data(), n) == KELVA_OK);
  const double bound = range / (2 * levels);
  const double rounding = 4 * DBL_EPSILON * (std::fabs(lo) + std::fabs(hi) + range);
  for (uint32_t i = 0; i < n; ++i) {
    FUZZ_ASSERT(std::isfinite(back[i]));
    FUZZ_ASSERT(std::fabs(back[i] - values[i]) <= bound + rounding);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelva_fuzz::CodecCase input;
  if (!kelva_fuzz::read_codec_case(data, size, &input)) return 0;
  const auto [mode, n, payload, length] = input;
  const uint8_t bits = (mode & 3) == 3 ? mode : ((mode & 1) ? 16 : 8);
  check_decode(payload, length, bits, n);
  // A count the payload cannot hold is refused before anything is written.
  double one = 42.0;
  FUZZ_ASSERT(quant_decode(payload, length, 8, &one, UINT32_MAX) == KELVA_ERR_FORMAT);
  FUZZ_ASSERT(one == 42.0);

  // Values from the bytes: raw doubles, or small integers times a scale the input picks
  // (more realistic ranges).
  std::vector<double> values;
  if (mode & 4) {
    const double scale = std::ldexp(1.0, static_cast<int>(mode >> 3) * 40 - 600);
    for (size_t i = 0; i + 2 <= length; i += 2) {
      values.push_back(static_cast<int16_t>(kelva::load_u16_le(payload + i)) * scale);
    }
  } else {
    values = kelva_fuzz::doubles_in(payload, length);
  }
  if (values.empty()) return 0;
  check_round_trip(values, 8);
  check_round_trip(values, 16);
  return 0;
}
