/*
 * Feeds known series through the block encoder into a byte vector, then parses those bytes back
 * and checks block boundaries, chosen codecs, sizes and stored values. The fixture keeps one
 * encoder and one sink per test: start comes first, since it allocates the encoder and writes the
 * header, then add_rows, then close_and_parse. Tests that compare several files run their own
 * encoders, partly through write_column. Nothing here calls encoder_allow_new_codecs, so patch
 * stays null, and neither the grid codec nor the run form of timestamps is tried. Some checks also
 * read encoder fields such as routed_codec and num_rows directly.
 */
#include "core/encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/codecs/pla.h"
#include "core/codecs/quant.h"
#include "core/format/layout.h"
#include "test_file_parser.h"
#include "test_series.h"

namespace {

struct MemorySink {
  std::vector<uint8_t> bytes;
  // Static so that it can be passed as a plain callback; the sink itself travels in user. It
  // reports success on every call, so sink_status stays KELVA_OK and a failing encoder call in
  // these tests comes from the encoder or the format writer.
  static kelva_status_t write(const void* p, uint64_t n, void* user) {
    MemorySink* const sink = static_cast<MemorySink*>(user);
    const uint8_t* const b = static_cast<const uint8_t*>(p);
    sink->bytes.insert(sink->bytes.end(), b, b + n);
    return KELVA_OK;
  }
};

// The encoder is allocated with calloc and has no constructor call, so it has to go back through
// free and not through delete.
struct FreeEncoder {
  void operator()(encoder* e) const { std::free(e); }
};
using EncoderPtr = std::unique_ptr<encoder, FreeEncoder>;

using kelva_test::Noise;

// An encoder writing into memory, with num_cols columns named c0, c1, ...
class EncoderTest : public ::testing::Test {
 protected:
  // The record holds 64 columns of 4096 doubles plus scratch and trial buffers, about 2 MB for the
  // values alone, so it lives on the heap and not on the stack.
  void start(uint32_t num_cols, const kelva_opts_t* opts = nullptr) {
    enc_.reset(static_cast<encoder*>(std::calloc(1, sizeof(encoder))));
    ASSERT_NE(enc_, nullptr);
    // A local vector is enough: encoder_init copies the descriptors into the encoder and gives the
    // format writer that copy.
    std::vector<column_descriptor> cols(num_cols);
    for (uint32_t c = 0; c < num_cols; ++c) {
      std::snprintf(cols[c].name, sizeof cols[c].name, "c%u", c);
      // Only the column's own bound goes into its descriptor. A column that relies on the global
      // bound is described with 0.0.
      cols[c].epsilon = opts != nullptr ? opts->col_epsilon[c] : 0.0;
    }
    // On success the file header is already in sink_, so its size right after start is the
    // header's length.
    ASSERT_EQ(encoder_init(enc_.get(), cols.data(), num_cols, opts, MemorySink::write, &sink_),
              KELVA_OK);
    num_cols_ = num_cols;
  }
  // Adds rows ts = first_ts + i*step with values from gen(row, column).
  template <typename Gen>
  void add_rows(size_t count, Gen gen, int64_t first_ts = 1000, int64_t step = 10) {
    std::vector<double> row(num_cols_);
    // gen sees rows_added_, which runs on across calls, while timestamps start again at first_ts.
    // After 4096 rows, a second call passes i = 4096 to gen but stores timestamp 1000 again; the
    // encoder does not require timestamps to increase.
    for (size_t i = 0; i < count; ++i) {
      for (uint32_t c = 0; c < num_cols_; ++c) row[c] = gen(rows_added_, c);
      ASSERT_EQ(encoder_add_row(enc_.get(), first_ts + static_cast<int64_t>(i) * step, row.data(),
                                num_cols_),
                KELVA_OK)
          << "row " << rows_added_;
      ++rows_added_;
    }
  }
  // Closing writes the buffered rows as a last block and then the footer, so call this once, after
  // the last row.
  kelva_test::ParsedFile close_and_parse() {
    EXPECT_EQ(encoder_close(enc_.get()), KELVA_OK);
    return parse();
  }
  kelva_test::ParsedFile parse() {
    kelva_test::ParsedFile file;
    std::string error;
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void.
    EXPECT_TRUE(kelva_test::parse_kelva_file(sink_.bytes, &file, &error)) << error;
    return file;
  }
  std::vector<uint32_t> stored_codecs(const kelva_test::ParsedFile& f, uint32_t col) {
    std::vector<uint32_t> out;
    for (const auto& b : f.blocks) out.push_back(b.cols[col].codec);
    return out;
  }

  // The encoder keeps a raw pointer to this sink, so the sink must stay in place while rows are
  // added or the file is closed.
  MemorySink sink_;
  EncoderPtr enc_;
  uint32_t num_cols_ = 0;
  size_t rows_added_ = 0;
};

TEST_F(EncoderTest, EmptyFileHasHeaderAndEmptyFooter) {
  // With no rows buffered, the flush inside encoder_close returns early, so the footer directly
  // follows the header.
  start(1);
  const kelva_test::ParsedFile f = close_and_parse();
  EXPECT_EQ(f.blocks.size(), 0u);
  // One column "c0": 64 + 11 + 2 header bytes, then only the footer offset.
  EXPECT_EQ(sink_.bytes.size(), 64u + 13u + 8u);
  EXPECT_EQ(f.footer_offset, 77u);
}

// 4096 + 1 + 4096 rows make 8193, which is two full blocks and one row that only encoder_close
// writes out.
TEST_F(EncoderTest, BlocksAreCutAt4096Rows) {
  start(2);
  add_rows(4096, [](size_t i, uint32_t c) { return static_cast<double>(i % 7) + c; });
  const size_t header_only = sink_.bytes.size();
  // Only the header so far: 64 bytes plus two descriptors of 11 + 2 bytes.
  EXPECT_EQ(header_only, 64u + 2 * 13u);
  // The 4097th row flushes the first block before it is buffered.
  add_rows(1, [](size_t, uint32_t) { return 1.0; });
  // Flushing is lazy: a full buffer is written when the next row arrives, not when its last row is
  // stored.
  EXPECT_GT(sink_.bytes.size(), header_only);
  add_rows(4096, [](size_t i, uint32_t) { return static_cast<double>(i % 3); });
  const kelva_test::ParsedFile f = close_and_parse();
  ASSERT_EQ(f.blocks.size(), 3u);
  EXPECT_EQ(f.blocks[0].num_rows, 4096u);
  EXPECT_EQ(f.blocks[1].num_rows, 4096u);
  EXPECT_EQ(f.blocks[2].num_rows, 1u);
  for (const auto& b : f.blocks) EXPECT_EQ(b.crc_stored, b.crc_computed);
}

TEST_F(EncoderTest, WrongValueCountIsRefusedAndNotStored) {
  start(3);
  // Four values, so that the call claiming four still describes real memory and is refused for its
  // count alone.
  const double row[4] = {1, 2, 3, 4};
  EXPECT_EQ(encoder_add_row(enc_.get(), 5, row, 2), KELVA_ERR_PARAM);
  EXPECT_EQ(encoder_add_row(enc_.get(), 5, row, 4), KELVA_ERR_PARAM);
  EXPECT_EQ(encoder_add_row(enc_.get(), 5, nullptr, 3), KELVA_ERR_PARAM);
  EXPECT_EQ(encoder_add_row(nullptr, 5, row, 3), KELVA_ERR_PARAM);
  EXPECT_EQ(encoder_add_row(enc_.get(), 6, row, 3), KELVA_OK);
  const kelva_test::ParsedFile f = close_and_parse();
  ASSERT_EQ(f.blocks.size(), 1u);
  EXPECT_EQ(f.blocks[0].num_rows, 1u);
  // The refused calls carried timestamp 5 and the accepted one 6, so a first timestamp of 6 shows
  // that no refused row reached the buffer.
  EXPECT_EQ(f.blocks[0].ts_first, 6);
}

TEST_F(EncoderTest, DescendingTimestampsAreStoredAsGiven) {
  start(1);
  add_rows(
      300, [](size_t i, uint32_t) { return static_cast<double>(i); }, 1'000'000, -1000);
  const kelva_test::ParsedFile f = close_and_parse();
  ASSERT_EQ(f.blocks.size(), 1u);
  EXPECT_EQ(f.blocks[0].ts_first, 1'000'000);
  EXPECT_EQ(f.blocks[0].ts_last, 1'000'000 - 299 * 1000);
  // The index entry keeps first and last in row order, not as minimum and maximum: here 1,000,000
  // comes before 701,000.
  EXPECT_GT(f.blocks[0].index.ts_first, f.blocks[0].index.ts_last);
  for (size_t i = 0; i < 300; ++i) {
    ASSERT_EQ(f.blocks[0].timestamps[i], 1'000'000 - static_cast<int64_t>(i) * 1000);
  }
}

// Blocks of different character in one column: each block is stored by the codec that
// takes it in the fewest bytes, never in more than raw, whatever the first block was.
TEST_F(EncoderTest, EachBlockIsStoredByItsSmallestCandidate) {
  kelva_opts_t opts{};
  opts.epsilon = 0.01;
  start(2, &opts);
  Noise noise(1);
  struct Shape {
    const char* name;
    std::function<double(size_t)> value;
    uint32_t expected;  // codec of column 1 (bounded); column 0 has no bound
  };
  // One shape fills one block. The six blocks stay inside one rechoose interval of 8, so after the
  // first block the codec changes without a scheduled fresh choice. The block after the straight
  // line also runs with the cubic segment form skipped, because the column is then kept on the
  // linear one.
  const std::vector<Shape> shapes = {
      {"idle zeros", [](size_t) { return 0.0; }, KELVA_CODEC_RLE},
      {"two decimals", [&](size_t) { return std::round(noise.next() * 1e4) / 100.0; },
       KELVA_CODEC_DECIMAL},
      {"noise", [&](size_t) { return noise.next() * 1e6; }, KELVA_CODEC_RAW_STATS},
      {"straight line", [](size_t i) { return 0.5 * static_cast<double>(i % 4096); },
       KELVA_CODEC_PLA_LINEAR},
      {"noise in [0, 1)", [&](size_t) { return noise.next(); }, KELVA_CODEC_QUANT8},
      {"idle zeros", [](size_t) { return 0.0; }, KELVA_CODEC_RLE},
  };
  std::vector<double> a(4096);
  for (const Shape& shape : shapes) {
    // The block is generated before any row is added, because each noise call advances the
    // generator and both columns must get the same values. The pointer difference recovers the row
    // index, 0 to 4095.
    for (double& x : a) x = shape.value(&x - a.data());
    // The index runs on over the shapes, so the remainder maps it back into the current block: row
    // 8192 reads a[0].
    add_rows(4096, [&](size_t i, uint32_t) { return a[i % 4096]; });
  }
  const kelva_test::ParsedFile f = close_and_parse();
  ASSERT_EQ(f.blocks.size(), shapes.size());
  for (size_t b = 0; b < shapes.size(); ++b) {
    SCOPED_TRACE(shapes[b].name);
    EXPECT_EQ(f.blocks[b].cols[1].codec, shapes[b].expected);
    for (uint32_t c = 0; c < 2; ++c) {
      const auto& col = f.blocks[b].cols[c];
      // The ceiling is 48 + 32768 = 32816 bytes, counting payload and auxiliary stream together.
      EXPECT_LE(col.payload.size() + col.aux.size(), 48u + 8u * 4096u);
    }
  }
}

TEST_F(EncoderTest, SkippedColumnIsRawInEveryBlock) {
  kelva_opts_t opts{};
  // Bit c of the mask skips column c, so this sets column 2 alone.
  opts.col_skip = uint64_t{1} << 2;
  start(3, &opts);
  // 5000 rows give a full block and one of 904 rows, so the skip is checked on both. Alternating 0
  // and 1 leaves run-length coding only runs of one row.
  add_rows(5000, [](size_t i, uint32_t) { return static_cast<double>(i % 2); });
  const kelva_test::ParsedFile f = close_and_parse();
  EXPECT_EQ(enc_->routed_codec[2], KELVA_CODEC_RAW_STATS);
  EXPECT_EQ(stored_codecs(f, 2),
            (std::vector<uint32_t>{KELVA_CODEC_RAW_STATS, KELVA_CODEC_RAW_STATS}));
  EXPECT_EQ(stored_codecs(f, 1), (std::vector<uint32_t>{KELVA_CODEC_DECIMAL, KELVA_CODEC_DECIMAL}));
}

TEST_F(EncoderTest, ColumnBoundReplacesTheGlobalOne) {
  kelva_opts_t opts{};
  opts.epsilon = 1.0;
  opts.col_epsilon[0] = 0.01;
  start(2, &opts);
  Noise noise(2);
  // A width is allowed when the bound is at least the block's range divided by its number of
  // steps. For a range near 100 that is about 0.39 for 8 bits and 0.0015 for 16, so 1.0 passes the
  // first test and 0.01 only the second.
  add_rows(1000, [&](size_t, uint32_t) { return noise.next() * 100.0; });
  const kelva_test::ParsedFile f = close_and_parse();
  // Range 100: 1.0 allows 8-bit codes, 0.01 only 16-bit ones.
  EXPECT_EQ(stored_codecs(f, 0), (std::vector<uint32_t>{KELVA_CODEC_QUANT16}));
  EXPECT_EQ(stored_codecs(f, 1), (std::vector<uint32_t>{KELVA_CODEC_QUANT8}));
  EXPECT_EQ(f.cols[0].epsilon, 0.01);
  // The global bound is not copied into the column's entry; a reader sees 0.0 here and 1.0 in the
  // file's own field.
  EXPECT_EQ(f.cols[1].epsilon, 0.0);
  EXPECT_EQ(f.epsilon, 1.0);
}

// A bound that is negative or NaN is no bound: the blocks equal those written without one.
TEST(Encoder, BoundsNotAboveZeroActAsNone) {
  // Each value is tested with "above 0", which is false for NaN as well, so all three reach the
  // codecs as 0.
  const double bounds[] = {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()};
  std::vector<std::vector<uint8_t>> block_bytes;
  for (double bound : bounds) {
    EncoderPtr enc(static_cast<encoder*>(std::calloc(1, sizeof(encoder))));
    ASSERT_NE(enc, nullptr);
    MemorySink sink;
    column_descriptor cols[2] = {};
    kelva_opts_t opts{};
    opts.epsilon = bound;
    // Column 1 gets the value as its own bound and column 0 sees it only as the global one, which
    // covers both steps of effective_epsilon.
    opts.col_epsilon[1] = bound;
    ASSERT_EQ(encoder_init(enc.get(), cols, 2, &opts, MemorySink::write, &sink), KELVA_OK);
    const size_t header = sink.bytes.size();
    for (int i = 0; i < 5000; ++i) {
      const double row[2] = {std::sin(i * 0.01) * 10.0, std::fmod(i * 0.618, 1.0) * 100.0};
      ASSERT_EQ(encoder_add_row(enc.get(), i, row, 2), KELVA_OK);
    }
    ASSERT_EQ(encoder_close(enc.get()), KELVA_OK);
    // The header is left out of the comparison because it records bounds; what is compared runs
    // from the first block through the footer.
    block_bytes.emplace_back(sink.bytes.begin() + static_cast<std::ptrdiff_t>(header),
                             sink.bytes.end());
  }
  EXPECT_EQ(block_bytes[0], block_bytes[1]);
  EXPECT_EQ(block_bytes[0], block_bytes[2]);
}

// Quantised blocks keep the column's bound even when a later block spans a wider range.
TEST_F(EncoderTest, QuantisationWidthIsChosenPerBlock) {
  kelva_opts_t opts{};
  opts.epsilon = 1.0;
  start(1, &opts);
  // With a bound of 1.0, a range of 100 needs about 0.39 for 8 bits and fits. 1000 needs 3.9 for 8
  // bits but 0.015 for 16. 1e6 needs about 15 even for 16 bits, so the block goes raw. 50 fits 8
  // bits again.
  const double ranges[] = {100.0, 1000.0, 1e6, 50.0};
  Noise noise(3);
  std::vector<std::vector<double>> blocks;
  for (double range : ranges) {
    std::vector<double> v(4096);
    for (double& x : v) x = noise.next() * range;
    blocks.push_back(v);
    add_rows(4096, [&](size_t i, uint32_t) { return v[i % 4096]; });
  }
  const kelva_test::ParsedFile f = close_and_parse();
  // routed_codec follows the latest block, so this is the choice made for the range of 50, not the
  // first block's.
  EXPECT_EQ(enc_->routed_codec[0], KELVA_CODEC_QUANT8);
  ASSERT_EQ(stored_codecs(f, 0),
            (std::vector<uint32_t>{KELVA_CODEC_QUANT8, KELVA_CODEC_QUANT16, KELVA_CODEC_RAW_STATS,
                                   KELVA_CODEC_QUANT8}));
  for (size_t b = 0; b < f.blocks.size(); ++b) {
    const auto& col = f.blocks[b].cols[0];
    std::vector<double> decoded(4096);
    if (col.codec == KELVA_CODEC_RAW_STATS) {
      decoded = kelva_test::raw_payload_values(col.payload);
    } else {
      const uint8_t bits = col.codec == KELVA_CODEC_QUANT8 ? 8 : 16;
      ASSERT_EQ(quant_decode(col.payload.data(), col.payload.size(), bits, decoded.data(), 4096),
                KELVA_OK);
    }
    ASSERT_EQ(decoded.size(), 4096u);
    for (size_t i = 0; i < 4096; ++i) {
      // The bound is checked on every decoded value, since a width carried over from a narrower
      // block would show up here as an error above 1.0.
      ASSERT_LE(std::fabs(decoded[i] - blocks[b][i]), 1.0) << "block " << b << " row " << i;
    }
  }
}

// Segment-coded columns whose later block the segment codec declines (it holds a NaN and
// infinities) are stored raw for that block only. With 64 such columns every reservation a
// block can make is taken at once: the most the scratch area has to hold.
TEST_F(EncoderTest, SegmentRefusalFallsBackToRawForAllColumns) {
  kelva_opts_t opts{};
  opts.epsilon = 0.01;
  start(64, &opts);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto smooth = [](size_t i, uint32_t c) { return static_cast<double>(i % 4096) * (1.0 + c); };
  add_rows(4096, smooth);
  add_rows(4096, [&](size_t i, uint32_t c) {
    const size_t k = i % 4096;
    // One NaN is enough to make every codec but raw decline the block. The infinity checks that
    // raw keeps that value too.
    return k == 100 ? nan : (k == 200 ? -inf : smooth(i, c));
  });
  add_rows(4096, smooth);
  const kelva_test::ParsedFile f = close_and_parse();
  ASSERT_EQ(f.blocks.size(), 3u);
  for (uint32_t c = 0; c < 64; ++c) {
    SCOPED_TRACE(c);
    // The segment codecs are numbered 0 for linear and 1 for cubic, so "at most cubic" accepts
    // either form. After the raw block the column is routed to raw, so the third block may try
    // both forms again.
    EXPECT_LE(enc_->routed_codec[c], KELVA_CODEC_PLA_CHEB3);
    const std::vector<uint32_t> codecs = stored_codecs(f, c);
    EXPECT_LE(codecs[0], KELVA_CODEC_PLA_CHEB3);
    EXPECT_EQ(codecs[1], KELVA_CODEC_RAW_STATS);
    EXPECT_LE(codecs[2], KELVA_CODEC_PLA_CHEB3);
    EXPECT_EQ(f.blocks[1].stats[c].num_segments, 0u);
    const std::vector<double> v = kelva_test::raw_payload_values(f.blocks[1].cols[c].payload);
    ASSERT_EQ(v.size(), 4096u);
    EXPECT_TRUE(std::isnan(v[100]));
    EXPECT_EQ(v[200], -inf);
    EXPECT_EQ(v[300], smooth(300, c));
  }
}

// 64 columns of every kind of data, over several full blocks: nothing runs out of room.
TEST_F(EncoderTest, SixtyFourMixedColumnsFit) {
  kelva_opts_t opts{};
  opts.epsilon = 0.01;
  start(64, &opts);
  Noise noise(5);
  auto gen = [&](size_t i, uint32_t c) -> double {
    const double t = static_cast<double>(i);
    switch (c % 4) {
      case 0:
        return std::sin(t * 0.001 * (1 + c)) * 50.0;  // smooth
      case 1:
        return noise.next() * 1e6;  // noisy
      case 2:
        // Integer division holds each level for 500 rows, which gives long runs of equal values.
        return static_cast<double>((i / 500) % 90) * 0.75;  // stepped
      default:
        return std::floor(noise.next() * 1e5) / 100.0;  // decimal
    }
  };
  // Three full blocks and a last one of 17 rows.
  add_rows(3 * 4096 + 17, gen);
  const kelva_test::ParsedFile f = close_and_parse();
  ASSERT_EQ(f.blocks.size(), 4u);
  // The fill level restarts at every block, so this reads the 17-row block. If a full block ran
  // out of room, its flush would return KELVA_ERR_MEMORY and add_rows would already have failed.
  EXPECT_LE(enc_->scratch_fill, enc_->scratch_capacity);
  for (const auto& b : f.blocks) EXPECT_EQ(b.crc_stored, b.crc_computed);
}

TEST_F(EncoderTest, NonFiniteValuesAreKeptExactly) {
  kelva_opts_t opts{};
  opts.epsilon = 0.5;
  start(2, &opts);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Column 0 routes to segments, column 1 to 8-bit codes; the second block brings NaN and
  // infinities into both.
  add_rows(4096, [](size_t i, uint32_t c) {
    return c == 0 ? static_cast<double>(i) * 0.5 : std::fmod(static_cast<double>(i) * 0.7071, 10.0);
  });
  add_rows(10, [&](size_t i, uint32_t) {
    // rows_added_ stands at 4096 when this block starts, so k counts its rows from 0 and the
    // pattern is NaN, +infinity, -infinity. No value in the block is finite.
    const size_t k = i - 4096;
    return k % 3 == 0 ? nan : (k % 3 == 1 ? inf : -inf);
  });
  const kelva_test::ParsedFile f = close_and_parse();
  ASSERT_EQ(f.blocks.size(), 2u);
  for (uint32_t c = 0; c < 2; ++c) {
    ASSERT_EQ(f.blocks[1].cols[c].codec, KELVA_CODEC_RAW_STATS);
    const std::vector<double> v = kelva_test::raw_payload_values(f.blocks[1].cols[c].payload);
    ASSERT_EQ(v.size(), 10u);
    EXPECT_TRUE(std::isnan(v[0]));
    EXPECT_EQ(v[1], inf);
    EXPECT_EQ(v[2], -inf);
  }
}

TEST_F(EncoderTest, RowBeyondTheBlockLimitIsRefusedAndNothingIsLost) {
  start(1);
  // This is every row a file can hold, 2,097,152. The last 4096 are still buffered, because no
  // later row has pushed them out.
  add_rows(size_t{512} * 4096, [](size_t, uint32_t) { return 1.0; });
  // 511 blocks are written, so one is free: 1 * 4096 rows less the 4096 buffered leaves 0.
  EXPECT_EQ(encoder_rows_free(enc_.get()), 0u);
  const double v = 2.0;
  // The file cannot hold another row: it is refused at once and the buffer stays as it was.
  for (int retry = 0; retry < 3; ++retry) {
    EXPECT_EQ(encoder_add_row(enc_.get(), 1, &v, 1), KELVA_ERR_FULL);
  }
  // The capacity check comes before the flush in encoder_add_row, so the refused calls did not
  // write the full buffer either. encoder_close then turns it into block 512.
  EXPECT_EQ(enc_->num_rows, 4096u);
  EXPECT_EQ(enc_->writer.num_blocks, 511u);
  ASSERT_EQ(encoder_close(enc_.get()), KELVA_OK);
  const kelva_test::ParsedFile f = parse();
  ASSERT_EQ(f.blocks.size(), 512u);
  for (const auto& b : f.blocks) ASSERT_EQ(b.num_rows, 4096u);
}

TEST(Encoder, InitRefusesBadArguments) {
  EncoderPtr enc(static_cast<encoder*>(std::calloc(1, sizeof(encoder))));
  ASSERT_NE(enc, nullptr);
  MemorySink sink;
  // One more than the largest accepted count, so the call with 65 columns is refused for the count
  // and not for a short array.
  column_descriptor cols[65] = {};
  EXPECT_EQ(encoder_init(nullptr, cols, 1, nullptr, MemorySink::write, &sink), KELVA_ERR_PARAM);
  EXPECT_EQ(encoder_init(enc.get(), nullptr, 1, nullptr, MemorySink::write, &sink),
            KELVA_ERR_PARAM);
  EXPECT_EQ(encoder_init(enc.get(), cols, 1, nullptr, nullptr, &sink), KELVA_ERR_PARAM);
  EXPECT_EQ(encoder_init(enc.get(), cols, 0, nullptr, MemorySink::write, &sink), KELVA_ERR_PARAM);
  EXPECT_EQ(encoder_init(enc.get(), cols, 65, nullptr, MemorySink::write, &sink), KELVA_ERR_PARAM);
  // The arguments are checked before the header is written, so a refused call leaves the sink
  // empty.
  EXPECT_TRUE(sink.bytes.empty());
  EXPECT_EQ(encoder_close(nullptr), KELVA_ERR_PARAM);
}

}  // namespace

namespace {

// Bytes of all column entries of column col over the file's blocks.
size_t column_bytes(const kelva_test::ParsedFile& f, uint32_t col) {
  size_t total = 0;
  // Counts payload and auxiliary bytes only, so timestamps and the fixed parts of a block do not
  // blur a comparison between codecs.
  for (const auto& b : f.blocks) total += b.cols[col].payload.size() + b.cols[col].aux.size();
  return total;
}

// Writes the series into memory as one column with bound eps and parses the file.
kelva_test::ParsedFile write_column(const std::vector<double>& v, double eps,
                                    bool models_only = false) {
  EncoderPtr enc(static_cast<encoder*>(std::calloc(1, sizeof(encoder))));
  MemorySink sink;
  column_descriptor col{};
  kelva_opts_t opts{};
  opts.epsilon = eps;
  EXPECT_EQ(encoder_init(enc.get(), &col, 1, &opts, MemorySink::write, &sink), KELVA_OK);
  // Must follow encoder_init, which zeroes this field, and come before the first block is flushed.
  // It has an effect only with a bound above 0.
  enc->models_only = models_only;
  for (size_t i = 0; i < v.size(); ++i) {
    // With a single column, the address of one value serves as the whole row.
    EXPECT_EQ(encoder_add_row(enc.get(), static_cast<int64_t>(i), &v[i], 1), KELVA_OK);
  }
  EXPECT_EQ(encoder_close(enc.get()), KELVA_OK);
  kelva_test::ParsedFile file;
  std::string error;
  EXPECT_TRUE(kelva_test::parse_kelva_file(sink.bytes, &file, &error)) << error;
  return file;
}

// Series of the shapes measured data takes, 3 blocks each.
std::vector<std::pair<const char*, std::vector<double>>> measured_shapes() {
  constexpr size_t kRows = 3 * 4096;
  Noise noise(11);
  std::vector<std::pair<const char*, std::vector<double>>> out;
  // One buffer is refilled for each shape; emplace_back copies it, so the earlier series stay
  // intact.
  std::vector<double> v(kRows);
  for (size_t i = 0; i < kRows; ++i) {
    const double t = static_cast<double>(i) * 0.02;
    v[i] = std::sin(t) + 0.3 * std::sin(7.0 * t) + 0.01 * noise.next();  // heartbeat-like
  }
  out.emplace_back("smooth with noise", v);
  for (size_t i = 0; i < kRows; ++i) {
    v[i] = std::round((std::sin(static_cast<double>(i) * 0.05) + noise.next() * 0.2) * 1000.0) /
           1000.0;  // motion sensor, three decimals
  }
  out.emplace_back("three decimals", v);
  double walk = 50.0;
  // The step is added to walk first and the new sum is stored, so each value differs from the
  // previous one by the noise less 0.5.
  for (size_t i = 0; i < kRows; ++i) v[i] = walk += noise.next() - 0.5;
  out.emplace_back("random walk", v);
  for (size_t i = 0; i < kRows; ++i) v[i] = noise.next() * 10.0;
  out.emplace_back("noise", v);
  return out;
}

}  // namespace

// Loosening the bound never makes a column larger, and no block is larger than raw.
TEST(Encoder, LooserBoundNeverMakesAColumnLarger) {
  for (const auto& [name, v] : measured_shapes()) {
    SCOPED_TRACE(name);
    double lo = v[0], hi = v[0];
    for (double x : v) lo = std::fmin(lo, x), hi = std::fmax(hi, x);
    // The largest size_t value, so the tightest bound has nothing to beat.
    size_t previous = SIZE_MAX;
    // Fractions of the series' range, so all shapes meet the same thresholds. Where a block spans
    // the full range, 1e-5 is below 1/65535 and allows no quantisation, 1e-4 and 1e-3 allow 16
    // bits, and 1e-2 and 1e-1 exceed 1/255 and allow 8.
    for (double fraction : {1e-5, 1e-4, 1e-3, 1e-2, 1e-1}) {
      SCOPED_TRACE(fraction);
      const kelva_test::ParsedFile f = write_column(v, fraction * (hi - lo));
      const size_t bytes = column_bytes(f, 0);
      EXPECT_LE(bytes, previous);
      EXPECT_LE(bytes, f.blocks.size() * (48 + 8 * 4096));
      previous = bytes;
    }
  }
}

// Models only, where the segment codec competes with the codecs of format version 3: a
// smooth column's blocks keep a 4-byte residual stream and shrink several times, and
// every model value is within the bound.
TEST(Encoder, ModelsOnlyKeepsSegmentsWithoutResiduals) {
  std::vector<double> v(3 * 4096);
  for (size_t i = 0; i < v.size(); ++i) v[i] = 3.0 * std::sin(static_cast<double>(i) * 0.003);
  const kelva_test::ParsedFile full = write_column(v, 0.001);
  const kelva_test::ParsedFile models = write_column(v, 0.001, true);
  // Both files use the same values and bound, so the difference comes from models_only alone; it
  // has to save more than three quarters of the bytes.
  EXPECT_LT(4 * column_bytes(models, 0), column_bytes(full, 0));
  for (size_t b = 0; b < models.blocks.size(); ++b) {
    const auto& col = models.blocks[b].cols[0];
    ASSERT_LE(col.codec, KELVA_CODEC_PLA_CHEB3);
    EXPECT_EQ(col.aux.size(), 4u);
    std::vector<double> back(4096);
    // The decoder wants a segment count, which is the payload length divided by the record size:
    // 18 bytes for a linear segment, 34 for a cubic one. A cubic payload of 340 bytes, for
    // example, holds 10 segments.
    ASSERT_EQ(pla_decode(col.payload.data(), col.payload.size() / (col.codec == 0 ? 18 : 34),
                         col.codec, col.aux.data(), col.aux.size(), 4096, back.data()),
              KELVA_OK);
    // Without stored corrections the decoded value is the model itself, so the fit alone has to
    // keep every row within 0.001. The series is exactly three full blocks, so row i of block b is
    // v[b * 4096 + i].
    for (size_t i = 0; i < 4096; ++i) ASSERT_LE(std::fabs(back[i] - v[b * 4096 + i]), 0.001);
  }
}
