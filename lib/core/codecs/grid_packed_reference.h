// A plain decoder of banded grid frames (grid_packed.h), field by field and bit by bit, that
// the vector kernel is checked against by its tests and fuzz target: the widths' offsets
// summed afresh for every field, the indices summed up row by row from the seeds in wrapping
// arithmetic, and mapped to doubles one at a time.
#ifndef KELVA_CORE_CODECS_GRID_PACKED_REFERENCE_H
#define KELVA_CORE_CODECS_GRID_PACKED_REFERENCE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/codecs/grid.h"
#include "core/codecs/grid_packed.h"

namespace kelva::banded_reference {

// Field i of a banded frame, without ref.
inline uint64_t field(const grid_packed_frame& f, const uint8_t* widths, size_t i) {
  size_t offset = 0;
  for (size_t g = 0; g < i / 8; ++g) offset += widths[g];
  const unsigned width = widths[i / 8];
  const size_t bit = offset * 8 + (i % 8) * width;
  uint64_t v = 0;
  for (unsigned b = 0; b < width; ++b) {
    const size_t at = bit + b;
    v |= static_cast<uint64_t>((f.packed[at / 8] >> (at % 8)) & 1u) << b;
  }
  return v;
}

// Bytes of n fields packed at these group widths.
inline size_t packed_size(const uint8_t* widths, size_t n) {
  size_t bytes = 0;
  for (size_t g = 0; g * 8 < n; ++g) {
    const size_t m = n - g * 8 < 8 ? n - g * 8 : 8;
    bytes += (m * widths[g] + 7) / 8;
  }
  return bytes;
}

// Packs n fields (each below 2^widths[i / 8]) into out[0, packed_size), which starts zeroed.
inline void pack(const uint64_t* fields, size_t n, const uint8_t* widths, uint8_t* out) {
  size_t offset = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned width = widths[i / 8];
    const size_t bit = offset * 8 + (i % 8) * width;
    for (unsigned b = 0; b < width; ++b) {
      const size_t at = bit + b;
      out[at / 8] = static_cast<uint8_t>(out[at / 8] | ((fields[i] >> b) & 1u) << (at % 8));
    }
    if (i % 8 == 7) offset += width;
  }
}

// The value of grid index q on the grid of the mode (base and scale as grid_packed_decode
// takes them).
inline double value(uint8_t mode, double base, double scale, uint64_t q) {
  const int64_t index = static_cast<int64_t>(q);
  if (mode == GRID_MODE_STEP) return base + static_cast<double>(index) * scale;
  if (mode == GRID_MODE_DECIMAL) return static_cast<double>(index) / scale;
  // Indices from 0 up are their own bit patterns; below 0 every bit but the sign flips.
  const uint64_t bits = index < 0 ? q ^ 0x7FFFFFFFFFFFFFFFu : q;
  double out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

// Walks rows [0, to) of the frame: row i's index into visit(i, q), and the sums after the
// last row (the index, its difference and second difference) into sums.
template <typename Visit>
inline void walk(const grid_packed_frame& f, const uint8_t* widths, size_t to, uint64_t sums[3],
                 Visit visit) {
  // sum[0] the index, sum[1] its difference, sum[2] the second difference: a row adds each
  // level to the one below it, from the level its field (or seed) enters at.
  uint64_t sum[4] = {f.seed[0], f.seed[1], f.seed[2], 0};
  for (size_t i = 0; i < to; ++i) {
    size_t level = i < f.order ? i : f.order;
    if (i >= f.order) {
      const uint64_t u = field(f, widths, i - f.order);
      const uint64_t d = f.ref + (f.zigzag ? (u >> 1) ^ (0 - (u & 1)) : u);
      if (f.order == 0) sum[0] = d;
      if (f.order > 0) sum[--level] += d;
    }
    while (level-- > 0) sum[level] += sum[level + 1];
    visit(i, sum[0]);
  }
  for (unsigned s = 0; s < 3; ++s) sums[s] = s < f.order ? sum[s] : 0;
  if (f.order == 0) sums[0] = sum[0];
}

// Rows [from, to) of the frame into out[0, to - from).
inline void decode(uint8_t mode, double base, double scale, const grid_packed_frame& f,
                   const uint8_t* widths, size_t from, size_t to, double* out) {
  uint64_t sums[3];
  walk(f, widths, to, sums, [&](size_t i, uint64_t q) {
    if (i >= from) out[i - from] = value(mode, base, scale, q);
  });
}

// The sums the rows of group `group` go on from (the row before it, 8 group + order - 1).
inline void sums_at(const grid_packed_frame& f, const uint8_t* widths, size_t group,
                    uint64_t sums[3]) {
  walk(f, widths, group * 8 + f.order, sums, [](size_t, uint64_t) {});
}

}  // namespace kelva::banded_reference

#endif  // KELVA_CORE_CODECS_GRID_PACKED_REFERENCE_H
