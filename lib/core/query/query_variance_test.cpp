// Variance query over blocks served from memory.
#include "core/query/query_variance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/bytes.h"
#include "core/query/query_point_test_blocks.h"

namespace {

using qtest::Column;
using qtest::even_ts;
using qtest::FakeProvider;

// Population variance (two passes) of what was written into column col inside the window.
double written_variance(const FakeProvider& f, uint32_t blocks, uint32_t col, int64_t t0,
                        int64_t t1, uint64_t* rows) {
  std::vector<double> v;
  for (uint32_t b = 0; b < blocks; ++b) {
    const auto& blk = f.block(b);
    for (size_t i = 0; i < blk.ts.size(); ++i) {
      // A bound of 0 leaves that side open and both ends are inclusive, which is how the tests
      // expect the query to read its window.
      if ((t0 != 0 && blk.ts[i] < t0) || (t1 != 0 && blk.ts[i] > t1)) continue;
      v.push_back(blk.cols[col].written[i]);
    }
  }
  *rows = v.size();
  // Accumulating in long double keeps the reference's own rounding small where the type is wider
  // than double. An empty selection would divide by zero, so callers pass windows that hold at
  // least one row.
  long double mean = 0;
  for (double x : v) mean += x;
  mean /= v.size();
  long double q = 0;
  for (double x : v) q += (x - mean) * (x - mean);
  return static_cast<double>(q / v.size());
}

TEST(QueryVariance, SegmentAndHeaderSummaries) {
  FakeProvider f({"v"}, 0.0);
  // The mean is 4 and the squared deviations are 9 + 1 + 1 + 9 = 20, so the variance over 4 rows
  // is 5.
  f.add_block(even_ts(1, 1, 4), {qtest::linear_column({{2.0, 1.0, 4}})});  // 1, 3, 5, 7
  kelva_result_t r{};
  ASSERT_EQ(engine_query_variance(f.eng(), "v", 0, 0, &r), KELVA_OK);
  EXPECT_DOUBLE_EQ(r.value, 5.0);
  EXPECT_EQ(r.rows_scanned, 4u);
  EXPECT_EQ(r.pct_algebraic, 100.0);

  // The same four values split over two blocks exercise the merge: each block has squared
  // deviations of 2, and means 2 and 6 add 4^2 * (2 * 2 / 4) = 16, giving 20 / 4 = 5 again.
  FakeProvider g({"v"}, 0.0);
  g.add_block(even_ts(1, 1, 2), {qtest::raw_column({1, 3})});
  g.add_block(even_ts(10, 1, 2), {qtest::raw_column({5, 7})});
  ASSERT_EQ(engine_query_variance(g.eng(), "v", 0, 0, &r), KELVA_OK);
  EXPECT_DOUBLE_EQ(r.value, 5.0);
  EXPECT_EQ(r.rows_scanned, 4u);
  EXPECT_EQ(r.pct_data_read, 100.0);

  // A single block of equal values has no spread and no earlier total to merge with, so no
  // rounding is charged and the bound is exactly 0.
  FakeProvider h({"v"}, 0.0);
  h.add_block(even_ts(1, 1, 10), {qtest::rle_column(std::vector<double>(10, 4.0))});
  ASSERT_EQ(engine_query_variance(h.eng(), "v", 0, 0, &r), KELVA_OK);
  EXPECT_EQ(r.value, 0.0);
  EXPECT_EQ(r.error_bound, 0.0);
}

// A header whose sum of squares rounds below sum^2 / count gives no negative spread.
TEST(QueryVariance, HeaderRoundingNeverGoesNegative) {
  FakeProvider f({"v"}, 0.0);
  Column c = qtest::raw_column(std::vector<double>(3, 0.1));
  const double sum = kelva::load_f64_le(c.payload.data());
  // The shrunken sum of squares makes the header's spread negative. Clamped to 0 it cannot
  // outweigh its rounding estimate, so summarise_header refuses it and the rows are decoded.
  kelva::store_f64_le(c.payload.data() + 24, sum * sum / 3 * (1 - 1e-15));
  f.add_block(even_ts(1, 1, 3), {c});
  kelva_result_t r{};
  ASSERT_EQ(engine_query_variance(f.eng(), "v", 0, 0, &r), KELVA_OK);
  EXPECT_GE(r.value, 0.0);
  EXPECT_LE(r.value, 1e-15);
}

// Every block is narrowed to its rows in the window, whatever its codec, and the answer is
// the variance of those rows.
TEST(QueryVariance, WindowsNarrowEveryCodec) {
  FakeProvider f({"lin", "cheb", "raw", "rle", "q16", "dec"}, 0.0);
  for (int b = 0; b < 3; ++b) {
    std::vector<double> raw, steps, level, dec;
    for (int i = 0; i < 1000; ++i) {
      const double t = b * 1000 + i;
      // Squares near 1e12 over 1000 rows give a header rounding estimate of about 222 against
      // squared deviations of a few hundred, far above the 1e-7 fraction allowed, so whole blocks
      // take the decoding path too.
      raw.push_back(1e6 + std::sin(t * 0.01) + 1e-3 * (i % 7));  // a spread far below its level
      steps.push_back(std::floor(t / 150) * 0.5);
      level.push_back(std::fmod(t * 0.37, 20.0));
      dec.push_back(std::round(100 * (50 + 10 * std::cos(t * 0.003))) / 100);
    }
    // Blocks start at 10000, 20000 and 30000 and end 4995 later, which leaves gaps between them.
    // Each column's segment lengths must add up to the 1000 timestamps.
    f.add_block(even_ts(10000 * (b + 1), 5, 1000),
                {qtest::linear_column({{0.01 * (b + 1), 3.0 - b, 400}, {-0.02, 2.0, 600}}),
                 qtest::cubic_column({{{b * 1.0, 2, -1, 0.5}, 700}, {{1, 0, 0.3, 0}, 300}}),
                 qtest::raw_column(raw), qtest::rle_column(steps), qtest::quant_column(level, 16),
                 qtest::decimal_column(dec)});
  }
  const char* names[] = {"lin", "cheb", "raw", "rle", "q16", "dec"};
  // These cover open ends, a cut inside one block (rows 20 to 120), cuts at either end of a longer
  // range, whole blocks only, and a single row whose variance is 0.
  const int64_t windows[][2] = {{0, 0},     {10000, 0},     {10100, 10600}, {12000, 25000},
                                {0, 31000}, {20000, 34995}, {30005, 30005}};
  for (uint32_t c = 0; c < 6; ++c) {
    for (const auto& w : windows) {
      uint64_t rows = 0;
      const double want = written_variance(f, 3, c, w[0], w[1], &rows);
      kelva_result_t r{};
      ASSERT_EQ(engine_query_variance(f.eng(), names[c], w[0], w[1], &r), KELVA_OK);
      EXPECT_EQ(r.rows_scanned, rows) << names[c];
      EXPECT_LE(std::fabs(r.value - want), r.error_bound + 1e-9 * want)
          << names[c] << " " << w[0] << ".." << w[1] << " got " << r.value << " want " << want;
      EXPECT_NEAR(r.pct_data_read, 100.0 * rows / 3000.0, 1e-9);
    }
  }
  kelva_result_t r{};
  EXPECT_EQ(engine_query_variance(f.eng(), "lin", 1, 5, &r), KELVA_ERR_NOTFOUND);
  // This window overlaps the first block but falls between its rows at 10000 and 10005, so the
  // block matches and no row does.
  EXPECT_EQ(engine_query_variance(f.eng(), "lin", 10001, 10004, &r), KELVA_ERR_NOTFOUND);
  EXPECT_EQ(f.open_blocks(), 0);
}

// Values within e of the fit move the variance by at most 2 (s + e) e + e^2.
TEST(QueryVariance, BoundCoversValuesAwayFromTheFit) {
  std::vector<double> noise;
  for (int i = 0; i < 800; ++i) noise.push_back(i % 2 == 0 ? 0.05 : -0.05);
  FakeProvider f({"v"}, 0.05);
  f.add_block(even_ts(1, 1, 800),
              {qtest::linear_column({{0.0, 1.0, 400}, {0.0, 1.2, 400}}, noise)});
  kelva_result_t r{};
  ASSERT_EQ(engine_query_variance(f.eng(), "v", 0, 0, &r), KELVA_OK);
  uint64_t rows = 0;
  const double want = written_variance(f, 1, 0, 0, 0, &rows);
  EXPECT_NEAR(r.value, 0.01, 1e-12);  // the fit: two flat halves 0.2 apart
  EXPECT_GT(std::fabs(r.value - want), 0.05 * 0.05);
  EXPECT_LE(std::fabs(r.value - want), r.error_bound);
  const double s = std::sqrt(r.value);
  // With s = 0.1 this is 2 * 0.15 * 0.05 + 0.0025 = 0.0175; the tolerance leaves room for the
  // rounding term.
  EXPECT_NEAR(r.error_bound, 2 * (s + 0.05) * 0.05 + 0.0025, 1e-12);
}

TEST(QueryVariance, FailuresAndParameters) {
  FakeProvider f({"v"}, 0.1);
  kelva_result_t r{};
  EXPECT_EQ(engine_query_variance(f.eng(), "v", 0, 0, &r), KELVA_ERR_NOTFOUND);
  f.add_block(even_ts(100, 1, 10), {qtest::raw_column(std::vector<double>(10, 2.0))});
  f.add_block(even_ts(200, 1, 10), {qtest::linear_column({{0, 1, 6}, {0, 2, 3}})});  // 9 rows
  // The malformed second block lies outside this window, so it must not fail the query.
  EXPECT_EQ(engine_query_variance(f.eng(), "v", 100, 109, &r), KELVA_OK);
  EXPECT_EQ(engine_query_variance(f.eng(), "v", 0, 0, &r), KELVA_ERR_FORMAT);
  f.fail_block(0, KELVA_ERR_CORRUPT);
  // The window stops before the block at 200, so the status can only come from block 0.
  EXPECT_EQ(engine_query_variance(f.eng(), "v", 100, 150, &r), KELVA_ERR_CORRUPT);
  EXPECT_EQ(engine_query_variance(nullptr, "v", 0, 0, &r), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_variance(f.eng(), nullptr, 0, 0, &r), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_variance(f.eng(), "v", 0, 0, nullptr), KELVA_ERR_PARAM);
  // Block 0 still fails at this point, so NOTFOUND also shows that the name is resolved before a
  // block is read.
  EXPECT_EQ(engine_query_variance(f.eng(), "w", 0, 0, &r), KELVA_ERR_NOTFOUND);
  // Failed queries must close the blocks they opened as well.
  EXPECT_EQ(f.open_blocks(), 0);
}

}  // namespace
