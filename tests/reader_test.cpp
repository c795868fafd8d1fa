// End to end: files written through kelva_writer_* are read back through the reader
// handle, both block providers and the block decoder, and checked against the rows written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "adapters/c_api_reader.h"
#include "adapters/file_io.h"
#include "adapters/file_provider.h"
#include "adapters/mmap_provider.h"
#include "core/bytes.h"
#include "core/codecs/grid.h"
#include "core/decoder.h"
#include "core/format/reader_test_support.h"
#include "core/query/block_access.h"
#include "core/query/engine.h"
#include "kelva.h"
#include "test_file_parser.h"

namespace {

using kelva_test::Bytes;

// Stored by column: names[c] and cols[c] describe the same column, and cols[c][i] belongs to the
// timestamp ts[i]. Every column must be as long as ts, because write_table and check_values index
// it without a bounds check.
struct Table {
  std::vector<std::string> names;
  std::vector<int64_t> ts;
  std::vector<std::vector<double>> cols;
};

// The process id keeps test runs going on at the same time apart, and the tag keeps the tests of
// one process apart. Two tests using the same tag would overwrite each other's file. The caller
// removes the file.
std::string temp_path(const char* tag) {
  return std::string("/tmp/kelva_f_") + tag + "_" + std::to_string(::getpid()) + ".kelva";
}

// Turns the columns into rows and feeds them to the writer. The ASSERT macros leave only this
// helper, so after a failure the calling test carries on with the failure recorded and finds a
// file that may be incomplete. Every column is written as FLOAT64.
void write_table(const std::string& path, const Table& table, const kelva_opts_t* opts) {
  // These pointers lead into table.names, which outlives the writer here.
  std::vector<const char*> names;
  for (const auto& n : table.names) names.push_back(n.c_str());
  std::vector<kelva_coltype_t> types(names.size(), KELVA_COL_FLOAT64);
  kelva_writer_t* w =
      kelva_writer_open(path.c_str(), names.data(), types.data(), names.size(), opts);
  ASSERT_NE(w, nullptr);
  std::vector<double> row(names.size());
  for (size_t i = 0; i < table.ts.size(); ++i) {
    for (size_t c = 0; c < row.size(); ++c) row[c] = table.cols[c][i];
    ASSERT_EQ(kelva_writer_add_row(w, table.ts[i], row.data(), row.size()), KELVA_OK);
  }
  ASSERT_EQ(kelva_writer_close(w), KELVA_OK);
}

// Five kinds of series, each suited to a different codec; the last is always stored raw.
Table mixed_table(size_t rows) {
  Table t;
  t.names = {"smooth", "state", "price", "level", "noise"};
  t.cols.resize(5);
  // The fixed seed gives the same rows on each run. All three random columns draw from this one
  // generator, so adding, removing or reordering a draw in the loop changes the values that
  // follow.
  std::mt19937_64 rng(42);
  std::normal_distribution<double> normal(0, 1);
  std::uniform_real_distribution<double> unit(0, 1);
  int64_t now = 1'700'000'000'000'000'000;
  for (size_t i = 0; i < rows; ++i) {
    // Steps cycle through 1000000000, 1000001000 and 1000002000, so the spacing is uneven but the
    // timestamps rise strictly. The row range checks need this, as they expect each timestamp to
    // belong to exactly one row.
    now += 1'000'000'000 + static_cast<int64_t>(i % 3) * 1000;
    t.ts.push_back(now);
    t.cols[0].push_back(20 + 5 * std::sin(i * 0.001));
    // Runs of 500 equal values cycling through 0, 1, 2 and 3: row 1999 gives 1999 / 500 = 3, and
    // row 2000 gives 4 % 4 = 0.
    t.cols[1].push_back(static_cast<double>((i / 500) % 4));
    // Rounding after scaling by 100 leaves two decimals, noise included.
    t.cols[2].push_back(std::round(100 * (50 + 3 * std::sin(i * 0.01) + 0.1 * unit(rng))) / 100);
    t.cols[3].push_back(unit(rng));
    t.cols[4].push_back(1000 * normal(rng));
  }
  return t;
}

kelva_opts_t mixed_opts() {
  kelva_opts_t opts{};
  opts.epsilon = 0.01;
  // Bit c of the mask stands for column c, so bit 4 picks "noise", the fifth column. The raw size
  // check in the inspect test depends on this choice.
  opts.col_skip = uint64_t{1} << 4;
  return opts;
}

// How far a decoded value may lie from the written one, by the codec that stored it.
double tolerance(uint8_t codec, double written, const kelva_test::ParsedStats& stats,
                 const std::vector<uint8_t>& payload) {
  switch (codec) {
    case KELVA_CODEC_GRID:
      // The grid bound is worked out from the stored payload, so it follows what the encoder chose
      // for this block.
      return grid_error_bound(payload.data(), payload.size());
    case KELVA_CODEC_PLA_LINEAR:
    case KELVA_CODEC_PLA_CHEB3:
      // A fixed allowance plus a relative one for rounding; the max keeps the relative part from
      // vanishing for values near zero.
      return 0.5e-6 + 1e-12 * std::max(1.0, std::fabs(written));
    case KELVA_CODEC_DECIMAL:
      // Relative to the value, with a floor of 1: a written 50 may be off by about 5e-8, a written
      // 0.2 by about 1e-9.
      return std::max(std::fabs(written), 1.0) * 1e-9 * (1 + 1e-6);
    case KELVA_CODEC_QUANT8:
    case KELVA_CODEC_QUANT16: {
      const double levels = codec == KELVA_CODEC_QUANT8 ? 255 : 65535;
      const double scale = std::max(std::fabs(stats.min), std::fabs(stats.max));
      // Half a quantization step, since rounding to the nearest level is off by no more than that:
      // with min 0, max 1 and 255 levels, 1 / 510 or about 0.002. The factor and the last term
      // leave room for floating point rounding. A block holding only zeros gives 0, which
      // check_values takes as a demand for equal bits.
      return (stats.max - stats.min) / (2 * levels) * (1 + 1e-9) + 1e-15 * scale;
    }
    default:
      return 0;  // raw and run-length: bit for bit
  }
}

// Each test gets a freshly written file, the table it came from, and a parse of the same bytes by
// the test parser. That parse tells which codec, statistics and payload each block holds, without
// relying on the reader under test.
class ReaderRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = temp_path("roundtrip");
    table_ = mixed_table(10000);
    const kelva_opts_t opts = mixed_opts();
    write_table(path_, table_, &opts);
    bytes_ = kelva_test::read_whole_file(path_);
    std::string why;
    // A fatal failure here or in write_table makes the framework skip the test body, while
    // TearDown still removes the file.
    ASSERT_TRUE(kelva_test::parse_kelva_file(bytes_, &parsed_, &why)) << why;
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // Takes the values of column c from the start of block b and compares them with the table. Only
  // got.size() rows are checked, so the caller must pass the whole block to cover it.
  void check_values(uint32_t b, uint32_t c, const std::vector<double>& got) {
    const kelva_test::ParsedBlock& block = parsed_.blocks[b];
    const uint8_t codec = block.cols[c].codec;
    size_t row = 0;
    // Blocks hold consecutive rows, so the rows of all earlier blocks add up to the table row
    // where this block starts.
    for (uint32_t i = 0; i < b; ++i) row += parsed_.blocks[i].index.num_rows;
    for (size_t i = 0; i < got.size(); ++i) {
      const double written = table_.cols[c][row + i];
      const double tol = tolerance(codec, written, block.stats[c], block.cols[c].payload);
      if (tol == 0) {
        // Comparing bits is stricter than comparing doubles: it tells 0.0 from -0.0 and lets a NaN
        // match an identical NaN.
        ASSERT_EQ(kelva::f64_bits(got[i]), kelva::f64_bits(written))
            << "block " << b << " column " << c << " row " << i << " codec " << int(codec);
      } else {
        ASSERT_LE(std::fabs(got[i] - written), tol)
            << "block " << b << " column " << c << " row " << i << " codec " << int(codec);
      }
    }
  }

  std::string path_;
  Table table_;
  Bytes bytes_;
  kelva_test::ParsedFile parsed_;
};

TEST_F(ReaderRoundTrip, BothProvidersAndTheDecoderGiveBackWhatWasWritten) {
  // Buffered path: decoder over a stream, file provider on its reader.
  file_io_cell cell = std::fopen(path_.c_str(), "rb");
  ASSERT_NE(cell, nullptr);
  auto dec = std::make_unique<decoder>();
  ASSERT_EQ(decoder_init(dec.get(), file_io_read, file_io_seek, &cell, file_io_size(cell)),
            KELVA_OK);
  file_provider fp{};
  // The provider works on the reader inside the decoder, so decoder_init has to succeed first and
  // dec must outlive fp.
  ASSERT_EQ(file_provider_init(&fp, &dec->reader), KELVA_OK);
  // Mapped path, and a second decoder reading from the mapping.
  mmap_provider mp{};
  auto mapped_reader = std::make_unique<fmt_reader>();
  ASSERT_EQ(mmap_provider_open(&mp, mapped_reader.get(), path_.c_str()), KELVA_OK);
  // The cursor points into the mapping and starts at position 0, so mapped_dec can be used only
  // until mmap_provider_close.
  mmap_cursor cursor{mp.map_base, mp.map_length, 0};
  auto mapped_dec = std::make_unique<decoder>();
  ASSERT_EQ(decoder_init(mapped_dec.get(), mmap_io_read, mmap_io_seek, &cursor, mp.map_length),
            KELVA_OK);

  ASSERT_EQ(fp.desc.num_blocks, 3u);
  ASSERT_EQ(mp.desc.num_blocks, 3u);
  EXPECT_EQ(fp.desc.total_rows, 10000u);
  EXPECT_EQ(mp.desc.total_rows, 10000u);
  EXPECT_EQ(mp.desc.num_cols, 5u);
  std::set<int> codecs;
  size_t row = 0;
  for (uint32_t b = 0; b < 3; ++b) {
    const uint8_t* a = nullptr;
    const uint8_t* m = nullptr;
    uint32_t a_len = 0, m_len = 0;
    ASSERT_EQ(fp.desc.get_block_data(fp.desc.ctx, b, &a, &a_len), KELVA_OK);
    ASSERT_EQ(mp.desc.get_block_data(mp.desc.ctx, b, &m, &m_len), KELVA_OK);
    // Equal lengths must be established first, or the memcmp below could run past the shorter
    // block.
    ASSERT_EQ(a_len, m_len);
    EXPECT_EQ(0, std::memcmp(a, m, a_len));
    // Blocks are handed back only after the comparison; a and m must not be used from here on.
    fp.desc.release_block(fp.desc.ctx, b, a);
    mp.desc.release_block(mp.desc.ctx, b, m);

    const uint32_t n = dec->reader.index[b].num_rows;
    std::vector<int64_t> ts(n), ts_mapped(n);
    ASSERT_EQ(decoder_read_timestamps(dec.get(), b, ts.data(), n), KELVA_OK);
    ASSERT_EQ(decoder_read_timestamps(mapped_dec.get(), b, ts_mapped.data(), n), KELVA_OK);
    EXPECT_EQ(ts, ts_mapped);
    EXPECT_TRUE(std::equal(ts.begin(), ts.end(), table_.ts.begin() + row));
    for (uint32_t c = 0; c < 5; ++c) {
      std::vector<double> values(n), values_mapped(n);
      ASSERT_EQ(decoder_read_column(dec.get(), b, c, values.data(), n), KELVA_OK);
      ASSERT_EQ(decoder_read_column(mapped_dec.get(), b, c, values_mapped.data(), n), KELVA_OK);
      // Equal bits are expected even for lossy codecs, since both decoders work from the same
      // stored bytes. Distance from the written values is judged separately by check_values.
      EXPECT_EQ(0, std::memcmp(values.data(), values_mapped.data(), n * sizeof(double)));
      check_values(b, c, values);
      codecs.insert(parsed_.blocks[b].cols[c].codec);
    }
    row += n;
  }
  EXPECT_TRUE(codecs.count(KELVA_CODEC_RAW_STATS));
  EXPECT_GE(codecs.size(), 3u) << "the table should exercise several codecs";
  // Unmapping comes after the last read through mapped_dec, whose cursor points into this memory.
  mmap_provider_close(&mp);
  std::fclose(cell);
}

TEST_F(ReaderRoundTrip, ReaderHandleServesTheEngine) {
  kelva_reader_t* reader = kelva_reader_open(path_.c_str());
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->mapped, 1u);
  engine* eng = kelva_reader_engine(reader);
  // The engine sits at the very start of the handle, so both share one address, and eng and p are
  // valid only until the reader is closed.
  ASSERT_EQ(static_cast<void*>(eng), static_cast<void*>(reader));
  const block_provider* p = eng->provider;
  ASSERT_EQ(p->num_cols, 5u);
  EXPECT_EQ(p->col_epsilon[0], 0.01);
  uint32_t col = 0;
  ASSERT_EQ(engine_resolve_column(eng, "price", &col), KELVA_OK);
  EXPECT_EQ(col, 2u);

  // Every block opens, every column entry is found, and every decodable payload agrees
  // with what was written; window trimming agrees with the timestamps written.
  for (uint32_t b = 0; b < p->num_blocks; ++b) {
    block_ctx ctx{};
    ASSERT_EQ(block_ctx_open(eng, b, &ctx), KELVA_OK);
    for (uint32_t c = 0; c < 5; ++c) {
      fmt_column_entry entry;
      ASSERT_EQ(block_ctx_find_column(&ctx, c, &entry), KELVA_OK);
      // For these two codecs only the lookup is tested here; their values are checked through the
      // decoder in the test above.
      if (entry.codec == KELVA_CODEC_PLA_LINEAR || entry.codec == KELVA_CODEC_PLA_CHEB3) continue;
      double* values = nullptr;
      ASSERT_EQ(
          get_block_values(entry.payload, entry.payload_len, entry.codec, ctx.num_rows, &values),
          KELVA_OK);
      check_values(b, c, std::vector<double>(values, values + ctx.num_rows));
      // get_block_values allocates the array and the caller frees it; check_values was given a
      // copy.
      std::free(values);
    }
    const std::vector<int64_t>& ts = parsed_.blocks[b].timestamps;
    // The window starts just after one timestamp and ends exactly on another. With 10 rows, lo is
    // ts[3] + 1 and hi is ts[5], so the expected rows are 4 to 5: lo moves up to the next row, and
    // last is inclusive.
    const int64_t lo = ts[ts.size() / 3] + 1, hi = ts[ts.size() / 2];
    uint32_t first = 0, last = 0;
    ASSERT_EQ(block_ctx_row_range(&ctx, lo, hi, &first, &last), KELVA_OK);
    EXPECT_EQ(first, ts.size() / 3 + 1);
    EXPECT_EQ(last, ts.size() / 2);
    block_ctx_close(&ctx);
  }
  EXPECT_EQ(kelva_reader_close(reader), KELVA_OK);
  EXPECT_EQ(kelva_reader_close(nullptr), KELVA_ERR_PARAM);
}

TEST_F(ReaderRoundTrip, InspectReportsTrueStoredBytes) {
  kelva_file_info_t info;
  // The fill pattern makes it visible at the end of the test which entries kelva_inspect left
  // alone.
  std::memset(&info, 0x5A, sizeof info);
  ASSERT_EQ(kelva_inspect(path_.c_str(), &info), KELVA_OK);
  EXPECT_EQ(info.num_blocks, 3u);
  EXPECT_EQ(info.total_rows, 10000u);
  EXPECT_EQ(info.num_cols, 5u);
  EXPECT_EQ(info.epsilon_b, 0.01);
  EXPECT_EQ(info.ts_min, table_.ts.front());
  EXPECT_EQ(info.ts_max, table_.ts.back());
  for (uint32_t c = 0; c < 5; ++c) {
    EXPECT_STREQ(info.col_names[c], table_.names[c].c_str());
    // Every block of a column uses the codec routed on the first.
    EXPECT_EQ(info.col_codec[c], parsed_.blocks[0].cols[c].codec) << c;
    uint64_t stored = 0;
    for (const auto& block : parsed_.blocks) {
      // Each column costs 9 bytes per block on top of its payload and auxiliary data.
      stored += 9 + block.cols[c].payload.size() + block.cols[c].aux.size();
    }
    EXPECT_EQ(info.col_compressed_bytes[c], stored) << c;
  }
  // The raw column holds eight bytes per value behind one statistics header per block.
  EXPECT_EQ(info.col_compressed_bytes[4], 10000u * 8 + 3 * (9 + 48));
  // Index 5 is the first slot past the five columns, and it must still hold the fill pattern.
  EXPECT_EQ(static_cast<unsigned char>(info.col_names[5][0]), 0x5Au);
  EXPECT_EQ(info.col_compressed_bytes[5], 0x5A5A5A5A5A5A5A5Au);
}

TEST(ReaderApi, InspectOfAnEmptyAndATwoColumnFile) {
  const std::string path = temp_path("inspect");
  const char* names[] = {"a", "b"};
  const kelva_coltype_t types[] = {KELVA_COL_FLOAT64, KELVA_COL_INT32};
  kelva_writer_t* w = kelva_writer_open(path.c_str(), names, types, 2, nullptr);
  ASSERT_NE(w, nullptr);
  // Closing without adding a row must still leave a valid file, one with columns but no blocks.
  ASSERT_EQ(kelva_writer_close(w), KELVA_OK);
  kelva_file_info_t info;
  std::memset(&info, 0x33, sizeof info);
  ASSERT_EQ(kelva_inspect(path.c_str(), &info), KELVA_OK);
  EXPECT_EQ(info.num_blocks, 0u);
  EXPECT_EQ(info.total_rows, 0u);
  EXPECT_EQ(info.num_cols, 2u);
  EXPECT_EQ(info.ts_min, 0);
  EXPECT_EQ(info.ts_max, 0);
  EXPECT_STREQ(info.col_names[0], "a");
  EXPECT_STREQ(info.col_names[1], "b");
  EXPECT_EQ(info.col_codec[1], KELVA_CODEC_UNKNOWN);  // no block tells
  EXPECT_EQ(info.col_compressed_bytes[0], 0u);
  EXPECT_EQ(info.col_compressed_bytes[1], 0u);
  for (int c = 2; c < KELVA_MAX_COLUMNS; ++c) {
    EXPECT_EQ(static_cast<unsigned char>(info.col_names[c][0]), 0x33u);
    EXPECT_EQ(info.col_codec[c], 0x33);
  }
  // An empty file, through both providers the reader handle tries: not a data file.
  kelva_test::TempFile empty(Bytes{});
  EXPECT_EQ(kelva_reader_open(empty.path()), nullptr);
  EXPECT_EQ(kelva_inspect(empty.path(), &info), KELVA_ERR_IO);
  EXPECT_EQ(kelva_inspect(nullptr, &info), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_inspect(path.c_str(), nullptr), KELVA_ERR_PARAM);
  std::remove(path.c_str());
}

TEST(ReaderApi, RawColumnOfManyRowsIsReportedAtItsTrueSize) {
  const std::string path = temp_path("raw");
  Table t;
  t.names = {"raw"};
  t.cols.resize(1);
  for (int i = 0; i < 100000; ++i) {
    t.ts.push_back(1000 + i);
    t.cols[0].push_back(std::sin(i * 1.7) * 1e6);
  }
  kelva_opts_t opts{};
  // Bit 0 selects the only column, so it is stored raw and its size can be calculated exactly.
  opts.col_skip = 1;
  write_table(path, t, &opts);
  kelva_file_info_t info;
  ASSERT_EQ(kelva_inspect(path.c_str(), &info), KELVA_OK);
  ASSERT_EQ(info.num_blocks, 25u);
  // 800000 bytes of values plus 25 * 57 = 1425 gives 801425.
  EXPECT_EQ(info.col_compressed_bytes[0], 100000u * 8 + 25 * (9 + 48));
  std::remove(path.c_str());
}

TEST(ReaderApi, VerifyCountsDamagedBlocks) {
  const std::string path = temp_path("verify");
  const Table t = mixed_table(10000);
  const kelva_opts_t opts = mixed_opts();
  write_table(path, t, &opts);
  Bytes bytes = kelva_test::read_whole_file(path);
  // Neither 99 is a possible result here, so a counter that is never written shows up, even where
  // 0 is expected.
  uint32_t checked = 99, corrupt = 99;
  ASSERT_EQ(kelva_verify(path.c_str(), &checked, &corrupt), KELVA_OK);
  EXPECT_EQ(checked, 3u);
  EXPECT_EQ(corrupt, 0u);

  // One flipped payload byte in the second block.
  kelva_test::ParsedFile parsed;
  std::string why;
  ASSERT_TRUE(kelva_test::parse_kelva_file(bytes, &parsed, &why)) << why;
  const uint64_t offset = parsed.blocks[1].index.offset;
  // The length T is read from the block itself: the field at byte 24 is four bytes wide, so T
  // bytes start at 28 and the column data follows at 28 + T.
  const uint32_t T = kelva::load_u32_le(bytes.data() + offset + 24);
  // XOR changes the byte whatever its value; assigning a constant might leave it as it was.
  bytes[offset + 28 + T + 5 + 3] ^= 0x01;
  kelva_test::TempFile damaged(bytes);
  // Damage is reported through the counters, not the return value: the call succeeds as long as
  // the file can be checked.
  ASSERT_EQ(kelva_verify(damaged.path(), &checked, &corrupt), KELVA_OK);
  EXPECT_EQ(checked, 3u);
  EXPECT_EQ(corrupt, 1u);
  EXPECT_EQ(kelva_verify(damaged.path(), nullptr, nullptr), KELVA_OK);

  // Index entries that cannot be right count as corrupt blocks, as a failed checksum does:
  // a block reaching past the end of the file, one too short for its checksum, one
  // overlapping the block before.
  const uint64_t third = parsed.footer_offset + kelva::footer_block_size(5) * 2;
  const struct {
    uint64_t field;
    uint64_t value;
    int width;
  } entries[] = {
      {third + 8, 0x7FFFFFFF, 4}, {third + 8, 3, 4}, {third, parsed.blocks[1].index.offset + 1, 8}};
  for (const auto& e : entries) {
    // Each case starts from a new copy, so the index changes don't pile up and the expected count
    // stays at two.
    Bytes wrong = bytes;
    if (e.width == 4) {
      kelva::store_u32_le(wrong.data() + e.field, static_cast<uint32_t>(e.value));
    } else {
      kelva::store_u64_le(wrong.data() + e.field, e.value);
    }
    damaged.rewrite(wrong);
    ASSERT_EQ(kelva_verify(damaged.path(), &checked, &corrupt), KELVA_OK) << e.value;
    EXPECT_EQ(checked, 3u) << e.value;
    EXPECT_EQ(corrupt, 2u) << e.value;  // the flipped byte of the second block, and this one
  }

  Bytes not_kelva = bytes;
  not_kelva[0] = 'J';
  damaged.rewrite(not_kelva);
  EXPECT_EQ(kelva_verify(damaged.path(), &checked, &corrupt), KELVA_ERR_FORMAT);
  EXPECT_EQ(kelva_verify("/nonexistent/dir/x.kelva", &checked, &corrupt), KELVA_ERR_IO);
  EXPECT_EQ(kelva_verify(nullptr, &checked, &corrupt), KELVA_ERR_PARAM);
  std::remove(path.c_str());
}

TEST(ReaderApi, MalformedFilesGiveNoHandle) {
  Bytes good = kelva_test::build_file(kelva_test::simple_spec(2, 10));
  kelva_test::TempFile file(good);
  // The undamaged file has to open first; otherwise the null handles below would prove nothing
  // about the damage.
  kelva_reader_t* reader = kelva_reader_open(file.path());
  ASSERT_NE(reader, nullptr);
  kelva_reader_close(reader);
  const struct {
    const char* what;
    size_t offset;
    uint8_t value;
  } cases[] = {{"magic", 2, 'x'}, {"version", 6, 0}, {"columns", 8, 200}, {"footer", 0, 0}};
  for (const auto& c : cases) {
    Bytes bad = good;
    if (c.offset == 0) {
      bad.resize(71);
    } else {
      bad[c.offset] = c.value;
    }
    file.rewrite(bad);
    EXPECT_EQ(kelva_reader_open(file.path()), nullptr) << c.what;
  }
  EXPECT_EQ(kelva_reader_open("/nonexistent/dir/x.kelva"), nullptr);
  EXPECT_EQ(kelva_reader_open(nullptr), nullptr);
}

}  // namespace
