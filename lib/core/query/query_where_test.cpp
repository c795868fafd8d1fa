/*
 * Checks the conditional mean on small blocks whose answers are known or can be recomputed. Each
 * test builds a fake provider, adds encoded blocks in time order, runs the query through one
 * wrapper, and compares value, bound and row count. Exact cases cover lines, equality, NaN and
 * unreadable data; a randomised case recomputes the mean from the written values, which may differ
 * from what the encoded form serves. Several tests end by requiring that no block is still open,
 * also after failed queries.
 */
#include "core/query/query_where.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/query/query_point_test_blocks.h"

namespace {

using qtest::Column;
using qtest::FakeProvider;

// Fixes the column to "v", so tests that need another column, a null argument or a null engine
// call the query directly.
kelva_status_t mean_where(const FakeProvider& f, int64_t t_start, int64_t t_end, double t,
                          kelva_cmp_t op, kelva_result_t* r) {
  return engine_query_mean_where(f.eng(), "v", t_start, t_end, t, op, r);
}

TEST(QueryWhere, LinearSegmentsInClosedForm) {
  FakeProvider f({"v"}, 0.01);
  // Rows at 100, 110, ... 190 with values 0 ... 9.
  f.add_block(qtest::even_ts(100, 10, 10), {qtest::linear_column({{1.0, 0.0, 10}})});
  // A time of 0 leaves that side of the window open. For {125, 175, 2.5, GT} the window holds rows
  // 130 ... 170 with values 3 ... 7; all five exceed 2.5, so the mean is 25 / 5 = 5.
  struct Case {
    int64_t t_start, t_end;
    double threshold;
    kelva_cmp_t op;
    double mean;
    // Counts the rows that pass the comparison, not the rows looked at; the share looked at is
    // checked separately through pct_data_read.
    uint64_t rows;
  } cases[] = {
      {0, 0, 6.5, KELVA_CMP_GT, 8.0, 3},     {150, 0, 7.5, KELVA_CMP_LT, 6.0, 3},
      {0, 0, 6.5, KELVA_CMP_LTE, 3.0, 7},    {0, 0, 3.5, KELVA_CMP_GTE, 6.5, 6},
      {125, 175, 2.5, KELVA_CMP_GT, 5.0, 5}, {0, 145, 100, KELVA_CMP_LT, 2.0, 5},
  };
  for (const Case& c : cases) {
    kelva_result_t r{};
    ASSERT_EQ(mean_where(f, c.t_start, c.t_end, c.threshold, c.op, &r), KELVA_OK);
    EXPECT_DOUBLE_EQ(r.value, c.mean);
    EXPECT_EQ(r.rows_scanned, c.rows);
    // No row lies within the bound of the threshold; the rest is rounding.
    EXPECT_NEAR(r.error_bound, 0.01, 1e-12);
    // Every row of the window is compared: rows 100, 110, ... 190 of the 10 stored.
    uint64_t window = 0;
    for (int64_t t = 100; t <= 190; t += 10) {
      window += (c.t_start == 0 || t >= c.t_start) && (c.t_end == 0 || t <= c.t_end);
    }
    // Ten rows are stored, so each row in the window is worth 10 percent, whether it passes or
    // not.
    EXPECT_DOUBLE_EQ(r.pct_data_read, 10.0 * static_cast<double>(window));
    EXPECT_EQ(r.pct_algebraic, 100.0);
  }
}

TEST(QueryWhere, EqualityAndOperatorsThatPassNothing) {
  FakeProvider f({"v"}, 0.01);
  f.add_block({1, 2, 3, 4, 5}, {qtest::linear_column({{0.0, 20.0, 5}})});
  f.add_block({6, 7, 8}, {qtest::linear_column({{1.0, 19.0, 3}})});  // 19, 20, 21
  f.add_block({9, 10, 11}, {qtest::raw_column({1, 2, 3})});
  kelva_result_t r{};
  // The threshold lies 1e-10 above the served 20, so an exact comparison would find nothing. The
  // flat run still passes whole, and its distance from the threshold becomes the reported bound.
  ASSERT_EQ(mean_where(f, 0, 8, 20.0000000001, KELVA_CMP_EQ, &r), KELVA_OK);
  EXPECT_EQ(r.rows_scanned, 5u);  // the flat run, never the sloped one
  EXPECT_EQ(r.value, 20.0);
  // Every written value that passes equals the threshold.
  EXPECT_NEAR(r.error_bound, 1e-10, 1e-12);
  // The middle row of the sloped run serves exactly 20, yet equality does not count it, so this
  // window has no passing row.
  EXPECT_EQ(mean_where(f, 6, 8, 20.0, KELVA_CMP_EQ, &r), KELVA_ERR_NOTFOUND);

  ASSERT_EQ(mean_where(f, 9, 0, 2.0, KELVA_CMP_EQ, &r), KELVA_OK);
  EXPECT_EQ(r.value, 2.0);
  EXPECT_EQ(r.rows_scanned, 1u);
  EXPECT_LE(r.error_bound, 1e-14);  // the rounding of its sum and division only
  EXPECT_EQ(r.pct_algebraic, 0.0);  // decoded

  // The 7 sits in rows_scanned as a marker: if one of the failing calls below wrote to the result,
  // the check after them would no longer find it.
  kelva_result_t untouched{-1, -1, 7, -1, -1};
  r = untouched;
  EXPECT_EQ(mean_where(f, 0, 0, 0.0, static_cast<kelva_cmp_t>(5), &r), KELVA_ERR_NOTFOUND);
  EXPECT_EQ(mean_where(f, 0, 0, 1000.0, KELVA_CMP_GT, &r), KELVA_ERR_NOTFOUND);
  // The last row is at 11, so a window starting at 50 reaches no block.
  EXPECT_EQ(mean_where(f, 50, 0, 0.0, KELVA_CMP_GT, &r), KELVA_ERR_NOTFOUND);
  EXPECT_EQ(mean_where(f, 8, 2, 0.0, KELVA_CMP_GT, &r), KELVA_ERR_NOTFOUND);  // inverted
  EXPECT_EQ(r.rows_scanned, 7u);
  EXPECT_EQ(engine_query_mean_where(f.eng(), "nope", 0, 0, 0, KELVA_CMP_GT, &r),
            KELVA_ERR_NOTFOUND);
  EXPECT_EQ(engine_query_mean_where(f.eng(), nullptr, 0, 0, 0, KELVA_CMP_GT, &r), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_mean_where(f.eng(), "v", 0, 0, 0, KELVA_CMP_GT, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_mean_where(nullptr, "v", 0, 0, 0, KELVA_CMP_GT, &r), KELVA_ERR_PARAM);
  FakeProvider empty({"v"});
  EXPECT_EQ(engine_query_mean_where(empty.eng(), "v", 0, 0, 0, KELVA_CMP_GT, &r),
            KELVA_ERR_NOTFOUND);
  EXPECT_EQ(f.open_blocks(), 0);
}

TEST(QueryWhere, NaNPassesNothing) {
  FakeProvider f({"v"});
  const double nan = std::nan("");
  f.add_block({1, 2, 3, 4}, {qtest::raw_column({nan, 5.0, nan, 7.0})});
  for (kelva_cmp_t op : {KELVA_CMP_GT, KELVA_CMP_GTE, KELVA_CMP_LT, KELVA_CMP_LTE}) {
    kelva_result_t r{};
    // Relies on the two greater-than operators preceding the two less-than ones in the enum.
    // Either threshold lets both 5 and 7 pass, so only the NaN rows can be missing from the count.
    const double t = op <= KELVA_CMP_GTE ? 0.0 : 100.0;
    ASSERT_EQ(mean_where(f, 0, 0, t, op, &r), KELVA_OK);
    EXPECT_EQ(r.value, 6.0);
    EXPECT_EQ(r.rows_scanned, 2u);
    EXPECT_LE(r.error_bound, 1e-13);  // the rounding of its sum and division only
  }
}

// Values written beside their served form by up to the bound: rows near the threshold may
// be counted on the wrong side, and the reported bound must still hold against the
// conditional mean of what was written.
TEST(QueryWhere, BoundHoldsAgainstWrittenValuesNearTheThreshold) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const double eps = 0.05;
  FakeProvider f({"v"}, eps);
  int64_t t0 = 1000;
  for (int b = 0; b < 6; ++b) {
    const size_t n = 600;
    std::vector<int64_t> ts = qtest::even_ts(t0, 3, n);
    // Moves past the last row of this block (t0 + 3 * 599), so the blocks stay in time order
    // without overlapping.
    t0 += 3 * static_cast<int64_t>(n);
    std::vector<double> noise(n);
    for (double& x : noise) x = unit(rng) * eps;
    Column col;
    // The three encodings take turns, two blocks each: lines, cubics and 8-bit quantisation.
    // Segment lengths must add up to the 600 rows of the block.
    if (b % 3 == 0) {
      col = qtest::linear_column({{0.01, 1.0, 200}, {-0.02, 3.0, 250}, {0.0, 2.0, 150}}, noise);
    } else if (b % 3 == 1) {
      col = qtest::cubic_column({{{2.0, 1.0, -0.5, 0.2}, 300}, {{1.5, -0.7, 0.1, 0.3}, 300}});
      // Only the written values move; the encoded cubics stay as built, so served and written
      // differ by up to eps.
      for (size_t i = 0; i < n; ++i) col.written[i] += noise[i];
    } else {
      std::vector<double> v(n);
      for (size_t i = 0; i < n; ++i) v[i] = 2.0 + 1.5 * std::sin(0.03 * static_cast<double>(i));
      col = qtest::quant_column(v, 8);
    }
    f.add_block(ts, {col});
  }

  int checked = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const kelva_cmp_t op = static_cast<kelva_cmp_t>(trial % 4);
    const double threshold = 2.0 + 1.2 * unit(rng);
    int64_t t_start = 0, t_end = 0;
    // Every third trial covers all rows. The others start between 1000 and 8999, so t_start can't
    // become 0 and be taken for an open side.
    if (trial % 3 != 0) {
      t_start = 1000 + static_cast<int64_t>((unit(rng) + 1.0) * 4000);
      t_end = t_start + static_cast<int64_t>((unit(rng) + 1.0) * 3000);
    }
    double sum = 0;
    uint64_t count = 0;
    for (uint32_t b = 0; b < 6; ++b) {
      const qtest::Block& blk = f.block(b);
      for (size_t i = 0; i < blk.ts.size(); ++i) {
        if ((t_start != 0 && blk.ts[i] < t_start) || (t_end != 0 && blk.ts[i] > t_end)) continue;
        // The reference mean uses what was written, not what the block serves, since that is what
        // the bound promises to cover.
        const double v = blk.cols[0].written[i];
        const bool pass = op == KELVA_CMP_GT    ? v > threshold
                          : op == KELVA_CMP_GTE ? v >= threshold
                          : op == KELVA_CMP_LT  ? v < threshold
                                                : v <= threshold;
        if (pass) sum += v, ++count;
      }
    }
    kelva_result_t r{};
    const kelva_status_t s = mean_where(f, t_start, t_end, threshold, op, &r);
    // Near the threshold one side may find a passing row where the other finds none; with no mean
    // on both sides there is nothing to compare.
    if (count == 0 || s != KELVA_OK) continue;
    const double truth = sum / static_cast<double>(count);
    EXPECT_LE(std::fabs(r.value - truth), r.error_bound + 1e-9 * std::fabs(truth))
        << "trial " << trial << " op " << op << " threshold " << threshold;
    // Without a ceiling, a uselessly large or infinite bound would satisfy the check above.
    EXPECT_LE(r.error_bound, 10 * eps);
    ++checked;
  }
  // Keeps the skipped trials from hollowing out the test: over 300 of the 400 must really have
  // been compared.
  EXPECT_GT(checked, 300);
  EXPECT_EQ(f.open_blocks(), 0);
}

TEST(QueryWhere, SegmentBoundFromTheBlockWhenTheColumnHasNone) {
  // Served 0 ... 999 while the written values sit up to 0.9 away: the encoder's own bound
  // for a range of about 1000 is 1.0.
  FakeProvider f({"v"}, 0.0);
  std::vector<double> noise(1000);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = i % 2 == 0 ? 0.9 : -0.9;
  f.add_block(qtest::even_ts(1, 1, 1000), {qtest::linear_column({{1.0, 0.0, 1000}}, noise)});
  kelva_result_t r{};
  // Row 500 serves 500.0 and fails, but was written as 500.9 and passes. The served rows 501 ...
  // 999 average 750, the written rows 500 ... 999 average 749.5, and the bound must cover that
  // gap.
  ASSERT_EQ(mean_where(f, 0, 0, 500.0, KELVA_CMP_GT, &r), KELVA_OK);
  double sum = 0;
  uint64_t count = 0;
  for (double v : f.block(0).cols[0].written) {
    if (v > 500.0) sum += v, ++count;
  }
  EXPECT_GE(r.error_bound, 1.0);
  EXPECT_LE(std::fabs(r.value - sum / static_cast<double>(count)), r.error_bound);
}

TEST(QueryWhere, BlocksThatCannotBeReadFailTheQuery) {
  FakeProvider f({"v"}, 0.01);
  f.add_block({1, 2, 3}, {qtest::raw_column({1, 2, 3})});
  f.add_block({4, 5, 6}, {qtest::raw_column({4, 5, 6})});
  f.add_block({7, 8, 9}, {qtest::raw_column({7, 8, 9})});
  f.fail_block(1, KELVA_ERR_CORRUPT);
  kelva_result_t r{};
  // A threshold inside the damaged block's range: its statistics cannot decide it.
  EXPECT_EQ(mean_where(f, 0, 0, 4.5, KELVA_CMP_GT, &r), KELVA_ERR_CORRUPT);
  // All values of the damaged block exceed 0, but the window takes only its middle row, so
  // whole-block statistics can't answer and the read error surfaces.
  EXPECT_EQ(mean_where(f, 5, 5, 0.0, KELVA_CMP_GT, &r), KELVA_ERR_CORRUPT);
  // Blocks that their statistics decide are not read at all.
  ASSERT_EQ(mean_where(f, 0, 0, 0.0, KELVA_CMP_GT, &r), KELVA_OK);
  // The sum is 45 over 9 rows; the unreadable block contributes its 15 without being fetched.
  EXPECT_EQ(r.value, 5.0);
  // Outside the window the damage is never touched.
  const int before = f.fetches(1);
  ASSERT_EQ(mean_where(f, 7, 0, 7.5, KELVA_CMP_GT, &r), KELVA_OK);
  EXPECT_EQ(r.value, 8.5);
  EXPECT_EQ(f.fetches(1), before);

  struct Case {
    const char* what;
    Column column;
  };
  Column short_raw = qtest::raw_column({1, 2, 3});
  short_raw.payload.resize(40);
  // The single line covers 2 rows while the block has 3 timestamps.
  Column short_lines = qtest::linear_column({{1, 0, 2}});
  Column tiny_cubic = qtest::cubic_column({{{1, 0, 0, 0}, 3}});
  tiny_cubic.payload.resize(33);
  Column bad_quant = qtest::quant_column({1, 2, 3}, 16);
  bad_quant.payload.resize(66);
  Case cases[] = {{"short raw", short_raw},
                  {"segments short of the block", short_lines},
                  {"payload below one segment", tiny_cubic},
                  {"short quantised", bad_quant}};
  for (Case& c : cases) {
    FakeProvider g({"v"}, 0.01);
    g.add_block({1, 2, 3}, {c.column});
    // With statistics present, a threshold of -100 would be decided without touching the payload;
    // dropping them forces the damaged bytes to be opened.
    g.drop_stats();
    EXPECT_NE(mean_where(g, 0, 0, -100.0, KELVA_CMP_GT, &r), KELVA_OK) << c.what;
    EXPECT_EQ(g.open_blocks(), 0);
  }
  EXPECT_EQ(f.open_blocks(), 0);
}

}  // namespace
