// Decoding speed of the grid codec and of timestamps in runs, as a fraction of memcpy of
// the decoded bytes measured in the same run (ratio_to_memcpy), for full blocks of 4096
// rows of smooth, noisy, decimal and random-walk values (step grid at 1e-3 of the range,
// decimal grid, bit grid, step grid), each with bit-packed, entropy-coded and banded frames
// (the second argument, 1, 2 and 3), and regular timestamps; beside them the raw codec, which is a
// copy. Two regimes: one block hot in cache, against memcpy of its 32 KB, and a whole column of 512
// blocks (2,097,152 rows) decoded into one 16 MB array, against memcpy of 16 MB, which is what a
// user reading a column pays. A block decoded again and again has its branches learned by
// the processor (entropy-coded frames branch on their bytes): the column, 512 blocks of new
// data, is the figure for data read once. Bit-packed frames decode through the vector kernel where
// the processor has one, and through the portable decoder (third argument 0) for comparison.
// BM_GridReadRows times reads of 64 rows and of one row through a row reader.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_baseline.h"
#include "core/codecs/grid.h"
#include "core/codecs/grid_packed.h"
#include "core/codecs/raw_stats.h"
#include "core/codecs/ts_runs.h"

namespace {

constexpr size_t kRows = 4096;
constexpr size_t kColumnBlocks = 512;
constexpr size_t kColumnRows = kRows * kColumnBlocks;

enum Series { kSmoothStep, kDecimalGrid, kNoisyBits, kWalkStep };
const char* const kSeriesNames[] = {"smooth, step grid", "two decimals, decimal grid",
                                    "noisy, bit grid", "random walk, step grid"};

std::vector<double> values_of(Series s, size_t rows = kRows) {
  std::vector<double> v(rows);
  uint64_t state = 99;
  double walk = 0.0;
  for (size_t i = 0; i < rows; ++i) {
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
      case kWalkStep:
        walk += r - 0.5;
        v[i] = walk;
        break;
    }
  }
  return v;
}

double memcpy_rate() {
  static const double rate = kelva_bench::memcpy_bytes_per_second(kRows * sizeof(double));
  return rate;
}

double column_memcpy_rate() {
  static const double rate = kelva_bench::memcpy_bytes_per_second(kColumnRows * sizeof(double));
  return rate;
}

std::string label_of(Series s, grid_frames frames, bool vector) {
  const char* const kind = frames == GRID_FRAMES_CODED    ? ", entropy-coded"
                           : frames == GRID_FRAMES_BANDED ? ", banded"
                                                          : ", bit-packed";
  return std::string(kSeriesNames[s]) + kind + (vector ? "" : ", portable");
}

// The payloads of blocks of kRows rows each, as the writer encodes them.
struct Blocks {
  std::vector<std::vector<uint8_t>> payloads;
  size_t bytes = 0;
};

bool encode_blocks(Series s, grid_frames frames, size_t blocks, Blocks* out) {
  const std::vector<double> v = values_of(s, blocks * kRows);
  const bool exact = s == kDecimalGrid || s == kNoisyBits;
  for (size_t b = 0; b < blocks; ++b) {
    std::vector<uint8_t> payload(grid_capacity(kRows));
    const size_t len = grid_encode_as(v.data() + b * kRows, kRows, 0.01, exact, frames,
                                      payload.data(), payload.size());
    if (len == 0) return false;
    payload.resize(len);
    out->bytes += len;
    out->payloads.push_back(std::move(payload));
  }
  return true;
}

// Decodes `blocks` blocks of a series into one array each iteration: one block hot in cache,
// or a whole column.
void run_grid_decode(benchmark::State& state, size_t blocks, double memcpy_rate) {
  const Series s = static_cast<Series>(state.range(0));
  const grid_frames frames = static_cast<grid_frames>(state.range(1));
  const bool vector = state.range(2) != 0;
  Blocks encoded;
  if (!encode_blocks(s, frames, blocks, &encoded)) {
    state.SkipWithError("not encoded");
    return;
  }
  grid_packed_use_vector(vector);
  std::vector<double> out(blocks * kRows);
  for (auto _ : state) {
    for (size_t b = 0; b < blocks; ++b) {
      grid_decode(encoded.payloads[b].data(), encoded.payloads[b].size(), out.data() + b * kRows,
                  kRows);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  grid_packed_use_vector(true);
  kelva_bench::report_vs_memcpy(state, blocks * kRows * sizeof(double), memcpy_rate);
  state.counters["ns_per_row"] =
      benchmark::Counter(static_cast<double>(blocks * kRows * state.iterations()) * 1e-9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bytes_per_value"] = static_cast<double>(encoded.bytes) / (blocks * kRows);
  state.SetLabel(label_of(s, frames, vector));
}

void BM_GridDecode(benchmark::State& state) { run_grid_decode(state, 1, memcpy_rate()); }
void BM_GridDecodeColumn(benchmark::State& state) {
  run_grid_decode(state, kColumnBlocks, column_memcpy_rate());
}
// Bit-packed and banded frames through the vector kernel and the portable decoder,
// entropy-coded ones.
void grid_cases(benchmark::internal::Benchmark* b) {
  for (int64_t s = 0; s < 4; ++s) {
    b->Args({s, GRID_FRAMES_PACKED, 1});
    b->Args({s, GRID_FRAMES_PACKED, 0});
    b->Args({s, GRID_FRAMES_CODED, 1});
    b->Args({s, GRID_FRAMES_BANDED, 1});
    b->Args({s, GRID_FRAMES_BANDED, 0});
  }
}
BENCHMARK(BM_GridDecode)->Apply(grid_cases);
BENCHMARK(BM_GridDecodeColumn)->Apply(grid_cases)->Unit(benchmark::kMillisecond);

// Reads of 64 rows (a bucket edge's piece) and of one row (value_at) from a block through a
// row reader that keeps its code table and seek points (recorded by a first read of the
// block), at starts spread over the block: 64-row reads start on a multiple of 64 or 13
// rows past one (the third argument, 0 and 1). Reported per read (ns_per_read).
void BM_GridReadRows(benchmark::State& state) {
  const Series s = static_cast<Series>(state.range(0));
  const grid_frames frames = static_cast<grid_frames>(state.range(1));
  const uint32_t count = state.range(2) == 2 ? 1 : 64;
  const uint32_t past = state.range(2) == 1 ? 13 : 0;
  Blocks encoded;
  if (!encode_blocks(s, frames, 1, &encoded)) {
    state.SkipWithError("not encoded");
    return;
  }
  const std::vector<uint8_t>& payload = encoded.payloads[0];
  grid_row_reader reader;
  if (grid_row_reader_open(payload.data(), payload.size(), kRows, &reader) != KELVA_OK) {
    state.SkipWithError("not opened");
    return;
  }
  std::vector<uint32_t> table(grid_row_reader_table_size(&reader) / sizeof(uint32_t) + 1);
  std::vector<uint64_t> seeks(grid_row_reader_seek_size(&reader) / sizeof(uint64_t) + 1);
  if (table.size() > 1) grid_row_reader_keep_table(&reader, table.data());
  if (seeks.size() > 1) grid_row_reader_keep_seeks(&reader, seeks.data());
  std::vector<double> out(kRows);
  grid_read_rows(&reader, 0, kRows, out.data());
  uint32_t at = 0;
  for (auto _ : state) {
    at = (at + 1609) % (kRows / 64);  // a 64-row piece after another, over the block
    const uint32_t first = count == 1 ? (at * 64 + at * 7) % kRows : at * 64 + past;
    const uint32_t n = first + count <= kRows ? count : kRows - first;
    grid_read_rows(&reader, first, n, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_read"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1e-9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(label_of(s, frames, true) + (count == 1 ? ", one row" : ", 64 rows"));
}
void read_cases(benchmark::internal::Benchmark* b) {
  for (int64_t s = 0; s < 4; ++s) {
    for (int64_t frames : {GRID_FRAMES_PACKED, GRID_FRAMES_CODED, GRID_FRAMES_BANDED}) {
      for (int64_t kind = 0; kind < 3; ++kind) b->Args({s, frames, kind});
    }
  }
}
BENCHMARK(BM_GridReadRows)->Apply(read_cases);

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
