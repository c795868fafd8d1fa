/*
 * Checks that numeric columns squeezed into 8-bit or 16-bit codes come back within half a code
 * step, and that unusable input is turned away without touching the output. Most checks pass
 * through two helpers: one encodes into a buffer of exactly the payload size and returns an empty
 * vector on refusal, the other decodes and expects success. A test must therefore look for an
 * empty payload before indexing into it. Fixed examples pin the byte layout, tables cover refusals
 * and length checks, and seeded random columns test the error bound.
 */
#include "core/codecs/quant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/codecs/raw_stats.h"

namespace {

constexpr uint8_t kCanary = 0xA5;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The highest code at a width, which is also the number of steps between the smallest and largest
// value. The tests use it both as the code expected for the maximum and as the divisor that gives
// the step size.
double levels_of(uint8_t bits) { return bits == 8 ? QUANT_LEVELS_8 : QUANT_LEVELS_16; }

// Reads the code of row i straight from the payload, without the decoder, so the encoder's choice
// of code is tested on its own. Codes of 16 bits are stored low byte first: bytes 0x34 0x12 give
// 0x1234.
uint32_t code_at(const std::vector<uint8_t>& payload, uint8_t bits, size_t i) {
  if (bits == 8) return payload[QUANT_HDR_SIZE + i];
  return payload[QUANT_HDR_SIZE + 2 * i] | (payload[QUANT_HDR_SIZE + 2 * i + 1] << 8);
}

// Encodes into a buffer of exactly the payload size; empty when refused.
std::vector<uint8_t> encode(const std::vector<double>& v, uint8_t bits) {
  // Pre-filling with the canary lets the refusal branch below detect a stray write.
  std::vector<uint8_t> out(quant_payload_size(v.size(), bits), kCanary);
  const size_t len =
      quant_encode(v.data(), static_cast<uint32_t>(v.size()), bits, out.data(), out.size());
  if (len == 0) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == kCanary; }))
        << "a refusal wrote into the buffer";
    return {};
  }
  EXPECT_EQ(len, out.size());
  return out;
}

std::vector<double> decode(const std::vector<uint8_t>& payload, uint8_t bits, size_t n) {
  std::vector<double> out(n);
  EXPECT_EQ(
      quant_decode(payload.data(), payload.size(), bits, out.data(), static_cast<uint32_t>(n)),
      KELVA_OK);
  return out;
}

TEST(Quant, FourValuesAreByteExact) {
  const std::vector<double> v = {0, 1, 2, 10};
  // The range 0 to 10 is cut into 255 steps, so a value maps to value * 25.5: 0 gives 0, 1 gives
  // 25.5 and is stored as 26, 2 gives 51 and 10 gives 255. The payload is 64 header bytes plus one
  // byte per value, 68 in all.
  const auto payload = encode(v, 8);
  ASSERT_EQ(payload.size(), 68u);
  raw_stats_hdr hdr;
  ASSERT_EQ(raw_stats_parse_hdr(payload.data(), payload.size(), &hdr), KELVA_OK);
  EXPECT_EQ(hdr.sum, 13.0);
  EXPECT_EQ(hdr.min, 0.0);
  EXPECT_EQ(hdr.max, 10.0);
  EXPECT_EQ(hdr.sum_sq, 105.0);
  EXPECT_EQ(hdr.count, 4u);
  EXPECT_EQ(hdr.nonzero_count, 3u);
  double base, top;
  // The 48 bytes of statistics are followed by two more doubles, here equal to the column's
  // minimum and maximum.
  std::memcpy(&base, &payload[48], 8);
  std::memcpy(&top, &payload[56], 8);
  EXPECT_EQ(base, 0.0);
  EXPECT_EQ(top, 10.0);
  EXPECT_EQ(std::vector<uint8_t>(payload.begin() + 64, payload.end()),
            (std::vector<uint8_t>{0, 26, 51, 255}));
  const auto d = decode(payload, 8, 4);
  EXPECT_EQ(d[0], 0.0);
  // Code 26 decodes to 26 * 10 / 255, so 1 returns about 0.0196 too high, while 2 sits exactly on
  // code 51 and returns unchanged.
  EXPECT_EQ(d[1], 1.0196078431372548);
  EXPECT_EQ(d[2], 2.0);
  EXPECT_EQ(d[3], 10.0);
}

TEST(Quant, ExtremesTakeTheEndCodesAndConstantsDecodeExactly) {
  for (const uint8_t bits : {uint8_t{8}, uint8_t{16}}) {
    SCOPED_TRACE(static_cast<int>(bits));
    const std::vector<double> v = {3.5, -7.25, 100.0, 0.0, -7.25, 100.0};
    const auto payload = encode(v, bits);
    ASSERT_FALSE(payload.empty());
    EXPECT_EQ(code_at(payload, bits, 1), 0u);
    EXPECT_EQ(code_at(payload, bits, 2), levels_of(bits));
    const auto d = decode(payload, bits, v.size());
    EXPECT_EQ(d[1], -7.25);
    // The minimum has code 0 and must return exactly; the maximum is rebuilt from its code, so a
    // tiny rounding error is allowed.
    EXPECT_NEAR(d[2], 100.0, 1e-12);

    // A constant column has a range of zero, so there is no step to divide by. All its codes must
    // be 0 and each row must decode to the constant itself, even for a subnormal such as 5e-324.
    for (const double c : {0.0, -1e300, 6.02e23, 5e-324, 1.0 / 3.0}) {
      const std::vector<double> constant(17, c);
      const auto cp = encode(constant, bits);
      ASSERT_FALSE(cp.empty());
      for (size_t i = 0; i < constant.size(); ++i) EXPECT_EQ(code_at(cp, bits, i), 0u);
      for (const double x : decode(cp, bits, constant.size())) EXPECT_EQ(x, c);
    }
  }
}

TEST(Quant, EncoderRefusals) {
  const std::vector<double> ok = {1, 2, 3};
  struct Case {
    const char* what;
    std::vector<double> values;
    uint8_t bits;
    // For three values the 8-bit size is 67 and the 16-bit size 70, so a delta of 2 at 16 bits
    // gives 69, one byte short. The NaN and range cases get just enough room, and the bad widths
    // get 100 spare bytes, so capacity cannot be what causes those refusals.
    long capacity_delta;  // relative to the payload size at 8 bits
  };
  const Case cases[] = {
      {"no values", {}, 8, 0},
      {"width 12", ok, 12, 100},
      {"width 0", ok, 0, 100},
      {"capacity one short, 8 bits", ok, 8, -1},
      {
          "capacity one short, 16 bits",
          ok,
          16,
          2,
      },
      {"NaN", {1, kNaN, 3}, 8, 0},
      {"NaN first", {kNaN, 1, 3}, 16, 3},
      {"+inf", {1, kInf}, 8, 0},
      {"-inf", {-kInf, 1}, 8, 0},
      {"range overflows", {-1e308, 1e308}, 8, 0},
      {"range too small to scale", {0.0, 1e-301}, 16, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The sum is done in signed long because the delta can be negative.
    const size_t capacity = static_cast<size_t>(
        static_cast<long>(quant_payload_size(c.values.size(), 8)) + c.capacity_delta);
    // Eight guard bytes lie past the stated capacity, so a write beyond it shows up as well as one
    // inside it.
    std::vector<uint8_t> out(capacity + 8, kCanary);
    EXPECT_EQ(quant_encode(c.values.data(), static_cast<uint32_t>(c.values.size()), c.bits,
                           out.data(), capacity),
              0u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == kCanary; }));
  }
  uint8_t buf[128];
  EXPECT_EQ(quant_encode(nullptr, 3, 8, buf, sizeof buf), 0u);
  EXPECT_EQ(quant_encode(ok.data(), 3, 8, nullptr, sizeof buf), 0u);
  // The exact size is enough.
  EXPECT_EQ(quant_encode(ok.data(), 3, 16, buf, 70), 70u);
}

TEST(Quant, DecoderChecksPointersWidthAndLength) {
  const std::vector<double> v = {1, 2, 3, 4, 5};
  for (const uint8_t bits : {uint8_t{8}, uint8_t{16}}) {
    auto payload = encode(v, bits);
    double out[5];
    EXPECT_EQ(quant_decode(nullptr, payload.size(), bits, out, 5), KELVA_ERR_PARAM);
    EXPECT_EQ(quant_decode(payload.data(), payload.size(), bits, nullptr, 5), KELVA_ERR_PARAM);
    EXPECT_EQ(quant_decode(payload.data(), payload.size(), 12, out, 5), KELVA_ERR_PARAM);
    // With zero rows the call succeeds before width or length matter: width 12 and length 0 are
    // both accepted here.
    EXPECT_EQ(quant_decode(payload.data(), 0, 12, out, 0), KELVA_OK);
    // One byte short, held in a buffer of exactly that size so a read past it shows.
    std::vector<uint8_t> shorter(payload.begin(), payload.end() - 1);
    EXPECT_EQ(quant_decode(shorter.data(), shorter.size(), bits, out, 5), KELVA_ERR_FORMAT);
    EXPECT_EQ(quant_decode(payload.data(), 63, bits, out, 0), KELVA_OK);
    // 63 bytes is one less than the header, so asking for even a single row must fail.
    EXPECT_EQ(quant_decode(payload.data(), 63, bits, out, 1), KELVA_ERR_FORMAT);
  }
}

// Columns of many shapes, both widths: every decoded value within half a step of its input,
// the extremes on the end codes.
TEST(Quant, RoundTripStaysWithinHalfAStep) {
  // A fixed seed keeps the generator's sequence the same from run to run, so a failing trial
  // number can be revisited.
  std::mt19937_64 rng(20261218);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 400; ++trial) {
    const size_t n = 1 + rng() % 4096;
    // The remainder is cast to int before 20 is subtracted, since unsigned arithmetic would wrap.
    // Exponents run from -20 to 19. When the offset dwarfs the scale, the additions below can be
    // absorbed and leave a constant column.
    const double scale = std::pow(10.0, static_cast<int>(rng() % 40) - 20);
    const double offset = (unit(rng) - 0.5) * std::pow(10.0, static_cast<int>(rng() % 30) - 10);
    std::vector<double> v(n);
    switch (trial % 4) {
      case 0:  // uniform
        for (double& x : v) x = offset + scale * unit(rng);
        break;
      case 1:  // random walk
        v[0] = offset;
        for (size_t i = 1; i < n; ++i) v[i] = v[i - 1] + scale * (unit(rng) - 0.5);
        break;
      case 2:  // few states
        for (double& x : v) x = offset + scale * static_cast<double>(rng() % 5);
        break;
      default:  // neighbours one unit in the last place apart
        // Rows land on the double just above or just below the offset, so the column has at most
        // two distinct values and a range near the limit of double precision.
        for (size_t i = 0; i < n; ++i) v[i] = std::nextafter(offset, kInf * ((rng() & 1) ? 1 : -1));
        break;
    }
    for (const uint8_t bits : {uint8_t{8}, uint8_t{16}}) {
      const auto payload = encode(v, bits);
      ASSERT_FALSE(payload.empty());
      const auto d = decode(payload, bits, n);
      const double lo = *std::min_element(v.begin(), v.end());
      const double hi = *std::max_element(v.begin(), v.end());
      // Half of one step: for 0 to 10 at 8 bits this is 10 / 510, about 0.0196.
      const double bound = (hi - lo) / (2 * levels_of(bits));
      // Allows for double arithmetic itself, which can outweigh the half step when the values are
      // large and their range is tiny.
      const double rounding = 4 * DBL_EPSILON * (std::fabs(lo) + std::fabs(hi) + (hi - lo));
      for (size_t i = 0; i < n; ++i) {
        ASSERT_LE(std::fabs(d[i] - v[i]), bound + rounding)
            << "trial " << trial << " row " << i << " bits " << int(bits);
        // The minimum is tested first because in a constant column lo equals hi, and code 0 is
        // then the expected one.
        if (v[i] == lo) {
          ASSERT_EQ(code_at(payload, bits, i), 0u);
        } else if (v[i] == hi) {
          ASSERT_EQ(code_at(payload, bits, i), levels_of(bits));
        }
      }
    }
  }
}

// Ranges at the edges of the double: either refused or decoded within the guarantee, never
// turned into infinities or NaN.
TEST(Quant, ExtremeRangesAreRefusedOrExact) {
  const std::vector<std::vector<double>> columns = {
      {0.0, DBL_MAX},        {-DBL_MAX, 0.0}, {-DBL_MAX / 2, DBL_MAX / 2}, {DBL_MAX, DBL_MAX},
      {0.0, 1e-300, 2e-300}, {5e-324, 1.0},   {1e-300, 1e-300 * 3},        {-1.0, DBL_MIN},
  };
  for (const auto& v : columns) {
    for (const uint8_t bits : {uint8_t{8}, uint8_t{16}}) {
      const auto payload = encode(v, bits);
      // A refusal is an accepted outcome here; the helper has already checked that it left the
      // buffer alone.
      if (payload.empty()) continue;
      const auto d = decode(payload, bits, v.size());
      const double lo = *std::min_element(v.begin(), v.end());
      const double hi = *std::max_element(v.begin(), v.end());
      const double bound = (hi - lo) / (2 * levels_of(bits));
      for (size_t i = 0; i < v.size(); ++i) {
        ASSERT_TRUE(std::isfinite(d[i]));
        // The allowance uses the larger magnitude instead of the sum used in the round-trip test.
        // For 0 and DBL_MAX that sum would overflow to infinity and the comparison would accept
        // any finite result.
        EXPECT_LE(std::fabs(d[i] - v[i]),
                  bound + 4 * DBL_EPSILON * std::max(std::fabs(lo), std::fabs(hi)))
            << v[i] << " bits " << int(bits);
      }
    }
  }
}

}  // namespace
