// Queries end to end through the public header: files written with kelva_writer_*, read back
// with kelva_reader_open, every answer compared with the exact answer over the values written.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kelva.h"
#include "test_file_parser.h"
#include "test_series.h"

namespace {

// Far from 0, because a window end of 0 means unbounded: a generated row at timestamp 0 could not
// be named as a window end.
constexpr int64_t kStart = 1700000000LL * 1000000000LL;
constexpr int64_t kSecond = 1000000000LL;

// names and cols run in the file's column order, and each column holds one value per timestamp. ts
// must ascend, since window_rows searches it by bisection.
struct Series {
  std::vector<std::string> names;
  std::vector<int64_t> ts;
  std::vector<std::vector<double>> cols;  // column-major, as written
};

class QueryEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.make("kelva_query_")); }
  void TearDown() override { dir_.remove_all(); }

  // Returns the path even when the writer failed to open: the failure is recorded with EXPECT, as
  // ASSERT needs a void function, and callers assert on the reader they open from the path. The
  // name pointers borrow from s.names, which outlives the writer.
  std::string write(const Series& s, const kelva_opts_t* opts, uint32_t flags = 0) {
    const std::string path = dir_.file("f" + std::to_string(dir_.num_files()) + ".kelva");
    std::vector<const char*> names;
    for (const std::string& n : s.names) names.push_back(n.c_str());
    std::vector<kelva_coltype_t> types(names.size(), KELVA_COL_FLOAT64);
    kelva_opts_ex_t ex;
    std::memset(&ex, 0, sizeof ex);
    ex.size = sizeof ex;
    ex.flags = flags;
    if (opts != nullptr) ex.opts = *opts;
    kelva_writer_t* w =
        kelva_writer_open_ex(path.c_str(), names.data(), types.data(), names.size(), &ex);
    EXPECT_NE(w, nullptr);
    if (w == nullptr) return path;
    std::vector<double> row(names.size());
    for (size_t r = 0; r < s.ts.size(); ++r) {
      for (size_t c = 0; c < names.size(); ++c) row[c] = s.cols[c][r];
      EXPECT_EQ(kelva_writer_add_row(w, s.ts[r], row.data(), row.size()), KELVA_OK);
    }
    EXPECT_EQ(kelva_writer_close(w), KELVA_OK);
    return path;
  }

  kelva_test::ScratchDir dir_;
};

// Rows [lo, hi) of the series whose timestamps lie in the window (0 = unbounded).
void window_rows(const Series& s, int64_t t0, int64_t t1, size_t* lo, size_t* hi) {
  *lo = t0 == 0 ? 0 : std::lower_bound(s.ts.begin(), s.ts.end(), t0) - s.ts.begin();
  *hi = t1 == 0 ? s.ts.size() : std::upper_bound(s.ts.begin(), s.ts.end(), t1) - s.ts.begin();
  // An inverted window puts hi below lo, and hi - lo would wrap round in size_t. With t0 = ts[8]
  // and t1 = ts[3] - 1, lo is 8 and hi is 3; hi becomes 8 and the window counts 0 rows.
  if (*hi < *lo) *hi = *lo;
}

// Reference answers for one window. scale is the largest magnitude among the values and sizes the
// rounding allowance; with rows at 0 the other fields stay 0 and mean nothing.
struct Exact {
  size_t rows = 0;
  double mean = 0, sum = 0, min = 0, max = 0, variance = 0, scale = 0;
};

// Two passes: the mean first, then the squared deviations from it, both in long double so that the
// reference adds little rounding of its own. The variance divides by the row count, not by one
// less: 1, 2, 3, 4 give mean 2.5, q = 5 and variance 1.25.
Exact exact_over(const std::vector<double>& v, size_t lo, size_t hi) {
  Exact e;
  e.rows = hi - lo;
  if (e.rows == 0) return e;
  long double sum = 0;
  e.min = e.max = v[lo];
  for (size_t i = lo; i < hi; ++i) {
    sum += v[i];
    e.min = std::min(e.min, v[i]);
    e.max = std::max(e.max, v[i]);
    e.scale = std::max(e.scale, std::fabs(v[i]));
  }
  const long double mean = sum / static_cast<long double>(e.rows);
  long double q = 0;
  for (size_t i = lo; i < hi; ++i) q += (v[i] - mean) * (v[i] - mean);
  e.sum = static_cast<double>(sum);
  e.mean = static_cast<double>(mean);
  e.variance = static_cast<double>(q / static_cast<long double>(e.rows));
  return e;
}

// Within the reported bound, plus rounding relative to the data's magnitude.
::testing::AssertionResult within(double got, double want, double bound, double scale) {
  // For values near 1e6, want and scale together allow about 2e-3; the 1e-300 term keeps the slack
  // above 0 when both are 0. A NaN difference fails the comparison, and that includes two equal
  // infinities, so non-finite answers have to be checked without this helper.
  const double slack = 1e-9 * (std::fabs(want) + scale) + 1e-300;
  if (std::fabs(got - want) <= bound + slack) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << " want " << want << " bound " << bound
                                       << " off by " << std::fabs(got - want);
}

// Codecs whose values come back as written. For a column stored in one of them the checks below
// pass a bound of 0 and so demand the right value, however wide the bound reported.
bool exact_codec(uint8_t codec) { return codec == 3 || codec == 6 || codec == 7; }

// Per column, the codec its blocks use: that of the first block, or 3 (raw) when every block
// of the column is raw, run-length or decimal but not all of one kind; 255 when the codecs
// mix exact and approximate ones.
std::vector<uint8_t> stored_codecs(const std::string& path, size_t ncols) {
  kelva_test::ParsedFile parsed;
  std::string why;
  std::vector<uint8_t> out(ncols, 255);
  EXPECT_TRUE(kelva_test::parse_kelva_file(kelva_test::read_whole_file(path), &parsed, &why))
      << why;
  if (parsed.blocks.empty()) return out;
  for (size_t c = 0; c < ncols; ++c) {
    bool all_exact = true;
    bool all_same = true;
    for (const auto& b : parsed.blocks) {
      all_exact = all_exact && exact_codec(b.cols[c].codec);
      all_same = all_same && b.cols[c].codec == parsed.blocks[0].cols[c].codec;
    }
    // Blocks 6, 6, 6 give 6; blocks 6, 7, 6 give 3, which keeps the exact checks on; blocks 6, 8,
    // 6 give 255, which turns them off.
    out[c] = all_same ? parsed.blocks[0].cols[c].codec : (all_exact ? 3 : 255);
  }
  return out;
}

// ---- Generated data -----------------------------------------------------------------------

enum Shape { kSmooth, kNoisy, kStepped, kDecimal, kQuantised, kRaw, kRamp, kWidening, kNumShapes };
const char* const kShapeNames[] = {"smooth",    "noisy", "stepped", "decimal",
                                   "quantised", "raw",   "ramp",    "widening"};

std::vector<double> make_column(Shape shape, size_t n, std::mt19937_64& rng) {
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> v(n);
  // Drawn for all shapes but used by three, so two columns of the same wave shape in one file
  // differ. The generator moves on by this draw even for a ramp or a stepped column.
  const double phase = unit(rng) * 6.28;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i);
    switch (shape) {
      case kSmooth:
        v[i] = 20 + 5 * std::sin(t / 3000 + phase) + 0.5 * std::sin(t / 170);
        break;
      case kNoisy:
        v[i] = 20 + 5 * std::sin(t / 3000 + phase) + 0.3 * gauss(rng);
        break;
      case kStepped:
        v[i] = static_cast<double>((i / 700 + (i / 3100) * 3) % 5);
        break;
      case kDecimal:
        v[i] = std::round(100 * (50 + 3 * std::sin(t / 900 + phase) + 0.2 * gauss(rng))) / 100;
        break;
      case kQuantised:  // the range widens from block to block
        v[i] = unit(rng) * 10.0 * (1.0 + static_cast<double>(i / 4096) * 0.5);
        // Rows 0 to 4095 span 0 to 10, the next block 0 to 15, the one after 0 to 20: i / 4096 is
        // an integer division, so the range changes only at block edges.
        break;
      case kRaw:
        v[i] = 1e3 * gauss(rng) + 1e6;
        break;
      case kRamp:
        v[i] = -40 + 0.001 * t;
        break;
      case kWidening:  // routed on a narrow first block, then 1000 times wider
        v[i] = unit(rng) * (i < 4096 ? 1.0 : 1000.0);
        break;
      default:
        break;
    }
  }
  return v;
}

// Jittered timestamps, or (even) a fixed step with now and then one late row: evenly spaced
// stretches are found without decoding, the others decoded.
std::vector<int64_t> make_timestamps(size_t n, std::mt19937_64& rng, bool even = false) {
  // Each step is at least kSecond, so timestamps rise strictly and the gaps leave room for windows
  // that hold no row. In an even series a late row shifts all later ones by 7 ns too, and the step
  // then goes back to one second.
  std::vector<int64_t> ts(n);
  int64_t t = kStart;
  for (size_t i = 0; i < n; ++i) {
    ts[i] = t;
    t +=
        even ? kSecond + (rng() % 5000 == 0 ? 7 : 0) : kSecond + static_cast<int64_t>(rng() % 1000);
  }
  return ts;
}

// A random window over the series: whole, empty, inverted, inside a block, across blocks,
// unaligned ends, open on one side, before or after all rows.
void random_window(const Series& s, std::mt19937_64& rng, int64_t* t0, int64_t* t1) {
  const size_t n = s.ts.size();
  const size_t a = rng() % n;
  // Half the windows are capped at 300 rows, mostly inside one block; the rest reach up to 12288
  // rows and can cross several. Both caps shrink to n in a small file, and b is clamped to the
  // last row.
  const size_t len = 1 + rng() % std::min<size_t>(n, (rng() % 2) ? 300 : 3 * 4096);
  const size_t b = std::min(n - 1, a + len - 1);
  switch (rng() % 9) {
    case 0:
      *t0 = 0;
      *t1 = 0;
      break;
    case 1:
      *t0 = s.ts[a] + 1;
      *t1 = s.ts[a] + 100;
      break;  // between two rows
    case 2:
      *t0 = s.ts[b];
      *t1 = s.ts[a] - 1;
      break;  // inverted
    // 7 ns past row a leaves that row out, and 3 ns past row b keeps row b in. When a and b are
    // the same row, the window is inverted and empty.
    case 3:
      *t0 = s.ts[a] + 7;
      *t1 = s.ts[b] + 3;
      break;  // unaligned ends
    case 4:
      *t0 = s.ts[a];
      *t1 = 0;
      break;
    case 5:
      *t0 = 0;
      *t1 = s.ts[b];
      break;
    case 6:
      *t0 = 1;
      *t1 = s.ts[0] - 1;
      break;  // before every row
    case 7:
      *t0 = s.ts[n - 1] + 1;
      *t1 = 0;
      break;  // after every row
    default:
      *t0 = s.ts[a];
      *t1 = s.ts[b];
      break;
  }
}

// Checks every single-column query of one column and window against the values written.
void check_window(kelva_reader_t* rd, const Series& s, size_t c, uint8_t codec, int64_t t0,
                  int64_t t1, double col_eps) {
  const char* name = s.names[c].c_str();
  size_t lo = 0, hi = 0;
  window_rows(s, t0, t1, &lo, &hi);
  const Exact e = exact_over(s.cols[c], lo, hi);
  const double total = static_cast<double>(s.ts.size());
  const bool whole = t0 == 0 && t1 == 0;
  SCOPED_TRACE(std::string(name) + " codec " + std::to_string(codec) + " window " +
               std::to_string(t0) + ".." + std::to_string(t1) + " rows " + std::to_string(e.rows));

  // An empty window is a valid count of 0, returned with KELVA_OK, whereas the aggregates below
  // have no value to give and return KELVA_ERR_NOTFOUND. The 12345 shows up if the count is left
  // unwritten.
  uint64_t count = 12345;
  ASSERT_EQ(kelva_query_count(rd, t0, t1, &count), KELVA_OK);
  EXPECT_EQ(count, e.rows);

  kelva_result_t mean{}, sum{}, mn{}, mx{}, var{};
  const kelva_status_t sm = kelva_query_mean(rd, name, t0, t1, &mean);
  const kelva_status_t ss = kelva_query_sum(rd, name, t0, t1, &sum);
  const kelva_status_t smin = kelva_query_min(rd, name, t0, t1, &mn);
  const kelva_status_t smax = kelva_query_max(rd, name, t0, t1, &mx);
  const kelva_status_t sv = kelva_query_variance(rd, name, t0, t1, &var);
  if (e.rows == 0) {
    EXPECT_EQ(sm, KELVA_ERR_NOTFOUND);
    EXPECT_EQ(ss, KELVA_ERR_NOTFOUND);
    EXPECT_EQ(smin, KELVA_ERR_NOTFOUND);
    EXPECT_EQ(smax, KELVA_ERR_NOTFOUND);
    EXPECT_EQ(sv, KELVA_ERR_NOTFOUND);
    return;
  }
  ASSERT_EQ(sm, KELVA_OK);
  ASSERT_EQ(ss, KELVA_OK);
  ASSERT_EQ(smin, KELVA_OK);
  ASSERT_EQ(smax, KELVA_OK);
  ASSERT_EQ(sv, KELVA_OK);

  EXPECT_TRUE(within(mean.value, e.mean, mean.error_bound, e.scale));
  // The sum's rounding grows with the rows added, so its allowance is the largest magnitude times
  // the row count.
  EXPECT_TRUE(within(sum.value, e.sum, sum.error_bound, e.scale * e.rows));
  EXPECT_TRUE(within(mn.value, e.min, mn.error_bound, e.scale));
  EXPECT_TRUE(within(mx.value, e.max, mx.error_bound, e.scale));
  // Variance can lose digits to cancellation when the values sit far from 0, so the allowance
  // includes a share of scale squared. Raw values near 1e6 with a spread of 1000 have a variance
  // of about 1e6, and the slack comes to about 3e-3.
  EXPECT_TRUE(
      within(var.value, e.variance, var.error_bound, e.variance + 1e-6 * e.scale * e.scale));
  // Blocks answered from their statistics are exact; the others keep the column's bound.
  for (const kelva_result_t* r : {&mean, &mn, &mx}) {
    if (col_eps > 0) {
      EXPECT_LE(r->error_bound, col_eps * (1 + 1e-9) + 1e-9 * e.scale);
    }
  }
  if (exact_codec(codec)) {
    EXPECT_TRUE(within(mean.value, e.mean, 0, e.scale));
    EXPECT_TRUE(within(mn.value, e.min, 0, e.scale));
    EXPECT_TRUE(within(mx.value, e.max, 0, e.scale));
    EXPECT_TRUE(within(var.value, e.variance, 0, e.variance + 1e-6 * e.scale * e.scale));
  }

  EXPECT_EQ(mean.rows_scanned, e.rows);
  EXPECT_EQ(sum.rows_scanned, e.rows);
  EXPECT_EQ(var.rows_scanned, e.rows);
  EXPECT_EQ(mn.rows_scanned, e.rows);
  EXPECT_EQ(mx.rows_scanned, e.rows);
  // Ties the two queries together: the value and the bound of a sum are those of the mean times
  // the row count, apart from a few units in the last place.
  EXPECT_DOUBLE_EQ(sum.value, mean.value * static_cast<double>(mean.rows_scanned));
  EXPECT_DOUBLE_EQ(sum.error_bound, mean.error_bound * static_cast<double>(mean.rows_scanned));
  // A whole-file mean or minimum must come from stored statistics, with no data read. Otherwise
  // the share is that of the rows in the window, 1024 of 4096 rows giving 25; the variance reports
  // its share this way for the whole file as well.
  if (whole) {
    EXPECT_EQ(mean.pct_data_read, 0.0);
    EXPECT_EQ(mean.pct_algebraic, 100.0);
    EXPECT_EQ(mn.pct_data_read, 0.0);
  } else {
    EXPECT_NEAR(mean.pct_data_read, 100.0 * e.rows / total, 1e-9);
    EXPECT_NEAR(mn.pct_data_read, 100.0 * e.rows / total, 1e-9);
    EXPECT_NEAR(mx.pct_data_read, 100.0 * e.rows / total, 1e-9);
  }
  EXPECT_NEAR(var.pct_data_read, 100.0 * e.rows / total, 1e-9);
  for (const kelva_result_t* r : {&mean, &var}) {
    EXPECT_GE(r->pct_algebraic, 0.0);
    EXPECT_LE(r->pct_algebraic, 100.0);
  }
}

// Looks up the first row, the last and four random ones, each with all columns, then a timestamp 1
// ns later that belongs to no row.
void check_value_at(kelva_reader_t* rd, const Series& s, const std::vector<uint8_t>& codecs,
                    std::mt19937_64& rng) {
  const size_t ncols = s.names.size();
  std::vector<double> values(ncols), bounds(ncols);
  for (int k = 0; k < 6; ++k) {
    const size_t row = k == 0 ? 0 : (k == 1 ? s.ts.size() - 1 : rng() % s.ts.size());
    uint32_t covered = 0;
    ASSERT_EQ(
        kelva_query_value_at(rd, nullptr, 0, s.ts[row], values.data(), bounds.data(), &covered),
        KELVA_OK);
    ASSERT_EQ(covered, ncols);
    for (size_t c = 0; c < ncols; ++c) {
      const double want = s.cols[c][row];
      SCOPED_TRACE(s.names[c] + " row " + std::to_string(row));
      EXPECT_TRUE(within(values[c], want, bounds[c], std::fabs(want)));
      if (exact_codec(codecs[c])) {
        EXPECT_TRUE(within(values[c], want, 0, std::fabs(want)));
      }
    }
    // Lookups match a timestamp exactly. The guard skips the last row, which has no neighbour to
    // compare, and rows 1 ns apart, where the next timestamp would be a row.
    if (row + 1 < s.ts.size() && s.ts[row + 1] - s.ts[row] > 1) {
      EXPECT_EQ(kelva_query_value_at(rd, nullptr, 0, s.ts[row] + 1, values.data(), bounds.data(),
                                     nullptr),
                KELVA_ERR_NOTFOUND);
    }
  }
}

// Scans from a random row to the open end, so what stops the scan is either max_rows or the end of
// the file: 500 rows asked for with 200 left must give 200.
void check_scan(kelva_reader_t* rd, const Series& s, const std::vector<uint8_t>& codecs,
                std::mt19937_64& rng) {
  const size_t ncols = s.names.size();
  const size_t a = rng() % s.ts.size();
  const uint32_t max_rows = 1 + static_cast<uint32_t>(rng() % 700);
  std::vector<double> cells(static_cast<size_t>(max_rows) * ncols, -7.0);
  std::vector<int64_t> ts(max_rows, -1);
  uint32_t rows = 0, covered = 0;
  ASSERT_EQ(kelva_query_scan(rd, nullptr, 0, s.ts[a], 0, cells.data(), ts.data(), max_rows, &rows,
                             &covered),
            KELVA_OK);
  const size_t want_rows = std::min<size_t>(max_rows, s.ts.size() - a);
  ASSERT_EQ(rows, want_rows);
  ASSERT_EQ(covered, ncols);
  for (size_t r = 0; r < rows; ++r) {
    ASSERT_EQ(ts[r], s.ts[a + r]);
    for (size_t c = 0; c < ncols; ++c) {
      // Scans report no bounds, so approximate columns have nothing to be held to here;
      // check_value_at covers them.
      if (!exact_codec(codecs[c])) continue;
      const double want = s.cols[c][a + r];
      ASSERT_TRUE(within(cells[r * ncols + c], want, 0, std::fabs(want))) << s.names[c] << " " << r;
    }
  }
}

struct FileCase {
  size_t rows;
  std::vector<Shape> shapes;
  double eps;  // 0: no options at all
};

TEST_F(QueryEndToEnd, GeneratedFilesAnswerWithinTheirBounds) {
  // One generator feeds the random cases, timestamps, columns and windows in turn, so adding or
  // moving a case changes the data of those after it, and with that perhaps which codecs the
  // checks at the end find.
  std::mt19937_64 rng(2026);
  // Row counts sit around block edges: 4096 fills one block, 4097 leaves a single row in a second,
  // 40 * 4096 - 5 stops just short. The last listed file has 512 full blocks, 2097152 rows, and is
  // the one that gets fewer windows.
  std::vector<FileCase> cases = {
      {100, {kSmooth, kStepped, kRaw}, 0},
      {4096, {kSmooth, kNoisy, kDecimal, kRamp}, 0},
      {4097, {kNoisy, kQuantised, kStepped}, 1.0},
      {3 * 4096 + 17, {kSmooth, kDecimal, kQuantised, kRaw, kRamp}, 0.05},
      {9 * 4096 + 1234, {kNoisy, kStepped, kSmooth}, 0.5},
      {40 * 4096 - 5, {kSmooth, kNoisy, kStepped, kDecimal, kQuantised, kRaw, kRamp}, 0},
      {17 * 4096 + 99, {kQuantised, kSmooth, kRamp}, 2.0},
      {12 * 4096 + 1, {kRaw, kNoisy, kDecimal}, 1e-3},
      {3 * 4096 + 5, {kWidening, kSmooth}, 0.01},
      {512 * 4096, {kSmooth, kStepped}, 0},
  };
  for (int extra = 0; extra < 8; ++extra) {
    FileCase fc;
    fc.rows = 1 + rng() % (30 * 4096);
    const size_t ncols = 1 + rng() % 5;
    for (size_t c = 0; c < ncols; ++c) fc.shapes.push_back(static_cast<Shape>(rng() % kNumShapes));
    const double eps_choices[] = {0, 0, 1e-4, 0.01, 0.3, 3.0};
    fc.eps = eps_choices[rng() % 6];
    cases.push_back(fc);
  }

  bool codec_seen[11] = {};
  for (size_t fi = 0; fi < cases.size(); ++fi) {
    const FileCase& fc = cases[fi];
    Series s;
    // Files with an odd index get the evenly stepped timestamps. They are also the ones that get
    // the models-only flag when bounded, so that flag is tested with even timestamps only.
    s.ts = make_timestamps(fc.rows, rng, fi % 2 == 1);
    for (size_t c = 0; c < fc.shapes.size(); ++c) {
      s.names.push_back(std::string(kShapeNames[fc.shapes[c]]) + std::to_string(c));
      s.cols.push_back(make_column(fc.shapes[c], fc.rows, rng));
    }
    kelva_opts_t opts;
    std::memset(&opts, 0, sizeof opts);
    opts.epsilon = fc.eps;
    // Now and then a column gets a bound of its own.
    if (fc.eps > 0 && fc.shapes.size() > 1) opts.col_epsilon[1] = fc.eps * 0.1;
    // Every other bounded file keeps only the models of its segment columns, so the
    // segment codecs, which rarely beat the grid codec otherwise, serve queries too.
    const uint32_t flags = fc.eps > 0 && fi % 2 == 1 ? KELVA_WRITE_MODELS_ONLY : 0;
    const std::string path = write(s, fc.eps > 0 ? &opts : nullptr, flags);
    const std::vector<uint8_t> codecs = stored_codecs(path, s.names.size());
    kelva_reader_t* rd = kelva_reader_open(path.c_str());
    ASSERT_NE(rd, nullptr);
    SCOPED_TRACE("file " + std::to_string(fi) + " rows " + std::to_string(fc.rows) + " eps " +
                 std::to_string(fc.eps));
    const int windows = fc.rows > 1000000 ? 6 : 14;
    for (size_t c = 0; c < s.names.size(); ++c) {
      if (codecs[c] < 11) codec_seen[codecs[c]] = true;
      // The column's own bound wins over the file's. With fc.eps at 2.0, column 1 is held to 0.2
      // and the others to 2.0.
      const double col_eps = opts.col_epsilon[c] > 0 ? opts.col_epsilon[c] : fc.eps;
      for (int w = 0; w < windows; ++w) {
        int64_t t0 = 0, t1 = 0;
        // Window 0 keeps both ends at 0, so each column gets one whole-file check.
        if (w > 0) random_window(s, rng, &t0, &t1);
        check_window(rd, s, c, codecs[c], t0, t1, col_eps);
        // A fatal failure inside check_window only returns from that function. This leaves the
        // window loop; the file is still closed and removed before the test returns below.
        if (HasFatalFailure()) break;
      }
    }
    check_value_at(rd, s, codecs, rng);
    check_scan(rd, s, codecs, rng);
    EXPECT_EQ(kelva_reader_close(rd), KELVA_OK);
    std::remove(path.c_str());
    if (HasFatalFailure()) return;
  }
  // The shapes reach every family of codecs.
  EXPECT_TRUE(codec_seen[3]);
  EXPECT_TRUE(codec_seen[6]);
  EXPECT_TRUE(codec_seen[0] || codec_seen[1]);
  EXPECT_TRUE(codec_seen[7] || codec_seen[10]);
  EXPECT_TRUE(codec_seen[8] || codec_seen[9] || codec_seen[10]);
}

// ---- Entry points -------------------------------------------------------------------------

class QueryEntryPoints : public QueryEndToEnd {
 protected:
  // The base SetUp comes first because write needs the scratch directory. Ten rows a second apart
  // hold a counting column, a 0/1 column in pairs and a constant one, so the expected answers can
  // be worked out by hand.
  void SetUp() override {
    QueryEndToEnd::SetUp();
    s_.names = {"a", "b", "c"};
    for (int i = 0; i < 10; ++i) {
      s_.ts.push_back(kStart + i * kSecond);
    }
    s_.cols = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
               {0, 0, 1, 1, 0, 0, 1, 1, 0, 0},
               {2.5, 2.5, 2.5, 2.5, 2.5, 2.5, 2.5, 2.5, 2.5, 2.5}};
    path_ = write(s_, nullptr);
    rd_ = kelva_reader_open(path_.c_str());
    ASSERT_NE(rd_, nullptr);
  }
  void TearDown() override {
    kelva_reader_close(rd_);
    QueryEndToEnd::TearDown();
  }
  Series s_;
  std::string path_;
  kelva_reader_t* rd_ = nullptr;
};

TEST_F(QueryEntryPoints, SumIsMeanTimesRows) {
  kelva_result_t r{};
  ASSERT_EQ(kelva_query_sum(rd_, "c", 0, 0, &r), KELVA_OK);
  EXPECT_DOUBLE_EQ(r.value, 25.0);
  EXPECT_EQ(r.rows_scanned, 10u);
  kelva_result_t untouched{};
  untouched.value = 42;
  EXPECT_EQ(kelva_query_sum(rd_, "nope", 0, 0, &untouched), KELVA_ERR_NOTFOUND);
  EXPECT_EQ(untouched.value, 42);
  // Both window ends are inclusive: rows 2, 3 and 4 hold 3, 4 and 5.
  ASSERT_EQ(kelva_query_sum(rd_, "a", s_.ts[2], s_.ts[4], &r), KELVA_OK);
  EXPECT_DOUBLE_EQ(r.value, 3 + 4 + 5);
}

TEST_F(QueryEntryPoints, NullArgumentsAreParameterErrors) {
  kelva_result_t r{};
  uint64_t n = 0;
  double v[3];
  int64_t t[3];
  EXPECT_EQ(kelva_query_mean(rd_, "a", 0, 0, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_query_mean(nullptr, "a", 0, 0, &r), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_query_mean(rd_, nullptr, 0, 0, &r), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_query_sum(nullptr, "a", 0, 0, &r), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_query_count(rd_, 0, 0, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_query_count(nullptr, 0, 0, &n), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_query_min(rd_, "a", 0, 0, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_query_max(nullptr, "a", 0, 0, &r), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_query_variance(rd_, "a", 0, 0, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_query_mean_where(rd_, "a", 0, 0, 1.0, KELVA_CMP_GT, nullptr), KELVA_ERR_PARAM);
  // Asking for 0 points, or for 0 rows in the scan below, is refused like a null pointer.
  EXPECT_EQ(kelva_query_downsample(rd_, "a", 0, 0, 0, v, t), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_query_downsample(rd_, nullptr, 0, 0, 3, v, t), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_query_downsample(rd_, "a", 0, 0, 3, nullptr, t), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_query_value_at(rd_, nullptr, 0, s_.ts[0], nullptr, nullptr, nullptr),
            KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_query_scan(rd_, nullptr, 0, 0, 0, v, t, 0, nullptr, nullptr), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_query_scan(nullptr, nullptr, 0, 0, 0, v, t, 1, nullptr, nullptr),
            KELVA_ERR_PARAM);
}

// A C caller may pass any int as the operator; one outside 0..4 lets no row pass, on every
// codec and on both the whole-file and the windowed path.
TEST_F(QueryEntryPoints, OperatorsOutsideTheEnumerationPassNoRow) {
  const std::vector<uint8_t> codecs = stored_codecs(path_, s_.names.size());
  for (int op : {5, 9, 255, -1, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
    for (size_t c = 0; c < s_.names.size(); ++c) {
      // Against 1.0, columns a and b between them have rows above, equal and below, so an operator
      // taken for a real one would find rows and return KELVA_OK.
      for (int64_t t0 : {int64_t{0}, s_.ts[1]}) {
        kelva_result_t r{};
        r.value = 42;
        EXPECT_EQ(kelva_query_mean_where(rd_, s_.names[c].c_str(), t0, 0, 1.0,
                                         static_cast<kelva_cmp_t>(op), &r),
                  KELVA_ERR_NOTFOUND)
            << "op " << op << " codec " << int(codecs[c]) << " from " << t0;
        EXPECT_EQ(r.value, 42);
      }
    }
  }
}

TEST_F(QueryEntryPoints, ValueAtResolvesNamesInOrder) {
  double v[3] = {-1, -1, -1}, eb[3];
  uint32_t covered = 0;
  ASSERT_EQ(kelva_query_value_at(rd_, nullptr, 7, s_.ts[3], v, eb, &covered), KELVA_OK);
  EXPECT_EQ(covered, 3u);
  EXPECT_EQ(v[0], 4.0);
  EXPECT_EQ(v[1], 1.0);
  EXPECT_EQ(v[2], 2.5);
  const char* ba[] = {"b", "a"};
  ASSERT_EQ(kelva_query_value_at(rd_, ba, 2, s_.ts[3], v, eb, &covered), KELVA_OK);
  EXPECT_EQ(covered, 2u);
  EXPECT_EQ(v[0], 1.0);
  EXPECT_EQ(v[1], 4.0);
  covered = 99;
  const char* bad[] = {"a", "zz"};
  EXPECT_EQ(kelva_query_value_at(rd_, bad, 2, s_.ts[3], v, eb, &covered), KELVA_ERR_NOTFOUND);
  EXPECT_EQ(covered, 99u);
  const char* with_null[] = {"a", nullptr};
  EXPECT_EQ(kelva_query_value_at(rd_, with_null, 2, s_.ts[3], v, eb, &covered), KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_query_value_at(rd_, nullptr, 0, s_.ts[3] + 1, v, eb, nullptr),
            KELVA_ERR_NOTFOUND);
}

TEST_F(QueryEntryPoints, ScanLimitsAndRowMajorCells) {
  // A column named twice fills two cells per row. The cell of row r and name k is at r * 3 + k,
  // and the scan starts at row 5, where a holds 6.
  const char* names[] = {"c", "a", "a"};
  double cells[4 * 3];
  int64_t ts[4];
  uint32_t rows = 0, covered = 0;
  ASSERT_EQ(kelva_query_scan(rd_, names, 3, s_.ts[5], 0, cells, ts, 4, &rows, &covered), KELVA_OK);
  EXPECT_EQ(rows, 4u);
  EXPECT_EQ(covered, 3u);
  for (uint32_t r = 0; r < 4; ++r) {
    EXPECT_EQ(ts[r], s_.ts[5 + r]);
    EXPECT_EQ(cells[r * 3 + 0], 2.5);
    EXPECT_EQ(cells[r * 3 + 1], 6.0 + r);
    EXPECT_EQ(cells[r * 3 + 2], 6.0 + r);
  }
  covered = 77;
  const char* unknown[] = {"q"};
  EXPECT_EQ(kelva_query_scan(rd_, unknown, 1, 0, 0, cells, ts, 4, &rows, &covered),
            KELVA_ERR_NOTFOUND);
  EXPECT_EQ(covered, 77u);
  // Tables of 2^32 cells or more cannot be indexed.
  EXPECT_EQ(kelva_query_scan(rd_, nullptr, 0, 0, 0, cells, ts, 0x80000000u, &rows, &covered),
            KELVA_ERR_PARAM);
  // 2 names times 2^31 rows is exactly 2^32, which would be 0 in 32-bit arithmetic. cells has room
  // for 12 values, so the call must refuse before it writes.
  EXPECT_EQ(kelva_query_scan(rd_, names, 2, 0, 0, cells, ts, 0x80000000u, &rows, &covered),
            KELVA_ERR_PARAM);
  EXPECT_EQ(covered, 77u);
  // One name past the limit of 64, for the scan and the lookup alike; repeating a column counts
  // towards it.
  std::vector<const char*> many(65, "a");
  EXPECT_EQ(kelva_query_scan(rd_, many.data(), 65, 0, 0, cells, ts, 1, &rows, &covered),
            KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_query_value_at(rd_, many.data(), 65, s_.ts[0], cells, nullptr, &covered),
            KELVA_ERR_PARAM);
  const char* with_null[] = {nullptr};
  EXPECT_EQ(kelva_query_scan(rd_, with_null, 1, 0, 0, cells, ts, 1, &rows, &covered),
            KELVA_ERR_PARAM);
  // 64 names fit the table.
  std::vector<const char*> sixty_four(64, "b");
  std::vector<double> wide(64);
  ASSERT_EQ(kelva_query_scan(rd_, sixty_four.data(), 64, s_.ts[2], s_.ts[2], wide.data(), nullptr,
                             1, &rows, &covered),
            KELVA_OK);
  EXPECT_EQ(covered, 64u);
  EXPECT_EQ(wide[63], 1.0);
}

// Values that are not finite are stored and answered without harm.
TEST_F(QueryEndToEnd, NonFiniteValues) {
  Series s;
  s.names = {"x"};
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int i = 0; i < 5000; ++i) {
    s.ts.push_back(kStart + i * kSecond);
    s.cols.resize(1);
    // The infinities fall in the first block of 4096 rows and the NaN in the second. The windows
    // below take them in turn: rows 5 to 15 hold only +inf, rows 5 to 30 both infinities, rows 30
    // to 40 neither, and rows from 4400 on the NaN.
    s.cols[0].push_back(i == 10 ? inf : (i == 4500 ? nan : (i == 20 ? -inf : i * 0.5)));
  }
  const std::string path = write(s, nullptr);
  kelva_reader_t* rd = kelva_reader_open(path.c_str());
  ASSERT_NE(rd, nullptr);
  kelva_result_t r{};
  ASSERT_EQ(kelva_query_max(rd, "x", s.ts[5], s.ts[15], &r), KELVA_OK);
  EXPECT_EQ(r.value, inf);
  ASSERT_EQ(kelva_query_min(rd, "x", s.ts[5], s.ts[30], &r), KELVA_OK);
  EXPECT_EQ(r.value, -inf);
  ASSERT_EQ(kelva_query_mean(rd, "x", s.ts[30], s.ts[40], &r), KELVA_OK);
  EXPECT_DOUBLE_EQ(r.value, 17.5);
  ASSERT_EQ(kelva_query_mean(rd, "x", s.ts[4400], 0, &r), KELVA_OK);
  EXPECT_TRUE(std::isnan(r.value));
  EXPECT_EQ(kelva_reader_close(rd), KELVA_OK);
}

}  // namespace

// The rows of a segment column are compared on the values restored from model and residual
// (within half a residual unit of those written): the rows near the threshold then pull the
// bound only by that much, and the rows certain to pass by no more than their own bound.
// The file keeps its smooth column as cubic segments with their residuals.
TEST(QueryWhereRestored, RowsInDoubtOnSegmentsCompareRestoredValues) {
  // A stored file from the source tree, so the test does not have the values written to it. The
  // values a full scan restores serve as the reference instead.
  const std::string path = std::string(KELVA_SOURCE_DIR) + "/tests/data/v3_written_before_v4.kelva";
  kelva_reader_t* rd = kelva_reader_open(path.c_str());
  ASSERT_NE(rd, nullptr);
  kelva_file_info_t info;
  ASSERT_EQ(kelva_inspect(path.c_str(), &info), KELVA_OK);
  const char* name = "smooth";
  const uint64_t rows = info.total_rows;
  std::vector<double> v(rows);
  std::vector<int64_t> ts(rows);
  uint32_t got = 0, cols = 0;
  ASSERT_EQ(kelva_query_scan(rd, &name, 1, 0, 0, v.data(), ts.data(), static_cast<uint32_t>(rows),
                             &got, &cols),
            KELVA_OK);
  ASSERT_EQ(got, rows);
  std::vector<double> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  // The bound the row reads report: half a residual unit and the rounding of restoring.
  double eps = 0;
  // The bound is per block, so one lookup at each block's first row finds the largest.
  for (uint64_t b = 0; b * 4096 < rows; ++b) {
    double value = 0, bound = 0;
    ASSERT_EQ(kelva_query_value_at(rd, &name, 1, ts[b * 4096], &value, &bound, nullptr), KELVA_OK);
    eps = std::max(eps, bound);
  }
  ASSERT_GT(eps, 0.0);
  // Needed by the count check below: a value farther than 1e-5 from the threshold, with a bound
  // under 1e-5, is surely on one side of it.
  ASSERT_LT(eps, 1e-5);
  for (const double q : {0.3, 0.5, 0.8}) {
    // A threshold that no restored row lies within 1e-5 of.
    double threshold = sorted[static_cast<size_t>(q * static_cast<double>(rows))] + 3e-5;
    for (const double x : v) {
      if (std::fabs(x - threshold) < 1e-5) threshold += 2.5e-5;
    }
    // The two operators split the rows between them: a value that is not NaN passes exactly one.
    for (const kelva_cmp_t op : {KELVA_CMP_GT, KELVA_CMP_LTE}) {
      SCOPED_TRACE(std::to_string(threshold) + " op " + std::to_string(op));
      double sum = 0;
      uint64_t count = 0;
      for (const double x : v) {
        if (op == KELVA_CMP_GT ? x > threshold : x <= threshold) sum += x, ++count;
      }
      kelva_result_t r{};
      ASSERT_EQ(kelva_query_mean_where(rd, name, 0, 0, threshold, op, &r), KELVA_OK);
      // Every restored row is on the side of the threshold that its written value is.
      EXPECT_EQ(r.rows_scanned, count);
      EXPECT_LE(std::fabs(r.value - sum / static_cast<double>(count)), r.error_bound + 1e-6);
      // Compared on fitted values, the rows within twice the segments' bound (0.01) of the
      // threshold would add their share times the distance of the mean from the threshold.
      EXPECT_LE(r.error_bound, eps * (1 + 1e-6) + 1e-9);
    }
  }
  EXPECT_EQ(kelva_reader_close(rd), KELVA_OK);
}
