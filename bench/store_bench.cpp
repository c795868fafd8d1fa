// The tiered store beside the file writer and the reader, measured in the same run:
// - push: kelva_store_push with a cold file (create, push, close) against kelva_writer_add_row
//   (open, add, close) on the same rows, for 1, 8 and 64 columns; vs_writer is the store's
//   row rate over the writer's (target at least 0.8), and the two file sizes are reported;
// - query: count, mean and max on a store of 1 M rows with the default warm limits against the
//   same rows in one file through the reader, over everything and over a window of a tenth;
//   vs_reader is the reader's time over the store's;
// - memory: bytes the store has allocated (glibc's count of bytes in use), empty and after
//   rows, beside the tables a store sized for the limits would hold up front.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/test_series.h"
#include "kelva.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Rows {
  uint32_t num_cols = 0;
  std::vector<int64_t> ts;
  std::vector<double> values;  // row-major
  std::vector<std::string> names;
  std::vector<const char*> name_ptrs;
  std::vector<kelva_coltype_t> types;
};

Rows make_rows(uint32_t num_cols, size_t n) {
  Rows r;
  r.num_cols = num_cols;
  r.ts.resize(n);
  r.values.resize(n * num_cols);
  kelva_test::Noise noise(7 + num_cols);
  for (size_t i = 0; i < n; ++i) {
    r.ts[i] = 1'700'000'000'000'000'000 + int64_t{1'000'000} * int64_t(i);
    for (uint32_t c = 0; c < num_cols; ++c) {
      const double x = double(i) * 0.0005 * (1 + 0.1 * c);
      double v = 20 + 10 * std::sin(x) + 0.01 * noise.next();
      if (c % 4 == 1) v = std::round(v * 100) / 100;  // two-decimal readings
      if (c % 4 == 2) v = double((i / 500 + c) % 6);  // steps
      r.values[i * num_cols + c] = v;
    }
  }
  for (uint32_t c = 0; c < num_cols; ++c) r.names.push_back("c" + std::to_string(c));
  for (const std::string& s : r.names) r.name_ptrs.push_back(s.c_str());
  r.types.assign(num_cols, KELVA_COL_FLOAT64);
  return r;
}

// Files go to memory (/dev/shm) where there is one: both sides fsync at close, and a disk
// shared with other work makes that wait the largest and noisiest part of a run.
std::string scratch(const char* name) {
  const char* const dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return std::string(dir) + "/kelva_store_bench_" + std::to_string(getpid()) + "_" + name;
}

double write_file(const Rows& r, const std::string& path, double epsilon) {
  kelva_opts_t opts{};
  opts.epsilon = epsilon;
  const auto t0 = Clock::now();
  kelva_writer_t* w =
      kelva_writer_open(path.c_str(), r.name_ptrs.data(), r.types.data(), r.num_cols, &opts);
  if (w == nullptr) return -1;
  for (size_t i = 0; i < r.ts.size(); ++i) {
    if (kelva_writer_add_row(w, r.ts[i], &r.values[i * r.num_cols], r.num_cols) != KELVA_OK) {
      return -1;
    }
  }
  if (kelva_writer_close(w) != KELVA_OK) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double store_file(const Rows& r, const std::string& path, double epsilon) {
  kelva_store_opts_t opts{};
  opts.epsilon_b = epsilon;
  opts.cold_path = path.c_str();
  const auto t0 = Clock::now();
  kelva_store_t* s = kelva_store_create(r.name_ptrs.data(), r.types.data(), r.num_cols, &opts);
  if (s == nullptr) return -1;
  for (size_t i = 0; i < r.ts.size(); ++i) {
    if (kelva_store_push(s, r.ts[i], &r.values[i * r.num_cols], r.num_cols) != KELVA_OK) {
      return -1;
    }
  }
  if (kelva_store_close(s) != KELVA_OK) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_StorePushBesideWriter(benchmark::State& state) {
  const uint32_t num_cols = static_cast<uint32_t>(state.range(0));
  const size_t n = num_cols >= 64 ? 16 * 4096 : 64 * 4096;
  const Rows rows = make_rows(num_cols, n);
  const std::string file = scratch("writer.kelva"), cold = scratch("cold.kelva");
  double writer_s = 0, store_s = 0;
  for (auto _ : state) {
    const double w = write_file(rows, file, 0.01);
    const double s = store_file(rows, cold, 0.01);
    if (w < 0 || s < 0) {
      state.SkipWithError("write failed");
      break;
    }
    writer_s += w;
    store_s += s;
    state.SetIterationTime(s);
  }
  const double total = double(n) * double(state.iterations());
  state.counters["store_rows_per_s"] = total / store_s;
  state.counters["writer_rows_per_s"] = total / writer_s;
  state.counters["vs_writer"] = writer_s / store_s;
  // Compressed size of the same rows both ways (each block of the store is routed on its own).
  struct stat st;
  if (stat(file.c_str(), &st) == 0) state.counters["writer_bytes"] = double(st.st_size);
  if (stat(cold.c_str(), &st) == 0) state.counters["store_bytes"] = double(st.st_size);
  std::remove(file.c_str());
  std::remove(cold.c_str());
}
BENCHMARK(BM_StorePushBesideWriter)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One store of 1 M rows (4 columns, default warm limits, with a cold file) and the same rows
// in one file, shared by the query benchmarks.
struct QueryFixture {
  Rows rows;
  kelva_store_t* store = nullptr;
  kelva_reader_t* reader = nullptr;
  std::string file, cold;
  QueryFixture() {
    rows = make_rows(4, 1'000'000);
    file = scratch("query.kelva");
    cold = scratch("query_cold.kelva");
    write_file(rows, file, 0.01);
    reader = kelva_reader_open(file.c_str());
    kelva_store_opts_t opts{};
    opts.epsilon_b = 0.01;
    opts.cold_path = cold.c_str();
    store = kelva_store_create(rows.name_ptrs.data(), rows.types.data(), 4, &opts);
    for (size_t i = 0; i < rows.ts.size(); ++i) {
      kelva_store_push(store, rows.ts[i], &rows.values[i * 4], 4);
    }
  }
  ~QueryFixture() {
    kelva_store_close(store);
    kelva_reader_close(reader);
    std::remove(file.c_str());
    std::remove(cold.c_str());
  }
};

QueryFixture& fixture() {
  static QueryFixture f;
  return f;
}

enum QueryKind { kCount, kMean, kMax };

kelva_status_t run_store(QueryKind kind, int64_t t0, int64_t t1) {
  kelva_result_t r;
  uint64_t n;
  switch (kind) {
    case kCount:
      return kelva_store_query_count(fixture().store, t0, t1, &n);
    case kMean:
      return kelva_store_query_mean(fixture().store, "c0", t0, t1, &r);
    default:
      return kelva_store_query_max(fixture().store, "c0", t0, t1, &r);
  }
}

kelva_status_t run_reader(QueryKind kind, int64_t t0, int64_t t1) {
  kelva_result_t r;
  uint64_t n;
  switch (kind) {
    case kCount:
      return kelva_query_count(fixture().reader, t0, t1, &n);
    case kMean:
      return kelva_query_mean(fixture().reader, "c0", t0, t1, &r);
    default:
      return kelva_query_max(fixture().reader, "c0", t0, t1, &r);
  }
}

// Args: query kind, windowed (0 or 1).
void BM_StoreQueryBesideReader(benchmark::State& state) {
  QueryFixture& f = fixture();
  const QueryKind kind = static_cast<QueryKind>(state.range(0));
  int64_t t0 = 0, t1 = 0;
  if (state.range(1) != 0) {
    t0 = f.rows.ts[450'000] + 500;  // not on a block edge
    t1 = f.rows.ts[550'000] + 500;
  }
  double store_s = 0, reader_s = 0;
  int64_t done = 0;
  for (auto _ : state) {
    const auto a = Clock::now();
    if (run_store(kind, t0, t1) != KELVA_OK) state.SkipWithError("store query failed");
    const auto b = Clock::now();
    if (run_reader(kind, t0, t1) != KELVA_OK) state.SkipWithError("reader query failed");
    const auto c = Clock::now();
    store_s += std::chrono::duration<double>(b - a).count();
    reader_s += std::chrono::duration<double>(c - b).count();
    state.SetIterationTime(std::chrono::duration<double>(b - a).count());
    ++done;
  }
  state.counters["store_us"] = 1e6 * store_s / double(done);
  state.counters["reader_us"] = 1e6 * reader_s / double(done);
  state.counters["vs_reader"] = reader_s / store_s;
}
BENCHMARK(BM_StoreQueryBesideReader)
    ->ArgNames({"kind", "window"})
    ->ArgsProduct({{kCount, kMean, kMax}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Resident bytes of the process: allocated pages that were touched.
size_t resident() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, pages = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &pages);
  std::fclose(f);
  return got == 2 ? pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// Bytes in use for a store of num_cols columns: empty, after one block, after 1 M rows; and
// what fixed tables sized for the limits would take. Allocated bytes count the encoder's
// whole record, resident bytes only the pages it touched (4096 rows of 64 values, a format writer's
// and a format reader's 512-block tables of 64 columns, 256 slots of 64 column statistics).
void BM_StoreMemory(benchmark::State& state) {
  const uint32_t num_cols = static_cast<uint32_t>(state.range(0));
  const Rows rows = make_rows(num_cols, 1'000'000 / (num_cols >= 8 ? 4 : 1));
  for (auto _ : state) {
    const size_t base = heap_in_use();
    const size_t base_rss = resident();
    kelva_store_t* s =
        kelva_store_create(rows.name_ptrs.data(), rows.types.data(), num_cols, nullptr);
    const size_t empty = heap_in_use() - base;
    for (size_t i = 0; i < 4097; ++i) {
      kelva_store_push(s, rows.ts[i], &rows.values[i * num_cols], num_cols);
    }
    const size_t one_block = heap_in_use() - base;
    const size_t one_block_rss = resident() - base_rss;
    for (size_t i = 4097; i < rows.ts.size(); ++i) {
      kelva_store_push(s, rows.ts[i], &rows.values[i * num_cols], num_cols);
    }
    const size_t full = heap_in_use() - base;
    const size_t full_rss = resident() - base_rss;
    kelva_store_close(s);
    state.counters["empty_bytes"] = double(empty);
    state.counters["one_block_bytes"] = double(one_block);
    state.counters["rows"] = double(rows.ts.size());
    state.counters["all_rows_bytes"] = double(full);
    state.counters["one_block_resident"] = double(one_block_rss);
    state.counters["all_rows_resident"] = double(full_rss);
  }
  const double fixed =
      4096.0 * 64 * 8 + 512.0 * 64 * 40 * 2 + 256.0 * 64 * 40;  // 40: col_block_stats
  state.counters["fixed_tables_bytes"] = fixed;
}
BENCHMARK(BM_StoreMemory)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
