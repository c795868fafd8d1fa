// Decoding speed of the grid codec and of timestamps in runs, as a fraction of memcpy of
// the decoded bytes measured in the same run (ratio_to_memcpy), for full blocks of 4096
// rows of smooth, noisy and decimal values (step grid at 1e-3 of the range, decimal grid,
// bit grid), each with bit-packed and with entropy-coded frames (the second argument, 1 and
// 2), and regular timestamps; beside them the raw codec, which is a copy.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_baseline.h"
#include "core/codecs/grid.h"
#include "core/codecs/raw_stats.h"
#include "core/codecs/ts_runs.h"

namespace {

constexpr size_t kRows = 4096;

enum Series { kSmoothStep, kDecimalGrid, kNoisyBits };
const char* const kSeriesNames[] = {"smooth, step grid", "two decimals, decimal grid",
                                    "noisy, bit grid"};

std::vector<double> values_of(Series s) {
  std::vector<double> v(kRows);
  uint64_t state = 99;
  for (size_t i = 0; i < kRows; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const double r = static_cast<double>(state >> 11) * 0x1.0p-53;
    const double x = static_cast<double>(i);
    switch (s) {
      case kSmoothStep:
        v[i] = 20.0 + 5.0 * std::sin(x * 0.01);
        break;
      case kDecimalGrid:
        v[i] = std::round((100.0 + std::sin(x * 0.01) * 10.0 + r) * 100.0) / 100.0;
        break;
      case kNoisyBits:
        v[i] = 20.0 + 5.0 * std::sin(x * 0.01) + r;
        break;
    }
  }
  return v;
}

double memcpy_rate() {
  static const double rate = kelva_bench::memcpy_bytes_per_second(kRows * sizeof(double));
  return rate;
}

void BM_GridDecode(benchmark::State& state) {
  const Series s = static_cast<Series>(state.range(0));
  const grid_frames frames = static_cast<grid_frames>(state.range(1));
  const std::vector<double> v = values_of(s);
  std::vector<uint8_t> payload(grid_capacity(kRows));
  const bool exact = s != kSmoothStep;
  const size_t len =
      grid_encode_as(v.data(), kRows, 0.01, exact, frames, payload.data(), payload.size());
  if (len == 0) {
    state.SkipWithError("not encoded");
    return;
  }
  std::vector<double> out(kRows);
  for (auto _ : state) {
    grid_decode(payload.data(), len, out.data(), kRows);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  kelva_bench::report_vs_memcpy(state, kRows * sizeof(double), memcpy_rate());
  state.counters["bytes_per_value"] = static_cast<double>(len) / kRows;
  state.SetLabel(std::string(kSeriesNames[s]) +
                 (frames == GRID_FRAMES_CODED ? ", entropy-coded" : ", bit-packed"));
}
BENCHMARK(BM_GridDecode)->ArgsProduct({{0, 1, 2}, {GRID_FRAMES_PACKED, GRID_FRAMES_CODED}});

void BM_RawDecode(benchmark::State& state) {
  const std::vector<double> v = values_of(kNoisyBits);
  std::vector<uint8_t> payload(48 + 8 * kRows);
  const size_t len = raw_stats_encode(v.data(), kRows, payload.data(), payload.size());
  std::vector<double> out(kRows);
  for (auto _ : state) {
    raw_stats_decode(payload.data(), len, out.data(), kRows);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  kelva_bench::report_vs_memcpy(state, kRows * sizeof(double), memcpy_rate());
}
BENCHMARK(BM_RawDecode);

void BM_TimestampRunsDecode(benchmark::State& state) {
  std::vector<int64_t> ts(kRows);
  for (size_t i = 0; i < kRows; ++i) ts[i] = 1'700'000'000'000'000'000 + 1'000'000 * int64_t(i);
  std::vector<uint8_t> stream(ts_runs_size(ts.data(), kRows));
  size_t len = 0;
  ts_runs_encode(ts.data(), kRows, stream.data(), stream.size(), &len);
  std::vector<int64_t> out(kRows);
  for (auto _ : state) {
    ts_runs_decode(stream.data(), len, kRows, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  kelva_bench::report_vs_memcpy(state, kRows * sizeof(int64_t), memcpy_rate());
  state.counters["stream_bytes"] = static_cast<double>(len);
}
BENCHMARK(BM_TimestampRunsDecode);

}  // namespace

BENCHMARK_MAIN();
