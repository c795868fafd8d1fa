// The cost of a row that a full file refuses (512 blocks of 4096 rows are stored), beside the
// cost of a row that a writer accepts, measured in the same process: ratio_to_accepted_row is
// the refused row's time over the accepted row's (encoding of its block included). A refusal
// does no encoding, so the ratio stays small and does not grow with the rows refused.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../tests/test_series.h"
#include "kelva.h"

namespace {

constexpr size_t kFileRows = size_t{512} * 4096;

kelva_writer_t* open_writer(const std::string& path) {
  const char* names[] = {"v"};
  const kelva_coltype_t types[] = {KELVA_COL_FLOAT64};
  return kelva_writer_open(path.c_str(), names, types, 1, nullptr);
}

// Nanoseconds per accepted row over `rows` rows of a slowly varying series.
double accepted_row_ns(const std::string& path, size_t rows) {
  kelva_writer_t* w = open_writer(path);
  if (w == nullptr) return 0;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < rows; ++i) {
    const double v = 20.0 + static_cast<double>(i % 1000) * 0.01;
    benchmark::DoNotOptimize(kelva_writer_add_row(w, static_cast<int64_t>(i), &v, 1));
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  kelva_writer_close(w);
  return ns / static_cast<double>(rows);
}

void BM_RowRefusedByAFullFile(benchmark::State& state) {
  kelva_test::ScratchDir dir;
  if (!dir.make("kelva_full_bench_")) {
    state.SkipWithError("no scratch directory");
    return;
  }
  const std::string path = dir.file("full.kelva");
  kelva_writer_t* w = open_writer(path);
  std::vector<int64_t> ts(65536);
  std::vector<double> values(65536, 1.0);
  for (size_t done = 0; w != nullptr && done < kFileRows; done += ts.size()) {
    for (size_t i = 0; i < ts.size(); ++i) ts[i] = static_cast<int64_t>(done + i);
    kelva_writer_add_rows(w, ts.data(), values.data(), ts.size(), 1, nullptr);
  }
  const double accepted = accepted_row_ns(dir.file("accepted.kelva"), 20 * 4096);
  const double v = 2.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kelva_writer_add_row(w, static_cast<int64_t>(kFileRows), &v, 1));
  }
  state.counters["accepted_row_ns"] = accepted;
  state.counters["refused_row_ns"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1e-9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["ratio_to_accepted_row"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1e-9 * accepted,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  kelva_writer_close(w);
  dir.remove_all();
}

BENCHMARK(BM_RowRefusedByAFullFile)->Unit(benchmark::kNanosecond)->MinTime(0.2);

}  // namespace

BENCHMARK_MAIN();
