// What a reader returns is what was written, or a clear error: damaged blocks, cut and
// damaged footers, decimal values, NaN, introspection and one reader shared by threads,
// all through the public header, on both the mapped and the buffered path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "adapters/c_api_reader.h"
#include "core/bytes.h"
#include "core/format/layout.h"
#include "core/format/reader_test_support.h"
#include "kelva.h"
#include "test_file_parser.h"
#include "test_series.h"

namespace {

using kelva_test::Bytes;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Table {
  std::vector<std::string> names;
  std::vector<int64_t> ts;
  std::vector<std::vector<double>> cols;
};

// Writes the table through the public writer and returns the file's bytes.
Bytes write_table(const Table& table, const kelva_opts_t* opts) {
  kelva_test::ScratchDir dir;
  EXPECT_TRUE(dir.make("kelva_trust_"));
  const std::string path = dir.file("t.kelva");
  std::vector<const char*> names;
  for (const std::string& n : table.names) names.push_back(n.c_str());
  std::vector<kelva_coltype_t> types(names.size(), KELVA_COL_FLOAT64);
  kelva_writer_t* w =
      kelva_writer_open(path.c_str(), names.data(), types.data(), names.size(), opts);
  EXPECT_NE(w, nullptr);
  std::vector<double> row(names.size());
  for (size_t i = 0; i < table.ts.size() && w != nullptr; ++i) {
    for (size_t c = 0; c < row.size(); ++c) row[c] = table.cols[c][i];
    EXPECT_EQ(kelva_writer_add_row(w, table.ts[i], row.data(), row.size()), KELVA_OK);
  }
  if (w != nullptr) {
    EXPECT_EQ(kelva_writer_close(w), KELVA_OK);
  }
  Bytes bytes = kelva_test::read_whole_file(path);
  dir.remove_all();
  return bytes;
}

constexpr int64_t kT0 = 1'700'000'000'000'000'000;
constexpr int64_t kStep = 1'000'000'000;

// A smooth column (fitted segments), two-decimal prices (decimal) and noise (raw).
Table sample_table(size_t rows) {
  Table t;
  t.names = {"smooth", "price", "noise"};
  t.cols.resize(3);
  kelva_test::Noise noise(11);
  for (size_t i = 0; i < rows; ++i) {
    t.ts.push_back(kT0 + static_cast<int64_t>(i) * kStep);
    t.cols[0].push_back(20 + 5 * std::sin(static_cast<double>(i) * 0.001));
    t.cols[1].push_back(static_cast<double>(1000 + static_cast<int>(noise.next() * 1000)) / 100);
    t.cols[2].push_back(1000 * (noise.next() - 0.5));
  }
  return t;
}

kelva_opts_t sample_opts() {
  kelva_opts_t opts{};
  opts.epsilon = 0.01;
  opts.col_skip = uint64_t{1} << 2;
  return opts;
}

struct Path {
  const char* name;
  kelva_reader_t* (*open)(const char*);
};
const Path kPaths[] = {{"mapped", kelva_reader_open}, {"buffered", kelva_reader_open_buffered}};

int64_t ts_of_row(size_t row) { return kT0 + static_cast<int64_t>(row) * kStep; }

TEST(ReadTrust, DamagedBlockFailsEveryQueryThatReadsIt) {
  const size_t rows = 20000;
  const Table table = sample_table(rows);
  const kelva_opts_t opts = sample_opts();
  Bytes bytes = write_table(table, &opts);
  kelva_test::ParsedFile parsed;
  std::string why;
  ASSERT_TRUE(kelva_test::parse_kelva_file(bytes, &parsed, &why)) << why;
  ASSERT_EQ(parsed.blocks.size(), 5u);
  // One flipped byte inside the payload of the decimal column of block 2 (rows 8192 on).
  const uint64_t offset = parsed.blocks[2].index.offset;
  const uint32_t T = kelva::load_u32_le(bytes.data() + offset + 24);
  const uint64_t second_entry = offset + 28 + T + 9 + parsed.blocks[2].cols[0].payload.size() +
                                parsed.blocks[2].cols[0].aux.size();
  bytes[second_entry + 5 + 60] ^= 0x01;
  kelva_test::TempFile file(bytes);

  const int64_t in_damaged = ts_of_row(9000);
  const int64_t in_sound = ts_of_row(100);
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    kelva_reader_t* reader = path.open(file.path());
    ASSERT_NE(reader, nullptr);
    // Answers from the footer alone read no block.
    uint64_t count = 0;
    EXPECT_EQ(kelva_query_count(reader, 0, 0, &count), KELVA_OK);
    EXPECT_EQ(count, rows);
    kelva_result_t result;
    EXPECT_EQ(kelva_query_mean(reader, "price", 0, 0, &result), KELVA_OK);
    // Every query that reads the damaged block fails, each time it is asked.
    for (int attempt = 0; attempt < 2; ++attempt) {
      double values[3 * 16];
      int64_t ts[16];
      uint32_t got = 0;
      EXPECT_EQ(kelva_query_scan(reader, nullptr, 0, in_damaged, 0, values, ts, 16, &got, nullptr),
                KELVA_ERR_CORRUPT);
      double bounds[3];
      EXPECT_EQ(kelva_query_value_at(reader, nullptr, 0, in_damaged, values, bounds, nullptr),
                KELVA_ERR_CORRUPT);
      EXPECT_EQ(kelva_query_max(reader, "price", in_damaged, in_damaged + 50 * kStep, &result),
                KELVA_ERR_CORRUPT);
      EXPECT_EQ(kelva_query_mean(reader, "smooth", in_damaged, in_damaged + 50 * kStep, &result),
                KELVA_ERR_CORRUPT);
      EXPECT_EQ(kelva_query_count(reader, in_damaged, in_damaged + 50 * kStep, &count),
                KELVA_ERR_CORRUPT);
    }
    // A window that holds the damaged block whole is answered from its statistics, which
    // lie outside the record, on both paths alike.
    double exact = 0;
    for (size_t row = 8192; row < 12288; ++row) exact += table.cols[1][row];
    exact /= 4096;
    ASSERT_EQ(kelva_query_mean(reader, "price", ts_of_row(8192), ts_of_row(12287), &result),
              KELVA_OK);
    EXPECT_EQ(result.rows_scanned, 4096u);
    EXPECT_LE(std::fabs(result.value - exact), result.error_bound);
    // Sound blocks still answer.
    double values[3];
    EXPECT_EQ(kelva_query_value_at(reader, nullptr, 0, in_sound, values, nullptr, nullptr),
              KELVA_OK);
    EXPECT_EQ(values[1], table.cols[1][100]);
    EXPECT_EQ(kelva_query_max(reader, "price", in_sound, in_sound + 50 * kStep, &result), KELVA_OK);
    EXPECT_EQ(kelva_reader_close(reader), KELVA_OK);
  }
}

// A file of several blocks with three columns, and the footer fields that locate its parts.
struct SmallFile {
  Bytes bytes;
  kelva_test::ParsedFile parsed;
};

SmallFile small_file() {
  SmallFile f;
  f.bytes = write_table(sample_table(3 * KELVA_BLOCK_ROWS + 100), nullptr);
  std::string why;
  EXPECT_TRUE(kelva_test::parse_kelva_file(f.bytes, &f.parsed, &why)) << why;
  return f;
}

// Opening refuses the file on both paths; verification refuses it or names a bad block.
void expect_refused(const char* what, const Bytes& bytes) {
  SCOPED_TRACE(what);
  kelva_test::TempFile file(bytes);
  for (const Path& path : kPaths) {
    kelva_reader_t* reader = path.open(file.path());
    EXPECT_EQ(reader, nullptr) << path.name;
    if (reader != nullptr) kelva_reader_close(reader);
    // The reason is recorded: the layout, or a read that the cut file cannot serve.
    const kelva_status_t why = kelva_last_error()->status;
    EXPECT_TRUE(why == KELVA_ERR_FORMAT || why == KELVA_ERR_IO) << why;
    EXPECT_NE(std::strstr(kelva_last_error()->message, file.path()), nullptr);
  }
  uint32_t checked = 0, corrupt = 0;
  const kelva_status_t status = kelva_verify(file.path(), &checked, &corrupt);
  EXPECT_TRUE(status != KELVA_OK || corrupt > 0) << status;
}

TEST(ReadTrust, DamagedFootersAndHeadersDoNotOpen) {
  const SmallFile f = small_file();
  const uint64_t footer = f.parsed.footer_offset;
  const uint32_t cols = f.parsed.num_cols;
  const size_t part = kelva::footer_block_size(cols);
  const auto entry_field = [&](uint32_t block, size_t field) {
    return footer + block * part + field;
  };
  const auto stats_field = [&](uint32_t block, uint32_t col, size_t field) {
    return footer + block * part + kelva::kBlockIndexEntrySize + col * kelva::kColBlockStatsSize +
           field;
  };
  struct Case {
    const char* what;
    uint64_t at;
    int width;  // bytes of the little-endian value stored at `at`
    uint64_t value;
  };
  const Case cases[] = {
      {"column count 3 -> 4", 8, 2, 4},
      {"column count 3 -> 2", 8, 2, 2},
      {"footer offset one later", f.bytes.size() - 8, 8, footer + 1},
      {"footer offset one earlier", f.bytes.size() - 8, 8, footer - 1},
      {"block 0 one byte longer, into block 1", entry_field(0, 8), 4,
       f.parsed.blocks[0].index.size + 1},
      {"block 1 before the header ends", entry_field(1, 0), 8, 10},
      {"block 2 into the footer", entry_field(2, 0), 8, footer - 8},
      {"block 3 past the end of the file", entry_field(3, 0), 8, uint64_t{1} << 40},
      {"block 1 too short for its checksum", entry_field(1, 8), 4, 3},
      {"blocks out of order", entry_field(2, 0), 8, f.parsed.blocks[0].index.offset},
      {"block of no rows", entry_field(1, 12), 4, 0},
      {"block of 4097 rows", entry_field(1, 12), 4, 4097},
      {"count other than the rows", stats_field(1, 2, 24), 8, 17},
      {"minimum above maximum", stats_field(0, 1, 0), 8, kelva::f64_bits(1e300)},
      {"more segments than rows", stats_field(0, 0, 32), 4, 5000},
  };
  for (const Case& c : cases) {
    Bytes damaged = f.bytes;
    for (int b = 0; b < c.width; ++b) damaged[c.at + b] = static_cast<uint8_t>(c.value >> (8 * b));
    expect_refused(c.what, damaged);
  }
  // A footer cut short, as a write that failed on a full disk leaves it, and one grown past
  // the largest block count.
  Bytes cut(f.bytes.begin(), f.bytes.begin() + footer + part + 5);
  expect_refused("footer cut after one block", cut);
  Bytes many = f.bytes;
  const Bytes first_part(f.bytes.begin() + footer, f.bytes.begin() + footer + part);
  while ((many.size() - footer - 8) / part <= KELVA_MAX_BLOCKS) {
    many.insert(many.end() - 8, first_part.begin(), first_part.end());
  }
  expect_refused("513 blocks", many);
}

TEST(ReadTrust, NoPrefixOfAFileOpens) {
  // Three blocks of one smooth column: small enough to cut at every byte.
  Table t;
  t.names = {"smooth"};
  t.cols.resize(1);
  for (size_t i = 0; i < 2 * KELVA_BLOCK_ROWS + 50; ++i) {
    t.ts.push_back(ts_of_row(i));
    t.cols[0].push_back(std::sin(static_cast<double>(i) * 0.01));
  }
  const kelva_opts_t opts = sample_opts();
  SmallFile f;
  f.bytes = write_table(t, &opts);
  kelva_test::TempFile file(f.bytes);
  {
    kelva_reader_t* whole = kelva_reader_open(file.path());
    ASSERT_NE(whole, nullptr);
    kelva_reader_close(whole);
  }
  // Cut from the end, one byte at a time, down to nothing.
  for (size_t length = f.bytes.size(); length-- > 0;) {
    ASSERT_EQ(truncate(file.path(), static_cast<off_t>(length)), 0);
    kelva_reader_t* reader = kelva_reader_open(file.path());
    ASSERT_EQ(reader, nullptr) << length;
    uint32_t checked = 0, corrupt = 0;
    const kelva_status_t status = kelva_verify(file.path(), &checked, &corrupt);
    ASSERT_TRUE(status != KELVA_OK || corrupt > 0) << length;
  }
}

TEST(ReadTrust, DecimalColumnsComeBackBitForBit) {
  // Temperatures in tenths of a degree around 15.6, and prices in cents.
  Table t;
  t.names = {"temp", "price"};
  t.cols.resize(2);
  kelva_test::Noise noise(5);
  for (size_t i = 0; i < 8760; ++i) {
    t.ts.push_back(kT0 + static_cast<int64_t>(i) * kStep);
    t.cols[0].push_back(static_cast<double>(100 + static_cast<int>(noise.next() * 120)) / 10);
    t.cols[1].push_back(static_cast<double>(1000 + static_cast<int>(noise.next() * 5000)) / 100);
  }
  kelva_test::TempFile file(write_table(t, nullptr));
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    kelva_reader_t* reader = path.open(file.path());
    ASSERT_NE(reader, nullptr);
    kelva_reader_info_t info;
    ASSERT_EQ(kelva_reader_info(reader, &info), KELVA_OK);
    // Decimals go to the decimal codec or to the grid codec's exact decimal grid.
    for (uint32_t c = 0; c < 2; ++c) {
      ASSERT_TRUE(info.col_codec[c] == KELVA_CODEC_DECIMAL ||
                  info.col_codec[c] == KELVA_CODEC_GRID);
    }
    std::vector<double> values(2 * t.ts.size());
    uint32_t got = 0;
    ASSERT_EQ(kelva_query_scan(reader, nullptr, 0, 0, 0, values.data(), nullptr,
                               static_cast<uint32_t>(t.ts.size()), &got, nullptr),
              KELVA_OK);
    ASSERT_EQ(got, t.ts.size());
    size_t differing = 0;
    for (size_t i = 0; i < t.ts.size(); ++i) {
      for (size_t c = 0; c < 2; ++c) {
        differing += kelva::f64_bits(values[2 * i + c]) != kelva::f64_bits(t.cols[c][i]);
      }
    }
    EXPECT_EQ(differing, 0u);
    double point[2], bounds[2];
    ASSERT_EQ(kelva_query_value_at(reader, nullptr, 0, t.ts[77], point, bounds, nullptr), KELVA_OK);
    EXPECT_EQ(point[0], t.cols[0][77]);
    EXPECT_EQ(bounds[0], 0.0);
    EXPECT_EQ(bounds[1], 0.0);
    // Rows equal to 15.6 do not pass "> 15.6".
    double sum = 0;
    uint64_t passing = 0;
    const int64_t lo = t.ts[1000], hi = t.ts[7000];
    for (size_t i = 1000; i <= 7000; ++i) {
      if (t.cols[0][i] > 15.6) {
        sum += t.cols[0][i];
        ++passing;
      }
    }
    kelva_result_t result;
    ASSERT_EQ(kelva_query_mean_where(reader, "temp", lo, hi, 15.6, KELVA_CMP_GT, &result),
              KELVA_OK);
    EXPECT_NEAR(result.value, sum / static_cast<double>(passing), 1e-12);
    EXPECT_LE(std::fabs(result.value - sum / static_cast<double>(passing)),
              result.error_bound + 1e-12);
    kelva_reader_close(reader);
  }
}

TEST(ReadTrust, InspectReportsWhatTheFooterGivesOnADamagedFile) {
  const SmallFile f = small_file();
  Bytes bytes = f.bytes;
  // The payload length of block 1's first column entry no longer fits the block.
  const uint64_t offset = f.parsed.blocks[1].index.offset;
  const uint32_t T = kelva::load_u32_le(bytes.data() + offset + 24);
  kelva::store_u32_le(bytes.data() + offset + 28 + T + 1, 0xFFFFFF);
  kelva_test::TempFile file(bytes);
  kelva_file_info_t info;
  std::memset(&info, 0x5A, sizeof info);
  ASSERT_EQ(kelva_inspect(file.path(), &info), KELVA_OK);
  EXPECT_EQ(info.num_blocks, f.parsed.blocks.size());
  EXPECT_EQ(info.total_rows, 3u * KELVA_BLOCK_ROWS + 100);
  EXPECT_EQ(info.num_cols, 3u);
  EXPECT_EQ(info.ts_min, kT0);
  EXPECT_EQ(info.ts_max, ts_of_row(3 * KELVA_BLOCK_ROWS + 99));
  for (uint32_t c = 0; c < 3; ++c) {
    EXPECT_STREQ(info.col_names[c], sample_table(1).names[c].c_str());
    // The sound blocks tell the codec; the damaged one hides the byte counts.
    EXPECT_EQ(info.col_codec[c], f.parsed.blocks[0].cols[c].codec) << c;
    EXPECT_EQ(info.col_compressed_bytes[c], KELVA_BYTES_UNKNOWN) << c;
  }
  EXPECT_EQ(static_cast<unsigned char>(info.col_names[3][0]), 0x5Au);

  // The intact file reports the bytes its entries take.
  kelva_test::TempFile intact(f.bytes);
  ASSERT_EQ(kelva_inspect(intact.path(), &info), KELVA_OK);
  for (uint32_t c = 0; c < 3; ++c) {
    uint64_t stored = 0;
    for (const auto& block : f.parsed.blocks) {
      stored += 9 + block.cols[c].payload.size() + block.cols[c].aux.size();
    }
    EXPECT_EQ(info.col_compressed_bytes[c], stored) << c;
  }
}

TEST(ReadTrust, MinAndMaxSkipNaNWhereverItStands) {
  Table t;
  t.names = {"v"};
  t.cols.resize(1);
  const size_t rows = 2 * KELVA_BLOCK_ROWS;
  for (size_t i = 0; i < rows; ++i) {
    t.ts.push_back(ts_of_row(i));
    t.cols[0].push_back(std::sin(static_cast<double>(i)) * 10);
  }
  // NaN in the first row of both blocks and in the middle of the second.
  t.cols[0][0] = kNaN;
  t.cols[0][KELVA_BLOCK_ROWS] = kNaN;
  t.cols[0][KELVA_BLOCK_ROWS + 17] = kNaN;
  // The extremes lie in block 0, behind its NaN first row.
  t.cols[0][5] = -100;
  t.cols[0][6] = 100;
  double lo = INFINITY, hi = -INFINITY;
  for (const double v : t.cols[0]) {
    if (!std::isnan(v)) {
      lo = std::fmin(lo, v);
      hi = std::fmax(hi, v);
    }
  }
  const Bytes written = write_table(t, nullptr);
  // The same file with the footer extremes of block 0 NaN, as statistics that let a NaN
  // first row stand left them.
  Bytes nan_footer = written;
  kelva_test::ParsedFile parsed;
  std::string why;
  ASSERT_TRUE(kelva_test::parse_kelva_file(written, &parsed, &why)) << why;
  const uint64_t stats0 = parsed.footer_offset + kelva::kBlockIndexEntrySize;
  kelva::store_f64_le(nan_footer.data() + stats0, kNaN);
  kelva::store_f64_le(nan_footer.data() + stats0 + 8, kNaN);
  const int64_t windows[][2] = {{0, 0}, {ts_of_row(0), ts_of_row(rows - 1)}, {0, ts_of_row(3)}};
  for (const Path& path : kPaths) {
    for (const Bytes* bytes : {&written, static_cast<const Bytes*>(&nan_footer)}) {
      SCOPED_TRACE(std::string(path.name) + (bytes == &written ? "" : ", NaN footer extremes"));
      kelva_test::TempFile file(*bytes);
      kelva_reader_t* reader = path.open(file.path());
      ASSERT_NE(reader, nullptr);
      for (const auto& w : windows) {
        kelva_result_t min, max;
        ASSERT_EQ(kelva_query_min(reader, "v", w[0], w[1], &min), KELVA_OK);
        ASSERT_EQ(kelva_query_max(reader, "v", w[0], w[1], &max), KELVA_OK);
        EXPECT_FALSE(std::isnan(min.value)) << w[1];
        EXPECT_FALSE(std::isnan(max.value)) << w[1];
        if (w[1] == 0 || w[1] == ts_of_row(rows - 1)) {
          EXPECT_EQ(min.value, lo);
          EXPECT_EQ(max.value, hi);
        }
      }
      // Rows 0 ... 3 hold NaN and three numbers.
      kelva_result_t min;
      ASSERT_EQ(kelva_query_min(reader, "v", 0, ts_of_row(3), &min), KELVA_OK);
      EXPECT_EQ(min.value, std::fmin(t.cols[0][1], std::fmin(t.cols[0][2], t.cols[0][3])));
      kelva_reader_close(reader);
    }
  }
}

TEST(ReadTrust, ReaderInfoSizesTheRowBuffers) {
  Table t = sample_table(5000);
  kelva_test::TempFile file(write_table(t, nullptr));
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    kelva_reader_t* reader = path.open(file.path());
    ASSERT_NE(reader, nullptr);
    kelva_reader_info_t info;
    std::memset(&info, 0x77, sizeof info);
    ASSERT_EQ(kelva_reader_info(reader, &info), KELVA_OK);
    EXPECT_EQ(info.num_cols, 3u);
    EXPECT_EQ(info.num_blocks, 2u);
    EXPECT_EQ(info.total_rows, 5000u);
    EXPECT_EQ(info.ts_min, t.ts.front());
    EXPECT_EQ(info.ts_max, t.ts.back());
    EXPECT_EQ(info.epsilon_b, 0.0);
    for (uint32_t c = 0; c < 3; ++c) {
      EXPECT_STREQ(info.col_names[c], t.names[c].c_str());
      EXPECT_EQ(info.col_types[c], KELVA_COL_FLOAT64);
    }
    EXPECT_TRUE(info.col_codec[1] == KELVA_CODEC_DECIMAL || info.col_codec[1] == KELVA_CODEC_GRID);
    EXPECT_EQ(info.col_names[3][0], '\0');
    EXPECT_EQ(info.col_codec[3], 0);

    // Without names every column is written; a count given with them is the room made.
    const uint32_t rows = 4;
    std::vector<double> two(rows * 2 + 8, -7.0);
    uint32_t got = 0, covered = 0;
    EXPECT_EQ(kelva_query_scan(reader, nullptr, 2, 0, 0, two.data(), nullptr, rows, &got, &covered),
              KELVA_ERR_MEMORY);
    for (const double v : two) EXPECT_EQ(v, -7.0);
    EXPECT_EQ(kelva_query_value_at(reader, nullptr, 2, t.ts[3], two.data(), nullptr, nullptr),
              KELVA_ERR_MEMORY);
    std::vector<double> all(rows * info.num_cols);
    EXPECT_EQ(kelva_query_scan(reader, nullptr, info.num_cols, 0, 0, all.data(), nullptr, rows,
                               &got, &covered),
              KELVA_OK);
    EXPECT_EQ(covered, 3u);
    EXPECT_EQ(all[3 * 2 + 1], t.cols[1][2]);
    EXPECT_EQ(kelva_query_scan(reader, nullptr, 0, 0, 0, all.data(), nullptr, rows, &got, nullptr),
              KELVA_OK);
    EXPECT_EQ(kelva_reader_info(nullptr, &info), KELVA_ERR_PARAM);
    EXPECT_EQ(kelva_reader_info(reader, nullptr), KELVA_ERR_PARAM);
    kelva_reader_close(reader);
  }
}

// The answers of one query mix, in a form that compares exactly.
struct Answers {
  std::vector<double> numbers;
  std::vector<kelva_status_t> statuses;
  bool operator==(const Answers& other) const {
    if (statuses != other.statuses || numbers.size() != other.numbers.size()) return false;
    for (size_t i = 0; i < numbers.size(); ++i) {
      if (kelva::f64_bits(numbers[i]) != kelva::f64_bits(other.numbers[i])) return false;
    }
    return true;
  }
};

// Three columns of each kind (fitted, decimal, raw), so that several threads can each be the
// first to ask about a column of their own.
constexpr size_t kWideKinds = 3;
constexpr size_t kWideCols = 3 * kWideKinds;

Table wide_table(size_t rows) {
  Table t;
  t.cols.resize(kWideCols);
  kelva_test::Noise noise(23);
  for (size_t c = 0; c < kWideCols; ++c) {
    t.names.push_back(std::string(c % 3 == 0   ? "smooth"
                                  : c % 3 == 1 ? "price"
                                               : "noise") +
                      std::to_string(c / 3));
  }
  for (size_t i = 0; i < rows; ++i) {
    t.ts.push_back(ts_of_row(i));
    for (size_t c = 0; c < kWideCols; c += 3) {
      const double k = static_cast<double>(c / 3 + 1);
      t.cols[c].push_back(20 * k + 5 * std::sin(static_cast<double>(i) * 0.001 * k));
      t.cols[c + 1].push_back(static_cast<double>(1000 + static_cast<int>(noise.next() * 1000)) /
                              100 * k);
      t.cols[c + 2].push_back(1000 * k * (noise.next() - 0.5));
    }
  }
  return t;
}

kelva_opts_t wide_opts() {
  kelva_opts_t opts{};
  opts.epsilon = 0.01;
  for (size_t c = 2; c < kWideCols; c += 3) opts.col_skip |= uint64_t{1} << c;
  return opts;
}

// One round of queries: a window (inside one block, across several whole blocks, or the
// whole file) and the columns it asks about, both chosen by the round. Every output starts
// as `fill`, so that one left unwritten shows as a difference between two calls.
Answers ask(kelva_reader_t* reader, const Table& table, uint32_t round, double fill) {
  Answers a;
  const std::vector<std::string>& names = table.names;
  const size_t rows = table.ts.size();
  const size_t first = (round * 1237u) % (rows - 4 * KELVA_BLOCK_ROWS);
  int64_t lo = ts_of_row(first), hi = ts_of_row(first + 500);
  if (round % 3 == 1) hi = ts_of_row(first + 3 * KELVA_BLOCK_ROWS + 700);
  if (round % 3 == 2) lo = hi = 0;
  const size_t a_index = round % names.size();
  const char* const a_col = names[a_index].c_str();
  const char* const b_col = names[(round * 5 + 1) % names.size()].c_str();
  kelva_result_t r;
  const auto take = [&](kelva_status_t status) {
    a.statuses.push_back(status);
    a.numbers.insert(a.numbers.end(), {r.value, r.error_bound});
    r.value = r.error_bound = fill;
  };
  r.value = r.error_bound = fill;
  take(kelva_query_mean(reader, a_col, lo, hi, &r));
  take(kelva_query_max(reader, a_col, lo, hi, &r));
  take(kelva_query_min(reader, b_col, lo, hi, &r));
  take(kelva_query_variance(reader, b_col, lo, hi, &r));
  // The window's first row passes, stored exactly or within its column's bound.
  const double threshold = table.cols[a_index][first] + 1;
  take(kelva_query_mean_where(reader, a_col, lo, hi, threshold, KELVA_CMP_LTE, &r));
  std::vector<double> values(names.size() * 8, fill);
  uint32_t got = 0;
  a.statuses.push_back(
      kelva_query_scan(reader, nullptr, 0, lo, hi, values.data(), nullptr, 8, &got, nullptr));
  a.numbers.insert(a.numbers.end(), values.begin(), values.begin() + names.size() * got);
  std::fill(values.begin(), values.end(), fill);
  const int64_t at = hi != 0 ? hi : ts_of_row(rows - 1);
  a.statuses.push_back(
      kelva_query_value_at(reader, nullptr, 0, at, values.data(), nullptr, nullptr));
  a.numbers.insert(a.numbers.end(), values.begin(), values.begin() + names.size());
  double points[4] = {fill, fill, fill, fill};
  a.statuses.push_back(kelva_query_downsample(reader, b_col, lo, hi, 4, points, nullptr));
  a.numbers.insert(a.numbers.end(), points, points + 4);
  uint64_t count = 0;
  a.statuses.push_back(kelva_query_count(reader, lo, hi, &count));
  a.numbers.push_back(static_cast<double>(count));
  return a;
}

TEST(ReadTrust, OneReaderServesSeveralThreads) {
  const size_t rows = 12 * KELVA_BLOCK_ROWS + 1000;
  const Table table = wide_table(rows);
  const kelva_opts_t opts = wide_opts();
  kelva_test::TempFile file(write_table(table, &opts));
  constexpr uint32_t kRounds = 27;
  constexpr int kThreads = 8;
  constexpr int kTrials = 2;
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    // What each round answers on a reader of its own, one query at a time.
    std::vector<Answers> expected;
    {
      kelva_reader_t* alone = path.open(file.path());
      ASSERT_NE(alone, nullptr);
      for (uint32_t round = 0; round < kRounds; ++round)
        expected.push_back(ask(alone, table, round, -1.0));
      kelva_reader_close(alone);
    }
    for (uint32_t round = 0; round < kRounds; ++round) {
      for (size_t q = 0; q < expected[round].statuses.size(); ++q) {
        ASSERT_EQ(expected[round].statuses[q], KELVA_OK) << "round " << round << ", query " << q;
      }
    }
    for (int trial = 0; trial < kTrials; ++trial) {
      // A fresh reader each time, so that the threads also race to check the blocks and to
      // build each column's totals first; each thread starts on columns of its own.
      kelva_reader_t* shared = path.open(file.path());
      ASSERT_NE(shared, nullptr);
      std::vector<int> mismatches(kThreads, 0);
      kelva_test::run_together(kThreads, [&](int k) {
        for (uint32_t i = 0; i < kRounds; ++i) {
          const uint32_t round = (i + static_cast<uint32_t>(k) * 7 + trial) % kRounds;
          if (!(ask(shared, table, round, -2.0 - k) == expected[round])) ++mismatches[k];
        }
      });
      for (int k = 0; k < kThreads; ++k) {
        EXPECT_EQ(mismatches[k], 0) << "trial " << trial << ", thread " << k;
      }
      kelva_reader_close(shared);
    }
  }
}

}  // namespace
