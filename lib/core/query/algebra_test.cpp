// Closed forms over fitted segments, checked against the fitted values evaluated row by row.
#include "core/query/algebra.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/codecs/chebyshev.h"
#include "core/codecs/pla.h"

namespace {

std::vector<uint8_t> linear_records(const std::vector<pla_linear_segment>& segs) {
  std::vector<uint8_t> out(segs.size() * PLA_LINEAR_RECORD_SIZE);
  for (size_t i = 0; i < segs.size(); ++i) {
    pla_store_linear(out.data() + i * PLA_LINEAR_RECORD_SIZE, &segs[i]);
  }
  return out;
}

std::vector<uint8_t> cubic_records(const std::vector<pla_cubic_segment>& segs) {
  std::vector<uint8_t> out(segs.size() * PLA_CUBIC_RECORD_SIZE);
  for (size_t i = 0; i < segs.size(); ++i) {
    pla_store_cubic(out.data() + i * PLA_CUBIC_RECORD_SIZE, &segs[i]);
  }
  return out;
}

// Fitted values of rows first ... last, evaluated one by one on the segment grid.
std::vector<double> cubic_rows(const cheb3_coeffs& c, uint16_t n, uint32_t first, uint32_t last) {
  std::vector<double> v;
  // Both ends are inclusive, so a whole segment is rows 0 to n - 1u. A range with first > last
  // gives an empty vector, which moments cannot take.
  for (uint32_t k = first; k <= last; ++k) v.push_back(cheb3_eval(&c, cheb3_grid_x(k, n)));
  return v;
}

struct Moments {
  double sum = 0, mean = 0, m2 = 0, min = 0, max = 0;
};

// Works in two passes, because the mean has to be final before deviations from it are squared. m2
// is their plain sum, so the variance tests divide it by n. v must hold at least one value: v[0]
// is read and the size is a divisor.
Moments moments(const std::vector<double>& v) {
  Moments m;
  for (double x : v) m.sum += x;
  m.mean = m.sum / static_cast<double>(v.size());
  m.min = m.max = v[0];
  for (double x : v) {
    m.m2 += (x - m.mean) * (x - m.mean);
    m.min = std::fmin(m.min, x);
    m.max = std::fmax(m.max, x);
  }
  return m;
}

cheb3_coeffs random_coeffs(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> big(-50.0, 50.0);
  std::uniform_real_distribution<double> small(-3.0, 3.0);
  return cheb3_coeffs{big(rng), small(rng), small(rng), small(rng)};
}

TEST(AlgebraLinear, MeanSumsVarianceAndEnds) {
  const auto one = linear_records({{2.0, 1.0, 4}});  // values 1, 3, 5, 7
  double mean = 0, err = 0;
  uint64_t rows = 0;
  ASSERT_EQ(algebra_mean(one.data(), 1, &mean, &rows, &err, 0.125), KELVA_OK);
  EXPECT_DOUBLE_EQ(mean, 4.0);
  EXPECT_EQ(rows, 4u);
  EXPECT_EQ(err, 0.125);

  // Rows 1 and 2 of 2k + 1 are 3 and 5, summing to 8. In the next call the first row lies after
  // the last, which is an empty sum.
  EXPECT_DOUBLE_EQ(algebra_partial_sum(1, 2, 2.0, 1.0), 8.0);
  EXPECT_EQ(algebra_partial_sum(3, 2, 2.0, 1.0), 0.0);
  // The values 1, 3, 5, 7 lie -3, -1, 1, 3 from their mean; the squares add up to 20, and 20 over
  // 4 rows is 5.
  EXPECT_DOUBLE_EQ(algebra_linear_variance(4, 2.0), 5.0);
  EXPECT_EQ(algebra_linear_variance(1, 2.0), 0.0);

  // The segments run 10, 9, 8, 7, 6 and 3, 4, so the maximum comes from the first and the minimum
  // from the second.
  const auto two = linear_records({{-1.0, 10.0, 5}, {1.0, 3.0, 2}});
  kelva_result_t lo{}, hi{};
  ASSERT_EQ(algebra_min(two.data(), 2, &lo, 0.5), KELVA_OK);
  ASSERT_EQ(algebra_max(two.data(), 2, &hi, 0.5), KELVA_OK);
  EXPECT_EQ(lo.value, 3.0);
  EXPECT_EQ(hi.value, 10.0);
  EXPECT_EQ(lo.error_bound, 0.5);

  algebra_summary s;
  algebra_linear_summary(2.0, 1.0, 0, 3, &s);
  EXPECT_EQ(s.n, 4u);
  EXPECT_DOUBLE_EQ(s.mean, 4.0);
  EXPECT_DOUBLE_EQ(s.m2, 20.0);
}

TEST(AlgebraLinear, FailuresLeaveOutputs) {
  const auto empty_lengths = linear_records({{1.0, 1.0, 0}, {2.0, 2.0, 0}});
  double mean = -1, err = -1;
  uint64_t rows = 7;
  // Two records that add up to 0 rows are a different failure from having no records at all.
  EXPECT_EQ(algebra_mean(empty_lengths.data(), 2, &mean, &rows, &err, 0.1), KELVA_ERR_QUERY);
  EXPECT_EQ(algebra_mean(empty_lengths.data(), 0, &mean, &rows, &err, 0.1), KELVA_ERR_NOTFOUND);
  EXPECT_EQ(algebra_mean(nullptr, 1, &mean, &rows, &err, 0.1), KELVA_ERR_PARAM);
  // The three failed calls share the starting values -1 and 7, so a write by one of them shows
  // here.
  EXPECT_EQ(mean, -1);
  EXPECT_EQ(rows, 7u);
  kelva_result_t r{};
  EXPECT_EQ(algebra_min(empty_lengths.data(), 0, &r, 0), KELVA_ERR_NOTFOUND);
  EXPECT_EQ(algebra_max(empty_lengths.data(), 1, nullptr, 0), KELVA_ERR_PARAM);
  double lo = 0, hi = 0;
  EXPECT_EQ(algebra_cheb_min_max(nullptr, 1, &lo, &hi, 0), KELVA_ERR_PARAM);
  EXPECT_EQ(algebra_cheb_mean(empty_lengths.data(), 0, &lo, &rows), KELVA_ERR_NOTFOUND);
}

TEST(AlgebraLinear, SumWhereMatchesRowByRow) {
  struct Case {
    uint16_t n;
    kelva_cmp_t op;
    double a, b, t;
    double sum;
    uint64_t count;
  };
  // Row k has the value a * k + b. With n = 5, a = 1 and b = 0 the rows are 0 to 4, and those
  // above 2.5 are 3 and 4: sum 7, count 2. The flat segment at 4 matches 4 + 1e-10, so equality
  // has a tolerance. An unknown operator or a segment of 0 rows matches nothing and still returns
  // KELVA_OK.
  const Case cases[] = {
      {5, KELVA_CMP_GT, 1, 0, 2.5, 7, 2},
      {5, KELVA_CMP_LT, 1, 0, 2.5, 3, 3},
      {5, KELVA_CMP_GTE, 1, 0, 3, 7, 2},
      {5, KELVA_CMP_LTE, -1, 4, 2, 2 + 1 + 0, 3},
      {5, KELVA_CMP_EQ, 0, 4, 4 + 1e-10, 20, 5},
      {5, KELVA_CMP_EQ, 1, 0, 2, 0, 0},
      {5, static_cast<kelva_cmp_t>(7), 0, 4, 0, 0, 0},
      {0, KELVA_CMP_GT, 1, 0, -10, 0, 0},
      {4, KELVA_CMP_GT, 1, 0, 100, 0, 0},
  };
  for (const Case& c : cases) {
    double sum = -1;
    uint64_t count = 99;
    ASSERT_EQ(algebra_sum_where(c.n, c.op, &sum, &count, c.a, c.b, c.t), KELVA_OK);
    EXPECT_DOUBLE_EQ(sum, c.sum) << c.op << " t=" << c.t;
    EXPECT_EQ(count, c.count) << c.op << " t=" << c.t;
  }
  EXPECT_EQ(algebra_sum_where(3, KELVA_CMP_GT, nullptr, nullptr, 1, 0, 0), KELVA_ERR_PARAM);
}

// The constant coefficient is not the mean on the grid, nor (c1^2 + c2^2 + c3^2)/2 the
// variance: T2 averages towards -1/3 and the line x has variance towards 1/3.
TEST(AlgebraCheb, WholeSegmentMeanAndVarianceAreTheGridValues) {
  const cheb3_coeffs t2{0, 0, 1, 0};
  const cheb3_coeffs line{0, 1, 0, 0};
  // Small n is where the grid strays far from the continuous curve: for n = 3 the points are -1,
  // 0, 1, so T2 has the mean 1/3 and the line the variance 2/3.
  for (uint16_t n : {2, 3, 4, 7, 100, 4096}) {
    const Moments m2 = moments(cubic_rows(t2, n, 0, n - 1u));
    const Moments ml = moments(cubic_rows(line, n, 0, n - 1u));
    EXPECT_NEAR(algebra_cheb_partial_sum(&t2, n, 0, n - 1u), m2.sum, 1e-9 * n) << n;
    EXPECT_NEAR(algebra_cheb_variance(&t2, n), m2.m2 / n, 1e-12) << n;
    EXPECT_NEAR(algebra_cheb_variance(&line, n), ml.m2 / n, 1e-12) << n;
  }
  const auto recs = cubic_records({{t2, 1000}, {{5, 0, 0, 0}, 1000}});
  double mean = 0;
  uint64_t rows = 0;
  ASSERT_EQ(algebra_cheb_mean(recs.data(), 2, &mean, &rows), KELVA_OK);
  EXPECT_EQ(rows, 2000u);
  const double t2_mean = moments(cubic_rows(t2, 1000, 0, 999)).mean;
  // Both segments have 1000 rows, so weighting by rows comes down to the plain average, about
  // 2.334.
  EXPECT_NEAR(mean, (t2_mean + 5.0) / 2.0, 1e-12);
  // On n points T2 averages 2(n + 1) / (3(n - 1)) - 1. For n = 1000 that is -0.3320, about 0.0013
  // from the limit.
  EXPECT_NEAR(t2_mean, -1.0 / 3.0, 2e-3);
  double sum = 0;
  ASSERT_EQ(algebra_cheb_sum(recs.data(), 2, &sum, &rows), KELVA_OK);
  EXPECT_NEAR(sum, mean * 2000.0, 1e-9);
}

TEST(AlgebraCheb, PartialSumEdgeRows) {
  const cheb3_coeffs c{5, 1, 2, 2};
  // A one-row segment has its point at x = 0, where T2 is -1 and T3 is 0, so the result is 5 - 2 =
  // 3 although rows 3 to 8 were asked for.
  EXPECT_DOUBLE_EQ(algebra_cheb_partial_sum(&c, 1, 3, 8), cheb3_eval(&c, 0.0));
  EXPECT_NEAR(algebra_cheb_partial_sum(&c, 5, 0, 9), moments(cubic_rows(c, 5, 0, 4)).sum, 1e-12);
  EXPECT_EQ(algebra_cheb_partial_sum(&c, 5, 3, 2), 0.0);
  EXPECT_EQ(algebra_cheb_partial_sum(&c, 0, 0, 2), 0.0);
  EXPECT_EQ(algebra_cheb_partial_sum(&c, 5, 7, 9), 0.0);  // starts past the segment
}

// Sums, summaries and grid extremes of random cubics over random sub-ranges against the rows
// evaluated one by one.
TEST(AlgebraCheb, RandomRangesMatchRowByRow) {
  std::mt19937_64 rng(7);
  for (int iter = 0; iter < 3000; ++iter) {
    const cheb3_coeffs c = random_coeffs(rng);
    // A third of the rounds draw only 1 to 12 rows, so that very short segments come up often.
    const uint16_t n = static_cast<uint16_t>(1 + rng() % (iter % 3 == 0 ? 12 : 600));
    const uint32_t first = static_cast<uint32_t>(rng() % n);
    // first is below n, so the modulus is at least 1 and last stays at or below n - 1.
    const uint32_t last = first + static_cast<uint32_t>(rng() % (n - first));
    const Moments want = moments(cubic_rows(c, n, first, last));
    const double scale = 1.0 + std::fabs(want.mean) + std::fabs(want.max - want.min);
    const double m = static_cast<double>(last - first + 1);
    ASSERT_NEAR(algebra_cheb_partial_sum(&c, n, first, last), want.sum, 1e-11 * scale * m) << iter;
    algebra_summary s;
    algebra_cheb_summary(&c, n, first, last, &s);
    ASSERT_EQ(s.n, last - first + 1u);
    ASSERT_NEAR(s.mean, want.mean, 1e-11 * scale) << iter;
    // The second term is a floor: a one-row range has want.m2 = 0, where a purely relative
    // tolerance would leave no room for rounding.
    ASSERT_NEAR(s.m2, want.m2, 1e-10 * (want.m2 + 1e-9 * scale * scale * m)) << iter;
    double lo = 0, hi = 0;
    algebra_cheb_grid_extremes(&c, n, first, last, &lo, &hi);
    // Compared without a tolerance: the extremes must be the very doubles that cheb3_eval gives at
    // the rows.
    ASSERT_EQ(lo, want.min) << iter << " n=" << n << " [" << first << "," << last << "]";
    ASSERT_EQ(hi, want.max) << iter << " n=" << n << " [" << first << "," << last << "]";
  }
}

// The summary of a constant far from 0 has no spread, and a small spread on a large level
// keeps its digits: nothing subtracts the squared mean.
TEST(AlgebraCheb, SpreadDoesNotCancelAgainstLevel) {
  const cheb3_coeffs flat{1e9, 0, 0, 0};
  algebra_summary s;
  algebra_cheb_summary(&flat, 4000, 0, 3999, &s);
  EXPECT_EQ(s.m2, 0.0);
  // The values square to about 1e18, where neighbouring doubles are 128 apart, while the m2 sought
  // is about 5.6e-4.
  const cheb3_coeffs tilted{1e9, 1e-3, 0, 0};
  algebra_cheb_summary(&tilted, 4000, 10, 3000, &s);
  std::vector<double> dev;
  // The reference leaves out the level, which does not change the spread but would round away
  // digits of the deviations.
  for (uint32_t k = 10; k <= 3000; ++k) dev.push_back(1e-3 * cheb3_grid_x(k, 4000));
  EXPECT_NEAR(s.m2, moments(dev).m2, 1e-9 * moments(dev).m2);
}

TEST(AlgebraCheb, MinMaxFindsInteriorExtremes) {
  // The line x with eps 0.5: the ends give -1 and 1.
  const auto line = cubic_records({{{0, 1, 0, 0}, 10}});
  double lo = 0, hi = 0;
  ASSERT_EQ(algebra_cheb_min_max(line.data(), 1, &lo, &hi, 0.5), KELVA_OK);
  // Unlike algebra_min, the bound is folded into the result: -1 - 0.5 and 1 + 0.5.
  EXPECT_DOUBLE_EQ(lo, -1.5);
  EXPECT_DOUBLE_EQ(hi, 1.5);
  // T3 - x/2 peaks at 1.2604 near x = -0.54, between the probe points -0.707 and 0.
  const cheb3_coeffs bump{0, -0.5, 0, 1};
  const auto recs = cubic_records({{bump, 50}});
  ASSERT_EQ(algebra_cheb_min_max(recs.data(), 1, &lo, &hi, 0.0), KELVA_OK);
  // The curve is 4x^3 - 3.5x, whose derivative 12x^2 - 3.5 vanishes here. It is odd, so the
  // minimum mirrors the maximum. The point need not fall on a row: the whole curve is bounded, not
  // just the grid.
  const double xr = -std::sqrt(3.5 / 12.0);
  EXPECT_NEAR(hi, cheb3_eval(&bump, xr), 1e-12);
  EXPECT_NEAR(lo, -cheb3_eval(&bump, xr), 1e-12);
  // Over random cubics the extremes enclose a dense sampling and are reached by it.
  std::mt19937_64 rng(11);
  for (int iter = 0; iter < 300; ++iter) {
    const cheb3_coeffs c = random_coeffs(rng);
    const auto r = cubic_records({{c, 2000}});
    ASSERT_EQ(algebra_cheb_min_max(r.data(), 1, &lo, &hi, 0.0), KELVA_OK);
    // Samples are 1e-4 apart, so a peak is at most 5e-5 from one. With a second derivative of at
    // most 84 they miss it by about 1e-7, inside the 1e-6 allowed below.
    const Moments dense = moments(cubic_rows(c, 20001, 0, 20000));
    EXPECT_LE(lo, dense.min + 1e-12);
    EXPECT_GE(hi, dense.max - 1e-12);
    EXPECT_NEAR(lo, dense.min, 1e-6);
    EXPECT_NEAR(hi, dense.max, 1e-6);
  }
}

TEST(AlgebraSummary, MergeIsParallelVariance) {
  // These are the summaries of 1, 3 and of 5, 7. Merging gives m2 = 2 + 2 + (6 - 2)^2 * 2 * 2 / 4
  // = 20.
  algebra_summary a{2, 2.0, 2.0};
  const algebra_summary b{2, 6.0, 2.0};
  algebra_summary_merge(&a, &b);
  EXPECT_EQ(a.n, 4u);
  EXPECT_DOUBLE_EQ(a.mean, 4.0);
  EXPECT_DOUBLE_EQ(a.m2, 20.0);
  algebra_summary empty{0, 0.0, 0.0};
  algebra_summary_merge(&empty, &b);
  EXPECT_EQ(empty.n, 2u);
  EXPECT_EQ(empty.mean, 6.0);
  // A row count of 0 alone marks a summary as empty, so its 100s must not reach a.
  const algebra_summary nothing{0, 100.0, 100.0};
  algebra_summary_merge(&a, &nothing);
  EXPECT_EQ(a.n, 4u);
  EXPECT_DOUBLE_EQ(a.m2, 20.0);
}

TEST(AlgebraBound, SegmentEncoderChoice) {
  EXPECT_EQ(algebra_segment_epsilon(0.25, 0.0, 100.0), 0.25);
  // Without a positive epsilon the choice is a thousandth of the range, here 0.1 for a range of
  // 100; the tiny ranges below get 1e-6.
  EXPECT_DOUBLE_EQ(algebra_segment_epsilon(0.0, -50.0, 50.0), 0.1);
  EXPECT_EQ(algebra_segment_epsilon(0.0, 3.0, 3.0), 1e-6);
  EXPECT_EQ(algebra_segment_epsilon(-1.0, 3.0, 3.0 + 1e-13), 1e-6);
  // From the fitted range: at least the encoder's choice for any values within it of the fit.
  EXPECT_EQ(algebra_segment_epsilon_from_fit(0.5, 0.0, 10.0), 0.5);
  EXPECT_GE(algebra_segment_epsilon_from_fit(0.0, 0.0, 100.0), 0.1);
  // The values may reach past the fit by the bound on each side. Solving e = 0.001 * (100 + 2e)
  // gives 0.1002, just under this limit.
  EXPECT_LE(algebra_segment_epsilon_from_fit(0.0, 0.0, 100.0), 0.1003);
  EXPECT_EQ(algebra_segment_epsilon_from_fit(0.0, 2.0, 2.0), 1e-6);
  // Values spread over 100 fitted within 0.1: the fit may span only 99.8.
  EXPECT_GE(algebra_segment_epsilon_from_fit(0.0, 0.1, 99.9), 0.1);
}

}  // namespace
