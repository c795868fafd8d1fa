// Row-level queries end to end: files written through the public writer, read back through
// the public reader, every answer held against the values written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "adapters/c_api_reader.h"
#include "kelva.h"
#include "test_file_parser.h"

namespace {

constexpr int64_t kT0 = 1700000000LL * 1000000000LL;
constexpr int64_t kStep = 1000000000LL;  // 1 Hz
constexpr size_t kRows = 10001;
constexpr uint32_t kCols = 5;
// A noisy temperature, a stepped state, a two-decimal price, a noisy raw signal and a
// smooth wave (the one that gets fitted segments when no bound is given).
const char* const kNames[kCols] = {"temp", "state", "price", "noise", "wave"};

struct Series {
  std::vector<int64_t> ts;
  std::vector<std::vector<double>> cols;  // cols[c][row]
};

Series make_series() {
  Series s;
  std::mt19937_64 rng(42);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  s.cols.assign(kCols, std::vector<double>(kRows));
  double price = 100.0;
  for (size_t i = 0; i < kRows; ++i) {
    s.ts.push_back(kT0 + static_cast<int64_t>(i) * kStep);
    const double x = static_cast<double>(i);
    s.cols[0][i] = 20.0 + 5.0 * std::sin(2.0 * M_PI * x / 3600.0) + 0.01 * unit(rng);
    s.cols[1][i] = static_cast<double>((i / 500) % 4);
    price += 0.05 * unit(rng);
    s.cols[2][i] = std::round(price * 100.0) / 100.0;
    s.cols[3][i] = gauss(rng);
    s.cols[4][i] = 3.0 * std::sin(x / 500.0) + 0.25 * x / 1000.0;
  }
  return s;
}

std::string temp_path(const char* tag) {
  return ::testing::TempDir() + "kelva_qp_" + tag + "_" + std::to_string(getpid()) + ".kelva";
}

void write_file(const std::string& path, const Series& s, const kelva_opts_t* opts) {
  kelva_coltype_t types[kCols];
  for (kelva_coltype_t& t : types) t = KELVA_COL_FLOAT64;
  kelva_writer_t* w = kelva_writer_open(path.c_str(), kNames, types, kCols, opts);
  ASSERT_NE(w, nullptr);
  double row[kCols];
  for (size_t i = 0; i < kRows; ++i) {
    for (uint32_t c = 0; c < kCols; ++c) row[c] = s.cols[c][i];
    ASSERT_EQ(kelva_writer_add_row(w, s.ts[i], row, kCols), KELVA_OK);
  }
  ASSERT_EQ(kelva_writer_close(w), KELVA_OK);
}

bool within(double got, double written, double bound) {
  return std::fabs(got - written) <= bound + 1e-9 * std::fabs(written);
}

// One file per option set: no bound given (each segment block picks its own) and 0.05;
// the noisy column is always stored raw.
class QueryPointFile : public ::testing::TestWithParam<double> {
 protected:
  void SetUp() override {
    series_ = make_series();
    path_ = temp_path(GetParam() > 0 ? "eps" : "default");
    kelva_opts_t opts{};
    opts.epsilon = GetParam();
    opts.col_skip = uint64_t{1} << 3;  // the noise column stays raw under any bound
    write_file(path_, series_, &opts);
    reader_ = kelva_reader_open(path_.c_str());
    ASSERT_NE(reader_, nullptr);
  }
  void TearDown() override {
    if (reader_ != nullptr) kelva_reader_close(reader_);
    std::remove(path_.c_str());
  }

  // Bounds that value_at reports for the block holding `row` (one bound per block column).
  std::vector<double> block_bounds(size_t row) {
    std::vector<double> v(kCols), b(kCols);
    EXPECT_EQ(
        kelva_query_value_at(reader_, nullptr, 0, series_.ts[row], v.data(), b.data(), nullptr),
        KELVA_OK);
    return b;
  }

  Series series_;
  std::string path_;
  kelva_reader_t* reader_ = nullptr;
};

TEST_P(QueryPointFile, ValueAtEveryColumnWithinItsBound) {
  std::vector<size_t> rows = {0, 1, 4095, 4096, 8191, 8192, kRows - 1};
  for (size_t r = 3; r < kRows; r += 37) rows.push_back(r);
  for (size_t r : rows) {
    double values[kCols], bounds[kCols];
    uint32_t num_cols = 0;
    ASSERT_EQ(kelva_query_value_at(reader_, nullptr, 0, series_.ts[r], values, bounds, &num_cols),
              KELVA_OK);
    ASSERT_EQ(num_cols, kCols);
    for (uint32_t c = 0; c < kCols; ++c) {
      EXPECT_GE(bounds[c], 0.0);
      EXPECT_TRUE(within(values[c], series_.cols[c][r], bounds[c]))
          << kNames[c] << " row " << r << ": " << values[c] << " vs " << series_.cols[c][r]
          << " bound " << bounds[c];
    }
    // Stepped and noisy columns come back exactly.
    EXPECT_EQ(values[1], series_.cols[1][r]);
    EXPECT_EQ(values[3], series_.cols[3][r]);
    EXPECT_EQ(bounds[1], 0.0);
    EXPECT_EQ(bounds[3], 0.0);
    // Fitted segments never claim to be exact, with or without a bound given.
    EXPECT_GT(bounds[4], 0.0);
  }
}

TEST_P(QueryPointFile, ValueAtLookupRules) {
  double values[kCols] = {-1, -1, -1, -1, -1};
  double bounds[kCols] = {-5, -5, -5, -5, -5};
  uint32_t num_cols = 77;
  // Between two rows: nothing, and nothing written.
  EXPECT_EQ(kelva_query_value_at(reader_, nullptr, 0, series_.ts[10] + kStep / 2, values, bounds,
                                 &num_cols),
            KELVA_ERR_NOTFOUND);
  EXPECT_EQ(values[0], -1);
  EXPECT_EQ(bounds[0], -5);
  EXPECT_EQ(
      kelva_query_value_at(reader_, nullptr, 0, series_.ts.back() + 1, values, bounds, nullptr),
      KELVA_ERR_NOTFOUND);
  // Names pick and order the columns.
  const char* names[] = {"noise", "state", "noise"};
  ASSERT_EQ(kelva_query_value_at(reader_, names, 3, series_.ts[5000], values, bounds, &num_cols),
            KELVA_OK);
  EXPECT_EQ(num_cols, 3u);
  EXPECT_EQ(values[0], series_.cols[3][5000]);
  EXPECT_EQ(values[1], series_.cols[1][5000]);
  EXPECT_EQ(values[2], series_.cols[3][5000]);
  num_cols = 77;
  const char* unknown[] = {"state", "pressure"};
  EXPECT_EQ(kelva_query_value_at(reader_, unknown, 2, series_.ts[5], values, bounds, &num_cols),
            KELVA_ERR_NOTFOUND);
  EXPECT_EQ(num_cols, 77u);
  const char* with_null[] = {"state", nullptr};
  EXPECT_EQ(kelva_query_value_at(reader_, with_null, 2, series_.ts[5], values, bounds, nullptr),
            KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_query_value_at(reader_, nullptr, 0, series_.ts[5], nullptr, bounds, nullptr),
            KELVA_ERR_PARAM);
}

TEST_P(QueryPointFile, ScanPagesThroughTheWholeFile) {
  // Pages of 3000 rows, each starting after the last timestamp of the one before.
  const uint32_t page = 3000;
  std::vector<double> cells(page * kCols);
  std::vector<int64_t> ts(page);
  size_t next = 0;
  int64_t t_start = 0;
  std::vector<double> bounds;
  while (next < kRows) {
    uint32_t rows = 0;
    uint32_t num_cols = 0;
    ASSERT_EQ(kelva_query_scan(reader_, nullptr, 0, t_start, 0, cells.data(), ts.data(), page,
                               &rows, &num_cols),
              KELVA_OK);
    ASSERT_EQ(num_cols, kCols);
    ASSERT_EQ(rows, std::min<size_t>(page, kRows - next));
    for (uint32_t i = 0; i < rows; ++i) {
      const size_t r = next + i;
      ASSERT_EQ(ts[i], series_.ts[r]);
      if (r % 4096 == 0 || bounds.empty()) bounds = block_bounds(r);
      for (uint32_t c = 0; c < kCols; ++c) {
        ASSERT_TRUE(within(cells[i * kCols + c], series_.cols[c][r], bounds[c]))
            << kNames[c] << " row " << r;
      }
      ASSERT_EQ(cells[i * kCols + 1], series_.cols[1][r]);
      ASSERT_EQ(cells[i * kCols + 3], series_.cols[3][r]);
    }
    next += rows;
    t_start = series_.ts[next - 1] + 1;
  }
  uint32_t rows = 9;
  EXPECT_EQ(kelva_query_scan(reader_, nullptr, 0, t_start, 0, cells.data(), ts.data(), page, &rows,
                             nullptr),
            KELVA_ERR_NOTFOUND);
  EXPECT_EQ(rows, 0u);
}

TEST_P(QueryPointFile, ScanLimitsAndCells) {
  // Five rows across the first block boundary, two named columns, row-major.
  const char* names[] = {"state", "temp"};
  double cells[10];
  int64_t ts[5];
  uint32_t rows = 0, num_cols = 0;
  ASSERT_EQ(
      kelva_query_scan(reader_, names, 2, series_.ts[4094], 0, cells, ts, 5, &rows, &num_cols),
      KELVA_OK);
  EXPECT_EQ(rows, 5u);
  EXPECT_EQ(num_cols, 2u);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(ts[i], series_.ts[4094 + i]);
    EXPECT_EQ(cells[2 * i], series_.cols[1][4094 + i]);
    double v[kCols], b[kCols];
    ASSERT_EQ(kelva_query_value_at(reader_, nullptr, 0, ts[i], v, b, nullptr), KELVA_OK);
    EXPECT_EQ(cells[2 * i + 1], v[0]);  // the same fitted value as the lookup
  }
  // Without timestamps, and a window between two rows.
  ASSERT_EQ(kelva_query_scan(reader_, names, 1, series_.ts[7], series_.ts[9], cells, nullptr, 5,
                             &rows, nullptr),
            KELVA_OK);
  EXPECT_EQ(rows, 3u);
  EXPECT_EQ(kelva_query_scan(reader_, names, 1, series_.ts[7] + 1, series_.ts[8] - 1, cells,
                             nullptr, 5, &rows, nullptr),
            KELVA_ERR_NOTFOUND);
  EXPECT_EQ(rows, 0u);
  // 2^30 rows of 5 cells cannot be indexed in 32 bits.
  EXPECT_EQ(kelva_query_scan(reader_, nullptr, 0, 0, 0, cells, ts, 1u << 30, &rows, nullptr),
            KELVA_ERR_PARAM);
  EXPECT_EQ(kelva_query_scan(reader_, nullptr, 0, 0, 0, cells, ts, 0, &rows, nullptr),
            KELVA_ERR_PARAM);
}

// Readers keep what opening a block's entries found: rows read again, in any order, from
// blocks read before, come back bit for bit as the first time, with the same bounds, on
// the mapped and the buffered path alike.
TEST_P(QueryPointFile, RowsReadAgainComeBackTheSame) {
  kelva_reader_t* buffered = kelva_reader_open_buffered(path_.c_str());
  ASSERT_NE(buffered, nullptr);
  std::vector<size_t> rows;
  for (size_t r = 0; r < kRows; r += 89) rows.push_back(r);
  std::mt19937 rng(5);
  std::shuffle(rows.begin(), rows.end(), rng);
  std::vector<double> first(rows.size() * kCols), first_bounds(rows.size() * kCols);
  for (int pass = 0; pass < 3; ++pass) {
    kelva_reader_t* reader = pass == 2 ? buffered : reader_;
    for (size_t k = 0; k < rows.size(); ++k) {
      const size_t r = rows[k];
      double values[kCols], bounds[kCols];
      ASSERT_EQ(kelva_query_value_at(reader, nullptr, 0, series_.ts[r], values, bounds, nullptr),
                KELVA_OK);
      for (uint32_t c = 0; c < kCols; ++c) {
        double* want = &first[k * kCols + c];
        double* want_bound = &first_bounds[k * kCols + c];
        if (pass == 0) {
          *want = values[c];
          *want_bound = bounds[c];
          ASSERT_TRUE(within(values[c], series_.cols[c][r], bounds[c])) << kNames[c] << " " << r;
          continue;
        }
        ASSERT_EQ(std::memcmp(&values[c], want, sizeof(double)), 0) << kNames[c] << " " << r;
        ASSERT_EQ(bounds[c], *want_bound) << kNames[c] << " " << r;
      }
      // A short scan from the row agrees with the lookups of its first row.
      double cells[3 * kCols];
      uint32_t got = 0;
      ASSERT_EQ(
          kelva_query_scan(reader, nullptr, 0, series_.ts[r], 0, cells, nullptr, 3, &got, nullptr),
          KELVA_OK);
      for (uint32_t c = 0; c < kCols; ++c) {
        ASSERT_EQ(std::memcmp(&cells[c], &first[k * kCols + c], sizeof(double)), 0)
            << kNames[c] << " " << r;
      }
    }
  }
  kelva_reader_close(buffered);
}

TEST_P(QueryPointFile, DownsamplePointsAreRowsOfTheSeries) {
  // 101 points over 10001 rows at 1 Hz land on every 100th row.
  for (uint32_t c = 0; c < kCols; ++c) {
    std::vector<double> values(101);
    std::vector<int64_t> ts(101);
    ASSERT_EQ(kelva_query_downsample(reader_, kNames[c], 0, 0, 101, values.data(), ts.data()),
              KELVA_OK);
    for (size_t i = 0; i < 101; ++i) {
      const size_t r = 100 * i;
      ASSERT_EQ(ts[i], series_.ts[r]);
      double v[kCols], b[kCols];
      ASSERT_EQ(kelva_query_value_at(reader_, nullptr, 0, ts[i], v, b, nullptr), KELVA_OK);
      EXPECT_EQ(values[i], v[c]) << kNames[c] << " point " << i;
      EXPECT_TRUE(within(values[i], series_.cols[c][r], b[c])) << kNames[c] << " point " << i;
    }
  }
  // A window past the data: the grid is there, its points are NaN.
  double values[3];
  ASSERT_EQ(kelva_query_downsample(reader_, "temp", series_.ts.back() + 10, series_.ts.back() + 30,
                                   3, values, nullptr),
            KELVA_OK);
  EXPECT_TRUE(std::isnan(values[0]) && std::isnan(values[2]));
}

TEST_P(QueryPointFile, MeanWhereWithinItsBound) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int answered = 0;
  for (int trial = 0; trial < 120; ++trial) {
    const uint32_t c = trial % kCols;
    const kelva_cmp_t op = static_cast<kelva_cmp_t>((trial / kCols) % 4);
    const std::vector<double>& w = series_.cols[c];
    const double threshold = w[static_cast<size_t>(unit(rng) * (kRows - 1))];
    int64_t t_start = 0, t_end = 0;
    if (trial % 2 == 1) {
      const size_t a = static_cast<size_t>(unit(rng) * (kRows - 1));
      const size_t b = a + static_cast<size_t>(unit(rng) * (kRows - 1 - a));
      t_start = series_.ts[a] + (trial % 4 == 1 ? 1 : 0);
      t_end = series_.ts[b];
    }
    double sum = 0;
    uint64_t count = 0;
    uint64_t in_window = 0;
    for (size_t i = 0; i < kRows; ++i) {
      if ((t_start != 0 && series_.ts[i] < t_start) || (t_end != 0 && series_.ts[i] > t_end)) {
        continue;
      }
      ++in_window;
      const double v = w[i];
      const bool pass = op == KELVA_CMP_GT    ? v > threshold
                        : op == KELVA_CMP_GTE ? v >= threshold
                        : op == KELVA_CMP_LT  ? v < threshold
                                              : v <= threshold;
      if (pass) sum += v, ++count;
    }
    kelva_result_t r{};
    const kelva_status_t s =
        kelva_query_mean_where(reader_, kNames[c], t_start, t_end, threshold, op, &r);
    if (count == 0) continue;
    if (c == 1 || c == 3) {
      // Exact columns answer exactly over the same rows.
      ASSERT_EQ(s, KELVA_OK);
      EXPECT_EQ(r.rows_scanned, count);
      // Only the rounding of the sum and the division.
      EXPECT_LE(r.error_bound, 64 * 0x1p-53 * kRows * std::fabs(r.value));
    }
    if (s != KELVA_OK) continue;
    const double truth = sum / static_cast<double>(count);
    EXPECT_TRUE(within(r.value, truth, r.error_bound))
        << kNames[c] << " trial " << trial << ": " << r.value << " vs " << truth << " bound "
        << r.error_bound;
    // Every row of the window is compared, whether it passes or not.
    EXPECT_DOUBLE_EQ(r.pct_data_read, 100.0 * static_cast<double>(in_window) / kRows);
    ++answered;
  }
  EXPECT_GT(answered, 90);
}

INSTANTIATE_TEST_SUITE_P(Bounds, QueryPointFile, ::testing::Values(0.0, 0.05));

// A block whose column entry runs past its end: every query that needs the block reports
// it, and the others never read it.
TEST(QueryPointFileDamage, DamagedBlockFailsOnlyTheQueriesThatNeedIt) {
  const Series s = make_series();
  const std::string path = temp_path("damaged");
  write_file(path, s, nullptr);
  std::vector<uint8_t> bytes = kelva_test::read_whole_file(path);
  kelva_test::ParsedFile parsed;
  std::string error;
  ASSERT_TRUE(kelva_test::parse_kelva_file(bytes, &parsed, &error)) << error;
  ASSERT_GE(parsed.blocks.size(), 3u);
  const uint64_t rec = parsed.blocks[1].index.offset;
  uint32_t ts_section = 0;
  std::memcpy(&ts_section, bytes.data() + rec + 24, 4);  // little-endian host
  const uint64_t entry = rec + 28 + ts_section;
  const uint32_t huge = 0x7FFFFFFF;
  std::memcpy(bytes.data() + entry + 1, &huge, 4);
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);

  kelva_reader_t* reader = kelva_reader_open(path.c_str());
  ASSERT_NE(reader, nullptr);
  double v[kCols * 8], b[kCols];
  int64_t ts[8];
  uint32_t rows = 0;
  kelva_result_t r{};
  const int64_t in_damaged = s.ts[5000];
  const kelva_status_t damaged =
      kelva_query_value_at(reader, nullptr, 0, in_damaged, v, b, nullptr);
  EXPECT_NE(damaged, KELVA_OK);
  EXPECT_NE(damaged, KELVA_ERR_NOTFOUND);
  EXPECT_EQ(kelva_query_value_at(reader, nullptr, 0, s.ts[100], v, b, nullptr), KELVA_OK);
  EXPECT_EQ(kelva_query_value_at(reader, nullptr, 0, s.ts[9000], v, b, nullptr), KELVA_OK);
  EXPECT_EQ(kelva_query_scan(reader, nullptr, 0, s.ts[4090], 0, v, ts, 8, &rows, nullptr), damaged);
  EXPECT_EQ(kelva_query_scan(reader, nullptr, 0, s.ts[9000], 0, v, ts, 8, &rows, nullptr),
            KELVA_OK);
  std::vector<double> points(11);
  EXPECT_EQ(kelva_query_downsample(reader, "noise", 0, 0, 11, points.data(), nullptr), damaged);
  EXPECT_EQ(kelva_query_downsample(reader, "noise", s.ts[8500], 0, 11, points.data(), nullptr),
            KELVA_OK);
  EXPECT_EQ(kelva_query_mean_where(reader, "noise", 0, 0, 0.0, KELVA_CMP_GT, &r), damaged);
  EXPECT_EQ(kelva_query_mean_where(reader, "noise", s.ts[100], s.ts[4000], 0.0, KELVA_CMP_GT, &r),
            KELVA_OK);
  kelva_reader_close(reader);
  std::remove(path.c_str());
}

}  // namespace

// A point lookup takes its timestamp literally, 0 included; windows keep 0 as the open end.
TEST(QueryPointZero, ValueAtZeroLooksUpTimestampZero) {
  const std::string path = temp_path("zero");
  const char* names[] = {"v"};
  const kelva_coltype_t types[] = {KELVA_COL_FLOAT64};
  kelva_writer_t* w = kelva_writer_open(path.c_str(), names, types, 1, nullptr);
  ASSERT_NE(w, nullptr);
  for (int64_t t = -3; t <= 3; ++t) {
    const double v = 10.0 + static_cast<double>(t);
    ASSERT_EQ(kelva_writer_add_row(w, t, &v, 1), KELVA_OK);
  }
  ASSERT_EQ(kelva_writer_close(w), KELVA_OK);
  kelva_reader_t* r = kelva_reader_open(path.c_str());
  ASSERT_NE(r, nullptr);
  struct Case {
    int64_t ts;
    kelva_status_t status;
    double value;
  } cases[] = {
      {0, KELVA_OK, 10.0}, {-3, KELVA_OK, 7.0}, {3, KELVA_OK, 13.0}, {4, KELVA_ERR_NOTFOUND, -1}};
  for (const Case& c : cases) {
    double v = -1, bound = -1;
    EXPECT_EQ(kelva_query_value_at(r, names, 1, c.ts, &v, &bound, nullptr), c.status) << c.ts;
    EXPECT_EQ(v, c.value) << c.ts;
  }
  // Windows: 0 stays the open end on either side.
  uint64_t count = 0;
  ASSERT_EQ(kelva_query_count(r, 0, 0, &count), KELVA_OK);
  EXPECT_EQ(count, 7u);
  ASSERT_EQ(kelva_query_count(r, -2, 0, &count), KELVA_OK);
  EXPECT_EQ(count, 6u);
  ASSERT_EQ(kelva_query_count(r, 0, -1, &count), KELVA_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(kelva_reader_close(r), KELVA_OK);
  std::remove(path.c_str());
}
