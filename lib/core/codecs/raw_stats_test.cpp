/*
 * Pins the byte layout of the format that stores raw doubles behind a 48-byte statistics header,
 * and checks that values survive with their exact bits. Most tests encode a small column, then
 * inspect the bytes directly or read them back through the decoder and the header parser. Canary
 * bytes and sentinels placed after the expected end reveal writes that go too far. Where NaN or
 * signed zero matters, bit patterns or the sign bit are compared, because ordinary equality cannot
 * tell those cases apart.
 */
#include "core/codecs/raw_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/bytes.h"

namespace {

using kelva::f64_bits;
using kelva::f64_from_bits;

constexpr uint8_t kCanary = 0xA5;

// Sizes the buffer to exactly 48 + 8n bytes and expects it to be filled. The values must not be
// empty: the encoder returns 0 for no values, which would not match the 48-byte buffer.
std::vector<uint8_t> encode(const std::vector<double>& values) {
  std::vector<uint8_t> out(48 + 8 * values.size());
  const size_t len =
      raw_stats_encode(values.data(), static_cast<uint32_t>(values.size()), out.data(), out.size());
  EXPECT_EQ(len, out.size());
  return out;
}

// For 1, -2, 0 and 4 the sum is 3, the sum of squares 1 + 4 + 0 + 16 = 21, and three of the four
// values are nonzero. The size is 48 + 4 * 8 = 80.
TEST(RawStats, HeaderAndPayloadLayout) {
  const std::vector<double> values = {1, -2, 0, 4};
  const std::vector<uint8_t> payload = encode(values);
  ASSERT_EQ(payload.size(), 80u);
  // Fields at their fixed offsets, little-endian.
  EXPECT_EQ(kelva::load_f64_le(&payload[0]), 3.0);
  EXPECT_EQ(kelva::load_f64_le(&payload[8]), -2.0);
  EXPECT_EQ(kelva::load_f64_le(&payload[16]), 4.0);
  EXPECT_EQ(kelva::load_f64_le(&payload[24]), 21.0);
  EXPECT_EQ(kelva::load_u64_le(&payload[32]), 4u);
  EXPECT_EQ(kelva::load_u64_le(&payload[40]), 3u);
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(kelva::load_f64_le(&payload[48 + 8 * i]), values[i]);
  }
  // 1.0 is 0x3FF0000000000000: the high byte comes last.
  EXPECT_EQ(payload[48 + 7], 0x3F);
  EXPECT_EQ(payload[48 + 6], 0xF0);

  // The same statistics again, this time through the parser, so that the writer and the reader are
  // tied to the same offsets.
  raw_stats_hdr hdr = {};
  ASSERT_EQ(raw_stats_parse_hdr(payload.data(), payload.size(), &hdr), KELVA_OK);
  EXPECT_EQ(hdr.sum, 3.0);
  EXPECT_EQ(hdr.min, -2.0);
  EXPECT_EQ(hdr.max, 4.0);
  EXPECT_EQ(hdr.sum_sq, 21.0);
  EXPECT_EQ(hdr.count, 4u);
  EXPECT_EQ(hdr.nonzero_count, 3u);

  const double one = 2.5;
  uint8_t single[56];
  // A capacity of exactly 48 + 8 bytes is enough for one value.
  EXPECT_EQ(raw_stats_encode(&one, 1, single, sizeof single), 56u);
}

TEST(RawStats, EncodeRefusesAndWritesNothing) {
  const std::vector<double> values = {1, 2, 3};
  // Holds the 72 bytes that three values need plus 16 guard bytes.
  std::vector<uint8_t> out(48 + 24 + 16, kCanary);
  const auto untouched = [&] {
    for (uint8_t b : out) {
      if (b != kCanary) return false;
    }
    return true;
  };
  // 71 bytes is one short of the 72 needed.
  EXPECT_EQ(raw_stats_encode(values.data(), 3, out.data(), 47 + 24), 0u);
  EXPECT_EQ(raw_stats_encode(values.data(), 0, out.data(), out.size()), 0u);
  EXPECT_EQ(raw_stats_encode(nullptr, 3, out.data(), out.size()), 0u);
  EXPECT_EQ(raw_stats_encode(values.data(), 3, nullptr, out.size()), 0u);
  // One check covers the refusals above, since they share this buffer and a write by one of them
  // would still show.
  EXPECT_TRUE(untouched());
  EXPECT_EQ(raw_stats_encode(values.data(), 3, out.data(), 48 + 24), 72u);
  // The successful call must stop at byte 72 and leave the guard bytes as they were.
  for (size_t i = 72; i < out.size(); ++i) EXPECT_EQ(out[i], kCanary);
}

TEST(RawStats, DecodeAndParseCheckLengths) {
  std::vector<uint8_t> payload = encode({7.0, -0.0, 1e300});
  double out[3] = {};
  // Zero rows still require a whole header: 48 bytes pass and 47 fail.
  EXPECT_EQ(raw_stats_decode(payload.data(), 48, out, 0), KELVA_OK);
  EXPECT_EQ(raw_stats_decode(payload.data(), 47, out, 0), KELVA_ERR_FORMAT);
  EXPECT_EQ(raw_stats_decode(payload.data(), payload.size() - 1, out, 3), KELVA_ERR_FORMAT);
  EXPECT_EQ(raw_stats_decode(nullptr, payload.size(), out, 3), KELVA_ERR_PARAM);
  EXPECT_EQ(raw_stats_decode(payload.data(), payload.size(), nullptr, 3), KELVA_ERR_PARAM);
  // A count the payload cannot hold, however large, is refused; the stored count is not
  // what decides.
  EXPECT_EQ(raw_stats_decode(payload.data(), payload.size(), out, UINT32_MAX), KELVA_ERR_FORMAT);
  // Overwrites the stored count with a number far above the three values held. Decoding must still
  // work, because it compares the payload length with the requested n.
  kelva::store_u64_le(&payload[32], 1'000'000);
  ASSERT_EQ(raw_stats_decode(payload.data(), payload.size(), out, 3), KELVA_OK);
  EXPECT_EQ(out[0], 7.0);
  // -0.0 compares equal to 0.0, so only the sign bit shows that it was kept.
  EXPECT_TRUE(std::signbit(out[1]));
  EXPECT_EQ(out[2], 1e300);
  // Asking for fewer rows than the payload holds is allowed.
  ASSERT_EQ(raw_stats_decode(payload.data(), payload.size(), out, 2), KELVA_OK);

  raw_stats_hdr hdr;
  EXPECT_EQ(raw_stats_parse_hdr(payload.data(), 47, &hdr), KELVA_ERR_FORMAT);
  EXPECT_EQ(raw_stats_parse_hdr(nullptr, 48, &hdr), KELVA_ERR_PARAM);
  EXPECT_EQ(raw_stats_parse_hdr(payload.data(), 48, nullptr), KELVA_ERR_PARAM);
  ASSERT_EQ(raw_stats_parse_hdr(payload.data(), 48, &hdr), KELVA_OK);
  // The parser returns the altered count as stored and does not compare it with the payload
  // length, so a caller cannot take it as proof of how many values are there.
  EXPECT_EQ(hdr.count, 1'000'000u);
}

// Special values come back with their exact bits, and the header's counts treat them as
// the statistics kernel does: -0 is zero, NaN is not.
TEST(RawStats, SpecialValuesSurviveBitForBit) {
  const double inf = std::numeric_limits<double>::infinity();
  const double denorm_min = std::numeric_limits<double>::denorm_min();
  const std::vector<double> values = {
      -0.0,
      0.0,
      denorm_min,
      -denorm_min,
      std::numeric_limits<double>::min() * 0.5,  // subnormal
      inf,
      -inf,
      f64_from_bits(0x7FF8000000000001ull),  // quiet NaN with a payload
      f64_from_bits(0x7FF0000000000ABCull),  // signalling NaN with a payload
      f64_from_bits(0xFFF8DEADBEEF0000ull),  // negative NaN
      1.0,
      std::nextafter(1.0, 2.0),
      std::nextafter(1.0, 0.0),
      std::numeric_limits<double>::max(),
      std::numeric_limits<double>::lowest(),
  };
  const std::vector<uint8_t> payload = encode(values);
  std::vector<double> back(values.size());
  ASSERT_EQ(raw_stats_decode(payload.data(), payload.size(), back.data(),
                             static_cast<uint32_t>(back.size())),
            KELVA_OK);
  for (size_t i = 0; i < values.size(); ++i) {
    // Compares bit patterns because a NaN is unequal even to itself, and the payload bits of the
    // three NaNs must survive as well.
    EXPECT_EQ(f64_bits(back[i]), f64_bits(values[i])) << i;
  }
  raw_stats_hdr hdr;
  ASSERT_EQ(raw_stats_parse_hdr(payload.data(), payload.size(), &hdr), KELVA_OK);
  EXPECT_EQ(hdr.count, values.size());
  // The two left out are -0.0 and 0.0, so 13 of the 15 values count as nonzero, the three NaNs
  // among them.
  EXPECT_EQ(hdr.nonzero_count, values.size() - 2);
  // The extremes must be the infinities even though NaNs are present. The sum is not checked,
  // since adding both infinities has no meaningful result.
  EXPECT_EQ(hdr.min, -inf);
  EXPECT_EQ(hdr.max, inf);
}

TEST(RawStats, RandomBitPatternsRoundTrip) {
  std::mt19937_64 rng(3);
  for (int trial = 0; trial < 200; ++trial) {
    const uint32_t n = 1 + static_cast<uint32_t>(rng() % 4096);
    std::vector<double> values(n);
    // Raw 64-bit patterns can give NaNs, infinities and subnormals as well as ordinary numbers.
    for (auto& v : values) v = f64_from_bits(rng());
    // The eight spare bytes are included in the capacity passed below, so the returned length must
    // come from n and not from the buffer size.
    std::vector<uint8_t> payload(48 + 8 * n + 8, kCanary);
    ASSERT_EQ(raw_stats_encode(values.data(), n, payload.data(), payload.size()), 48 + 8 * n);
    EXPECT_EQ(payload[48 + 8 * n], kCanary);
    std::vector<double> back(n + 1, 0.0);
    // A sentinel after the last row shows whether the decoder writes more than n values.
    back[n] = 12.5;
    ASSERT_EQ(raw_stats_decode(payload.data(), 48 + 8 * n, back.data(), n), KELVA_OK);
    EXPECT_EQ(back[n], 12.5);
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(f64_bits(back[i]), f64_bits(values[i]));
  }
}

TEST(RawStats, HeaderRecordHelpers) {
  // These numbers need not describe a real column, because the record helpers move fields without
  // checking them.
  const raw_stats_hdr hdr = {1.5, -3.0, 9.0, 100.25, 77, 70};
  uint8_t bytes[RAW_STATS_HDR_SIZE];
  raw_stats_store_hdr(bytes, &hdr);
  raw_stats_hdr back = {};
  raw_stats_load_hdr(bytes, &back);
  // Comparing memory is valid because six 8-byte fields leave no padding in the struct.
  EXPECT_EQ(std::memcmp(&back, &hdr, sizeof hdr), 0);

  // The header that quantised and decimal payloads open with.
  const double values[3] = {0.0, -1.0, 2.0};
  // 0, -1 and 2 give sum 1, sum of squares 5 and two nonzero values.
  raw_stats_write_hdr(values, 3, bytes);
  ASSERT_EQ(raw_stats_parse_hdr(bytes, sizeof bytes, &back), KELVA_OK);
  EXPECT_EQ(back.sum, 1.0);
  EXPECT_EQ(back.min, -1.0);
  EXPECT_EQ(back.max, 2.0);
  EXPECT_EQ(back.sum_sq, 5.0);
  EXPECT_EQ(back.count, 3u);
  EXPECT_EQ(back.nonzero_count, 2u);
  EXPECT_EQ(raw_stats_payload_size(4), 80u);
  // A count too large for 64-bit arithmetic must give the maximum and not wrap to a small size.
  EXPECT_EQ(raw_stats_payload_size(UINT64_MAX), UINT64_MAX);
}

}  // namespace
