// Scalar kernels. Each runs in one pass over its arguments and allocates nothing; the
// order of floating-point operations is fixed so that results are reproducible.
#include "platform/simd_scalar.h"

#include <limits>

extern "C" {

void kelva_byte_shuffle(const uint8_t* src, uint8_t* dst, uint64_t n, uint64_t width) {
  if (n == 0 || width == 0 || src == nullptr || dst == nullptr) return;
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* element = src + i * width;
    for (uint64_t k = 0; k < width; ++k) dst[k * n + i] = element[k];
  }
}

void kelva_byte_unshuffle(const uint8_t* src, uint8_t* dst, uint64_t n, uint64_t width) {
  if (n == 0 || width == 0 || src == nullptr || dst == nullptr) return;
  for (uint64_t i = 0; i < n; ++i) {
    uint8_t* element = dst + i * width;
    for (uint64_t k = 0; k < width; ++k) element[k] = src[k * n + i];
  }
}

void kelva_cheb_eval_batch(const double* coeffs, uint64_t n, double* out) {
  if (n == 0 || coeffs == nullptr || out == nullptr) return;
  const double c0 = coeffs[0], c1 = coeffs[1], c2 = coeffs[2], c3 = coeffs[3];
  if (n == 1) {
    out[0] = c0;
    return;
  }
  const double span = static_cast<double>(n - 1);
  for (uint64_t i = 0; i < n; ++i) {
    const double twice_i = static_cast<double>(i) + static_cast<double>(i);
    const double t = twice_i / span - 1.0;
    // Clenshaw's recurrence for the three Chebyshev terms.
    const double b = 2.0 * t * c3 + c2;
    out[i] = (2.0 * t * b + c1 - c3) * t + c0 - b;
  }
}

void kelva_stats_reduce(const double* values, uint64_t n, double* sum, double* min, double* max,
                        double* sum_sq, uint64_t* nonzero) {
  double total = 0.0, squares = 0.0, lo = 0.0, hi = 0.0;
  uint64_t count_nonzero = 0;
  if (n > 0 && values != nullptr) {
    // The extremes skip NaN wherever it stands; they stay NaN only when every value is.
    lo = std::numeric_limits<double>::quiet_NaN();
    hi = lo;
    for (uint64_t i = 0; i < n; ++i) {
      const double x = values[i];
      total += x;
      squares += x * x;
      // The first of equal extremes stays; a held NaN gives way to any number.
      if (!(lo <= x) && x == x) lo = x;
      if (!(hi >= x) && x == x) hi = x;
      if (x != 0.0) ++count_nonzero;
    }
  }
  if (sum != nullptr) *sum = total;
  if (min != nullptr) *min = lo;
  if (max != nullptr) *max = hi;
  if (sum_sq != nullptr) *sum_sq = squares;
  if (nonzero != nullptr) *nonzero = count_nonzero;
}

}  // extern "C"
