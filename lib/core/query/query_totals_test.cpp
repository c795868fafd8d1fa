// Running block totals against the statistics they are built from.
#include "core/query/query_totals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/query/query_point_test_blocks.h"

namespace {

using qtest::FakeProvider;

// Checks sums, counts, extremes and window positions over runs of blocks against the same answers
// worked out directly from rows and timestamps kept beside the blocks. build writes the same rows
// to the fake provider and to values, so index k names one block in f, values, first_ts and
// last_ts. The queries run between query_cache_create and query_cache_destroy, and a result means
// something only when the call returns KELVA_OK and sets usable. The last two tests cover data
// whose totals cannot be differenced, or for which the query must decline.
struct Blocks {
  FakeProvider f{{"v"}};
  std::vector<std::vector<double>> values;
  std::vector<int64_t> first_ts, last_ts;
};

// Appends num blocks in ascending time that never overlap, which the window test relies on. With n
// = 4 from t = 1000 the rows fall at 1000, 1003, 1006 and 1009, and the next block starts at 1010
// or 1059.
void build(Blocks* b, size_t num, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  int64_t t = 1000;
  for (size_t k = 0; k < num; ++k) {
    // At least one row, so ts.back() here and values[first][0] in the range test exist.
    const size_t n = 1 + rng() % 300;
    // Large offsets that cancel: running sums grow while ranges stay small.
    const double offset = (k % 2 ? 1e12 : -1e12) + 1e3 * gauss(rng);
    std::vector<double> v(n);
    for (double& x : v) x = offset + gauss(rng);
    const std::vector<int64_t> ts = qtest::even_ts(t, 3, n);
    t = ts.back() + (rng() % 2 ? 1 : 50);
    b->first_ts.push_back(ts.front());
    b->last_ts.push_back(ts.back());
    b->values.push_back(v);
    b->f.add_block(ts, {qtest::raw_column(v)});
  }
}

TEST(QueryTotals, RangesMatchTheBlocksTheyCover) {
  Blocks b;
  build(&b, 77, 5);
  query_cache* cache = query_cache_create();
  ASSERT_NE(cache, nullptr);
  std::mt19937_64 rng(9);
  const block_provider* p = b.f.eng()->provider;
  for (int trial = 0; trial < 500; ++trial) {
    const uint32_t first = static_cast<uint32_t>(rng() % b.values.size());
    // The modulus is at least 1 because first is below the size: with first = 76 of 77 blocks it
    // is 1 and last = 76.
    const uint32_t last = first + static_cast<uint32_t>(rng() % (b.values.size() - first));
    bool usable = false;
    query_range_totals got{};
    ASSERT_EQ(query_totals_range(cache, p, 0, first, last, &usable, &got), KELVA_OK);
    ASSERT_TRUE(usable);
    long double sum = 0;
    uint64_t count = 0;
    double writer = 0;  // what the statistics' own sums may have rounded by
    double lo = b.values[first][0], hi = lo;
    for (uint32_t k = first; k <= last; ++k) {
      for (double x : b.values[k]) {
        sum += x;
        lo = std::fmin(lo, x);
        hi = std::fmax(hi, x);
      }
      count += b.values[k].size();
      const double n = static_cast<double>(b.values[k].size());
      double m = 0;
      for (double x : b.values[k]) m = std::fmax(m, std::fabs(x));
      // Adding n values of size up to m in row order takes n - 1 additions, each off by at most
      // 2^-53 of a partial sum no larger than n m. For 300 rows near 1e12 that is about 10; a
      // block of one row adds nothing.
      writer += (n - 1) * n * 0x1p-53 * m;
    }
    EXPECT_EQ(got.count, count);
    // This call takes no provider, so it has to follow query_totals_range, which gives the cache
    // the totals it reads.
    EXPECT_EQ(query_totals_rows(cache, first, last), count);
    // Extremes are picked from the values, not computed, so they must match exactly.
    EXPECT_EQ(got.min, lo);
    EXPECT_EQ(got.max, hi);
    EXPECT_LE(std::fabs(static_cast<long double>(got.sum) - sum), got.sum_bound);
    // Rounding only: the statistics' own and little more.
    EXPECT_LE(got.sum_bound, 1.01 * writer + 4 * 0x1p-53 * std::fabs(got.sum) + 1e-6);
  }
  query_cache_destroy(cache);
}

TEST(QueryTotals, BlocksInsideAWindow) {
  Blocks b;
  build(&b, 20, 7);
  query_cache* cache = query_cache_create();
  const block_provider* p = b.f.eng()->provider;
  std::mt19937_64 rng(1);
  for (int trial = 0; trial < 400; ++trial) {
    // Reaches past the last row, so that some windows start or end after all the data.
    const int64_t span = b.last_ts.back() + 100;
    // 0 leaves that side of the window open. The two ends are drawn independently, so t0 may
    // exceed t1: no block is then inside, yet one spanning both ends still counts as overlapping.
    int64_t t0 = trial % 7 == 0 ? 0 : static_cast<int64_t>(rng() % span);
    int64_t t1 = trial % 5 == 0 ? 0 : static_cast<int64_t>(rng() % span);
    bool usable = false;
    query_window_blocks w{};
    ASSERT_EQ(query_totals_window(cache, p, t0, t1, &usable, &w), KELVA_OK);
    ASSERT_TRUE(usable);
    for (uint32_t k = 0; k < b.first_ts.size(); ++k) {
      const bool inside = (t0 == 0 || b.first_ts[k] >= t0) && (t1 == 0 || b.last_ts[k] <= t1);
      const bool overlaps = (t0 == 0 || b.last_ts[k] >= t0) && (t1 == 0 || b.first_ts[k] <= t1);
      // Blocks ascend in time, so the matching ones are consecutive and one inclusive index pair
      // describes them. When none match, the pair must hold no k at all.
      EXPECT_EQ(inside, w.inside_first <= k && k <= w.inside_last) << k << " " << t0 << ".." << t1;
      EXPECT_EQ(overlaps, w.overlap_first <= k && k <= w.overlap_last) << k;
    }
  }
  query_cache_destroy(cache);
}

// Blocks whose sums are not finite (infinite values, NaN, finite values whose sum leaves the
// doubles) break running sums for good: a range must then either be given up or come out as
// the sum of its own blocks, never as a difference of infinities.
TEST(QueryTotals, SumsThatAreNotFiniteAreNeverDifferenced) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double kBig = std::numeric_limits<double>::max();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<std::vector<double>> blocks;
  };
  const Case cases[] = {
      {"an infinite block, then finite ones", {{1, 2}, {kInf, 3}, {4, 5}, {6, 7}}},
      {"both infinities", {{-kInf, 1}, {2, 3}, {kInf, 4}, {5, 6}}},
      {"a NaN block", {{1, 2}, {kNaN, 3}, {4, 5}}},
      {"running sums that overflow", {{kBig, kBig / 2}, {kBig, 1}, {-kBig, -kBig}, {8, 9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider f({"v"});
    int64_t t = 100;
    for (const std::vector<double>& v : c.blocks) {
      f.add_block(qtest::even_ts(t, 1, v.size()), {qtest::raw_column(v)});
      t += 100;
    }
    // Each case has its own provider and so its own cache, released before that provider goes out
    // of scope.
    query_cache* cache = query_cache_create();
    ASSERT_NE(cache, nullptr);
    const uint32_t n = static_cast<uint32_t>(c.blocks.size());
    for (uint32_t first = 0; first < n; ++first) {
      for (uint32_t last = first; last < n; ++last) {
        bool usable = false;
        query_range_totals got{};
        ASSERT_EQ(query_totals_range(cache, f.eng()->provider, 0, first, last, &usable, &got),
                  KELVA_OK);
        if (!usable) continue;
        // The blocks' own sums, added as the walk over them would.
        double expected = 0.0;
        // Added in double, block by block, so that overflow shows up here too: in the last case
        // block 0 sums to +Inf and block 2 to -Inf, making 0..2 NaN, while 3..3 is still 17.
        for (uint32_t k = first; k <= last; ++k) {
          double block = 0.0;
          for (double x : c.blocks[k]) block += x;
          expected += block;
        }
        if (std::isnan(expected)) {
          EXPECT_TRUE(std::isnan(got.sum)) << first << ".." << last;
        } else if (std::isinf(expected)) {
          // Compared directly, sign included, since the difference of two equal infinities is NaN
          // and would fail any bound.
          EXPECT_EQ(got.sum, expected) << first << ".." << last;
        } else {
          EXPECT_LE(std::fabs(got.sum - expected), got.sum_bound) << first << ".." << last;
        }
      }
    }
    query_cache_destroy(cache);
  }
}

TEST(QueryTotals, DataSetsItCannotAnswerFor) {
  Blocks b;
  build(&b, 4, 3);
  query_cache* cache = query_cache_create();
  // Starts true, so the check below shows that the call itself cleared it.
  bool usable = true;
  query_range_totals got{};
  b.f.drop_stats();
  // Missing statistics are no error: the status stays KELVA_OK and only usable tells the caller to
  // find the answer another way.
  ASSERT_EQ(query_totals_range(cache, b.f.eng()->provider, 0, 0, 3, &usable, &got), KELVA_OK);
  EXPECT_FALSE(usable);
  query_cache_destroy(cache);

  // Blocks out of time order.
  FakeProvider f({"v"});
  f.add_block(qtest::even_ts(100, 1, 5), {qtest::raw_column({1, 2, 3, 4, 5})});
  // Starts at 50, before the first block's 100, so block order no longer follows time and even a
  // window open on both sides is declined.
  f.add_block(qtest::even_ts(50, 1, 5), {qtest::raw_column({1, 2, 3, 4, 5})});
  cache = query_cache_create();
  query_window_blocks w{};
  ASSERT_EQ(query_totals_window(cache, f.eng()->provider, 0, 0, &usable, &w), KELVA_OK);
  EXPECT_FALSE(usable);
  query_cache_destroy(cache);
}

}  // namespace
