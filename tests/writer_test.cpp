// End-to-end tests of the file writer through the public header, judged by an independent
// parser of the file layout.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/codecs/decimal.h"
#include "core/codecs/grid.h"
#include "core/codecs/pla.h"
#include "core/codecs/quant.h"
#include "core/codecs/raw_stats.h"
#include "core/codecs/rle_codec.h"
#include "core/format/layout.h"
#include "kelva.h"
#include "test_file_parser.h"
#include "test_series.h"

namespace {

using kelva_test::Noise;

// A failed stat of any kind, not only a missing entry, reads as false, and a directory at the path
// counts as existing.
bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Each test works in its own fresh directory. gtest runs TearDown even when SetUp or the test body
// failed, and remove_all returns early if no directory was made.
class KelvaWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.make("kelva_writer_")); }
  void TearDown() override { dir_.remove_all(); }
  // Registers the name for removal but creates nothing. Asking for the same name twice only queues
  // a second removal, which finds nothing to delete.
  std::string path(const std::string& name) { return dir_.file(name); }
  // EXPECT is used because gtest's ASSERT macros need a void function. A failed parse is therefore
  // recorded, and the caller carries on with whatever the parser filled in.
  static kelva_test::ParsedFile parse_file(const std::string& p) {
    kelva_test::ParsedFile f;
    std::string error;
    EXPECT_TRUE(kelva_test::parse_kelva_file(kelva_test::read_whole_file(p), &f, &error)) << error;
    return f;
  }

  kelva_test::ScratchDir dir_;
};

// Rows generated column by column; kept so that the file can be judged against them.
struct Table {
  std::vector<int64_t> ts;
  // Indexed column first, then row: cols[c][i] belongs to timestamp ts[i].
  std::vector<std::vector<double>> cols;
};

// Column c takes the shape numbered c % 6, the same cycle open_named uses for its names. One
// generator serves the timestamps and all columns in row order, so a seed gives the same table
// only for the same column count, while a shorter table is a prefix of a longer one.
Table make_table(size_t rows, uint32_t num_cols, uint64_t seed) {
  Table t;
  t.cols.assign(num_cols, std::vector<double>(rows));
  Noise noise(seed);
  int64_t ts = 1'700'000'000'000'000'000;
  for (size_t i = 0; i < rows; ++i) {
    // The step is 1,000,000 plus 0 to 999, so timestamps rise strictly but the gaps vary from row
    // to row.
    ts += 1'000'000 + static_cast<int64_t>(noise.next() * 1000.0);  // slightly jittered
    t.ts.push_back(ts);
    const double x = static_cast<double>(i);
    for (uint32_t c = 0; c < num_cols; ++c) {
      double v = 0;
      switch (c % 6) {
        case 0:
          v = 20.0 + 5.0 * std::sin(x * 0.003);
          break;  // smooth
        case 1:
          v = noise.next() * 1000.0 - 500.0;
          break;  // noisy
        case 2:
          // Holds each level for 700 rows, cycling through 0, 2.5, 5, 7.5 and 10. Since 4096 is
          // not a multiple of 700, levels also run across block boundaries.
          v = static_cast<double>((i / 700) % 5) * 2.5;
          break;  // stepped
        case 3:
          // Cuts to whole hundredths before dividing, which gives values from 0.00 to 999.99.
          v = std::floor(noise.next() * 100000.0) / 100.0;
          break;  // decimal
        case 4:
          v = 50.0 + noise.next() * 10.0 + x * 1e-3;
          break;  // quantisable
        default:
          // Rows 999, 1999 and so on are NaN and the rest count upwards. In the tables built here
          // no NaN falls on the first row of a block (0, 4096, 8192, 12288), so a block's minimum
          // and maximum stay numbers while its sum becomes NaN.
          v = (i % 1000 == 999) ? std::numeric_limits<double>::quiet_NaN() : x;
          break;
      }
      t.cols[c][i] = v;
    }
  }
  return t;
}

// Decoded values of one stored column entry, through the library's codecs.
std::vector<double> decode_column(const kelva_test::ParsedColumn& col, uint32_t n) {
  std::vector<double> out(n, 0.0);
  // Starts as an error so that a codec with no case below fails the check at the end instead of
  // passing as a column of zeros.
  kelva_status_t status = KELVA_ERR_FORMAT;
  switch (col.codec) {
    case KELVA_CODEC_PLA_LINEAR:
    case KELVA_CODEC_PLA_CHEB3: {
      // Segment records have a fixed size, 18 bytes for linear and 34 for cubic, so the payload
      // length gives their number: 90 bytes of linear payload are 5 segments. The aux bytes go to
      // the decoder along with them.
      const size_t record = col.codec == KELVA_CODEC_PLA_LINEAR ? 18 : 34;
      status = pla_decode(col.payload.data(), col.payload.size() / record,
                          col.codec == KELVA_CODEC_PLA_LINEAR ? 0 : 1, col.aux.data(),
                          col.aux.size(), n, out.data());
      break;
    }
    case KELVA_CODEC_RAW_STATS:
      status = raw_stats_decode(col.payload.data(), col.payload.size(), out.data(), n);
      break;
    case KELVA_CODEC_RLE:
      status = rle_decode(col.payload.data(), col.payload.size(), out.data(), n);
      break;
    case KELVA_CODEC_DECIMAL:
      status = decimal_decode(col.payload.data(), col.payload.size(), out.data(), n);
      break;
    case KELVA_CODEC_QUANT8:
    // Both widths share one decoder; the codec only selects 8 or 16 bits.
    case KELVA_CODEC_QUANT16:
      status = quant_decode(col.payload.data(), col.payload.size(),
                            col.codec == KELVA_CODEC_QUANT8 ? 8 : 16, out.data(), n);
      break;
    case KELVA_CODEC_GRID:
      status = grid_decode(col.payload.data(), col.payload.size(), out.data(), n);
      break;
    default:
      break;
  }
  // The failure is not fatal because the function returns a value. Converting to int prints the
  // codec as a number even if its type is a character-sized one.
  EXPECT_EQ(status, KELVA_OK) << "codec " << int{col.codec};
  return out;
}

// Plain == would fail for every NaN, even where the file gave one back correctly. Other values
// must be equal, with 0.0 and -0.0 counting as the same.
bool same_value(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// The whole file against the rows written: structure, checksums, timestamps, footer
// statistics (exact, in row order) and every decoded value within the column's bound.
void expect_file_holds(const kelva_test::ParsedFile& f, const Table& t, const double* eps) {
  const uint32_t num_cols = static_cast<uint32_t>(t.cols.size());
  ASSERT_EQ(f.num_cols, num_cols);
  // Table index of the current block's first row. It advances by each block's row count, and the
  // check after the loop proves that the blocks together cover the whole table.
  size_t row = 0;
  for (size_t b = 0; b < f.blocks.size(); ++b) {
    const kelva_test::ParsedBlock& blk = f.blocks[b];
    SCOPED_TRACE("block " + std::to_string(b));
    EXPECT_EQ(blk.crc_stored, blk.crc_computed);
    const uint32_t n = blk.num_rows;
    // Every block but the last must be full, and the last takes what is left: 12388 rows split
    // into 4096, 4096, 4096 and 100. The check is fatal because n bounds all the table indexing
    // below.
    ASSERT_EQ(n, b + 1 < f.blocks.size() ? 4096u : t.ts.size() - row);
    EXPECT_EQ(blk.index.num_rows, n);
    EXPECT_EQ(blk.ts_first, t.ts[row]);
    EXPECT_EQ(blk.ts_last, t.ts[row + n - 1]);
    EXPECT_EQ(blk.index.ts_first, blk.ts_first);
    EXPECT_EQ(blk.index.ts_last, blk.ts_last);
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(blk.timestamps[i], t.ts[row + i]);
    for (uint32_t c = 0; c < num_cols; ++c) {
      SCOPED_TRACE("column " + std::to_string(c));
      const double* v = t.cols[c].data() + row;
      // Comparisons with NaN are false, so a NaN after the first row leaves lo and hi alone but
      // turns the sum into NaN. The sum must run in row order, because floating-point addition in
      // another order can round differently and the comparison below is exact.
      double lo = v[0], hi = v[0], sum = 0.0;
      for (uint32_t i = 0; i < n; ++i) {
        if (v[i] < lo) lo = v[i];
        if (v[i] > hi) hi = v[i];
        sum += v[i];
      }
      const kelva_test::ParsedStats& s = blk.stats[c];
      EXPECT_TRUE(same_value(s.min, lo)) << s.min << " vs " << lo;
      EXPECT_TRUE(same_value(s.max, hi)) << s.max << " vs " << hi;
      EXPECT_TRUE(same_value(s.sum, sum)) << s.sum << " vs " << sum;
      EXPECT_EQ(s.count, n);
      const kelva_test::ParsedColumn& col = blk.cols[c];
      // Relies on the two segment codecs having the lowest codec numbers; a new codec numbered
      // among them would be taken for segments here.
      const bool segments = col.codec <= KELVA_CODEC_PLA_CHEB3;
      // The footer's segment count must match the number of fixed-size records in the payload, and
      // is 0 for codecs that have no segments.
      EXPECT_EQ(s.num_segments, segments ? col.payload.size() / (col.codec == 0 ? 18 : 34) : 0u);
      if (!segments) {
        EXPECT_TRUE(col.aux.empty());
      }
      const std::vector<double> decoded = decode_column(col, n);
      for (uint32_t i = 0; i < n; ++i) {
        // Stays 0 for the raw and run-length codecs, which must return the exact values. The cases
        // below loosen it only for codecs that may round.
        double allowed = 0.0;
        switch (col.codec) {
          case KELVA_CODEC_PLA_LINEAR:
          case KELVA_CODEC_PLA_CHEB3:
            allowed = pla_max_decode_error(v[i], eps[c]);
            break;
          case KELVA_CODEC_DECIMAL:
            // A relative tolerance with a floor: 500.0 may be off by 1e-6, while anything below 1
            // in magnitude may be off by 2e-9.
            allowed = std::fmax(std::fabs(v[i]), 1.0) * 2e-9;
            break;
          case KELVA_CODEC_QUANT8:
          case KELVA_CODEC_QUANT16:
            allowed = eps[c];
            break;
          case KELVA_CODEC_GRID:
            // The grid states its own error bound in the payload, and that bound may not exceed
            // the column's epsilon. With an epsilon of 0 the bound must be 0 too, so the grid is
            // then held to exact values.
            allowed = grid_error_bound(col.payload.data(), col.payload.size());
            EXPECT_LE(allowed, eps[c]);
            break;
          default:
            break;
        }
        // The exact case needs same_value because the distance between two NaNs is NaN, which
        // fails any <= test. A NaN row therefore passes only when its column was stored with a
        // zero bound.
        if (allowed == 0.0) {
          ASSERT_TRUE(same_value(decoded[i], v[i])) << "row " << row + i;
        } else {
          ASSERT_LE(std::fabs(decoded[i] - v[i]), allowed) << "row " << row + i;
        }
      }
    }
    row += n;
  }
  EXPECT_EQ(row, t.ts.size());
}

// Returns whatever the open returns, so callers check for null. Names carry the column number
// because a file refuses duplicates: columns 0 and 6 become smooth0 and smooth6.
kelva_writer_t* open_named(const std::string& p, uint32_t num_cols, const kelva_opts_t* opts) {
  static const char* const names[] = {"smooth", "noisy", "stepped", "decimal", "quant", "gappy"};
  std::vector<std::string> owned;
  std::vector<const char*> ptrs;
  for (uint32_t c = 0; c < num_cols; ++c)
    owned.push_back(std::string(names[c % 6]) + std::to_string(c));
  // Pointers are taken only once owned is complete, since a growing vector moves its strings and
  // could leave earlier pointers dangling. Both vectors end with this function, so the pointers
  // hold only for the open call.
  for (const std::string& s : owned) ptrs.push_back(s.c_str());
  const std::vector<kelva_coltype_t> types(num_cols, KELVA_COL_FLOAT64);
  return kelva_writer_open(p.c_str(), ptrs.data(), types.data(), num_cols, opts);
}

// Gathers each row from the column-wise table. A fatal failure leaves only this helper, not the
// calling test, and the writer stays open for the caller to close.
void write_table(kelva_writer_t* w, const Table& t) {
  std::vector<double> row(t.cols.size());
  for (size_t i = 0; i < t.ts.size(); ++i) {
    for (size_t c = 0; c < t.cols.size(); ++c) row[c] = t.cols[c][i];
    ASSERT_EQ(kelva_writer_add_row(w, t.ts[i], row.data(), row.size()), KELVA_OK) << i;
  }
}

TEST_F(KelvaWriterTest, FileHoldsEveryRowWithinItsBound) {
  // The row counts pick out block edges: a single short block, three full blocks with a tail of
  // 100, exactly two full blocks with no tail, and a last block holding one row.
  struct Case {
    const char* name;
    uint32_t num_cols;
    size_t rows;
    double epsilon;
  } cases[] = {
      {"one.kelva", 1, 10, 0.0},
      {"six.kelva", 6, 3 * 4096 + 100, 0.0},
      {"six_eps.kelva", 6, 2 * 4096, 0.05},
      {"wide.kelva", 64, 2 * 4096 + 1, 0.01},
  };
  // Collects the codecs met across all cases, so the check after the loop does not depend on which
  // case produced them.
  std::set<uint32_t> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelva_opts_t opts{};
    opts.epsilon = c.epsilon;
    const std::string p = path(c.name);
    kelva_writer_t* w = open_named(p, c.num_cols, &opts);
    ASSERT_NE(w, nullptr);
    // The seed is the column count, so both six-column cases begin with identical rows and differ
    // over those rows only in epsilon.
    const Table t = make_table(c.rows, c.num_cols, c.num_cols);
    write_table(w, t);
    ASSERT_EQ(kelva_writer_close(w), KELVA_OK);
    const kelva_test::ParsedFile f = parse_file(p);
    // Version 4 exactly when a block uses the grid codec or timestamps in runs, 5 when a
    // grid payload has entropy-coded frames, 7 when one has banded frames.
    bool new_codecs = false;
    bool coded = false;
    bool banded = false;
    for (const auto& b : f.blocks) {
      new_codecs |= b.timestamp_runs;
      for (const auto& col : b.cols) {
        const bool grid = col.codec == KELVA_CODEC_GRID;
        new_codecs |= grid;
        // The test for grid comes first so that bytes of another codec are never examined as a
        // grid payload.
        coded |= grid && grid_is_coded(col.payload.data(), col.payload.size());
        banded |= grid && grid_is_banded(col.payload.data(), col.payload.size());
      }
    }
    // Tested from the newest feature down, because the version must cover the most demanding
    // payload: a file with both coded and banded frames needs 7.
    EXPECT_EQ(f.version, banded ? 7 : coded ? 5 : new_codecs ? 4 : 3);
    EXPECT_EQ(f.epsilon, c.epsilon);
    // Rounds up to whole blocks: 8192 rows give 2, 8193 give 3.
    EXPECT_EQ(f.blocks.size(), (c.rows + 4095) / 4096);
    // No per-column epsilon is set in these cases, so the file-wide one is the bound for each
    // column.
    std::vector<double> eps(c.num_cols, c.epsilon);
    expect_file_holds(f, t, eps.data());
    for (const auto& b : f.blocks) {
      for (const auto& col : b.cols) seen.insert(col.codec);
    }
  }
  // The data sets reach the payloads that win on them, so those decoders were exercised
  // (the segment codecs win only where models alone are stored: see ModelsOnly below).
  for (uint32_t codec : {KELVA_CODEC_RAW_STATS, KELVA_CODEC_RLE, KELVA_CODEC_GRID}) {
    EXPECT_TRUE(seen.count(codec)) << codec;
  }
}

TEST_F(KelvaWriterTest, HeaderDescribesTheColumns) {
  // 63 bytes is the longest name accepted; RefusedOpensCreateNoFile covers 64.
  const std::string long_name(63, 'x');
  const char* names[] = {"temp", long_name.c_str(), "z"};
  const kelva_coltype_t types[] = {KELVA_COL_FLOAT64, KELVA_COL_INT32, KELVA_COL_FLOAT32};
  kelva_opts_t opts{};
  opts.epsilon = 0.5;
  opts.col_epsilon[1] = 0.25;
  const std::string p = path("header.kelva");
  kelva_writer_t* w = kelva_writer_open(p.c_str(), names, types, 3, &opts);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(kelva_writer_close(w), KELVA_OK);
  const kelva_test::ParsedFile f = parse_file(p);
  ASSERT_EQ(f.cols.size(), 3u);
  EXPECT_EQ(f.cols[0].name, "temp");
  EXPECT_EQ(f.cols[1].name, std::string(63, 'x'));
  EXPECT_EQ(f.cols[2].name, "z");
  EXPECT_EQ(f.cols[1].type, KELVA_COL_INT32);
  EXPECT_EQ(f.cols[1].epsilon, 0.25);
  // The file-wide 0.5 is not copied into the column descriptors; a column without its own epsilon
  // is stored as 0.
  EXPECT_EQ(f.cols[0].epsilon, 0.0);
  // The header leaves this field at 0 whatever the column type. The codec in use is recorded with
  // each block's column entry.
  for (const auto& d : f.cols) EXPECT_EQ(d.codec, 0);
  EXPECT_TRUE(f.blocks.empty());
  // With no rows written, only eight bytes follow the header.
  EXPECT_EQ(kelva_test::read_whole_file(p).size(), f.header_size + 8);
}

TEST_F(KelvaWriterTest, NullOptionsEqualZeroOptionsAndBlockSizeIsIgnored) {
  // 5000 rows make one full block and one of 904, so a writer that honoured the block size of 100
  // set below would produce different bytes.
  const Table t = make_table(5000, 6, 9);
  kelva_opts_t zeros{};
  kelva_opts_t block_size{};
  block_size.block_size = 100;
  const kelva_opts_t* variants[] = {nullptr, &zeros, &block_size};
  std::vector<std::vector<uint8_t>> files;
  for (size_t i = 0; i < 3; ++i) {
    const std::string p = path("opts" + std::to_string(i) + ".kelva");
    kelva_writer_t* w = open_named(p, 6, variants[i]);
    ASSERT_NE(w, nullptr);
    write_table(w, t);
    ASSERT_EQ(kelva_writer_close(w), KELVA_OK);
    files.push_back(kelva_test::read_whole_file(p));
  }
  // Keeps the two comparisons below from passing on three empty reads.
  EXPECT_FALSE(files[0].empty());
  EXPECT_EQ(files[0], files[1]);
  EXPECT_EQ(files[0], files[2]);
}

TEST_F(KelvaWriterTest, RefusedOpensCreateNoFile) {
  // One entry more than a file allows, so the same arrays serve both the refused 65 columns and
  // the accepted 64 at the end.
  const char* names[65];
  std::vector<std::string> distinct;
  kelva_coltype_t types[65];
  for (int i = 0; i < 65; ++i) distinct.push_back("v" + std::to_string(i));
  // A second loop, because the strings must have stopped moving inside the vector before their
  // addresses are taken.
  for (int i = 0; i < 65; ++i) {
    names[i] = distinct[i].c_str();
    types[i] = KELVA_COL_FLOAT64;
  }
  const std::string long64(64, 'n');
  const std::string prefix63(63, 'p');
  // Both names are 64 bytes and differ only in the last one. Cut to 63 bytes they would be the
  // same name, so they must be refused for their length.
  const std::string differ_a = prefix63 + "a";
  const std::string differ_b = prefix63 + "b";
  const char* with_null[] = {"a", nullptr, "c"};
  const char* duplicate[] = {"a", "b", "a"};
  const char* empty[] = {"a", ""};
  const char* too_long[] = {long64.c_str()};
  const char* after_63[] = {differ_a.c_str(), differ_b.c_str()};
  struct Case {
    const char* what;
    const char* const* names;
    const kelva_coltype_t* types;
    size_t num_cols;
    const char* message;  // part of the last error's message
  } cases[] = {
      {"no columns", names, types, 0, "0 columns asked for; a file has 1 to 64"},
      {"65 columns", names, types, 65, "65 columns asked for"},
      {"null names", nullptr, types, 2, "col_names is NULL"},
      {"null types", names, nullptr, 2, "col_types is NULL"},
      {"null name entry", with_null, types, 3, "column name 1 is NULL"},
      {"duplicate names", duplicate, types, 3, "columns 0 and 2 are both named 'a'"},
      {"empty name", empty, types, 2, "column 1 has an empty name"},
      {"64-byte name", too_long, types, 1, "longer than 63 bytes"},
      {"names equal in 63 bytes", after_63, types, 2, "longer than 63 bytes"},
  };
  for (const Case& c : cases) {
    const std::string p = path("refused.kelva");
    EXPECT_EQ(kelva_writer_open(p.c_str(), c.names, c.types, c.num_cols, nullptr), nullptr)
        << c.what;
    EXPECT_EQ(kelva_last_error()->status, KELVA_ERR_PARAM) << c.what;
    EXPECT_NE(std::string(kelva_last_error()->message).find(c.message), std::string::npos)
        << c.what << ": " << kelva_last_error()->message;
    // Looks at the whole directory rather than just the path, so a leftover temporary file would
    // show up too. This needs every refused open to run before the first successful one.
    EXPECT_TRUE(dir_.entries().empty()) << c.what;
  }
  EXPECT_EQ(kelva_writer_open(nullptr, names, types, 1, nullptr), nullptr);
  const std::string missing = dir_.path() + "/no/such/dir/f.kelva";
  EXPECT_EQ(kelva_writer_open(missing.c_str(), names, types, 1, nullptr), nullptr);
  EXPECT_EQ(kelva_last_error()->status, KELVA_ERR_IO);
  // The message must carry the system's own text for the failure, not just the status.
  EXPECT_NE(std::string(kelva_last_error()->message).find("No such file or directory"),
            std::string::npos)
      << kelva_last_error()->message;
  EXPECT_FALSE(file_exists(missing));
  // A directory at the path would be replaced by the rename: refused at open.
  EXPECT_EQ(kelva_writer_open(dir_.path().c_str(), names, types, 1, nullptr), nullptr);
  EXPECT_EQ(kelva_last_error()->status, KELVA_ERR_IO);
  EXPECT_TRUE(dir_.entries().empty());
  // 64 columns is the most, and allowed.
  const std::string p = path("sixty_four.kelva");
  kelva_writer_t* w = kelva_writer_open(p.c_str(), names, types, 64, nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(kelva_writer_close(w), KELVA_OK);
  // Exactly one entry means that the close left the finished file and no temporary file beside it.
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"sixty_four.kelva"});
}

TEST_F(KelvaWriterTest, RowArgumentsAreChecked) {
  const double values[3] = {1, 2, 3};
  EXPECT_EQ(kelva_writer_add_row(nullptr, 0, values, 1), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_writer_close(nullptr), KELVA_ERR_PARAM);
  const std::string p = path("rows.kelva");
  kelva_writer_t* w = open_named(p, 2, nullptr);
  ASSERT_NE(w, nullptr);
  // The file has two columns, so a count of 3 or 1 must be refused, as must a null row with the
  // right count.
  EXPECT_EQ(kelva_writer_add_row(w, 1, values, 3), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_writer_add_row(w, 1, values, 1), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_writer_add_row(w, 1, nullptr, 2), KELVA_ERR_PARAM);
  // The refused rows used timestamp 1 and this one uses 2. A file with one row starting at 2 shows
  // that the refusals stored nothing and did not stop the writer from taking later rows.
  EXPECT_EQ(kelva_writer_add_row(w, 2, values, 2), KELVA_OK);
  ASSERT_EQ(kelva_writer_close(w), KELVA_OK);
  const kelva_test::ParsedFile f = parse_file(p);
  ASSERT_EQ(f.blocks.size(), 1u);
  EXPECT_EQ(f.blocks[0].num_rows, 1u);
  EXPECT_EQ(f.blocks[0].ts_first, 2);
}

}  // namespace

// Extended options: the record's size and flags are checked before anything is created.
TEST_F(KelvaWriterTest, ExtendedOptionsAreCheckedBeforeTheFileIsMade) {
  const char* names[] = {"v"};
  const kelva_coltype_t types[] = {KELVA_COL_FLOAT64};
  kelva_opts_ex_t good{};
  // The caller states the record's size, and it must match exactly: the cases below are 8 bytes
  // off in either direction and both are refused.
  good.size = sizeof good;
  kelva_opts_ex_t short_size = good;
  short_size.size = sizeof good - 8;
  kelva_opts_ex_t long_size = good;
  long_size.size = sizeof good + 8;
  kelva_opts_ex_t unknown_flag = good;
  unknown_flag.flags = 0x80;
  kelva_opts_ex_t known_flags = good;
  known_flags.flags = KELVA_WRITE_MODELS_ONLY | KELVA_WRITE_FAST_READS;
  kelva_opts_ex_t next_flag = known_flags;
  // Valid flags do not excuse an unknown bit beside them, so this one must be refused although
  // known_flags opens.
  next_flag.flags |= 0x4u;
  const struct {
    const char* what;
    const kelva_opts_ex_t* opts;
    bool opens;
  } cases[] = {
      {"null", nullptr, true},
      {"current size", &good, true},
      {"short", &short_size, false},
      {"longer", &long_size, false},
      {"unknown flag", &unknown_flag, false},
      {"every known flag", &known_flags, true},
      {"known flags and the next bit", &next_flag, false},
  };
  for (const auto& c : cases) {
    const std::string p = path("ex.kelva");
    kelva_writer_t* w = kelva_writer_open_ex(p.c_str(), names, types, 1, c.opts);
    EXPECT_EQ(w != nullptr, c.opens) << c.what;
    if (w != nullptr) {
      EXPECT_EQ(kelva_writer_close(w), KELVA_OK);
    }
    // Checked after the close, since the writer works in a temporary file until then.
    EXPECT_EQ(file_exists(p), c.opens) << c.what;
    // Every case uses the same path, so a file left by a successful case would make the next
    // refused one look as if it had created something.
    std::remove(p.c_str());
  }
}

// Models only: segment columns shrink to their models, and every value and aggregate read
// back stays within the bound the reader reports; plain options give the same bytes as
// kelva_writer_open.
TEST_F(KelvaWriterTest, ModelsOnlyReadsWithinTheBound) {
  const char* names[] = {"wave", "free"};
  const kelva_coltype_t types[] = {KELVA_COL_FLOAT64, KELVA_COL_FLOAT64};
  constexpr size_t kRows = 3 * 4096 + 100;
  constexpr double kEps = 0.01;
  Noise noise(21);
  Table t;
  t.cols.assign(2, std::vector<double>(kRows));
  for (size_t i = 0; i < kRows; ++i) {
    t.ts.push_back(1'000'000 * static_cast<int64_t>(i + 1));
    const double x = static_cast<double>(i) * 0.01;
    // The noise stays below 1e-4, a hundredth of the bound, so smooth models can follow the wave
    // within kEps.
    t.cols[0][i] = 3.0 * std::sin(x) + std::cos(2.7 * x) + 1e-4 * noise.next();
    // The same values as column 0, so the two columns differ only in having a bound or not.
    t.cols[1][i] = t.cols[0][i];
  }
  kelva_opts_ex_t ex{};
  ex.size = sizeof ex;
  ex.opts.col_epsilon[0] = kEps;  // column 1 has no bound and keeps its residuals
  std::vector<size_t> sizes;
  // The order matters: sizes[0] is the plain file and sizes[1] the one with models only, as the
  // comparison after the loop expects.
  for (uint32_t flags : {0u, KELVA_WRITE_MODELS_ONLY}) {
    ex.flags = flags;
    const std::string p = path("models" + std::to_string(flags) + ".kelva");
    kelva_writer_t* w = kelva_writer_open_ex(p.c_str(), names, types, 2, &ex);
    ASSERT_NE(w, nullptr);
    write_table(w, t);
    ASSERT_EQ(kelva_writer_close(w), KELVA_OK);
    const kelva_test::ParsedFile f = parse_file(p);
    size_t wave_bytes = 0;
    for (const auto& b : f.blocks) {
      wave_bytes += b.cols[0].payload.size() + b.cols[0].aux.size();
      // Conditional because the writer may choose another codec for a block; only segment columns
      // have residuals to drop.
      if (flags != 0 && b.cols[0].codec <= KELVA_CODEC_PLA_CHEB3) {
        EXPECT_LE(b.cols[0].aux.size(), 4u);
      }
      // Decoded in full, the bounded column is within its bound and the other one comes
      // back as written.
      const size_t first = &b - f.blocks.data();
      const std::vector<double> wave = decode_column(b.cols[0], b.num_rows);
      const std::vector<double> free = decode_column(b.cols[1], b.num_rows);
      for (uint32_t i = 0; i < b.num_rows; ++i) {
        // Multiplying the block number by 4096 gives the block's first row in the table, which
        // works because only the last block may be short.
        ASSERT_LE(std::fabs(wave[i] - t.cols[0][first * 4096 + i]), kEps);
        ASSERT_LE(std::fabs(free[i] - t.cols[1][first * 4096 + i]), 1e-6);
      }
    }
    sizes.push_back(wave_bytes);

    kelva_reader_t* r = kelva_reader_open(p.c_str());
    ASSERT_NE(r, nullptr);
    std::vector<double> cells(2 * kRows);
    std::vector<int64_t> ts(kRows);
    uint32_t rows = 0, cols = 0;
    // Asks for one name, so only "wave" is returned and cells holds one value per row. Zero for
    // both time limits selects the whole file.
    ASSERT_EQ(kelva_query_scan(r, names, 1, 0, 0, cells.data(), ts.data(), kRows, &rows, &cols),
              KELVA_OK);
    ASSERT_EQ(rows, kRows);
    for (size_t i = 0; i < kRows; ++i) ASSERT_LE(std::fabs(cells[i] - t.cols[0][i]), kEps) << i;
    // The first and last rows of the file, and the two rows on either side of the first block
    // boundary.
    for (size_t i : {size_t{0}, size_t{4095}, size_t{4096}, kRows - 1}) {
      // The bound starts at -1, so a call that never sets it fails the check below even when the
      // value is exact.
      double v = 0, eb = -1;
      uint32_t covered = 0;
      ASSERT_EQ(kelva_query_value_at(r, names, 1, t.ts[i], &v, &eb, &covered), KELVA_OK);
      EXPECT_LE(std::fabs(v - t.cols[0][i]), eb) << i;
      EXPECT_LE(eb, kEps) << i;
    }
    kelva_result_t mean{};
    ASSERT_EQ(kelva_query_mean(r, "wave", t.ts[10], t.ts[kRows - 10], &mean), KELVA_OK);
    double window_sum = 0;
    // The query window includes both ends, so rows 10 to kRows - 10 are kRows - 19 values, here
    // 12369.
    for (size_t i = 10; i <= kRows - 10; ++i) window_sum += t.cols[0][i];
    EXPECT_LE(std::fabs(mean.value - window_sum / (kRows - 19)), mean.error_bound);
    EXPECT_EQ(kelva_reader_close(r), KELVA_OK);
  }
  EXPECT_LE(sizes[1], sizes[0]);
}

// Fast reads: grid blocks keep bit-packed frames, so the file needs format version 4 where
// the default one needs 5 for its entropy-coded frames; the grid blocks decode to the same
// values, and every value read is within its column's bound.
TEST_F(KelvaWriterTest, FastReadsKeepBitPackedGridFrames) {
  const char* names[] = {"smooth", "cents", "walk"};
  const kelva_coltype_t types[] = {KELVA_COL_FLOAT64, KELVA_COL_FLOAT64, KELVA_COL_FLOAT64};
  constexpr size_t kRows = 3 * 4096 + 100;
  Noise noise(33);
  Table t;
  t.cols.assign(3, std::vector<double>(kRows));
  int64_t cents = 10000;
  double walk = 0;
  for (size_t i = 0; i < kRows; ++i) {
    t.ts.push_back(1'000'000 * static_cast<int64_t>(i + 1));
    const double x = static_cast<double>(i);
    // Changes only on every third row, by -7 to 7 whole cents. Keeping the total as an integer
    // means each value is one division by 100 and no rounding error builds up.
    if (i % 3 == 0) cents += static_cast<int64_t>(std::lround((noise.next() - 0.5) * 14.0));
    walk += noise.next() - 0.5;
    t.cols[0][i] = 20 + 5 * std::sin(x / 5000) + std::sin(x / 300);
    t.cols[1][i] = static_cast<double>(cents) / 100.0;
    t.cols[2][i] = walk;
  }
  for (double eps : {0.0, 0.01}) {
    SCOPED_TRACE("eps " + std::to_string(eps));
    kelva_opts_ex_t ex{};
    ex.size = sizeof ex;
    ex.opts.epsilon = eps;
    // Index 0 is the default file and 1 the fast-read one. Both parsed files outlive the inner
    // loop so that they can be compared block by block.
    kelva_test::ParsedFile files[2];
    size_t coded_blocks[2] = {0, 0};
    size_t bytes[2] = {0, 0};
    for (int fast = 0; fast < 2; ++fast) {
      ex.flags = fast ? KELVA_WRITE_FAST_READS : 0u;
      const std::string p = path("fast" + std::to_string(fast) + ".kelva");
      kelva_writer_t* w = kelva_writer_open_ex(p.c_str(), names, types, 3, &ex);
      ASSERT_NE(w, nullptr);
      write_table(w, t);
      ASSERT_EQ(kelva_writer_close(w), KELVA_OK);
      files[fast] = parse_file(p);
      bytes[fast] = kelva_test::read_whole_file(p).size();
      for (const auto& b : files[fast].blocks) {
        for (const auto& col : b.cols) {
          // Adds one for each column payload with coded or banded frames, so a single block can
          // count up to three times.
          coded_blocks[fast] += col.codec == KELVA_CODEC_GRID &&
                                (grid_is_coded(col.payload.data(), col.payload.size()) ||
                                 grid_is_banded(col.payload.data(), col.payload.size()));
        }
      }
      const double bounds[] = {eps, eps, eps};
      expect_file_holds(files[fast], t, bounds);

      kelva_reader_t* r = kelva_reader_open(p.c_str());
      ASSERT_NE(r, nullptr);
      std::vector<double> cells(3 * kRows);
      std::vector<int64_t> ts(kRows);
      uint32_t rows = 0, cols = 0;
      ASSERT_EQ(kelva_query_scan(r, nullptr, 0, 0, 0, cells.data(), ts.data(), kRows, &rows, &cols),
                KELVA_OK);
      ASSERT_EQ(rows, kRows);
      ASSERT_EQ(cols, 3u);
      for (size_t i = 0; i < kRows; ++i) {
        for (size_t c = 0; c < 3; ++c) {
          // Cells are laid out row by row with three columns each. With an epsilon of 0 the scan
          // gets a tolerance of 1e-6; expect_file_holds has already applied the tighter limit for
          // each codec.
          ASSERT_LE(std::fabs(cells[i * 3 + c] - t.cols[c][i]), std::fmax(eps, 1e-6)) << i;
        }
      }
      EXPECT_EQ(kelva_reader_close(r), KELVA_OK);
    }
    // The data reach banded or coded frames by default, which the flag gives up for a
    // larger file.
    EXPECT_GT(coded_blocks[0], 0u);
    // 5 if the grid has only coded frames, 7 if any are banded; either is enough here.
    EXPECT_GE(files[0].version, 5);
    EXPECT_EQ(coded_blocks[1], 0u);
    EXPECT_EQ(files[1].version, 4);
    EXPECT_GT(bytes[1], bytes[0]);
    // Blocks on the grid in both files hold the same grid: the same values, bit for bit.
    size_t compared = 0;
    ASSERT_EQ(files[0].blocks.size(), files[1].blocks.size());
    for (size_t b = 0; b < files[0].blocks.size(); ++b) {
      for (size_t c = 0; c < 3; ++c) {
        const kelva_test::ParsedColumn& coded = files[0].blocks[b].cols[c];
        const kelva_test::ParsedColumn& packed = files[1].blocks[b].cols[c];
        // The codec is chosen per block and column, so the two files may disagree; only pairs that
        // are on the grid in both can be compared.
        if (coded.codec != KELVA_CODEC_GRID || packed.codec != KELVA_CODEC_GRID) continue;
        const uint32_t n = files[0].blocks[b].num_rows;
        const std::vector<double> a = decode_column(coded, n), p = decode_column(packed, n);
        // Comparing bytes is stricter than ==, which would let 0.0 pass for -0.0.
        EXPECT_EQ(std::memcmp(a.data(), p.data(), n * sizeof(double)), 0) << b << " " << c;
        ++compared;
      }
    }
    // Without this the comparison could pass by skipping every pair.
    EXPECT_GT(compared, 0u);
  }
}

// Regularly sampled blocks store their timestamps as runs of equal steps (a few bytes, no
// seek entries: readers rebuild the index), and windows still find exactly their rows;
// irregular timestamps keep the plain stream.
TEST_F(KelvaWriterTest, RegularTimestampsAreStoredAsRuns) {
  const char* names[] = {"v"};
  const kelva_coltype_t types[] = {KELVA_COL_FLOAT64};
  constexpr size_t kRows = 3 * 4096 + 10;
  Noise noise(4);
  for (bool regular : {true, false}) {
    SCOPED_TRACE(regular ? "regular" : "irregular");
    const std::string p = path(regular ? "regular.kelva" : "irregular.kelva");
    kelva_writer_t* w = kelva_writer_open(p.c_str(), names, types, 1, nullptr);
    ASSERT_NE(w, nullptr);
    std::vector<int64_t> ts(kRows);
    int64_t t = 1'700'000'000'000'000'000;
    for (size_t i = 0; i < kRows; ++i) {
      // The regular series has a single longer gap, just before row 5000, so the second block has
      // to describe more than one step size. The irregular one adds up to a millionth of a
      // second's worth of a thousandth part to each step, so its gaps keep changing.
      t += regular ? (i == 5000 ? 7'000'000'000 : 1'000'000'000)
                   : 1'000'000'000 + static_cast<int64_t>(noise.next() * 1e6);
      ts[i] = t;
      const double v = noise.next() * 200.0 - 100.0;  // raw: only the timestamps differ
      ASSERT_EQ(kelva_writer_add_row(w, t, &v, 1), KELVA_OK);
    }
    ASSERT_EQ(kelva_writer_close(w), KELVA_OK);
    const kelva_test::ParsedFile f = parse_file(p);
    // The values are noise stored raw in both files, so the way timestamps are stored is what
    // decides the version.
    EXPECT_EQ(f.version, regular ? 4 : 3);
    for (const auto& b : f.blocks) {
      EXPECT_EQ(b.timestamp_runs, regular);
      if (regular) {
        EXPECT_TRUE(b.seek.empty());
        // Applies to each block, including the one with the long gap: a few runs must still fit in
        // 32 bytes.
        EXPECT_LE(b.dod_stream.size(), 32u);
      }
    }
    kelva_reader_t* r = kelva_reader_open(p.c_str());
    ASSERT_NE(r, nullptr);
    // Row numbers, both ends included: the whole file, a window across the first block boundary,
    // one across the long gap, a single row, and one from the last row of the second block into
    // the third.
    const size_t windows[][2] = {
        {0, kRows - 1}, {4090, 4100}, {4999, 5001}, {300, 300}, {8191, 12000}};
    for (const auto& win : windows) {
      uint64_t count = 0;
      ASSERT_EQ(kelva_query_count(r, ts[win[0]], ts[win[1]], &count), KELVA_OK);
      // Timestamps are strictly increasing, so the count must equal the number of rows in the
      // window: 4999 to 5001 gives 3.
      EXPECT_EQ(count, win[1] - win[0] + 1) << win[0];
      double v = 0, eb = 0;
      uint32_t covered = 0;
      // The window's last timestamp must also be found by a point lookup, which has to locate the
      // row without stored seek entries in the regular file.
      ASSERT_EQ(kelva_query_value_at(r, names, 1, ts[win[1]], &v, &eb, &covered), KELVA_OK);
    }
    EXPECT_EQ(kelva_reader_close(r), KELVA_OK);
  }
}
