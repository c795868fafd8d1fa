// Cubic Chebyshev models: evaluation, least-squares fit and the longest-run search.
//
// A fit solves the 4 x 4 normal equations A c = b. A depends only on the length: on the
// symmetric grid its odd entries vanish and the even ones follow in closed form from the
// power sums of the grid. b comes from four running sums of the values taken from the
// run's first value, so the search fits a longer prefix by adding only the new values.
#include "core/codecs/chebyshev.h"

#include <cmath>

namespace {

// Pivots smaller than this mean the grid cannot tell the basis functions apart.
constexpr double kMinPivot = 1e-15;
// Values checked between two tests of the running verdict; short enough to stop early,
// long enough for the loop to run without branches.
constexpr uint64_t kCheckChunk = 64;

double grid_step(uint64_t length) { return 2.0 / static_cast<double>(length - 1); }

void set_mean(const double* values, uint64_t n, cheb3_coeffs* out) {
  double sum = 0.0;
  for (uint64_t k = 0; k < n; ++k) sum += values[k];
  *out = cheb3_coeffs{sum / static_cast<double>(n), 0.0, 0.0, 0.0};
}

inline void add_point(double u, double kd, double* lane) {
  const double k2 = kd * kd;  // k^2 and k^3 are exact for k < 2^17
  lane[0] += u;
  lane[1] += u * kd;
  lane[2] += u * k2;
  lane[3] += u * (k2 * kd);
}

// Adds the values run[m->rows ... rows) to the sums. Each lane takes its values in index
// order, so the sums do not depend on how a run was cut into pieces.
void extend_moments(const double* run, uint64_t rows, kelva::Cheb3Moments* m) {
  const double anchor = run[0];
  double even[4], odd[4];
  for (int p = 0; p < 4; ++p) {
    even[p] = m->lane[0][p];
    odd[p] = m->lane[1][p];
  }
  uint64_t k = m->rows;
  double kd = static_cast<double>(k);  // counts exactly: k < 2^53
  if (k < rows && (k & 1) != 0) {
    add_point(run[k] - anchor, kd, odd);
    ++k;
    kd += 1.0;
  }
  for (; k + 1 < rows; k += 2, kd += 2.0) {
    add_point(run[k] - anchor, kd, even);
    add_point(run[k + 1] - anchor, kd + 1.0, odd);
  }
  if (k < rows) add_point(run[k] - anchor, kd, even);
  m->rows = rows;
  for (int p = 0; p < 4; ++p) {
    m->lane[0][p] = even[p];
    m->lane[1][p] = odd[p];
  }
}

// Solves the normal equations of a run of n >= 4 values whose sums are m; anchor is the
// run's first value, which the sums leave out.
void solve(const kelva::Cheb3Moments& m, double anchor, const double* values, cheb3_coeffs* out) {
  const uint64_t n = m.rows;
  const double len = static_cast<double>(n);
  const double q = len - 1.0;
  // Sums of x^2, x^4 and x^6 over the grid x_k = (2k - q) / q, from the sums of the
  // powers of the odd or even integers -q, 2 - q, ..., q.
  const double q2 = q * q;
  const double base = len * (len + 1.0) / q;
  const double e2 = base / 3.0;
  const double e4 = base * (3.0 * len * len - 7.0) / (15.0 * q2);
  const double e6 = base * ((3.0 * len * len - 18.0) * len * len + 31.0) / (21.0 * q2 * q2);
  const double a02 = 2.0 * e2 - len;
  const double a13 = 4.0 * e4 - 3.0 * e2;
  const double a22 = (4.0 * e4 - 4.0 * e2) + len;
  const double a33 = (16.0 * e6 - 24.0 * e4) + 9.0 * e2;
  // b_j = sum u_k T_j(x_k) with x_k = h k - 1, expanded in powers of k.
  const double s0 = m.lane[0][0] + m.lane[1][0];
  const double s1 = m.lane[0][1] + m.lane[1][1];
  const double s2 = m.lane[0][2] + m.lane[1][2];
  const double s3 = m.lane[0][3] + m.lane[1][3];
  const double h = grid_step(n);
  const double p1 = h * s1;
  const double p2 = (h * h) * s2;
  const double p3 = (h * h * h) * s3;
  const double b0 = s0;
  const double b1 = p1 - s0;
  const double b2 = (2.0 * p2 - 4.0 * p1) + s0;
  const double b3 = ((4.0 * p3 - 12.0 * p2) + 9.0 * p1) - s0;

  double a[4][5] = {{len, 0.0, a02, 0.0, b0},
                    {0.0, e2, 0.0, a13, b1},
                    {a02, 0.0, a22, 0.0, b2},
                    {0.0, a13, 0.0, a33, b3}};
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
  *out = cheb3_coeffs{a[0][4] / a[0][0] + anchor, a[1][4] / a[1][1], a[2][4] / a[2][2],
                      a[3][4] / a[3][3]};
}

// 1 for a residual that fails the check, else 0. A NaN residual fails only if kNanFails.
template <bool kNanFails>
inline double miss(double residual, double eps) {
  if (kNanFails) return residual <= eps ? 0.0 : 1.0;
  return residual > eps ? 1.0 : 0.0;
}

// Adds the upper half of 2 * kWidth values onto the lower, down to one sum in m[0]; fixed
// widths keep each step a plain vector loop.
template <uint32_t kWidth>
inline void fold_halves(double* m) {
  for (uint32_t j = 0; j < kWidth; ++j) m[j] += m[j + kWidth];
  if constexpr (kWidth > 1) fold_halves<kWidth / 2>(m);
}

// Whether values k0 ... k1-1 (at most kCheckChunk) all lie within eps of the model. A
// whole chunk runs without branches, so the compiler can take several points at once;
// x = (k0 + j)*h - 1 is the grid's k*h - 1 exactly, k being an integer below 2^53.
template <bool kNanFails>
bool chunk_within(const double* run, uint64_t k0, uint64_t k1, double h, const cheb3_coeffs& c,
                  double eps) {
  const double* v = run + k0;
  const double base = static_cast<double>(k0);
  if (k1 - k0 < kCheckChunk) {
    for (uint64_t j = 0; j < k1 - k0; ++j) {
      const double x = (base + static_cast<double>(j)) * h - 1.0;
      if (miss<kNanFails>(std::fabs(v[j] - kelva::cheb3_value(c, x)), eps) != 0.0) return false;
    }
    return true;
  }
  double misses[kCheckChunk];
  for (uint32_t j = 0; j < kCheckChunk; ++j) {
    const double x = (base + static_cast<double>(static_cast<int32_t>(j))) * h - 1.0;
    misses[j] = miss<kNanFails>(std::fabs(v[j] - kelva::cheb3_value(c, x)), eps);
  }
  fold_halves<kCheckChunk / 2>(misses);
  return misses[0] == 0.0;
}

template <bool kNanFails>
bool run_within(const double* run, uint64_t length, const cheb3_coeffs& coeffs, double eps) {
  if (length < 2) {
    if (length == 0) return true;
    return miss<kNanFails>(std::fabs(run[0] - kelva::cheb3_value(coeffs, 0.0)), eps) == 0.0;
  }
  const double h = grid_step(length);
  uint64_t end = length;
  while (end > 0) {
    const uint64_t begin = end > kCheckChunk ? end - kCheckChunk : 0;
    if (!chunk_within<kNanFails>(run, begin, end, h, coeffs, eps)) return false;
    end = begin;
  }
  return true;
}

}  // namespace

namespace kelva {

void Cheb3PrefixFit::fit(uint64_t length, cheb3_coeffs* out) {
  if (length < 4) {
    last_ = Cheb3Moments{};
    if (length == 0) {
      *out = cheb3_coeffs{0.0, 0.0, 0.0, 0.0};
    } else if (length == 1) {
      *out = cheb3_coeffs{run_[0], 0.0, 0.0, 0.0};
    } else {
      // On two or three points T2 repeats T0 or T3 repeats T1: the system is singular.
      set_mean(run_, length, out);
    }
    return;
  }
  last_ = length >= kept_.rows ? kept_ : Cheb3Moments{};
  extend_moments(run_, length, &last_);
  solve(last_, run_[0], run_, out);
}

void cheb3_eval_grid(const cheb3_coeffs& coeffs, uint64_t length, uint64_t first, uint64_t count,
                     double* out) {
  if (length < 2) {
    for (uint64_t j = 0; j < count; ++j) out[j] = cheb3_value(coeffs, 0.0);
    return;
  }
  const double h = grid_step(length);
  uint64_t j = 0;
  for (; j + kCheckChunk <= count; j += kCheckChunk) {
    const double base = static_cast<double>(first + j);
    double* dst = out + j;
    for (uint32_t i = 0; i < kCheckChunk; ++i) {
      const double x = (base + static_cast<double>(static_cast<int32_t>(i))) * h - 1.0;
      dst[i] = cheb3_value(coeffs, x);
    }
  }
  for (; j < count; ++j) out[j] = cheb3_value(coeffs, static_cast<double>(first + j) * h - 1.0);
}

bool cheb3_run_within(const double* run, uint64_t length, const cheb3_coeffs& coeffs, double eps,
                      bool nan_fails) {
  return nan_fails ? run_within<true>(run, length, coeffs, eps)
                   : run_within<false>(run, length, coeffs, eps);
}

}  // namespace kelva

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
  kelva::cheb3_eval_grid(*coeffs, length, 0, length, out);
}

void cheb3_compute_coeffs(const double* values, uint64_t n, cheb3_coeffs* out) {
  kelva::Cheb3PrefixFit(values).fit(n, out);
}

kelva_status_t cheb3_fit(const double* values, uint64_t n, cheb3_coeffs* out, double eps) {
  if (values == nullptr || out == nullptr || n == 0) return KELVA_ERR_PARAM;
  cheb3_compute_coeffs(values, n, out);
  if (n == 1) return KELVA_OK;
  return kelva::cheb3_run_within(values, n, *out, eps, false) ? KELVA_OK : KELVA_ERR_CODEC;
}

uint64_t cheb3_find_max_length(const double* values, uint64_t start, uint64_t min_length,
                               uint64_t max_length, cheb3_coeffs* out, double eps) {
  if (values == nullptr) return 0;
  const double* run = values + start;
  kelva::Cheb3PrefixFit fitter(run);
  cheb3_coeffs best{};
  const uint64_t length = kelva::cheb3_search_length(min_length, max_length, [&](uint64_t len) {
    cheb3_coeffs trial;
    fitter.fit(len, &trial);
    if (!kelva::cheb3_run_within(run, len, trial, eps, false)) return false;
    fitter.keep();
    best = trial;
    return true;
  });
  if (length != 0 && out != nullptr) *out = best;
  return length;
}

}  // extern "C"
