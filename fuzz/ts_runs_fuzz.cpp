// Timestamp streams in run form: decoding any bytes for any row count stays inside the
// stream and the output; timestamps taken from the bytes (with runs of equal steps mixed
// in) round-trip exactly, in the length ts_runs_size predicts.
#include <cstdint>
#include <vector>

#include "core/bytes.h"
#include "core/codecs/ts_runs.h"
#include "fuzz_common.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelva_fuzz::CodecCase input;
  if (!kelva_fuzz::read_codec_case(data, size, &input)) return 0;
  const auto [mode, n, stream, length] = input;
  std::vector<int64_t> out(n + 1, 42);
  const kelva_status_t status = ts_runs_decode(stream, length, n, out.data());
  FUZZ_ASSERT(status == KELVA_OK || status == KELVA_ERR_FORMAT);
  FUZZ_ASSERT(out[n] == 42);

  // Steps from the bytes, each repeated by the mode's low bits, so runs appear.
  std::vector<int64_t> ts;
  int64_t t = 0;
  const unsigned repeat = 1 + (mode & 15);
  for (size_t i = 0; i + 2 <= length && ts.size() < 8192; i += 2) {
    const int64_t step = static_cast<int16_t>(kelva::load_u16_le(stream + i));
    for (unsigned k = 0; k < repeat && ts.size() < 8192; ++k)
      ts.push_back(t = kelva::wrap_add(t, step));
  }
  if (ts.empty()) return 0;
  const size_t bytes = ts_runs_size(ts.data(), ts.size());
  std::vector<uint8_t> encoded(bytes);
  size_t len = 0;
  FUZZ_ASSERT(ts_runs_encode(ts.data(), ts.size(), encoded.data(), bytes, &len) == KELVA_OK);
  FUZZ_ASSERT(len == bytes);
  std::vector<int64_t> back(ts.size());
  FUZZ_ASSERT(ts_runs_decode(encoded.data(), len, back.size(), back.data()) == KELVA_OK);
  FUZZ_ASSERT(back == ts);
  return 0;
}
