// Raw-with-statistics payloads on arbitrary bytes: the header reader and the decoder with
// an arbitrary count stay inside the payload and the output; and the bytes read as values
// encode and decode back bit for bit, with a header whose count and extremes fit them.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/bytes.h"
#include "core/codecs/raw_stats.h"
#include "fuzz_common.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t n = kelva::load_u16_le(data) % 8193;
  const uint8_t* payload = data + 2;
  const size_t length = size - 2;

  raw_stats_hdr hdr;
  const kelva_status_t hdr_status = raw_stats_parse_hdr(payload, length, &hdr);
  FUZZ_ASSERT(hdr_status == (length >= RAW_STATS_HDR_SIZE ? KELVA_OK : KELVA_ERR_FORMAT));

  std::vector<double> out(n + 1, 0.0);
  out[n] = 42.0;
  const kelva_status_t status = raw_stats_decode(payload, length, out.data(), n);
  FUZZ_ASSERT(status == (length >= 48 + 8 * static_cast<size_t>(n) ? KELVA_OK : KELVA_ERR_FORMAT));
  FUZZ_ASSERT(out[n] == 42.0);
  if (status == KELVA_OK && n > 0) {
    FUZZ_ASSERT(std::memcmp(out.data(), payload + 48, 8 * static_cast<size_t>(n)) == 0);
  }

  // A count the payload cannot hold is refused before anything is written.
  double one = 42.0;
  FUZZ_ASSERT(raw_stats_decode(payload, length, &one, UINT32_MAX) == KELVA_ERR_FORMAT);
  FUZZ_ASSERT(one == 42.0);

  // Round trip of the input's bytes as values.
  const std::vector<double> values = kelva_fuzz::doubles_in(payload, length);
  if (values.empty()) return 0;
  const uint32_t count = static_cast<uint32_t>(values.size());
  std::vector<uint8_t> encoded(48 + 8 * static_cast<size_t>(count) + 1, 0xA5);
  FUZZ_ASSERT(raw_stats_encode(values.data(), count, encoded.data(), encoded.size() - 2) == 0);
  FUZZ_ASSERT(encoded[0] == 0xA5);
  const size_t len = raw_stats_encode(values.data(), count, encoded.data(), encoded.size() - 1);
  FUZZ_ASSERT(len == encoded.size() - 1);
  FUZZ_ASSERT(encoded[len] == 0xA5);
  std::vector<double> back(count);
  FUZZ_ASSERT(raw_stats_decode(encoded.data(), len, back.data(), count) == KELVA_OK);
  FUZZ_ASSERT(std::memcmp(back.data(), values.data(), 8 * static_cast<size_t>(count)) == 0);
  FUZZ_ASSERT(raw_stats_parse_hdr(encoded.data(), len, &hdr) == KELVA_OK);
  FUZZ_ASSERT(hdr.count == count && hdr.nonzero_count <= count);
  for (double v : values) {
    if (!std::isnan(v) && !std::isnan(hdr.min) && !std::isnan(hdr.max)) {
      FUZZ_ASSERT(hdr.min <= v && v <= hdr.max);
    }
  }
  return 0;
}
