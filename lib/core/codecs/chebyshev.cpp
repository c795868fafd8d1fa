// Cubic Chebyshev models: evaluation, least-squares fit and the longest-run search.
#include "core/codecs/chebyshev.h"

#include <cmath>

namespace {

// Pivots smaller than this mean the grid cannot tell the basis functions apart.
constexpr double kMinPivot = 1e-15;

double grid_step(uint64_t length) { return 2.0 / static_cast<double>(length - 1); }

void set_mean(const double* values, uint64_t n, cheb3_coeffs* out) {
  double sum = 0.0;
  for (uint64_t k = 0; k < n; ++k) sum += values[k];
  *out = cheb3_coeffs{sum / static_cast<double>(n), 0.0, 0.0, 0.0};
}

// True when every value lies within eps of the model; a NaN residual passes.
bool within(const double* values, uint64_t n, const cheb3_coeffs* coeffs, double eps) {
  if (n == 1) return true;
  const double h = grid_step(n);
  for (uint64_t k = 0; k < n; ++k) {
    const double x = static_cast<double>(k) * h - 1.0;
    if (std::fabs(values[k] - cheb3_eval(coeffs, x)) > eps) return false;
  }
  return true;
}

}  // namespace

extern "C" {

double cheb3_grid_x(uint64_t k, uint64_t length) {
  if (length < 2) return 0.0;
  return static_cast<double>(k) * grid_step(length) - 1.0;
}

double cheb3_eval(const cheb3_coeffs* coeffs, double x) {
  const double y = 2.0 * x;
  const double b2 = y * coeffs->c3 + coeffs->c2;
  const double b1 = y * b2 - coeffs->c3 + coeffs->c1;
  return x * b1 - b2 + coeffs->c0;
}

void cheb3_eval_range(const cheb3_coeffs* coeffs, uint16_t length, double* out) {
  if (length == 0) return;
  if (length == 1) {
    out[0] = cheb3_eval(coeffs, 0.0);
    return;
  }
  const double h = grid_step(length);
  for (uint16_t k = 0; k < length; ++k) {
    out[k] = cheb3_eval(coeffs, static_cast<double>(k) * h - 1.0);
  }
}

void cheb3_compute_coeffs(const double* values, uint64_t n, cheb3_coeffs* out) {
  if (n == 0) {
    *out = cheb3_coeffs{0.0, 0.0, 0.0, 0.0};
    return;
  }
  if (n == 1) {
    *out = cheb3_coeffs{values[0], 0.0, 0.0, 0.0};
    return;
  }
  // Normal equations of the least-squares problem, augmented with the right-hand side.
  double a[4][5] = {};
  const double h = grid_step(n);
  for (uint64_t k = 0; k < n; ++k) {
    const double x = static_cast<double>(k) * h - 1.0;
    const double t[4] = {1.0, x, (x * x + x * x) - 1.0, (4.0 * x * x - 3.0) * x};
    for (int j = 0; j < 4; ++j) {
      for (int m = j; m < 4; ++m) a[j][m] += t[j] * t[m];
      a[j][4] += values[k] * t[j];
    }
  }
  for (int j = 1; j < 4; ++j) {
    for (int m = 0; m < j; ++m) a[j][m] = a[m][j];
  }
  // Gauss-Jordan with partial pivoting; ties keep the upper row.
  for (int k = 0; k < 4; ++k) {
    int pivot = k;
    for (int r = k + 1; r < 4; ++r) {
      if (std::fabs(a[r][k]) > std::fabs(a[pivot][k])) pivot = r;
    }
    if (!(std::fabs(a[pivot][k]) >= kMinPivot)) {
      set_mean(values, n, out);
      return;
    }
    if (pivot != k) {
      for (int c = 0; c < 5; ++c) {
        const double tmp = a[k][c];
        a[k][c] = a[pivot][c];
        a[pivot][c] = tmp;
      }
    }
    for (int r = 0; r < 4; ++r) {
      if (r == k) continue;
      const double factor = -a[r][k] / a[k][k];
      for (int c = k; c < 5; ++c) a[r][c] += factor * a[k][c];
    }
  }
  *out = cheb3_coeffs{a[0][4] / a[0][0], a[1][4] / a[1][1], a[2][4] / a[2][2], a[3][4] / a[3][3]};
}

kelva_status_t cheb3_fit(const double* values, uint64_t n, cheb3_coeffs* out, double eps) {
  if (values == nullptr || out == nullptr || n == 0) return KELVA_ERR_PARAM;
  cheb3_compute_coeffs(values, n, out);
  return within(values, n, out, eps) ? KELVA_OK : KELVA_ERR_CODEC;
}

uint64_t cheb3_find_max_length(const double* values, uint64_t start, uint64_t min_length,
                               uint64_t max_length, cheb3_coeffs* out, double eps) {
  if (values == nullptr) return 0;
  const double* run = values + start;
  cheb3_coeffs best{};
  const uint64_t length = kelva::cheb3_search_length(min_length, max_length, [&](uint64_t len) {
    cheb3_coeffs trial;
    cheb3_compute_coeffs(run, len, &trial);
    if (!within(run, len, &trial, eps)) return false;
    best = trial;
    return true;
  });
  if (length != 0 && out != nullptr) *out = best;
  return length;
}

}  // extern "C"
