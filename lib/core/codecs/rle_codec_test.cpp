/*
 * Checks the run-length codec from both sides: columns are encoded and compared with payloads
 * built by hand, and payloads are handed to the decoder, the parser and the two run queries. The
 * encode and decode helpers expect success and fill their buffers with a recognisable pattern
 * first, so stray writes and unwritten rows show up. Damaged payloads come from bytes_of, which
 * takes the run count and the run bytes separately and so lets them disagree. The last test draws
 * random columns and compares the answers taken from the runs with the same figures computed row
 * by row.
 */
#include "core/codecs/rle_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/bytes.h"

namespace {

constexpr uint8_t kCanary = 0xA5;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr uint64_t kCanaryBits = 0x7FF4DEADBEEF0001ull;  // a signalling NaN no codec writes

// The buffer is 16 bytes longer than the capacity passed on, so a write beyond the capacity lands
// in canary bytes instead of outside the vector. Passing exactly RLE_CAPACITY also tests that this
// bound is enough. The expectations do not stop the caller: if encoding fails before setting len,
// the result is an empty vector.
std::vector<uint8_t> encode(const std::vector<double>& v) {
  const size_t capacity = RLE_CAPACITY(v.size());
  std::vector<uint8_t> out(capacity + 16, kCanary);
  size_t len = 0;
  EXPECT_EQ(rle_encode(v.data(), static_cast<uint32_t>(v.size()), out.data(), capacity, &len),
            KELVA_OK);
  // The check starts at len, not at the capacity, so the encoder may not touch even the free room
  // it asks for before each run.
  EXPECT_TRUE(std::all_of(out.begin() + len, out.end(), [](uint8_t b) { return b == kCanary; }))
      << "write past " << len;
  out.resize(len);
  return out;
}

// Rows start out as the canary NaN, so a caller can tell a row the decoder skipped from one it
// wrote.
std::vector<double> decode(const std::vector<uint8_t>& payload, size_t n) {
  std::vector<double> out(n, kelva::f64_from_bits(kCanaryBits));
  EXPECT_EQ(rle_decode(payload.data(), payload.size(), out.data(), static_cast<uint32_t>(n)),
            KELVA_OK);
  return out;
}

// Builds D, the dictionary, R and then the raw run bytes. Nothing ties runs to tail: a count of 3
// followed by two runs is how a test gets a payload that ends early.
std::vector<uint8_t> bytes_of(std::initializer_list<double> dict, uint32_t runs,
                              std::initializer_list<uint8_t> tail) {
  std::vector<uint8_t> p(1 + 8 * dict.size() + 4);
  p[0] = static_cast<uint8_t>(dict.size());
  size_t at = 1;
  for (const double d : dict) {
    kelva::store_f64_le(&p[at], d);
    at += 8;
  }
  kelva::store_u32_le(&p[at], runs);
  p.insert(p.end(), tail.begin(), tail.end());
  return p;
}

// Three runs over two entries: 5 three times, 7 twice, 5 once. The value 5 returns after 7, so the
// last run must reuse index 0 instead of adding an entry.
const std::vector<double> kExample = {5, 5, 5, 7, 7, 5};

TEST(RleCodec, PayloadsAreByteExact) {
  EXPECT_EQ(encode(kExample), bytes_of({5, 7}, 3, {0, 3, 1, 2, 0, 1}));
  // 1 byte for D, 16 for two entries and 4 for R make 21, and three runs of two bytes add 6.
  EXPECT_EQ(encode(kExample).size(), 27u);
  EXPECT_EQ(encode({-2.5}), bytes_of({-2.5}, 1, {0, 1}));
  EXPECT_EQ(encode({-2.5}).size(), 15u);
  // A length of 4096 needs two varint bytes: its low seven bits are 0, giving 0x80 with the
  // continuation bit, and 4096 >> 7 is 32, or 0x20.
  const auto full = encode(std::vector<double>(4096, 3.25));
  EXPECT_EQ(full, bytes_of({3.25}, 1, {0, 0x80, 0x20}));
  EXPECT_EQ(full.size(), 16u);
  // 300 is 2 * 128 + 44, so the length is stored as 44 | 0x80 = 0xAC followed by 0x02.
  std::vector<double> three_hundred(300, 1.0);
  three_hundred.push_back(2.0);
  EXPECT_EQ(encode(three_hundred), bytes_of({1, 2}, 2, {0, 0xAC, 0x02, 1, 1}));
}

TEST(RleCodec, DictionaryHoldsSixtyFourValues) {
  std::vector<double> v;
  for (int i = 0; i < 64; ++i) v.push_back(i * 0.5);
  // A 65th row that repeats the first value finds its entry, so the limit applies to distinct
  // values and not to rows.
  v.push_back(0.0);
  const auto payload = encode(v);
  EXPECT_EQ(payload[0], 64);
  EXPECT_EQ(decode(payload, v.size()), v);

  v.push_back(1000.0);
  // Sized by RLE_CAPACITY so that the refusal can only come from the 65th distinct value, not from
  // lack of room.
  std::vector<uint8_t> out(RLE_CAPACITY(v.size()));
  size_t len = 0;
  EXPECT_EQ(rle_encode(v.data(), static_cast<uint32_t>(v.size()), out.data(), out.size(), &len),
            KELVA_ERR_CODEC);
}

TEST(RleCodec, EncoderRefusals) {
  std::vector<uint8_t> out(600, kCanary);
  size_t len = 12345;
  const double v[] = {1, 1, 2};
  EXPECT_EQ(rle_encode(nullptr, 3, out.data(), out.size(), &len), KELVA_ERR_PARAM);
  EXPECT_EQ(rle_encode(v, 0, out.data(), out.size(), &len), KELVA_ERR_PARAM);
  EXPECT_EQ(rle_encode(v, 3, nullptr, out.size(), &len), KELVA_ERR_PARAM);
  EXPECT_EQ(rle_encode(v, 3, out.data(), out.size(), nullptr), KELVA_ERR_PARAM);
  // The NaN is tried as the first value and in mid-column, with either sign. It is refused while
  // the dictionary is gathered, before any byte is written, which the canary check at the end of
  // this test relies on.
  for (const auto& with_nan : {std::vector<double>{kNaN}, std::vector<double>{1, 2, -kNaN, 2}}) {
    EXPECT_EQ(rle_encode(with_nan.data(), static_cast<uint32_t>(with_nan.size()), out.data(),
                         out.size(), &len),
              KELVA_ERR_CODEC);
  }
  // Two entries need 8*2 + 17 = 33 bytes before any run; then 10 free bytes before each run.
  EXPECT_EQ(rle_encode(v, 3, out.data(), 32, &len), KELVA_ERR_CODEC);
  EXPECT_EQ(rle_encode(v, 3, out.data(), 33, &len), KELVA_OK);  // 21 + one run, then 10 free
  EXPECT_EQ(len, 25u);
  const double alternating[] = {1, 2, 1, 2};
  // Four runs this time. After two of them the position is 25, and 33 - 25 leaves 8 free bytes,
  // below the 10 wanted before the third.
  EXPECT_EQ(rle_encode(alternating, 4, out.data(), 33, &len), KELVA_ERR_CODEC);
  // Before the fourth run the position is 27, and 37 - 27 is exactly the 10 bytes wanted, so 37 is
  // the smallest capacity that works here.
  EXPECT_EQ(rle_encode(alternating, 4, out.data(), 37, &len), KELVA_OK);
  EXPECT_EQ(len, 29u);
  EXPECT_TRUE(std::all_of(out.begin() + 37, out.end(), [](uint8_t b) { return b == kCanary; }));
}

TEST(RleCodec, SignedZerosKeepTheirSigns) {
  const std::vector<double> values = {-0.0, 0.0, 0.0, 1.0, -0.0, -0.0};
  const auto payload = encode(values);
  EXPECT_EQ(payload[0], 3);  // -0.0, 0.0 and 1.0 are entries of their own
  const auto d = decode(payload, values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    // Bits are compared because == holds between -0.0 and 0.0 and would hide a lost sign.
    EXPECT_EQ(kelva::f64_bits(d[i]), kelva::f64_bits(values[i])) << i;
  }
  rle_run_stats s;
  ASSERT_EQ(rle_query_stats(payload.data(), payload.size(), &s), KELVA_OK);
  EXPECT_EQ(s.count, values.size());
  EXPECT_EQ(s.min, 0.0);
  EXPECT_EQ(s.max, 1.0);
  EXPECT_EQ(s.sum, 1.0);
}

TEST(RleCodec, StatisticsAndCountsFollowFromTheRuns) {
  const auto payload = encode(kExample);
  rle_run_stats s;
  ASSERT_EQ(rle_query_stats(payload.data(), payload.size(), &s), KELVA_OK);
  EXPECT_EQ(s.count, 6u);
  EXPECT_EQ(s.sum, 34.0);
  EXPECT_DOUBLE_EQ(s.mean, 34.0 / 6);
  EXPECT_EQ(s.min, 5.0);
  EXPECT_EQ(s.max, 7.0);
  // The reference is the mean of squares less the square of the mean, 33 - 32.11 = 0.89 or so. The
  // codec sums squared deviations instead, so the two may differ in the last digits and need a
  // tolerance.
  EXPECT_NEAR(s.variance, (4 * 25 + 2 * 49) / 6.0 - (34.0 / 6) * (34.0 / 6), 1e-13);

  struct Case {
    // An int rather than kelva_cmp_t, so the table can also hold values outside the five
    // comparisons.
    int op;
    double threshold;
    uint64_t expected;
  };
  const Case cases[] = {
      {KELVA_CMP_GT, 5, 2},
      {KELVA_CMP_GTE, 5, 6},
      {KELVA_CMP_LT, 7, 4},
      {KELVA_CMP_LTE, 5, 4},
      {KELVA_CMP_EQ, 5, 4},
      {KELVA_CMP_EQ, 6, 0},
      {KELVA_CMP_GTE, kNaN, 0},
      {KELVA_CMP_LT, kInf, 6},
      // Comparisons outside the five count nothing.
      {5, 5, 0},
      {7, 5, 0},
  };
  for (const Case& c : cases) {
    // Starts at a value no case expects, so an expected 0 has to be written by the query.
    uint64_t count = 777;
    ASSERT_EQ(rle_query_count_where(payload.data(), payload.size(), static_cast<kelva_cmp_t>(c.op),
                                    &count, c.threshold),
              KELVA_OK);
    EXPECT_EQ(count, c.expected) << "op " << c.op << " threshold " << c.threshold;
  }
  uint64_t count;
  EXPECT_EQ(rle_query_count_where(payload.data(), payload.size(), KELVA_CMP_EQ, nullptr, 5),
            KELVA_ERR_PARAM);
  EXPECT_EQ(rle_query_count_where(nullptr, 27, KELVA_CMP_EQ, &count, 5), KELVA_ERR_PARAM);
  EXPECT_EQ(rle_query_stats(payload.data(), payload.size(), nullptr), KELVA_ERR_PARAM);
}

// The extremes are those of the run values even at the ends of the double range, and the
// variance of a constant column is exactly 0 rather than a small negative difference.
TEST(RleCodec, StatisticsAtTheEdges) {
  struct Case {
    std::vector<double> values;
    double min, max;
  };
  // Two DBL_MAX rows overflow the sum to infinity, yet their deviations from the pivot are 0. The
  // all-positive and all-negative columns show that the 0.0 which min and max start from never
  // leaks into the result.
  const Case cases[] = {
      {{DBL_MAX, DBL_MAX}, DBL_MAX, DBL_MAX},
      {{kInf}, kInf, kInf},
      {{-kInf, -DBL_MAX}, -kInf, -DBL_MAX},
      {{0.1, 0.1, 0.1}, 0.1, 0.1},
  };
  for (const Case& c : cases) {
    const auto payload = encode(c.values);
    rle_run_stats s;
    ASSERT_EQ(rle_query_stats(payload.data(), payload.size(), &s), KELVA_OK);
    EXPECT_EQ(s.min, c.min);
    EXPECT_EQ(s.max, c.max);
    if (std::isfinite(c.min) && c.min == c.max) {
      EXPECT_EQ(s.variance, 0.0);
    }
  }
  // No runs: nothing to take extremes from.
  const auto empty = bytes_of({4.0}, 0, {});
  rle_run_stats s;
  ASSERT_EQ(rle_query_stats(empty.data(), empty.size(), &s), KELVA_OK);
  EXPECT_EQ(s.count, 0u);
  EXPECT_EQ(s.min, 0.0);
  EXPECT_EQ(s.max, 0.0);
  EXPECT_EQ(s.mean, 0.0);
}

TEST(RleCodec, RunsBeyondTheRowCountAreCut) {
  const auto payload = encode(kExample);
  // Four rows take the whole first run and one row of the second. The third run is still read but
  // adds no rows.
  const auto d = decode(payload, 4);
  EXPECT_EQ(d, (std::vector<double>{5, 5, 5, 7}));
  // Runs that cover fewer rows leave the rest untouched; no runs write nothing.
  const auto short_runs = bytes_of({1.0, 2.0}, 2, {1, 2, 0, 1});
  const auto partial = decode(short_runs, 6);
  EXPECT_EQ(partial[0], 2.0);
  EXPECT_EQ(partial[2], 1.0);
  for (size_t i = 3; i < 6; ++i) EXPECT_EQ(kelva::f64_bits(partial[i]), kCanaryBits);
  const auto none = decode(bytes_of({1.0}, 0, {}), 3);
  for (const double x : none) EXPECT_EQ(kelva::f64_bits(x), kCanaryBits);
}

// Each malformed payload gets the same status from every reader; none reads past its end
// (the payloads live in vectors of their exact size).
TEST(RleCodec, MalformedPayloadsAreRejectedByEveryReader) {
  // Long enough for 65 entries, R and one run, so it is the value of D that gets it refused and
  // not its length.
  std::vector<uint8_t> d65(1 + 8 * 65 + 4 + 2, 0);
  d65[0] = 65;
  // All 65537 runs are well formed and present; only their number is over the limit. rle_parse and
  // the queries refuse it, while rle_decode stores no runs and sets no such bound, hence the
  // separate decode column in the table.
  std::vector<uint8_t> too_many_runs = bytes_of({1.0}, RLE_MAX_RUNS + 1, {});
  for (uint32_t r = 0; r <= RLE_MAX_RUNS; ++r) {
    too_many_runs.push_back(0);
    too_many_runs.push_back(1);
  }
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    kelva_status_t parse;
    kelva_status_t decode;
  };
  // The varint cases sit on either side of the 32-bit limit. A fifth byte supplies bits 28 and up,
  // so 0x0F completes 2^32 - 1 and is accepted, while 0x1F also sets bit 32 and is refused.
  const Case cases[] = {
      {"D = 0", {0, 0, 0, 0, 0, 0, 0}, KELVA_ERR_FORMAT, KELVA_ERR_FORMAT},
      {"D = 65", d65, KELVA_ERR_FORMAT, KELVA_ERR_FORMAT},
      {"dictionary cut", {1, 0, 0, 0, 0, 0, 0, 0, 0}, KELVA_ERR_FORMAT, KELVA_ERR_FORMAT},
      {"R cut", {1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, KELVA_ERR_FORMAT, KELVA_ERR_FORMAT},
      {"index equal to D", bytes_of({1.0, 2.0}, 1, {2, 1}), KELVA_ERR_FORMAT, KELVA_ERR_FORMAT},
      {"fewer runs than R", bytes_of({1.0}, 3, {0, 1, 0, 1}), KELVA_ERR_FORMAT, KELVA_ERR_FORMAT},
      {"varint cut", bytes_of({1.0}, 1, {0, 0x81}), KELVA_ERR_FORMAT, KELVA_ERR_FORMAT},
      {"fifth varint byte continues", bytes_of({1.0}, 1, {0, 0x81, 0x80, 0x80, 0x80, 0x81, 0}),
       KELVA_ERR_FORMAT, KELVA_ERR_FORMAT},
      {"varint beyond 32 bits", bytes_of({1.0}, 1, {0, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F}),
       KELVA_ERR_FORMAT, KELVA_ERR_FORMAT},
      {"R above the run room", too_many_runs, KELVA_ERR_FORMAT, KELVA_OK},
      {"largest 32-bit length", bytes_of({1.0}, 1, {0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), KELVA_OK,
       KELVA_OK},
      {"trailing bytes", bytes_of({1.0}, 1, {0, 2, 9, 9, 9}), KELVA_OK, KELVA_OK},
  };
  std::vector<double> dict(RLE_MAX_DICT);
  // rle_parse is told no array sizes, so the caller must provide RLE_MAX_RUNS elements in each
  // array whatever R says.
  std::vector<uint32_t> index(RLE_MAX_RUNS), length(RLE_MAX_RUNS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t d = 0;
    uint32_t r = 0;
    EXPECT_EQ(rle_parse(c.payload.data(), c.payload.size(), dict.data(), &d, index.data(),
                        length.data(), &r),
              c.parse);
    rle_run_stats s;
    EXPECT_EQ(rle_query_stats(c.payload.data(), c.payload.size(), &s), c.parse);
    uint64_t count = 0;
    EXPECT_EQ(rle_query_count_where(c.payload.data(), c.payload.size(), KELVA_CMP_GT, &count, 0),
              c.parse);
    double out[8];
    EXPECT_EQ(rle_decode(c.payload.data(), c.payload.size(), out, 8), c.decode);
  }
  double out[1];
  uint8_t d;
  uint32_t r;
  const uint8_t one = 1;
  EXPECT_EQ(rle_decode(&one, 0, out, 1), KELVA_ERR_PARAM);
  EXPECT_EQ(rle_decode(nullptr, 15, out, 1), KELVA_ERR_PARAM);
  EXPECT_EQ(rle_decode(&one, 1, nullptr, 1), KELVA_ERR_PARAM);
  EXPECT_EQ(rle_parse(&one, 0, dict.data(), &d, index.data(), length.data(), &r), KELVA_ERR_PARAM);
  // The single byte would be refused as a format error, so KELVA_ERR_PARAM shows that the output
  // pointers are checked before the payload is read.
  EXPECT_EQ(rle_parse(&one, 1, dict.data(), &d, nullptr, length.data(), &r), KELVA_ERR_PARAM);
}

TEST(RleCodec, EveryTruncationIsRejected) {
  const auto payload = encode({1.5, 1.5, -3.0, 1e300, 1e300, 1e300, 1.5, -3.0});
  // Any cut must fail: one inside the first 29 bytes breaks the dictionary or R, and a later one
  // leaves fewer than the five runs R announces. A cut of 0 is an empty payload, which counts as a
  // parameter error.
  for (size_t cut = 0; cut < payload.size(); ++cut) {
    const std::vector<uint8_t> prefix(payload.begin(), payload.begin() + cut);
    double out[8];
    const kelva_status_t status = rle_decode(prefix.data(), prefix.size(), out, 8);
    EXPECT_EQ(status, cut == 0 ? KELVA_ERR_PARAM : KELVA_ERR_FORMAT) << "cut " << cut;
    rle_run_stats s;
    EXPECT_NE(rle_query_stats(prefix.data(), prefix.size(), &s), KELVA_OK);
  }
}

// Generated columns of at most 64 distinct values, specials included: decoding restores
// every row bit for bit (a zero of either sign as the one seen first), and the statistics
// and counts agree with those computed from the rows.
TEST(RleCodec, RoundTripAndQueriesOfGeneratedColumns) {
  // The fixed seed makes a failing trial repeatable, and reducing raw draws with % avoids library
  // distributions, whose results vary between implementations.
  std::mt19937_64 rng(314159);
  const double specials[] = {0.0,
                             -0.0,
                             kInf,
                             -kInf,
                             DBL_MAX,
                             -DBL_MAX,
                             DBL_MIN,
                             5e-324,
                             1.0,
                             std::nextafter(1.0, 2.0),
                             std::nextafter(1.0, 0.0),
                             -1e-300};
  for (int trial = 0; trial < 300; ++trial) {
    // The 200000 rows of the first trial can exceed RLE_MAX_RUNS runs if mean_run comes out as 1
    // or 2, and the queries would then refuse the payload. Keep this in mind when changing the
    // seed or the order of the draws. Later trials have at most 4096 rows and cannot get there.
    const size_t n = trial == 0 ? 200000 : 1 + rng() % 4096;
    const size_t distinct = 1 + rng() % 64;
    std::vector<double> pool(distinct);
    for (size_t j = 0; j < distinct; ++j) {
      // The other values are quarters from -25 to 24.75, which doubles hold exactly. The cast to a
      // signed type comes before the subtraction because an unsigned draw below 100 would wrap
      // around.
      pool[j] = (rng() % 4 == 0) ? specials[rng() % std::size(specials)]
                                 : static_cast<double>(static_cast<int64_t>(rng() % 200) - 100) / 4;
    }
    const uint64_t mean_run = 1 + rng() % 300;
    std::vector<double> v;
    while (v.size() < n) {
      const double x = pool[rng() % distinct];
      // Lengths are drawn from 1 to 2 * mean_run, and the last is cut to end at n. Neighbouring
      // draws may pick the same value, which the encoder then merges into one run.
      const size_t run = std::min<size_t>(n - v.size(), 1 + rng() % (2 * mean_run));
      v.insert(v.end(), run, x);
    }
    const auto payload = encode(v);
    ASSERT_FALSE(payload.empty());
    const auto d = decode(payload, n);
    bool has_inf_pair = false;
    for (size_t i = 0; i < n; ++i) {
      if (v[i] == 0.0) {
        ASSERT_EQ(d[i], 0.0);
      } else {
        ASSERT_EQ(kelva::f64_bits(d[i]), kelva::f64_bits(v[i]))
            << "trial " << trial << " row " << i;
      }
    }
    bool pos_inf = false, neg_inf = false;
    for (const double x : v) {
      pos_inf |= x == kInf;
      neg_inf |= x == -kInf;
    }
    // Adding infinities of opposite sign gives NaN, so such a column must report a NaN sum.
    has_inf_pair = pos_inf && neg_inf;

    rle_run_stats s;
    ASSERT_EQ(rle_query_stats(payload.data(), payload.size(), &s), KELVA_OK);
    EXPECT_EQ(s.count, n);
    EXPECT_EQ(s.min, *std::min_element(v.begin(), v.end()));
    EXPECT_EQ(s.max, *std::max_element(v.begin(), v.end()));
    // The 1e300 bound keeps out DBL_MAX as well as the infinities, since a few such rows overflow
    // the sum and leave no usable reference.
    bool finite = std::all_of(v.begin(), v.end(), [](double x) { return std::fabs(x) < 1e300; });
    if (finite) {
      long double sum = 0, sq = 0;
      for (const double x : v) sum += x;
      const long double mean = sum / n;
      for (const double x : v) sq += (x - mean) * (x - mean);
      // The codec adds length * value per run and the reference adds row by row, so rounding
      // differs; the tolerance grows with the sum and with n.
      EXPECT_NEAR(s.sum, static_cast<double>(sum),
                  1e-12 * (1 + std::fabs(static_cast<double>(sum))) * n);
      EXPECT_NEAR(s.variance, n >= 2 ? static_cast<double>(sq / n) : 0.0,
                  1e-9 * (1 + static_cast<double>(sq / n)));
      EXPECT_GE(s.variance, 0.0);
    } else if (has_inf_pair) {
      EXPECT_TRUE(std::isnan(s.sum));
    }
    // Relies on the five comparisons having consecutive values from KELVA_CMP_GT to KELVA_CMP_EQ.
    for (int op = KELVA_CMP_GT; op <= KELVA_CMP_EQ; ++op) {
      // Taking the threshold from the pool makes exact ties likely, which is where GT and GTE, or
      // LT and LTE, part ways.
      const double t = pool[rng() % distinct];
      uint64_t expected = 0;
      for (const double x : v) {
        expected += op == KELVA_CMP_GT    ? x > t
                    : op == KELVA_CMP_GTE ? x >= t
                    : op == KELVA_CMP_LT  ? x < t
                    : op == KELVA_CMP_LTE ? x <= t
                                          : x == t;
      }
      uint64_t count = 0;
      ASSERT_EQ(rle_query_count_where(payload.data(), payload.size(), static_cast<kelva_cmp_t>(op),
                                      &count, t),
                KELVA_OK);
      EXPECT_EQ(count, expected) << "op " << op;
    }
  }
}

}  // namespace
