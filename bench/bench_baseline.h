// The memcpy baseline that benchmarks report their throughput against, measured in the
// same process so that both figures see the same machine state, and the timing loop that
// benchmarks measuring a call against a baseline side by side share.
#ifndef KELVA_BENCH_BASELINE_H
#define KELVA_BENCH_BASELINE_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kelva_bench {

// Bytes per second of memcpy over `size` bytes, best of a few rounds of about 20 ms each.
// The two buffers start on their own pages with the destination half a page further on: a
// destination just above its source modulo the page size (as two allocations of the same
// size side by side are) makes the string-copy instructions behind memcpy an order of
// magnitude slower than copies see in practice, which would flatter every ratio against it.
inline double memcpy_bytes_per_second(size_t size) {
  constexpr size_t kPage = 4096;
  std::vector<uint8_t> src_store(size + kPage, 0x5A), dst_store(size + 2 * kPage);
  const auto page_start = [](uint8_t* p) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    return p + ((kPage - at % kPage) % kPage);
  };
  uint8_t* const src = page_start(src_store.data());
  uint8_t* const dst = page_start(dst_store.data()) + kPage / 2;
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    size_t copied = 0;
    const auto start = std::chrono::steady_clock::now();
    auto now = start;
    while (now - start < std::chrono::milliseconds(20)) {
      for (int i = 0; i < 16; ++i) {
        std::memcpy(dst, src, size);
        benchmark::ClobberMemory();
        copied += size;
      }
      now = std::chrono::steady_clock::now();
    }
    const double seconds = std::chrono::duration<double>(now - start).count();
    const double rate = static_cast<double>(copied) / seconds;
    if (rate > best) best = rate;
  }
  return best;
}

// Sets bytes_per_second and ratio_to_memcpy: the time memcpy would take for the bytes
// processed, as a rate over the measured time, is the throughput as a fraction of memcpy's.
inline void report_vs_memcpy(benchmark::State& state, size_t bytes_per_iteration,
                             double memcpy_rate) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_iteration));
  state.counters["memcpy_GBps"] = memcpy_rate / 1e9;
  state.counters["ratio_to_memcpy"] = benchmark::Counter(
      static_cast<double>(state.iterations() * bytes_per_iteration) / memcpy_rate,
      benchmark::Counter::kIsRate);
}

// Best time per call over three rounds, each repeating the call for about round_seconds.
template <typename F>
double seconds_per_call(F&& call, double round_seconds = 0.05) {
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    int reps = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    do {
      call();
      ++reps;
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < round_seconds);
    if (elapsed / reps < best) best = elapsed / reps;
  }
  return best;
}

}  // namespace kelva_bench

#endif  // KELVA_BENCH_BASELINE_H
