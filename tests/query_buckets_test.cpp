// Bucketed aggregates and the extreme-keeping downsampler end to end: files written with
// kelva_writer_*, read back through kelva_reader_open, every bucket compared with a
// brute-force computation over the values written, and the downsampler's points with the
// buckets' rows and extremes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kelva.h"
#include "test_series.h"

namespace {

constexpr int64_t kStart = 1700000000LL * 1000000000LL;

// The order is shared: an enumerator is the index of its name in kShapeNames and of its column in
// w.cols and in the file written. A new shape goes before kNumShapes, with its name at the same
// position.
enum Shape { kSmooth, kNoisy, kStepped, kDecimal, kRandomWalk, kSpikes, kNumShapes };
const char* const kShapeNames[] = {"smooth", "noisy", "stepped", "decimal", "walk", "spikes"};

std::vector<double> make_column(Shape shape, size_t n, std::mt19937_64& rng) {
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<double> v(n);
  double walk = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i);
    switch (shape) {
      case kSmooth:
        v[i] = 20 + 5 * std::sin(t / 3000) + 0.5 * std::sin(t / 170);
        break;
      case kNoisy:
        v[i] = 20 + 5 * std::sin(t / 3000) + 0.3 * gauss(rng);
        break;
      case kStepped:
        // Integer divisions make plateaus: the level moves by 1 at each multiple of 700 and by 3
        // at each multiple of 3100, modulo 5. Row 3099 gives 4 + 0 = 4; row 3100 gives 4 + 3 = 7,
        // stored as 2.
        v[i] = static_cast<double>((i / 700 + (i / 3100) * 3) % 5);
        break;
      case kDecimal:
        v[i] = std::round(100 * (50 + 3 * std::sin(t / 900) + 0.2 * gauss(rng))) / 100;
        break;
      case kRandomWalk:
        walk += gauss(rng);
        v[i] = walk;
        break;
      default:  // a heartbeat: narrow peaks that a point sampler steps over
        // One row in 731 is a peak: rows 17, 748, 1479 and so on. The base is 0, 0.5 or 1, so
        // peaks lie in 40..41 and the other rows at or below 1, which lets a test tell them apart
        // with v >= 40.
        v[i] = (i % 731 == 17 ? 40.0 : 0.0) + 0.5 * static_cast<double>((i / 50) % 3);
        break;
    }
  }
  return v;
}

struct Written {
  std::vector<int64_t> ts;
  std::vector<std::vector<double>> cols;
};

class QueryBucketsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.make("kelva_buckets_")); }
  void TearDown() override { dir_.remove_all(); }

  // Writes one column per shape and hands back an open reader, which the caller must close.
  // Failures are recorded with EXPECT because the ASSERT macros need a void function; a null
  // return tells the caller to stop. An eps of 0 passes no options at all.
  kelva_reader_t* write(const Written& w, double eps) {
    const std::string path = dir_.file("f" + std::to_string(dir_.num_files()) + ".kelva");
    std::vector<const char*> names(kNumShapes);
    for (int s = 0; s < kNumShapes; ++s) names[s] = kShapeNames[s];
    std::vector<kelva_coltype_t> types(kNumShapes, KELVA_COL_FLOAT64);
    kelva_opts_t opts;
    std::memset(&opts, 0, sizeof opts);
    opts.epsilon = eps;
    kelva_writer_t* wr = kelva_writer_open(path.c_str(), names.data(), types.data(), kNumShapes,
                                           eps > 0 ? &opts : nullptr);
    EXPECT_NE(wr, nullptr);
    if (wr == nullptr) return nullptr;
    std::vector<double> row(kNumShapes);
    for (size_t r = 0; r < w.ts.size(); ++r) {
      for (int c = 0; c < kNumShapes; ++c) row[c] = w.cols[c][r];
      EXPECT_EQ(kelva_writer_add_row(wr, w.ts[r], row.data(), row.size()), KELVA_OK);
    }
    EXPECT_EQ(kelva_writer_close(wr), KELVA_OK);
    return kelva_reader_open(path.c_str());
  }

  kelva_test::ScratchDir dir_;
};

// Steps are one second plus 0 to 999 ns, so timestamps rise strictly, which the binary searches
// below rely on. Timestamps are drawn before the columns, from the same generator.
Written make_series(size_t rows, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Written w;
  int64_t t = kStart;
  for (size_t i = 0; i < rows; ++i) {
    w.ts.push_back(t);
    t += 1000000000LL + static_cast<int64_t>(rng() % 1000);
  }
  for (int s = 0; s < kNumShapes; ++s) w.cols.push_back(make_column(Shape(s), rows, rng));
  return w;
}

// The brute-force reference for one bucket. min and max mean something only once count is above 0;
// scale is the largest magnitude seen and sizes the rounding allowance for the mean.
struct Bucket {
  uint64_t count = 0;
  long double sum = 0;
  double min = 0, max = 0, scale = 0;
};

TEST_F(QueryBucketsEndToEnd, EveryBucketWithinItsBounds) {
  const Written w = make_series(9 * 4096 + 777, 5);
  std::mt19937_64 rng(17);
  for (double eps : {0.0, 1e-3 * 10.0}) {
    kelva_reader_t* rd = write(w, eps);
    ASSERT_NE(rd, nullptr);
    // The bound value_at reports for each block's rows, by column.
    std::vector<std::vector<double>> row_bound(kNumShapes);
    // One lookup at the first row of each run of 4096 rows is enough, as the bound is per block;
    // row r later finds its bound at row_bound[c][r / 4096].
    for (size_t first = 0; first < w.ts.size(); first += 4096) {
      std::vector<double> v(kNumShapes), bounds(kNumShapes);
      ASSERT_EQ(kelva_query_value_at(rd, nullptr, 0, w.ts[first], v.data(), bounds.data(), nullptr),
                KELVA_OK);
      for (int c = 0; c < kNumShapes; ++c) row_bound[c].push_back(bounds[c]);
    }
    for (int trial = 0; trial < 30; ++trial) {
      const size_t n = w.ts.size();
      const size_t a = rng() % n;
      const size_t b = std::min(n - 1, a + rng() % (trial % 2 ? 3000 : n));
      // Rows are at least a second apart, so moving the ends out by 3 and 5 ns takes in no further
      // row. Every fifth trial leaves the start open and every seventh the end; trial 0 opens
      // both. start and end below spell out what an open end means: the first or last row.
      const int64_t t0 = trial % 5 == 0 ? 0 : w.ts[a] - 3;
      const int64_t t1 = trial % 7 == 0 ? 0 : w.ts[b] + 5;
      const uint32_t buckets = std::vector<uint32_t>{1, 5, 100, 1000, 20000}[rng() % 5];
      const int64_t start = t0 != 0 ? t0 : w.ts.front();
      const int64_t end = t1 != 0 ? t1 : w.ts.back();
      std::vector<int64_t> starts(buckets);
      for (uint32_t i = 0; i < buckets; ++i) {
        // Bucket i begins at the floor of span * i / buckets: a span of 10 ns in 4 buckets gives
        // offsets 0, 2, 5 and 7. The 128-bit product cannot overflow, whatever the span.
        starts[i] = start + static_cast<int64_t>(static_cast<unsigned __int128>(end - start + 1) *
                                                 i / buckets);
      }
      std::vector<kelva_bucket_t> out(buckets);
      for (int c = 0; c < kNumShapes; ++c) {
        SCOPED_TRACE(std::string(kShapeNames[c]) + " eps " + std::to_string(eps) + " trial " +
                     std::to_string(trial));
        ASSERT_EQ(kelva_query_buckets(rd, kShapeNames[c], t0, t1, buckets, out.data()), KELVA_OK);
        std::vector<Bucket> want(buckets);
        for (size_t r = 0; r < n; ++r) {
          if (w.ts[r] < start || w.ts[r] > end) continue;
          // The row belongs to the last bucket starting at or before it. starts[0] equals start
          // and earlier rows were skipped, so the index cannot fall below 0; where starts
          // coincide, the last of them takes the row and the others stay empty.
          Bucket& k =
              want[std::upper_bound(starts.begin(), starts.end(), w.ts[r]) - starts.begin() - 1];
          const double v = w.cols[c][r];
          if (k.count++ == 0) k.min = k.max = v;
          k.min = std::min(k.min, v);
          k.max = std::max(k.max, v);
          k.scale = std::max(k.scale, std::fabs(v));
          k.sum += v;
        }
        for (uint32_t i = 0; i < buckets; ++i) {
          ASSERT_EQ(out[i].t_start, starts[i]);
          ASSERT_EQ(out[i].count, want[i].count) << i;
          if (want[i].count == 0) {
            ASSERT_TRUE(std::isnan(out[i].mean)) << i;
            continue;
          }
          const double mean = static_cast<double>(want[i].sum / want[i].count);
          ASSERT_LE(std::fabs(out[i].mean - mean), out[i].mean_bound + 1e-15 * want[i].scale) << i;
          ASSERT_LE(std::fabs(out[i].min - want[i].min), out[i].min_bound) << i;
          ASSERT_LE(std::fabs(out[i].max - want[i].max), out[i].max_bound) << i;
        }
        // The downsampler over the same buckets: per bucket with rows, its first and last row
        // and rows holding the bucket's extremes (to within the bound of the rows served: a
        // bucket may take a block's extremes from its statistics), each a row of the bucket
        // within its block's row bound; nothing for an empty bucket.
        std::vector<double> values(4 * static_cast<size_t>(buckets));
        std::vector<int64_t> stamps(4 * static_cast<size_t>(buckets));
        uint32_t points = 0;
        ASSERT_EQ(kelva_query_downsample_m4(rd, kShapeNames[c], t0, t1, buckets, values.data(),
                                            stamps.data(), &points),
                  KELVA_OK);
        size_t k = 0;
        for (uint32_t i = 0; i < buckets; ++i) {
          // Bucket ends are inclusive here: the nanosecond before the next start, or the window's
          // end for the last bucket. k moves through the points once, so the final check against
          // points shows that none fell outside the buckets.
          const int64_t last_ts = i + 1 < buckets ? starts[i + 1] - 1 : end;
          const size_t from = k;
          while (k < points && stamps[k] <= last_ts) ++k;
          ASSERT_EQ(k == from, want[i].count == 0) << i;
          if (k == from) continue;
          ASSERT_LE(k - from, 4u) << i;
          const size_t lo =
              std::lower_bound(w.ts.begin(), w.ts.end(), std::max(starts[i], start)) - w.ts.begin();
          const size_t hi = std::upper_bound(w.ts.begin(), w.ts.end(), last_ts) - w.ts.begin() - 1;
          ASSERT_EQ(stamps[from], w.ts[lo]) << i;
          ASSERT_EQ(stamps[k - 1], w.ts[hi]) << i;
          double bound = 0;
          double pmin = values[from];
          double pmax = values[from];
          for (size_t j = from; j < k; ++j) {
            if (j > from) {
              ASSERT_LT(stamps[j - 1], stamps[j]) << i;
            }
            const size_t row = std::lower_bound(w.ts.begin(), w.ts.end(), stamps[j]) - w.ts.begin();
            ASSERT_EQ(w.ts[row], stamps[j]) << i;
            bound = std::max(bound, row_bound[c][row / 4096]);
            ASSERT_LE(std::fabs(values[j] - w.cols[c][row]), row_bound[c][row / 4096])
                << i << " row " << row;
            pmin = std::min(pmin, values[j]);
            pmax = std::max(pmax, values[j]);
          }
          ASSERT_LE(std::fabs(pmin - out[i].min), std::max(bound, out[i].min_bound)) << i;
          ASSERT_LE(std::fabs(pmax - out[i].max), std::max(bound, out[i].max_bound)) << i;
        }
        ASSERT_EQ(k, points);
      }
    }
    EXPECT_EQ(kelva_reader_close(rd), KELVA_OK);
  }
}

// Buckets and the downsampler over rows evenly spaced, against the values the rows serve
// (kelva_query_scan): counts and extremes exactly, the downsampler's rows exactly, the mean
// within its bound of the mean of those values. Bucket edges fall inside the summary index's
// 64-row pieces, on their first rows, between blocks; buckets of one row, of none, narrower
// than a piece and wider than a block; a bucket's extremes in the piece its edge cuts (the
// spikes), on either side of the edge (monotone stretches of the smooth shape), rows of NaN
// and infinity in some pieces.
TEST_F(QueryBucketsEndToEnd, CutPiecesAnswerAsTheRowsServed) {
  const size_t n = 9 * 4096 + 777;
  std::mt19937_64 rng(29);
  Written w = make_series(n, 31);
  for (size_t i = 0; i < n; ++i) w.ts[i] = kStart + static_cast<int64_t>(i) * 1000;
  // The heartbeat gains rows of NaN and infinity: a piece with NaN, one with +inf and -inf
  // (its sum NaN), one with a single +inf, a piece of NaN only.
  std::vector<double>& spikes = w.cols[kSpikes];
  for (size_t r : {size_t{70}, size_t{4096 * 3 + 5}, size_t{4096 * 3 + 100}}) spikes[r] = NAN;
  spikes[4096 * 5 + 130] = INFINITY;
  spikes[4096 * 5 + 131] = -INFINITY;
  spikes[4096 * 6 + 200] = INFINITY;
  for (size_t r = 4096 * 7 + 64; r < 4096 * 7 + 128; ++r) spikes[r] = NAN;
  for (double eps : {0.0, 1e-2}) {
    kelva_reader_t* rd = write(w, eps);
    ASSERT_NE(rd, nullptr);
    struct Case {
      size_t first, last;  // rows at the window's ends
      uint32_t buckets;
    };
    std::vector<Case> cases = {
        {0, n - 1, 1000},
        {0, n - 1, 333},
        {0, n - 1, 37},
        {0, 64 * 64 * 9 - 1, 9 * 64},        // 64 rows a bucket: piece edges
        {64, 64 + 128 * 40 - 1, 40},         // from a piece's first row
        {4000, 4000 + 200 - 1, 200},         // one row a bucket
        {4090, 4095, 40},                    // one row or none a bucket
        {4096 - 300, 4096 + 299, 2},         // an edge on a block's first row
        {4096 * 3 - 10, 4096 * 8 + 10, 5},   // wider than blocks
        {4096 * 7 + 30, 4096 * 7 + 300, 9},  // the NaN piece
    };
    for (int trial = 0; trial < 20; ++trial) {
      const size_t a = rng() % n;
      cases.push_back(
          {a, std::min(n - 1, a + rng() % 20000), 1 + static_cast<uint32_t>(rng() % 700)});
    }
    for (int c = 0; c < kNumShapes; ++c) {
      std::vector<double> served(n);
      std::vector<int64_t> served_ts(n);
      uint32_t got = 0;
      const char* name = kShapeNames[c];
      ASSERT_EQ(kelva_query_scan(rd, &name, 1, 0, 0, served.data(), served_ts.data(),
                                 static_cast<uint32_t>(n), &got, nullptr),
                KELVA_OK);
      ASSERT_EQ(got, n);
      for (const Case& k : cases) {
        SCOPED_TRACE(std::string(name) + " eps " + std::to_string(eps) + " rows " +
                     std::to_string(k.first) + ".." + std::to_string(k.last) + " / " +
                     std::to_string(k.buckets));
        // Ends between rows on some cases: the same rows.
        const int64_t t0 = w.ts[k.first] - (k.first % 2 ? 1 : 0);
        const int64_t t1 = w.ts[k.last] + (k.last % 3 ? 1 : 0);
        const uint32_t buckets = k.buckets;
        std::vector<int64_t> starts(buckets);
        for (uint32_t i = 0; i < buckets; ++i) {
          starts[i] =
              t0 + static_cast<int64_t>(static_cast<unsigned __int128>(t1 - t0 + 1) * i / buckets);
        }
        struct Want {
          uint64_t count = 0;
          long double sum = 0;
          double min = NAN, max = NAN, scale = 0;
          size_t first = 0, last = 0, argmin = 0, argmax = 0;
        };
        std::vector<Want> want(buckets);
        for (size_t r = k.first; r <= k.last; ++r) {
          Want& b =
              want[std::upper_bound(starts.begin(), starts.end(), w.ts[r]) - starts.begin() - 1];
          const double v = served[r];
          if (b.count++ == 0) b.first = b.argmin = b.argmax = r;
          b.last = r;
          b.sum += v;
          if (std::isfinite(v)) b.scale = std::max(b.scale, std::fabs(v));
          if (v < b.min || (std::isnan(b.min) && !std::isnan(v))) b.min = v, b.argmin = r;
          if (v > b.max || (std::isnan(b.max) && !std::isnan(v))) b.max = v, b.argmax = r;
        }
        std::vector<kelva_bucket_t> out(buckets);
        ASSERT_EQ(kelva_query_buckets(rd, name, t0, t1, buckets, out.data()), KELVA_OK);
        bool any_nan = false;
        for (uint32_t i = 0; i < buckets; ++i) {
          const Want& b = want[i];
          ASSERT_EQ(out[i].count, b.count) << i;
          if (b.count == 0) continue;
          any_nan = any_nan || std::isnan(static_cast<double>(b.sum)) || std::isnan(b.min);
          // A block inside one bucket gives its statistics, of the values written.
          if (out[i].min_bound > 0 || out[i].max_bound > 0 || buckets < 9) continue;
          ASSERT_TRUE(out[i].min == b.min || (std::isnan(out[i].min) && std::isnan(b.min))) << i;
          ASSERT_TRUE(out[i].max == b.max || (std::isnan(out[i].max) && std::isnan(b.max))) << i;
          const double mean = static_cast<double>(b.sum / b.count);
          if (!std::isfinite(mean)) {
            ASSERT_TRUE(out[i].mean == mean || (std::isnan(out[i].mean) && std::isnan(mean))) << i;
            continue;
          }
          ASSERT_LE(std::fabs(out[i].mean - mean), out[i].mean_bound + 1e-15 * b.scale) << i;
          // The bound of values served exactly is their sums' rounding only.
          if (out[i].min_bound == 0) {
            ASSERT_LE(out[i].mean_bound, 1e-12 * b.scale) << i;
          }
        }
        if (buckets < 9 || any_nan) continue;
        // The downsampler: first, smallest, largest and last rows, each the first holding its
        // value, in time order, each once.
        std::vector<double> values(4 * static_cast<size_t>(buckets));
        std::vector<int64_t> stamps(4 * static_cast<size_t>(buckets));
        uint32_t points = 0;
        ASSERT_EQ(kelva_query_downsample_m4(rd, name, t0, t1, buckets, values.data(), stamps.data(),
                                            &points),
                  KELVA_OK);
        std::vector<int64_t> want_ts;
        std::vector<double> want_values;
        for (const Want& b : want) {
          if (b.count == 0) continue;
          size_t rows[4] = {b.first, b.argmin, b.argmax, b.last};
          std::sort(rows, rows + 4);
          for (int j = 0; j < 4; ++j) {
            if (j > 0 && rows[j] == rows[j - 1]) continue;
            want_ts.push_back(w.ts[rows[j]]);
            want_values.push_back(served[rows[j]]);
          }
        }
        ASSERT_EQ(std::vector<int64_t>(stamps.begin(), stamps.begin() + points), want_ts);
        ASSERT_EQ(std::vector<double>(values.begin(), values.begin() + points), want_values);
      }
    }
    EXPECT_EQ(kelva_reader_close(rd), KELVA_OK);
  }
}

// Sums that cancel: values of 2^40 either sign beside small ones, exact on a grid of 2^-8, so
// that every bucket's sum is known exactly. Pieces whose large values all come before an edge
// (the side after it, the piece less the rows before, cancels to small values), a block whose
// first pieces are large and the rest small (sums of whole pieces after large ones), a piece
// whose large values do not cancel. Each bucket's count is exact, its mean within its bound
// of the exact mean and its extremes within theirs, and where the rows are served exactly the
// mean's bound is only the rounding of the sums.
TEST_F(QueryBucketsEndToEnd, CancellingSumsKeepTheirBound) {
  const size_t n = 6 * 4096 + 300;
  Written w = make_series(n, 43);
  for (size_t i = 0; i < n; ++i) w.ts[i] = kStart + static_cast<int64_t>(i) * 1000;
  constexpr double kLarge = 0x1p40;
  std::vector<double>& v = w.cols[kRandomWalk];
  for (size_t r = 0; r < n; ++r) {
    const double small = static_cast<double>(static_cast<int64_t>(r * 37 % 2049) - 1024) / 256;
    const size_t block = r / 4096;
    const size_t in_piece = r % 64;
    const size_t piece = r % 4096 / 64;
    double x = small;
    if (block % 3 == 0 && in_piece < 40) x = r % 2 ? kLarge : -kLarge;  // large before edges
    if (block % 3 == 1 && piece < 16) x = (r % 2 ? kLarge : -kLarge) + small;
    if (block % 3 == 2 && piece == 20 && in_piece < 33) x = kLarge;  // a piece that does not cancel
    v[r] = x;
  }
  struct Case {
    size_t first, last;
    uint32_t buckets;
  };
  const std::vector<Case> cases = {
      {0, n - 1, 1000},
      {0, n - 1, 333},
      {0, n - 1, 37},
      {45, n - 1, 500},
      {0, 4095, 4096},
      {4096, 8191, 7},
      {4096 * 2 + 1, 4096 * 3 + 63, 123},
      {4096 * 5, 4096 * 6 - 1, 8},  // whole pieces of small values after large ones
  };
  kelva_reader_t* rd = write(w, 0.0);
  ASSERT_NE(rd, nullptr);
  for (const Case& k : cases) {
    SCOPED_TRACE("rows " + std::to_string(k.first) + ".." + std::to_string(k.last) + " / " +
                 std::to_string(k.buckets));
    const int64_t t0 = w.ts[k.first];
    const int64_t t1 = w.ts[k.last];
    std::vector<int64_t> starts(k.buckets);
    for (uint32_t i = 0; i < k.buckets; ++i) {
      starts[i] =
          t0 + static_cast<int64_t>(static_cast<unsigned __int128>(t1 - t0 + 1) * i / k.buckets);
    }
    struct Want {
      uint64_t count = 0;
      __int128 sum = 0;  // in units of 2^-8
      double min = 0, max = 0;
    };
    std::vector<Want> want(k.buckets);
    for (size_t r = k.first; r <= k.last; ++r) {
      Want& b = want[std::upper_bound(starts.begin(), starts.end(), w.ts[r]) - starts.begin() - 1];
      if (b.count++ == 0) b.min = b.max = v[r];
      b.min = std::min(b.min, v[r]);
      b.max = std::max(b.max, v[r]);
      b.sum += static_cast<__int128>(v[r] * 256);
    }
    std::vector<kelva_bucket_t> out(k.buckets);
    ASSERT_EQ(kelva_query_buckets(rd, "walk", t0, t1, k.buckets, out.data()), KELVA_OK);
    for (uint32_t i = 0; i < k.buckets; ++i) {
      const Want& b = want[i];
      ASSERT_EQ(out[i].count, b.count) << i;
      if (b.count == 0) continue;
      // Rows the file serves within a bound keep it.
      ASSERT_LE(std::fabs(out[i].min - b.min), out[i].min_bound) << i;
      ASSERT_LE(std::fabs(out[i].max - b.max), out[i].max_bound) << i;
      const long double mean =
          static_cast<long double>(b.sum) / 256 / static_cast<long double>(b.count);
      const double scale = std::max(std::fabs(b.min), std::fabs(b.max));
      ASSERT_LE(std::fabs(static_cast<long double>(out[i].mean) - mean),
                static_cast<long double>(out[i].mean_bound) + 1e-18L * scale)
          << i;
      if (out[i].min_bound == 0 && out[i].max_bound == 0) {
        ASSERT_LE(out[i].mean_bound, 1e-12 * scale) << i;
      }
    }
  }
  EXPECT_EQ(kelva_reader_close(rd), KELVA_OK);
}

// Where a point sampler steps over the peaks of a heartbeat, the extreme-keeping downsampler
// keeps every one: each bucket's largest value is a point.
TEST_F(QueryBucketsEndToEnd, DownsamplerKeepsEveryPeak) {
  // 24576 rows over 200 buckets is about 123 rows each, fewer than the 731 between peaks, so a
  // bucket holds at most one peak and it is the bucket's maximum. There are 34 peaks to keep.
  const Written w = make_series(6 * 4096, 9);
  kelva_reader_t* rd = write(w, 0.0);
  ASSERT_NE(rd, nullptr);
  const std::vector<double>& spikes = w.cols[kSpikes];
  const double top = *std::max_element(spikes.begin(), spikes.end());
  const uint32_t buckets = 200;
  std::vector<double> values(4 * buckets);
  std::vector<int64_t> ts(4 * buckets);
  uint32_t points = 0;
  ASSERT_EQ(
      kelva_query_downsample_m4(rd, "spikes", 0, 0, buckets, values.data(), ts.data(), &points),
      KELVA_OK);
  ASSERT_GT(points, buckets);
  ASSERT_LE(points, 4 * buckets);
  size_t peaks_kept = 0;
  for (uint32_t k = 0; k < points; ++k) peaks_kept += values[k] >= 40.0;
  size_t peaks = 0;
  for (double v : spikes) peaks += v >= 40.0;
  EXPECT_GE(top, 40.0);
  EXPECT_EQ(peaks_kept, peaks);
  // The timestamps are those of the rows.
  for (uint32_t k = 0; k < points; ++k) {
    const auto at = std::lower_bound(w.ts.begin(), w.ts.end(), ts[k]);
    ASSERT_TRUE(at != w.ts.end() && *at == ts[k]);
    EXPECT_EQ(values[k], spikes[at - w.ts.begin()]);
  }
  std::vector<double> sampled(buckets);
  ASSERT_EQ(kelva_query_downsample(rd, "spikes", 0, 0, buckets, sampled.data(), nullptr), KELVA_OK);
  // The plain downsampler gives 200 points for 24576 rows, so one-row peaks mostly fall between
  // its points. Finding fewer peaks than the series holds shows that the test data does tell the
  // two functions apart.
  EXPECT_LT(static_cast<size_t>(
                std::count_if(sampled.begin(), sampled.end(), [&](double v) { return v >= 40.0; })),
            peaks);
  EXPECT_EQ(kelva_reader_close(rd), KELVA_OK);
}

}  // namespace
