// Row summaries; see row_summary.h.
#include "core/query/row_summary.h"

#include "core/common.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

extern "C" {

// Keeps four running sums, minima and maxima side by side and folds them at the end; n must be at
// least 1 because v[0] seeds the extremes before the loop.
void summarise_values(const double* v, uint32_t n, row_summary* out) {
#if defined(__SSE2__)
  const double first = v[0];
  __m128d s01 = _mm_setzero_pd();
  __m128d s23 = _mm_setzero_pd();
  __m128d lo01 = _mm_set1_pd(first);
  __m128d lo23 = lo01;
  __m128d hi01 = lo01;
  __m128d hi23 = lo01;
  __m128d nan = _mm_cmpunord_pd(lo01, lo01);
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128d x01 = _mm_loadu_pd(v + i);
    const __m128d x23 = _mm_loadu_pd(v + i + 2);
    s01 = _mm_add_pd(s01, x01);
    s23 = _mm_add_pd(s23, x23);
    // The operand order matters: on a NaN or two equal zeros the instruction returns its second
    // operand, so the held extreme stays.
    lo01 = _mm_min_pd(x01, lo01);
    lo23 = _mm_min_pd(x23, lo23);
    hi01 = _mm_max_pd(x01, hi01);
    hi23 = _mm_max_pd(x23, hi23);
    // A NaN in x leaves no trace in the extremes, so it has to be remembered here.
    nan = _mm_or_pd(nan, _mm_or_pd(_mm_cmpunord_pd(x01, x01), _mm_cmpunord_pd(x23, x23)));
  }
  double s[4];
  double lo[4];
  double hi[4];
  _mm_storeu_pd(s, s01);
  _mm_storeu_pd(s + 2, s23);
  _mm_storeu_pd(lo, lo01);
  _mm_storeu_pd(lo + 2, lo23);
  _mm_storeu_pd(hi, hi01);
  _mm_storeu_pd(hi + 2, hi23);
  bool any_nan = _mm_movemask_pd(nan) != 0;
  // The last n % 4 values all go to lane 0: with n = 6, rows 4 and 5 join row 0.
  for (; i < n; ++i) {
    const double x = v[i];
    s[0] += x;
    lo[0] = x < lo[0] ? x : lo[0];
    hi[0] = x > hi[0] ? x : hi[0];
    any_nan |= x != x;
  }
  // The lane results are dropped and the values are read again from the start.
  if (any_nan) {
    kelva::summarise_with_nan(
        n, [&](uint32_t k) { return v[k]; }, out);
    return;
  }
  out->count = n;
  // The grouping fixes the rounding, so another order could change the sum's last bits.
  out->sum = (s[0] + s[1]) + (s[2] + s[3]);
  // Without NaN, kelva::lower and kelva::higher are the plain comparisons, which become
  // min and max instructions rather than branches on where the extremes lie.
  const auto low = [](double held, double x) { return x < held ? x : held; };
  const auto high = [](double held, double x) { return x > held ? x : held; };
  out->min = low(low(lo[0], lo[1]), low(lo[2], lo[3]));
  out->max = high(high(hi[0], hi[1]), high(hi[2], hi[3]));
#else
  kelva::summarise(
      n, [&](uint32_t k) { return v[k]; }, out);
#endif
}

kelva_status_t engine_row_cursor_summary(engine_row_cursor* cursor, uint32_t first, uint32_t last,
                                         double* scratch, row_summary* out) {
  if (cursor == nullptr || out == nullptr || first > last || last >= cursor->num_rows) {
    return KELVA_ERR_PARAM;
  }
  // Scratch is needed only once the codec declines, so it may be null for codecs that reduce in
  // place.
  if (codec_summarise_rows(cursor, first, last, out)) return KELVA_OK;
  if (scratch == nullptr) return KELVA_ERR_PARAM;
  KELVA_TRY(engine_row_cursor_read(cursor, first, last, scratch));
  summarise_values(scratch, last - first + 1, out);
  return KELVA_OK;
}

}  // extern "C"
