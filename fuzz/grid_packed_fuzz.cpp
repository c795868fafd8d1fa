// Grid payloads decode to the same bits (NaN where the other gives NaN) through the vector
// kernels of bit-packed and banded frames and through the portable decoder: arbitrary bytes (both
// refuse the same ones) and payloads encoded from doubles in the bytes on every grid, whole, from
// any row on, and in a piece of up to 64 rows read through a row reader, as bucket edges
// read them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/bytes.h"
#include "core/codecs/grid.h"
#include "core/codecs/grid_packed.h"
#include "fuzz_common.h"
#include "fuzz_input.h"

namespace {

struct Decoded {
  kelva_status_t status;
  std::vector<double> all;
  std::vector<double> tail;   // rows first to n - 1
  std::vector<double> piece;  // up to 64 rows from first, through a reader
};

Decoded decode(const uint8_t* payload, size_t length, uint32_t n, uint32_t first_hint,
               bool vector) {
  grid_packed_use_vector(vector);
  Decoded d;
  d.all.assign(n, 0.0);
  d.status = grid_decode(payload, length, d.all.data(), n);
  if (d.status != KELVA_OK || n == 0) return d;
  const uint32_t first = first_hint % n;
  d.tail.assign(n - first, 0.0);
  FUZZ_ASSERT(grid_decode_range(payload, length, n, first, n - first, d.tail.data()) == KELVA_OK);
  grid_row_reader reader;
  FUZZ_ASSERT(grid_row_reader_open(payload, length, n, &reader) == KELVA_OK);
  d.piece.assign(std::min<uint32_t>(64, n - first), 0.0);
  grid_read_rows(&reader, first, static_cast<uint32_t>(d.piece.size()), d.piece.data());
  return d;
}

// Bit for bit, but for NaNs: a payload's NaN or infinite step and base make NaN values on
// both paths, whose payload bits the processor takes from whichever operand the compiler
// placed first.
void same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  FUZZ_ASSERT(a.size() == b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    FUZZ_ASSERT(kelva::f64_bits(a[i]) == kelva::f64_bits(b[i]) ||
                (std::isnan(a[i]) && std::isnan(b[i])));
  }
}

void compare(const uint8_t* payload, size_t length, uint32_t n, uint32_t first_hint) {
  const Decoded portable = decode(payload, length, n, first_hint, false);
  const Decoded vector = decode(payload, length, n, first_hint, true);
  grid_packed_use_vector(true);
  FUZZ_ASSERT(portable.status == vector.status);
  if (portable.status != KELVA_OK) return;
  same_bits(portable.all, vector.all);
  same_bits(portable.tail, vector.tail);
  same_bits(portable.piece, vector.piece);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelva_fuzz::CodecCase input;
  if (!kelva_fuzz::read_codec_case(data, size, &input)) return 0;
  const auto [mode, n, payload, length] = input;
  compare(payload, length, n, mode * 37u);
  // Doubles from the bytes in bit-packed or banded frames (by the row count's lowest bit):
  // on the step grid at a bound chosen by the mode, else exactly (decimal or bit grid).
  const std::vector<double> values = kelva_fuzz::doubles_in(payload, length);
  if (values.empty() || values.size() > GRID_MAX_ROWS) return 0;
  const bool exact = (mode & 1) != 0;
  const double eps = std::ldexp(1.0, static_cast<int>(mode >> 1) - 64);
  std::vector<uint8_t> out(grid_capacity(values.size()));
  const grid_frames frames = (n & 1) != 0 ? GRID_FRAMES_BANDED : GRID_FRAMES_PACKED;
  const size_t len =
      grid_encode_as(values.data(), values.size(), eps, exact, frames, out.data(), out.size());
  if (len == 0) return 0;
  out.resize(len);  // exactly as long as the payload, for the sanitizers
  compare(out.data(), len, static_cast<uint32_t>(values.size()), n);
  return 0;
}
