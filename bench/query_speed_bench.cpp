// Query latency on 2,097,152-row files (512 blocks) against the loops numpy runs for the same
// answers on the in-memory array, written in C and timed in the same process, one after the
// other, so that both see the same machine:
//   - whole file count, mean, min, max: a pass over the column (count: a pass over the
//     timestamps testing the window, as ((ts >= a) & (ts <= b)).sum() does);
//   - windows of 10 % and 50 % of the rows (ends between rows): two binary searches on the
//     timestamps (searchsorted) and a pass over the slice;
//   - variance over the file and those windows: two passes over the slice (the mean, then the
//     squared deviations), as numpy's var;
//   - conditional mean over the file (value > median): a pass testing and summing;
//   - 1000 buckets over the file: an M4 pass in C (first, argmin, argmax, last per equal-width
//     time bucket, its rows found by binary search on the timestamps, the extremes in four
//     lanes) for both the bucket query and the extreme-keeping downsampler. It stands in for
//     tsdownsample's M4, which bench/query_peers.py runs from Python beside the same queries;
//     beside it the same pass as a tuned peer writes it (branch-free extremes in eight lanes,
//     then the first row holding each), a second ratio;
//   - the first conditional mean, the first bucket query and the first whole-file variance on
//     a freshly opened reader, which build the column's summary index, beside the repeated
//     call (`x` is then repeated / first);
//   - value_at: searchsorted and one load; a 1000-row scan: searchsorted and copying the 1000
//     timestamps and values (memcpy).
// Reductions run in eight lanes, as numpy's unrolled loops do. Shapes: smooth, noisy,
// stepped, decimal, random walk, each at eps = 0 (the writer's own choice) and eps = 1e-3 of
// the series' range, sampled at 1 kHz. Each shape is also written with KELVA_WRITE_FAST_READS
// (grid blocks keep bit-packed frames): the buckets, value_at and scan lines marked [fast]
// are on that file, each followed by its figure on the default file against it (`x` is then
// default / fast), and `bytes/row` gives both files' sizes (default, then fast; `x` is
// fast / default). Each figure is the best of three rounds of at least 20 ms; `x` is
// baseline time / query time.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_baseline.h"
#include "bench_shapes.h"
#include "kelva.h"

namespace {

constexpr size_t kRows = 512 * 4096;
constexpr int64_t kStart = 1700000000LL * 1000000000LL;
constexpr int64_t kStep = 1000000LL;  // 1 kHz

using kelva_bench::kNumShapes;
using kelva_bench::kShapeNames;
using kelva_bench::Shape;

// Best time per call over rounds of about 20 ms: the calls timed here are many and small.
template <typename F>
double seconds_per_call(F&& call) {
  return kelva_bench::seconds_per_call(call, 0.02);
}

struct Data {
  std::vector<int64_t> ts;
  std::vector<double> v;
  kelva_reader_t* reader = nullptr;
  std::string path;
};

size_t searchsorted(const std::vector<int64_t>& ts, int64_t t) {
  return std::lower_bound(ts.begin(), ts.end(), t) - ts.begin();
}

// The reductions numpy runs, in eight lanes as its unrolled loops keep them.
double lanes_sum(const double* v, size_t n) {
  double acc[8] = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; ++k) acc[k] += v[i + k];
  }
  double s = 0;
  for (; i < n; ++i) s += v[i];
  for (double a : acc) s += a;
  return s;
}

// Two-pass population variance, as numpy's var: the mean, then the squared deviations.
double lanes_variance(const double* v, size_t n) {
  const double mean = lanes_sum(v, n) / static_cast<double>(n);
  double acc[8] = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; ++k) acc[k] += (v[i + k] - mean) * (v[i + k] - mean);
  }
  double s = 0;
  for (; i < n; ++i) s += (v[i] - mean) * (v[i] - mean);
  for (double a : acc) s += a;
  return s / static_cast<double>(n);
}

template <bool kMin>
double lanes_extreme(const double* v, size_t n) {
  double acc[8];
  for (double& a : acc) a = v[0];
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; ++k) {
      const double x = v[i + k];
      acc[k] = kMin ? (x < acc[k] ? x : acc[k]) : (x > acc[k] ? x : acc[k]);
    }
  }
  double m = acc[0];
  for (; i < n; ++i) m = kMin ? (v[i] < m ? v[i] : m) : (v[i] > m ? v[i] : m);
  for (double a : acc) m = kMin ? (a < m ? a : m) : (a > m ? a : m);
  return m;
}

uint64_t lanes_count(const int64_t* ts, size_t n, int64_t a, int64_t b) {
  uint64_t acc[8] = {};
  const size_t lanes_end = n / 8 * 8;
  size_t i = 0;
  for (; i < lanes_end; i += 8) {
    for (size_t k = 0; k < 8; ++k) acc[k] += (ts[i + k] >= a) & (ts[i + k] <= b);
  }
  uint64_t c = 0;
  for (size_t k = 0; k < 8; ++k) {
    if (i + k < n) c += (ts[i + k] >= a) & (ts[i + k] <= b);
  }
  for (uint64_t x : acc) c += x;
  return c;
}

void report(const char* shape, const char* eps, const char* query, double kelva_s, double base_s) {
  std::printf("%-8s %-6s %-22s %12.3f %12.3f %10.1f\n", shape, eps, query, kelva_s * 1e6,
              base_s * 1e6, base_s / kelva_s);
  std::fflush(stdout);
}

// The M4 loop: equal-width time bins, each bin's rows found by binary search on the
// timestamps, then first, argmin, argmax and last of its values, the extremes in 4 lanes.
void m4_loop(const Data& d, uint32_t buckets, std::vector<size_t>* rows) {
  const int64_t t0 = d.ts.front();
  const unsigned __int128 span = static_cast<unsigned __int128>(d.ts.back() - t0) + 1;
  rows->assign(4 * static_cast<size_t>(buckets), SIZE_MAX);
  size_t lo = 0;
  for (uint32_t b = 0; b < buckets; ++b) {
    const int64_t edge = t0 + static_cast<int64_t>(span * (b + 1) / buckets);
    const size_t hi = b + 1 == buckets ? kRows : searchsorted(d.ts, edge);
    if (hi > lo) {
      double vmin[4], vmax[4];
      size_t imin[4], imax[4];
      for (int k = 0; k < 4; ++k) vmin[k] = vmax[k] = d.v[lo], imin[k] = imax[k] = lo;
      size_t i = lo;
      for (; i + 4 <= hi; i += 4) {
        for (int k = 0; k < 4; ++k) {
          const double x = d.v[i + k];
          if (x < vmin[k]) vmin[k] = x, imin[k] = i + k;
          if (x > vmax[k]) vmax[k] = x, imax[k] = i + k;
        }
      }
      for (; i < hi; ++i) {
        if (d.v[i] < vmin[0]) vmin[0] = d.v[i], imin[0] = i;
        if (d.v[i] > vmax[0]) vmax[0] = d.v[i], imax[0] = i;
      }
      size_t* out = rows->data() + 4 * static_cast<size_t>(b);
      out[0] = lo;
      out[1] = imin[0];
      out[2] = imax[0];
      for (int k = 1; k < 4; ++k) {
        if (vmin[k] < d.v[out[1]] || (vmin[k] == d.v[out[1]] && imin[k] < out[1])) out[1] = imin[k];
        if (vmax[k] > d.v[out[2]] || (vmax[k] == d.v[out[2]] && imax[k] < out[2])) out[2] = imax[k];
      }
      out[3] = hi - 1;
    }
    lo = hi;
  }
}

// First rows of the smallest and the largest of v[lo, hi) (no NaN), as a tuned argmin-argmax
// kernel finds them in one pass: sixteen lanes of AVX2 (four registers, so that the
// comparisons do not wait on each other), each keeping its extreme and the row holding it
// first, the row among equal extremes being the lowest.
__attribute__((target("avx2"))) void argminmax_avx2(const double* v, size_t lo, size_t hi,
                                                    size_t* imin, size_t* imax) {
  constexpr int kRegs = 4;
  __m256d vmin[kRegs], vmax[kRegs], rmin[kRegs], rmax[kRegs], row[kRegs];
  for (int k = 0; k < kRegs; ++k) {
    vmin[k] = vmax[k] = _mm256_loadu_pd(v + lo + 4 * k);
    row[k] =
        _mm256_setr_pd(static_cast<double>(lo + 4 * k), static_cast<double>(lo + 4 * k + 1),
                       static_cast<double>(lo + 4 * k + 2), static_cast<double>(lo + 4 * k + 3));
    rmin[k] = rmax[k] = row[k];
  }
  const __m256d advance = _mm256_set1_pd(4.0 * kRegs);
  size_t i = lo + 4 * kRegs;
  for (; i + 4 * kRegs <= hi; i += 4 * kRegs) {
    for (int k = 0; k < kRegs; ++k) {
      row[k] = _mm256_add_pd(row[k], advance);
      const __m256d x = _mm256_loadu_pd(v + i + 4 * k);
      const __m256d lt = _mm256_cmp_pd(x, vmin[k], _CMP_LT_OQ);
      const __m256d gt = _mm256_cmp_pd(x, vmax[k], _CMP_GT_OQ);
      vmin[k] = _mm256_blendv_pd(vmin[k], x, lt);
      rmin[k] = _mm256_blendv_pd(rmin[k], row[k], lt);
      vmax[k] = _mm256_blendv_pd(vmax[k], x, gt);
      rmax[k] = _mm256_blendv_pd(rmax[k], row[k], gt);
    }
  }
  double lane_min[4 * kRegs], lane_max[4 * kRegs], lane_rmin[4 * kRegs], lane_rmax[4 * kRegs];
  for (int k = 0; k < kRegs; ++k) {
    _mm256_storeu_pd(lane_min + 4 * k, vmin[k]);
    _mm256_storeu_pd(lane_max + 4 * k, vmax[k]);
    _mm256_storeu_pd(lane_rmin + 4 * k, rmin[k]);
    _mm256_storeu_pd(lane_rmax + 4 * k, rmax[k]);
  }
  double best_min = lane_min[0], best_max = lane_max[0];
  size_t at_min = static_cast<size_t>(lane_rmin[0]), at_max = static_cast<size_t>(lane_rmax[0]);
  for (int k = 1; k < 4 * kRegs; ++k) {
    const size_t r_min = static_cast<size_t>(lane_rmin[k]);
    const size_t r_max = static_cast<size_t>(lane_rmax[k]);
    if (lane_min[k] < best_min || (lane_min[k] == best_min && r_min < at_min)) {
      best_min = lane_min[k], at_min = r_min;
    }
    if (lane_max[k] > best_max || (lane_max[k] == best_max && r_max < at_max)) {
      best_max = lane_max[k], at_max = r_max;
    }
  }
  for (; i < hi; ++i) {  // rows after every lane's: only a strictly better one wins
    if (v[i] < best_min) best_min = v[i], at_min = i;
    if (v[i] > best_max) best_max = v[i], at_max = i;
  }
  *imin = at_min;
  *imax = at_max;
}

// The M4 loop as a tuned peer writes it: each bin's rows by binary search, then argmin and
// argmax in one branch-free SIMD pass. Gives the rows m4_loop gives; without AVX2 it is
// m4_loop.
void m4_tuned_loop(const Data& d, uint32_t buckets, std::vector<size_t>* rows) {
  if (!__builtin_cpu_supports("avx2")) return m4_loop(d, buckets, rows);
  const int64_t t0 = d.ts.front();
  const unsigned __int128 span = static_cast<unsigned __int128>(d.ts.back() - t0) + 1;
  rows->assign(4 * static_cast<size_t>(buckets), SIZE_MAX);
  const double* v = d.v.data();
  size_t lo = 0;
  for (uint32_t b = 0; b < buckets; ++b) {
    const int64_t edge = t0 + static_cast<int64_t>(span * (b + 1) / buckets);
    const size_t hi = b + 1 == buckets ? kRows : searchsorted(d.ts, edge);
    if (hi > lo) {
      size_t* out = rows->data() + 4 * static_cast<size_t>(b);
      out[0] = lo;
      out[3] = hi - 1;
      if (hi - lo >= 16) {
        argminmax_avx2(v, lo, hi, &out[1], &out[2]);
      } else {
        out[1] = out[2] = lo;
        for (size_t i = lo + 1; i < hi; ++i) {
          if (v[i] < v[out[1]]) out[1] = i;
          if (v[i] > v[out[2]]) out[2] = i;
        }
      }
    }
    lo = hi;
  }
}

// Writes the rows to path with the writer flags; the file's size in bytes, 0 on failure.
long write_file(const Data& d, const std::string& path, double eps, uint32_t flags) {
  kelva_opts_ex_t ex;
  std::memset(&ex, 0, sizeof ex);
  ex.size = sizeof ex;
  ex.flags = flags;
  ex.opts.epsilon = eps;
  const char* names[] = {"v"};
  const kelva_coltype_t types[] = {KELVA_COL_FLOAT64};
  kelva_writer_t* w = kelva_writer_open_ex(path.c_str(), names, types, 1, &ex);
  if (w == nullptr) return 0;
  kelva_writer_add_rows(w, d.ts.data(), d.v.data(), kRows, 1, nullptr);
  if (kelva_writer_close(w) != KELVA_OK) return 0;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fclose(f);
  return size;
}

// Times of the queries that decode rows, which the frames' layout changes most.
struct RowReads {
  double buckets_s, value_at_s, scan_s;
};

RowReads time_row_reads(kelva_reader_t* reader, const Data& d, double* sink) {
  std::vector<kelva_bucket_t> buckets(1000);
  std::vector<double> cells(1000);
  std::vector<int64_t> cell_ts(1000);
  size_t k = 0;
  double value = 0, bound = 0;
  RowReads t;
  t.buckets_s = seconds_per_call([&] {
    kelva_query_buckets(reader, "v", 0, 0, 1000, buckets.data());
    *sink += buckets[3].mean;
  });
  t.value_at_s = seconds_per_call([&] {
    const size_t row = (k++ * 7919 + 1000003) % kRows;
    kelva_query_value_at(reader, nullptr, 0, d.ts[row], &value, &bound, nullptr);
    *sink += value;
  });
  t.scan_s = seconds_per_call([&] {
    const size_t row = (k++ * 7919 + 1000003) % (kRows - 1000);
    uint32_t rows = 0;
    kelva_query_scan(reader, nullptr, 0, d.ts[row], 0, cells.data(), cell_ts.data(), 1000, &rows,
                     nullptr);
    *sink += cells[rows / 2];
  });
  return t;
}

void run_shape(Shape shape, double eps_fraction, bool buckets_only) {
  Data d;
  d.v = kelva_bench::make_shape(shape, kRows);
  d.ts.resize(kRows);
  for (size_t i = 0; i < kRows; ++i) d.ts[i] = kStart + static_cast<int64_t>(i) * kStep;
  const double range =
      *std::max_element(d.v.begin(), d.v.end()) - *std::min_element(d.v.begin(), d.v.end());
  d.path = "/tmp/kelva_query_speed_" + std::to_string(static_cast<long>(getpid())) + ".kelva";
  const std::string fast_path = d.path + ".fast";
  const long size = write_file(d, d.path, eps_fraction * range, 0);
  const long fast_size = write_file(d, fast_path, eps_fraction * range, KELVA_WRITE_FAST_READS);
  if (size == 0 || fast_size == 0) return;
  d.reader = kelva_reader_open(d.path.c_str());
  if (d.reader == nullptr) return;
  kelva_file_info_t info;
  const char* codec = "?";
  char codec_buf[8];
  if (kelva_inspect(d.path.c_str(), &info) == KELVA_OK) {
    std::snprintf(codec_buf, sizeof codec_buf, "%u", info.col_codec[0]);
    codec = codec_buf;
  }
  const char* sname = kShapeNames[shape];
  char eps_name[16];
  std::snprintf(eps_name, sizeof eps_name, "%s/c%s", eps_fraction > 0 ? "1e-3" : "0", codec);
  kelva_result_t r{};
  double sink = 0;

  // First calls on fresh readers: the summary index is built by the first query that cuts a
  // block.
  auto first_call = [&](auto&& query) {
    kelva_reader_t* fresh = kelva_reader_open(d.path.c_str());
    if (fresh == nullptr) return 0.0;
    const auto start = std::chrono::steady_clock::now();
    query(fresh);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    kelva_reader_close(fresh);
    return s;
  };

  if (!buckets_only) {
    // Whole file.
    const int64_t a = d.ts.front(), b = d.ts.back();
    report(sname, eps_name, "whole count", seconds_per_call([&] {
             uint64_t n = 0;
             kelva_query_count(d.reader, 0, 0, &n);
             sink += static_cast<double>(n);
           }),
           seconds_per_call(
               [&] { sink += static_cast<double>(lanes_count(d.ts.data(), kRows, a, b)); }));
    report(sname, eps_name, "whole mean", seconds_per_call([&] {
             kelva_query_mean(d.reader, "v", 0, 0, &r);
             sink += r.value;
           }),
           seconds_per_call([&] { sink += lanes_sum(d.v.data(), kRows) / kRows; }));
    report(sname, eps_name, "whole min", seconds_per_call([&] {
             kelva_query_min(d.reader, "v", 0, 0, &r);
             sink += r.value;
           }),
           seconds_per_call([&] { sink += lanes_extreme<true>(d.v.data(), kRows); }));
    report(sname, eps_name, "whole max", seconds_per_call([&] {
             kelva_query_max(d.reader, "v", 0, 0, &r);
             sink += r.value;
           }),
           seconds_per_call([&] { sink += lanes_extreme<false>(d.v.data(), kRows); }));
    report(sname, eps_name, "whole variance", seconds_per_call([&] {
             kelva_query_variance(d.reader, "v", 0, 0, &r);
             sink += r.value;
           }),
           seconds_per_call([&] { sink += lanes_variance(d.v.data(), kRows); }));

    // Windows, ends between rows, starting 30 % in.
    for (int pct : {10, 50}) {
      const size_t lo = kRows * 3 / 10 + 123;
      const size_t hi = lo + kRows * pct / 100;
      const int64_t t0 = d.ts[lo] - 1, t1 = d.ts[hi - 1] + 1;
      char label[32];
      const char* const queries[] = {"mean", "min", "max", "variance"};
      for (int q = 0; q < 4; ++q) {
        std::snprintf(label, sizeof label, "%d%% %s", pct, queries[q]);
        const double ks = seconds_per_call([&] {
          if (q == 0) kelva_query_mean(d.reader, "v", t0, t1, &r);
          if (q == 1) kelva_query_min(d.reader, "v", t0, t1, &r);
          if (q == 2) kelva_query_max(d.reader, "v", t0, t1, &r);
          if (q == 3) kelva_query_variance(d.reader, "v", t0, t1, &r);
          sink += r.value;
        });
        const double bs = seconds_per_call([&] {
          const size_t i0 = searchsorted(d.ts, t0), i1 = searchsorted(d.ts, t1 + 1);
          const double* v = d.v.data() + i0;
          const size_t m = i1 - i0;
          if (q == 0) sink += lanes_sum(v, m) / static_cast<double>(m);
          if (q == 1) sink += lanes_extreme<true>(v, m);
          if (q == 2) sink += lanes_extreme<false>(v, m);
          if (q == 3) sink += lanes_variance(v, m);
        });
        report(sname, eps_name, label, ks, bs);
      }
    }

    // Conditional mean: value above the median.
    std::vector<double> sorted = d.v;
    std::nth_element(sorted.begin(), sorted.begin() + kRows / 2, sorted.end());
    const double median = sorted[kRows / 2];
    const double where_first = first_call([&](kelva_reader_t* fresh) {
      kelva_query_mean_where(fresh, "v", 0, 0, median, KELVA_CMP_GT, &r);
      sink += r.value;
    });
    const double where_s = seconds_per_call([&] {
      kelva_query_mean_where(d.reader, "v", 0, 0, median, KELVA_CMP_GT, &r);
      sink += r.value;
    });
    report(sname, eps_name, "mean where > median", where_s, seconds_per_call([&] {
             double s = 0;
             size_t n = 0;
             for (double x : d.v) {
               const bool pass = x > median;
               s += pass ? x : 0.0;
               n += pass;
             }
             sink += s / static_cast<double>(n);
           }));
    report(sname, eps_name, "  first call (index)", where_first, where_s);
    const double variance_first = first_call([&](kelva_reader_t* fresh) {
      kelva_query_variance(fresh, "v", 0, 0, &r);
      sink += r.value;
    });
    report(sname, eps_name, "whole variance first", variance_first, seconds_per_call([&] {
             kelva_query_variance(d.reader, "v", 0, 0, &r);
             sink += r.value;
           }));
  }

  // 1000 buckets.
  std::vector<kelva_bucket_t> buckets(1000);
  std::vector<double> points(4000);
  std::vector<int64_t> point_ts(4000);
  std::vector<size_t> m4_rows;
  std::vector<size_t> m4_tuned_rows;
  const double m4_base = seconds_per_call([&] {
    m4_loop(d, 1000, &m4_rows);
    sink += static_cast<double>(m4_rows[5]);
  });
  const double m4_tuned = seconds_per_call([&] {
    m4_tuned_loop(d, 1000, &m4_tuned_rows);
    sink += static_cast<double>(m4_tuned_rows[5]);
  });
  if (m4_tuned_rows != m4_rows)
    std::printf("%-8s tuned M4 loop disagrees with the C loop\n", sname);
  const double buckets_first = first_call([&](kelva_reader_t* fresh) {
    kelva_query_buckets(fresh, "v", 0, 0, 1000, buckets.data());
    sink += buckets[3].mean;
  });
  const double buckets_s = seconds_per_call([&] {
    kelva_query_buckets(d.reader, "v", 0, 0, 1000, buckets.data());
    sink += buckets[3].mean;
  });
  const double m4_s = seconds_per_call([&] {
    uint32_t n = 0;
    kelva_query_downsample_m4(d.reader, "v", 0, 0, 1000, points.data(), point_ts.data(), &n);
    sink += points[n / 2];
  });
  report(sname, eps_name, "1000 buckets", buckets_s, m4_base);
  report(sname, eps_name, "  vs tuned M4 loop", buckets_s, m4_tuned);
  report(sname, eps_name, "  first call (index)", buckets_first, buckets_s);
  report(sname, eps_name, "1000-bucket M4", m4_s, m4_base);
  report(sname, eps_name, "  vs tuned M4 loop", m4_s, m4_tuned);

  if (!buckets_only) {
    // Row reads at rows spread over the file.
    size_t k = 0;
    double value = 0, bound = 0;
    const double value_at_base = seconds_per_call([&] {
      const size_t row = (k++ * 7919 + 1000003) % kRows;
      sink += d.v[searchsorted(d.ts, d.ts[row])];
    });
    report(sname, eps_name, "value_at", seconds_per_call([&] {
             const size_t row = (k++ * 7919 + 1000003) % kRows;
             kelva_query_value_at(d.reader, nullptr, 0, d.ts[row], &value, &bound, nullptr);
             sink += value;
           }),
           value_at_base);
    std::vector<double> cells(1000);
    std::vector<int64_t> cell_ts(1000);
    const double scan_base = seconds_per_call([&] {
      const size_t row = (k++ * 7919 + 1000003) % (kRows - 1000);
      const size_t at = searchsorted(d.ts, d.ts[row]);
      std::memcpy(cells.data(), d.v.data() + at, 1000 * sizeof(double));
      std::memcpy(cell_ts.data(), d.ts.data() + at, 1000 * sizeof(int64_t));
      benchmark::ClobberMemory();
      sink += cells[500];
    });
    report(sname, eps_name, "scan 1000 rows", seconds_per_call([&] {
             const size_t row = (k++ * 7919 + 1000003) % (kRows - 1000);
             uint32_t rows = 0;
             kelva_query_scan(d.reader, nullptr, 0, d.ts[row], 0, cells.data(), cell_ts.data(),
                              1000, &rows, nullptr);
             sink += cells[rows / 2];
           }),
           scan_base);

    // The same file written for fast reads, beside the default one.
    kelva_reader_t* fast = kelva_reader_open(fast_path.c_str());
    if (fast != nullptr) {
      const RowReads def = time_row_reads(d.reader, d, &sink);
      const RowReads fr = time_row_reads(fast, d, &sink);
      std::printf("%-8s %-6s %-22s %12.3f %12.3f %10.3f\n", sname, eps_name, "bytes/row",
                  static_cast<double>(size) / kRows, static_cast<double>(fast_size) / kRows,
                  static_cast<double>(fast_size) / static_cast<double>(size));
      const struct {
        const char* label;
        double fast_s, default_s, base_s;
      } lines[] = {{"1000 buckets [fast]", fr.buckets_s, def.buckets_s, m4_base},
                   {"value_at [fast]", fr.value_at_s, def.value_at_s, value_at_base},
                   {"scan 1000 rows [fast]", fr.scan_s, def.scan_s, scan_base}};
      for (const auto& line : lines) {
        report(sname, eps_name, line.label, line.fast_s, line.base_s);
        report(sname, eps_name, "  default file", line.fast_s, line.default_s);
      }
      kelva_reader_close(fast);
    }
  }
  benchmark::DoNotOptimize(sink);
  kelva_reader_close(d.reader);
  std::remove(d.path.c_str());
  std::remove(fast_path.c_str());
}

}  // namespace

// query_speed_bench [shape [buckets]]: every shape, or the one numbered (0 smooth ... 4 walk);
// with `buckets`, only the bucket queries on the default file.
int main(int argc, char** argv) {
  int only = -1;
  if (argc > 1) only = std::atoi(argv[1]);
  const bool buckets_only = argc > 2 && std::strcmp(argv[2], "buckets") == 0;
  std::printf("%-8s %-6s %-22s %12s %12s %10s\n", "shape", "eps/codec", "query", "kelva_us",
              "baseline_us", "x");
  for (int s = 0; s < kNumShapes; ++s) {
    if (only >= 0 && s != only) continue;
    for (double eps : {0.0, 1e-3}) run_shape(static_cast<Shape>(s), eps, buckets_only);
  }
  return 0;
}
