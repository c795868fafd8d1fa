// Row summaries against the row cursor's values, row by row.
#include "core/query/row_summary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/query/query_point_test_blocks.h"

namespace {

// Builds one column per payload kind from a fixed seed, then compares the summaries of 60 random
// row ranges of each with a plain reduction of the values a second cursor gives. Extremes must be
// equal, while sums may differ by rounding.
TEST(RowSummary, MatchesTheCursorsValuesOnEveryCodec) {
  std::mt19937_64 rng(4);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const uint32_t n = 3000;
  std::vector<double> raw(n), smooth(n), cents(n), big(n), steps(n);
  for (uint32_t i = 0; i < n; ++i) {
    raw[i] = i % 97 == 5 ? std::nan("") : 1e3 * (unit(rng) - 0.5);
    smooth[i] = 50 + 10 * std::sin(i / 40.0) + unit(rng);
    cents[i] = std::round(100 * (20 + unit(rng))) / 100;
    big[i] = std::round(1e6 * unit(rng)) - 5e5;  // wide differences: 4-byte codes
    steps[i] = static_cast<double>((i / 130) % 4) - 1.5;
  }
  raw[0] = std::nan("");  // a leading NaN is skipped too
  // The two linear segments hold 1000 and 2000 rows, together n, since a cursor opens only on
  // segments that cover exactly its rows.
  const std::vector<qtest::Column> columns = {
      qtest::raw_column(raw),
      qtest::quant_column(smooth, 8),
      qtest::quant_column(smooth, 16),
      qtest::decimal_column(cents),
      qtest::decimal_column(big),
      qtest::rle_column(steps),
      qtest::linear_column({{0.01, 3.0, 1000}, {-0.02, 5.0, 2000}})};
  std::vector<double> scratch(n), values(n);
  for (const qtest::Column& col : columns) {
    fmt_column_entry entry{col.codec, col.payload.data(), col.payload.size(), nullptr, 0, 0};
    for (int trial = 0; trial < 60; ++trial) {
      const uint32_t first = static_cast<uint32_t>(rng() % n);
      // The modulus is at least 1 and last stays below n: first = 2999 leaves only last = 2999.
      const uint32_t last = first + static_cast<uint32_t>(rng() % (n - first));
      engine_row_cursor reference;
      // A cursor of its own, so the row by row walk of the reference cannot move the one under
      // test.
      engine_row_cursor cursor;
      ASSERT_EQ(engine_row_cursor_open(&entry, n, &reference), KELVA_OK);
      ASSERT_EQ(engine_row_cursor_open(&entry, n, &cursor), KELVA_OK);
      long double sum = 0;
      double lo = std::nan(""), hi = std::nan("");
      double scale = 0;
      for (uint32_t r = first; r <= last; ++r) {
        const double v = engine_row_cursor_value(&reference, r);
        if (std::isnan(v)) continue;
        sum += v;
        // NaN marks "no value yet"; without the isnan test every comparison with it would be false
        // and lo would never be set.
        lo = std::isnan(lo) || v < lo ? v : lo;
        hi = std::isnan(hi) || v > hi ? v : hi;
        // Magnitudes add up even where positive and negative values cancel in the sum, so the
        // tolerance follows the size of what was added.
        scale += std::fabs(v);
      }
      row_summary got{};
      ASSERT_EQ(engine_row_cursor_summary(&cursor, first, last, scratch.data(), &got), KELVA_OK);
      SCOPED_TRACE("codec " + std::to_string(col.codec) + " rows " + std::to_string(first) + ".." +
                   std::to_string(last));
      // NaN rows count too, though the extremes skip them.
      EXPECT_EQ(got.count, last - first + 1);
      // Bit for bit the extremes; a NaN row makes the sum NaN.
      if (std::isnan(lo)) {
        EXPECT_TRUE(std::isnan(got.min));
      } else {
        EXPECT_EQ(got.min, lo);
        EXPECT_EQ(got.max, hi);
      }
      bool any_nan = false;
      // Looks at the raw input whatever the column, hence the codec test below: the other columns
      // are built without NaN.
      for (uint32_t r = first; r <= last; ++r) any_nan = any_nan || std::isnan(raw[r]);
      if (col.codec == KELVA_CODEC_RAW_STATS && any_nan) {
        EXPECT_TRUE(std::isnan(got.sum));
      } else {
        // The tiny constant keeps the tolerance above zero when scale is 0.
        EXPECT_NEAR(got.sum, static_cast<double>(sum), 1e-12 * scale + 1e-300);
      }
    }
  }
}

// The values' summary in vector lanes has every bit of kelva::summarise's, over every length
// of a piece and beyond, with zeros of both signs, NaN (leading, inside, in the last rows),
// infinities and values of every magnitude.
TEST(RowSummary, ValuesInLanesAsTheScalarLoop) {
  std::mt19937_64 rng(8);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  // Bits, NaN aside: which NaN an addition of NaN keeps is the compiler's choice of operands.
  auto bits = [](double x) {
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return x != x ? uint64_t{1} : u;
  };
  std::vector<double> v(130);
  for (int trial = 0; trial < 3000; ++trial) {
    const uint32_t n = 1 + static_cast<uint32_t>(rng() % v.size());
    for (double& x : v) {
      switch (rng() % 16) {
        case 0:
          x = 0.0;
          break;
        case 1:
          x = -0.0;
          break;
        case 2:
          x = trial % 3 == 0 ? std::nan("") : 1.0;
          break;
        case 3:
          x = trial % 5 == 0 ? INFINITY : -2.0;
          break;
        default:
          x = std::ldexp(unit(rng), static_cast<int>(rng() % 80) - 40);
          break;
      }
    }
    // Zeros of either sign as the smallest or the largest value.
    if (trial % 4 == 1) {
      for (double& x : v) x = x == 0.0 ? x : std::fabs(x);
    } else if (trial % 4 == 2) {
      for (double& x : v) x = x == 0.0 ? x : -std::fabs(x);
    }
    if (trial % 7 == 0) v[0] = std::nan("");
    if (trial % 11 == 0) v[n - 1] = std::nan("");
    row_summary want{}, got{};
    kelva::summarise(
        n, [&](uint32_t i) { return v[i]; }, &want);
    summarise_values(v.data(), n, &got);
    ASSERT_EQ(got.count, want.count) << trial;
    ASSERT_EQ(bits(got.sum), bits(want.sum)) << trial << " n " << n;
    ASSERT_EQ(bits(got.min), bits(want.min)) << trial << " n " << n;
    ASSERT_EQ(bits(got.max), bits(want.max)) << trial << " n " << n;
  }
}

}  // namespace
