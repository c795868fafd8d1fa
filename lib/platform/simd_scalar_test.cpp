/*
 * Exercises the byte shuffle pair, the Chebyshev evaluation and the statistics reduction on small
 * inputs whose results can be worked out by hand. Exact comparison is used where the arithmetic is
 * exact, and a tolerance where two formulas round differently. Several outputs are filled with
 * marker values first, to show what a call writes and what it leaves alone.
 */
#include "platform/simd_scalar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace {

TEST(SimdScalarShuffle, GroupsBytesByPosition) {
  const uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t shuffled[8] = {};
  kelva_byte_shuffle(src, shuffled, 2, 4);
  // Byte k of element i moves to k * n + i: the 5, first byte of element 1, goes to index 1.
  const uint8_t expected[8] = {1, 5, 2, 6, 3, 7, 4, 8};
  EXPECT_EQ(0, std::memcmp(shuffled, expected, 8));
  uint8_t back[8] = {};
  kelva_byte_unshuffle(shuffled, back, 2, 4);
  EXPECT_EQ(0, std::memcmp(back, src, 8));
}

TEST(SimdScalarShuffle, RoundTripsAndDegenerateShapes) {
  std::mt19937 rng(7);
  struct Shape {
    uint64_t n, width;
  };
  for (const Shape shape : {Shape{1, 8}, Shape{3, 1}, Shape{17, 8}, Shape{100, 3}, Shape{5, 16}}) {
    std::vector<uint8_t> src(shape.n * shape.width), mid(src.size()), back(src.size());
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    kelva_byte_shuffle(src.data(), mid.data(), shape.n, shape.width);
    for (uint64_t i = 0; i < shape.n; ++i) {
      for (uint64_t k = 0; k < shape.width; ++k) {
        // Checked apart from the round trip, which a wrong layout undone by a matching inverse
        // would also pass.
        ASSERT_EQ(mid[k * shape.n + i], src[i * shape.width + k]);
      }
    }
    kelva_byte_unshuffle(mid.data(), back.data(), shape.n, shape.width);
    EXPECT_EQ(src, back) << shape.n << "x" << shape.width;
    if (shape.n == 1) {
      EXPECT_EQ(src, mid);  // one element is a plain copy
    }
  }
  // Zero elements or zero width touch nothing.
  uint8_t untouched[4] = {9, 9, 9, 9};
  const uint8_t src[4] = {1, 2, 3, 4};
  kelva_byte_shuffle(src, untouched, 0, 4);
  kelva_byte_unshuffle(src, untouched, 4, 0);
  for (uint8_t b : untouched) EXPECT_EQ(b, 9);
}

TEST(SimdScalarCheb, EvaluatesEndpointsAndCentre) {
  const double coeffs[4] = {1, 2, 3, 4};
  double out[3] = {};
  // Three points sit at t = -1, 0 and 1, giving 1 - 2 + 3 - 4 = -2, 1 - 3 = -2 and 1 + 2 + 3 + 4 =
  // 10.
  kelva_cheb_eval_batch(coeffs, 3, out);
  EXPECT_EQ(out[0], -2.0);
  EXPECT_EQ(out[1], -2.0);
  EXPECT_EQ(out[2], 10.0);

  double single[2] = {99, 99};
  // One point has no span to divide by, so the kernel returns early; the second slot shows that it
  // writes a single value.
  kelva_cheb_eval_batch(coeffs, 1, single);
  EXPECT_EQ(single[0], 1.0);  // the constant term, not f at any point
  EXPECT_EQ(single[1], 99.0);

  double none = 42;
  kelva_cheb_eval_batch(coeffs, 0, &none);
  EXPECT_EQ(none, 42.0);
}

TEST(SimdScalarCheb, MatchesPowerFormOnAGrid) {
  const double c[4] = {0.5, -1.25, 2.0, 0.75};
  const uint64_t n = 101;
  std::vector<double> out(n);
  kelva_cheb_eval_batch(c, n, out.data());
  for (uint64_t i = 0; i < n; ++i) {
    // The same grid as the kernel's. Its recurrence rounds differently from the power form below,
    // hence the tolerance.
    const double t = 2.0 * static_cast<double>(i) / static_cast<double>(n - 1) - 1.0;
    const double f = c[0] + c[1] * t + c[2] * (2 * t * t - 1) + c[3] * (4 * t * t * t - 3 * t);
    EXPECT_NEAR(out[i], f, 1e-12) << i;
  }
}

TEST(SimdScalarStats, ReducesInRowOrder) {
  const double x[3] = {0, -1, 2};
  // None of these presets is a right answer, so an output left unwritten fails.
  double sum = -7, lo = -7, hi = -7, sq = -7;
  uint64_t nonzero = 99;
  kelva_stats_reduce(x, 3, &sum, &lo, &hi, &sq, &nonzero);
  EXPECT_EQ(sum, 1.0);
  EXPECT_EQ(lo, -1.0);
  EXPECT_EQ(hi, 2.0);
  EXPECT_EQ(sq, 5.0);
  EXPECT_EQ(nonzero, 2u);

  // Empty input gives extremes of 0, unlike input that is all NaN, whose extremes are NaN.
  kelva_stats_reduce(x, 0, &sum, &lo, &hi, &sq, &nonzero);
  EXPECT_EQ(sum, 0.0);
  EXPECT_EQ(lo, 0.0);
  EXPECT_EQ(hi, 0.0);
  EXPECT_EQ(sq, 0.0);
  EXPECT_EQ(nonzero, 0u);
}

TEST(SimdScalarStats, NanAndSignedZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double sum, lo, hi, sq;
  uint64_t nonzero;
  // A later NaN never replaces an extreme but counts as non-zero; -0 does not.
  const double later[4] = {3, nan, -0.0, 5};
  // The minimum goes from 3 to -0 and the maximum from 3 to 5, both passing over the NaN, while
  // the sum turns NaN and stays so.
  kelva_stats_reduce(later, 4, &sum, &lo, &hi, &sq, &nonzero);
  // 0.0 equals -0.0, so this passes for either zero and the sign bit has to tell them apart.
  EXPECT_EQ(lo, 0.0);
  EXPECT_TRUE(std::signbit(lo));  // the stored -0 itself
  EXPECT_EQ(hi, 5.0);
  EXPECT_TRUE(std::isnan(sum));
  EXPECT_EQ(nonzero, 3u);
  // NaN is skipped in the first position too; only values that are all NaN give NaN.
  const double first[3] = {nan, 1, -1};
  // Comparisons with the held NaN are false, so the negated tests let 1 replace it; -1 then lowers
  // the minimum.
  kelva_stats_reduce(first, 3, &sum, &lo, &hi, &sq, &nonzero);
  EXPECT_EQ(lo, -1.0);
  EXPECT_EQ(hi, 1.0);
  const double only[2] = {nan, nan};
  // x == x is false for both values, so the starting NaN is never replaced.
  kelva_stats_reduce(only, 2, &sum, &lo, &hi, &sq, &nonzero);
  EXPECT_TRUE(std::isnan(lo));
  EXPECT_TRUE(std::isnan(hi));
}

TEST(SimdScalarStats, SumIsSequentialNotPairwise) {
  // 1e16 + 1 + 1 rounds to 1e16 at each step when added left to right.
  const double x[3] = {1e16, 1, 1};
  // Adding 1 + 1 first would give 1e16 + 2, which a double can hold, so a different order of
  // addition would show.
  double sum, lo, hi, sq;
  uint64_t nonzero;
  kelva_stats_reduce(x, 3, &sum, &lo, &hi, &sq, &nonzero);
  EXPECT_EQ(sum, (1e16 + 1) + 1);
}

}  // namespace
