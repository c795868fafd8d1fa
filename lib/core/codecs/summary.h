// The sum and extremes of a run of rows, as the codecs that can reduce their rows in place
// (raw values, quantised codes, decimal scaled integers) hand them out.
#ifndef KELVA_CORE_CODECS_SUMMARY_H
#define KELVA_CORE_CODECS_SUMMARY_H

#include <cstdint>

struct row_summary {
  uint64_t count;
  double sum;
  double min;  // NaN rows are skipped, as a running extreme skips them
  double max;
};

namespace kelva {

// Smaller (larger) of an extreme and a value, a NaN extreme giving way to any value.
inline double lower(double held, double v) { return v < held || held != held ? v : held; }
inline double higher(double held, double v) { return v > held || held != held ? v : held; }

// Sum and extremes of n values read by load(i), in four lanes kept in registers.
template <typename Load>
void summarise_with_nan(uint32_t n, Load load, row_summary* out);

// The same without NaN: plain comparisons the compiler turns into min/max instructions,
// with a count of NaN beside them; a NaN found sends the rows to the careful loop.
template <typename Load>
void summarise(uint32_t n, Load load, row_summary* out) {
  const double first = load(0);
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  double lo0 = first, lo1 = first, lo2 = first, lo3 = first;
  double hi0 = first, hi1 = first, hi2 = first, hi3 = first;
  uint64_t nan = 0;
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const double a = load(i);
    const double b = load(i + 1);
    const double c = load(i + 2);
    const double d = load(i + 3);
    s0 += a;
    s1 += b;
    s2 += c;
    s3 += d;
    lo0 = a < lo0 ? a : lo0;
    lo1 = b < lo1 ? b : lo1;
    lo2 = c < lo2 ? c : lo2;
    lo3 = d < lo3 ? d : lo3;
    hi0 = a > hi0 ? a : hi0;
    hi1 = b > hi1 ? b : hi1;
    hi2 = c > hi2 ? c : hi2;
    hi3 = d > hi3 ? d : hi3;
    nan += (a != a) + (b != b) + (c != c) + (d != d);
  }
  for (; i < n; ++i) {
    const double v = load(i);
    s0 += v;
    lo0 = v < lo0 ? v : lo0;
    hi0 = v > hi0 ? v : hi0;
    nan += v != v;
  }
  if (nan > 0 || first != first) {
    summarise_with_nan(n, load, out);
    return;
  }
  out->count = n;
  out->sum = (s0 + s1) + (s2 + s3);
  out->min = lower(lower(lo0, lo1), lower(lo2, lo3));
  out->max = higher(higher(hi0, hi1), higher(hi2, hi3));
}

template <typename Load>
void summarise_with_nan(uint32_t n, Load load, row_summary* out) {
  const double first = load(0);
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  double lo0 = first, lo1 = first, lo2 = first, lo3 = first;
  double hi0 = first, hi1 = first, hi2 = first, hi3 = first;
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const double a = load(i);
    const double b = load(i + 1);
    const double c = load(i + 2);
    const double d = load(i + 3);
    s0 += a;
    s1 += b;
    s2 += c;
    s3 += d;
    lo0 = lower(lo0, a);
    lo1 = lower(lo1, b);
    lo2 = lower(lo2, c);
    lo3 = lower(lo3, d);
    hi0 = higher(hi0, a);
    hi1 = higher(hi1, b);
    hi2 = higher(hi2, c);
    hi3 = higher(hi3, d);
  }
  for (; i < n; ++i) {
    const double v = load(i);
    s0 += v;
    lo0 = lower(lo0, v);
    hi0 = higher(hi0, v);
  }
  out->count = n;
  out->sum = (s0 + s1) + (s2 + s3);
  out->min = lower(lower(lo0, lo1), lower(lo2, lo3));
  out->max = higher(higher(hi0, hi1), higher(hi2, hi3));
}

}  // namespace kelva

#endif  // KELVA_CORE_CODECS_SUMMARY_H
