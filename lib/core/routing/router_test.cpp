/*
 * Feeds router_select synthetic series and checks which codec comes back. Because the router stops
 * at the first codec that passes, a series has to fail the earlier tests to reach the one it is
 * meant for. The codec checks go through route, which also requires an OK status.
 */
#include "core/routing/router.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/format/layout.h"
#include "test_series.h"

namespace {

using kelva_test::Noise;

// Scales every draw by range, which is how the quantisation cases move the spread against a fixed
// bound.
std::vector<double> noisy(size_t n, double range, uint64_t seed) {
  Noise noise(seed);
  std::vector<double> v(n);
  for (double& x : v) x = noise.next() * range;
  return v;
}

// The status check is an EXPECT because a fatal gtest assertion cannot stand in a function that
// returns a value.
uint32_t route(const std::vector<double>& v, double eps) {
  uint32_t codec = 0xFFFF;
  EXPECT_EQ(router_select(v.data(), v.size(), &codec, eps), KELVA_OK);
  return codec;
}

TEST(Router, FewDistinctValuesGoToRunLength) {
  std::vector<double> alternating(4096);
  for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = static_cast<double>(i % 2);
  EXPECT_EQ(route(alternating, 0.0), KELVA_CODEC_RLE);

  // Levels that jump about, so that nothing else could take them first.
  std::vector<double> levels(4096);
  // 37 and 64 share no factor, so every 64 values visit all 64 levels (0, 37, 10, 47, ...),
  // exactly the limit.
  for (size_t i = 0; i < levels.size(); ++i) levels[i] = static_cast<double>((i * 37) % 64) * 1.37;
  EXPECT_EQ(route(levels, 0.0), KELVA_CODEC_RLE);
  // Index 4000 lies past the 256 trial samples but inside the distinct-value sample, so only the
  // distinct count changes.
  levels[4000] = 1000.123456789;  // a 65th distinct value
  EXPECT_NE(route(levels, 0.0), KELVA_CODEC_RLE);
}

TEST(Router, NanIsNeverARepeatedValue) {
  // The length must be above 64: a shorter array fits the distinct limit and goes to run-length
  // even though no NaN matches another.
  const std::vector<double> nans(100, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(route(nans, 0.0), KELVA_CODEC_RAW_STATS);
  EXPECT_EQ(route(nans, 1.0), KELVA_CODEC_RAW_STATS);
}

TEST(Router, SmoothSeriesGoToSegments) {
  std::vector<double> line(4096);
  for (size_t i = 0; i < line.size(); ++i)
    line[i] = 3.25 + 0.001234567 * static_cast<double>(i) + 1e-7 * std::sqrt(2.0);
  EXPECT_EQ(route(line, 0.01), KELVA_CODEC_PLA_LINEAR);

  // A curve that a cubic follows over long stretches while lines need many short ones.
  std::vector<double> curve(4096);
  // Near a crest a chord over 32 samples misses the curve by about 0.5, far above the bound of
  // 0.01.
  for (size_t i = 0; i < curve.size(); ++i) {
    curve[i] = 10.0 * std::sin(static_cast<double>(i) * 0.02) + 0.1 * std::sqrt(3.0);
  }
  EXPECT_EQ(route(curve, 0.01), KELVA_CODEC_PLA_CHEB3);
}

TEST(Router, DecimalValuesGoToDecimal) {
  Noise noise(7);
  std::vector<double> prices(4096);
  for (double& x : prices) x = std::floor(noise.next() * 100000.0) / 100.0;
  EXPECT_EQ(route(prices, 0.0), KELVA_CODEC_DECIMAL);
}

TEST(Router, QuantisationFollowsTheBoundAgainstTheRange) {
  struct Case {
    double range;
    double eps;
    uint32_t expect;
  } cases[] = {
      {100.0, 1.0, KELVA_CODEC_QUANT8},
      {1000.0, 1.0, KELVA_CODEC_QUANT16},
      {100000.0, 1.0, KELVA_CODEC_RAW_STATS},
      {100.0, 0.0, KELVA_CODEC_RAW_STATS},
      {100.0, -1.0, KELVA_CODEC_RAW_STATS},
      {100.0, std::numeric_limits<double>::quiet_NaN(), KELVA_CODEC_RAW_STATS},
  };
  // Four cases share range 100 and seed 11, so the bound alone separates them.
  for (const Case& c : cases) {
    const std::vector<double> v = noisy(4096, c.range, 11);
    EXPECT_EQ(route(v, c.eps), c.expect) << "range " << c.range << " eps " << c.eps;
  }
}

TEST(Router, NoisyValuesWithoutABoundStayRaw) {
  EXPECT_EQ(route(noisy(4096, 1.0, 3), 0.0), KELVA_CODEC_RAW_STATS);
  EXPECT_EQ(route(noisy(300, 1e6, 5), 0.0), KELVA_CODEC_RAW_STATS);
}

TEST(Router, MissingPointersAreRefused) {
  uint32_t codec = 0;
  const double v[1] = {1.0};
  EXPECT_EQ(router_select(nullptr, 1, &codec, 0.0), KELVA_ERR_PARAM);
  EXPECT_EQ(router_select(v, 1, nullptr, 0.0), KELVA_ERR_PARAM);
}

}  // namespace
