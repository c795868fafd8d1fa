// kelva_writer_add_row throughput (rows/s, values/s) and compressed size for 1, 8 and 64
// columns of smooth, noisy, stepped and decimal data, beside two baselines measured in the
// same process on the same float64 bytes: fwrite of each row, and zstd level 1 of them all.
//
// Every Kelva figure carries its ratios to the baselines: vs_fwrite and vs_zstd1 are the
// Kelva rate divided by the baseline's, raw_fraction the file size over the 8 + 8 * columns
// bytes a row takes uncompressed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#ifdef KELVA_HAVE_ZSTD
#include <zstd.h>
#endif

#include "../tests/test_series.h"
#include "kelva.h"

namespace {

// 131,072 rows in each data set. At 64 columns the values alone take 131,072 * 64 * 8 bytes, about
// 67 MB.
constexpr size_t kRows = 32 * 4096;

// The order must match kKindNames, which is indexed by kind, and KelvaArgs loops from kSmooth to
// kDecimal, so a new kind has to go between those two or that loop must change.
enum Kind { kSmooth, kNoisy, kStepped, kDecimal };
const char* const kKindNames[] = {"smooth", "noisy", "stepped", "decimal"};

struct Data {
  std::vector<int64_t> ts;
  std::vector<double> rows;  // row-major, num_cols values a row
  // Largest minus smallest value of each column, from which write_kelva derives the column's error
  // bound.
  std::vector<double> col_range;
  uint32_t num_cols = 0;
};

// Fills the matrix column by column from one generator seeded by the column count, so the same
// arguments give the same data, while swapping the two loops would change the noisy and decimal
// series.
Data make_data(Kind kind, uint32_t num_cols) {
  Data d;
  d.num_cols = num_cols;
  d.ts.resize(kRows);
  d.rows.resize(kRows * num_cols);
  kelva_test::Noise rng(42 + num_cols);
  for (size_t i = 0; i < kRows; ++i)
    d.ts[i] = 1'700'000'000'000'000'000 + int64_t{1'000'000} * static_cast<int64_t>(i);
  std::vector<double> walk(num_cols, 100.0);
  for (uint32_t c = 0; c < num_cols; ++c) {
    const double freq = 0.0005 * (1.0 + 0.1 * c);
    for (size_t i = 0; i < kRows; ++i) {
      const double x = static_cast<double>(i);
      double v = 0;
      switch (kind) {
        case kSmooth:
          v = 20.0 + 10.0 * std::sin(x * freq) + 2.0 * std::cos(x * freq * 3.1);
          break;
        case kNoisy:
          v = rng.next() * 100.0 - 50.0;
          break;
        case kStepped:
          // The integer division holds a level for 512 rows. In column 0, rows 0 to 511 give 0,
          // the next 512 give 7 * 1.5 = 10.5, and from row 1536 the level wraps: 21 % 20 = 1 gives
          // 1.5.
          v = static_cast<double>(((i / 512) * 7 + c) % 20) * 1.5;
          break;
        case kDecimal:
          // Steps are whole hundredths: a draw of 0.75 gives round(5.0) / 100 = 0.05. The running
          // sum gathers floating-point error, so the stored value is rounded again to stay the
          // double nearest to a two-decimal number.
          walk[c] += std::round((rng.next() - 0.5) * 20.0) / 100.0;
          v = std::round(walk[c] * 100.0) / 100.0;
          break;
      }
      d.rows[i * num_cols + c] = v;
    }
  }
  d.col_range.assign(num_cols, 0.0);
  for (uint32_t c = 0; c < num_cols; ++c) {
    // Starting from the column's value in row 0 needs at least one row, which kRows guarantees.
    double lo = d.rows[c], hi = d.rows[c];
    for (size_t i = 0; i < kRows; ++i) {
      lo = std::fmin(lo, d.rows[i * num_cols + c]);
      hi = std::fmax(hi, d.rows[i * num_cols + c]);
    }
    d.col_range[c] = hi - lo;
  }
  return d;
}

// Builds each kind and column count once and keeps it until the process ends, so the runs with and
// without a bound, and repeated calls by the benchmark library, share the same rows. The returned
// reference stays valid because inserting into a std::map does not move its elements.
const Data& data_for(Kind kind, uint32_t num_cols) {
  static std::map<std::pair<int, uint32_t>, Data> cache;
  auto key = std::make_pair(static_cast<int>(kind), num_cols);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, make_data(kind, num_cols)).first;
  return it->second;
}

// The process id keeps concurrent runs apart. Within a run the Kelva file and the fwrite baseline
// use this same path one after the other.
std::string temp_path() { return "/tmp/kelva_writer_bench_" + std::to_string(getpid()); }

// Returns 0 when the file cannot be opened or its size cannot be told, which BM_KelvaWriter treats
// as a failed write.
size_t file_size(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fclose(f);
  return size < 0 ? 0 : static_cast<size_t>(size);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each row as it would be stored uncompressed: the timestamp and the values.
std::vector<uint8_t> raw_bytes(const Data& d) {
  // With 8 columns a row takes 72 bytes, so row 2 starts at byte 144 and its values at byte 152.
  const size_t row_bytes = 8 + 8 * static_cast<size_t>(d.num_cols);
  std::vector<uint8_t> out(kRows * row_bytes);
  for (size_t i = 0; i < kRows; ++i) {
    std::memcpy(&out[i * row_bytes], &d.ts[i], 8);
    std::memcpy(&out[i * row_bytes + 8], &d.rows[i * d.num_cols], 8 * d.num_cols);
  }
  return out;
}

// Seconds for one fwrite per row of the raw bytes into a file, fclose included.
double fwrite_seconds(const Data& d, const std::string& path) {
  // Built before the clock starts, so only opening, writing and closing are timed.
  const std::vector<uint8_t> raw = raw_bytes(d);
  const size_t row_bytes = 8 + 8 * static_cast<size_t>(d.num_cols);
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    FILE* f = std::fopen(path.c_str(), "wb");
    // A result of 0 means no measurement; the caller then reports a rate of 0 instead of dividing
    // by it.
    if (f == nullptr) return 0;
    for (size_t i = 0; i < kRows; ++i) std::fwrite(&raw[i * row_bytes], 1, row_bytes, f);
    std::fclose(f);
    best = std::fmin(best, seconds_since(start));
  }
  std::remove(path.c_str());
  return best;
}

struct ZstdFigures {
  double seconds = 0;
  size_t bytes = 0;
};

// Best of three compressions of the whole raw buffer in one call. Without KELVA_HAVE_ZSTD the
// figures stay 0, and bytes == 0 makes the caller leave out the zstd counters.
ZstdFigures zstd1(const Data& d) {
  ZstdFigures z;
#ifdef KELVA_HAVE_ZSTD
  const std::vector<uint8_t> raw = raw_bytes(d);
  // ZSTD_compressBound gives the worst-case size, so incompressible input such as noise still
  // fits.
  std::vector<uint8_t> out(ZSTD_compressBound(raw.size()));
  z.seconds = 1e30;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    const size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 1);
    z.seconds = std::fmin(z.seconds, seconds_since(start));
    z.bytes = ZSTD_isError(n) ? 0 : n;
  }
#else
  (void)d;
#endif
  return z;
}

// Writes the whole data set once; returns the file size, 0 on failure.
size_t write_kelva(const Data& d, const std::string& path, bool with_bound) {
  std::vector<std::string> names;
  std::vector<const char*> name_ptrs;
  for (uint32_t c = 0; c < d.num_cols; ++c) names.push_back("c" + std::to_string(c));
  // Pointers are taken only once names is complete: a push_back that reallocates would move the
  // strings and could leave earlier c_str() pointers dangling.
  for (const std::string& n : names) name_ptrs.push_back(n.c_str());
  const std::vector<kelva_coltype_t> types(d.num_cols, KELVA_COL_FLOAT64);
  kelva_opts_t opts{};
  if (with_bound) {
    // A stepped column spans 0 to 28.5, for example, so its bound is 0.0285. Without a bound the
    // zero-initialized options are passed as they are.
    for (uint32_t c = 0; c < d.num_cols; ++c) opts.col_epsilon[c] = 1e-3 * d.col_range[c];
  }
  kelva_writer_t* w =
      kelva_writer_open(path.c_str(), name_ptrs.data(), types.data(), d.num_cols, &opts);
  if (w == nullptr) return 0;
  const double* row = d.rows.data();
  for (size_t i = 0; i < kRows; ++i, row += d.num_cols) {
    if (kelva_writer_add_row(w, d.ts[i], row, d.num_cols) != KELVA_OK) {
      // The writer is closed on this path too, so that a failed run does not leave it open.
      kelva_writer_close(w);
      return 0;
    }
  }
  // The size is read only after a successful close, so it covers the finished file.
  if (kelva_writer_close(w) != KELVA_OK) return 0;
  return file_size(path);
}

// args: kind, columns, bound (1: eps = 1e-3 of each column's range, 0: none given).
void BM_KelvaWriter(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const uint32_t num_cols = static_cast<uint32_t>(state.range(1));
  const bool with_bound = state.range(2) != 0;
  // Fetched before the timed loop, so generating the data does not count towards the writer's
  // time.
  const Data& d = data_for(kind, num_cols);
  const std::string path = temp_path();
  size_t bytes = 0;
  for (auto _ : state) {
    // One iteration is a whole file: building the column names, opening, adding every row, closing
    // and reading the size.
    bytes = write_kelva(d, path, with_bound);
    if (bytes == 0) {
      state.SkipWithError("writer failed");
      break;
    }
  }
  std::remove(path.c_str());
  const double rows = static_cast<double>(kRows);
  const double values = rows * num_cols;
  const double raw = rows * (8.0 + 8.0 * num_cols);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
  // This counter kind multiplies the value by the iteration count and divides by the elapsed time,
  // so the per-iteration number of values becomes values per second.
  state.counters["values_per_s"] =
      benchmark::Counter(values, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes_per_value"] = static_cast<double>(bytes) / values;
  state.counters["raw_fraction"] = static_cast<double>(bytes) / raw;

  // Baselines on the same bytes, timed here so the ratios compare like with like.
  const double fwrite_s = fwrite_seconds(d, path);
  const ZstdFigures z = zstd1(d);
  state.counters["fwrite_rows_per_s"] = fwrite_s > 0 ? rows / fwrite_s : 0;
  // The same counter kind turns baseline seconds into a speed ratio: fwrite_s divided by the time
  // of one iteration. A baseline of 0.002 s against 0.010 s per iteration gives 0.2, a fifth of
  // fwrite's rate.
  state.counters["vs_fwrite"] =
      benchmark::Counter(fwrite_s, benchmark::Counter::kIsIterationInvariantRate);
  if (z.bytes > 0) {
    state.counters["zstd1_rows_per_s"] = rows / z.seconds;
    state.counters["zstd1_bytes_per_value"] = static_cast<double>(z.bytes) / values;
    state.counters["zstd1_raw_fraction"] = static_cast<double>(z.bytes) / raw;
    state.counters["vs_zstd1"] =
        benchmark::Counter(z.seconds, benchmark::Counter::kIsIterationInvariantRate);
  }
  state.SetLabel(std::string(kKindNames[kind]) + (with_bound ? " eps=1e-3*range" : " eps=none"));
}

// Registers 4 kinds * 3 column counts * 2 bound settings = 24 runs. The order inside Args must
// match the range(0), range(1) and range(2) reads in BM_KelvaWriter.
void KelvaArgs(benchmark::internal::Benchmark* b) {
  for (int kind = kSmooth; kind <= kDecimal; ++kind) {
    for (int cols : {1, 8, 64}) {
      for (int bound : {1, 0}) b->Args({kind, cols, bound});
    }
  }
}
BENCHMARK(BM_KelvaWriter)->Apply(KelvaArgs)->Unit(benchmark::kMillisecond)->MinTime(0.3);

}  // namespace

BENCHMARK_MAIN();
