// Lossless doubles: the grid codec's exact modes (decimal and bit grids, bit-packed or
// entropy-coded frames, whichever is smaller) beside an XOR scheme with leading- and
// trailing-zero packing (each value XORed with the one before; a zero XOR in one bit, else
// the meaningful bits inside the previous window of leading and trailing zeros, or a new
// window of 5 + 6 bits and its bits), written here from its description. Both are timed
// decoding the same 4096-row blocks, as a fraction of memcpy of the decoded bytes measured
// in the same run (ratio_to_memcpy); bytes_per_value is each one's size.
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_baseline.h"
#include "core/bytes.h"
#include "core/codecs/grid.h"

namespace {

constexpr size_t kRows = 4096;

enum Series { kSmooth, kNoisy, kWalk, kPrices, kIntegers, kNumSeries };
const char* const kSeriesNames[] = {"smooth", "noisy", "random walk", "prices 2dp", "integers"};

std::vector<double> values_of(Series s) {
  std::vector<double> v(kRows);
  uint64_t state = 1234;
  double walk = 100.0;
  for (size_t i = 0; i < kRows; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const double r = static_cast<double>(state >> 11) * 0x1.0p-53;
    const double x = static_cast<double>(i);
    const double smooth = 20.0 + 5.0 * std::sin(x * 0.002) + 1.5 * std::cos(x * 0.0071);
    walk += (r - 0.5) * 0.3;
    switch (s) {
      case kSmooth:
        v[i] = smooth;
        break;
      case kNoisy:
        v[i] = smooth + (r - 0.5) * 2.0;
        break;
      case kWalk:
        v[i] = walk;
        break;
      case kPrices:
        v[i] = std::round(walk * 100.0) / 100.0;
        break;
      default:
        v[i] = std::round(500.0 + 200.0 * std::sin(x * 0.001) + (r - 0.5) * 60.0);
        break;
    }
  }
  return v;
}

// Bits written least significant first.
struct BitWriter {
  std::vector<uint8_t> bytes;
  uint64_t acc = 0;
  unsigned held = 0;
  void put(uint64_t v, unsigned n) {  // n <= 64
    if (n > 32) {
      put(v & 0xFFFFFFFFu, 32);
      put(v >> 32, n - 32);
      return;
    }
    acc |= (n == 0 ? 0 : v & (~uint64_t{0} >> (64 - n))) << held;
    held += n;
    while (held >= 8) {
      bytes.push_back(static_cast<uint8_t>(acc));
      acc >>= 8;
      held -= 8;
    }
  }
  void finish() {
    if (held > 0) bytes.push_back(static_cast<uint8_t>(acc));
    bytes.resize(bytes.size() + 8, 0);  // room for word loads
  }
};

struct BitReader {
  const uint8_t* data;
  size_t bit = 0;
  uint64_t get(unsigned n) {  // n <= 57
    if (n == 0) return 0;
    const uint64_t word = kelva::load_u64_le(data + (bit >> 3)) >> (bit & 7);
    bit += n;
    return word & (~uint64_t{0} >> (64 - n));
  }
  uint64_t get_wide(unsigned n) {  // n <= 64
    if (n <= 32) return get(n);
    const uint64_t low = get(32);
    return low | get(n - 32) << 32;
  }
};

std::vector<uint8_t> xor_encode(const std::vector<double>& v) {
  BitWriter w;
  uint64_t prev = kelva::f64_bits(v[0]);
  w.put(prev, 64);
  unsigned lead = 65, trail = 0;  // no window yet
  for (size_t i = 1; i < v.size(); ++i) {
    const uint64_t cur = kelva::f64_bits(v[i]);
    const uint64_t x = cur ^ prev;
    prev = cur;
    if (x == 0) {
      w.put(0, 1);
      continue;
    }
    unsigned l = static_cast<unsigned>(std::countl_zero(x));
    const unsigned t = static_cast<unsigned>(std::countr_zero(x));
    if (l > 31) l = 31;
    if (lead <= 64 && l >= lead && t >= trail) {
      w.put(1, 2);  // '1' then '0': the previous window
      w.put(x >> trail, 64 - lead - trail);
      continue;
    }
    const unsigned len = 64 - l - t;  // 1 to 64, stored as len - 1
    w.put(3, 2);
    w.put(l, 5);
    w.put(len - 1, 6);
    w.put(x >> t, len);
    lead = l;
    trail = t;
  }
  w.finish();
  return w.bytes;
}

void xor_decode(const uint8_t* data, size_t n, double* out) {
  BitReader r{data};
  uint64_t prev = r.get_wide(64);
  out[0] = kelva::f64_from_bits(prev);
  unsigned lead = 0, trail = 0;
  for (size_t i = 1; i < n; ++i) {
    if (r.get(1) != 0) {
      if (r.get(1) != 0) {
        lead = static_cast<unsigned>(r.get(5));
        const unsigned len = static_cast<unsigned>(r.get(6)) + 1;
        trail = 64 - lead - len;
      }
      prev ^= r.get_wide(64 - lead - trail) << trail;
    }
    out[i] = kelva::f64_from_bits(prev);
  }
}

double memcpy_rate() {
  static const double rate = kelva_bench::memcpy_bytes_per_second(kRows * sizeof(double));
  return rate;
}

void BM_GridExactDecode(benchmark::State& state) {
  const Series s = static_cast<Series>(state.range(0));
  const std::vector<double> v = values_of(s);
  std::vector<uint8_t> payload(grid_capacity(kRows));
  const size_t len = grid_encode(v.data(), kRows, 0.0, true, payload.data(), payload.size());
  if (len == 0) {
    state.SkipWithError("not encoded");
    return;
  }
  std::vector<double> out(kRows);
  grid_decode(payload.data(), len, out.data(), kRows);
  if (std::memcmp(out.data(), v.data(), kRows * sizeof(double)) != 0) {
    state.SkipWithError("not lossless");
    return;
  }
  for (auto _ : state) {
    grid_decode(payload.data(), len, out.data(), kRows);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  kelva_bench::report_vs_memcpy(state, kRows * sizeof(double), memcpy_rate());
  state.counters["bytes_per_value"] = static_cast<double>(len) / kRows;
  state.counters["coded"] = grid_is_coded(payload.data(), len) ? 1 : 0;
  state.SetLabel(kSeriesNames[s]);
}
BENCHMARK(BM_GridExactDecode)->DenseRange(0, kNumSeries - 1);

void BM_XorDecode(benchmark::State& state) {
  const Series s = static_cast<Series>(state.range(0));
  const std::vector<double> v = values_of(s);
  const std::vector<uint8_t> packed = xor_encode(v);
  std::vector<double> out(kRows);
  xor_decode(packed.data(), kRows, out.data());
  if (std::memcmp(out.data(), v.data(), kRows * sizeof(double)) != 0) {
    state.SkipWithError("not lossless");
    return;
  }
  for (auto _ : state) {
    xor_decode(packed.data(), kRows, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  kelva_bench::report_vs_memcpy(state, kRows * sizeof(double), memcpy_rate());
  state.counters["bytes_per_value"] = static_cast<double>(packed.size() - 8) / kRows;
  state.SetLabel(kSeriesNames[s]);
}
BENCHMARK(BM_XorDecode)->DenseRange(0, kNumSeries - 1);

}  // namespace

BENCHMARK_MAIN();
