// The series shapes that the query benchmarks write: smooth, noisy, stepped, decimal and
// random walk, the same values for the same shape in every benchmark.
#ifndef KELVA_BENCH_SHAPES_H
#define KELVA_BENCH_SHAPES_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace kelva_bench {

enum Shape { kSmooth, kNoisy, kStepped, kDecimal, kWalk, kNumShapes };
inline const char* const kShapeNames[] = {"smooth", "noisy", "stepped", "decimal", "walk"};

// n values of a shape, from a seed of its own.
inline std::vector<double> make_shape(Shape shape, size_t n) {
  std::mt19937_64 rng(41 + shape);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<double> v(n);
  int64_t cents = 10000;
  double walk = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i);
    switch (shape) {
      case kSmooth:
        v[i] = 20 + 5 * std::sin(t / 5000) + std::sin(t / 300);
        break;
      case kNoisy:
        v[i] = 20 + 5 * std::sin(t / 5000) + 0.5 * gauss(rng);
        break;
      case kStepped:
        v[i] = static_cast<double>((i / 900 + i / 3700) % 6);
        break;
      case kDecimal:
        if (i % 3 == 0) cents += static_cast<int64_t>(std::lround(gauss(rng) * 4));
        v[i] = static_cast<double>(cents) / 100.0;
        break;
      default:
        walk += gauss(rng);
        v[i] = walk;
        break;
    }
  }
  return v;
}

}  // namespace kelva_bench

#endif  // KELVA_BENCH_SHAPES_H
