#include "core/query/query_downsample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/query/query_point_test_blocks.h"

namespace {

using qtest::FakeProvider;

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
    std::vector<double> values(n, -1);
    std::vector<int64_t> ts(n, -1);
    ASSERT_EQ(
        engine_query_downsample(f_.eng(), "v", c.t_start, c.t_end, n, values.data(), ts.data()),
        KELVA_OK);
    std::vector<double> without_ts(n, -1);
    ASSERT_EQ(
        engine_query_downsample(f_.eng(), "v", c.t_start, c.t_end, n, without_ts.data(), nullptr),
        KELVA_OK);
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(ts[i], c.ts[i]) << c.t_start << " " << c.t_end << " point " << i;
      if (std::isnan(c.values[i])) {
        EXPECT_TRUE(std::isnan(values[i])) << c.t_start << " " << c.t_end << " point " << i;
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
  EXPECT_EQ(f_.open_blocks(), 0);
}

TEST(QueryDownsampleCodecs, SegmentsGapsAndLaterBlocks) {
  FakeProvider f({"v"});
  // Linear rows 0 ... 9 at 100 ... 190 (values 10 + 2i, then 50 - i from row 5).
  f.add_block(qtest::even_ts(100, 10, 10), {qtest::linear_column({{2, 10, 5}, {-1, 50, 5}})});
  // A gap, then a cubic block at 300 ... 390.
  f.add_block(qtest::even_ts(300, 10, 10), {qtest::cubic_column({{{1.0, 2.0, 0.0, 0.0}, 10}})});
  // A one-row block inside the cubic block's span, read later, wins at its timestamp.
  f.add_block({350}, {qtest::rle_column({-7.0})});
  const int64_t ts[] = {100, 140, 150, 190, 250, 300, 350, 390};
  const double expect[] = {10, 18, 50, 46, NAN, -1.0, -7.0, 3.0};
  // Grid 100 ... 390 in steps of 10 reaches every timestamp above.
  std::vector<double> values(30);
  std::vector<int64_t> out_ts(30);
  ASSERT_EQ(engine_query_downsample(f.eng(), "v", 0, 0, 30, values.data(), out_ts.data()),
            KELVA_OK);
  for (size_t k = 0; k < 8; ++k) {
    const size_t i = static_cast<size_t>((ts[k] - 100) / 10);
    ASSERT_EQ(out_ts[i], ts[k]);
    if (std::isnan(expect[k])) {
      EXPECT_TRUE(std::isnan(values[i])) << ts[k];
    } else {
      EXPECT_NEAR(values[i], expect[k], 1e-12) << ts[k];
    }
  }
}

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
  EXPECT_EQ(values[0], 1.0);
  EXPECT_EQ(values[14], 9.0);
  // Outside the window the damage is not touched either.
  EXPECT_EQ(engine_query_downsample(f.eng(), "v", 300, 0, 4, values.data(), nullptr), KELVA_OK);
  EXPECT_EQ(f.fetches(1), before);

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
  EXPECT_EQ(f.open_blocks() + g.open_blocks() + h.open_blocks(), 0);
}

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
