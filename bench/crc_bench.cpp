// CRC-32C throughput beside memcpy of the same bytes, for every path the library has.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <vector>

#include "bench_baseline.h"
#include "core/codecs/crc32.h"

namespace {

// Measures checksum speed over pseudo-random buffers of 64 KiB and 1 MiB. Each benchmark builds
// its input and fetches the memcpy rate for that size before its timed loop, then report_vs_memcpy
// turns the two into a ratio. The rates sit in a static map, so the measurement of roughly 100 ms
// (five rounds of 20 ms) runs once per size and benchmarks of one size share a baseline.
double memcpy_rate(size_t size) {
  static std::map<size_t, double> cache;
  auto it = cache.find(size);
  if (it == cache.end()) it = cache.emplace(size, kelva_bench::memcpy_bytes_per_second(size)).first;
  return it->second;
}

std::vector<uint8_t> make_input(size_t size) {
  std::vector<uint8_t> bytes(size);
  // The xorshift state must not start at zero: shifts and xors would keep it there and fill the
  // buffer with zeros.
  uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return bytes;
}

template <uint32_t (*Update)(uint32_t, const void*, size_t)>
void BM_Crc32c(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> input = make_input(size);
  const double baseline = memcpy_rate(size);
  for (auto _ : state) {
    // CRC-32C starts from all ones and inverts the final state; DoNotOptimize keeps the otherwise
    // unused checksum alive.
    benchmark::DoNotOptimize(~Update(0xFFFFFFFFu, input.data(), size));
  }
  kelva_bench::report_vs_memcpy(state, size, baseline);
}

void BM_Memcpy(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> input = make_input(size);
  std::vector<uint8_t> output(size);
  const double baseline = memcpy_rate(size);
  for (auto _ : state) {
    std::memcpy(output.data(), input.data(), size);
    benchmark::ClobberMemory();
  }
  kelva_bench::report_vs_memcpy(state, size, baseline);
}

// What the writer and reader call: the fastest path the processor offers.
BENCHMARK(BM_Crc32c<kelva_crc32c_update>)->Name("crc32c")->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Crc32c<kelva_crc32c_update_slice8>)
    ->Name("crc32c_slice8")
    ->Arg(64 << 10)
    ->Arg(1 << 20);
BENCHMARK(BM_Crc32c<kelva_crc32c_update_bytewise>)
    ->Name("crc32c_bytewise")
    ->Arg(64 << 10)
    ->Arg(1 << 20);
BENCHMARK(BM_Memcpy)->Name("memcpy")->Arg(64 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
