/*
 * Checks the downsampling query against grids small enough to work out by hand and against
 * whole-block decodes. The first tests build in-memory blocks, run the query and compare
 * timestamps, values, status codes and the counts of fetched and still open blocks. Builders of
 * raw payload bytes and a table of codec cases then feed tests of the row cursor, the reader the
 * query takes its values from. Those compare the cursor with reference_values, bit for bit and
 * also in which payloads it refuses. The last test joins both halves: random grids over 24 blocks,
 * with each expected value recomputed independently by interpolation over the decoded block.
 */
#include "core/query/query_downsample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/common.h"
#include "core/query/block_access.h"
#include "core/query/query_point.h"
#include "core/query/query_point_test_blocks.h"
#include "core/query/row_cursor.h"

namespace {

using qtest::FakeProvider;

// With start 0 each value equals its row number, so a sampled value shows directly which row the
// query picked.
std::vector<double> ramp(size_t n, double start) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + static_cast<double>(i);
  return v;
}

// Rows 0 ... 9 at 1000, 1100, ... 1900 with values 0 ... 9.
class QueryDownsample : public ::testing::Test {
 protected:
  QueryDownsample() : f_({"v"}) {
    f_.add_block(qtest::even_ts(1000, 100, 10), {qtest::raw_column(ramp(10, 0))});
  }
  FakeProvider f_;
};

// Each case gives the window, the grid it must produce and the values at its points. For 1000 ...
// 2000 with three points the step is 500: 1500 maps to row trunc(500 / 900 * 9 + 0.5) = 5, and
// 2000 lies past the block's last timestamp, 1900, so it stays NaN.
TEST_F(QueryDownsample, GridAndRowsOfPoints) {
  struct Case {
    int64_t t_start, t_end;
    std::vector<int64_t> ts;
    std::vector<double> values;  // NaN: no block covers the point
  } cases[] = {
      {1000, 2000, {1000, 1500, 2000}, {0, 5, NAN}},
      {0, 0, {1000, 1300, 1600, 1900}, {0, 3, 6, 9}},
      {1450, 0, {1450, 1900}, {5, 9}},  // row trunc(450 / 900 * 9 + 0.5) = 5
      {0, 1000, {1000, 1000}, {0, 0}},
      {1000, 1000, {1000}, {0}},  // one point at start
      {1200, 1200, {1200, 1200, 1200}, {2, 2, 2}},
      {1901, 2200, {1901, 2200}, {NAN, NAN}},
      {1900, 1000, {1900, 1450, 1000}, {NAN, NAN, NAN}},  // inverted window
  };
  for (const Case& c : cases) {
    const uint32_t n = static_cast<uint32_t>(c.ts.size());
    // No case expects -1, so an entry the query failed to write shows up as a mismatch.
    std::vector<double> values(n, -1);
    std::vector<int64_t> ts(n, -1);
    ASSERT_EQ(
        engine_query_downsample(f_.eng(), "v", c.t_start, c.t_end, n, values.data(), ts.data()),
        KELVA_OK);
    // The second run passes no timestamp array, which must not change the values.
    std::vector<double> without_ts(n, -1);
    ASSERT_EQ(
        engine_query_downsample(f_.eng(), "v", c.t_start, c.t_end, n, without_ts.data(), nullptr),
        KELVA_OK);
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(ts[i], c.ts[i]) << c.t_start << " " << c.t_end << " point " << i;
      if (std::isnan(c.values[i])) {
        EXPECT_TRUE(std::isnan(values[i])) << c.t_start << " " << c.t_end << " point " << i;
        // isnan accepts either sign, so the sign bit is checked apart: the fill value is the
        // positive quiet NaN.
        EXPECT_EQ(std::signbit(values[i]), false);
      } else {
        EXPECT_EQ(values[i], c.values[i]) << c.t_start << " " << c.t_end << " point " << i;
      }
      EXPECT_EQ(std::isnan(without_ts[i]), std::isnan(values[i]));
      if (!std::isnan(values[i])) {
        EXPECT_EQ(without_ts[i], values[i]);
      }
    }
  }
  // Counts blocks opened and not yet closed, so a path that leaves the loop without closing its
  // block is caught here.
  EXPECT_EQ(f_.open_blocks(), 0);
}

// Blocks are visited in index order and each writes its own points, so where spans overlap the
// later block's value stays. This also covers points in a gap and the change from one segment to
// the next inside a block.
TEST(QueryDownsampleCodecs, SegmentsGapsAndLaterBlocks) {
  FakeProvider f({"v"});
  // Linear rows 0 ... 9 at 100 ... 190 (values 10 + 2i, then 50 - i from row 5).
  f.add_block(qtest::even_ts(100, 10, 10), {qtest::linear_column({{2, 10, 5}, {-1, 50, 5}})});
  // A gap, then a cubic block at 300 ... 390.
  f.add_block(qtest::even_ts(300, 10, 10), {qtest::cubic_column({{{1.0, 2.0, 0.0, 0.0}, 10}})});
  // A one-row block inside the cubic block's span, read later, wins at its timestamp.
  f.add_block({350}, {qtest::rle_column({-7.0})});
  const int64_t ts[] = {100, 140, 150, 190, 250, 300, 350, 390};
  // Row 4 of the linear block is 10 + 2 * 4 = 18 and row 9 is 50 - 4 = 46, counting from the
  // second segment's start. The cubic block runs from 1 - 2 = -1 to 1 + 2 = 3. 250 lies in the
  // gap, and 350 takes -7 from the one-row block.
  const double expect[] = {10, 18, 50, 46, NAN, -1.0, -7.0, 3.0};
  // Grid 100 ... 390 in steps of 10 reaches every timestamp above.
  std::vector<double> values(30);
  std::vector<int64_t> out_ts(30);
  ASSERT_EQ(engine_query_downsample(f.eng(), "v", 0, 0, 30, values.data(), out_ts.data()),
            KELVA_OK);
  for (size_t k = 0; k < 8; ++k) {
    // Turns a timestamp into its point number on the grid of step 10: 140 is point 4 and 390 is
    // point 29.
    const size_t i = static_cast<size_t>((ts[k] - 100) / 10);
    ASSERT_EQ(out_ts[i], ts[k]);
    if (std::isnan(expect[k])) {
      EXPECT_TRUE(std::isnan(values[i])) << ts[k];
    } else {
      EXPECT_NEAR(values[i], expect[k], 1e-12) << ts[k];
    }
  }
}

// A block's index entry stays readable when its contents do not, so the query can tell whether a
// point falls in the block before it fetches it. The fetch counter proves the skip, which the
// status alone would not.
TEST(QueryDownsampleCodecs, UnreadableBlocksFailOnlyWhenAPointNeedsThem) {
  FakeProvider f({"v"});
  f.add_block(qtest::even_ts(100, 10, 10), {qtest::raw_column(ramp(10, 0))});
  f.add_block(qtest::even_ts(200, 1, 5), {qtest::raw_column(ramp(5, 0))});  // 200 ... 204
  f.add_block(qtest::even_ts(300, 10, 10), {qtest::raw_column(ramp(10, 0))});
  f.fail_block(1, KELVA_ERR_CORRUPT);
  std::vector<double> values(21);
  // Points every 10 from 100: 200 falls in the damaged block.
  EXPECT_EQ(engine_query_downsample(f.eng(), "v", 100, 300, 21, values.data(), nullptr),
            KELVA_ERR_CORRUPT);
  // Points every 20 from 110: none falls in 200 ... 204, which is then never fetched.
  const int before = f.fetches(1);
  EXPECT_EQ(engine_query_downsample(f.eng(), "v", 110, 390, 15, values.data(), nullptr), KELVA_OK);
  EXPECT_EQ(f.fetches(1), before);
  // Point 0 is at 110, row 1 of the first block; point 14 is at 390, row 9 of the last. Sampling
  // therefore goes on correctly past the skipped block.
  EXPECT_EQ(values[0], 1.0);
  EXPECT_EQ(values[14], 9.0);
  // Outside the window the damage is not touched either.
  EXPECT_EQ(engine_query_downsample(f.eng(), "v", 300, 0, 4, values.data(), nullptr), KELVA_OK);
  EXPECT_EQ(f.fetches(1), before);

  // These blocks can be fetched but their column does not fit the row count, so the failure comes
  // from opening the cursor and not from the provider.
  FakeProvider g({"v"});
  qtest::Column lines = qtest::linear_column({{1, 0, 3}});  // covers 3 of 4 rows
  g.add_block({1, 2, 3, 4}, {lines});
  EXPECT_EQ(engine_query_downsample(g.eng(), "v", 0, 0, 4, values.data(), nullptr),
            KELVA_ERR_FORMAT);
  qtest::Column raw = qtest::raw_column({1, 2, 3, 4});
  raw.payload.resize(60);
  FakeProvider h({"v"});
  h.add_block({1, 2, 3, 4}, {raw});
  EXPECT_EQ(engine_query_downsample(h.eng(), "v", 0, 0, 4, values.data(), nullptr),
            KELVA_ERR_FORMAT);
  // Failed queries must close their block too, so the count is taken over all three providers.
  EXPECT_EQ(f.open_blocks() + g.open_blocks() + h.open_blocks(), 0);
}

// Parameters, the column name and the grid's ends are all settled before the outputs are filled,
// so the -1 values must survive each of these failures.
TEST(QueryDownsampleCodecs, ParameterAndLookupFailures) {
  FakeProvider f({"v"});
  f.add_block({10, 20}, {qtest::raw_column({1, 2})});
  double values[2] = {-1, -1};
  EXPECT_EQ(engine_query_downsample(f.eng(), "v", 0, 0, 0, values, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_downsample(nullptr, "v", 0, 0, 2, values, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_downsample(f.eng(), nullptr, 0, 0, 2, values, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_downsample(f.eng(), "v", 0, 0, 2, nullptr, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_downsample(f.eng(), "w", 0, 0, 2, values, nullptr), KELVA_ERR_NOTFOUND);
  EXPECT_EQ(values[0], -1);
  FakeProvider empty({"v"});
  EXPECT_EQ(engine_query_downsample(empty.eng(), "v", 0, 0, 2, values, nullptr),
            KELVA_ERR_NOTFOUND);
  EXPECT_EQ(values[0], -1);
  // With both bounds given an empty data set still has a grid, all NaN.
  ASSERT_EQ(engine_query_downsample(empty.eng(), "v", 5, 6, 2, values, nullptr), KELVA_OK);
  EXPECT_TRUE(std::isnan(values[0]) && std::isnan(values[1]));
}

// The span INT64_MAX - (INT64_MIN + 1) = 2^64 - 2 does not fit a signed integer and rounds to 2^64
// as a double. The grid must still end exactly on the last timestamp, which works because an
// offset that reaches the rounded span is replaced by the exact one.
TEST(QueryDownsampleCodecs, ExtremeTimestampsStayOnTheGrid) {
  FakeProvider f({"v"});
  const int64_t lo = INT64_MIN + 1;
  const int64_t hi = INT64_MAX;
  f.add_block({lo, -1, hi}, {qtest::raw_column({1, 2, 3})});
  std::vector<double> values(7);
  std::vector<int64_t> ts(7);
  ASSERT_EQ(engine_query_downsample(f.eng(), "v", 0, 0, 7, values.data(), ts.data()), KELVA_OK);
  EXPECT_EQ(ts[0], lo);
  EXPECT_EQ(ts[6], hi);
  for (int i = 1; i < 7; ++i) EXPECT_GT(ts[i], ts[i - 1]);
  EXPECT_EQ(values[0], 1);
  EXPECT_EQ(values[6], 3);
}

}  // namespace

namespace {

// Comparing bits tells 0 from -0 and lets equal NaNs match, neither of which == on doubles does.
uint64_t bits_of(double v) { return kelva::f64_bits(v); }

qtest::Column decimal_payload(uint8_t width, uint32_t rows, uint32_t seed) {
  // Any difference bytes decode, wrapping: stored payloads need not come from the encoder.
  qtest::Column c;
  c.codec = KELVA_CODEC_DECIMAL;
  c.payload.resize(decimal_payload_size(rows, width));
  // A fixed seed gives the same bytes on every run, so a failing case can be repeated.
  std::mt19937 rng(seed);
  for (uint8_t& b : c.payload) b = static_cast<uint8_t>(rng());
  // The random fill covers the whole payload, header included, so the fields that must hold set
  // values are written after it.
  c.payload[RAW_STATS_HDR_SIZE] = static_cast<uint8_t>(seed % 8);
  c.payload[RAW_STATS_HDR_SIZE + 1] = width;
  // Every third seed starts five below INT64_MAX, so that adding differences soon passes the end
  // of the range.
  if (seed % 3 == 0) kelva::store_i64_le(c.payload.data() + RAW_STATS_HDR_SIZE + 2, INT64_MAX - 5);
  return c;
}

// Dictionary {1.5, -2, NaN bits}, runs given as (index, length) pairs.
qtest::Column rle_payload(const std::vector<std::pair<uint32_t, uint32_t>>& runs) {
  qtest::Column c;
  c.codec = KELVA_CODEC_RLE;
  // One count byte, three 8-byte values and a 4-byte run count make 29 bytes. Each run then needs
  // at most 10, since a 32-bit number takes up to 5 bytes as a varint. The payload is cut to the
  // bytes really used at the end.
  c.payload.resize(1 + 24 + 4 + 10 * runs.size());
  c.payload[0] = 3;
  kelva::store_f64_le(c.payload.data() + 1, 1.5);
  kelva::store_f64_le(c.payload.data() + 9, -2.0);
  // A NaN with the quiet bit clear and other low bits set, so a reader that replaces it with an
  // ordinary NaN fails the bit comparison.
  kelva::store_u64_le(c.payload.data() + 17, 0x7FF0000000000123ULL);
  kelva::store_u32_le(c.payload.data() + 25, static_cast<uint32_t>(runs.size()));
  size_t pos = 29;
  for (const auto& run : runs) {
    pos += kelva::varint_put_u64(c.payload.data() + pos, run.first);
    pos += kelva::varint_put_u64(c.payload.data() + pos, run.second);
  }
  c.payload.resize(pos);
  return c;
}

struct CursorCase {
  std::string name;
  qtest::Column column;
  uint32_t rows;
};

std::vector<CursorCase> cursor_cases() {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<CursorCase> cases;
  // Sizes just below, at and just above 16 and 256 exercise block-walk boundaries, next to one-row
  // and larger blocks.
  for (uint32_t rows : {1u, 2u, 15u, 16u, 17u, 255u, 256u, 257u, 1000u, 4096u}) {
    std::vector<double> noise(rows);
    std::vector<double> cents(rows);
    std::vector<double> steps(rows);
    double c = 100.0;
    for (uint32_t i = 0; i < rows; ++i) {
      noise[i] = 1e3 * gauss(rng);
      c += std::round(gauss(rng) * 300) / 100;
      // c is a running sum of hundredths and gathers rounding error; rounding again gives the
      // nearest double to a two-decimal value.
      cents[i] = std::round(c * 100) / 100;
      // Runs of 40 equal rows that cycle through 0 ... 4, so a value comes back in a later run
      // after 200 rows.
      steps[i] = static_cast<double>((i / 40) % 5);
    }
    const std::string n = std::to_string(rows);
    cases.push_back({"raw " + n, qtest::raw_column(noise), rows});
    cases.push_back({"quant8 " + n, qtest::quant_column(noise, 8), rows});
    cases.push_back({"quant16 " + n, qtest::quant_column(noise, 16), rows});
    cases.push_back({"decimal " + n, qtest::decimal_column(cents), rows});
    cases.push_back({"rle " + n, qtest::rle_column(steps), rows});
    for (uint8_t w : {1, 2, 4}) {
      cases.push_back({"decimal bytes w" + std::to_string(w) + " " + n,
                       decimal_payload(w, rows, rows * 10 + w), rows});
    }
  }
  // Empty runs, a last run past the block's rows, and runs beyond them.
  cases.push_back(
      {"rle empty runs", rle_payload({{0, 0}, {1, 3}, {2, 0}, {2, 2}, {0, 9}, {1, 4}}), 10});
  // The row count must equal the sum of the segment lengths, 5 + 300 + 1 = 306, and 40 + 1 = 41
  // for the cubic case. Both end in a one-row segment.
  cases.push_back({"linear", qtest::linear_column({{2, 10, 5}, {-1, 50, 300}, {0.5, 1, 1}}), 306});
  cases.push_back({"cubic", qtest::cubic_column({{{1, 2, -3, 0.5}, 40}, {{0, 1, 0, 0}, 1}}), 41});
  return cases;
}

// The entry points into the column's payload and owns nothing, so the column must outlive it and
// its payload must not be resized while the entry is in use.
fmt_column_entry entry_of(const qtest::Column& c) {
  fmt_column_entry e{};
  e.codec = c.codec;
  e.payload = c.payload.data();
  e.payload_len = c.payload.size();
  return e;
}

// The values a whole-block decode gives (or the fitted values of segment codecs).
kelva_status_t reference_values(const fmt_column_entry& e, uint32_t rows,
                                std::vector<double>* out) {
  out->assign(rows, 0.0);
  if (e.codec == KELVA_CODEC_PLA_LINEAR || e.codec == KELVA_CODEC_PLA_CHEB3) {
    pla_segments run;
    KELVA_TRY(engine_segments_open(&e, rows, &run));
    uint32_t row = 0;
    for (uint32_t s = 0; s < run.count; ++s) {
      // Rows run on across segments while k restarts at 0 in each: with lengths 5, 300 and 1, k =
      // 0 of the second segment is row 5.
      for (uint32_t k = 0; k < pla_segment_length(&run, s); ++k) {
        (*out)[row++] = pla_segment_value(&run, s, k);
      }
    }
    return KELVA_OK;
  }
  double* values = nullptr;
  // On success the decoded array belongs to this function, which copies it out and releases it
  // with free.
  KELVA_TRY(get_block_values(e.payload, e.payload_len, e.codec, rows, &values));
  std::copy(values, values + rows, out->begin());
  std::free(values);
  return KELVA_OK;
}

// The ascending pass is the order the query uses; the random pass then reuses the same cursor, so
// state left by earlier reads must not affect later ones.
TEST(QueryDownsampleCursor, ReadsTheBitsOfAWholeBlockDecodeInAnyRowOrder) {
  std::mt19937 rng(3);
  for (const CursorCase& c : cursor_cases()) {
    const fmt_column_entry e = entry_of(c.column);
    std::vector<double> expect;
    ASSERT_EQ(reference_values(e, c.rows, &expect), KELVA_OK) << c.name;
    engine_row_cursor cursor;
    ASSERT_EQ(engine_row_cursor_open(&e, c.rows, &cursor), KELVA_OK) << c.name;
    for (uint32_t r = 0; r < c.rows; ++r) {
      ASSERT_EQ(bits_of(engine_row_cursor_value(&cursor, r)), bits_of(expect[r]))
          << c.name << " row " << r;
    }
    // Strides and jumps back restart the walk.
    for (int k = 0; k < 200; ++k) {
      const uint32_t r = static_cast<uint32_t>(rng() % c.rows);
      ASSERT_EQ(bits_of(engine_row_cursor_value(&cursor, r)), bits_of(expect[r]))
          << c.name << " row " << r;
    }
    // The row just past the end reads as NaN instead of failing.
    EXPECT_TRUE(std::isnan(engine_row_cursor_value(&cursor, c.rows))) << c.name;
  }
}

// The whole-block decode sets the expected status for each damaged payload, so the cursor may be
// neither stricter nor more lenient. Damage is every shorter length first, then 300 single-bit
// flips per case.
TEST(QueryDownsampleCursor, RefusesExactlyWhatTheBlockDecodeRefuses) {
  std::mt19937 rng(5);
  for (const CursorCase& c : cursor_cases()) {
    if (c.rows > 300) continue;  // the short blocks cover every framing case
    qtest::Column damaged = c.column;
    for (size_t len = 0; len <= c.column.payload.size(); ++len) {
      damaged.payload.assign(c.column.payload.begin(), c.column.payload.begin() + len);
      damaged.payload.push_back(0);  // keeps data() valid for length 0
      fmt_column_entry e = entry_of(damaged);
      // entry_of counted the padding byte as well, so the length is set back to the one under
      // test.
      e.payload_len = len;
      std::vector<double> expect;
      const kelva_status_t want = reference_values(e, c.rows, &expect);
      engine_row_cursor cursor;
      ASSERT_EQ(engine_row_cursor_open(&e, c.rows, &cursor), want) << c.name << " length " << len;
    }
    for (int k = 0; k < 300; ++k) {
      damaged.payload = c.column.payload;
      damaged.payload[rng() % damaged.payload.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      const fmt_column_entry e = entry_of(damaged);
      std::vector<double> expect;
      const kelva_status_t want = reference_values(e, c.rows, &expect);
      engine_row_cursor cursor;
      ASSERT_EQ(engine_row_cursor_open(&e, c.rows, &cursor), want) << c.name;
      if (want != KELVA_OK) continue;
      // The stride grows with the row, 0, 1, ... 8, 10, 12, 14, 16, 19, which reads early rows
      // densely and later ones sparsely to keep 300 rounds cheap.
      for (uint32_t r = 0; r < c.rows; r += 1 + r / 8) {
        ASSERT_EQ(bits_of(engine_row_cursor_value(&cursor, r)), bits_of(expect[r])) << c.name;
      }
    }
  }
  // More rows than the runs cover, an unknown codec, and no rows at all.
  const qtest::Column short_runs = rle_payload({{0, 3}, {1, 2}});
  const fmt_column_entry e = entry_of(short_runs);
  engine_row_cursor cursor;
  // The runs cover 3 + 2 = 5 rows, so 5 rows open and 6 do not.
  EXPECT_EQ(engine_row_cursor_open(&e, 6, &cursor), KELVA_ERR_FORMAT);
  EXPECT_EQ(engine_row_cursor_open(&e, 5, &cursor), KELVA_OK);
  EXPECT_EQ(engine_row_cursor_open(&e, 0, &cursor), KELVA_ERR_FORMAT);
  fmt_column_entry unknown = e;
  unknown.codec = 2;
  EXPECT_EQ(engine_row_cursor_open(&unknown, 5, &cursor), KELVA_ERR_FORMAT);
}

// Points of a many-block data set, against each block decoded whole and the point's row
// taken by interpolation over the block's span.
TEST(QueryDownsampleCodecs, PointsMatchWholeBlockDecodesOnRandomGrids) {
  FakeProvider f({"v"});
  std::vector<std::vector<double>> decoded;
  std::vector<std::vector<int64_t>> stamps;
  std::mt19937_64 rng(11);
  int64_t t = 1000;
  for (int b = 0; b < 24; ++b) {
    const uint32_t rows = 1 + static_cast<uint32_t>(rng() % 600);
    std::vector<int64_t> ts(rows);
    // t grows before it is stored, so stamps strictly ascend in uneven steps of 1 to 9. A point's
    // interpolated row can thus differ from the row whose stamp is nearest, and the expected
    // values follow the interpolation.
    for (uint32_t i = 0; i < rows; ++i) ts[i] = (t += 1 + static_cast<int64_t>(rng() % 9));
    t += static_cast<int64_t>(rng() % 3000);  // gaps between blocks
    std::vector<double> v(rows);
    for (uint32_t i = 0; i < rows; ++i) v[i] = std::round(std::sin(i * 0.01 + b) * 1e4) / 100;
    qtest::Column col;
    switch (b % 4) {
      case 0:
        col = qtest::decimal_column(v);
        break;
      case 1:
        col = qtest::quant_column(v, b % 8 == 1 ? 8 : 16);
        break;
      case 2:
        // The blocks that come here have b % 3 of 2, 0 and 1 in turn, which gives widths 4, 1 and
        // 2.
        col = decimal_payload(static_cast<uint8_t>(1 << (b % 3)), rows, b);
        break;
      default:
        col = qtest::rle_column(std::vector<double>(rows, b));
        break;
    }
    std::vector<double> ref;
    ASSERT_EQ(reference_values(entry_of(col), rows, &ref), KELVA_OK);
    decoded.push_back(ref);
    stamps.push_back(ts);
    f.add_block(ts, {col});
  }
  const int64_t first = stamps.front().front();
  const int64_t last = stamps.back().back();
  for (int k = 0; k < 60; ++k) {
    // Grid 0 has a single point; after it, odd grids have up to 50 points, fewer than many blocks
    // have rows, and even ones up to 5000.
    const uint32_t points = k == 0 ? 1 : 1 + static_cast<uint32_t>(rng() % (k % 2 ? 50 : 5000));
    // Every fifth grid leaves its start open and every seventh its end; the others may begin up to
    // 50 before the data or just after it.
    int64_t t0 = k % 5 == 0 ? 0 : first - 50 + static_cast<int64_t>(rng() % (last - first + 100));
    int64_t t1 = k % 7 == 0 ? 0 : t0 + static_cast<int64_t>(rng() % (last - first + 100));
    std::vector<double> values(points);
    std::vector<int64_t> ts(points);
    ASSERT_EQ(engine_query_downsample(f.eng(), "v", t0, t1, points, values.data(), ts.data()),
              KELVA_OK);
    for (uint32_t i = 0; i < points; ++i) {
      double expect = NAN;
      for (size_t b = 0; b < stamps.size(); ++b) {
        const int64_t lo = stamps[b].front();
        const int64_t hi = stamps[b].back();
        if (ts[i] < lo || ts[i] > hi) continue;
        // Blocks outside the requested window give no value even if a point touches them. With an
        // open start and t1 before the data, the grid runs down from the first timestamp, which
        // lies in block 0, yet the point stays NaN.
        if ((t1 != 0 && lo > t1) || (t0 != 0 && hi < t0)) continue;
        const uint32_t rows = static_cast<uint32_t>(stamps[b].size());
        const double frac =
            hi > lo ? static_cast<double>(ts[i] - lo) / static_cast<double>(hi - lo) : 0;
        uint32_t row = static_cast<uint32_t>(std::trunc(frac * (rows - 1) + 0.5));
        if (row >= rows) row = rows - 1;
        expect = decoded[b][row];
      }
      // An uncovered point must hold exactly the quiet NaN the query fills with, so the expected
      // NaN is put in that form before its bits are compared.
      ASSERT_EQ(bits_of(values[i]),
                bits_of(std::isnan(expect) ? std::numeric_limits<double>::quiet_NaN() : expect))
          << "grid " << t0 << " " << t1 << " " << points << " point " << i;
    }
  }
  EXPECT_EQ(f.open_blocks(), 0);
}

}  // namespace
