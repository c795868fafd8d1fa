#include "core/codecs/chebyshev.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// Samples a cubic model on the grid of n points.
std::vector<double> sample(const cheb3_coeffs& c, uint64_t n) {
  std::vector<double> v(n);
  for (uint64_t k = 0; k < n; ++k) v[k] = cheb3_eval(&c, cheb3_grid_x(k, n));
  return v;
}

// The same fit test cheb3_find_max_length runs, for recording which lengths it tries.
bool fits_prefix(const std::vector<double>& v, uint64_t start, uint64_t len, double eps) {
  cheb3_coeffs c;
  return cheb3_fit(v.data() + start, len, &c, eps) == KELVA_OK;
}

TEST(Chebyshev, EvalMatchesBasisAtGridEnds) {
  const cheb3_coeffs c{1.5, -2.25, 0.75, 3.0};
  EXPECT_DOUBLE_EQ(cheb3_eval(&c, -1.0), c.c0 - c.c1 + c.c2 - c.c3);
  EXPECT_DOUBLE_EQ(cheb3_eval(&c, 1.0), c.c0 + c.c1 + c.c2 + c.c3);
  EXPECT_DOUBLE_EQ(cheb3_eval(&c, 0.0), c.c0 - c.c2);
  // Against the basis written out, at points in between.
  for (double x : {-0.9, -0.3, 0.1, 0.42, 0.77}) {
    const double direct = c.c0 + c.c1 * x + c.c2 * (2 * x * x - 1) + c.c3 * (4 * x * x * x - 3 * x);
    EXPECT_NEAR(cheb3_eval(&c, x), direct, 1e-12) << x;
  }
}

TEST(Chebyshev, EvalRangeWalksTheSegmentGrid) {
  const cheb3_coeffs c{0.5, 1.0, -0.25, 0.125};
  double out[7] = {42, 42, 42, 42, 42, 42, 42};
  cheb3_eval_range(&c, 0, out);
  EXPECT_EQ(out[0], 42);
  cheb3_eval_range(&c, 1, out);
  EXPECT_EQ(out[0], c.c0 - c.c2);
  EXPECT_EQ(out[1], 42);
  cheb3_eval_range(&c, 6, out);
  for (uint64_t k = 0; k < 6; ++k) EXPECT_EQ(out[k], cheb3_eval(&c, cheb3_grid_x(k, 6)));
  EXPECT_EQ(out[6], 42);
  EXPECT_EQ(cheb3_grid_x(0, 6), -1.0);
  EXPECT_EQ(cheb3_grid_x(5, 6), 1.0);
  EXPECT_EQ(cheb3_grid_x(0, 1), 0.0);
}

TEST(Chebyshev, FitRecoversExactCubics) {
  const cheb3_coeffs cases[] = {{1, 0, 0, 0}, {0, 1, 0, 0},         {0, 0, 1, 0},
                                {0, 0, 0, 1}, {3.5, -1.25, 0.5, 2}, {-1e6, 5e5, 2e3, -7}};
  for (const cheb3_coeffs& c : cases) {
    for (uint64_t n : {4u, 5u, 17u, 256u, 4096u}) {
      const std::vector<double> v = sample(c, n);
      cheb3_coeffs got;
      const double scale =
          1 + std::fabs(c.c0) + std::fabs(c.c1) + std::fabs(c.c2) + std::fabs(c.c3);
      ASSERT_EQ(cheb3_fit(v.data(), n, &got, 1e-9 * scale), KELVA_OK) << n;
      EXPECT_NEAR(got.c0, c.c0, 1e-9 * scale);
      EXPECT_NEAR(got.c1, c.c1, 1e-9 * scale);
      EXPECT_NEAR(got.c2, c.c2, 1e-9 * scale);
      EXPECT_NEAR(got.c3, c.c3, 1e-9 * scale);
    }
  }
}

TEST(Chebyshev, ShortAndDegenerateRunsFallBackToTheMean) {
  struct Case {
    std::vector<double> values;
    double mean;
  };
  const Case cases[] = {
      {{1, 3}, 2}, {{1, 5, 3}, 3}, {{-2, 0.5, 7}, 5.5 / 3}, {{4, 4, 4, 4, 4, 4}, 4}};
  for (const Case& tc : cases) {
    cheb3_coeffs c;
    cheb3_compute_coeffs(tc.values.data(), tc.values.size(), &c);
    EXPECT_NEAR(c.c0, tc.mean, 1e-12);
    EXPECT_NEAR(c.c1, 0, 1e-12);
    EXPECT_NEAR(c.c2, 0, 1e-12);
    EXPECT_NEAR(c.c3, 0, 1e-12);
  }
  cheb3_coeffs c{9, 9, 9, 9};
  cheb3_compute_coeffs(nullptr, 0, &c);
  EXPECT_EQ(c.c0, 0);
  EXPECT_EQ(c.c3, 0);
  const double one = -7.5;
  cheb3_compute_coeffs(&one, 1, &c);
  EXPECT_EQ(c.c0, -7.5);
  EXPECT_EQ(c.c1, 0);
}

TEST(Chebyshev, FitChecksEveryResidualAgainstEps) {
  std::vector<double> v = sample({1, 2, 3, 4}, 12);
  cheb3_coeffs c;
  EXPECT_EQ(cheb3_fit(v.data(), v.size(), &c, 1e-9), KELVA_OK);
  v[7] += 0.01;  // the least-squares cubic now misses some value by more than 1e-3
  EXPECT_EQ(cheb3_fit(v.data(), v.size(), &c, 1e-3), KELVA_ERR_CODEC);
  EXPECT_NEAR(c.c0, 1, 0.01);  // coefficients are written even when the check fails
  EXPECT_EQ(cheb3_fit(v.data(), v.size(), &c, 0.01), KELVA_OK);
  // A single value is always exact; a NaN residual does not fail the check.
  EXPECT_EQ(cheb3_fit(v.data(), 1, &c, 0), KELVA_OK);
  v[3] = NAN;
  EXPECT_EQ(cheb3_fit(v.data(), v.size(), &c, 1e300), KELVA_OK);

  EXPECT_EQ(cheb3_fit(nullptr, 4, &c, 1), KELVA_ERR_PARAM);
  EXPECT_EQ(cheb3_fit(v.data(), 4, nullptr, 1), KELVA_ERR_PARAM);
  EXPECT_EQ(cheb3_fit(v.data(), 0, &c, 1), KELVA_ERR_PARAM);
}

// A cubic in the row index for 20 rows, then the same cubic shifted by 1000.
std::vector<double> cubic_then_jump() {
  std::vector<double> v(60);
  for (int k = 0; k < 60; ++k) {
    const double t = k;
    v[k] = 0.001 * t * t * t - 0.05 * t * t + 0.3 * t + 2 + (k >= 20 ? 1000 : 0);
  }
  return v;
}

TEST(Chebyshev, FindMaxLengthGrowsThenBisects) {
  const std::vector<double> v = cubic_then_jump();
  std::vector<uint64_t> tried;
  const uint64_t searched = kelva::cheb3_search_length(4, 60, [&](uint64_t len) {
    tried.push_back(len);
    return fits_prefix(v, 0, len, 0.001);
  });
  EXPECT_EQ(tried, (std::vector<uint64_t>{4, 8, 16, 32, 24, 20, 22, 21}));
  EXPECT_EQ(searched, 20u);

  cheb3_coeffs c{};
  ASSERT_EQ(cheb3_find_max_length(v.data(), 0, 4, 60, &c, 0.001), 20u);
  cheb3_coeffs expected;
  cheb3_compute_coeffs(v.data(), 20, &expected);
  EXPECT_EQ(c.c0, expected.c0);
  EXPECT_EQ(c.c1, expected.c1);
  EXPECT_EQ(c.c2, expected.c2);
  EXPECT_EQ(c.c3, expected.c3);
  EXPECT_EQ(cheb3_find_max_length(v.data(), 0, 4, 60, nullptr, 0.001), 20u);
  // From row 20 on everything is one cubic.
  EXPECT_EQ(cheb3_find_max_length(v.data(), 20, 4, 40, &c, 0.001), 40u);
}

TEST(Chebyshev, FindMaxLengthRulesOutImpossibleSegments) {
  const std::vector<double> v = cubic_then_jump();
  const cheb3_coeffs untouched{7, 7, 7, 7};
  cheb3_coeffs c = untouched;
  EXPECT_EQ(cheb3_find_max_length(v.data(), 0, 1, 3, &c, 1), 0u);   // M < 4
  EXPECT_EQ(cheb3_find_max_length(v.data(), 0, 10, 8, &c, 1), 0u);  // M < m
  EXPECT_EQ(cheb3_find_max_length(nullptr, 0, 4, 8, &c, 1), 0u);
  // Four values always fit a cubic; five across the jump do not.
  EXPECT_EQ(cheb3_find_max_length(v.data(), 16, 5, 8, &c, 0.001), 0u);
  EXPECT_EQ(c.c0, untouched.c0);

  std::vector<uint64_t> tried;
  kelva::cheb3_search_length(1, 60, [&](uint64_t len) {
    tried.push_back(len);
    return true;
  });
  EXPECT_EQ(tried, (std::vector<uint64_t>{4, 8, 16, 32, 60}));
  tried.clear();
  EXPECT_EQ(kelva::cheb3_search_length(13, 60,
                                       [&](uint64_t len) {
                                         tried.push_back(len);
                                         return len <= 13;
                                       }),
            13u);
  EXPECT_EQ(tried.front(), 13u);
}

// The search never assumes that fitting is monotone: whatever the predicate, the result
// fits, is at least the first length, and is either the maximum or below a failed length.
TEST(Chebyshev, SearchResultHoldsForArbitraryPredicates) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 2000; ++trial) {
    const uint64_t max_len = rng() % 300;
    const uint64_t min_len = rng() % 40;
    std::vector<bool> table(max_len + 1);
    const int density = static_cast<int>(rng() % 100);
    for (auto&& b : table) b = static_cast<int>(rng() % 100) < density;
    std::vector<uint64_t> failed;
    const uint64_t got = kelva::cheb3_search_length(min_len, max_len, [&](uint64_t len) {
      EXPECT_LE(len, max_len);
      if (!table[len]) failed.push_back(len);
      return static_cast<bool>(table[len]);
    });
    if (got == 0) continue;
    EXPECT_TRUE(table[got]);
    EXPECT_GE(got, std::max<uint64_t>(4, min_len));
    bool longer_failed = false;
    for (uint64_t f : failed) longer_failed = longer_failed || f == got + 1;
    EXPECT_TRUE(got == max_len || longer_failed) << got;
  }
}

}  // namespace

// Fitting a prefix after keeping a shorter one must give the coefficients of a fresh fit
// bit for bit, whatever lengths were kept on the way (odd and even, short and long).
TEST(Chebyshev, PrefixFitsMatchFreshFitsBitForBit) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> uni(-1, 1);
  std::vector<double> v(3000);
  for (size_t k = 0; k < v.size(); ++k) v[k] = 50 + 10 * std::sin(k * 0.003) + 0.01 * uni(rng);
  const std::vector<std::vector<uint64_t>> paths = {
      {4, 5, 6, 7}, {7, 4, 9}, {5, 1000, 1001, 2999, 3000}, {33, 64, 65, 127, 128, 129}, {2, 3, 4}};
  for (const std::vector<uint64_t>& path : paths) {
    kelva::Cheb3PrefixFit fitter(v.data());
    for (uint64_t len : path) {
      cheb3_coeffs got, fresh;
      fitter.fit(len, &got);
      fitter.keep();
      cheb3_compute_coeffs(v.data(), len, &fresh);
      EXPECT_EQ(got.c0, fresh.c0) << len;
      EXPECT_EQ(got.c1, fresh.c1) << len;
      EXPECT_EQ(got.c2, fresh.c2) << len;
      EXPECT_EQ(got.c3, fresh.c3) << len;
    }
  }
}

// The search reuses sums between the lengths it tries; it must find what the same search
// finds with a fresh fit per length.
TEST(Chebyshev, FindMaxLengthAgreesWithFreshFitsPerLength) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> uni(-1, 1);
  for (int trial = 0; trial < 200; ++trial) {
    const size_t n = 8 + rng() % 2000;
    std::vector<double> v(n);
    const double freq = 0.001 + 0.05 * (uni(rng) + 1);
    for (size_t k = 0; k < n; ++k) v[k] = 3 * std::sin(k * freq) + 0.001 * uni(rng);
    const uint64_t start = rng() % 4;
    const uint64_t max_len = n - start;
    const uint64_t min_len = rng() % 40;
    const double eps = std::pow(10.0, -1.0 - static_cast<double>(rng() % 3));
    const uint64_t expected = kelva::cheb3_search_length(
        min_len, max_len, [&](uint64_t len) { return fits_prefix(v, start, len, eps); });
    cheb3_coeffs c{};
    EXPECT_EQ(cheb3_find_max_length(v.data(), start, min_len, max_len, &c, eps), expected) << trial;
  }
}

// Sums taken from the run's first value keep a large common offset from drowning the shape.
TEST(Chebyshev, FitIgnoresALargeCommonOffset) {
  const cheb3_coeffs shape{0.5, -2.0, 0.75, 0.25};
  for (double offset : {1e6, -3e9, 1e12}) {
    for (uint64_t n : {5u, 300u, 4096u}) {
      std::vector<double> v = sample(shape, n);
      for (double& x : v) x += offset;
      cheb3_coeffs got;
      cheb3_compute_coeffs(v.data(), n, &got);
      const double tol = 1e-15 * std::fabs(offset);
      EXPECT_NEAR(got.c0, shape.c0 + offset, tol) << n;
      EXPECT_NEAR(got.c1, shape.c1, tol) << n;
      EXPECT_NEAR(got.c2, shape.c2, tol) << n;
      EXPECT_NEAR(got.c3, shape.c3, tol) << n;
    }
  }
}

// The check looks at the values in chunks from the end; a single bad value anywhere, in a
// full chunk or in the short one at the start, must be found, and a NaN residual passes
// or fails as asked.
TEST(Chebyshev, RunCheckFindsABadValueAtAnyPosition) {
  const cheb3_coeffs c{1.0, 0.5, -0.25, 0.125};
  for (uint64_t n : {2u, 5u, 63u, 64u, 65u, 129u, 300u}) {
    const std::vector<double> exact = sample(c, n);
    EXPECT_TRUE(kelva::cheb3_run_within(exact.data(), n, c, 1e-12, true)) << n;
    for (uint64_t p = 0; p < n; ++p) {
      std::vector<double> v = exact;
      v[p] += 0.01;
      EXPECT_FALSE(kelva::cheb3_run_within(v.data(), n, c, 0.005, true)) << n << " " << p;
      EXPECT_FALSE(kelva::cheb3_run_within(v.data(), n, c, 0.005, false)) << n << " " << p;
      EXPECT_TRUE(kelva::cheb3_run_within(v.data(), n, c, 0.01 + 1e-9, true)) << n << " " << p;
      v[p] = NAN;
      EXPECT_FALSE(kelva::cheb3_run_within(v.data(), n, c, 0.005, true)) << n << " " << p;
      EXPECT_TRUE(kelva::cheb3_run_within(v.data(), n, c, 0.005, false)) << n << " " << p;
    }
  }
}

// Model values over any stretch of a grid are cheb3_eval at cheb3_grid_x, bit for bit.
TEST(Chebyshev, EvalGridMatchesPointwiseEvaluation) {
  const cheb3_coeffs c{-3.5, 1.25, 0.5, -0.75};
  struct Case {
    uint64_t length, first, count;
  };
  const Case cases[] = {{1, 0, 1},      {2, 0, 2},        {100, 0, 100},
                        {300, 37, 200}, {4096, 4000, 96}, {65535, 65000, 535}};
  for (const Case& tc : cases) {
    std::vector<double> out(tc.count + 1, 42.0);
    kelva::cheb3_eval_grid(c, tc.length, tc.first, tc.count, out.data());
    for (uint64_t j = 0; j < tc.count; ++j) {
      ASSERT_EQ(out[j], cheb3_eval(&c, cheb3_grid_x(tc.first + j, tc.length)))
          << tc.length << " " << tc.first + j;
    }
    EXPECT_EQ(out[tc.count], 42.0);
  }
}
