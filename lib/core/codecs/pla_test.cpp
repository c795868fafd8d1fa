/*
 * Runs columns of doubles through an encoder that stores them as straight-line or cubic segments
 * plus integer residuals, then checks the decoder, the mean query and the stored bytes. The encode
 * helper feeds most tests; decode, residuals_of and models_of each read its result back from a
 * different side, as values, as corrections and as bare model output. One flag gives the record
 * kind for the whole column, so it has to travel with the records to every reader. Random columns
 * and records come from fixed seeds, and canary elements placed after output buffers reveal writes
 * past the end.
 */
#include "core/codecs/pla.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/bytes.h"
#include "core/codecs/residuals.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Result of one encoder call. The status has to be checked first, because the buffers are cut to
// their used size and the flag is meaningful only after KELVA_OK.
struct Encoded {
  kelva_status_t status = KELVA_OK;
  Bytes segments;
  size_t count = 0;
  uint8_t cubic = 0;
  Bytes residuals;

  // All records of a column have the same kind, so record s starts at s * record_size(): 18 bytes
  // apart for lines, 34 for cubics.
  size_t record_size() const { return cubic ? PLA_CUBIC_RECORD_SIZE : PLA_LINEAR_RECORD_SIZE; }
};

Encoded encode(const std::vector<double>& v, uint32_t limit, double eps) {
  Encoded e;
  // 34 bytes is one cubic record, so there is room even if every value gets a segment of its own.
  // Capacity limits are tested separately by calling pla_encode directly.
  e.segments.resize(34 * v.size() + 42);
  e.residuals.resize(12 * v.size() + 8);
  size_t res_len = 0;
  // A value the encoder has no reason to produce, so a flag left unwritten shows up in tests that
  // compare it with 0 or 1.
  e.cubic = 0xEE;
  e.status = pla_encode(v.data(), v.size(), limit, e.segments.data(), e.segments.size(), &e.count,
                        eps, &e.cubic, e.residuals.data(), e.residuals.size(), &res_len);
  if (e.status == KELVA_OK) {
    e.segments.resize(e.count * e.record_size());
    e.residuals.resize(res_len);
  }
  return e;
}

std::vector<double> decode(const Encoded& e, size_t n) {
  std::vector<double> out(n);
  // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot be used in a
  // function that returns a value. A failed decode is recorded and the test carries on.
  EXPECT_EQ(pla_decode(e.segments.data(), e.count, e.cubic, e.residuals.data(), e.residuals.size(),
                       n, out.data()),
            KELVA_OK);
  return out;
}

// The corrections stored next to the models, one per row across all segments, as whole multiples
// of 1e-6.
std::vector<int64_t> residuals_of(const Encoded& e, size_t n) {
  std::vector<int64_t> r(n);
  EXPECT_EQ(residuals_decode(e.residuals.data(), e.residuals.size(), r.data(), n), KELVA_OK);
  return r;
}

// Model value of every row, from the stored records; also checks the lengths add up.
std::vector<double> models_of(const Encoded& e, size_t n) {
  std::vector<double> m;
  for (size_t s = 0; s < e.count; ++s) {
    const uint8_t* rec = e.segments.data() + s * e.record_size();
    if (e.cubic) {
      pla_cubic_segment seg;
      pla_load_cubic(rec, &seg);
      // The row index k starts again at 0 in each record, so the models are laid end to end in
      // record order to line up with the column.
      for (uint64_t k = 0; k < seg.length; ++k) m.push_back(pla_cubic_model(&seg, k));
    } else {
      pla_linear_segment seg;
      pla_load_linear(rec, &seg);
      for (uint64_t k = 0; k < seg.length; ++k) m.push_back(pla_linear_model(&seg, k));
    }
  }
  EXPECT_EQ(m.size(), n);
  return m;
}

TEST(Pla, SingleValueIsOneFlatLinearSegment) {
  const Encoded e = encode({3.25}, 32, 0.1);
  ASSERT_EQ(e.status, KELVA_OK);
  ASSERT_EQ(e.count, 1u);
  EXPECT_EQ(e.cubic, 0);
  pla_linear_segment seg;
  pla_load_linear(e.segments.data(), &seg);
  // One point fixes no slope, so the line is flat through the value itself and the residual is 0.
  EXPECT_EQ(seg.slope, 0.0);
  EXPECT_EQ(seg.intercept, 3.25);
  EXPECT_EQ(seg.length, 1);
  EXPECT_EQ(residuals_of(e, 1), std::vector<int64_t>{0});
  EXPECT_EQ(decode(e, 1), std::vector<double>{3.25});
}

TEST(Pla, LinearRecordsAreByteExact) {
  // The first four values lie exactly on 1 + k and the rest on a constant 10. The jump from 4 to
  // 10 is far beyond the bound of 0.5, so the column splits into lengths 4 and 5.
  const std::vector<double> v = {1, 2, 3, 4, 10, 10, 10, 10, 10};
  const Encoded e = encode(v, 0, 0.5);
  ASSERT_EQ(e.status, KELVA_OK);
  EXPECT_EQ(e.cubic, 0);
  ASSERT_EQ(e.count, 2u);
  // Two packed 18-byte records: slope at 0, intercept at 8 and a 16-bit length at 16,
  // little-endian. The second record therefore starts at offset 18, which is not aligned for a
  // double.
  Bytes expected(36);
  kelva::store_f64_le(&expected[0], 1.0);
  kelva::store_f64_le(&expected[8], 1.0);
  kelva::store_u16_le(&expected[16], 4);
  kelva::store_f64_le(&expected[18], 0.0);
  kelva::store_f64_le(&expected[26], 10.0);
  kelva::store_u16_le(&expected[34], 5);
  EXPECT_EQ(e.segments, expected);
  EXPECT_EQ(e.residuals, (Bytes{0x10, 0x00, 0x09}));
  EXPECT_EQ(decode(e, v.size()), v);

  // The mean is taken from the records without the residuals: 1 + 2 + 3 + 4 + 5 * 10 = 60 over 9
  // rows. The bound handed back is the eps passed in.
  double mean = 0, bound = 0;
  ASSERT_EQ(pla_query_mean(e.segments.data(), e.count, &mean, &bound, 0.5), KELVA_OK);
  EXPECT_DOUBLE_EQ(mean, 60.0 / 9.0);
  EXPECT_EQ(bound, 0.5);
}

TEST(Pla, CubicSegmentsAndTheirResiduals) {
  const std::vector<double> v = {1, 2, 3, 4, 10, 10, 10, 10, 10};
  const Encoded e = encode(v, 32, 0.5);
  ASSERT_EQ(e.status, KELVA_OK);
  EXPECT_EQ(e.cubic, 1);
  ASSERT_EQ(e.count, 2u);
  ASSERT_EQ(e.segments.size(), 68u);
  pla_cubic_segment first, second;
  pla_load_cubic(&e.segments[0], &first);
  pla_load_cubic(&e.segments[34], &second);
  // A cubic bends enough to take in the first 10 as a fifth row, where the linear encoding of the
  // same column stops after 4.
  EXPECT_EQ(first.length, 5);
  EXPECT_EQ(second.length, 4);
  EXPECT_NEAR(second.coeffs.c0, 10, 1e-12);
  // The least-squares cubic through 1, 2, 3, 4, 10 misses them by 5/70 times 1, -4, 6, -4, 1,
  // where 5 is their fourth difference. That is 0.071429, -0.285714, 0.428571 and so on, stored in
  // units of 1e-6. The largest miss, 0.43, is still under the eps of 0.5.
  EXPECT_EQ(residuals_of(e, v.size()),
            (std::vector<int64_t>{71429, -285714, 428571, -285714, 71429, 0, 0, 0, 0}));
  const std::vector<double> got = decode(e, v.size());
  // Rounding a residual to a whole unit of 1e-6 costs at most half a unit, far less than the eps
  // the models are held to.
  for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(got[i], v[i], 0.5e-6) << i;
}

TEST(Pla, EqualValuesPickCubicOnlyBelowTheLimit) {
  // Both models fit equal values perfectly, so the length decides: 10 rows is under the limit of
  // 32 and gives a cubic record, while 40 rows is over it and gives a line.
  const Encoded ten = encode(std::vector<double>(10, 2.5), 32, 0.01);
  ASSERT_EQ(ten.status, KELVA_OK);
  EXPECT_EQ(ten.cubic, 1);
  ASSERT_EQ(ten.count, 1u);
  pla_cubic_segment c;
  pla_load_cubic(ten.segments.data(), &c);
  EXPECT_EQ(c.length, 10);

  const Encoded forty = encode(std::vector<double>(40, 2.5), 32, 0.01);
  ASSERT_EQ(forty.status, KELVA_OK);
  EXPECT_EQ(forty.cubic, 0);
  ASSERT_EQ(forty.count, 1u);
  pla_linear_segment l;
  pla_load_linear(forty.segments.data(), &l);
  EXPECT_EQ(l.length, 40);
  EXPECT_EQ(l.slope, 0.0);
}

TEST(Pla, LinearSegmentsInACubicColumnKeepTheirModel) {
  // A short curved stretch makes the column cubic; the long ramp stays a linear segment
  // written as a cubic record with c0 = intercept + J and c1 = J.
  std::vector<double> v;
  // 50 rows is more than the limit of 32, so the ramp is fitted as a line. The five scattered
  // values after it are what turn the whole column cubic.
  for (int k = 0; k < 50; ++k) v.push_back(2.0 * k);
  for (double x : {0.0, 7.0, -3.0, 11.0, 5.0}) v.push_back(x);
  const Encoded e = encode(v, 32, 0.5);
  ASSERT_EQ(e.status, KELVA_OK);
  ASSERT_EQ(e.cubic, 1);
  pla_cubic_segment ramp;
  pla_load_cubic(e.segments.data(), &ramp);
  EXPECT_EQ(ramp.length, 50);
  EXPECT_NEAR(ramp.coeffs.c1, 49.0, 1e-9);
  EXPECT_NEAR(ramp.coeffs.c0, 49.0, 1e-9);
  EXPECT_EQ(ramp.coeffs.c2, 0.0);
  EXPECT_EQ(ramp.coeffs.c3, 0.0);
  const std::vector<double> got = decode(e, v.size());
  for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(got[i], v[i], 0.5e-6) << i;
}

TEST(Pla, NonPositiveEpsFollowsTheRange) {
  std::vector<double> ramp;
  for (int k = 0; k <= 100; ++k) ramp.push_back(k + 0.04 * std::sin(k * 1.7));
  // Pinning both ends makes the range exactly 100, since the ripple of at most 0.04 keeps the
  // other rows inside it. The automatic eps is then 0.001 * 100 = 0.1, the value used for the
  // explicit run.
  ramp.back() = 100;
  ramp.front() = 0;
  // NaN belongs with zero and the negatives: a NaN eps also selects the automatic bound instead of
  // failing the call.
  for (double eps : {0.0, -1.0, std::nan("")}) {
    for (uint32_t limit : {0u, 32u}) {
      const Encoded automatic = encode(ramp, limit, eps);
      const Encoded explicit_eps = encode(ramp, limit, 0.1);
      ASSERT_EQ(automatic.status, KELVA_OK);
      EXPECT_EQ(automatic.segments, explicit_eps.segments);
      EXPECT_EQ(automatic.residuals, explicit_eps.residuals);
    }
  }
  // With a range of 0 the relative rule would give an eps of 0, so a fixed 1e-6 takes its place.
  const std::vector<double> flat(20, 4.0);
  EXPECT_EQ(encode(flat, 0, 0).segments, encode(flat, 0, 1e-6).segments);
}

TEST(Pla, OutputsMustFitTheirCapacities) {
  const std::vector<double> v = {1, 2, 3, 4, 10, 10, 10, 10, 10};
  for (uint32_t limit : {0u, 32u}) {
    const Encoded ref = encode(v, limit, 0.5);
    ASSERT_EQ(ref.status, KELVA_OK);
    const size_t seg_bytes = ref.segments.size();
    const size_t res_bytes = ref.residuals.size();
    struct Case {
      size_t seg_cap, res_cap;
      kelva_status_t status;
    };
    // One byte less than needed in either buffer is enough to fail. Capacity 0 gives the memory
    // error and not a parameter error, as the pointer is still valid thanks to the four extra
    // bytes below.
    const Case cases[] = {{seg_bytes, res_bytes, KELVA_OK},
                          {seg_bytes - 1, res_bytes, KELVA_ERR_MEMORY},
                          {seg_bytes, res_bytes - 1, KELVA_ERR_MEMORY},
                          {0, res_bytes, KELVA_ERR_MEMORY}};
    for (const Case& tc : cases) {
      // Four canary bytes follow the capacity the encoder is told about; they must still read 0xAA
      // after success and failure alike.
      Bytes seg(tc.seg_cap + 4, 0xAA), res(tc.res_cap + 4, 0xAA);
      size_t count = 0, res_len = 0;
      uint8_t flag = 9;
      EXPECT_EQ(pla_encode(v.data(), v.size(), limit, seg.data(), tc.seg_cap, &count, 0.5, &flag,
                           res.data(), tc.res_cap, &res_len),
                tc.status);
      // Count and flag are filled in even when the call fails for lack of room, with the same
      // values as a successful run.
      EXPECT_EQ(count, ref.count);
      EXPECT_EQ(flag, ref.cubic);
      for (size_t i = tc.seg_cap; i < seg.size(); ++i) ASSERT_EQ(seg[i], 0xAA);
      for (size_t i = tc.res_cap; i < res.size(); ++i) ASSERT_EQ(res[i], 0xAA);
    }
  }
}

TEST(Pla, EncoderRefusesValuesThatAreNotFinite) {
  const double inf = std::numeric_limits<double>::infinity();
  // The bad value sits at the start, in the middle and at the end, and NaN comes with both signs,
  // so a check that looks at only some rows or one bit pattern would be caught. An eps of 0 also
  // makes the encoder derive a range from such data.
  const std::vector<double> cases[] = {
      {1, 2, std::nan(""), 4}, {inf, 1, 2}, {1, 2, -inf}, {1, 2, 3, 4, 5, -std::nan("")}};
  for (const std::vector<double>& values : cases) {
    for (uint32_t limit : {0u, 32u, 65535u}) {
      for (double eps : {0.0, 0.1}) EXPECT_EQ(encode(values, limit, eps).status, KELVA_ERR_CODEC);
    }
  }
  // Each call below leaves out one required pointer while the remaining arguments stay usable.
  size_t count, len;
  uint8_t buf[64];
  const double one = 1;
  EXPECT_EQ(pla_encode(nullptr, 1, 0, buf, 64, &count, 1, nullptr, buf, 64, &len), KELVA_ERR_PARAM);
  EXPECT_EQ(pla_encode(&one, 1, 0, nullptr, 64, &count, 1, nullptr, buf, 64, &len),
            KELVA_ERR_PARAM);
  EXPECT_EQ(pla_encode(&one, 1, 0, buf, 64, nullptr, 1, nullptr, buf, 64, &len), KELVA_ERR_PARAM);
  EXPECT_EQ(pla_encode(&one, 1, 0, buf, 64, &count, 1, nullptr, nullptr, 64, &len),
            KELVA_ERR_PARAM);
  EXPECT_EQ(pla_encode(&one, 1, 0, buf, 64, &count, 1, nullptr, buf, 64, nullptr), KELVA_ERR_PARAM);
  uint8_t flag = 5;
  // An empty column is valid: it succeeds with no records and no residual bytes, and the flag is
  // set to 0 and not left at 5.
  EXPECT_EQ(pla_encode(&one, 0, 0, buf, 64, &count, 1, &flag, buf, 64, &len), KELVA_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(flag, 0);
}

// Models one huge bound away from their values would need residuals beyond int64, or could
// not give the small values back; the encoder cuts segments instead of storing such rows.
TEST(Pla, SegmentsAreCutWhereAModelCannotCarryARow) {
  struct Case {
    std::vector<double> values;
    double eps;
  };
  // Residuals count units of 1e-6, so an int64 reaches about 9.2e12. In the first row eps = 1e20
  // would accept a model 1e14 away, but its residual would be 1e20 units. The eps test alone
  // therefore cannot decide where a segment ends.
  const Case cases[] = {
      {{0, 1e14, -1e14, 1e14, -1e14}, 1e20},
      {{0, 1e14, 0, 1e14, 0, 1e14, 0}, 1e20},
      {{1e16, 1, 1e16, 1, 1e16, 1, 1e16, 1}, 1e17},
      {{2.8426124038970096e+154, 1.0000000004802416, 1.9751242561169679e-317, -1.5e-209, -1.5e-209,
        8e-310, 1.4e-312, 3.7e-270, 1.3e-231},
       0x1p-15},
      {{1e300, -1e300, 1e300, 5, -1e300}, 0},
  };
  for (const Case& tc : cases) {
    for (uint32_t limit : {0u, 32u, 65535u}) {
      const Encoded e = encode(tc.values, limit, tc.eps);
      ASSERT_EQ(e.status, KELVA_OK);
      const size_t n = tc.values.size();
      double eps = tc.eps;
      // Only the last case has eps 0; its values run from -1e300 to 1e300, so the automatic bound
      // is 0.001 of 2e300.
      if (eps <= 0) eps = 0.001 * 2e300;
      const std::vector<double> got = decode(e, n);
      const std::vector<double> models = models_of(e, n);
      for (size_t i = 0; i < n; ++i) {
        // Two separate promises: the decoded value is held to the tight decode error, while the
        // model alone only has to stay within eps.
        EXPECT_LE(std::fabs(got[i] - tc.values[i]), pla_max_decode_error(tc.values[i], eps)) << i;
        EXPECT_LE(std::fabs(models[i] - tc.values[i]), eps) << i;
      }
    }
  }
}

TEST(Pla, LongColumnsSplitAtTheRecordLengthLimit) {
  // The length field has 16 bits, so a perfectly flat column of 70000 rows still needs two
  // records, of 65535 and 4465 rows.
  const std::vector<double> v(70000, 1.5);
  const Encoded e = encode(v, 0, 0.1);
  ASSERT_EQ(e.status, KELVA_OK);
  ASSERT_EQ(e.count, 2u);
  pla_linear_segment a, b;
  pla_load_linear(&e.segments[0], &a);
  pla_load_linear(&e.segments[18], &b);
  EXPECT_EQ(a.length, 65535);
  EXPECT_EQ(b.length, 70000 - 65535);
  EXPECT_EQ(decode(e, v.size()), v);
}

enum class Shape { kSmooth, kNoisy, kStepped, kRandomWalk, kConstant, kHuge, kTiny, kMixed };

// Draws one column of the given shape. The generator is passed by reference and keeps advancing,
// so successive calls give different columns, and the order of calls decides which data each case
// sees.
std::vector<double> generate(Shape shape, size_t n, std::mt19937_64& rng) {
  std::normal_distribution<double> noise(0, 1);
  std::uniform_real_distribution<double> uni(-1, 1);
  std::vector<double> v(n);
  double walk = uni(rng) * 100;
  const double base = uni(rng) * 1000;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i);
    switch (shape) {
      case Shape::kSmooth:
        v[i] = base + 20 * std::sin(t * 0.01) + 0.001 * noise(rng);
        break;
      case Shape::kNoisy:
        v[i] = base + noise(rng) * 50;
        break;
      case Shape::kStepped:
        // Steps of 10 every 37 rows with a spike of 0.5 on the first row of each: 0.5, 0, 0, ...
        // then 10.5 at row 37. The spikes test segment starts under a small eps.
        v[i] = std::floor(t / 37) * 10 + (i % 37 == 0 ? 0.5 : 0);
        break;
      case Shape::kRandomWalk:
        walk += noise(rng) * 0.3;
        v[i] = walk;
        break;
      case Shape::kConstant:
        v[i] = base;
        break;
      case Shape::kHuge:
        // Near 1e15 neighbouring doubles are about 0.125 apart, far coarser than a residual unit,
        // so rounding dominates the decode error here.
        v[i] = 1e15 + uni(rng) * 1e12 + t;
        break;
      case Shape::kTiny:
        v[i] = uni(rng) * 1e-300;
        break;
      case Shape::kMixed:
        // Every fifth row is negative zero; the others reach up to 1e6 in magnitude, so neighbours
        // can differ by many orders of magnitude.
        v[i] = (i % 5 == 0) ? -0.0 : uni(rng) * std::pow(10.0, rng() % 7);
        break;
    }
  }
  return v;
}

// Every value decodes within half a residual unit plus rounding, and every stored model is
// within eps of its value, over many shapes, sizes, limits and bounds.
TEST(Pla, RoundTripsGeneratedColumns) {
  std::mt19937_64 rng(2024);
  const Shape shapes[] = {Shape::kSmooth,   Shape::kNoisy, Shape::kStepped, Shape::kRandomWalk,
                          Shape::kConstant, Shape::kHuge,  Shape::kTiny,    Shape::kMixed};
  const size_t sizes[] = {1, 2, 3, 4, 5, 9, 31, 256, 1000, 4096};
  // 0 rules out cubics, 32 allows them for short segments, and 65535 is above every size used
  // here.
  const uint32_t limits[] = {0, 32, 65535};
  for (Shape shape : shapes) {
    for (size_t n : sizes) {
      for (uint32_t limit : limits) {
        for (double eps_request : {0.0, 1e-4, 0.05, 3.0}) {
          const std::vector<double> v = generate(shape, n, rng);
          const Encoded e = encode(v, limit, eps_request);
          ASSERT_EQ(e.status, KELVA_OK) << static_cast<int>(shape) << " " << n << " " << limit;
          double eps = eps_request;
          // Repeats the encoder's automatic rule, so the checks below use the bound it actually
          // worked with. If that rule changes, this copy and the one in the next test must change
          // too.
          if (eps <= 0) {
            const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
            eps = (*hi - *lo) < 1e-12 ? 1e-6 : 0.001 * (*hi - *lo);
          }
          const std::vector<double> got = decode(e, n);
          const std::vector<double> models = models_of(e, n);
          for (size_t i = 0; i < n; ++i) {
            ASSERT_LE(std::fabs(got[i] - v[i]), pla_max_decode_error(v[i], eps))
                << static_cast<int>(shape) << " n=" << n << " row " << i;
            ASSERT_LE(std::fabs(models[i] - v[i]), eps)
                << static_cast<int>(shape) << " n=" << n << " row " << i;
          }
          if (limit == 0) {
            EXPECT_EQ(e.cubic, 0);
          }
        }
      }
    }
  }
}

// Columns spanning many magnitudes and bounds from tiny to huge: every row decodes within
// the bound and every stored model is within eps of its row, without rounding slack.
TEST(Pla, WideColumnsKeepEveryRowWithinBounds) {
  std::mt19937_64 rng(77);
  std::uniform_real_distribution<double> uni(-1, 1);
  for (int trial = 0; trial < 600; ++trial) {
    const size_t n = 1 + rng() % 300;
    const int top = static_cast<int>(rng() % 300);
    std::vector<double> v(n);
    // The exponent is drawn afresh for each row up to a ceiling chosen per column, and about a
    // quarter of the rows are 0, so tiny and huge values end up side by side.
    for (auto& x : v) x = rng() % 4 == 0 ? 0.0 : uni(rng) * std::pow(10.0, rng() % (top + 1));
    // Half of the trials use the automatic bound, the others a power of ten from 1e-15 to 1e24.
    const double eps_request = rng() % 2 ? 0.0 : std::pow(10.0, static_cast<int>(rng() % 40) - 15);
    const uint32_t limit = static_cast<uint32_t>(rng() % 3 == 0 ? 0 : rng() % 2 ? 32 : 65535);
    const Encoded e = encode(v, limit, eps_request);
    ASSERT_EQ(e.status, KELVA_OK) << trial;
    double eps = eps_request;
    if (eps <= 0) {
      const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
      eps = (*hi - *lo) < 1e-12 ? 1e-6 : 0.001 * (*hi - *lo);
    }
    const std::vector<double> got = decode(e, n);
    const std::vector<double> models = models_of(e, n);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_LE(std::fabs(got[i] - v[i]), pla_max_decode_error(v[i], eps)) << trial << " " << i;
      ASSERT_LE(std::fabs(models[i] - v[i]), eps) << trial << " " << i;
    }
  }
}

TEST(Pla, DecoderRejectsLengthsThatDisagreeWithTheRowCount) {
  const std::vector<double> v = {1, 2, 3, 4, 10, 10, 10, 10, 10};
  for (uint32_t limit : {0u, 32u}) {
    const Encoded e = encode(v, limit, 0.5);
    ASSERT_EQ(e.status, KELVA_OK);
    // The records cover 9 rows, so 8 and 10 are the nearest misses on either side. Asking for 0
    // rows is an error as well, since the records still describe 9.
    for (size_t n : {0u, 1u, 8u, 10u, 100u}) {
      // One element more than the decoder is told about; it must keep its 42.0 even though the
      // records may cover more rows than n.
      std::vector<double> out(n + 1, 42.0);
      EXPECT_EQ(pla_decode(e.segments.data(), e.count, e.cubic, e.residuals.data(),
                           e.residuals.size(), n, out.data()),
                KELVA_ERR_FORMAT)
          << n;
      EXPECT_EQ(out[n], 42.0);
    }
    // Fewer records than were written leave rows uncovered.
    std::vector<double> out(v.size());
    EXPECT_EQ(pla_decode(e.segments.data(), e.count - 1, e.cubic, e.residuals.data(),
                         e.residuals.size(), v.size(), out.data()),
              KELVA_ERR_FORMAT);
    // A residual stream one residual short.
    EXPECT_EQ(pla_decode(e.segments.data(), e.count, e.cubic, e.residuals.data(),
                         e.residuals.size() - 1, v.size(), out.data()),
              KELVA_ERR_FORMAT);
  }
  // Records of length 0 contribute nothing.
  Bytes recs(3 * 18);
  // The line k over three rows sits between two empty records. Had an empty record taken up a row,
  // its intercept of 5 would show and the last value would not be 2.
  const pla_linear_segment empty{5, 5, 0}, three{1, 0, 3};
  pla_store_linear(&recs[0], &empty);
  pla_store_linear(&recs[18], &three);
  pla_store_linear(&recs[36], &empty);
  const uint8_t zeros[] = {0x10, 0x00, 0x03};
  double out[3];
  ASSERT_EQ(pla_decode(recs.data(), 3, 0, zeros, sizeof zeros, 3, out), KELVA_OK);
  EXPECT_EQ(out[2], 2.0);
  // A missing record pointer is refused even when there are no records and no rows to decode.
  EXPECT_EQ(pla_decode(nullptr, 0, 0, zeros, 3, 0, out), KELVA_ERR_PARAM);
  EXPECT_EQ(pla_decode(recs.data(), 3, 0, nullptr, 3, 3, out), KELVA_ERR_PARAM);
  EXPECT_EQ(pla_decode(recs.data(), 3, 0, zeros, 3, 3, nullptr), KELVA_ERR_PARAM);
  // The single record read here is an empty one, so 0 rows agrees with the lengths and an empty
  // residual stream is enough.
  EXPECT_EQ(pla_decode(recs.data(), 1, 0, zeros, 0, 0, out), KELVA_OK);
}

TEST(Pla, DecoderIsSafeOnRandomRecords) {
  std::mt19937_64 rng(99);
  for (int trial = 0; trial < 5000; ++trial) {
    const uint8_t kind = static_cast<uint8_t>(rng() % 2);
    const size_t record = kind ? 34 : 18;
    const size_t count = rng() % 6;
    // The extra byte keeps the pointer non-null when count is 0, so a parameter error can only
    // stem from the residual buffer.
    Bytes recs(count * record + 1);
    for (auto& b : recs) b = static_cast<uint8_t>(rng());
    size_t total = 0;
    for (size_t s = 0; s < count; ++s) {
      // Two out of three lengths are below 20 and the rest may be anything up to 65535, so row
      // totals range from nothing to several hundred thousand.
      const uint16_t len = static_cast<uint16_t>(rng() % 3 == 0 ? rng() : rng() % 20);
      kelva::store_u16_le(&recs[s * record + record - 2], len);
      total += len;
    }
    Bytes res(rng() % 40);
    for (auto& b : res) b = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng());
    if (!res.empty()) res[0] = static_cast<uint8_t>((rng() % 3) * 0x10);
    // Half of the trials ask for exactly the rows the records cover; otherwise nearly every trial
    // would end at the length mismatch.
    const size_t n = rng() % 2 ? total : rng() % 64;
    std::vector<double> out(n + 1, 42.0);
    const kelva_status_t st =
        pla_decode(recs.data(), count, kind, res.data(), res.size(), n, out.data());
    // An empty vector may return a null pointer, the one situation in which a parameter error is
    // accepted.
    ASSERT_TRUE(st == KELVA_OK || st == KELVA_ERR_FORMAT ||
                (st == KELVA_ERR_PARAM && res.data() == nullptr));
    ASSERT_EQ(out[n], 42.0);
  }
}

TEST(Pla, QueryMeanOfLinearRecords) {
  Bytes recs(2 * 18);
  // The lines give 1 + 2 + 3 + 4 = 10 and 5 * 10 = 50, hence 60 / 9. Each segment is weighted by
  // its length; averaging the two segment means, 2.5 and 10, would give 6.25.
  const pla_linear_segment a{1, 1, 4}, b{0, 10, 5};
  pla_store_linear(&recs[0], &a);
  pla_store_linear(&recs[18], &b);
  double mean = 0, bound = 0;
  ASSERT_EQ(pla_query_mean(recs.data(), 2, &mean, &bound, 0.25), KELVA_OK);
  EXPECT_DOUBLE_EQ(mean, 60.0 / 9.0);
  EXPECT_EQ(bound, 0.25);
  EXPECT_EQ(pla_query_mean(recs.data(), 2, &mean, nullptr, 0.25), KELVA_OK);
  EXPECT_EQ(pla_query_mean(recs.data(), 0, &mean, &bound, 0.25), KELVA_ERR_NOTFOUND);
  EXPECT_EQ(pla_query_mean(nullptr, 2, &mean, &bound, 0.25), KELVA_ERR_PARAM);
  EXPECT_EQ(pla_query_mean(recs.data(), 2, nullptr, &bound, 0.25), KELVA_ERR_PARAM);
  // No records at all is reported as not found, whereas records that cover no rows give a query
  // error, because there is nothing to divide by.
  const pla_linear_segment empty{3, 3, 0};
  pla_store_linear(&recs[0], &empty);
  EXPECT_EQ(pla_query_mean(recs.data(), 1, &mean, &bound, 0.25), KELVA_ERR_QUERY);
}

}  // namespace
