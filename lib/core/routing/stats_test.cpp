/*
 * Checks the statistics against results worked out by hand, then against degenerate input such as
 * null pointers, too few values, no spread, NaN and infinity. The statuses matter as much as the
 * numbers, because the functions treat a flat or short series differently from one another.
 */
#include "core/routing/stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

TEST(StatsUniqueCount, CountsUpToTheEffectiveLimit) {
  std::vector<double> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(i * 0.5);
  // The 11th value overflows a limit of 10, while 20 values fill a limit of 20 exactly; a limit of
  // 0 overflows on the first.
  EXPECT_EQ(stats_unique_count(twenty.data(), twenty.size(), 10), 11u);
  EXPECT_EQ(stats_unique_count(twenty.data(), twenty.size(), 20), 20u);
  EXPECT_EQ(stats_unique_count(twenty.data(), twenty.size(), 0), 1u);

  std::vector<double> many;
  for (int i = 0; i < 100; ++i) many.push_back(i);
  // A limit above the table size counts no further than 64.
  EXPECT_EQ(stats_unique_count(many.data(), many.size(), 100), 65u);
  // A full table of 64 is still an exact count; only 65 means more.
  many.resize(64);
  EXPECT_EQ(stats_unique_count(many.data(), many.size(), 100), 64u);
}

TEST(StatsUniqueCount, ComparesByFloatingEquality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double zeros[] = {0.0, -0.0, 0.0, -0.0};
  EXPECT_EQ(stats_unique_count(zeros, 4, 64), 1u);
  const double nans[] = {nan, nan, nan};
  EXPECT_EQ(stats_unique_count(nans, 3, 64), 3u);
  // Each NaN takes a slot of its own, so 64 fill the table and the 65th ends the count.
  std::vector<double> hundred_nan(100, nan);
  EXPECT_EQ(stats_unique_count(hundred_nan.data(), 100, 64), 65u);
  EXPECT_EQ(stats_unique_count(nullptr, 5, 64), 0u);
  EXPECT_EQ(stats_unique_count(zeros, 0, 64), 0u);
}

TEST(StatsAutocorr, KnownValuesAndDegenerateSeries) {
  const double ramp[] = {1, 2, 3, 4};
  double r = -1;
  ASSERT_EQ(stats_autocorr(ramp, 4, &r), KELVA_OK);
  EXPECT_DOUBLE_EQ(r, 0.25);

  const double alternating[] = {1, -1, 1, -1, 1, -1};
  // Five products of -1 over six squares of 1 give -5/6, about -0.83.
  ASSERT_EQ(stats_autocorr(alternating, 6, &r), KELVA_OK);
  EXPECT_LT(r, -0.5);

  const double constant[] = {3, 3, 3};
  // Reset to 7 so that the 0 checked below can only come from the call.
  r = 7;
  EXPECT_EQ(stats_autocorr(constant, 3, &r), KELVA_ERR_CODEC);
  EXPECT_EQ(r, 0.0);
  r = 7;
  EXPECT_EQ(stats_autocorr(ramp, 1, &r), KELVA_ERR_CODEC);
  EXPECT_EQ(r, 0.0);
  EXPECT_EQ(stats_autocorr(nullptr, 4, &r), KELVA_ERR_PARAM);
  EXPECT_EQ(stats_autocorr(ramp, 4, nullptr), KELVA_ERR_PARAM);
}

TEST(StatsEntropy, BinsAndBounds) {
  double e = -1;
  // The two values land in bins 0 and 255 with probability 0.5 each, hence 1 bit.
  const double two[] = {1, 2};
  ASSERT_EQ(stats_entropy(two, 2, &e), KELVA_OK);
  EXPECT_DOUBLE_EQ(e, 1.0);

  // No spread is a valid answer of 0 here, not the error that stats_autocorr and stats_curvature
  // return.
  const double constant[] = {5, 5, 5, 5};
  ASSERT_EQ(stats_entropy(constant, 4, &e), KELVA_OK);
  EXPECT_EQ(e, 0.0);

  // 256 values spread one per bin: the maximum of 8 bits.
  std::vector<double> spread;
  // The range is 255, so the scale is exactly 1 and value i falls in bin i.
  for (int i = 0; i < 256; ++i) spread.push_back(i);
  ASSERT_EQ(stats_entropy(spread.data(), spread.size(), &e), KELVA_OK);
  EXPECT_NEAR(e, 8.0, 0.05);
  EXPECT_LE(e, 8.0);

  // Infinite or NaN spread must not reach an integer conversion of an unrepresentable value.
  const double wild[] = {0, std::numeric_limits<double>::infinity(), 1,
                         std::numeric_limits<double>::quiet_NaN()};
  // The infinite range makes the scale 0; the positions become 0, NaN, 0, NaN and all four fall in
  // bin 0.
  EXPECT_EQ(stats_entropy(wild, 4, &e), KELVA_OK);
  EXPECT_GE(e, 0.0);
  EXPECT_LE(e, 8.0);

  EXPECT_EQ(stats_entropy(two, 1, &e), KELVA_ERR_PARAM);
  EXPECT_EQ(stats_entropy(nullptr, 2, &e), KELVA_ERR_PARAM);
  EXPECT_EQ(stats_entropy(two, 2, nullptr), KELVA_ERR_PARAM);
}

TEST(StatsCurvature, SmoothRoughAndFlat) {
  double c = -1;
  // Both second differences are 2, so their variance is exactly 0.
  const double squares[] = {1, 4, 9, 16};
  ASSERT_EQ(stats_curvature(squares, 4, &c), KELVA_OK);
  EXPECT_EQ(c, 0.0);

  // Alternating values: second differences 4, -4, 4 around mean 4/3; values' variance 0.96.
  const double zigzag[] = {1, -1, 1, -1, 1};
  ASSERT_EQ(stats_curvature(zigzag, 5, &c), KELVA_OK);
  // The values' mean is 0.2, which gives the variance 1 - 0.04 = 0.96; the expected ratio is about
  // 14.8.
  const double md = 4.0 / 3.0;
  const double expected =
      ((4 - md) * (4 - md) + (-4 - md) * (-4 - md) + (4 - md) * (4 - md)) / 3.0 / 0.96;
  EXPECT_NEAR(c, expected, 1e-12 * expected);

  const double flat[] = {2, 2, 2};
  c = 7;
  EXPECT_EQ(stats_curvature(flat, 3, &c), KELVA_ERR_CODEC);
  EXPECT_EQ(c, 0.0);
  EXPECT_EQ(stats_curvature(squares, 2, &c), KELVA_ERR_PARAM);
  EXPECT_EQ(stats_curvature(nullptr, 4, &c), KELVA_ERR_PARAM);
}

}  // namespace
