/*
 * Runs point lookups and window scans against encoded blocks held in a FakeProvider, and compares
 * the answers with the values that went into them. A test adds blocks, queries through eng(), then
 * checks status, values, bounds and row counts; the failure tests damage a block or a payload
 * before querying. Output variables often start from odd marker values such as -9 or 99, which
 * show whether a call wrote to them. The count of open blocks should be back at 0 after queries,
 * failed ones included.
 */
#include "core/query/query_point.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/query/query_point_test_blocks.h"

namespace {

using qtest::Column;
using qtest::FakeProvider;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Multiplies the step by the index instead of adding it up, so rounding does not build up along
// the row: ramp(300, 0, 1/3) ends at 299/3, about 99.67.
std::vector<double> ramp(size_t n, double start, double step) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<double>(i);
  return v;
}

// Six columns, one per codec, over two blocks of 300 and 200 rows at 10 ns spacing.
class QueryPointCodecs : public ::testing::Test {
 protected:
  // Column numbers follow this name order, and add() must list its encoded columns in the same
  // order: the tests address the line column as 1 and the quantised one as 3.
  QueryPointCodecs() : f_({"raw", "line", "cubic", "quant", "dec", "rle"}, 0.0) {
    // Stamps run from 10 to 3000 here and from 5000 to 6990 in the next block, so the ranges do
    // not overlap and each timestamp names one row.
    add(0, 300);
    add(5000, 200);
    f_.set_col_epsilon(3, 0.05);
  }

  // Adds one block of n rows. t0 sets both the first timestamp and the phase of the raw sine, so
  // raw values differ between blocks while the other columns restart with the same formulas.
  void add(int64_t t0, size_t n) {
    std::vector<double> raw(n), quant(n), dec(n), rle(n);
    for (size_t i = 0; i < n; ++i) {
      raw[i] = std::sin(0.1 * static_cast<double>(i + t0)) * 7.0;
      quant[i] = 20.0 + 5.0 * std::cos(0.05 * static_cast<double>(i));
      // Two-decimal values from 0 to 9.99: row 30 gives 1110 % 1000 = 110, stored as 1.1.
      dec[i] = static_cast<double>((i * 37) % 1000) / 100.0;
      // Runs of 50 equal values, alternating 1.5 and -4.0: six runs in the block of 300 rows, four
      // in the one of 200.
      rle[i] = (i / 50) % 2 == 0 ? 1.5 : -4.0;
    }
    // The rest is taken as n - half, not as a second half, so the two segments cover n rows for
    // odd n too. Lengths are 16-bit, so n has to stay below 65536.
    const uint16_t half = static_cast<uint16_t>(n / 2);
    const uint16_t rest = static_cast<uint16_t>(n - half);
    // Written values sit within 0.004 of the lines; the footer range of about 2 * n gives
    // the encoder's own bound 0.001 * range.
    std::vector<double> noise(n);
    for (size_t i = 0; i < n; ++i) noise[i] = (i % 3 == 0 ? 0.004 : -0.003);
    f_.add_block(
        qtest::even_ts(t0 == 0 ? 10 : t0, 10, n),
        {qtest::raw_column(raw),
         qtest::linear_column({{1.0, 0.0, half}, {-1.0, 500.0, rest}}, noise),
         qtest::cubic_column({{{3.0, 1.0, 0.5, -0.25}, half}, {{-2.0, 0.0, 1.0, 0.0}, rest}}),
         qtest::quant_column(quant, 8), qtest::decimal_column(dec), qtest::rle_column(rle)});
  }

  // The test framework builds a new fixture for each test, so a test may change column bounds or
  // drop statistics without affecting the others.
  FakeProvider f_;
};

TEST_F(QueryPointCodecs, ValueAtEveryRowStaysWithinItsBound) {
  const uint32_t cols[] = {0, 1, 2, 3, 4, 5};
  for (uint32_t b = 0; b < 2; ++b) {
    const qtest::Block& blk = f_.block(b);
    // A stride of 7 shares no factor with the noise period of 3 or the run length of 50, so the
    // sampled rows meet both noise values and varying places within the runs.
    for (size_t r = 0; r < blk.ts.size(); r += 7) {
      double values[6];
      double bounds[6];
      ASSERT_EQ(engine_query_value_at(f_.eng(), cols, 6, blk.ts[r], values, bounds), KELVA_OK);
      for (uint32_t j = 0; j < 6; ++j) {
        // The comparison is with the value before encoding, not the fitted one. It also catches a
        // column wrongly taken as missing, since neither NaN nor a bound of -1 can satisfy it.
        EXPECT_LE(std::fabs(values[j] - blk.cols[j].written[r]), bounds[j])
            << "block " << b << " row " << r << " column " << j;
      }
      EXPECT_EQ(bounds[0], 0.0);
      EXPECT_EQ(values[0], blk.cols[0].written[r]);
      EXPECT_EQ(bounds[4], 0.0);  // decimal blocks decode bit for bit
      EXPECT_EQ(values[4], blk.cols[4].written[r]);
      EXPECT_EQ(bounds[5], 0.0);
      EXPECT_EQ(values[5], blk.cols[5].written[r]);
      EXPECT_EQ(bounds[3], 0.05);  // half a code step is below the column's bound
    }
  }
  // A successful lookup returns from inside its block loop, so closing the block rests on the
  // guard's destructor.
  EXPECT_EQ(f_.open_blocks(), 0);
}

TEST_F(QueryPointCodecs, SegmentBoundWithoutColumnBound) {
  // Block 0: lines from 0 to 149 and 500 down to 351, so the footer range is 500 - 0.003.
  const uint32_t col = 1;
  double value = 0;
  double bound = 0;
  // Timestamp 40 is row 3 of block 0. The lookup returns the fitted 1.0 * 3 + 0.0 = 3.0, without
  // the noise that was in the written value.
  ASSERT_EQ(engine_query_value_at(f_.eng(), &col, 1, 40, &value, &bound), KELVA_OK);
  const std::vector<double>& w = f_.block(0).cols[1].written;
  double lo = w[0], hi = w[0];
  for (double v : w) lo = std::fmin(lo, v), hi = std::fmax(hi, v);
  // With a range of about 500 this comes to about 0.5, far above the real noise of 0.004.
  EXPECT_DOUBLE_EQ(bound, 0.001 * (hi - lo));
  EXPECT_DOUBLE_EQ(value, 3.0);

  // With the column's own bound, that bound is reported.
  f_.set_col_epsilon(1, 0.01);
  // The column's 0.01 is reported although the range rule alone would give about 0.5.
  ASSERT_EQ(engine_query_value_at(f_.eng(), &col, 1, 40, &value, &bound), KELVA_OK);
  EXPECT_EQ(bound, 0.01);

  // Without footer statistics the bound comes from the fitted range and still covers it.
  f_.set_col_epsilon(1, 0.0);
  // The column bound has to be back at 0 first, or it could hide the bound derived from the range.
  // The accepted result then lies between about 0.5 and 1.0.
  f_.drop_stats();
  ASSERT_EQ(engine_query_value_at(f_.eng(), &col, 1, 40, &value, &bound), KELVA_OK);
  EXPECT_GE(bound, 0.001 * (hi - lo));
  EXPECT_LT(bound, 0.002 * (hi - lo));
}

// A line of slope 0 has a range of 0, and a thousandth of that would be a bound of 0; the reported
// bound stops at 1e-6 instead.
TEST(QueryPoint, FlatSegmentsReportTheSmallBound) {
  FakeProvider f({"flat"}, 0.0);
  f.add_block(qtest::even_ts(100, 1, 10), {qtest::linear_column({{0.0, 42.0, 10}})});
  const uint32_t col = 0;
  double value = 0, bound = 0;
  ASSERT_EQ(engine_query_value_at(f.eng(), &col, 1, 105, &value, &bound), KELVA_OK);
  EXPECT_EQ(value, 42.0);
  EXPECT_EQ(bound, 1e-6);
}

TEST(QueryPoint, QuantisedBoundCoversCodeStepBeyondColumnBound) {
  // The column's bound was met by the first block only; a wider block must report its step.
  FakeProvider f({"q"}, 0.0);
  f.set_col_epsilon(0, 1e-3);
  std::vector<double> v = ramp(300, 0.0, 1.0 / 3.0);
  f.add_block(qtest::even_ts(1, 1, v.size()), {qtest::quant_column(v, 8)});
  const uint32_t col = 0;
  double worst_gap = 0;
  for (size_t r = 0; r < v.size(); ++r) {
    double value = 0, bound = 0;
    // Timestamps start at 1 with a step of 1, so row r is found at r + 1.
    ASSERT_EQ(engine_query_value_at(f.eng(), &col, 1, static_cast<int64_t>(r + 1), &value, &bound),
              KELVA_OK);
    EXPECT_LE(std::fabs(value - v[r]), bound);
    EXPECT_GT(bound, 1e-3);
    worst_gap = std::fmax(worst_gap, std::fabs(value - v[r]));
  }
  // Keeps the test meaningful: at least one value really is further off than the column's 1e-3, so
  // reporting that bound would have been false.
  EXPECT_GT(worst_gap, 1e-3);
}

TEST(QueryPoint, ValueAtRowSelection) {
  FakeProvider f({"a"});
  f.add_block({10, 20, 30}, {qtest::raw_column({1, 2, 3})});
  f.add_block({30, 40}, {qtest::raw_column({4, 5})});
  f.add_block({50, 60}, {qtest::raw_column({6, 7})});
  const uint32_t col = 0;
  // Timestamp 25 lies inside block 0's range, so that block is opened, the first row from 25 on is
  // the one at 30, and the lookup moves on. 45 and 61 fall outside every block's range and are
  // ruled out by the index alone.
  struct Case {
    int64_t ts;
    kelva_status_t status;
    double value;
  } cases[] = {
      {10, KELVA_OK, 1},
      {20, KELVA_OK, 2},
      {30, KELVA_OK, 3},  // earlier block wins
      {40, KELVA_OK, 5},
      {60, KELVA_OK, 7},
      {0, KELVA_ERR_NOTFOUND, -9},  // 0 is a timestamp like any other: no row there
      {25, KELVA_ERR_NOTFOUND, -9},
      {45, KELVA_ERR_NOTFOUND, -9},
      {61, KELVA_ERR_NOTFOUND, -9},
      {-5, KELVA_ERR_NOTFOUND, -9},
  };
  for (const Case& c : cases) {
    double value = -9, bound = -9;
    // The -9 markers must survive a lookup that finds nothing, because outputs are written only
    // for a row that was found.
    EXPECT_EQ(engine_query_value_at(f.eng(), &col, 1, c.ts, &value, &bound), c.status) << c.ts;
    EXPECT_EQ(value, c.value) << c.ts;
    EXPECT_EQ(bound, c.status == KELVA_OK ? 0.0 : -9.0);
  }
  // The lookup stops at the first block holding the row.
  EXPECT_EQ(f.fetches(2), 1);  // only the lookups of 60
  EXPECT_EQ(f.open_blocks(), 0);
}

TEST(QueryPoint, ColumnListOrderRepeatsAndMissingColumn) {
  FakeProvider f({"a", "b", "c"});
  // The block holds only two column entries: the third is missing, not damaged.
  f.add_block({5, 6}, {qtest::raw_column({1, 2}), qtest::rle_column({7, 7})});
  // The two 1s are not neighbours, so the lookup's shortcut of copying the previous answer does
  // not apply and column 1 is read twice. Column 2 is a valid number for the data set, so it
  // passes the parameter check and is found missing only in the block.
  const uint32_t cols[] = {1, 0, 1, 2};
  double values[4], bounds[4];
  ASSERT_EQ(engine_query_value_at(f.eng(), cols, 4, 6, values, bounds), KELVA_OK);
  EXPECT_EQ(values[0], 7);
  EXPECT_EQ(values[1], 2);
  EXPECT_EQ(values[2], 7);
  EXPECT_TRUE(std::isnan(values[3]));
  EXPECT_EQ(bounds[3], -1.0);
  // The bounds output is optional.
  ASSERT_EQ(engine_query_value_at(f.eng(), cols, 2, 5, values, nullptr), KELVA_OK);
  EXPECT_EQ(values[0], 7);
  EXPECT_EQ(values[1], 1);
}

TEST(QueryPoint, ParameterChecks) {
  FakeProvider f({"a"});
  f.add_block({5}, {qtest::raw_column({1})});
  const uint32_t col = 0;
  // The data set has column 0 only, which makes 1 the first number out of range.
  const uint32_t bad = 1;
  double v[4];
  int64_t ts[4];
  uint32_t rows = 99;
  EXPECT_EQ(engine_query_value_at(nullptr, &col, 1, 5, v, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_value_at(f.eng(), nullptr, 1, 5, v, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_value_at(f.eng(), &col, 0, 5, v, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_value_at(f.eng(), &col, 1, 5, nullptr, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_value_at(f.eng(), &bad, 1, 5, v, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_scan(f.eng(), &col, 1, 0, 0, v, ts, 0, &rows), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_scan(f.eng(), &col, 0, 0, 0, v, ts, 4, &rows), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_scan(f.eng(), &bad, 1, 0, 0, v, ts, 4, &rows), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_scan(f.eng(), &col, 1, 0, 0, nullptr, ts, 4, &rows), KELVA_ERR_PARAM);
  // 2^16 rows of 2^16 cells: indexes would not fit 32 bits.
  std::vector<uint32_t> many(65536, 0);
  // 65536 * 65536 is 2^32, which would wrap to 0 in 32 bits, so the scan multiplies in 64. The
  // check must come before any write, as v has room for four cells only.
  EXPECT_EQ(engine_query_scan(f.eng(), many.data(), 65536, 0, 0, v, ts, 65536, &rows),
            KELVA_ERR_PARAM);
  // Rejected parameters leave the row count alone, whereas the scan of an empty data set below
  // passes the checks and sets it to 0.
  EXPECT_EQ(rows, 99u);

  FakeProvider empty({"a"});
  EXPECT_EQ(engine_query_value_at(empty.eng(), &col, 1, 5, v, nullptr), KELVA_ERR_NOTFOUND);
  EXPECT_EQ(engine_query_scan(empty.eng(), &col, 1, 0, 0, v, ts, 4, &rows), KELVA_ERR_NOTFOUND);
  EXPECT_EQ(rows, 0u);
}

// Blocks of 3 and 4 rows with a raw and a linear column.
class QueryPointScan : public ::testing::Test {
 protected:
  QueryPointScan() : f_({"raw", "line"}, 0.5) {
    // A segment is slope, start value and row count, with rows counted from the segment's own
    // start: this one gives 100, 101, 102, and the two in the next block give 200, then 300, 299,
    // 298.
    f_.add_block({10, 20, 30}, {qtest::raw_column({1, 2, 3}), qtest::linear_column({{1, 100, 3}})});
    f_.add_block({40, 50, 60, 70}, {qtest::raw_column({4, 5, 6, 7}),
                                    qtest::linear_column({{2, 200, 1}, {-1, 300, 3}})});
  }
  FakeProvider f_;
};

TEST_F(QueryPointScan, RowLimitAndRowMajorCells) {
  const uint32_t cols[] = {0, 1};
  double cells[10];
  int64_t ts[5];
  uint32_t rows = 0;
  // Block 0 supplies three rows, and block 1's four are cut to the two that still fit.
  ASSERT_EQ(engine_query_scan(f_.eng(), cols, 2, 0, 0, cells, ts, 5, &rows), KELVA_OK);
  EXPECT_EQ(rows, 5u);
  const double expect[10] = {1, 100, 2, 101, 3, 102, 4, 200, 5, 300};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(cells[i], expect[i]) << i;
  const int64_t expect_ts[5] = {10, 20, 30, 40, 50};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ts[i], expect_ts[i]);
  // The row limit was reached in block 1: nothing beyond it was read.
  EXPECT_EQ(f_.open_blocks(), 0);
}

TEST_F(QueryPointScan, WindowsRepeatedColumnsAndNoTimestamps) {
  // Both ends of a window are inclusive and 0 leaves an end open: 65 to 0 keeps only the row at
  // 70, the third of its segment, 300 - 2 = 298.
  struct Case {
    int64_t t_start, t_end;
    std::vector<double> raw;  // expected raw cells; the line column follows the same rows
    std::vector<double> line;
  } cases[] = {
      {25, 55, {3, 4, 5}, {102, 200, 300}},
      {0, 20, {1, 2}, {100, 101}},
      {65, 0, {7}, {298}},
      {30, 40, {3, 4}, {102, 200}},
  };
  for (const Case& c : cases) {
    const uint32_t cols[] = {1, 0, 1};
    double cells[30];
    uint32_t rows = 0;
    ASSERT_EQ(engine_query_scan(f_.eng(), cols, 3, c.t_start, c.t_end, cells, nullptr, 10, &rows),
              KELVA_OK);
    ASSERT_EQ(rows, c.raw.size());
    for (uint32_t r = 0; r < rows; ++r) {
      EXPECT_EQ(cells[3 * r], c.line[r]);
      EXPECT_EQ(cells[3 * r + 1], c.raw[r]);
      EXPECT_EQ(cells[3 * r + 2], c.line[r]);
    }
  }
  double cells[4];
  uint32_t rows = 7;
  const uint32_t col = 0;
  // The window falls in the gap between the blocks' times 30 and 40. The count must still be reset
  // from 7 to 0.
  EXPECT_EQ(engine_query_scan(f_.eng(), &col, 1, 31, 39, cells, nullptr, 4, &rows),
            KELVA_ERR_NOTFOUND);
  EXPECT_EQ(rows, 0u);
  // A window whose start lies after its end counts as empty, not as a parameter error.
  EXPECT_EQ(engine_query_scan(f_.eng(), &col, 1, 60, 20, cells, nullptr, 4, &rows),
            KELVA_ERR_NOTFOUND);
  EXPECT_EQ(f_.open_blocks(), 0);
}

TEST(QueryPoint, ScanMissingColumnGivesNaNCells) {
  FakeProvider f({"a", "b"});
  f.add_block({1, 2}, {qtest::raw_column({1, 2})});
  const uint32_t cols[] = {0, 1};
  // Cells start at -1 so that the NaNs at 1 and 3 prove to be written, one per row at a stride of
  // two columns.
  double cells[4] = {-1, -1, -1, -1};
  uint32_t rows = 0;
  ASSERT_EQ(engine_query_scan(f.eng(), cols, 2, 0, 0, cells, nullptr, 2, &rows), KELVA_OK);
  EXPECT_EQ(cells[0], 1);
  EXPECT_TRUE(std::isnan(cells[1]));
  EXPECT_EQ(cells[2], 2);
  EXPECT_TRUE(std::isnan(cells[3]));
}

// A block the query needs that cannot be read fails it; damage elsewhere does not.
TEST(QueryPointFailures, UnreadableBlocksFailOnlyWhenNeeded) {
  const uint32_t col = 0;
  for (kelva_status_t damage : {KELVA_ERR_CORRUPT, KELVA_ERR_IO, KELVA_ERR_MEMORY}) {
    FakeProvider f({"a"});
    f.add_block({10, 20}, {qtest::raw_column({1, 2})});
    f.add_block({30, 40}, {qtest::raw_column({3, 4})});
    f.add_block({50, 60}, {qtest::raw_column({5, 6})});
    f.fail_block(1, damage);
    double v[8];
    double bound = 0;
    uint32_t rows = 9;
    EXPECT_EQ(engine_query_value_at(f.eng(), &col, 1, 30, v, &bound), damage);
    // No row has timestamp 35, but it lies in block 1's range of 30 to 40. Only reading the block
    // could show that, so its failure is reported rather than "not found".
    EXPECT_EQ(engine_query_value_at(f.eng(), &col, 1, 35, v, &bound), damage);
    // The index places 60 in block 2 alone, so the damaged block is never opened.
    EXPECT_EQ(engine_query_value_at(f.eng(), &col, 1, 60, v, &bound), KELVA_OK);
    EXPECT_EQ(v[0], 6);
    EXPECT_EQ(engine_query_scan(f.eng(), &col, 1, 0, 0, v, nullptr, 8, &rows), damage);
    EXPECT_EQ(rows, 2u);  // rows of block 0 went out before block 1 failed
    // The window starts after block 1's last timestamp, 40, leaving the rows at 50 and 60.
    EXPECT_EQ(engine_query_scan(f.eng(), &col, 1, 45, 0, v, nullptr, 8, &rows), KELVA_OK);
    EXPECT_EQ(rows, 2u);
    EXPECT_EQ(f.open_blocks(), 0);
  }
}

TEST(QueryPointFailures, MalformedPayloadsAreErrorsNotValues) {
  const uint32_t col = 0;
  struct Case {
    const char* what;
    Column column;
  };
  Column short_raw = qtest::raw_column({1, 2, 3});
  // One byte less, so the last of the three doubles is incomplete.
  short_raw.payload.resize(short_raw.payload.size() - 1);
  Column short_lines = qtest::linear_column({{1, 0, 2}});  // covers 2 of 3 rows
  Column long_lines = qtest::linear_column({{1, 0, 4}});   // covers 4 of 3 rows
  Column tiny_lines = qtest::linear_column({{1, 0, 3}});
  tiny_lines.payload.resize(10);
  Column bad_rle = qtest::rle_column({1, 1, 2});
  bad_rle.payload[0] = 200;                      // dictionary size out of range
  Column short_rle = qtest::rle_column({1, 1});  // runs cover 2 of 3 rows
  Case cases[] = {{"short raw", short_raw},
                  {"segments short of the block", short_lines},
                  {"segments past the block", long_lines},
                  {"payload below one segment", tiny_lines},
                  {"bad run-length dictionary", bad_rle},
                  {"runs short of the block", short_rle}};
  for (Case& c : cases) {
    FakeProvider f({"a"});
    f.add_block({1, 2, 3}, {c.column});
    double v[3] = {-1, -1, -1};
    double bound = -2;
    uint32_t rows = 0;
    EXPECT_NE(engine_query_value_at(f.eng(), &col, 1, 2, v, &bound), KELVA_OK) << c.what;
    // Lookup answers reach the caller only after every column has been read, so the markers stay.
    // The scan fills the caller's cells directly, which is why only its status is checked below.
    EXPECT_EQ(v[0], -1) << c.what;
    EXPECT_EQ(bound, -2) << c.what;
    EXPECT_NE(engine_query_scan(f.eng(), &col, 1, 0, 0, v, nullptr, 3, &rows), KELVA_OK) << c.what;
    EXPECT_EQ(f.open_blocks(), 0);
  }
  // An entry whose length runs past the block is damage, not a missing column.
  FakeProvider f({"a"});
  f.add_block({1, 2, 3}, {qtest::raw_column({1, 2, 3})});
  std::vector<uint8_t>& rec = f.record(0);
  // The first column entry follows a fixed head of 28 bytes and a part whose length is stored at
  // byte 24.
  const uint64_t head = 28 + kelva::load_u32_le(rec.data() + 24);
  // Overwrites the entry's length, which sits one byte into it, with 1048576, far more than the
  // block holds.
  kelva::store_u32_le(rec.data() + head + 1, 1u << 20);
  double v[3];
  double bound = 0;
  uint32_t rows = 0;
  EXPECT_EQ(engine_query_value_at(f.eng(), &col, 1, 2, v, &bound), KELVA_ERR_FORMAT);
  EXPECT_EQ(engine_query_scan(f.eng(), &col, 1, 0, 0, v, nullptr, 3, &rows), KELVA_ERR_FORMAT);
  // A block too short for its fixed head.
  rec.resize(20);
  EXPECT_EQ(engine_query_value_at(f.eng(), &col, 1, 2, v, &bound), KELVA_ERR_FORMAT);
  EXPECT_EQ(f.open_blocks(), 0);
}

}  // namespace
