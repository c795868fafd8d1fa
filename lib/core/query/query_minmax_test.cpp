// Minimum and maximum queries over blocks served from memory.
#include "core/query/query_minmax.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/query/query_point_test_blocks.h"

namespace {

using qtest::Column;
using qtest::even_ts;
using qtest::FakeProvider;

// Extremes of what was written into column col over rows whose timestamp is in the window.
void written_extremes(const FakeProvider& f, uint32_t blocks, uint32_t col, int64_t t0, int64_t t1,
                      double* lo, double* hi) {
  // Until a row matches, lo and hi are not written, so a window without rows leaves the caller's
  // values as they were. The first matching row sets both.
  bool seen = false;
  for (uint32_t b = 0; b < blocks; ++b) {
    const auto& blk = f.block(b);
    for (size_t i = 0; i < blk.ts.size(); ++i) {
      // A 0 leaves that end of the window open; otherwise both ends are inclusive.
      if ((t0 != 0 && blk.ts[i] < t0) || (t1 != 0 && blk.ts[i] > t1)) continue;
      const double v = blk.cols[col].written[i];
      if (!seen || v < *lo) *lo = v;
      if (!seen || v > *hi) *hi = v;
      seen = true;
    }
  }
}

TEST(QueryMinMax, StatisticsTakeTheFirstExtreme) {
  FakeProvider f({"v"}, 0.2);
  // Blocks 1 and 2 tie at 3, and block 0 must lose to them. The minimum sits in the second row of
  // each block, so taking a block's first value would not pass.
  const double minima[] = {5, 3, 3};
  for (int b = 0; b < 3; ++b) {
    f.add_block(
        even_ts(1000 * (b + 1), 1, 10),
        {qtest::raw_column({minima[b] + 4, minima[b], minima[b] + 1, 9, 9, 9, 9, 9, 9, 9})});
  }
  kelva_result_t r{};
  ASSERT_EQ(engine_query_min(f.eng(), "v", 0, 0, &r), KELVA_OK);
  EXPECT_EQ(r.value, 3.0);
  EXPECT_EQ(r.rows_scanned, 30u);
  EXPECT_EQ(r.pct_data_read, 0.0);
  EXPECT_EQ(r.error_bound, 0.0);  // statistics are exact
  EXPECT_EQ(f.fetches(0) + f.fetches(1) + f.fetches(2), 0);
  // Without the statistics the three blocks must be read, so the share of data read goes from 0 to
  // 100 while the answer stays the same.
  f.drop_stats();
  ASSERT_EQ(engine_query_min(f.eng(), "v", 0, 0, &r), KELVA_OK);
  EXPECT_EQ(r.value, 3.0);
  EXPECT_EQ(r.pct_data_read, 100.0);
  ASSERT_EQ(engine_query_max(f.eng(), "v", 0, 0, &r), KELVA_OK);
  EXPECT_EQ(r.value, 9.0);
}

// Whole blocks and windows over every codec agree with the extremes of the fitted or stored
// values; cubic blocks are exact over their grid rows, with no margin added.
TEST(QueryMinMax, EveryCodecWholeAndWindowed) {
  FakeProvider f({"lin", "cheb", "raw", "rle", "dec"}, 0.25);
  std::vector<double> raw, steps, dec;
  for (int i = 0; i < 600; ++i) {
    raw.push_back(std::sin(i * 0.05) * 10 + (i % 13));
    // Runs of 70 rows cycle through -1, 0 and 1.
    steps.push_back((i / 70) % 3 - 1.0);
    dec.push_back(std::round(std::cos(i * 0.02) * 10000) / 100);
  }
  // The first line falls from 10 to 0 over rows 0 to 5; the second climbs from -3 at row 6 to 0.5
  // x 593 - 3 = 293.5 at row 599. The extremes of the whole block therefore lie in different
  // segments.
  f.add_block(even_ts(10, 10, 600),
              {qtest::linear_column({{-2.0, 10.0, 6}, {0.5, -3.0, 594}}),
               // T3 - x/2 has interior extremes the row grid passes close to.
               qtest::cubic_column({{{0, -0.5, 0, 1}, 451}, {{0, 1, 0, 0}, 149}}),
               qtest::raw_column(raw), qtest::rle_column(steps), qtest::decimal_column(dec)});
  f.drop_stats();
  const char* names[] = {"lin", "cheb", "raw", "rle", "dec"};
  // Row i has timestamp 10 + 10i. The window 20 to 60 takes rows 1 to 5, where the line gives 8
  // down to 0, and the one ending at 4515 stops at row 450, the last row of the first cubic. The
  // window 10 to 6000 covers the same rows as no window and must agree with it.
  const int64_t windows[][2] = {{0, 0}, {10, 6000}, {20, 60}, {55, 3333}, {1000, 0}, {0, 4515}};
  for (uint32_t c = 0; c < 5; ++c) {
    for (const auto& w : windows) {
      double lo = 0, hi = 0;
      written_extremes(f, 1, c, w[0], w[1], &lo, &hi);
      kelva_result_t rmin{}, rmax{};
      ASSERT_EQ(engine_query_min(f.eng(), names[c], w[0], w[1], &rmin), KELVA_OK);
      ASSERT_EQ(engine_query_max(f.eng(), names[c], w[0], w[1], &rmax), KELVA_OK);
      EXPECT_NEAR(rmin.value, lo, 1e-12) << names[c] << " " << w[0] << ".." << w[1];
      EXPECT_NEAR(rmax.value, hi, 1e-12) << names[c] << " " << w[0] << ".." << w[1];
      // The rows of the window (timestamps 10, 20, ... 6000), all decoded or fitted.
      const int64_t lo_ts = w[0] == 0 ? 10 : w[0];
      const int64_t hi_ts = w[1] == 0 ? 6000 : std::min<int64_t>(w[1], 6000);
      // The start is rounded up to a row and the end down. For 55 to 3333 that gives 333 - 6 + 1 =
      // 328 rows.
      const uint64_t rows = static_cast<uint64_t>((hi_ts / 10) - ((lo_ts + 9) / 10) + 1);
      EXPECT_EQ(rmin.rows_scanned, rows) << names[c] << " " << w[0] << ".." << w[1];
      EXPECT_EQ(rmax.rows_scanned, rows);
      EXPECT_DOUBLE_EQ(rmin.pct_data_read, 100.0 * static_cast<double>(rows) / 600.0);
      // Segments and runs answer in closed form; stored values of part of the block are
      // decoded (a whole block's statistics header answers without decoding).
      if (c == 0 || c == 1 || c == 3) {
        // Columns 0, 1 and 3 are the two fitted ones and the runs, which need no decoded values
        // even for part of the block.
        EXPECT_EQ(rmin.pct_algebraic, 100.0) << names[c];
      } else if (rows < 600) {
        EXPECT_EQ(rmin.pct_algebraic, 0.0) << names[c];
      }
    }
  }
  EXPECT_EQ(f.open_blocks(), 0);
}

TEST(QueryMinMax, LineBlockEndsWithoutMargin) {
  FakeProvider f({"v"}, 0.25);
  f.add_block(even_ts(10, 1, 6), {qtest::linear_column({{-2.0, 10.0, 6}})});
  f.drop_stats();
  kelva_result_t r{};
  ASSERT_EQ(engine_query_min(f.eng(), "v", 0, 0, &r), KELVA_OK);
  // The last row is 10 - 2 x 5 = 0. The column's bound of 0.25 is reported in error_bound and is
  // not subtracted from the minimum or added to the maximum.
  EXPECT_EQ(r.value, 0.0);
  ASSERT_EQ(engine_query_max(f.eng(), "v", 0, 0, &r), KELVA_OK);
  EXPECT_EQ(r.value, 10.0);
  EXPECT_EQ(r.error_bound, 0.25);
}

TEST(QueryMinMax, NoRowsAndNaN) {
  FakeProvider f({"v"}, 0.1);
  kelva_result_t r{};
  EXPECT_EQ(engine_query_min(f.eng(), "v", 0, 0, &r), KELVA_ERR_NOTFOUND);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  f.add_block(even_ts(100, 10, 5), {qtest::raw_column({nan, nan, nan, nan, nan})});
  // The window 101 to 109 lies between the rows at 100 and 110, and 500 is past the last row at
  // 140, so neither query has a row to take.
  EXPECT_EQ(engine_query_min(f.eng(), "v", 101, 109, &r), KELVA_ERR_NOTFOUND);
  EXPECT_EQ(engine_query_max(f.eng(), "v", 500, 0, &r), KELVA_ERR_NOTFOUND);
  // Rows at 110, 120 and 130 exist but hold NaN. That is a successful query with a NaN answer,
  // distinct from a window without rows.
  ASSERT_EQ(engine_query_min(f.eng(), "v", 110, 130, &r), KELVA_OK);
  EXPECT_TRUE(std::isnan(r.value));
  EXPECT_EQ(engine_query_min(nullptr, "v", 0, 0, &r), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_max(f.eng(), nullptr, 0, 0, &r), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_max(f.eng(), "v", 0, 0, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_max(f.eng(), "x", 0, 0, &r), KELVA_ERR_NOTFOUND);
}

TEST(QueryMinMax, FailuresAndDefaultBound) {
  std::vector<double> noise;
  // The noise stays within 0.045, well inside the default bound of this block.
  for (int i = 0; i < 500; ++i) noise.push_back(((i * 37) % 11 - 5) * 0.009);
  FakeProvider f({"v"}, 0.0);
  f.add_block(even_ts(100, 1, 500), {qtest::linear_column({{0.2, 1.0, 500}}, noise)});
  f.add_block(even_ts(1000, 1, 500), {qtest::raw_column(std::vector<double>(500, 1.0))});
  f.fail_block(1, KELVA_ERR_IO);
  kelva_result_t r{};
  // Block 0 ends at 599 and block 1 starts at 1000, so the failing block is outside this window
  // and must not spoil the answer.
  ASSERT_EQ(engine_query_max(f.eng(), "v", 150, 600, &r), KELVA_OK);
  double lo = 0, hi = 0;
  written_extremes(f, 1, 0, 150, 600, &lo, &hi);
  // The line spans 0.2 x 499 = 99.8, and the default bound is 0.001 of the block's range. The
  // tolerance absorbs the small change the noise makes to that range.
  EXPECT_NEAR(r.error_bound, 0.001 * 99.8, 1e-3);
  EXPECT_LE(std::fabs(r.value - hi), r.error_bound);
  // Reaching to 1200 brings in block 1, and its status must be returned as it is, even though
  // block 0 could give a maximum.
  EXPECT_EQ(engine_query_max(f.eng(), "v", 150, 1200, &r), KELVA_ERR_IO);
  // Without statistics the query over the whole data set has to read the failing block as well.
  f.drop_stats();
  EXPECT_EQ(engine_query_min(f.eng(), "v", 0, 0, &r), KELVA_ERR_IO);
  EXPECT_EQ(f.open_blocks(), 0);
}

}  // namespace
