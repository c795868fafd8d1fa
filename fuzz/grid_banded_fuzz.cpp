// Banded grid frames from arbitrary bytes (head, widths, fields and what follows them in the
// payload, fields plain or zigzagged) decode to the same bits through the vector kernel as through
// the plain decoder (NaN where the other gives NaN): some rows, all of them, from a group on with
// the plain decoder's sums, and the sums the kernel marks on the way.
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/bytes.h"
#include "core/codecs/grid.h"
#include "core/codecs/grid_packed.h"
#include "core/codecs/grid_packed_reference.h"
#include "fuzz_common.h"
#include "fuzz_input.h"

namespace {

namespace ref = kelva::banded_reference;

void same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  FUZZ_ASSERT(a.size() == b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    FUZZ_ASSERT(kelva::f64_bits(a[i]) == kelva::f64_bits(b[i]) ||
                (std::isnan(a[i]) && std::isnan(b[i])));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!grid_packed_use_vector(true)) return 0;
  kelva_fuzz::Input in{data, size};
  const uint8_t head = static_cast<uint8_t>(in.take(1));
  const uint8_t mode = static_cast<uint8_t>(head % 3);
  const unsigned order = (head >> 2) & 3u;
  // Mostly frames of up to 256 rows; now and then longer ones.
  const size_t k = 1 + in.take(2) % ((head & 0x10) != 0 ? 700 : 256);
  if (k <= order) return 0;
  const size_t fields = k - order;
  const size_t from = in.take(2) % k;
  const size_t to = from + 1 + in.take(2) % (k - from);
  grid_packed_frame f{};
  f.order = order;
  for (unsigned s = 0; s < 3; ++s) f.seed[s] = s < order ? in.take(8) : 0;
  f.ref = in.take(8);
  const double base = mode == GRID_MODE_STEP ? kelva::f64_from_bits(in.take(8)) : 0.0;
  const double scale = mode == GRID_MODE_STEP      ? kelva::f64_from_bits(in.take(8))
                       : mode == GRID_MODE_DECIMAL ? std::pow(10.0, static_cast<double>(head >> 5))
                                                   : 1.0;
  // Widths of the input's bytes, narrow ones more often (as the writer picks them).
  std::vector<uint8_t> widths((fields + 7) / 8);
  const bool narrow = (head & 0x80) != 0;
  for (uint8_t& w : widths) {
    w = static_cast<uint8_t>(in.take(1) % (narrow ? 26 : GRID_MAX_WIDTH + 1));
  }
  const size_t packed = ref::packed_size(widths.data(), fields);
  const size_t slack = in.take(1) % 48;
  // Exactly as long as the payload past the frame's first group, for the sanitizers.
  std::vector<uint8_t> bytes(packed + slack);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(in.take(1));
  f.packed = bytes.data();
  f.packed_len = packed;
  f.avail = bytes.size();
  f.zigzag = (in.take(1) & 1) != 0;

  std::vector<double> want(to - from), got(to - from);
  ref::decode(mode, base, scale, f, widths.data(), from, to, want.data());
  FUZZ_ASSERT(
      grid_packed_decode_banded(mode, base, scale, &f, widths.data(), from, to, got.data()));
  same_bits(want, got);

  // From the group holding `from` (or, past the order's rows, the one before), with marks.
  size_t group = from >= order ? (from - order) / 8 : 0;
  if (group > 0 && (head & 0x40) != 0) --group;
  uint64_t sums[3];
  ref::sums_at(f, widths.data(), group, sums);
  std::vector<uint64_t> marks(3 * (fields / 64) + 3, 0x5A), want_marks = marks;
  for (size_t j = 1; 64 * j <= to - (to > order ? order : to) && order > 0; ++j) {
    if (8 * j > group) ref::sums_at(f, widths.data(), 8 * j, &want_marks[3 * (j - 1)]);
  }
  if (to > order) {
    FUZZ_ASSERT(grid_packed_decode_banded_from(mode, base, scale, &f, widths.data(), group, sums,
                                               from, to, got.data(), marks.data()));
    same_bits(want, got);
    FUZZ_ASSERT(marks == want_marks);
  }
  return 0;
}
