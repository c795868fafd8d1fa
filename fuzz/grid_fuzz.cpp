// Grid payloads on arbitrary bytes, bit-packed, entropy-coded or banded frames: decoding
// with any row count and any row range stays inside the payload and the output, and agrees
// with the whole decode, also from the seek points inside coded and banded frames. Values
// taken from the bytes either are refused or come back within the bound (bit for bit on the
// decimal grid and where they are not finite), in the frame layout the row count picks,
// with every row range decoding as the whole does.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/bytes.h"
#include "core/codecs/grid.h"
#include "fuzz_common.h"
#include "fuzz_input.h"

namespace {

void check_decode(const uint8_t* payload, size_t length, uint32_t n, uint32_t first_hint) {
  std::vector<double> all(n + 1, 42.0);
  const kelva_status_t status = grid_decode(payload, length, all.data(), n);
  FUZZ_ASSERT(status == KELVA_OK || status == KELVA_ERR_FORMAT || status == KELVA_ERR_PARAM);
  FUZZ_ASSERT(all[n] == 42.0);
  // A row reader opens on exactly the payloads that decode.
  grid_row_reader reader;
  const kelva_status_t opened = grid_row_reader_open(payload, length, n, &reader);
  FUZZ_ASSERT(opened == grid_check(payload, length, n));
  if (status != KELVA_OK || n == 0) return;
  FUZZ_ASSERT(opened == KELVA_OK);
  const uint32_t first = first_hint % n;
  const uint32_t count = n - first;
  std::vector<double> part(count + 1, 42.0);
  FUZZ_ASSERT(grid_decode_range(payload, length, n, first, count, part.data()) == KELVA_OK);
  FUZZ_ASSERT(part[count] == 42.0);
  for (uint32_t i = 0; i < count; ++i) {
    FUZZ_ASSERT(kelva::f64_bits(part[i]) == kelva::f64_bits(all[first + i]));
  }
  std::fill(part.begin(), part.end(), 42.0);
  grid_read_rows(&reader, first, count, part.data());
  FUZZ_ASSERT(part[count] == 42.0);
  for (uint32_t i = 0; i < count; ++i) {
    FUZZ_ASSERT(kelva::f64_bits(part[i]) == kelva::f64_bits(all[first + i]));
  }
  double one = 42.0;
  grid_read_rows(&reader, n - 1 - first_hint % n, 1, &one);
  FUZZ_ASSERT(kelva::f64_bits(one) == kelva::f64_bits(all[n - 1 - first_hint % n]));
  // A reader that keeps its code table and its frames' seek points reads the same values,
  // from whichever seek point comes before its first row.
  std::vector<uint32_t> table(grid_row_reader_table_size(&reader) / sizeof(uint32_t));
  std::vector<uint64_t> seeks(grid_row_reader_seek_size(&reader) / sizeof(uint64_t));
  if (seeks.empty()) return;  // banded frames keep seek points but no table
  if (first_hint & 1) grid_row_reader_keep_table(&reader, table.data());
  grid_row_reader_keep_seeks(&reader, seeks.data());
  // Recorded by a first read of every row, or built by a first read of fewer.
  if (first_hint & 2) {
    std::vector<double> whole(n + 1, 42.0);
    grid_read_rows(&reader, 0, n, whole.data());
    FUZZ_ASSERT(whole[n] == 42.0);
    for (uint32_t i = 0; i < n; ++i)
      FUZZ_ASSERT(kelva::f64_bits(whole[i]) == kelva::f64_bits(all[i]));
  }
  const uint32_t length_hint = first_hint / 2 % (count + 1);
  const uint32_t take = length_hint == 0 ? count : length_hint;
  std::fill(part.begin(), part.end(), 42.0);
  grid_read_rows(&reader, first, take, part.data());
  FUZZ_ASSERT(part[take] == 42.0);
  for (uint32_t i = 0; i < take; ++i) {
    FUZZ_ASSERT(kelva::f64_bits(part[i]) == kelva::f64_bits(all[first + i]));
  }
}

void round_trip(const std::vector<double>& values, double eps, bool exact, grid_frames frames,
                uint32_t hint) {
  const size_t n = values.size();
  std::vector<uint8_t> out(grid_capacity(n) + 1, 0xA5);
  const size_t len =
      grid_encode_as(values.data(), n, eps, exact, frames, out.data(), out.size() - 1);
  FUZZ_ASSERT(out[out.size() - 1] == 0xA5);
  if (len == 0) return;
  FUZZ_ASSERT(len <= grid_capacity(n));
  if (frames != GRID_FRAMES_SMALLER) {
    FUZZ_ASSERT(grid_is_coded(out.data(), len) == (frames == GRID_FRAMES_CODED));
    FUZZ_ASSERT(grid_is_banded(out.data(), len) == (frames == GRID_FRAMES_BANDED));
  }
  std::vector<double> back(n);
  FUZZ_ASSERT(grid_decode(out.data(), len, back.data(), n) == KELVA_OK);
  const double bound = grid_error_bound(out.data(), len);
  for (size_t i = 0; i < n; ++i) {
    if (bound == 0.0 || !std::isfinite(values[i])) {  // NaN and infinities: exceptions
      FUZZ_ASSERT(kelva::f64_bits(back[i]) == kelva::f64_bits(values[i]));
    } else {
      FUZZ_ASSERT(std::fabs(back[i] - values[i]) <= bound && bound <= eps);
    }
  }
  check_decode(out.data(), len, static_cast<uint32_t>(n), hint);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelva_fuzz::CodecCase input;
  if (!kelva_fuzz::read_codec_case(data, size, &input)) return 0;
  const auto [mode, n, payload, length] = input;
  check_decode(payload, length, n, mode * 37u);
  const grid_frames frames = static_cast<grid_frames>(n % 4);
  if (mode & 1) {
    // Values from the bytes as doubles, at a bound chosen by the mode.
    const std::vector<double> values = kelva_fuzz::doubles_in(payload, length);
    if (values.empty()) return 0;
    const double eps = std::ldexp(1.0, static_cast<int>(mode >> 2) - 32);
    round_trip(values, eps, (mode & 2) != 0, frames, mode);
  } else if (mode & 2) {
    // Small integers scaled to a few decimal places: always on some decimal grid.
    std::vector<double> values;
    const int places = (mode >> 2) % 8;
    for (size_t i = 0; i + 2 <= length; i += 2) {
      const int16_t s = static_cast<int16_t>(kelva::load_u16_le(payload + i));
      values.push_back(static_cast<double>(s) / std::pow(10.0, places));
    }
    if (values.empty()) return 0;
    round_trip(values, 0.0, true, frames, mode);
  }
  return 0;
}
