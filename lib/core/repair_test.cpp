// Files rebuilt by kelva_repair, through the public header: every answer's error bound must
// hold against the values written, also where the footer's statistics had to be rebuilt from
// blocks whose segment columns decode only approximately.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "adapters/file_provider.h"
#include "core/bytes.h"
#include "core/format/layout.h"
#include "core/format/reader.h"
#include "core/format/reader_test_support.h"
#include "kelva.h"
#include "test_file_parser.h"
#include "test_series.h"

namespace {

constexpr size_t kRows = 5 * 4096 + 700;
constexpr double kModelsEps = 0.05;

int64_t ts_of(size_t i) { return 1'000'000 + static_cast<int64_t>(i) * 10; }

// A smooth wave with noise, on a grid of 2^-20 so that every sum over it is exact in doubles:
// the router codes it as segments, and no value lies on the residuals' own grid.
std::vector<double> wave_values(size_t rows = kRows) {
  kelva_test::Noise noise(7);
  std::vector<double> v(rows);
  for (size_t i = 0; i < rows; ++i) {
    const double x = 20.0 * std::sin(static_cast<double>(i) * 0.002) + 1e-3 * noise.next();
    v[i] = std::round(x * 0x1p20) * 0x1p-20;
  }
  return v;
}

// Full-mantissa noise: stored raw, its statistics exact however the footer is rebuilt.
std::vector<double> noise_values() {
  kelva_test::Noise noise(11);
  std::vector<double> v(kRows);
  for (double& x : v) x = noise.next() - 0.5;
  return v;
}

// The step column's values are exact everywhere: it keeps the file's other statistics exact.
double step_value(size_t i) { return static_cast<double>((i / 900) % 5); }

bool write_file(const std::string& path, const std::vector<double>& wave, uint32_t flags) {
  const char* names[] = {"wave", "step"};
  const kelva_coltype_t types[] = {KELVA_COL_FLOAT64, KELVA_COL_FLOAT64};
  kelva_opts_ex_t opts{};
  opts.size = sizeof opts;
  opts.flags = flags;
  if ((flags & KELVA_WRITE_MODELS_ONLY) != 0) opts.opts.col_epsilon[0] = kModelsEps;
  kelva_writer_t* w = kelva_writer_open_ex(path.c_str(), names, types, 2, &opts);
  if (w == nullptr) return false;
  for (size_t i = 0; i < kRows; ++i) {
    const double row[2] = {wave[i], step_value(i)};
    if (kelva_writer_add_row(w, ts_of(i), row, 2) != KELVA_OK) return false;
  }
  return kelva_writer_close(w) == KELVA_OK;
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ASSERT_EQ(std::fclose(f), 0);
}

// The file as a writer killed before its footer leaves it: header and blocks only.
std::vector<uint8_t> without_footer(std::vector<uint8_t> bytes) {
  const uint64_t footer = kelva::load_u64_le(bytes.data() + bytes.size() - 8);
  bytes.resize(footer);
  return bytes;
}

struct Window {
  const char* what;
  size_t first;  // rows first ... last; the whole file (last 0) is asked with open ends
  size_t last;
};

constexpr Window kWindows[] = {
    {"whole file", 0, 0},
    {"blocks 1 to 3 whole", 4096, 4 * 4096 - 1},
    {"parts of blocks 0 to 2", 1000, 2 * 4096 + 1500},
    {"inside block 4", 4 * 4096 + 100, 4 * 4096 + 3000},
};

// Sum, mean, minimum and maximum of a column over the values written.
struct Exact {
  double sum = 0.0;
  double min = INFINITY;
  double max = -INFINITY;
  uint64_t count = 0;
};

Exact exact_of(const std::vector<double>& v, size_t first, size_t last) {
  Exact e;
  for (size_t i = first; i <= last; ++i) {
    e.sum += v[i];
    e.min = std::fmin(e.min, v[i]);
    e.max = std::fmax(e.max, v[i]);
    ++e.count;
  }
  return e;
}

// The bound of one restored value: 0.5e-6 and rounding where the residuals are kept, the
// column's bound where only the models are.
double value_bound(uint32_t flags) {
  return (flags & KELVA_WRITE_MODELS_ONLY) != 0 ? kModelsEps * (1 + 1e-9) : 1e-6;
}

// Every aggregate of every window over the wave column (which holds all the file's rows),
// answer against exact value, and sum, mean, min and max no looser than their values' bound.
void expect_bounds_hold(const std::string& path, const std::vector<double>& wave, uint32_t flags) {
  kelva_reader_t* r = kelva_reader_open(path.c_str());
  ASSERT_NE(r, nullptr) << kelva_last_error()->message;
  kelva_reader_info_t info{};
  ASSERT_EQ(kelva_reader_info(r, &info), KELVA_OK);
  EXPECT_LE(info.col_codec[0], 1) << "the wave column must be coded as segments";
  for (Window w : kWindows) {
    const bool whole = w.last == 0;
    if (whole) w.last = wave.size() - 1;
    const int64_t t0 = whole ? 0 : ts_of(w.first);
    const int64_t t1 = whole ? 0 : ts_of(w.last);
    const Exact e = exact_of(wave, w.first, w.last);
    const double rows = static_cast<double>(e.count);
    const struct {
      const char* name;
      kelva_status_t (*query)(kelva_reader_t*, const char*, int64_t, int64_t, kelva_result_t*);
      double exact;
      double loosest;
    } queries[] = {
        {"sum", kelva_query_sum, e.sum, rows * value_bound(flags)},
        {"mean", kelva_query_mean, e.sum / rows, value_bound(flags)},
        {"min", kelva_query_min, e.min, value_bound(flags)},
        {"max", kelva_query_max, e.max, value_bound(flags)},
    };
    for (const auto& q : queries) {
      kelva_result_t res{};
      ASSERT_EQ(q.query(r, "wave", t0, t1, &res), KELVA_OK) << q.name << " over " << w.what;
      EXPECT_EQ(res.rows_scanned, e.count) << q.name << " over " << w.what;
      EXPECT_LE(std::fabs(res.value - q.exact), res.error_bound)
          << q.name << " over " << w.what << ": " << res.value << " against " << q.exact;
      EXPECT_LE(res.error_bound, q.loosest) << q.name << " over " << w.what;
    }
    kelva_result_t where{};
    ASSERT_EQ(kelva_query_mean_where(r, "wave", t0, t1, -1e300, KELVA_CMP_GT, &where), KELVA_OK);
    EXPECT_LE(std::fabs(where.value - e.sum / static_cast<double>(e.count)), where.error_bound)
        << "mean where over " << w.what;

    // Buckets of which some cover whole blocks.
    constexpr uint32_t kBuckets = 3;
    kelva_bucket_t buckets[kBuckets];
    ASSERT_EQ(kelva_query_buckets(r, "wave", t0, t1, kBuckets, buckets), KELVA_OK);
    size_t row = w.first;
    for (const kelva_bucket_t& b : buckets) {
      const size_t begin = row;
      while (row <= w.last && ts_of(row) <= b.t_end) ++row;
      ASSERT_EQ(b.count, row - begin) << "bucket of " << w.what;
      if (b.count == 0) continue;
      const Exact be = exact_of(wave, begin, row - 1);
      EXPECT_LE(std::fabs(b.mean - be.sum / static_cast<double>(be.count)), b.mean_bound)
          << "bucket mean over " << w.what;
      EXPECT_LE(std::fabs(b.min - be.min), b.min_bound) << "bucket min over " << w.what;
      EXPECT_LE(std::fabs(b.max - be.max), b.max_bound) << "bucket max over " << w.what;
    }
  }
  EXPECT_EQ(kelva_reader_close(r), KELVA_OK);
}

// Repairs bytes written to `name` and returns the repaired file's bytes.
std::vector<uint8_t> repair_bytes(kelva_test::ScratchDir* dir, const std::vector<uint8_t>& bytes) {
  const std::string source = dir->file("source.kelva");
  const std::string repaired = dir->file("repaired.kelva");
  write_bytes(source, bytes);
  EXPECT_EQ(kelva_repair(source.c_str(), repaired.c_str(), nullptr, nullptr), KELVA_OK);
  return kelva_test::read_whole_file(repaired);
}

class RepairBoundsTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.make("kelva_repair_")); }
  void TearDown() override { dir_.remove_all(); }
  kelva_test::ScratchDir dir_;
};

// Segment columns with residuals and with models only: the file as written, and repaired
// from its blocks alone after its footer was lost.
TEST_P(RepairBoundsTest, BoundsHoldAgainstTheValuesWrittenAfterTheFooterIsRebuilt) {
  const std::vector<double> wave = wave_values();
  const std::string written = dir_.file("written.kelva");
  ASSERT_TRUE(write_file(written, wave, GetParam())) << kelva_last_error()->message;
  expect_bounds_hold(written, wave, GetParam());

  const std::string cut = dir_.file("cut.kelva");
  write_bytes(cut, without_footer(kelva_test::read_whole_file(written)));
  const std::string repaired = dir_.file("repaired.kelva");
  uint32_t blocks = 0;
  uint64_t rows = 0;
  ASSERT_EQ(kelva_repair(cut.c_str(), repaired.c_str(), &blocks, &rows), KELVA_OK);
  EXPECT_EQ(blocks, 6u);
  EXPECT_EQ(rows, kRows);
  expect_bounds_hold(repaired, wave, GetParam());
}

INSTANTIATE_TEST_SUITE_P(SegmentColumns, RepairBoundsTest,
                         ::testing::Values(0u, KELVA_WRITE_MODELS_ONLY),
                         [](const ::testing::TestParamInfo<uint32_t>& param) {
                           return param.param == 0 ? std::string("WithResiduals")
                                                   : std::string("ModelsOnly");
                         });

}  // namespace

namespace {

class RepairFormatTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.make("kelva_repair_")); }
  void TearDown() override { dir_.remove_all(); }
  kelva_test::ScratchDir dir_;
};

// Only statistics rebuilt from segments are flagged, and only a file that holds such takes
// version 6, which earlier readers refuse; every other repaired file is the file as written.
TEST_F(RepairFormatTest, OnlyFlaggedStatisticsRaiseTheVersion) {
  const struct {
    const char* what;
    bool segments;
    bool cut;
  } cases[] = {
      {"segments, footer intact", true, false},
      {"segments, footer lost", true, true},
      {"raw values, footer lost", false, true},
  };
  for (const auto& c : cases) {
    const std::string written = dir_.file("written.kelva");
    ASSERT_TRUE(write_file(written, c.segments ? wave_values() : noise_values(), 0));
    const std::vector<uint8_t> original = kelva_test::read_whole_file(written);
    const std::vector<uint8_t> repaired =
        repair_bytes(&dir_, c.cut ? without_footer(original) : original);
    const bool flagged = c.segments && c.cut;
    if (!flagged) {
      EXPECT_EQ(repaired, original) << c.what;
      continue;
    }
    ASSERT_GT(repaired.size(), kelva::kVersionOffset) << c.what;
    EXPECT_EQ(repaired[kelva::kVersionOffset], kelva::kStatsFlagsFormatVersion) << c.what;

    // The footer flags the segment column's statistics in every block, and the provider
    // keeps them from queries; the step column's stay exact and are served.
    auto reader = std::make_unique<fmt_reader>();
    kelva_test::MemSource source;
    source.bytes = &repaired;
    ASSERT_EQ(fmt_reader_open(reader.get(), kelva_test::mem_read, kelva_test::mem_seek, &source,
                              repaired.size()),
              KELVA_OK);
    auto provider = std::make_unique<file_provider>();
    ASSERT_EQ(file_provider_init(provider.get(), reader.get()), KELVA_OK);
    for (uint32_t b = 0; b < reader->num_blocks; ++b) {
      EXPECT_EQ(fmt_reader_col_stats(reader.get(), b, 0)->flags, kelva::kStatsFromDecodedValues);
      EXPECT_EQ(fmt_reader_col_stats(reader.get(), b, 1)->flags, 0u);
      col_block_stats stats{};
      EXPECT_EQ(fp_get_col_stats(provider.get(), b, 0, &stats), KELVA_ERR_NOTFOUND);
      EXPECT_EQ(fp_get_col_stats(provider.get(), b, 1, &stats), KELVA_OK);
    }
  }
}

// A store grown from a repaired file keeps its flags through the footers it rewrites.
TEST_F(RepairFormatTest, AStoreOverARepairedFileKeepsItsFlags) {
  const std::vector<double> wave = wave_values(kRows + 5000);
  const std::string written = dir_.file("written.kelva");
  ASSERT_TRUE(write_file(written, wave, 0));
  const std::vector<uint8_t> repaired =
      repair_bytes(&dir_, without_footer(kelva_test::read_whole_file(written)));
  const std::string grown = dir_.file("grown.kelva");
  write_bytes(grown, repaired);

  kelva_store_t* store = kelva_store_open(grown.c_str(), nullptr);
  ASSERT_NE(store, nullptr) << kelva_last_error()->message;
  for (size_t i = kRows; i < wave.size(); ++i) {
    const double row[2] = {wave[i], step_value(i)};
    ASSERT_EQ(kelva_store_push(store, ts_of(i), row, 2), KELVA_OK);
  }
  const Exact e = exact_of(wave, 0, wave.size() - 1);
  kelva_result_t res{};
  ASSERT_EQ(kelva_store_query_min(store, "wave", 0, 0, &res), KELVA_OK);
  EXPECT_LE(std::fabs(res.value - e.min), res.error_bound);
  ASSERT_EQ(kelva_store_query_mean(store, "wave", 0, 0, &res), KELVA_OK);
  EXPECT_LE(std::fabs(res.value - e.sum / static_cast<double>(e.count)), res.error_bound);
  ASSERT_EQ(kelva_store_sync(store), KELVA_OK);
  ASSERT_EQ(kelva_store_close(store), KELVA_OK);

  const std::vector<uint8_t> after = kelva_test::read_whole_file(grown);
  ASSERT_GT(after.size(), kelva::kVersionOffset);
  EXPECT_EQ(after[kelva::kVersionOffset], kelva::kStatsFlagsFormatVersion);
  expect_bounds_hold(grown, wave, 0);
}

}  // namespace
