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
    if (std::fabs(values[k] - kelva::cheb3_value(*coeffs, x)) > eps) return false;
  }
  return true;
}

}  // namespace

extern "C" {

double cheb3_grid_x(uint64_t k, uint64_t length) {
  if (length < 2) return 0.0;
  return static_cast<double>(k) * grid_step(length) - 1.0;
}

double cheb3_eval(const cheb3_coeffs* coeffs, double x) { return kelva::cheb3_value(*coeffs, x); }

void cheb3_eval_range(const cheb3_coeffs* coeffs, uint16_t length, double* out) {
  if (length == 0) return;
  if (length == 1) {
    out[0] = cheb3_eval(coeffs, 0.0);
    return;
  }
  const double h = grid_step(length);
  for (uint16_t k = 0; k < length; ++k) {
    out[k] = kelva::cheb3_value(*coeffs, static_cast<double>(k) * h - 1.0);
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
  // Normal equations of the least-squares problem, augmented with the right-hand side,
  // summed in row order. Products with T0 = 1 are the other factor exactly, so those sums
  // skip the multiplication without changing a bit.
  double s01 = 0, s02 = 0, s03 = 0, s11 = 0, s12 = 0, s13 = 0, s22 = 0, s23 = 0, s33 = 0;
  double count = 0, b0 = 0, b1 = 0, b2 = 0, b3 = 0;
  const double h = grid_step(n);
  for (uint64_t k = 0; k < n; ++k) {
    const double x = static_cast<double>(k) * h - 1.0;
    const double t2 = (x * x + x * x) - 1.0;
    const double t3 = (4.0 * x * x - 3.0) * x;
    const double v = values[k];
    count += 1.0;
    s01 += x;
    s02 += t2;
    s03 += t3;
    s11 += x * x;
    s12 += x * t2;
    s13 += x * t3;
    s22 += t2 * t2;
    s23 += t2 * t3;
    s33 += t3 * t3;
    b0 += v;
    b1 += v * x;
    b2 += v * t2;
    b3 += v * t3;
  }
  double a[4][5] = {{count, s01, s02, s03, b0},
                    {s01, s11, s12, s13, b1},
                    {s02, s12, s22, s23, b2},
                    {s03, s13, s23, s33, b3}};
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
