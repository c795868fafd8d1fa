// Cubic models in the Chebyshev basis over a uniform grid on [-1, 1].
//
// A segment of L values maps value k (k = 0 ... L-1) to x_k = k*h - 1 with h = 2/(L-1)
// (x = 0 when L = 1). The fit, the check, the segment codec and the query engine all use
// this one grid, so residuals computed while encoding match evaluation at query time.
// The model is f(x) = c0 + c1*T1(x) + c2*T2(x) + c3*T3(x). Nothing here keeps state or
// allocates.
#ifndef KELVA_CORE_CODECS_CHEBYSHEV_H
#define KELVA_CORE_CODECS_CHEBYSHEV_H

#include <cstddef>
#include <cstdint>

#include "kelva.h"

extern "C" {

// Coefficients of T0(x) = 1, T1(x) = x, T2(x) = 2x^2 - 1 and T3(x) = 4x^3 - 3x.
struct cheb3_coeffs {
  double c0;
  double c1;
  double c2;
  double c3;
};

// x of value k on the grid of a segment of `length` values (0 when length < 2).
double cheb3_grid_x(uint64_t k, uint64_t length);

// f(x) by the Clenshaw recurrence.
double cheb3_eval(const cheb3_coeffs* coeffs, double x);

// Writes f(x_k) for k = 0 ... length-1 into out; nothing for length 0, f(0) for length 1.
void cheb3_eval_range(const cheb3_coeffs* coeffs, uint16_t length, double* out);

// Least-squares coefficients of the n values on the grid of n points. Systems that are
// singular (two or three values, degenerate data) fall back to the mean in c0.
void cheb3_compute_coeffs(const double* values, uint64_t n, cheb3_coeffs* out);

// Fits the n values and checks every residual against eps (a NaN residual passes).
// KELVA_OK within eps, KELVA_ERR_CODEC otherwise (coefficients written either way),
// KELVA_ERR_PARAM for null values, a null record or n = 0.
kelva_status_t cheb3_fit(const double* values, uint64_t n, cheb3_coeffs* out, double eps);

// The longest run starting at values[start], of at least max(4, min_length) and at most
// max_length values, that one cubic fits within eps, found by doubling and then bisection.
// The caller guarantees max_length values exist from start. Returns 0 when none fits or
// the arguments rule a segment out (the record is then untouched); otherwise writes the
// coefficients of the returned length to out when out is not null.
uint64_t cheb3_find_max_length(const double* values, uint64_t start, uint64_t min_length,
                               uint64_t max_length, cheb3_coeffs* out, double eps);

}  // extern "C"

namespace kelva {

// cheb3_eval, for loops that evaluate many points: the Clenshaw recurrence with y = 2x.
inline double cheb3_value(const cheb3_coeffs& c, double x) {
  const double y = 2.0 * x;
  const double b2 = y * c.c3 + c.c2;
  const double b1 = y * b2 - c.c3 + c.c1;
  return x * b1 - b2 + c.c0;
}

// Running sums of one run: s_p = sum of (v_k - v_0) * k^p over k < rows, p = 0 ... 3, kept
// apart for even and odd k (lane k % 2) so that two additions run at once. Measuring from
// the first value keeps a large common offset out of the sums.
struct Cheb3Moments {
  uint64_t rows = 0;
  double lane[2][4] = {};
};

// Least-squares fits of the prefixes of one run that share their running sums: after
// keep() at length K, a fit of length L >= K sums only the values K ... L-1. The sums run
// in index order whatever the pieces, so every fit gives cheb3_compute_coeffs's
// coefficients bit for bit.
class Cheb3PrefixFit {
 public:
  explicit Cheb3PrefixFit(const double* run) : run_(run) {}

  // The coefficients of the fit of run[0 ... length).
  void fit(uint64_t length, cheb3_coeffs* out);
  // Makes the sums of the last fit the starting point of later ones.
  void keep() { kept_ = last_; }

 private:
  const double* run_;
  Cheb3Moments kept_;
  Cheb3Moments last_;
};

// Writes f(x_k) for k = first ... first + count - 1 of the grid of `length` points into
// out, several points at a time; the same values cheb3_eval gives at cheb3_grid_x.
void cheb3_eval_grid(const cheb3_coeffs& coeffs, uint64_t length, uint64_t first, uint64_t count,
                     double* out);

// True when every value of run[0 ... length) lies within eps of the model on the grid of
// `length` points. A NaN residual passes unless nan_fails. Looks at the end of the run
// first, where a length too long for one cubic usually shows.
bool cheb3_run_within(const double* run, uint64_t length, const cheb3_coeffs& coeffs, double eps,
                      bool nan_fails);

// The length search behind cheb3_find_max_length, over any predicate fits(L): doubling
// from max(4, min_length) until a length fails or max_length fits, then bisection between
// the longest length that fitted and the shortest that failed. Fitting need not be
// monotone in L: the result fits and is max_length or shorter than a length that failed.
// Returns 0 when no segment is possible or the first length does not fit.
template <typename Fits>
uint64_t cheb3_search_length(uint64_t min_length, uint64_t max_length, Fits&& fits) {
  if (max_length < min_length || max_length < 4) return 0;
  uint64_t good = min_length > 4 ? min_length : 4;
  if (!fits(good)) return 0;
  uint64_t bad = 0;
  while (good < max_length) {
    const uint64_t candidate = good > max_length / 2 ? max_length : 2 * good;
    if (!fits(candidate)) {
      bad = candidate;
      break;
    }
    good = candidate;
  }
  if (good == max_length) return good;
  while (good + 1 < bad) {
    const uint64_t mid = good + (bad - good) / 2;
    if (fits(mid)) {
      good = mid;
    } else {
      bad = mid;
    }
  }
  return good;
}

}  // namespace kelva

#endif  // KELVA_CORE_CODECS_CHEBYSHEV_H
