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

// Four lanes of sums and extremes; a NaN extreme is replaced by the first number after it.
struct SummaryLanes {
  double sum[4] = {0.0, 0.0, 0.0, 0.0};
  double lo[4];
  double hi[4];
  explicit SummaryLanes(double first) {
    for (int k = 0; k < 4; ++k) lo[k] = hi[k] = first;
  }
  void take(int k, double v) {
    sum[k] += v;
    lo[k] = v < lo[k] || lo[k] != lo[k] ? v : lo[k];
    hi[k] = v > hi[k] || hi[k] != hi[k] ? v : hi[k];
  }
  void finish(uint64_t count, row_summary* out) const {
    out->count = count;
    out->sum = (sum[0] + sum[1]) + (sum[2] + sum[3]);
    double a = lo[0];
    double b = hi[0];
    for (int k = 1; k < 4; ++k) {
      a = lo[k] < a || a != a ? lo[k] : a;
      b = hi[k] > b || b != b ? hi[k] : b;
    }
    out->min = a;
    out->max = b;
  }
};

// Reduces n values read by value(i).
template <typename Value>
void summarise(uint32_t n, Value value, row_summary* out) {
  SummaryLanes acc(value(0));
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int k = 0; k < 4; ++k) acc.take(k, value(i + k));
  }
  for (; i < n; ++i) acc.take(0, value(i));
  acc.finish(n, out);
}

}  // namespace kelva

#endif  // KELVA_CORE_CODECS_SUMMARY_H
