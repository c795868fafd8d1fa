// Bucketed aggregates and the extreme-keeping downsampler over blocks served from memory,
// against a brute-force computation over the values written.
#include "core/query/query_buckets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/query/query_point_test_blocks.h"

namespace {

using qtest::Column;
using qtest::FakeProvider;

// Every timestamp, and every window bound taken before the first row (down to kT0 - 5000), stays
// above 0, so no bound meant as set is mistaken for the 0 that leaves a side open.
constexpr int64_t kT0 = 1'000'000'000;

// Every codec the engine reads, one column each; linear rows sit up to eps off their line.
const std::vector<std::string> kNames = {"raw", "q16", "dec", "rle", "lin", "cheb"};
constexpr double kEps = 0.5;

// The row vectors share one index, the row's position in the whole data set, so the brute force
// can go from a row number to its timestamp and its written value. The first index of col follows
// the order of kNames.
struct Fixture {
  FakeProvider f{kNames, kEps};
  std::vector<int64_t> ts;               // all rows, in order
  std::vector<std::vector<double>> col;  // written values per column, all rows
  std::vector<uint32_t> block_of;
  std::vector<uint32_t> row_of;
};

// Appends one block per entry of sizes to a fresh Fixture: col is reset here, but the row vectors
// only grow. All data comes from one generator, so adding, removing or reordering a draw changes
// every value after it.
void build(Fixture* fx, const std::vector<uint32_t>& sizes, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  fx->col.assign(kNames.size(), {});
  int64_t t = kT0;
  for (uint32_t b = 0; b < sizes.size(); ++b) {
    const uint32_t n = sizes[b];
    std::vector<int64_t> ts(n);
    // Even blocks are sampled evenly (one of them with a single late row), odd ones not.
    const uint32_t late_row = b % 4 == 2 ? n / 3 : n;
    for (uint32_t i = 0; i < n; ++i) {
      ts[i] = t;
      // Even blocks step by 20, and the step into late_row is 29: with n = 700 in block 2, row 233
      // comes 29 after row 232 and the rows after it step by 20 again. Where late_row is n, the
      // extra 9 only widens the gap after the block. Odd blocks step by 5 to 44.
      t += b % 2 == 0 ? 20 + 9 * (i + 1 == late_row) : 5 + static_cast<int64_t>(rng() % 40);
    }
    // The last row's own step is already in t, so even a gap of 0 starts the next block after this
    // one's last row.
    t += static_cast<int64_t>(rng() % 3000);  // a gap before the next block
    std::vector<double> raw(n), q(n), dec(n), rle(n), noise(n);
    for (uint32_t i = 0; i < n; ++i) {
      raw[i] = 100.0 * unit(rng) - 50.0;
      q[i] = 10.0 * std::sin(static_cast<double>(i) / 50.0) + unit(rng);
      dec[i] = std::round(100.0 * (20.0 + 5.0 * unit(rng))) / 100.0;
      // Runs of 97 equal rows with values from -2 to 2, shifted by one per block. A bucket's
      // minimum or maximum is therefore often shared by many rows, which puts the choice among
      // equal rows to the test.
      rle[i] = static_cast<double>((i / 97 + b) % 5) - 2.0;
      noise[i] = kEps * (2.0 * unit(rng) - 1.0);
    }
    std::vector<qtest::Line> lines;
    std::vector<qtest::Cubic> cubics;
    // Cuts the block into random pieces of 1 to 400 rows. The last piece is clipped to what is
    // left, so the lengths add up to n; both the linear and the cubic column use the same cuts.
    for (uint32_t left = n; left > 0;) {
      const uint16_t len = static_cast<uint16_t>(std::min<uint32_t>(left, 1 + rng() % 400));
      lines.push_back({unit(rng) - 0.5, 10.0 * unit(rng), len});
      cubics.push_back(
          {{5.0 * unit(rng), 3.0 * unit(rng) - 1.5, 2.0 * unit(rng) - 1.0, unit(rng) - 0.5}, len});
      left -= len;
    }
    // The order must match kNames, because the checks pair col[c] with the column named kNames[c].
    std::vector<Column> cols = {
        qtest::raw_column(raw), qtest::quant_column(q, 16),         qtest::decimal_column(dec),
        qtest::rle_column(rle), qtest::linear_column(lines, noise), qtest::cubic_column(cubics)};
    // The written values have to be copied before cols is moved into the provider below.
    for (size_t c = 0; c < cols.size(); ++c) {
      fx->col[c].insert(fx->col[c].end(), cols[c].written.begin(), cols[c].written.end());
    }
    for (uint32_t i = 0; i < n; ++i) {
      fx->ts.push_back(ts[i]);
      fx->block_of.push_back(b);
      fx->row_of.push_back(i);
    }
    fx->f.add_block(ts, std::move(cols));
  }
}

// The grid as documented: bucket i starts at start + floor(i * span / B).
struct Grid {
  int64_t start = 0;
  int64_t end = 0;
  std::vector<int64_t> starts;
};

Grid grid_of(const Fixture& fx, int64_t t0, int64_t t1, uint32_t buckets) {
  Grid g;
  g.start = t0 != 0 ? t0 : fx.ts.front();
  g.end = t1 != 0 ? t1 : fx.ts.back();
  const unsigned __int128 span = static_cast<unsigned __int128>(g.end - g.start) + 1;
  for (uint32_t i = 0; i < buckets; ++i) {
    // The product is formed in 128 bits so that span * i cannot overflow for wide windows. For
    // 10..19 in 2 buckets the span is 10 and the starts are 10 and 15. With more buckets than
    // nanoseconds, starts repeat: a span of 41 in 300 buckets gives buckets 0 to 7 the same start.
    g.starts.push_back(g.start + static_cast<int64_t>(span * i / buckets));
  }
  return g;
}

// The row numbers and extremes mean something only when count is above 0. The sum is kept in long
// double so that the reference mean rounds less than the result it judges.
struct Expected {
  uint64_t count = 0;
  long double sum = 0;
  double min = 0, max = 0, scale = 0;
  size_t first = 0, last = 0, argmin = 0, argmax = 0;  // rows of the whole data set
};

std::vector<Expected> brute_force(const Fixture& fx, size_t c, const Grid& g) {
  std::vector<Expected> out(g.starts.size());
  for (size_t r = 0; r < fx.ts.size(); ++r) {
    const int64_t t = fx.ts[r];
    if (t < g.start || t > g.end) continue;
    // Finds the last bucket whose start is not after t. Where several buckets share a start, this
    // picks the last of them, the only one that is not empty; in the 41 in 300 case, a row at the
    // window's start goes to bucket 7.
    const size_t i = std::upper_bound(g.starts.begin(), g.starts.end(), t) - g.starts.begin() - 1;
    Expected& e = out[i];
    const double v = fx.col[c][r];
    if (e.count == 0) {
      e.min = e.max = v;
      e.first = e.argmin = e.argmax = r;
    }
    // Strict comparisons keep the earliest of equal rows, and the downsampler's points on the
    // exact columns are compared with that choice.
    if (v < e.min) e.min = v, e.argmin = r;
    if (v > e.max) e.max = v, e.argmax = r;
    e.last = r;
    e.scale = std::max(e.scale, std::fabs(v));
    e.sum += v;
    ++e.count;
  }
  return out;
}

// Columns whose values must come back unchanged: their extremes are compared for equality and
// their downsampled points one by one, while the others are held to a tolerance.
bool exact_column(size_t c) { return kNames[c] == "raw" || kNames[c] == "rle"; }

void check_buckets(const Fixture& fx, int64_t t0, int64_t t1, uint32_t buckets) {
  const Grid g = grid_of(fx, t0, t1, buckets);
  std::vector<kelva_bucket_t> out(buckets);
  for (size_t c = 0; c < kNames.size(); ++c) {
    SCOPED_TRACE(kNames[c] + " window " + std::to_string(t0) + ".." + std::to_string(t1) +
                 " buckets " + std::to_string(buckets));
    ASSERT_EQ(engine_query_buckets(fx.f.eng(), kNames[c].c_str(), t0, t1, buckets, out.data()),
              KELVA_OK);
    const std::vector<Expected> want = brute_force(fx, c, g);
    for (uint32_t i = 0; i < buckets; ++i) {
      const kelva_bucket_t& b = out[i];
      const Expected& e = want[i];
      ASSERT_EQ(b.t_start, g.starts[i]) << i;
      // An empty bucket that shares its start with the next one ends one nanosecond before it
      // begins.
      ASSERT_EQ(b.t_end, i + 1 < buckets ? g.starts[i + 1] - 1 : g.end) << i;
      ASSERT_EQ(b.count, e.count) << i;
      if (e.count == 0) {
        EXPECT_TRUE(std::isnan(b.mean) && std::isnan(b.min) && std::isnan(b.max)) << i;
        continue;
      }
      const double mean = static_cast<double>(e.sum / e.count);
      const double slack = 1e-15 * e.scale;  // the long-double reference's own rounding
      // The error has to stay within the bound the engine itself reports; the limits further down
      // then keep that bound small, since a huge bound would pass this check for any result.
      EXPECT_LE(std::fabs(b.mean - mean), b.mean_bound + slack) << i;
      EXPECT_LE(std::fabs(b.min - e.min), b.min_bound) << i;
      EXPECT_LE(std::fabs(b.max - e.max), b.max_bound) << i;
      if (exact_column(c)) {
        EXPECT_EQ(b.min, e.min) << i;
        EXPECT_EQ(b.max, e.max) << i;
        EXPECT_EQ(b.min_bound, 0.0) << i;
        EXPECT_LE(b.mean_bound, 1e-11 * e.scale) << i;
      } else {
        EXPECT_LE(b.min_bound, kEps * 1.01) << i;
        EXPECT_LE(b.mean_bound, kEps * 1.01) << i;
      }
    }
  }
}

void random_window(const Fixture& fx, std::mt19937_64& rng, int64_t* t0, int64_t* t1) {
  const size_t n = fx.ts.size();
  const size_t a = rng() % n;
  // Half of the windows reach fewer than 200 rows past a, the others up to the whole data set,
  // clipped to the last row. b is never before a, so the window is never reversed.
  const size_t b = std::min(n - 1, a + rng() % ((rng() % 2) ? 200 : n));
  switch (rng() % 7) {
    case 0:
      *t0 = 0, *t1 = 0;
      break;
    case 1:
      *t0 = fx.ts[a], *t1 = 0;
      break;
    case 2:
      *t0 = 0, *t1 = fx.ts[b];
      break;
    // Rows are at least 5 apart, so +1 leaves out row a and +2 keeps row b without reaching the
    // next one. When a equals b the window is valid but holds no row.
    case 3:  // ends between rows
      *t0 = fx.ts[a] + 1, *t1 = fx.ts[b] + 2;
      break;
    case 4:  // before every row
      *t0 = kT0 - 5000, *t1 = kT0 - 1;
      break;
    default:
      *t0 = fx.ts[a], *t1 = fx.ts[b];
      break;
  }
}

TEST(QueryBuckets, MatchBruteForceOverRandomWindowsAndBucketCounts) {
  Fixture fx;
  build(&fx, {1, 37, 700, 4096, 300, 2500, 4096}, 7);
  std::mt19937_64 rng(11);
  const uint32_t counts[] = {1, 2, 3, 7, 64, 1000, 5000};
  for (int pass = 0; pass < 2; ++pass) {
    // The second pass reads every block: no provider statistics.
    if (pass == 1) fx.f.drop_stats();
    for (int trial = 0; trial < 60; ++trial) {
      int64_t t0 = 0, t1 = 0;
      random_window(fx, rng, &t0, &t1);
      check_buckets(fx, t0, t1, counts[rng() % 7]);
      // An ASSERT in check_buckets returns only from that helper, so the test has to stop itself
      // here.
      if (HasFatalFailure()) return;
    }
    // Buckets inside one block, and more buckets than nanoseconds (empty buckets).
    const int64_t mid = fx.ts[3000];
    check_buckets(fx, mid, mid + 700, 9);
    check_buckets(fx, mid, mid + 40, 300);
    // A window of one nanosecond: all 4 buckets start at the same timestamp, and only the last one
    // holds the row.
    check_buckets(fx, fx.ts[5], fx.ts[5], 4);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(fx.f.open_blocks(), 0);
}

TEST(QueryBuckets, BlocksInsideOneBucketAreTheirStatistics) {
  Fixture fx;
  build(&fx, {500, 500, 500, 500}, 3);
  std::vector<kelva_bucket_t> out(2);
  // Two buckets over blocks 0 ... 3: the boundary falls in block 1 or 2, never in 0 or 3.
  ASSERT_EQ(engine_query_buckets(fx.f.eng(), "lin", 0, 0, 2, out.data()), KELVA_OK);
  EXPECT_EQ(fx.f.fetches(0), 0);
  EXPECT_EQ(fx.f.fetches(3), 0);
  EXPECT_EQ(out[0].count + out[1].count, 2000u);
  // A whole-file bucket reads nothing and, from statistics, is exact.
  ASSERT_EQ(engine_query_buckets(fx.f.eng(), "lin", 0, 0, 1, out.data()), KELVA_OK);
  // The counters still include the first query, which may have fetched the block it had to split.
  // A second fetch would mean that the one-bucket query read a block as well.
  for (uint32_t b = 0; b < 4; ++b) EXPECT_LE(fx.f.fetches(b), 1);
  EXPECT_EQ(out[0].min_bound, 0.0);
  EXPECT_EQ(out[0].max_bound, 0.0);
  // Column 4 is "lin". Its rows lie off their fitted lines, so equality with the smallest written
  // value shows that the answer came from the statistics and not from the fit.
  EXPECT_EQ(out[0].min, *std::min_element(fx.col[4].begin(), fx.col[4].end()));
}

TEST(QueryBuckets, Refusals) {
  Fixture fx;
  build(&fx, {10}, 1);
  kelva_bucket_t out[2];
  const engine* eng = fx.f.eng();
  EXPECT_EQ(engine_query_buckets(nullptr, "raw", 0, 0, 2, out), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_buckets(eng, nullptr, 0, 0, 2, out), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_buckets(eng, "raw", 0, 0, 2, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_buckets(eng, "raw", 0, 0, 0, out), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_buckets(eng, "raw", 20, 10, 2, out), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_buckets(eng, "nope", 0, 0, 2, out), KELVA_ERR_NOTFOUND);
  // Room for 4 points in each of 2 buckets. The calls below must be refused before anything is
  // written, as the second asks for far more buckets than these arrays hold.
  double v[8];
  int64_t t[8];
  uint32_t points = 0;
  EXPECT_EQ(engine_query_downsample_m4(eng, "raw", 0, 0, 2, v, t, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(engine_query_downsample_m4(eng, "raw", 0, 0, ENGINE_M4_MAX_BUCKETS + 1, v, t, &points),
            KELVA_ERR_PARAM);
  FakeProvider empty({"raw"});
  EXPECT_EQ(engine_query_buckets(empty.eng(), "raw", 0, 0, 2, out), KELVA_ERR_NOTFOUND);
  // With both bounds given, no blocks just means empty buckets.
  ASSERT_EQ(engine_query_buckets(empty.eng(), "raw", 10, 19, 2, out), KELVA_OK);
  EXPECT_EQ(out[0].count + out[1].count, 0u);
  EXPECT_EQ(out[1].t_start, 15);
  // A failing block fails the query.
  fx.f.fail_block(0, KELVA_ERR_CORRUPT);
  // Without statistics the block has to be read, so its failure reaches the query.
  fx.f.drop_stats();
  EXPECT_EQ(engine_query_buckets(eng, "raw", 0, 0, 2, out), KELVA_ERR_CORRUPT);
}

// M4 points of one bucket as the brute force sees them: first, min, max, last, in time order,
// each row once.
void expected_points(const Fixture& fx, size_t c, const Expected& e, std::vector<int64_t>* ts,
                     std::vector<double>* values) {
  size_t rows[4] = {e.first, e.argmin, e.argmax, e.last};
  // Row numbers rise with time, so sorting them gives time order and puts repeats side by side.
  // First 10, smallest 12, largest 10 and last 12 become 10, 10, 12, 12, and rows 10 and 12 are
  // given once each.
  std::sort(rows, rows + 4);
  for (int k = 0; k < 4; ++k) {
    if (k > 0 && rows[k] == rows[k - 1]) continue;
    ts->push_back(fx.ts[rows[k]]);
    values->push_back(fx.col[c][rows[k]]);
  }
}

void check_m4(const Fixture& fx, int64_t t0, int64_t t1, uint32_t buckets) {
  const Grid g = grid_of(fx, t0, t1, buckets);
  std::vector<double> values(4 * buckets);
  std::vector<int64_t> ts(4 * buckets);
  for (size_t c = 0; c < kNames.size(); ++c) {
    SCOPED_TRACE(kNames[c] + " window " + std::to_string(t0) + ".." + std::to_string(t1) +
                 " buckets " + std::to_string(buckets));
    uint32_t points = 0;
    ASSERT_EQ(engine_query_downsample_m4(fx.f.eng(), kNames[c].c_str(), t0, t1, buckets,
                                         values.data(), ts.data(), &points),
              KELVA_OK);
    std::vector<int64_t> want_ts;
    std::vector<double> want_values;
    const std::vector<Expected> want = brute_force(fx, c, g);
    for (const Expected& e : want) {
      if (e.count > 0) expected_points(fx, c, e, &want_ts, &want_values);
    }
    if (exact_column(c)) {
      ASSERT_EQ(std::vector<int64_t>(ts.begin(), ts.begin() + points), want_ts);
      ASSERT_EQ(std::vector<double>(values.begin(), values.begin() + points), want_values);
      continue;
    }
    // Served values: every point is a row of the window, in time order, within the column's
    // bound of what was written there; every bucket's extremes stay within it too.
    ASSERT_LE(points, 4 * buckets);
    for (uint32_t k = 0; k < points; ++k) {
      if (k > 0) {
        ASSERT_LT(ts[k - 1], ts[k]);
      }
      const auto at = std::lower_bound(fx.ts.begin(), fx.ts.end(), ts[k]);
      ASSERT_TRUE(at != fx.ts.end() && *at == ts[k]);
      const double written = fx.col[c][at - fx.ts.begin()];
      EXPECT_LE(std::fabs(values[k] - written), 0.51 + 1e-9);
    }
    uint32_t k = 0;
    for (uint32_t i = 0; i < buckets; ++i) {
      if (want[i].count == 0) continue;
      const int64_t end = i + 1 < buckets ? g.starts[i + 1] - 1 : g.end;
      double lo = values[k], hi = values[k];
      EXPECT_EQ(ts[k], fx.ts[want[i].first]);
      while (k < points && ts[k] <= end) {
        lo = std::min(lo, values[k]);
        hi = std::max(hi, values[k]);
        ++k;
      }
      EXPECT_EQ(ts[k - 1], fx.ts[want[i].last]);
      EXPECT_LE(std::fabs(lo - want[i].min), 0.51);
      EXPECT_LE(std::fabs(hi - want[i].max), 0.51);
    }
    EXPECT_EQ(k, points);
  }
}

TEST(QueryDownsampleM4, KeepsFirstExtremesAndLastOfEveryBucket) {
  Fixture fx;
  build(&fx, {1, 37, 700, 4096, 300, 2500}, 5);
  std::mt19937_64 rng(23);
  const uint32_t counts[] = {1, 3, 10, 200, 3000};
  for (int trial = 0; trial < 40; ++trial) {
    int64_t t0 = 0, t1 = 0;
    random_window(fx, rng, &t0, &t1);
    check_m4(fx, t0, t1, counts[rng() % 5]);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(fx.f.open_blocks(), 0);
}

// Buckets whose edges fall exactly on the summary index's 64-row pieces, on a block's first
// row, between blocks, buckets of one row and empty ones: where a piece is whole, cut at its
// first row, or holds nothing.
TEST(QueryBuckets, EdgesOnPiecesBlocksAndSingleRows) {
  Fixture fx;
  // Blocks 0 and 2 are evenly spaced, 20 ns apart (block 2 with one late row at a third).
  build(&fx, {4096, 1000, 4096, 129, 1, 64}, 13);
  const int64_t block1 = fx.ts[4096];
  const int64_t block2 = fx.ts[5096];
  const int64_t block4 = fx.ts[5096 + 4096 + 129];
  struct Case {
    int64_t t0, t1;
    uint32_t buckets;
  };
  const Case cases[] = {
      {fx.ts[0], fx.ts[0] + 64 * 20 * 64 - 1, 64},       // 64 rows a bucket: piece edges
      {fx.ts[0], fx.ts[0] + 64 * 20 * 3 - 1, 3},         // three whole pieces
      {fx.ts[64], fx.ts[64] + 128 * 20 - 1, 2},          // from a piece's first row
      {fx.ts[100], fx.ts[100] + 20 * 50 - 1, 50},        // one row a bucket
      {fx.ts[100], fx.ts[100] + 20 * 10 - 1, 200},       // one row or none a bucket
      {block1 - 500, block1 + 499, 2},                   // an edge on a block's first row
      {block2 - 64 * 20, block2 + 64 * 20 - 1, 2},       // an edge between blocks
      {block2, block2 + 4096 * 20 - 1, 64},              // the late row's block, piece edges
      {block4 - 1, block4 + 1, 3},                       // a block of one row, its own bucket
      {fx.ts[4095], fx.ts[4095] + 20 * 4096 * 3, 4096},  // blocks' last rows, empty buckets
  };
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) fx.f.drop_stats();
    for (const Case& c : cases) {
      check_buckets(fx, c.t0, c.t1, c.buckets);
      check_m4(fx, c.t0, c.t1, c.buckets);
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_EQ(fx.f.open_blocks(), 0);
}

// Bucket edges are start + floor(i * span / B) exactly, in 128 bits, for windows up to the
// whole int64 range and bucket counts that do not divide them.
TEST(QueryBuckets, EdgesFollowTheirFormulaOverAnyWindow) {
  FakeProvider empty({"raw"});
  struct Case {
    int64_t t0, t1;
    uint32_t buckets;
  };
  const Case cases[] = {
      {1, INT64_MAX, 3},  {1, INT64_MAX, 1000},
      {INT64_MIN, -1, 7}, {INT64_MIN + 1, INT64_MAX, 4093},
      {10, 19, 30},  // more buckets than nanoseconds
      {5, 5, 2},          {1000, 1000 + 999'999, 997},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.t0) + ".." + std::to_string(c.t1) + " / " +
                 std::to_string(c.buckets));
    std::vector<kelva_bucket_t> out(c.buckets);
    ASSERT_EQ(engine_query_buckets(empty.eng(), "raw", c.t0, c.t1, c.buckets, out.data()),
              KELVA_OK);
    const unsigned __int128 span =
        static_cast<unsigned __int128>(static_cast<uint64_t>(c.t1) - static_cast<uint64_t>(c.t0)) +
        1;
    auto start_of = [&](uint32_t i) {
      return static_cast<int64_t>(static_cast<uint64_t>(c.t0) +
                                  static_cast<uint64_t>(span * i / c.buckets));
    };
    for (uint32_t i = 0; i < c.buckets; ++i) {
      ASSERT_EQ(out[i].t_start, start_of(i)) << i;
      ASSERT_EQ(out[i].t_end, i + 1 < c.buckets ? start_of(i + 1) - 1 : c.t1) << i;
      ASSERT_EQ(out[i].count, 0u) << i;
    }
  }
}

}  // namespace
