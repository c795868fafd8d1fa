/*
 * Builds whole files in memory from a spec, opens them through decoder_init over memory callbacks,
 * and compares what the decoder reads with the spec or with the expected status. Faults enter at
 * two levels: a bad column entry goes into the spec before the file is built, while wrong lengths
 * and flipped bits are written into the finished bytes. A block edited that way must be resealed
 * to get past its checksum to the parser; left unsealed, it has to come back as KELVA_ERR_CORRUPT.
 */
#include "core/decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "core/bytes.h"
#include "core/codecs/pla.h"
#include "core/format/reader_test_support.h"

namespace {

using kelva_test::Bytes;
using kelva_test::MemSource;

// The source points at file and the decoder's reader keeps using the source on every read, so the
// three must live together and stay at one address. open_file therefore builds the object on the
// heap and hands out only the pointer.
struct OpenDecoder {
  Bytes file;
  MemSource source;
  std::unique_ptr<decoder> dec = std::make_unique<decoder>();
};

std::unique_ptr<OpenDecoder> open_file(const Bytes& file) {
  auto d = std::make_unique<OpenDecoder>();
  // The source is aimed at this copy, not at the argument, so callers may pass a temporary.
  d->file = file;
  d->source.bytes = &d->file;
  EXPECT_EQ(decoder_init(d->dec.get(), kelva_test::mem_read, kelva_test::mem_seek, &d->source,
                         d->file.size()),
            KELVA_OK);
  return d;
}

// A cubic-segment entry with its residual stream for the values.
kelva_test::CustomColumn segment_column(const std::vector<double>& values, uint32_t cubic_limit) {
  kelva_test::CustomColumn col;
  // Room for one record per value at the larger record size; the residual buffer allows ten bytes
  // a value, the longest varint of 64 bits.
  Bytes segments(values.size() * PLA_CUBIC_RECORD_SIZE + 64);
  Bytes residuals(values.size() * 10 + 16);
  size_t segment_count = 0, residual_len = 0;
  uint8_t cubic = 0;
  EXPECT_EQ(
      pla_encode(values.data(), values.size(), cubic_limit, segments.data(), segments.size(),
                 &segment_count, 0.01, &cubic, residuals.data(), residuals.size(), &residual_len),
      KELVA_OK);
  // The encoder reports which form it chose and counts segments, not bytes, so the record size and
  // the codec identifier must both follow that flag.
  const size_t record = cubic ? PLA_CUBIC_RECORD_SIZE : PLA_LINEAR_RECORD_SIZE;
  col.codec = cubic ? KELVA_CODEC_PLA_CHEB3 : KELVA_CODEC_PLA_LINEAR;
  col.payload.assign(segments.begin(), segments.begin() + segment_count * record);
  col.aux.assign(residuals.begin(), residuals.begin() + residual_len);
  return col;
}

TEST(Decoder, InitCopiesTheGlobalBoundAndForwardsReaderFailures) {
  kelva_test::FileSpec spec = kelva_test::simple_spec(1, 10);
  spec.epsilon = 0.125;
  auto d = open_file(kelva_test::build_file(spec));
  EXPECT_EQ(d->dec->epsilon_b, 0.125);
  EXPECT_EQ(d->dec->reader.num_blocks, 1u);

  Bytes bad = kelva_test::build_file(spec);
  bad[6] = 9;
  MemSource source;
  source.bytes = &bad;
  auto dec = std::make_unique<decoder>();
  EXPECT_EQ(
      decoder_init(dec.get(), kelva_test::mem_read, kelva_test::mem_seek, &source, bad.size()),
      KELVA_ERR_VERSION);
  // The null check comes before the source is touched, so the damaged file behind it does not
  // matter here.
  EXPECT_EQ(decoder_init(nullptr, kelva_test::mem_read, kelva_test::mem_seek, &source, 100),
            KELVA_ERR_PARAM);
}

TEST(Decoder, FullBlockRoundTripAndCapacity) {
  kelva_test::FileSpec spec = kelva_test::simple_spec(2, 4096, 2);
  spec.blocks[1].cols[1][17] = -0.0;
  spec.blocks[1].cols[1][18] = std::nan("");
  spec.blocks[1].cols[1][19] = 5e-324;
  auto d = open_file(kelva_test::build_file(spec));
  std::vector<int64_t> ts(4096);
  std::vector<double> values(4096);
  // One row short is refused from the index entry's row count, before the block is read.
  EXPECT_EQ(decoder_read_timestamps(d->dec.get(), 1, ts.data(), 4095), KELVA_ERR_MEMORY);
  EXPECT_EQ(decoder_read_column(d->dec.get(), 1, 1, values.data(), 4095), KELVA_ERR_MEMORY);
  ASSERT_EQ(decoder_read_timestamps(d->dec.get(), 1, ts.data(), 4096), KELVA_OK);
  EXPECT_EQ(ts, spec.blocks[1].ts);
  for (uint32_t c = 0; c < 2; ++c) {
    ASSERT_EQ(decoder_read_column(d->dec.get(), 1, c, values.data(), 4096), KELVA_OK);
    for (size_t i = 0; i < values.size(); ++i) {
      // Bits are compared because == would accept 0.0 for -0.0 and would reject a NaN that came
      // back intact.
      ASSERT_EQ(kelva::f64_bits(values[i]), kelva::f64_bits(spec.blocks[1].cols[c][i])) << i;
    }
  }
}

TEST(Decoder, ArgumentChecks) {
  auto d = open_file(kelva_test::build_file(kelva_test::simple_spec(3, 10, 2)));
  std::vector<int64_t> ts(10);
  std::vector<double> values(10);
  EXPECT_EQ(decoder_read_timestamps(d->dec.get(), 3, ts.data(), 10), KELVA_ERR_NOTFOUND);
  EXPECT_EQ(decoder_read_column(d->dec.get(), 3, 0, values.data(), 10), KELVA_ERR_NOTFOUND);
  // Block 0 exists, so the column check decides; with a missing block the status is
  // KELVA_ERR_NOTFOUND whatever the column.
  EXPECT_EQ(decoder_read_column(d->dec.get(), 0, 2, values.data(), 10), KELVA_ERR_PARAM);
  EXPECT_EQ(decoder_read_timestamps(nullptr, 0, ts.data(), 10), KELVA_ERR_PARAM);
  EXPECT_EQ(decoder_read_timestamps(d->dec.get(), 0, nullptr, 10), KELVA_ERR_PARAM);
  EXPECT_EQ(decoder_read_column(d->dec.get(), 0, 0, nullptr, 10), KELVA_ERR_PARAM);
}

TEST(Decoder, StepsOverASegmentColumnWithItsResiduals) {
  kelva_test::FileSpec spec = kelva_test::simple_spec(1, 3000, 2);
  std::vector<double> smooth(3000);
  // The i % 7 ripple reaches 0.006, far above the tolerance of about 5e-7 used below, so a lost
  // residual stream would show.
  for (size_t i = 0; i < smooth.size(); ++i)
    smooth[i] = 20 + 5 * std::sin(i * 0.003) + 1e-3 * (i % 7);
  for (uint32_t cubic_limit : {0u, 64u}) {
    spec.blocks[0].custom[0] = segment_column(smooth, cubic_limit);
    // With an empty aux part, stepping over the residuals would go untested.
    ASSERT_GT(spec.blocks[0].custom[0].aux.size(), 0u);
    auto d = open_file(kelva_test::build_file(spec));
    std::vector<double> values(3000);
    // Column 1 is reached only by walking past column 0's payload and aux, so a wrong skip shows
    // up here as wrong values or a failure.
    ASSERT_EQ(decoder_read_column(d->dec.get(), 0, 1, values.data(), 3000), KELVA_OK);
    for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], spec.blocks[0].cols[1][i]);
    ASSERT_EQ(decoder_read_column(d->dec.get(), 0, 0, values.data(), 3000), KELVA_OK);
    for (size_t i = 0; i < values.size(); ++i) {
      ASSERT_NEAR(values[i], smooth[i], 0.5e-6 + 1e-9) << i;  // residuals added back
    }
  }
}

TEST(Decoder, UnknownCodecsAndMalformedEntriesAreFormat) {
  for (uint32_t codec : {2u, 4u, 5u, 10u}) {
    kelva_test::FileSpec spec = kelva_test::simple_spec(1, 20);
    kelva_test::CustomColumn col = kelva_test::raw_column(spec.blocks[0].cols[0]);
    // The payload stays a valid raw column, leaving the identifier as the only reason to refuse
    // it.
    col.codec = codec;
    spec.blocks[0].custom[0] = col;
    auto d = open_file(kelva_test::build_file(spec));
    std::vector<double> values(20);
    EXPECT_EQ(decoder_read_column(d->dec.get(), 0, 0, values.data(), 20), KELVA_ERR_FORMAT)
        << codec;
  }
  // A resealed block whose timestamp stream length and payload length lie.
  Bytes file = kelva_test::build_file(kelva_test::simple_spec(1, 20, 2));
  // The arguments after the file are its column count and the block number.
  const uint64_t offset = kelva_test::block_offset_of(file, 2, 0);
  const uint16_t entries = kelva::load_u16_le(file.data() + offset + 28);
  Bytes lying_stream = file;
  // The seek entries start at byte 30 of the block and take 16 bytes each, so with one entry the
  // stream length lies at byte 46.
  kelva::store_u32_le(lying_stream.data() + offset + 30 + 16 * entries, 0x7FFFFFFF);
  kelva_test::reseal_block(&lying_stream, 2, 0);
  Bytes lying_payload = file;
  // The timestamp section starts at byte 28 and its length is stored at byte 24; the first column
  // follows it, its payload length one byte in, after the codec identifier.
  const uint64_t first_col = offset + 28 + kelva::load_u32_le(file.data() + offset + 24);
  kelva::store_u32_le(lying_payload.data() + first_col + 1, 0xFFFFFF00);
  kelva_test::reseal_block(&lying_payload, 2, 0);
  std::vector<int64_t> ts(20);
  std::vector<double> values(20);
  EXPECT_EQ(decoder_read_timestamps(open_file(lying_stream)->dec.get(), 0, ts.data(), 20),
            KELVA_ERR_FORMAT);
  // Column 1 is intact itself, but the walk to it has to trust column 0's length, so both columns
  // must fail.
  EXPECT_EQ(decoder_read_column(open_file(lying_payload)->dec.get(), 0, 1, values.data(), 20),
            KELVA_ERR_FORMAT);
  EXPECT_EQ(decoder_read_column(open_file(lying_payload)->dec.get(), 0, 0, values.data(), 20),
            KELVA_ERR_FORMAT);
}

TEST(Decoder, OneDamagedByteIsCorruptEverywhere) {
  const Bytes v3 = kelva_test::build_file(kelva_test::simple_spec(2, 30, 3));
  for (uint8_t version : {2, 3}) {
    Bytes file = version == 3 ? v3 : kelva_test::downgrade(v3, version);
    // A single flipped bit, with no reseal. The checksum covers the whole record, so the
    // timestamps and all three columns are refused alike.
    file[kelva_test::block_offset_of(file, 3, 1) + 40] ^= 0x10;
    auto d = open_file(file);
    std::vector<int64_t> ts(30);
    std::vector<double> values(30);
    EXPECT_EQ(decoder_read_timestamps(d->dec.get(), 1, ts.data(), 30), KELVA_ERR_CORRUPT);
    for (uint32_t c = 0; c < 3; ++c) {
      EXPECT_EQ(decoder_read_column(d->dec.get(), 1, c, values.data(), 30), KELVA_ERR_CORRUPT);
    }
    // The damage stays within block 1; block 0 has its own checksum and still reads.
    EXPECT_EQ(decoder_read_timestamps(d->dec.get(), 0, ts.data(), 30), KELVA_OK);
  }
}

}  // namespace
