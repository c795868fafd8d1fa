// Handles used from several threads at once, through the public header. One reader serves
// eight threads that all start on its fresh caches (checked blocks, running totals, summary
// indexes, kept row readers with their code tables and seek points, timestamp indexes, parsed
// runs), on files that reach every codec and grid frame kind the writer picks, on the mapped
// and the buffered path: every answer must be, bit for bit, the one a lone thread gets. Stores
// promise less (one thread per handle), so distinct stores and partitioned stores run side
// by side, each giving what it gives alone, and readers open a store's cold file while the
// store syncs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapters/c_api_reader.h"
#include "core/bytes.h"
#include "core/codecs/grid.h"
#include "core/format/layout.h"
#include "kelva.h"
#include "test_file_parser.h"
#include "test_series.h"

namespace {

using kelva_test::Noise;

constexpr int kThreads = 8;
constexpr size_t kRows = 5 * KELVA_BLOCK_ROWS + 1234;
constexpr int64_t kT0 = 1'700'000'000'000'000'000;
constexpr int64_t kStep = 1'000'000;

// What a series of calls gave: statuses, and every number as its bits.
struct Answers {
  std::vector<int> statuses;
  std::vector<uint64_t> bits;
  void status(kelva_status_t s) { statuses.push_back(s); }
  void numbers(const double* v, size_t n) {
    for (size_t i = 0; i < n; ++i) bits.push_back(kelva::f64_bits(v[i]));
  }
  void integers(const int64_t* v, size_t n) {
    for (size_t i = 0; i < n; ++i) bits.push_back(static_cast<uint64_t>(v[i]));
  }
  // A result record is written only on success.
  void result(kelva_status_t s, const kelva_result_t& r) {
    status(s);
    if (s != KELVA_OK) return;
    const double v[] = {r.value, r.error_bound, static_cast<double>(r.rows_scanned),
                        r.pct_data_read, r.pct_algebraic};
    numbers(v, 5);
  }
  bool operator==(const Answers& other) const {
    return statuses == other.statuses && bits == other.bits;
  }
};

// Columns named after what they hold; each file takes those its options route well.
double column_value(int kind, size_t i, Noise& noise, double* walk) {
  const double x = static_cast<double>(i);
  switch (kind) {
    case 0:  // two waves: cubic segments, or entropy-coded grid frames
      return 3 * std::sin(x * 0.01) + std::cos(x * 0.027);
    case 1:  // a slow wave: banded grid frames, or segments under a wide bound
      return 20 + std::sin(0.01 * x);
    case 2:  // a slow wave with a faster one on it
      return 20 + 5 * std::sin(x / 5000) + std::sin(x / 300);
    case 3:  // a ramp with a wave: linear segments
      return x * 0.5 + 3 * std::sin(x * 0.004);
    case 4:  // a saw tooth with a little noise: linear segments
      return static_cast<double>(i % 500) * 0.1 + 1e-6 * noise.next();
    case 5:  // noise: raw values
      return 1000 * (noise.next() - 0.5);
    case 6:  // steps: run-length
      return static_cast<double>((i / 700) % 5) * 2.5;
    case 7:  // a few hundred levels: quantised to 16 bits under a bound
      return std::floor(noise.next() * 256) * 0.37;
    case 8:  // prices in cents: bit-packed grid frames
      return std::floor(noise.next() * 100000) / 100;
    case 9:  // a random walk in cents
      *walk += std::floor((noise.next() - 0.5) * 200) / 100;
      return *walk;
    case 10:  // a wave of many cycles with a little noise
      return 100 * std::sin(x * 0.001) + 1e-3 * noise.next();
    default:  // the row number with a NaN every 1000 rows
      return i % 1000 == 999 ? std::nan("") : x;
  }
}

const char* const kKindNames[] = {"waves", "slow",   "two_waves", "ramp", "saw",    "noise",
                                  "steps", "levels", "cents",     "walk", "cycles", "gappy"};

struct FileSpec {
  const char* name;
  uint32_t flags;  // KELVA_WRITE_* bits
  double epsilon;  // every column's bound
  bool jitter;     // timestamps off an even step (plain stream), else in runs
  std::vector<int> kinds;
};

// A written file with its rows.
struct File {
  std::string path;
  std::vector<std::string> names;
  std::vector<int64_t> ts;
  std::vector<std::vector<double>> cols;
};

File write_file(kelva_test::ScratchDir* dir, const FileSpec& spec) {
  File f;
  f.path = dir->file(std::string(spec.name) + ".kelva");
  const size_t num_cols = spec.kinds.size();
  for (int kind : spec.kinds) f.names.push_back(kKindNames[kind]);
  std::vector<const char*> names;
  for (const std::string& n : f.names) names.push_back(n.c_str());
  const std::vector<kelva_coltype_t> types(num_cols, KELVA_COL_FLOAT64);
  kelva_opts_ex_t ex{};
  ex.size = sizeof ex;
  ex.flags = spec.flags;
  ex.opts.epsilon = spec.epsilon;
  for (size_t c = 0; c < num_cols; ++c) {
    if (spec.kinds[c] == 5) ex.opts.col_skip |= uint64_t{1} << c;
  }
  kelva_writer_t* w =
      kelva_writer_open_ex(f.path.c_str(), names.data(), types.data(), num_cols, &ex);
  EXPECT_NE(w, nullptr);
  if (w == nullptr) return f;
  Noise noise(41);
  std::vector<double> walks(num_cols, 0.0);
  std::vector<double> row(num_cols);
  f.cols.assign(num_cols, {});
  int64_t t = kT0;
  for (size_t i = 0; i < kRows; ++i) {
    t += kStep + (spec.jitter ? static_cast<int64_t>(noise.next() * 1000) : 0);
    f.ts.push_back(t);
    for (size_t c = 0; c < num_cols; ++c) {
      row[c] = column_value(spec.kinds[c], i, noise, &walks[c]);
      f.cols[c].push_back(row[c]);
    }
    EXPECT_EQ(kelva_writer_add_row(w, t, row.data(), num_cols), KELVA_OK);
  }
  EXPECT_EQ(kelva_writer_close(w), KELVA_OK);
  return f;
}

// What the blocks of a file hold: codec ids, "grid packed" / "coded" / "banded", "with
// residuals" for segment columns that keep them, "timestamp runs" or "timestamp stream".
std::set<std::string> kinds_in(const File& f) {
  kelva_test::ParsedFile parsed;
  std::string error;
  std::set<std::string> kinds;
  EXPECT_TRUE(kelva_test::parse_kelva_file(kelva_test::read_whole_file(f.path), &parsed, &error))
      << error;
  for (const kelva_test::ParsedBlock& b : parsed.blocks) {
    kinds.insert(b.timestamp_runs ? "timestamp runs" : "timestamp stream");
    for (const kelva_test::ParsedColumn& col : b.cols) {
      kinds.insert("codec " + std::to_string(col.codec));
      if (col.codec == KELVA_CODEC_GRID) {
        const uint8_t* p = col.payload.data();
        const size_t n = col.payload.size();
        kinds.insert(grid_is_banded(p, n)  ? "grid banded"
                     : grid_is_coded(p, n) ? "grid coded"
                                           : "grid packed");
      }
      // A stream of one zero run is that of a column stored as its models only.
      if (col.codec <= KELVA_CODEC_PLA_CHEB3 && col.aux.size() > 5) kinds.insert("residuals");
    }
  }
  return kinds;
}

// Windows of every shape a query meets: inside one block, cutting blocks at both ends (on
// timestamps that no row has, where the stream is jittered), across the file, all of it.
struct Window {
  int64_t lo;
  int64_t hi;
};

std::vector<Window> windows_of(const File& f) {
  const auto at = [&](size_t row) { return f.ts[row]; };
  return {{at(KELVA_BLOCK_ROWS + 100), at(KELVA_BLOCK_ROWS + 900)},
          {at(1500) + 1, at(3 * KELVA_BLOCK_ROWS + 2100) - 1},
          {at(63), at(kRows - 2)},
          {0, 0}};
}

// One query of the table: its kind, the column it asks about, the window.
struct Query {
  int kind;
  uint32_t col;
  Window window;
};

enum QueryKind {
  kBuckets,
  kM4,
  kWindowAggregates,  // mean, sum, min, max, variance, count
  kMeanWhere,
  kValueAt,
  kScan,
  kDownsample,
  kNumKinds
};

// Runs one query; every output starts as `fill`, so that one left unwritten shows.
Answers run(kelva_reader_t* reader, const File& f, const Query& q, double fill) {
  Answers a;
  const char* const column = f.names[q.col].c_str();
  const int64_t lo = q.window.lo;
  const int64_t hi = q.window.hi;
  const size_t num_cols = f.names.size();
  kelva_result_t r;
  const auto reset = [&] { r = kelva_result_t{fill, fill, 7, fill, fill}; };
  switch (q.kind) {
    case kBuckets: {
      for (uint32_t n : {1u, 37u, 600u}) {
        std::vector<kelva_bucket_t> buckets(n);
        std::memset(buckets.data(), 0x5A, n * sizeof(kelva_bucket_t));
        a.status(kelva_query_buckets(reader, column, lo, hi, n, buckets.data()));
        for (const kelva_bucket_t& b : buckets) {
          const int64_t ends[] = {b.t_start, b.t_end, static_cast<int64_t>(b.count)};
          const double values[] = {b.mean, b.mean_bound, b.min, b.min_bound, b.max, b.max_bound};
          a.integers(ends, 3);
          a.numbers(values, 6);
        }
      }
      break;
    }
    case kM4: {
      for (uint32_t n : {5u, 250u}) {
        std::vector<double> values(4 * n, fill);
        std::vector<int64_t> ts(4 * n, -1);
        uint32_t points = 0;
        a.status(kelva_query_downsample_m4(reader, column, lo, hi, n, values.data(), ts.data(),
                                           &points));
        a.bits.push_back(points);
        a.numbers(values.data(), points);
        a.integers(ts.data(), points);
      }
      break;
    }
    case kWindowAggregates: {
      reset();
      a.result(kelva_query_mean(reader, column, lo, hi, &r), r);
      reset();
      a.result(kelva_query_sum(reader, column, lo, hi, &r), r);
      reset();
      a.result(kelva_query_min(reader, column, lo, hi, &r), r);
      reset();
      a.result(kelva_query_max(reader, column, lo, hi, &r), r);
      reset();
      a.result(kelva_query_variance(reader, column, lo, hi, &r), r);
      uint64_t count = 0;
      a.status(kelva_query_count(reader, lo, hi, &count));
      a.bits.push_back(count);
      break;
    }
    case kMeanWhere: {
      // Thresholds through the column's values, so that blocks straddle them.
      const std::vector<double>& v = f.cols[q.col];
      const struct {
        size_t row;
        kelva_cmp_t op;
      } tests[] = {{100, KELVA_CMP_GT}, {kRows / 2, KELVA_CMP_LTE}, {kRows - 10, KELVA_CMP_EQ}};
      for (const auto& t : tests) {
        reset();
        a.result(kelva_query_mean_where(reader, column, lo, hi, v[t.row], t.op, &r), r);
      }
      break;
    }
    case kValueAt: {
      // Rows at and beside block edges, inside frames and seek chunks, and a missing stamp.
      std::vector<double> values(num_cols, fill);
      std::vector<double> bounds(num_cols, fill);
      const char* names[] = {column};
      for (size_t row : {size_t{0}, size_t{4095}, size_t{4096}, size_t{5000}, size_t{2 * 4096 + 77},
                         size_t{3 * 4096 + 255}, size_t{3 * 4096 + 256}, kRows - 1}) {
        for (int64_t shift : {int64_t{0}, int64_t{1}}) {
          std::fill(values.begin(), values.end(), fill);
          std::fill(bounds.begin(), bounds.end(), fill);
          const kelva_status_t s = kelva_query_value_at(reader, names, 1, f.ts[row] + shift,
                                                        values.data(), bounds.data(), nullptr);
          a.status(s);
          if (s == KELVA_OK) {
            a.numbers(values.data(), 1);
            a.numbers(bounds.data(), 1);
          }
        }
      }
      std::fill(values.begin(), values.end(), fill);
      a.status(kelva_query_value_at(reader, nullptr, 0, f.ts[kRows / 3], values.data(),
                                    bounds.data(), nullptr));
      a.numbers(values.data(), values.size());
      break;
    }
    case kScan: {
      // This column, then every column, each a limited number of rows from the window's start.
      for (uint32_t max_rows : {70u, 1500u}) {
        const char* names[] = {column};
        std::vector<double> values(max_rows * num_cols, fill);
        std::vector<int64_t> ts(max_rows, -1);
        uint32_t rows = 0;
        a.status(kelva_query_scan(reader, names, 1, lo, hi, values.data(), ts.data(), max_rows,
                                  &rows, nullptr));
        a.bits.push_back(rows);
        a.numbers(values.data(), rows);
        a.integers(ts.data(), rows);
        std::fill(values.begin(), values.end(), fill);
        a.status(kelva_query_scan(reader, nullptr, 0, lo, hi, values.data(), nullptr, max_rows,
                                  &rows, nullptr));
        a.bits.push_back(rows);
        a.numbers(values.data(), rows * num_cols);
      }
      break;
    }
    case kDownsample: {
      for (uint32_t n : {3u, 400u}) {
        std::vector<double> values(n, fill);
        std::vector<int64_t> ts(n, -1);
        a.status(kelva_query_downsample(reader, column, lo, hi, n, values.data(), ts.data()));
        a.numbers(values.data(), values.size());
        a.integers(ts.data(), ts.size());
      }
      break;
    }
    default:
      break;
  }
  return a;
}

// Every query kind on every column and window of the file.
std::vector<Query> table_of(const File& f) {
  std::vector<Query> queries;
  const std::vector<Window> windows = windows_of(f);
  for (int kind = 0; kind < kNumKinds; ++kind) {
    for (uint32_t c = 0; c < f.names.size(); ++c) {
      for (const Window& w : windows) queries.push_back(Query{kind, c, w});
    }
  }
  return queries;
}

struct Path {
  const char* name;
  kelva_reader_t* (*open)(const char*);
};
const Path kPaths[] = {{"mapped", kelva_reader_open}, {"buffered", kelva_reader_open_buffered}};

const FileSpec kFiles[] = {
    // Stored exactly: segments with residuals, raw, runs, grid frames of all three kinds.
    {"exact", 0, 0.0, true, {0, 3, 4, 10, 5, 6, 1, 8, 11}},
    // Models only under a bound, timestamps in runs: linear and cubic models, quantised
    // values, banded and coded grid frames, runs.
    {"models", KELVA_WRITE_MODELS_ONLY, 0.01, false, {1, 2, 4, 7, 10, 0, 6, 9}},
    // Bit-packed grid frames only, under a bound; segments keep their residuals.
    {"fast", KELVA_WRITE_FAST_READS, 0.05, true, {4, 0, 8, 9, 1, 7, 6}},
};

TEST(Concurrency, OneReaderAnswersEveryThreadAsItAnswersOne) {
  kelva_test::ScratchDir dir;
  ASSERT_TRUE(dir.make("kelva_threads_"));
  std::set<std::string> seen;
  for (const FileSpec& spec : kFiles) {
    SCOPED_TRACE(spec.name);
    const File f = write_file(&dir, spec);
    ASSERT_EQ(f.ts.size(), kRows);
    const std::set<std::string> kinds = kinds_in(f);
    seen.insert(kinds.begin(), kinds.end());
    const std::vector<Query> queries = table_of(f);
    for (const Path& path : kPaths) {
      SCOPED_TRACE(path.name);
      // What each query answers on a reader of its own, one query after another.
      std::vector<Answers> expected;
      {
        kelva_reader_t* alone = path.open(f.path.c_str());
        ASSERT_NE(alone, nullptr);
        for (const Query& q : queries) expected.push_back(run(alone, f, q, -1.0));
        kelva_reader_close(alone);
      }
      // Each query answers something; the only refusals are those of no row to answer
      // from (a threshold no row passes, a stamp no row has).
      for (size_t i = 0; i < queries.size(); ++i) {
        const std::vector<int>& s = expected[i].statuses;
        EXPECT_NE(std::count(s.begin(), s.end(), KELVA_OK), 0) << "query " << i;
        EXPECT_EQ(std::count(s.begin(), s.end(), KELVA_OK) +
                      std::count(s.begin(), s.end(), KELVA_ERR_NOTFOUND),
                  static_cast<std::ptrdiff_t>(s.size()))
            << "query " << i;
      }
      // A fresh reader shared by every thread: pairs of threads start on the same query and
      // the pairs a quarter of the table apart, so that first uses race both ways.
      kelva_reader_t* shared = path.open(f.path.c_str());
      ASSERT_NE(shared, nullptr);
      std::vector<std::vector<size_t>> wrong(kThreads);
      kelva_test::run_together(kThreads, [&](int k) {
        const size_t n = queries.size();
        const size_t start = static_cast<size_t>(k / 2) * (n / (kThreads / 2));
        for (size_t j = 0; j < n; ++j) {
          const size_t i = (start + j) % n;
          if (!(run(shared, f, queries[i], -2.0 - k) == expected[i])) wrong[k].push_back(i);
        }
      });
      kelva_reader_close(shared);
      for (int k = 0; k < kThreads; ++k) {
        for (size_t i : wrong[k]) {
          ADD_FAILURE() << "thread " << k << ": query kind " << queries[i].kind << " on "
                        << f.names[queries[i].col] << " differs";
        }
      }
    }
  }
  dir.remove_all();
  // The files reach what the caches keep: grid frames of each kind (code tables, seek
  // points), segments restoring rows from residuals, runs, timestamps in runs, and the
  // statistics-header and segment codecs the summary index takes.
  for (const char* kind :
       {"grid packed", "grid coded", "grid banded", "residuals", "timestamp runs",
        "timestamp stream", "codec 0", "codec 1", "codec 3", "codec 6", "codec 9", "codec 10"}) {
    EXPECT_TRUE(seen.count(kind)) << kind;
  }
}

// Everything one handle of each kind does in a directory of its own: a writer's file read
// back, a tiered store with a cold file queried while rows arrive (hot, warm and cold blocks)
// and after a sync, that file then read as a data file, and a partitioned store by the hour
// with a compaction. The rows are the same in every directory, so are the answers.
Answers handles_in(const std::string& dir) {
  Answers a;
  const char* const names[] = {"slow", "steps", "cents"};
  const kelva_coltype_t types[] = {KELVA_COL_FLOAT64, KELVA_COL_FLOAT64, KELVA_COL_FLOAT64};
  constexpr size_t kCols = 3;
  constexpr size_t kStoreRows = 3 * KELVA_BLOCK_ROWS + 500;
  constexpr int64_t kHour = 3'600'000'000'000;
  const auto value = [](size_t i, size_t c, Noise& noise, double* walk) {
    return column_value(c == 0 ? 1 : c == 1 ? 6 : 8, i, noise, walk);
  };
  const auto stamp = [](size_t i) { return kT0 + static_cast<int64_t>(i) * (kHour / 2000); };
  // Three queries of a handle on every column, then its row count, over [lo, hi].
  const auto ask = [&](auto* handle, const auto& queries, auto count, int64_t lo, int64_t hi) {
    for (const char* column : names) {
      for (const auto query : queries) {
        kelva_result_t r{};
        a.result(query(handle, column, lo, hi, &r), r);
      }
    }
    a.bits.push_back(count(lo, hi));
  };

  kelva_store_opts_t opts{};
  opts.epsilon_b = 0.01;
  opts.warm_max_blocks = 1;
  const std::string cold = dir + "/cold.kelva";
  opts.cold_path = cold.c_str();
  kelva_store_t* store = kelva_store_create(names, types, kCols, &opts);
  kelva_partition_config_t config{};
  std::snprintf(config.dir, sizeof config.dir, "%s/parts", dir.c_str());
  config.granularity = KELVA_PARTITION_HOUR;
  for (size_t c = 0; c < kCols; ++c) {
    std::snprintf(config.columns[c].name, sizeof config.columns[c].name, "%s", names[c]);
  }
  config.num_cols = kCols;
  config.epsilon = 0.01;
  kelva_partition_t* part = nullptr;
  a.status(kelva_partition_open(&part, &config));
  const std::string path = dir + "/written.kelva";
  kelva_writer_t* writer = kelva_writer_open(path.c_str(), names, types, kCols, nullptr);
  EXPECT_NE(store, nullptr);
  EXPECT_NE(part, nullptr);
  EXPECT_NE(writer, nullptr);
  if (store == nullptr || part == nullptr || writer == nullptr) return a;

  const std::array store_queries = {kelva_store_query_mean, kelva_store_query_min,
                                    kelva_store_query_max};
  const auto store_count = [&](int64_t lo, int64_t hi) {
    uint64_t n = 0;
    a.status(kelva_store_query_count(store, lo, hi, &n));
    return n;
  };
  const std::array part_queries = {kelva_partition_query_mean, kelva_partition_query_min,
                                   kelva_partition_query_max};
  const auto part_count = [&](int64_t lo, int64_t hi) {
    kelva_result_t r{};
    a.result(kelva_partition_query_count(part, lo, hi, &r), r);
    return r.rows_scanned;
  };
  Noise noise(43);
  double walks[kCols] = {};
  double row[kCols];
  for (size_t i = 0; i < kStoreRows; ++i) {
    for (size_t c = 0; c < kCols; ++c) row[c] = value(i, c, noise, &walks[c]);
    a.status(kelva_store_push(store, stamp(i), row, kCols));
    a.status(kelva_partition_push(part, stamp(i), row, kCols));
    a.status(kelva_writer_add_row(writer, stamp(i), row, kCols));
    if (i % 2000 == 1999) {
      ask(store, store_queries, store_count, stamp(i / 3), stamp(i - 7));
      ask(part, part_queries, part_count, stamp(i / 3), stamp(i - 7));
    }
  }
  a.status(kelva_writer_close(writer));
  a.status(kelva_store_sync(store));
  ask(store, store_queries, store_count, 0, 0);
  a.status(kelva_partition_compact(part, 0, stamp(kStoreRows / 2)));
  a.bits.push_back(kelva_partition_num_parts(part));
  ask(part, part_queries, part_count, stamp(100), stamp(kStoreRows - 100));
  a.status(kelva_partition_close(part));
  for (const std::string& file : {cold, path}) {
    kelva_reader_t* reader = kelva_reader_open(file.c_str());
    EXPECT_NE(reader, nullptr);
    if (reader == nullptr) continue;
    const std::array reader_queries = {kelva_query_mean, kelva_query_variance, kelva_query_max};
    const auto reader_count = [&](int64_t lo, int64_t hi) {
      uint64_t n = 0;
      a.status(kelva_query_count(reader, lo, hi, &n));
      return n;
    };
    ask(reader, reader_queries, reader_count, stamp(333), stamp(kStoreRows - 333));
    kelva_reader_close(reader);
  }
  a.status(kelva_store_close(store));
  return a;
}

// Handles are independent: writers, stores and partitioned stores of their own in several
// threads at once answer as one alone does.
TEST(Concurrency, DistinctHandlesInThreadsAnswerAsOneAlone) {
  constexpr int kHandles = 4;
  std::vector<kelva_test::ScratchDir> dirs(kHandles + 1);
  for (kelva_test::ScratchDir& d : dirs) ASSERT_TRUE(d.make("kelva_handles_"));
  const Answers alone = handles_in(dirs[kHandles].path());
  ASSERT_FALSE(alone.statuses.empty());
  for (size_t i = 0; i < alone.statuses.size(); ++i) {
    ASSERT_EQ(alone.statuses[i], KELVA_OK) << "call " << i;
  }
  std::vector<Answers> got(kHandles);
  kelva_test::run_together(kHandles, [&](int k) { got[k] = handles_in(dirs[k].path()); });
  for (int k = 0; k < kHandles; ++k) EXPECT_TRUE(got[k] == alone) << "thread " << k;
  for (kelva_test::ScratchDir& d : dirs) d.remove_all();
}

// A tiered store's cold file is a complete data file at every moment, also to a reader that
// opens it in another thread while the store writes blocks and syncs (each sync writes the
// new footer before the old one and cuts the file after it): every open sees some synced
// prefix of the rows, never fewer than an earlier open, and serves them within its bounds.
TEST(Concurrency, ColdFileOpensWhileItsStoreSyncs) {
  kelva_test::ScratchDir dir;
  ASSERT_TRUE(dir.make("kelva_cold_"));
  const std::string cold = dir.file("cold.kelva");
  const char* const names[] = {"slow"};
  const kelva_coltype_t types[] = {KELVA_COL_FLOAT64};
  kelva_store_opts_t opts{};
  opts.epsilon_b = 0.01;
  opts.warm_max_blocks = 1;
  opts.cold_path = cold.c_str();
  kelva_store_t* store = kelva_store_create(names, types, 1, &opts);
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(kelva_store_sync(store), KELVA_OK);
  constexpr size_t kColdRows = 8 * KELVA_BLOCK_ROWS;
  Noise noise(47);
  double walk = 0;
  std::vector<double> values;
  for (size_t i = 0; i < kColdRows; ++i) values.push_back(column_value(1, i, noise, &walk));
  const auto stamp = [](size_t i) { return kT0 + static_cast<int64_t>(i) * kStep; };
  std::atomic<size_t> pushed{0};
  std::atomic<bool> done{false};
  struct Seen {
    int opened = 0;
    int refused = 0;
    uint64_t last_rows = 0;  // of the last open, after the last sync when it succeeded
    std::vector<std::string> wrong;
  };
  std::vector<Seen> seen(2);
  std::vector<std::thread> readers;
  for (size_t p = 0; p < 2; ++p) {
    readers.emplace_back([&, p] {
      uint64_t before = 0;
      for (bool last = false; !last;) {
        last = done.load();
        kelva_reader_t* reader = kPaths[p].open(cold.c_str());
        const size_t limit = pushed.load();  // at least the rows the file can list
        if (reader == nullptr) {
          // Only a file cut or replaced during every try of an open is refused.
          ++seen[p].refused;
          continue;
        }
        ++seen[p].opened;
        uint64_t rows = 0;
        kelva_result_t mean{};
        double value = 0, bound = 0;
        const bool answered =
            kelva_query_count(reader, 0, 0, &rows) == KELVA_OK &&
            (rows == 0 || (kelva_query_mean(reader, names[0], stamp(rows / 3), stamp(rows - 1),
                                            &mean) == KELVA_OK &&
                           kelva_query_value_at(reader, names, 1, stamp(rows - 1), &value, &bound,
                                                nullptr) == KELVA_OK));
        if (!answered || rows < before || rows > limit ||
            (rows > 0 && !(std::fabs(value - values[rows - 1]) <= bound))) {
          seen[p].wrong.push_back(std::to_string(rows) + " rows");
        }
        before = rows;
        seen[p].last_rows = rows;
        kelva_reader_close(reader);
      }
    });
  }
  // The readers are joined whatever happens here, so failures only stop the pushing.
  kelva_status_t status = KELVA_OK;
  for (size_t i = 0; i < kColdRows && status == KELVA_OK; ++i) {
    pushed.store(i + 1);
    status = kelva_store_push(store, stamp(i), &values[i], 1);
    if (status == KELVA_OK && i % 700 == 699) status = kelva_store_sync(store);
  }
  if (status == KELVA_OK) status = kelva_store_sync(store);
  EXPECT_EQ(status, KELVA_OK);
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(kelva_store_close(store), KELVA_OK);
  for (size_t p = 0; p < 2; ++p) {
    SCOPED_TRACE(kPaths[p].name);
    EXPECT_GT(seen[p].opened, 0);
    EXPECT_LE(seen[p].refused, seen[p].opened / 10);
    EXPECT_TRUE(seen[p].last_rows == kColdRows || seen[p].refused > 0) << seen[p].last_rows;
    for (const std::string& what : seen[p].wrong) ADD_FAILURE() << what;
  }
  dir.remove_all();
}

}  // namespace
