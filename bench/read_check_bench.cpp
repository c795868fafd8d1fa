// What trusting the bytes costs on the read path, each against a baseline run side by side:
//   - BM_WindowedQuery: a windowed mean on a reader whose blocks are all unchecked (each
//     block's CRC-32C is computed on this first touch), against the same query with the
//     checks already known (the path without checksums); and the warm reader, which checked
//     the blocks once already. Counters first_touch_ratio and warm_ratio are those times over
//     the unchecked one. On the mapped and the buffered path, windows of 1 % and 10 %.
//   - BM_DecimalDecode: decoding a 4096-value decimal payload by correctly rounded division
//     against the multiplication by the reciprocal it replaced. Counter ratio_to_multiply.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "adapters/c_api_reader.h"
#include "bench_baseline.h"
#include "core/bytes.h"
#include "core/codecs/decimal.h"
#include "core/codecs/raw_stats.h"
#include "kelva.h"

namespace {

constexpr size_t kRows = 64 * 4096;
constexpr int64_t kStart = 1700000000LL * 1000000000LL;
constexpr int64_t kStep = 1000000000LL;

using kelva_bench::seconds_per_call;

// A file of 64 blocks: a smooth column, two-decimal prices and raw noise.
const std::string& bench_file() {
  static std::string path;
  if (!path.empty()) return path;
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  path = std::string(dir) + "/kelva_read_check_bench_" + std::to_string(getpid()) + ".kelva";
  const char* names[] = {"smooth", "price", "noise"};
  const kelva_coltype_t types[] = {KELVA_COL_FLOAT64, KELVA_COL_FLOAT64, KELVA_COL_FLOAT64};
  kelva_opts_t opts{};
  opts.epsilon = 0.01;
  opts.col_skip = 1u << 2;
  kelva_writer_t* w = kelva_writer_open(path.c_str(), names, types, 3, &opts);
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; w != nullptr && i < kRows; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const double unit = static_cast<double>(x >> 11) * 0x1.0p-53;
    const double row[3] = {20 + 5 * std::sin(static_cast<double>(i) / 3000),
                           std::round(10000 + 2000 * unit) / 100, 1000 * (unit - 0.5)};
    kelva_writer_add_row(w, kStart + static_cast<int64_t>(i) * kStep, row, 3);
  }
  if (w != nullptr) kelva_writer_close(w);
  std::atexit([] { unlink(path.c_str()); });
  return path;
}

fmt_block_checks* checks_of(kelva_reader_t* reader) {
  return reader->mapped != 0 ? &reader->mmap.checks : &reader->file.checks;
}

// state.range(0): 1 for the mapped path, 0 for the buffered one; range(1): window in percent.
void BM_WindowedQuery(benchmark::State& state) {
  const bool mapped = state.range(0) != 0;
  const double pct = static_cast<double>(state.range(1));
  kelva_reader_t* reader = mapped ? kelva_reader_open(bench_file().c_str())
                                  : kelva_reader_open_buffered(bench_file().c_str());
  if (reader == nullptr || (reader->mapped != 0) != mapped) {
    state.SkipWithError("the data file could not be written or opened");
    return;
  }
  // A window that starts and ends between blocks, as most do.
  const size_t first = kRows / 3 + 1000;
  const size_t rows = static_cast<size_t>(static_cast<double>(kRows) * pct / 100);
  const int64_t t0 = kStart + static_cast<int64_t>(first) * kStep;
  const int64_t t1 = t0 + static_cast<int64_t>(rows) * kStep;
  kelva_result_t r{};
  double sink = 0;
  const auto query = [&] {
    kelva_query_mean(reader, "price", t0, t1, &r);
    sink += r.value;
  };
  fmt_block_checks* const checks = checks_of(reader);
  const auto set_checks = [&](uint8_t state_of_every_block) {
    std::memset(checks->state, state_of_every_block, sizeof checks->state);
  };
  if (kelva_query_mean(reader, "price", t0, t1, &r) != KELVA_OK) {
    state.SkipWithError("query failed");
    kelva_reader_close(reader);
    return;
  }
  const double unchecked = seconds_per_call([&] {
    set_checks(1);  // every block known sound: no checksum is computed
    query();
  });
  const double warm = seconds_per_call(query);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    set_checks(0);  // nothing checked yet: this query checks every block it reads
    query();
  }
  const double first_touch =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  benchmark::DoNotOptimize(sink);
  state.counters["first_touch_us"] = first_touch * 1e6;
  state.counters["unchecked_us"] = unchecked * 1e6;
  state.counters["warm_us"] = warm * 1e6;
  state.counters["first_touch_ratio"] = first_touch / unchecked;
  state.counters["warm_ratio"] = warm / unchecked;
  state.SetLabel(std::string(mapped ? "mapped" : "buffered") + " mean " +
                 std::to_string(state.range(1)) + "%");
  kelva_reader_close(reader);
}
BENCHMARK(BM_WindowedQuery)
    ->Args({1, 1})
    ->Args({1, 10})
    ->Args({0, 1})
    ->Args({0, 10})
    ->Unit(benchmark::kMicrosecond);

// The decoding this codec did before: the scaled integer times the reciprocal of 10^p.
void decode_by_multiply(const uint8_t* payload, double* out, uint32_t n) {
  const uint8_t p = payload[RAW_STATS_HDR_SIZE];
  const double factor = 1.0 / decimal_divisor(p);
  int64_t s = kelva::load_i64_le(payload + RAW_STATS_HDR_SIZE + 2);
  out[0] = static_cast<double>(s) * factor;
  const uint8_t* src = payload + DECIMAL_HDR_SIZE;
  for (uint32_t i = 1; i < n; ++i) {
    s = kelva::wrap_add(s, kelva::zigzag_decode(kelva::load_u16_le(src + 2 * size_t{i - 1})));
    out[i] = static_cast<double>(s) * factor;
  }
}

void BM_DecimalDecode(benchmark::State& state) {
  constexpr uint32_t n = 4096;
  std::vector<double> values(n);
  for (uint32_t i = 0; i < n; ++i) values[i] = std::round(10000 + 3000 * std::sin(i * 0.37)) / 100;
  std::vector<uint8_t> payload(decimal_payload_size(n, 4));
  payload.resize(decimal_encode(values.data(), n, payload.data(), payload.size()));
  std::vector<double> out(n);
  if (payload.empty() || payload[RAW_STATS_HDR_SIZE + 1] != 2) {
    state.SkipWithError("the column did not encode with two-byte differences");
    return;
  }
  const double multiply = seconds_per_call([&] {
    decode_by_multiply(payload.data(), out.data(), n);
    benchmark::DoNotOptimize(out.data());
  });
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    decimal_decode(payload.data(), payload.size(), out.data(), n);
    benchmark::DoNotOptimize(out.data());
  }
  const double divide =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  state.counters["divide_ns_per_value"] = divide * 1e9 / n;
  state.counters["multiply_ns_per_value"] = multiply * 1e9 / n;
  state.counters["ratio_to_multiply"] = divide / multiply;
}
BENCHMARK(BM_DecimalDecode)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
