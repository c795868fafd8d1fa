// The vector kernel of banded grid frames against the plain decoder beside it: every grid,
// order and a table of width mixes (0 to 56 bits, across the narrow and wide unpacking),
// partial last groups, rows from and to inside groups, frames ending the payload, starts at
// a group from given sums, and the sums it marks on the way; fields plain and zigzagged.
#include "core/codecs/grid_packed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/codecs/grid.h"
#include "core/codecs/grid_packed_reference.h"
#include "test_series.h"

namespace {

namespace ref = kelva::banded_reference;

// A banded frame of k rows and the payload bytes its groups end (avail == packed_len when
// slack is 0).
struct BandedFrame {
  std::vector<uint8_t> widths;
  std::vector<uint8_t> bytes;
  grid_packed_frame f{};
};

BandedFrame make_frame(unsigned order, size_t k, const std::vector<uint8_t>& width_cycle,
                       uint64_t ref_value, unsigned seed_bits, size_t slack,
                       kelva_test::Noise& noise) {
  BandedFrame b;
  const size_t fields = k - order;
  for (size_t g = 0; g * 8 < fields; ++g) b.widths.push_back(width_cycle[g % width_cycle.size()]);
  std::vector<uint64_t> values(fields);
  for (size_t i = 0; i < fields; ++i) {
    const unsigned w = b.widths[i / 8];
    const uint64_t bits = static_cast<uint64_t>(noise.next() * 0x1p53) << 11 |
                          static_cast<uint64_t>(noise.next() * 2048);
    values[i] = w == 0 ? 0 : bits >> (64 - w);
  }
  const size_t packed = ref::packed_size(b.widths.data(), fields);
  b.bytes.assign(packed + slack, 0);
  ref::pack(values.data(), fields, b.widths.data(), b.bytes.data());
  for (size_t i = packed; i < b.bytes.size(); ++i) b.bytes[i] = static_cast<uint8_t>(0xA5 ^ i);
  b.f.order = order;
  for (unsigned s = 0; s < 3; ++s) {
    const double x = (noise.next() - 0.5) * std::ldexp(1.0, static_cast<int>(seed_bits));
    b.f.seed[s] = s < order ? static_cast<uint64_t>(static_cast<int64_t>(x)) : 0;
  }
  b.f.ref = ref_value;
  b.f.packed = b.bytes.data();
  b.f.packed_len = packed;
  b.f.avail = b.bytes.size();
  return b;
}

void expect_same_bits(const std::vector<double>& want, const std::vector<double>& got,
                      const std::string& what) {
  ASSERT_EQ(want.size(), got.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(kelva::f64_bits(want[i]), kelva::f64_bits(got[i])) << what << " at " << i;
  }
}

struct Grid {
  uint8_t mode;
  double base;
  double scale;
};

}  // namespace

TEST(GridPacked, BandedFramesDecodeAsThePlainDecoder) {
  if (!grid_packed_use_vector(true)) GTEST_SKIP() << "no vector kernel on this processor";
  const Grid grids[] = {
      {GRID_MODE_STEP, -3.25, 0.001}, {GRID_MODE_DECIMAL, 0.0, 1000.0}, {GRID_MODE_BITS, 0.0, 1.0}};
  // Widths cycled over the groups: narrow ones, wide ones, and both in one frame.
  const std::vector<std::vector<uint8_t>> mixes = {
      {12},         {0},           {1, 7, 8, 9},
      {31, 32, 33}, {55, 56},      {0, 56, 1},
      {8, 24, 16},  {25, 26},      {0, 1, 7, 8, 9, 31, 32, 33, 55, 56},
      {9, 0, 0, 9}, {56, 0, 0, 0}, {3, 56, 17}};
  // Rows: whole groups, a partial last group, a single one, beyond one chunk of fields.
  const size_t rows[] = {256, 253, 201, 5, 1, 600};
  // Small refs (exact as doubles) and large ones (indices past 2^51).
  const uint64_t refs[] = {7, static_cast<uint64_t>(-12345), uint64_t{1} << 60};
  kelva_test::Noise noise(5);
  for (const Grid& grid : grids) {
    for (unsigned cell = 0; cell < 8; ++cell) {
      const unsigned order = cell % 4;
      const bool zigzag = cell >= 4;
      for (size_t mix = 0; mix < mixes.size(); ++mix) {
        for (size_t k : rows) {
          if (k <= order) continue;
          const size_t case_no = mix + k + order + cell / 4;
          const uint64_t r = refs[case_no % 3];
          const size_t slack = case_no % 2 == 0 ? 0 : 1 + case_no % 40;
          BandedFrame b =
              make_frame(order, k, mixes[mix], r, case_no % 2 == 0 ? 20 : 62, slack, noise);
          b.f.zigzag = zigzag;
          const std::string what = "mode " + std::to_string(grid.mode) + " order " +
                                   std::to_string(order) + (zigzag ? " zigzag" : "") + " mix " +
                                   std::to_string(mix) + " rows " + std::to_string(k);
          // Whole, rows from and to inside groups, and the seeds' rows alone.
          for (const auto& [from, to] : {std::pair<size_t, size_t>{0, k},
                                         {k / 3 + 1, k - k / 5},
                                         {k - 1, k},
                                         {k / 2, k / 2 + 3},
                                         {0, 1},
                                         {1, 3}}) {
            if (from >= to || to > k) continue;
            std::vector<double> want(to - from), got(to - from + 1, 42.0);
            ref::decode(grid.mode, grid.base, grid.scale, b.f, b.widths.data(), from, to,
                        want.data());
            ASSERT_TRUE(grid_packed_decode_banded(grid.mode, grid.base, grid.scale, &b.f,
                                                  b.widths.data(), from, to, got.data()));
            EXPECT_EQ(got.back(), 42.0) << what;
            got.pop_back();
            expect_same_bits(want, got, what + " from " + std::to_string(from));
          }
          // From a group with the plain decoder's sums, marking sums every 64 rows.
          const size_t fields = k - order;
          for (size_t group : {size_t{0}, size_t{8}, size_t{13}}) {
            if (group * 8 >= fields) continue;
            uint64_t sums[3];
            ref::sums_at(b.f, b.widths.data(), group, sums);
            const size_t from = group * 8 + order + (group == 13 ? 3 : 0);
            if (from >= k) continue;
            std::vector<double> want(k - from), got(k - from);
            ref::decode(grid.mode, grid.base, grid.scale, b.f, b.widths.data(), from, k,
                        want.data());
            std::vector<uint64_t> marks(3 * (fields / 64), 0xDEAD), want_marks = marks;
            for (size_t j = 1; 64 * j <= fields && order > 0; ++j) {
              if (8 * j > group)
                ref::sums_at(b.f, b.widths.data(), 8 * j, &want_marks[3 * (j - 1)]);
            }
            ASSERT_TRUE(grid_packed_decode_banded_from(grid.mode, grid.base, grid.scale, &b.f,
                                                       b.widths.data(), group, sums, from, k,
                                                       got.data(), marks.data()));
            expect_same_bits(want, got, what + " group " + std::to_string(group));
            EXPECT_EQ(marks, want_marks) << what << " group " << group;
          }
        }
      }
    }
  }
}

// Without the vector kernel, or from a group past the rows asked for, nothing is written.
TEST(GridPacked, BandedDecodeRefusesWithoutWriting) {
  kelva_test::Noise noise(9);
  const BandedFrame b = make_frame(1, 256, {12}, 3, 20, 0, noise);
  std::vector<double> out(256, 42.0);
  const uint64_t sums[3] = {0, 0, 0};
  if (grid_packed_use_vector(true)) {
    EXPECT_FALSE(grid_packed_decode_banded_from(GRID_MODE_STEP, 0.0, 1.0, &b.f, b.widths.data(), 8,
                                                sums, 64, 256, out.data(), nullptr));
  }
  grid_packed_use_vector(false);
  EXPECT_FALSE(grid_packed_decode_banded(GRID_MODE_STEP, 0.0, 1.0, &b.f, b.widths.data(), 0, 256,
                                         out.data()));
  EXPECT_FALSE(grid_packed_decode_banded_from(GRID_MODE_STEP, 0.0, 1.0, &b.f, b.widths.data(), 8,
                                              sums, 65, 256, out.data(), nullptr));
  grid_packed_use_vector(true);
  for (double v : out) ASSERT_EQ(v, 42.0);
}
