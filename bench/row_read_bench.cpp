// Row reads on 2,097,152-row files (512 blocks) against what numpy does for the same rows on
// the in-memory array, written in C and timed in the same process, one after the other:
//   - value_at: a binary search on the timestamps (searchsorted) and one load;
//   - scan of 1000 rows from a row's timestamp: searchsorted and copying the 1000 timestamps
//     and values (memcpy);
//   - scan of 100 rows likewise, and value_at on a second column fitted as segments with
//     residuals, when the writer chose them for the shape.
// Shapes: smooth, noisy, stepped, decimal, random walk, each at eps = 0 (the writer's own
// choice) and eps = 1e-3 of the series' range, sampled at 1 kHz. Each figure is the best of
// three rounds of at least 20 ms; `x` is baseline time / query time (above 1: faster than
// the baseline). Rows are spread over the file, so every call opens another block.
//
//   row_read_bench [shape]   shape 0 to 4 runs that shape only
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_baseline.h"
#include "bench_shapes.h"
#include "kelva.h"

namespace {

constexpr size_t kRows = 512 * 4096;
constexpr int64_t kStart = 1700000000LL * 1000000000LL;
constexpr int64_t kStep = 1000000LL;  // 1 kHz

template <typename F>
double seconds_per_call(F&& call) {
  return kelva_bench::seconds_per_call(call, 0.02);
}

size_t searchsorted(const std::vector<int64_t>& ts, int64_t t) {
  return static_cast<size_t>(std::lower_bound(ts.begin(), ts.end(), t) - ts.begin());
}

void report(const char* shape, const char* eps, const char* query, double kelva_s, double base_s) {
  std::printf("%-8s %-8s %-16s %10.3f %10.3f %8.2f\n", shape, eps, query, kelva_s * 1e6,
              base_s * 1e6, base_s / kelva_s);
  std::fflush(stdout);
}

// Row `k` of a walk that spreads calls over the file, below `limit`.
size_t spread_row(size_t* k, size_t limit) { return ((*k)++ * 7919 + 1000003) % limit; }

void run_series(const char* sname, const std::vector<double>& v, double eps_fraction) {
  std::vector<int64_t> ts(kRows);
  for (size_t i = 0; i < kRows; ++i) ts[i] = kStart + static_cast<int64_t>(i) * kStep;
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  const std::string path =
      "/tmp/kelva_row_read_" + std::to_string(static_cast<long>(getpid())) + ".kelva";
  kelva_opts_t opts;
  std::memset(&opts, 0, sizeof opts);
  opts.epsilon = eps_fraction * (*hi - *lo);
  const char* names[] = {"v"};
  const kelva_coltype_t types[] = {KELVA_COL_FLOAT64};
  kelva_writer_t* w = kelva_writer_open(path.c_str(), names, types, 1, &opts);
  if (w == nullptr) return;
  for (size_t i = 0; i < kRows; ++i) kelva_writer_add_row(w, ts[i], &v[i], 1);
  kelva_writer_close(w);
  kelva_reader_t* reader = kelva_reader_open(path.c_str());
  if (reader == nullptr) return;
  kelva_reader_info_t info;
  char label[24];
  std::snprintf(label, sizeof label, "%s/c%u", eps_fraction > 0 ? "1e-3" : "0",
                kelva_reader_info(reader, &info) == KELVA_OK ? info.col_codec[0] : 255u);
  double sink = 0;
  size_t k = 0;
  double value = 0, bound = 0;
  report(sname, label, "value_at", seconds_per_call([&] {
           const size_t row = spread_row(&k, kRows);
           kelva_query_value_at(reader, nullptr, 0, ts[row], &value, &bound, nullptr);
           sink += value;
         }),
         seconds_per_call([&] {
           const size_t row = spread_row(&k, kRows);
           sink += v[searchsorted(ts, ts[row])];
         }));
  std::vector<double> cells(1000);
  std::vector<int64_t> cell_ts(1000);
  for (uint32_t rows : {1000u, 100u}) {
    char query[24];
    std::snprintf(query, sizeof query, "scan %u rows", rows);
    report(sname, label, query, seconds_per_call([&] {
             const size_t row = spread_row(&k, kRows - rows);
             uint32_t got = 0;
             kelva_query_scan(reader, nullptr, 0, ts[row], 0, cells.data(), cell_ts.data(), rows,
                              &got, nullptr);
             sink += cells[got / 2];
           }),
           seconds_per_call([&] {
             const size_t row = spread_row(&k, kRows - rows);
             const size_t at = searchsorted(ts, ts[row]);
             std::memcpy(cells.data(), v.data() + at, rows * sizeof(double));
             std::memcpy(cell_ts.data(), ts.data() + at, rows * sizeof(int64_t));
             benchmark::ClobberMemory();
             sink += cells[rows / 2];
           }));
  }
  benchmark::DoNotOptimize(sink);
  kelva_reader_close(reader);
  std::remove(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int only = argc > 1 ? std::atoi(argv[1]) : -1;
  std::printf("%-8s %-8s %-16s %10s %10s %8s\n", "shape", "eps/codec", "query", "kelva_us",
              "base_us", "x");
  for (int s = 0; s < kelva_bench::kNumShapes; ++s) {
    if (only >= 0 && s != only) continue;
    const std::vector<double> v =
        kelva_bench::make_shape(static_cast<kelva_bench::Shape>(s), kRows);
    for (double eps : {0.0, 1e-3}) run_series(kelva_bench::kShapeNames[s], v, eps);
  }
  if (only < 0 || only == kelva_bench::kNumShapes) {
    std::vector<double> wave(kRows);
    for (size_t i = 0; i < kRows; ++i) {
      const double x = static_cast<double>(i);
      wave[i] = 3.0 * std::sin(x / 500.0) + 0.25 * std::sin(x / 30.0);
    }
    run_series("wave", wave, 0.0);
  }
  return 0;
}
