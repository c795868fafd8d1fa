/*
 * Exercises the decimal codec through its detect, encode and decode calls. Fixed cases pin exact
 * payload bytes, the chosen places and width, and the refusals; two seeded random tests then check
 * the round trip. The local encode and decode helpers carry most of the traffic: encode also
 * checks that nothing is written behind the payload, and it returns an empty vector for a refusal.
 * Round trips are mostly compared as bit patterns, because == would let -0.0 pass for 0.0.
 */
#include "core/codecs/decimal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/bytes.h"
#include "core/codecs/raw_stats.h"

namespace {

// Fills buffers before an encode, so a byte that still holds it afterwards counts as untouched.
constexpr uint8_t kCanary = 0xA5;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Indexed by the number of places, 0 to 7; all these powers are exact doubles, so dividing by one
// rounds once.
constexpr double kPow10[] = {1, 10, 100, 1000, 1e4, 1e5, 1e6, 1e7};

// Encodes into a buffer of the largest size any width needs, with guard bytes behind it;
// empty when refused.
std::vector<uint8_t> encode(const std::vector<double>& v) {
  // Width 4 is the widest difference, so a refusal seen through this helper comes from the values
  // and not from lack of room.
  const size_t capacity = decimal_payload_size(v.size(), 4);
  std::vector<uint8_t> out(capacity + 16, kCanary);
  const size_t len =
      decimal_encode(v.data(), static_cast<uint32_t>(v.size()), out.data(), capacity);
  // A refusal gives len 0, and the scan then covers the whole buffer: it also proves that a
  // refused encode wrote nothing.
  EXPECT_TRUE(std::all_of(out.begin() + len, out.end(), [](uint8_t b) { return b == kCanary; }))
      << "write past the payload of " << len << " bytes";
  out.resize(len);
  return out;
}

std::vector<double> decode(const std::vector<uint8_t>& payload, size_t n) {
  std::vector<double> out(n);
  // EXPECT does not stop the test, so after a failed decode the caller still gets a vector of n
  // elements to compare.
  EXPECT_EQ(decimal_decode(payload.data(), payload.size(), out.data(), static_cast<uint32_t>(n)),
            KELVA_OK);
  return out;
}

TEST(Decimal, ThreeValuesAreByteExact) {
  const std::vector<double> v = {1.5, 2.25, 3.0};
  const auto payload = encode(v);
  ASSERT_EQ(payload.size(), 60u);
  raw_stats_hdr hdr;
  ASSERT_EQ(raw_stats_parse_hdr(payload.data(), payload.size(), &hdr), KELVA_OK);
  // The values and their squares (2.25 + 5.0625 + 9 = 16.3125) are exact in binary, so plain
  // equality holds for the sums.
  EXPECT_EQ(hdr.sum, 6.75);
  EXPECT_EQ(hdr.min, 1.5);
  EXPECT_EQ(hdr.max, 3.0);
  EXPECT_EQ(hdr.sum_sq, 16.3125);
  EXPECT_EQ(hdr.count, 3u);
  EXPECT_EQ(hdr.nonzero_count, 3u);
  // Two places and width 1, then the first scaled integer 150 = 0x96 in eight bytes, low byte
  // first. The scaled values 150, 225, 300 step by 75 twice, and zigzag(75) = 150 gives 0x96 again
  // for both differences.
  const std::vector<uint8_t> tail = {0x02, 0x01, 0x96, 0, 0, 0, 0, 0, 0, 0, 0x96, 0x96};
  EXPECT_EQ(std::vector<uint8_t>(payload.begin() + 48, payload.end()), tail);
  EXPECT_EQ(decode(payload, 3), v);
}

TEST(Decimal, DetectionPicksTheSmallestPlacesAndWidth) {
  struct Case {
    const char* what;
    std::vector<double> values;
    uint8_t places;
    uint8_t width;
  };
  // Widths follow from the largest zigzag. Steps of 300 and -100 give 600 and 199, so two bytes
  // are needed; 1234567 to -1 is a step of -1234568, zigzag 2469135, which needs four. The steps
  // 2147483647 and -2147483648 give 4294967294 and 4294967295, the last two values that four bytes
  // hold.
  const Case cases[] = {
      {"tenths", {0.1, 0.2, 0.3}, 1, 1},
      {"integers with a wide step", {1, 2, 1000000000}, 0, 4},
      {"one value", {42.125}, 3, 1},
      {"two places kept at 1e7", {12345678.91}, 2, 1},
      {"three places kept at 1e8", {123456789.123}, 3, 1},
      {"negative cents", {-0.01, -0.02, 0.05}, 2, 1},
      {"two-byte differences", {0, 300, 200}, 0, 2},
      {"zigzag 2^32 - 2", {0, 2147483647.0}, 0, 4},
      {"zigzag 2^32 - 1", {0, -2147483648.0}, 0, 4},
      {"large integers", {4611686018427387904.0, 4611686018427387904.0 + 1024}, 0, 2},
      {"seven places", {0.1234567, -0.0000001}, 7, 4},
      {"positive zero", {0.0, 1.0}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 99 is neither a valid number of places nor a valid width, so an output left unset would
    // show.
    uint8_t places = 99, width = 99;
    ASSERT_TRUE(
        decimal_detect(c.values.data(), static_cast<uint32_t>(c.values.size()), &places, &width));
    EXPECT_EQ(places, c.places);
    EXPECT_EQ(width, c.width);
    // The encoder detects again over the whole column and must agree.
    const auto payload = encode(c.values);
    ASSERT_EQ(payload.size(), decimal_payload_size(c.values.size(), c.width));
    EXPECT_EQ(payload[48], c.places);
    EXPECT_EQ(payload[49], c.width);
  }
}

TEST(Decimal, DecodesByCorrectlyRoundedDivision) {
  // Each of these comes back one unit in the last place off as scaled * (1 / 10^p).
  const std::vector<double> v = {0.3, 15.6, 0.7,    1.1,         2.3,          4.35,
                                 8.2, -0.9, 1.9e-6, 12345678.91, 123456789.123};
  for (const double x : v) {
    // The value is doubled so that element 1 is rebuilt from the first scaled integer plus a
    // difference of 0, not read straight from the stored first integer.
    const auto payload = encode({x, x});
    ASSERT_FALSE(payload.empty()) << x;
    EXPECT_EQ(kelva::f64_bits(decode(payload, 2)[1]), kelva::f64_bits(x)) << x;
  }
  // Stored payloads are read the same way: 156 at one place is 15.6.
  auto payload = encode({15.6});
  ASSERT_EQ(payload[48], 1);
  EXPECT_EQ(decode(payload, 1)[0], 15.6);
}

TEST(Decimal, RefusesWhatItCannotStore) {
  struct Case {
    const char* what;
    std::vector<double> values;
  };
  // Several cases sit just past a limit. 1.5 forces at least one place, which takes 9.3e17 to
  // 9.3e18, above the int64 maximum of about 9.22e18. A step of 2147483648 has zigzag 4294967296,
  // one more than four bytes hold. In mixed columns a single bad value refuses the whole column.
  const Case cases[] = {
      {"nine places", {0.123456789}},
      {"NaN", {1.0, kNaN}},
      {"+inf", {kInf}},
      {"-inf", {2.5, -kInf}},
      {"beyond int64", {1e19}},
      {"beyond int64 once scaled", {1.5, 9.3e17}},
      {"zigzag 2^32", {0, 2147483648.0}},
      {"difference of 3e9", {0, 3000000000.0}},
      {"difference leaving int64", {-9.2e18, 9.2e18}},
      {"subnormal", {1e-320}},
      {"one part in 1e10", {1.0000000001}},
      {"0.1 + 0.2, one unit above 0.3", {0.1 + 0.2}},
      {"one unit above a cent", {std::nextafter(0.01, 1.0)}},
      {"negative zero, which would come back positive", {-0.0, 1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t places = 99, width = 99;
    EXPECT_FALSE(
        decimal_detect(c.values.data(), static_cast<uint32_t>(c.values.size()), &places, &width));
    EXPECT_EQ(places, 99);
    EXPECT_EQ(width, 99);
    EXPECT_TRUE(encode(c.values).empty());
  }
  // These two values encode without trouble, so each refusal below is due to the one bad argument.
  const double v[] = {1.0, 2.0};
  uint8_t places, width;
  EXPECT_FALSE(decimal_detect(nullptr, 2, &places, &width));
  EXPECT_FALSE(decimal_detect(v, 0, &places, &width));
  EXPECT_FALSE(decimal_detect(v, 2, nullptr, &width));
  EXPECT_FALSE(decimal_detect(v, 2, &places, nullptr));
  uint8_t buf[64];
  EXPECT_EQ(decimal_encode(nullptr, 2, buf, sizeof buf), 0u);
  EXPECT_EQ(decimal_encode(v, 0, buf, sizeof buf), 0u);
  EXPECT_EQ(decimal_encode(v, 2, nullptr, sizeof buf), 0u);
}

TEST(Decimal, CapacityMustHoldTheWholePayload) {
  const std::vector<double> v = {1, 2, 1000000000};  // w = 4: 66 bytes
  std::vector<uint8_t> out(80, kCanary);
  // One byte short of 58 + 2 * 4. The size has to be known before the first write, since the
  // buffer must stay untouched.
  EXPECT_EQ(decimal_encode(v.data(), 3, out.data(), 65), 0u);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == kCanary; }));
  EXPECT_EQ(decimal_encode(v.data(), 3, out.data(), 66), 66u);
  EXPECT_EQ(out[66], kCanary);
  const double one = 7.0;
  // A single value has no differences, so 58 bytes are exactly enough.
  EXPECT_EQ(decimal_encode(&one, 1, out.data(), 57), 0u);
  EXPECT_EQ(decimal_encode(&one, 1, out.data(), 58), 58u);
}

TEST(Decimal, DecoderRejectsMalformedPayloads) {
  const std::vector<double> v = {1.5, 2.25, 3.0, 3.75};
  auto payload = encode(v);
  ASSERT_EQ(payload.size(), 61u);
  double out[4];
  EXPECT_EQ(decimal_decode(nullptr, payload.size(), out, 4), KELVA_ERR_PARAM);
  EXPECT_EQ(decimal_decode(payload.data(), payload.size(), nullptr, 4), KELVA_ERR_PARAM);
  // A count of 0 succeeds even with length 0, so it must be handled before the length check.
  EXPECT_EQ(decimal_decode(payload.data(), 0, out, 0), KELVA_OK);
  EXPECT_EQ(decimal_decode(payload.data(), 57, out, 1), KELVA_ERR_FORMAT);
  // Asking for one value of a four-value payload is valid: the caller's n decides, not the count
  // in the header.
  EXPECT_EQ(decimal_decode(payload.data(), 58, out, 1), KELVA_OK);
  // Four values at width 1 need 58 + 3 = 61 bytes.
  EXPECT_EQ(decimal_decode(payload.data(), 60, out, 4), KELVA_ERR_FORMAT);
  for (const uint8_t bad_places : {8, 255}) {
    auto bad = payload;
    bad[48] = bad_places;
    EXPECT_EQ(decimal_decode(bad.data(), bad.size(), out, 4), KELVA_ERR_FORMAT);
  }
  // Width 0 would ask for just 58 bytes, which the length check accepts, so the width itself has
  // to be tested.
  for (const uint8_t bad_width : {0, 3, 8}) {
    auto bad = payload;
    bad[49] = bad_width;
    EXPECT_EQ(decimal_decode(bad.data(), bad.size(), out, 4), KELVA_ERR_FORMAT);
  }
}

// Stored integers that the encoder would never write wrap instead of overflowing.
TEST(Decimal, HostileDifferencesWrap) {
  std::vector<uint8_t> payload(58 + 3 * 4, 0);
  payload[48] = 0;
  payload[49] = 4;
  kelva::store_i64_le(&payload[50], INT64_MAX);
  // 0xFFFFFFFE is the zigzag of 2147483647, so the first addition already passes INT64_MAX and
  // wraps to INT64_MIN + 2147483646.
  for (int i = 0; i < 3; ++i) kelva::store_u32_le(&payload[58 + 4 * i], 0xFFFFFFFEu);
  double out[4];
  ASSERT_EQ(decimal_decode(payload.data(), payload.size(), out, 4), KELVA_OK);
  // INT64_MAX is not representable as a double; both it and this literal round to 2^63.
  EXPECT_EQ(out[0], 9223372036854775807.0);
  EXPECT_TRUE(std::isfinite(out[3]));
}

// Decimals of up to 7 places with up to 14 significant digits: the encoder picks the
// smallest number of places that holds every value, and decoding gives back every value
// bit for bit.
TEST(Decimal, RoundTripOfGeneratedDecimals) {
  // The fixed seed repeats the same columns on each run, so a reported trial number can be
  // reproduced.
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 2000; ++trial) {
    const int p = static_cast<int>(rng() % 8);
    const size_t n = 1 + rng() % 600;
    const int digits = 1 + static_cast<int>(rng() % 14);  // magnitude of the scaled integers
    // At most 10^14, below 2^53, so the scaled integers convert to double exactly and the division
    // is the sole rounding.
    const int64_t span = static_cast<int64_t>(std::pow(10.0, digits));
    std::vector<int64_t> scaled(n);
    scaled[0] = static_cast<int64_t>(rng() % (2 * span)) - span;
    for (size_t i = 1; i < n; ++i) {
      // Mostly small steps, sometimes a jump, sometimes a repeat.
      const int64_t step = (rng() % 8 == 0) ? static_cast<int64_t>(rng() % 100000) - 50000
                                            : static_cast<int64_t>(rng() % 201) - 100;
      // Steps stay within 50000 either way and clamping cannot lengthen them, so the zigzag is at
      // most 100000 and fits four bytes. The encoder therefore has no ground to refuse a trial.
      scaled[i] = std::clamp<int64_t>(scaled[i - 1] + (rng() % 5 == 0 ? 0 : step), -span, span);
    }
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<double>(scaled[i]) / kPow10[p];
    // -0.0 never arises: 0 / 10^p is +0.0.

    int smallest = p;
    // Drops a place while all scaled integers are divisible by the next power of ten. With p = 3
    // and {1500, 2300}, 10 and 100 divide both but 1000 does not, so the result is 1 (1.5 and
    // 2.3). A column of zeros goes down to 0. The index never exceeds p, because smallest is at
    // least 1 here.
    while (smallest > 0 && std::all_of(scaled.begin(), scaled.end(), [&](int64_t s) {
             return s % static_cast<int64_t>(kPow10[p - smallest + 1]) == 0;
           })) {
      --smallest;
    }
    const auto payload = encode(v);
    ASSERT_FALSE(payload.empty()) << "trial " << trial;
    ASSERT_EQ(payload[48], smallest) << "trial " << trial;
    const auto d = decode(payload, n);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(kelva::f64_bits(d[i]), kelva::f64_bits(v[i])) << "trial " << trial << " row " << i;
    }
  }
}

// Whatever the encoder accepts, decimal or nudged, comes back bit for bit.
TEST(Decimal, AcceptedArbitraryDoublesComeBackBitForBit) {
  std::mt19937_64 rng(99);
  // Two literals fall halfway between doubles and round to even: 9007199254740993.0 becomes
  // 9007199254740992 and 4503599627370497.5 becomes 4503599627370498.
  std::vector<double> specials = {0.0,
                                  -0.0,
                                  1.0,
                                  std::nextafter(1.0, 2.0),
                                  std::nextafter(1.0, 0.0),
                                  9007199254740993.0,
                                  4503599627370497.5,
                                  1e15 + 0.3,
                                  0.1 + 0.7,
                                  DBL_MIN,
                                  1e18,
                                  -1e18};
  int accepted = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    std::vector<double> v(1 + rng() % 8);
    for (double& x : v) {
      if (rng() % 3 == 0) {
        x = specials[rng() % specials.size()];
      } else {
        // A decimal, nudged by a few units in the last place half of the time.
        const int p = static_cast<int>(rng() % 8);
        x = static_cast<double>(static_cast<int64_t>(rng() % 2000000000) - 1000000000) / kPow10[p];
        // The coin is drawn again before each step, so longer nudges grow rarer; seven steps is
        // the most.
        for (uint64_t k = rng() % 8; (rng() & 1) && k > 0; --k) x = std::nextafter(x, kInf);
      }
    }
    const auto payload = encode(v);
    // A refusal is a legitimate outcome here; the test constrains just what was accepted.
    if (payload.empty()) continue;
    ++accepted;
    const auto d = decode(payload, v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      ASSERT_EQ(kelva::f64_bits(d[i]), kelva::f64_bits(v[i])) << v[i];
    }
  }
  // Without this bound an encoder that refused everything would pass, as refused trials are
  // skipped.
  EXPECT_GT(accepted, 200);  // the property was exercised
}

}  // namespace
