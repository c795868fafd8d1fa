// What rebuilding segment rows from model plus residual costs on the row-level read path,
// against the fitted values alone that the reads served before, side by side in one run:
//   - BM_SegmentRows: all 4096 rows of a linear and of a cubic segment entry read through
//     the codec row reader, with and without the residual stream. Counter
//     ratio_to_fitted is the restoring time over the fitted one.
//   - BM_SegmentPoint: single rows at random places (a point lookup: the residual stream is
//     walked up to the row). Counter ratio_to_fitted as above.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "bench_baseline.h"
#include "core/codecs/codec.h"
#include "core/codecs/pla.h"
#include "core/format/layout.h"
#include "kelva.h"

namespace {

constexpr uint32_t kRows = 4096;

using kelva_bench::seconds_per_call;

struct Entry {
  std::vector<uint8_t> segments;
  std::vector<uint8_t> residuals;
  uint32_t codec = KELVA_CODEC_PLA_LINEAR;
};

// A smooth column with a little noise, fitted within 0.01; cubic when cubic_limit > 0.
Entry make_entry(uint32_t cubic_limit) {
  std::vector<double> v(kRows);
  std::mt19937_64 rng(7);
  std::normal_distribution<double> noise(0.0, 0.002);
  for (uint32_t i = 0; i < kRows; ++i) v[i] = 20 + 5 * std::sin(i / 400.0) + noise(rng);
  Entry e;
  e.segments.resize(kRows * PLA_CUBIC_RECORD_SIZE);
  e.residuals.resize(10 * kRows + 16);
  size_t count = 0;
  size_t res_len = 0;
  uint8_t cubic = 0;
  if (pla_encode(v.data(), kRows, cubic_limit, e.segments.data(), e.segments.size(), &count, 0.01,
                 &cubic, e.residuals.data(), e.residuals.size(), &res_len) != KELVA_OK) {
    return Entry{};
  }
  e.codec = cubic ? KELVA_CODEC_PLA_CHEB3 : KELVA_CODEC_PLA_LINEAR;
  e.segments.resize(count * (cubic ? PLA_CUBIC_RECORD_SIZE : PLA_LINEAR_RECORD_SIZE));
  e.residuals.resize(res_len);
  return e;
}

bool open_reader(const Entry& e, bool restore, codec_row_reader* r) {
  if (codec_row_reader_open(e.codec, e.segments.data(), e.segments.size(), kRows, r) != KELVA_OK) {
    return false;
  }
  return !restore || pla_row_reader_restore(&r->segments, e.residuals.data(), e.residuals.size(),
                                            kRows) == KELVA_OK;
}

void BM_SegmentRows(benchmark::State& state) {
  const Entry e = make_entry(state.range(0) ? 256 : 0);
  std::vector<double> out(kRows);
  auto read = [&](bool restore) {
    codec_row_reader r;
    if (!open_reader(e, restore, &r)) return;
    codec_read_rows(&r, 0, kRows - 1, out.data());
    benchmark::DoNotOptimize(out.data());
  };
  for (auto _ : state) read(true);
  const double fitted = seconds_per_call([&] { read(false); });
  const double restored = seconds_per_call([&] { read(true); });
  state.counters["ratio_to_fitted"] = restored / fitted;
  state.SetLabel(e.codec == KELVA_CODEC_PLA_CHEB3 ? "cubic" : "linear");
}
BENCHMARK(BM_SegmentRows)->Arg(0)->Arg(1);

void BM_SegmentPoint(benchmark::State& state) {
  const Entry e = make_entry(state.range(0) ? 256 : 0);
  std::vector<uint32_t> rows(64);
  std::mt19937 rng(3);
  for (uint32_t& r : rows) r = rng() % kRows;
  auto lookups = [&](bool restore) {
    double acc = 0;
    for (uint32_t row : rows) {
      codec_row_reader r;
      if (!open_reader(e, restore, &r)) return;
      acc += codec_row_value(&r, row);
    }
    benchmark::DoNotOptimize(acc);
  };
  for (auto _ : state) lookups(true);
  const double fitted = seconds_per_call([&] { lookups(false); });
  const double restored = seconds_per_call([&] { lookups(true); });
  state.counters["ratio_to_fitted"] = restored / fitted;
  state.SetLabel(e.codec == KELVA_CODEC_PLA_CHEB3 ? "cubic" : "linear");
}
BENCHMARK(BM_SegmentPoint)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
