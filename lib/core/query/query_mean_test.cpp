// Mean and count queries over blocks served from memory.
#include "core/query/query_mean.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/query/block_access.h"
#include "core/query/block_walk.h"
#include "core/query/query_point_test_blocks.h"

namespace {

using qtest::Column;
using qtest::even_ts;
using qtest::FakeProvider;

// Checks mean and count queries against data whose exact answer is known. A test fills a
// FakeProvider with encoded columns, runs the engine functions on it and compares the result with
// a hand-worked number or with written_mean, which scans the values kept in the fake blocks.
// Calling drop_stats takes away the per-block statistics, so a later query without a window has to
// open blocks. The fetch and open-block counters then show whether a block was touched and whether
// it was released again.
std::vector<double> constant(size_t n, double v) { return std::vector<double>(n, v); }

// Exact mean of what was written into column col over rows whose timestamp is in the window.
double written_mean(const FakeProvider& f, uint32_t blocks, uint32_t col, int64_t t0, int64_t t1,
                    uint64_t* rows) {
  // An end of the window given as 0 is open and the other ends are inclusive, as in the queries.
  // The row count goes out through rows, and a window without rows would divide 0 by 0 and return
  // NaN, so callers pass windows that hold rows.
  double sum = 0;
  *rows = 0;
  for (uint32_t b = 0; b < blocks; ++b) {
    const auto& blk = f.block(b);
    for (size_t i = 0; i < blk.ts.size(); ++i) {
      if ((t0 != 0 && blk.ts[i] < t0) || (t1 != 0 && blk.ts[i] > t1)) continue;
      sum += blk.cols[col].written[i];
      ++*rows;
    }
  }
  return sum / static_cast<double>(*rows);
}

// 1000 rows of 1.0 and 1000 rows of 3.0 give (1000 + 3000) / 2000 = 2.0, first from the provider's
// statistics and then from the blocks.
TEST(QueryMean, StatisticsAnswerWithoutReadingBlocks) {
  FakeProvider f({"v"}, 0.01);
  f.add_block(even_ts(1000, 10, 1000), {qtest::raw_column(constant(1000, 1.0))});
  f.add_block(even_ts(20000, 10, 1000), {qtest::raw_column(constant(1000, 3.0))});
  kelva_result_t r{};
  ASSERT_EQ(engine_query_mean(f.eng(), "v", 0, 0, &r), KELVA_OK);
  EXPECT_DOUBLE_EQ(r.value, 2.0);
  EXPECT_EQ(r.rows_scanned, 2000u);
  EXPECT_EQ(r.pct_data_read, 0.0);
  EXPECT_EQ(r.pct_algebraic, 100.0);
  // Statistics describe the values written: only rounding remains.
  EXPECT_LE(r.error_bound, 1e-11);
  EXPECT_EQ(f.fetches(0) + f.fetches(1), 0);

  // The same query must now open both blocks. It still counts as fully algebraic because each raw
  // payload carries a statistics header that covers the whole block, so no value is decoded.
  f.drop_stats();
  ASSERT_EQ(engine_query_mean(f.eng(), "v", 0, 0, &r), KELVA_OK);
  EXPECT_DOUBLE_EQ(r.value, 2.0);
  EXPECT_EQ(r.pct_data_read, 100.0);
  EXPECT_EQ(r.pct_algebraic, 100.0);
  // Blocks opened by the query must have been handed back by the time it returns.
  EXPECT_EQ(f.open_blocks(), 0);
}

TEST(QueryMean, SegmentsAndHeadersWithoutStatistics) {
  FakeProvider f({"lin", "cheb", "rle", "quant"}, 0.5);
  std::vector<double> steps;
  // 150 rows of 2.0 and 250 rows of 7.0 make two runs: (300 + 1750) / 400 = 5.125.
  for (int i = 0; i < 400; ++i) steps.push_back(i < 150 ? 2.0 : 7.0);
  std::vector<double> ramp;
  for (int i = 0; i < 400; ++i) ramp.push_back(0.25 * i);
  // A linear segment is slope, intercept and row count, with rows numbered from 0 inside the
  // segment. The first sums to 100 x 1 + 0.5 x 4950 = 2575 and the second to 300 x 60 - 44850 =
  // -26850, so the mean is -24275 / 400 = -60.6875.
  f.add_block(even_ts(100, 1, 400), {qtest::linear_column({{0.5, 1.0, 100}, {-1.0, 60.0, 300}}),
                                     qtest::cubic_column({{{1, 0, 1, 0}, 400}}),
                                     qtest::rle_column(steps), qtest::quant_column(ramp, 8)});
  f.drop_stats();
  const char* names[] = {"lin", "cheb", "rle", "quant"};
  // The index c picks both the name and the written column, so names must stay in the order of the
  // provider's columns. The first two are the fitted ones, which the bound check below relies on.
  for (uint32_t c = 0; c < 4; ++c) {
    kelva_result_t r{};
    ASSERT_EQ(engine_query_mean(f.eng(), names[c], 0, 0, &r), KELVA_OK) << names[c];
    uint64_t rows = 0;
    EXPECT_NEAR(r.value, written_mean(f, 1, c, 0, 0, &rows), 1e-12) << names[c];
    EXPECT_EQ(r.rows_scanned, 400u);
    EXPECT_EQ(r.pct_algebraic, 100.0);
    // Fitted segments keep the column's bound; runs and statistics headers are exact.
    if (c < 2) {
      EXPECT_NEAR(r.error_bound, 0.5, 1e-9) << names[c];
    } else {
      EXPECT_LE(r.error_bound, 1e-9) << names[c];
    }
  }
}

// One window crosses two blocks that are answered in different ways: half of a raw block, whose
// header cannot stand for part of its rows, and the whole of a segment block.
TEST(QueryMean, PartialRawBlockAndWholeSegmentBlock) {
  FakeProvider f({"v"}, 0.1);
  std::vector<double> raw;
  for (int i = 0; i < 1000; ++i) raw.push_back(std::sin(i * 0.01) * 5);
  f.add_block(even_ts(1000, 10, 1000), {qtest::raw_column(raw)});
  f.add_block(even_ts(20000, 10, 1000), {qtest::linear_column({{0.01, 3.0, 1000}})});
  // Rows 500 ... 999 of the raw block, all of the segment block.
  const int64_t t0 = 1000 + 10 * 500;
  const int64_t t1 = 20000 + 10 * 999;
  kelva_result_t r{};
  ASSERT_EQ(engine_query_mean(f.eng(), "v", t0, t1, &r), KELVA_OK);
  uint64_t rows = 0;
  EXPECT_NEAR(r.value, written_mean(f, 2, 0, t0, t1, &rows), 1e-12);
  EXPECT_EQ(r.rows_scanned, 1500u);
  // 1000 of the 1500 rows come from the segment in closed form; the 500 raw rows are decoded.
  EXPECT_NEAR(r.pct_algebraic, 66.67, 0.01);
  // With a window the share is rows taken over rows in the data set: 1500 / 2000.
  EXPECT_NEAR(r.pct_data_read, 75.0, 1e-12);
}

TEST(QueryMean, WindowsAndCounts) {
  FakeProvider f({"v"}, 0.1);
  std::vector<double> vals;
  for (int i = 0; i < 31; ++i) vals.push_back(i);
  f.add_block(even_ts(0, 10, 31), {qtest::raw_column(vals)});  // 0 ... 300
  struct Case {
    int64_t t0, t1;
    uint64_t count;
  };
  // Both ends are inclusive and 0 leaves an end open. 105 to 109 falls between two rows, 200 to
  // 100 is reversed, 301 starts after the last row, 15 to 45 takes the rows at 20, 30 and 40, and
  // -5 to 5 takes the row at timestamp 0.
  const Case cases[] = {
      {0, 0, 31},    {100, 0, 21},  {0, 100, 11}, {100, 100, 1}, {105, 109, 0},
      {200, 100, 0}, {301, 400, 0}, {15, 45, 3},  {-5, 5, 1},
  };
  for (const Case& c : cases) {
    // Starting from 99 shows that a count of 0 is really written.
    uint64_t count = 99;
    ASSERT_EQ(engine_query_count(f.eng(), c.t0, c.t1, &count), KELVA_OK);
    EXPECT_EQ(count, c.count) << c.t0 << ".." << c.t1;
    kelva_result_t r{};
    const kelva_status_t s = engine_query_mean(f.eng(), "v", c.t0, c.t1, &r);
    // An empty window is a valid count of 0, but a mean over no rows has no value, so the two
    // functions answer with different statuses.
    if (c.count == 0) {
      EXPECT_EQ(s, KELVA_ERR_NOTFOUND) << c.t0 << ".." << c.t1;
    } else {
      ASSERT_EQ(s, KELVA_OK);
      EXPECT_EQ(r.rows_scanned, c.count);
    }
  }
  EXPECT_EQ(f.open_blocks(), 0);
}

// Equal timestamps on both sides of a seek entry (rows 250 ... 270 share one) are all in a
// window that starts or ends at that timestamp.
TEST(QueryMean, RepeatedTimestampsAcrossSeekEntries) {
  std::vector<int64_t> ts;
  // Rows 0 to 249 hold 10 to 259, rows 250 to 270 all hold 1000, and rows 271 to 599 hold 1271 to
  // 1599.
  for (int64_t i = 0; i < 600; ++i) ts.push_back(i < 250 ? 10 + i : (i <= 270 ? 1000 : 1000 + i));
  FakeProvider f({"v"}, 0.1);
  f.add_block(ts, {qtest::raw_column(constant(600, 2.0))});
  struct Case {
    int64_t t0, t1;
    uint64_t count;
  };
  // Starting at 1000 skips 250 rows and leaves 350; ending at 1000 takes rows 0 to 270, which is
  // 271; the single timestamp 1000 has 21 rows. Stopping at 999 leaves out the whole group.
  const Case cases[] = {{1000, 0, 350}, {0, 1000, 271}, {1000, 1000, 21}, {5, 999, 250}};
  for (const Case& c : cases) {
    uint64_t count = 0;
    ASSERT_EQ(engine_query_count(f.eng(), c.t0, c.t1, &count), KELVA_OK);
    EXPECT_EQ(count, c.count) << c.t0 << ".." << c.t1;
    kelva_result_t r{};
    ASSERT_EQ(engine_query_mean(f.eng(), "v", c.t0, c.t1, &r), KELVA_OK);
    EXPECT_EQ(r.rows_scanned, c.count);
  }
}

TEST(QueryMean, ParametersAndNames) {
  FakeProvider f({"v"}, 0.1);
  kelva_result_t r{};
  uint64_t count = 5;
  // With no blocks the mean is not found, while the count succeeds and overwrites the 5 with 0.
  EXPECT_EQ(engine_query_mean(f.eng(), "v", 0, 0, &r), KELVA_ERR_NOTFOUND);  // no blocks
  EXPECT_EQ(engine_query_count(f.eng(), 0, 0, &count), KELVA_OK);
  EXPECT_EQ(count, 0u);
  f.add_block(even_ts(10, 1, 4), {qtest::raw_column({1, 2, 3, 4})});
  EXPECT_EQ(engine_query_mean(nullptr, "v", 0, 0, &r), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_mean(f.eng(), nullptr, 0, 0, &r), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_mean(f.eng(), "v", 0, 0, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_count(f.eng(), 0, 0, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_mean(f.eng(), "w", 0, 0, &r), KELVA_ERR_NOTFOUND);
}

// A block the answer needs that cannot be read fails the query; one outside the window is
// never touched.
TEST(QueryMean, UnreadableBlocksFailOnlyWhenNeeded) {
  FakeProvider f({"v"}, 0.1);
  f.add_block(even_ts(100, 1, 50), {qtest::raw_column(constant(50, 1.0))});
  f.add_block(even_ts(200, 1, 50), {qtest::raw_column(constant(50, 2.0))});
  // Block 0 covers timestamps 100 to 149 and block 1 covers 200 to 249, so the end of the window
  // decides whether the failing block is needed.
  f.fail_block(1, KELVA_ERR_CORRUPT);
  kelva_result_t r{};
  uint64_t count = 0;
  EXPECT_EQ(engine_query_mean(f.eng(), "v", 100, 149, &r), KELVA_OK);
  EXPECT_EQ(f.fetches(1), 0);
  // The window ends inside block 1, so its rows have to be read. The provider's status must come
  // through unchanged, with no partial mean from block 0.
  EXPECT_EQ(engine_query_mean(f.eng(), "v", 100, 210, &r), KELVA_ERR_CORRUPT);
  EXPECT_EQ(engine_query_count(f.eng(), 120, 210, &count), KELVA_ERR_CORRUPT);
  // While the statistics exist, a mean without a window does not open the block; dropping them
  // makes the read necessary.
  f.drop_stats();
  EXPECT_EQ(engine_query_mean(f.eng(), "v", 0, 0, &r), KELVA_ERR_CORRUPT);
  EXPECT_EQ(f.open_blocks(), 0);
}

TEST(QueryMean, MalformedBlocksAreFormatErrors) {
  struct Case {
    const char* what;
    Column col;
    size_t cut;  // payload bytes to keep (0: keep all)
  };
  std::vector<Case> cases;
  cases.push_back({"short block", qtest::raw_column(constant(10, 1.0)), 0});
  cases.push_back({"header", qtest::raw_column(constant(10, 1.0)), 40});
  cases.push_back({"segments", qtest::linear_column({{0, 1, 6}, {0, 2, 4}}), 18});
  cases.push_back({"runs", qtest::rle_column(constant(10, 1.0)), 8});
  for (Case& c : cases) {
    // Cutting the payload before add_block leaves a block that is well formed around a column that
    // is too short.
    if (c.cut != 0) c.col.payload.resize(c.cut);
    FakeProvider f({"v"}, 0.1);
    f.add_block(even_ts(100, 1, 10), {c.col});
    // This case cuts the finished block record instead of the column payload, so its cut is 0 and
    // the record is shortened after it was built.
    if (std::string(c.what) == "short block") f.record(0).resize(20);
    f.drop_stats();
    kelva_result_t r{};
    EXPECT_EQ(engine_query_mean(f.eng(), "v", 0, 0, &r), KELVA_ERR_FORMAT) << c.what;
    // The block spans 100 to 109, so this window takes part of it and the call above takes all of
    // it. The two can follow different paths to an answer, and each must report the damage.
    EXPECT_EQ(engine_query_mean(f.eng(), "v", 103, 105, &r), KELVA_ERR_FORMAT) << c.what;
    EXPECT_EQ(f.open_blocks(), 0);
  }
  FakeProvider f({"v"}, 0.1);
  f.add_block(even_ts(0, 100, 4), {qtest::raw_column(constant(4, 1.0))});
  f.record(0).resize(20);
  uint64_t count = 0;
  // The window cuts through a block with rows at 0, 100, 200 and 300, so the count needs its
  // timestamps and meets the shortened record.
  EXPECT_EQ(engine_query_count(f.eng(), 50, 150, &count), KELVA_ERR_FORMAT);
}

TEST(QueryMean, UnknownCodecContributesNothing) {
  FakeProvider f({"v"}, 0.1);
  Column odd = qtest::raw_column(constant(8, 1.0));
  // The payload stays that of a raw column; just the codec number changes. The block then gives no
  // rows, which ends as not found rather than as a format error.
  odd.codec = 5;
  f.add_block(even_ts(100, 1, 8), {odd});
  f.drop_stats();
  kelva_result_t r{};
  EXPECT_EQ(engine_query_mean(f.eng(), "v", 0, 0, &r), KELVA_ERR_NOTFOUND);
}

// With no bound of its own the column's segments keep the encoder's bound for each block
// (0.001 x the block's range), and the answer reports it.
TEST(QueryMean, DefaultBoundOfFittedSegments) {
  std::vector<double> noise;
  // The noise alternates in sign and stays within 0.09, below the default bound of about 0.0999
  // for this block.
  for (int i = 0; i < 1000; ++i) noise.push_back((i % 2 == 0 ? 1 : -1) * 0.09 * ((i % 7) / 6.0));
  for (bool stats : {true, false}) {
    FakeProvider f({"v"}, 0.0);
    f.add_block(even_ts(1000, 1, 1000), {qtest::linear_column({{0.1, 0.0, 1000}}, noise)});
    if (!stats) f.drop_stats();
    // Starting at row 333 takes part of the block, so the segment is summed over rows 333 to 999.
    const int64_t t0 = 1000 + 333;
    kelva_result_t r{};
    ASSERT_EQ(engine_query_mean(f.eng(), "v", t0, 0, &r), KELVA_OK);
    uint64_t rows = 0;
    const double exact = written_mean(f, 1, 0, t0, 0, &rows);
    // The line runs from 0 to 99.9, which gives 0.0999. The noise changes the range of the written
    // values slightly, to about 99.86, hence the slack on both sides.
    EXPECT_GE(r.error_bound, 0.0999 * 0.999);
    EXPECT_LE(r.error_bound, 0.101);
    // The answer comes from the fitted line and the exact mean from the noisy values, so this
    // checks that the reported bound really holds.
    EXPECT_LE(std::fabs(r.value - exact), r.error_bound);
  }
}

TEST(QueryMean, DecodedQuantisedValuesCarryTheirRounding) {
  FakeProvider f({"v"}, 0.0);
  std::vector<double> v;
  for (int i = 0; i < 600; ++i) v.push_back(std::fmod(i * 0.7317, 10.0));
  f.add_block(even_ts(1, 1, 600), {qtest::quant_column(v, 8)});
  kelva_result_t r{};
  // Timestamps start at 1, so 2 to 7 are rows 1 to 6. The header describes 600 rows and cannot
  // answer for six, so the values are decoded.
  ASSERT_EQ(engine_query_mean(f.eng(), "v", 2, 7, &r), KELVA_OK);
  uint64_t rows = 0;
  const double exact = written_mean(f, 1, 0, 2, 7, &rows);
  EXPECT_EQ(r.rows_scanned, 6u);
  // The column has no bound of its own, so this one has to account for the rounding of the stored
  // values.
  EXPECT_GT(r.error_bound, 0.0);
  EXPECT_LE(std::fabs(r.value - exact), r.error_bound);
  EXPECT_EQ(r.pct_algebraic, 0.0);
}

// Rows read in place must carry the decoders' exact bits, and a payload the decoders refuse
// for rows 0 ... last must be refused with the same status.
TEST(QueryMean, RowsReadInPlaceMatchTheDecoders) {
  constexpr uint32_t n = 600;
  std::vector<double> smooth, wide, huge, noisy;
  for (uint32_t i = 0; i < n; ++i) {
    smooth.push_back(20.0 + 0.01 * (i % 7));                      // one-byte decimal differences
    wide.push_back(std::round(std::sin(i * 0.3) * 3e4) / 100.0);  // two-byte differences
    huge.push_back(std::round(std::sin(i * 0.3) * 3e8) / 100.0);  // four-byte differences
    noisy.push_back(std::sin(i * 0.37) * 1e3 + i * 1e-3);
  }
  const std::vector<Column> columns = {
      qtest::raw_column(noisy),      qtest::quant_column(noisy, 8), qtest::quant_column(noisy, 16),
      qtest::decimal_column(smooth), qtest::decimal_column(wide),   qtest::decimal_column(huge)};
  // The ranges cover the first row alone, the whole block, the last row alone, an uneven stretch
  // in the middle and a pair of rows across 255 and 256.
  const struct {
    uint32_t first, last;
  } ranges[] = {{0, 0}, {0, n - 1}, {n - 1, n - 1}, {17, 300}, {255, 256}, {1, 1}, {599, 599}};
  for (const Column& c : columns) {
    SCOPED_TRACE(c.codec);
    double* decoded = nullptr;
    // The full decode is the reference for the ranges below. It allocates the array, which this
    // test must free.
    ASSERT_EQ(get_block_values(c.payload.data(), c.payload.size(), c.codec, n, &decoded), KELVA_OK);
    // The entry points into the payload of c and does not own it.
    fmt_column_entry entry{c.codec, c.payload.data(), c.payload.size(), nullptr, 0, 0};
    for (const auto& range : ranges) {
      std::vector<double> rows(range.last - range.first + 1, -1.0);
      ASSERT_EQ(query_read_rows(&entry, n, range.first, range.last, rows.data()), KELVA_OK);
      // Comparing bytes is stricter than comparing doubles, which would accept -0.0 for 0.0.
      EXPECT_EQ(std::memcmp(rows.data(), decoded + range.first, rows.size() * sizeof(double)), 0)
          << range.first << " ... " << range.last;
    }
    std::free(decoded);

    double out[n];
    // A range that ends before it starts, or whose last row is n when rows run to n - 1, is a
    // parameter error.
    EXPECT_EQ(query_read_rows(&entry, n, 5, 4, out), KELVA_ERR_PARAM);
    EXPECT_EQ(query_read_rows(&entry, n, 0, n, out), KELVA_ERR_PARAM);
    for (const uint64_t cut : {uint64_t{0}, uint64_t{47}, uint64_t{48}, uint64_t{70},
                               c.payload.size() / 2, c.payload.size() - 1}) {
      fmt_column_entry short_entry = entry;
      // Only the stated length shrinks; the bytes behind it remain, so the reader has to respect
      // payload_len.
      short_entry.payload_len = cut;
      for (const auto& range : ranges) {
        double* values = nullptr;
        // The decoder is asked for rows 0 to last, not for the whole block. A cut behind the rows
        // needed may therefore succeed, and reading in place must then succeed too.
        kelva_status_t expected =
            c.codec == KELVA_CODEC_RAW_STATS
                ? KELVA_ERR_FORMAT  // raw rows are read in place only from a whole payload
                : get_block_values(c.payload.data(), cut, c.codec, range.last + 1, &values);
        // Values starts as null, and freeing null does nothing, so a refused decode needs no
        // separate path.
        std::free(values);
        EXPECT_EQ(query_read_rows(&short_entry, n, range.first, range.last, out), expected)
            << "cut " << cut << " rows " << range.first << " ... " << range.last;
      }
    }
  }
}

}  // namespace
