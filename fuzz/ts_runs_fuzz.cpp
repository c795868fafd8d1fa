// Timestamp streams in run form: decoding any bytes for any row count stays inside the
// stream and the output; timestamps taken from the bytes (with runs of equal steps mixed
// in) round-trip exactly, in the length ts_runs_size predicts. The seek index and chunk
// steps rebuilt from the runs, and range decodes, agree with the whole decode.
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
  if (n > 0) {
    // The index walk checks the runs as the decoder does; what it gives agrees with the rows.
    dod_seek_entry index[DOD_MAX_SEEK_ENTRIES];
    int64_t steps[DOD_MAX_SEEK_ENTRIES];
    uint16_t entries = 0;
    uint32_t even = 0;
    const kelva_status_t indexed = ts_runs_index(stream, length, n, index, &entries, &even, steps);
    FUZZ_ASSERT(indexed == status);
    if (indexed == KELVA_OK) {
      FUZZ_ASSERT(entries >= 1 && entries <= DOD_MAX_SEEK_ENTRIES);
      for (uint16_t k = 0; k < entries; ++k) {
        FUZZ_ASSERT(index[k].row < n && index[k].ts == out[index[k].row]);
        if ((even >> k & 1) == 0) continue;
        const uint32_t end = k + 1 < entries ? index[k + 1].row : n - 1;
        for (uint32_t r = index[k].row; r <= end; ++r) {
          FUZZ_ASSERT(out[r] == index[k].ts + static_cast<int64_t>(r - index[k].row) * steps[k]);
        }
      }
      const uint32_t first = mode % n;
      const uint32_t last = first + (n - first) / 2;
      std::vector<int64_t> part(last - first + 2, 42);
      FUZZ_ASSERT(ts_runs_decode_range(stream, length, n, first, last, part.data()) == KELVA_OK);
      FUZZ_ASSERT(part[last - first + 1] == 42);
      for (uint32_t r = first; r <= last; ++r) FUZZ_ASSERT(part[r - first] == out[r]);
    }
  }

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
