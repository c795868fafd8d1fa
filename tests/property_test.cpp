// Random files of every shape of data, written through the public writer and read back
// through the public queries: each row value and each answer must lie within the bound the
// library reports of the exact answer over the values written, computed here in extended
// precision. Lossless blocks give their rows back bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kelva.h"
#include "test_file_parser.h"
#include "test_series.h"

namespace {

constexpr int64_t kSecond = 1000000000LL;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

enum Shape {
  kSmooth,
  kNoisy,
  kStepped,
  kDecimal,
  kWalk,
  kConstant,
  kNonFinite,
  kOffset,
  kHuge,
  kFewHuge,
  kNumShapes
};
const char* const kShapeNames[] = {"smooth",   "noisy",  "stepped", "decimal", "walk",
                                   "constant", "nonfin", "offset",  "huge",    "fewhuge"};

std::vector<double> make_column(Shape shape, size_t n, std::mt19937_64& rng) {
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double phase = unit(rng) * 6.28;
  const double sign = rng() % 2 ? 1.0 : -1.0;
  std::vector<double> v(n);
  double walk = unit(rng) * 100;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i);
    switch (shape) {
      case kSmooth:
        v[i] = 20 + 5 * std::sin(t / 2000 + phase) + 0.5 * std::sin(t / 130);
        break;
      case kNoisy:
        v[i] = 3 * std::sin(t / 500 + phase) + 0.2 * gauss(rng);
        break;
      case kStepped:
        v[i] = static_cast<double>((i / 600 + (i / 2900) * 3) % 5) - 2.0;
        break;
      case kDecimal:
        v[i] = std::round(100 * (15 + 3 * std::sin(t / 800 + phase) + 0.2 * gauss(rng))) / 100;
        break;
      case kWalk:
        walk += 0.01 * gauss(rng);
        v[i] = walk;
        break;
      case kConstant:
        v[i] = 2.5;
        break;
      case kNonFinite:  // now and then NaN or an infinity among smooth values
        v[i] = 10 + std::sin(t / 300);
        if (rng() % 997 == 0) v[i] = kNaN;
        if (rng() % 1499 == 0) v[i] = kInf;
        if (rng() % 4001 == 0) v[i] = -kInf;
        break;
      case kOffset:  // 10^15 and a small signal
        v[i] = sign * 1e15 + 100 * unit(rng) + 1000 * std::sin(t / 700);
        break;
      case kHuge:  // magnitudes near the largest double, whose sums overflow
        v[i] = sign * (0.9 + 0.89 * unit(rng)) * 1e308;
        break;
      default:  // kFewHuge: a few values of 1e308 among ordinary ones
        v[i] = 50 + gauss(rng);
        if (rng() % 2500 == 0) v[i] = 1e308;
        break;
    }
  }
  return v;
}

std::vector<int64_t> make_timestamps(size_t n, std::mt19937_64& rng) {
  std::vector<int64_t> ts(n);
  int64_t t = (rng() % 3 == 0) ? kSecond : 1700000000LL * kSecond;
  const bool even = rng() % 2 == 0;
  for (size_t i = 0; i < n; ++i) {
    ts[i] = t;
    t += even ? kSecond : kSecond / 2 + static_cast<int64_t>(rng() % kSecond);
  }
  return ts;
}

// ---- Exact answers ---------------------------------------------------------------------

// A sum carried in long double with compensation: exact enough to judge any double answer.
struct ExactSum {
  long double s = 0, c = 0;
  void add(long double x) {
    const long double t = s + x;
    c += std::fabs(s) >= std::fabs(x) ? (s - t) + x : (x - t) + s;
    s = t;
  }
  long double value() const { return s + c; }
};

struct Exact {
  size_t rows = 0;
  long double sum = 0, mean = 0, variance = 0;
  double min = kNaN, max = kNaN;
};

// Sum, mean and variance follow IEEE arithmetic over the values (NaN in, NaN out; +Inf
// and -Inf together give NaN); min and max skip NaN.
Exact exact_over(const std::vector<double>& v, size_t lo, size_t hi) {
  Exact e;
  e.rows = hi - lo;
  bool nan = false, pinf = false, ninf = false;
  ExactSum sum;
  for (size_t i = lo; i < hi; ++i) {
    const double x = v[i];
    if (std::isnan(x)) {
      nan = true;
      continue;
    }
    if (std::isinf(x)) (x > 0 ? pinf : ninf) = true;
    if (std::isnan(e.min) || x < e.min) e.min = x;
    if (std::isnan(e.max) || x > e.max) e.max = x;
    if (!std::isinf(x)) sum.add(x);
  }
  if (e.rows == 0) return e;
  const long double n = static_cast<long double>(e.rows);
  if (nan || (pinf && ninf)) {
    e.sum = e.mean = e.variance = kNaN;
    return e;
  }
  if (pinf || ninf) {
    e.sum = e.mean = pinf ? kInf : -kInf;
    e.variance = kNaN;  // Inf - Inf in the deviations
    return e;
  }
  e.sum = sum.value();
  e.mean = e.sum / n;
  // The deviations are taken from the first value, exactly, and then from their own mean:
  // a mean of values near 1e15 rounded to long double is off by up to 5e-5, which would move
  // the variance by its square, more than the bound of a variance of exact values.
  const long double shift = v[lo];
  ExactSum shifted;
  for (size_t i = lo; i < hi; ++i) shifted.add(static_cast<long double>(v[i]) - shift);
  const long double centre = shifted.value() / n;
  ExactSum q;
  for (size_t i = lo; i < hi; ++i) {
    const long double d = (static_cast<long double>(v[i]) - shift) - centre;
    q.add(d * d);
  }
  e.variance = q.value() / n;
  return e;
}

bool passes(double v, double t, kelva_cmp_t op) {
  switch (op) {
    case KELVA_CMP_GT:
      return v > t;
    case KELVA_CMP_GTE:
      return v >= t;
    case KELVA_CMP_LT:
      return v < t;
    case KELVA_CMP_LTE:
      return v <= t;
    case KELVA_CMP_EQ:
      return v == t;
    default:
      return false;
  }
}

// The answer lies within its bound of the exact one. Allowed beyond the bound: the half
// unit in the last place of rounding the exact answer to a double. An exact answer beyond
// the doubles must come back as the infinity of its sign; NaN only for a NaN answer.
::testing::AssertionResult within(double got, long double want, double bound) {
  if (std::isnan(want)) {
    if (std::isnan(got)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << " want NaN";
  }
  const long double big = std::numeric_limits<double>::max();
  if (std::fabs(want) > big) {
    if (std::isinf(got) && (got > 0) == (want > 0)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got " << got << " want " << want << " (beyond doubles)";
  }
  if (!(bound >= 0)) return ::testing::AssertionFailure() << "bound " << bound;
  const long double off = std::fabs(static_cast<long double>(got) - want);
  const long double allowed = static_cast<long double>(bound) + std::fabs(want) * 0x1p-53L +
                              std::numeric_limits<double>::denorm_min();
  if (std::isfinite(got) && off <= allowed) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "got " << got << " want " << static_cast<double>(want) << " bound " << bound
         << " off by " << static_cast<double>(off);
}

// ---- Files -----------------------------------------------------------------------------

struct Column {
  Shape shape;
  double eps;  // the bound the writer was given for it; 0: none
  std::vector<double> v;
};

struct File {
  std::vector<int64_t> ts;
  std::vector<Column> cols;
  std::vector<std::string> names;
  // Per block and column: stored without loss (rows must come back bit for bit).
  std::vector<std::vector<bool>> lossless;
  // Per block and column: fitted segments with their per-row residuals.
  std::vector<std::vector<bool>> residuals;
  size_t rows() const { return ts.size(); }
};

// Raw, run-length and decimal blocks keep every value; so does the grid codec's exact modes
// (the mode byte without the flags of the frame kinds).
bool lossless_entry(const kelva_test::ParsedColumn& c) {
  if (c.codec == 3 || c.codec == 6 || c.codec == 7) return true;
  return c.codec == 10 && c.payload.size() > 48 && (c.payload[48] & 0x3F) != 0;
}

class Property : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.make("kelva_property_")); }
  void TearDown() override { dir_.remove_all(); }

  std::string write(File* f, uint32_t flags, double eps) {
    const std::string path = dir_.file("p" + std::to_string(dir_.num_files()) + ".kelva");
    std::vector<const char*> names;
    for (const std::string& n : f->names) names.push_back(n.c_str());
    const std::vector<kelva_coltype_t> types(names.size(), KELVA_COL_FLOAT64);
    kelva_opts_ex_t ex;
    std::memset(&ex, 0, sizeof ex);
    ex.size = sizeof ex;
    ex.flags = flags;
    ex.opts.epsilon = eps;
    for (size_t c = 0; c < f->cols.size(); ++c) {
      if (f->cols[c].eps != eps) ex.opts.col_epsilon[c] = f->cols[c].eps;
    }
    kelva_writer_t* w =
        kelva_writer_open_ex(path.c_str(), names.data(), types.data(), names.size(), &ex);
    EXPECT_NE(w, nullptr);
    if (w == nullptr) return path;
    const size_t nc = f->cols.size();
    std::vector<double> rows(f->rows() * nc);
    for (size_t r = 0; r < f->rows(); ++r) {
      for (size_t c = 0; c < nc; ++c) rows[r * nc + c] = f->cols[c].v[r];
    }
    size_t stored = 0;
    EXPECT_EQ(kelva_writer_add_rows(w, f->ts.data(), rows.data(), f->rows(), nc, &stored),
              KELVA_OK);
    EXPECT_EQ(stored, f->rows());
    EXPECT_EQ(kelva_writer_close(w), KELVA_OK);
    kelva_test::ParsedFile parsed;
    std::string why;
    EXPECT_TRUE(kelva_test::parse_kelva_file(kelva_test::read_whole_file(path), &parsed, &why))
        << why;
    for (const kelva_test::ParsedBlock& b : parsed.blocks) {
      std::vector<bool> l;
      std::vector<bool> res;
      for (const kelva_test::ParsedColumn& c : b.cols) {
        l.push_back(lossless_entry(c));
        if (c.codec == 10 && c.payload.size() > 48) {
          ++grid_blocks_[(c.payload[48] & 0x80) != 0 ? 1 : (c.payload[48] & 0x40) != 0 ? 2 : 0];
        }
        // A column stored as its models only keeps a stream of one zero run.
        const bool zeros_only =
            c.aux.size() >= 2 && c.aux.size() <= 5 && c.aux[0] == 0x10 && c.aux[1] == 0;
        res.push_back((c.codec == 0 || c.codec == 1) && !c.aux.empty() && !zeros_only);
      }
      f->lossless.push_back(l);
      f->residuals.push_back(res);
    }
    return path;
  }

  kelva_test::ScratchDir dir_;
  // Grid column entries written, with bit-packed frames, entropy-coded and banded ones.
  size_t grid_blocks_[3] = {};
};

// Rows [lo, hi) in the window (0 = unbounded on that side).
void window_rows(const File& f, int64_t t0, int64_t t1, size_t* lo, size_t* hi) {
  *lo = t0 == 0 ? 0 : std::lower_bound(f.ts.begin(), f.ts.end(), t0) - f.ts.begin();
  *hi = t1 == 0 ? f.rows() : std::upper_bound(f.ts.begin(), f.ts.end(), t1) - f.ts.begin();
  if (*hi < *lo) *hi = *lo;
}

void random_window(const File& f, std::mt19937_64& rng, int64_t* t0, int64_t* t1) {
  const size_t n = f.rows();
  const size_t a = rng() % n;
  const size_t len = 1 + rng() % std::min<size_t>(n, rng() % 2 ? 50 : 3 * 4096);
  const size_t b = std::min(n - 1, a + len - 1);
  switch (rng() % 6) {
    case 0:
      *t0 = 0, *t1 = 0;
      break;
    case 1:
      *t0 = f.ts[a], *t1 = 0;
      break;
    case 2:
      *t0 = 0, *t1 = f.ts[b];
      break;
    case 3:
      *t0 = f.ts[a], *t1 = f.ts[a];
      break;
    case 4:  // block-aligned
      *t0 = f.ts[a / 4096 * 4096];
      *t1 = f.ts[std::min(n - 1, (b / 4096 + 1) * 4096 - 1)];
      break;
    default:
      *t0 = f.ts[a], *t1 = f.ts[b];
      break;
  }
}

// The bound that value_at reports for the rows of a block's column. Where the block keeps
// residuals, rows come back within half a residual unit (1e-6) plus the rounding of
// rebuilding them, and the bound must say no more than that.
std::vector<std::vector<double>> row_bounds(kelva_reader_t* rd, const File& f) {
  std::vector<std::vector<double>> out;
  std::vector<double> values(f.cols.size()), bounds(f.cols.size());
  for (size_t b = 0; b * 4096 < f.rows(); ++b) {
    uint32_t k = 0;
    EXPECT_EQ(
        kelva_query_value_at(rd, nullptr, 0, f.ts[b * 4096], values.data(), bounds.data(), &k),
        KELVA_OK);
    for (size_t c = 0; c < f.cols.size(); ++c) {
      if (f.lossless[b][c]) {
        EXPECT_EQ(bounds[c], 0.0) << f.names[c] << " block " << b;
      }
      if (!f.residuals[b][c]) continue;
      double scale = 0;
      for (size_t r = b * 4096; r < std::min(f.rows(), (b + 1) * 4096); ++r) {
        scale = std::max(scale, std::fabs(f.cols[c].v[r]));
      }
      const double eps = f.cols[c].eps > 0 ? f.cols[c].eps : 1.0;
      EXPECT_LE(bounds[c], std::min(eps, 0.5e-6 + 1e-15 + 0x1p-45 * (scale + eps)))
          << f.names[c] << " block " << b << " keeps its residuals";
    }
    out.push_back(bounds);
  }
  return out;
}

bool row_ok(double got, double want, double bound, bool lossless) {
  if (lossless || std::isnan(want) || std::isinf(want)) {
    return std::memcmp(&got, &want, sizeof got) == 0 || (std::isnan(got) && std::isnan(want));
  }
  return std::fabs(got - want) <= bound;
}

void check_rows(kelva_reader_t* rd, const File& f, const std::vector<std::vector<double>>& rb,
                std::mt19937_64& rng) {
  const size_t nc = f.cols.size();
  // Every row by scan, and some by value_at.
  std::vector<double> cells(f.rows() * nc);
  std::vector<int64_t> ts(f.rows());
  uint32_t got = 0, k = 0;
  ASSERT_EQ(kelva_query_scan(rd, nullptr, 0, 0, 0, cells.data(), ts.data(),
                             static_cast<uint32_t>(f.rows()), &got, &k),
            KELVA_OK);
  ASSERT_EQ(got, f.rows());
  ASSERT_EQ(k, nc);
  for (size_t c = 0; c < nc; ++c) {
    size_t bad = 0, first_bad = 0;
    for (size_t r = 0; r < f.rows(); ++r) {
      if (ts[r] != f.ts[r] ||
          !row_ok(cells[r * nc + c], f.cols[c].v[r], rb[r / 4096][c], f.lossless[r / 4096][c])) {
        if (bad++ == 0) first_bad = r;
      }
    }
    EXPECT_EQ(bad, 0u) << f.names[c] << ": first at row " << first_bad << " got "
                       << cells[first_bad * nc + c] << " want " << f.cols[c].v[first_bad]
                       << " bound " << rb[first_bad / 4096][c];
  }
  std::vector<double> values(nc), bounds(nc);
  for (int i = 0; i < 20; ++i) {
    const size_t r = rng() % f.rows();
    ASSERT_EQ(kelva_query_value_at(rd, nullptr, 0, f.ts[r], values.data(), bounds.data(), &k),
              KELVA_OK);
    for (size_t c = 0; c < nc; ++c) {
      EXPECT_TRUE(row_ok(values[c], f.cols[c].v[r], bounds[c], f.lossless[r / 4096][c]))
          << f.names[c] << " row " << r << " got " << values[c] << " want " << f.cols[c].v[r]
          << " bound " << bounds[c];
    }
  }
}

void check_aggregates(kelva_reader_t* rd, const File& f, size_t c, int64_t t0, int64_t t1) {
  const char* name = f.names[c].c_str();
  size_t lo = 0, hi = 0;
  window_rows(f, t0, t1, &lo, &hi);
  const Exact e = exact_over(f.cols[c].v, lo, hi);
  SCOPED_TRACE(f.names[c] + " window rows " + std::to_string(lo) + ".." + std::to_string(hi));
  uint64_t count = 0;
  ASSERT_EQ(kelva_query_count(rd, t0, t1, &count), KELVA_OK);
  EXPECT_EQ(count, e.rows);
  if (e.rows == 0) return;
  kelva_result_t mean{}, sum{}, mn{}, mx{}, var{};
  ASSERT_EQ(kelva_query_mean(rd, name, t0, t1, &mean), KELVA_OK);
  ASSERT_EQ(kelva_query_sum(rd, name, t0, t1, &sum), KELVA_OK);
  ASSERT_EQ(kelva_query_min(rd, name, t0, t1, &mn), KELVA_OK);
  ASSERT_EQ(kelva_query_max(rd, name, t0, t1, &mx), KELVA_OK);
  ASSERT_EQ(kelva_query_variance(rd, name, t0, t1, &var), KELVA_OK);
  EXPECT_TRUE(within(mean.value, e.mean, mean.error_bound)) << "mean";
  EXPECT_TRUE(within(sum.value, e.sum, sum.error_bound)) << "sum";
  EXPECT_TRUE(within(mn.value, e.min, mn.error_bound)) << "min";
  EXPECT_TRUE(within(mx.value, e.max, mx.error_bound)) << "max";
  EXPECT_TRUE(within(var.value, e.variance, var.error_bound)) << "variance";
  const double covered = 100.0 * static_cast<double>(e.rows) / static_cast<double>(f.rows());
  for (const kelva_result_t* r : {&mean, &sum, &mn, &mx, &var}) {
    EXPECT_EQ(r->rows_scanned, e.rows);
    EXPECT_GE(r->pct_data_read, 0.0);
    EXPECT_LE(r->pct_data_read, covered * (1 + 1e-12));
    EXPECT_GE(r->pct_algebraic, 0.0);
    EXPECT_LE(r->pct_algebraic, 100.0);
  }
  // A column stored without loss in every block of the window has exact extremes.
  bool all_lossless = true;
  for (size_t b = lo / 4096; b * 4096 < hi; ++b) all_lossless = all_lossless && f.lossless[b][c];
  if (all_lossless) {
    EXPECT_EQ(mn.error_bound, 0.0);
    EXPECT_EQ(mx.error_bound, 0.0);
  }
}

// A threshold is in doubt when some row of the window lies within the row bound of it: a
// restored value may then fall on either side. Thresholds taken from the rows themselves
// test equality, which lossless blocks must answer exactly.
void check_where(kelva_reader_t* rd, const File& f, const std::vector<std::vector<double>>& rb,
                 size_t c, int64_t t0, int64_t t1, std::mt19937_64& rng) {
  size_t lo = 0, hi = 0;
  window_rows(f, t0, t1, &lo, &hi);
  if (hi == lo) return;
  const std::vector<double>& v = f.cols[c].v;
  const double thr = v[lo + rng() % (hi - lo)];
  if (!std::isfinite(thr)) return;
  bool doubt = false;
  for (size_t r = lo; r < hi && !doubt; ++r) {
    const double b = rb[r / 4096][c];
    doubt = !f.lossless[r / 4096][c] && std::fabs(v[r] - thr) <= 2 * b + 1e-300;
  }
  if (doubt) return;
  for (int op = KELVA_CMP_GT; op <= KELVA_CMP_EQ; ++op) {
    SCOPED_TRACE(f.names[c] + " op " + std::to_string(op) + " threshold " + std::to_string(thr));
    std::vector<double> pass;
    for (size_t r = lo; r < hi; ++r) {
      if (passes(v[r], thr, static_cast<kelva_cmp_t>(op))) pass.push_back(v[r]);
    }
    kelva_result_t res{};
    const kelva_status_t st = kelva_query_mean_where(rd, f.names[c].c_str(), t0, t1, thr,
                                                     static_cast<kelva_cmp_t>(op), &res);
    if (pass.empty()) {
      EXPECT_EQ(st, KELVA_ERR_NOTFOUND);
      continue;
    }
    ASSERT_EQ(st, KELVA_OK);
    const Exact e = exact_over(pass, 0, pass.size());
    EXPECT_TRUE(within(res.value, e.mean, res.error_bound));
    EXPECT_EQ(res.rows_scanned, pass.size());
    const double covered = 100.0 * static_cast<double>(hi - lo) / static_cast<double>(f.rows());
    EXPECT_LE(res.pct_data_read, covered * (1 + 1e-12));
    EXPECT_GE(res.pct_algebraic, 0.0);
    EXPECT_LE(res.pct_algebraic, 100.0);
  }
}

// Each downsampled point is the value of a row of the block whose time span holds it.
void check_downsample(kelva_reader_t* rd, const File& f, const std::vector<std::vector<double>>& rb,
                      size_t c, int64_t t0, int64_t t1) {
  constexpr uint32_t kPoints = 37;
  std::vector<double> values(kPoints);
  std::vector<int64_t> ts(kPoints);
  ASSERT_EQ(
      kelva_query_downsample(rd, f.names[c].c_str(), t0, t1, kPoints, values.data(), ts.data()),
      KELVA_OK);
  const std::vector<double>& v = f.cols[c].v;
  for (uint32_t p = 0; p < kPoints; ++p) {
    if (std::isnan(values[p])) continue;
    const size_t at = std::lower_bound(f.ts.begin(), f.ts.end(), ts[p]) - f.ts.begin();
    const size_t blk = std::min(at, f.rows() - 1) / 4096;
    bool found = false;
    for (size_t r = blk * 4096; r < std::min(f.rows(), (blk + 1) * 4096) && !found; ++r) {
      found = row_ok(values[p], v[r], rb[blk][c], f.lossless[blk][c]);
    }
    EXPECT_TRUE(found) << f.names[c] << " point " << p << " at " << ts[p] << " value " << values[p];
  }
}

// Buckets of a random count (a few rows each at the most) against the exact answers, and
// the extreme-keeping downsampler over the same buckets: per bucket with rows, its first and
// last row and rows within the row bound of the bucket's extremes, each the value of its row.
void check_buckets(kelva_reader_t* rd, const File& f, const std::vector<std::vector<double>>& rb,
                   size_t c, int64_t t0, int64_t t1, std::mt19937_64& rng) {
  const uint32_t num_buckets = std::vector<uint32_t>{1, 9, 300, 4000}[rng() % 4];
  std::vector<kelva_bucket_t> out(num_buckets);
  if (kelva_query_buckets(rd, f.names[c].c_str(), t0, t1, num_buckets, out.data()) != KELVA_OK) {
    return;
  }
  std::vector<double> values(4 * static_cast<size_t>(num_buckets));
  std::vector<int64_t> stamps(values.size());
  uint32_t points = 0;
  ASSERT_EQ(kelva_query_downsample_m4(rd, f.names[c].c_str(), t0, t1, num_buckets, values.data(),
                                      stamps.data(), &points),
            KELVA_OK);
  const std::vector<double>& v = f.cols[c].v;
  size_t k = 0;
  for (const kelva_bucket_t& b : out) {
    size_t lo = 0, hi = 0;
    if (b.t_end < b.t_start) continue;
    window_rows(f, b.t_start == 0 ? 1 : b.t_start, b.t_end == 0 ? 1 : b.t_end, &lo, &hi);
    const Exact e = exact_over(v, lo, hi);
    SCOPED_TRACE(f.names[c] + " bucket " + std::to_string(b.t_start) + ".." +
                 std::to_string(b.t_end) + " of " + std::to_string(num_buckets));
    EXPECT_EQ(b.count, e.rows);
    const size_t from = k;
    while (k < points && stamps[k] <= b.t_end) ++k;
    ASSERT_EQ(k - from == 0, e.rows == 0);
    if (e.rows == 0 || b.count == 0) continue;
    EXPECT_TRUE(within(b.mean, e.mean, b.mean_bound)) << "mean";
    EXPECT_TRUE(within(b.min, e.min, b.min_bound)) << "min";
    EXPECT_TRUE(within(b.max, e.max, b.max_bound)) << "max";
    ASSERT_LE(k - from, 4u);
    EXPECT_EQ(stamps[from], f.ts[lo]);
    EXPECT_EQ(stamps[k - 1], f.ts[hi - 1]);
    double bound = 0;
    double pmin = kNaN, pmax = kNaN;
    for (size_t j = from; j < k; ++j) {
      const size_t row = std::lower_bound(f.ts.begin(), f.ts.end(), stamps[j]) - f.ts.begin();
      ASSERT_TRUE(row >= lo && row < hi);
      bound = std::max(bound, rb[row / 4096][c]);
      EXPECT_TRUE(row_ok(values[j], v[row], rb[row / 4096][c], f.lossless[row / 4096][c]))
          << "point " << values[j] << " row " << row << " written " << v[row];
      if (std::isnan(pmin) || values[j] < pmin) pmin = values[j];
      if (std::isnan(pmax) || values[j] > pmax) pmax = values[j];
    }
    for (size_t r = lo; r < hi; ++r) bound = std::max(bound, rb[r / 4096][c]);
    EXPECT_TRUE(within(pmin, e.min, bound)) << "smallest point";
    EXPECT_TRUE(within(pmax, e.max, bound)) << "largest point";
  }
  EXPECT_EQ(k, points);
}

struct Case {
  size_t rows;
  std::vector<Shape> shapes;
  double eps;
  uint32_t flags;
};

TEST_F(Property, EveryAnswerWithinItsBoundOfTheValuesWritten) {
  std::mt19937_64 rng(0x6b656c7661ull);
  std::vector<Case> cases = {
      {4096 + 300, {kSmooth, kNoisy, kStepped, kDecimal, kWalk}, 0, 0},
      {3 * 4096 + 11, {kSmooth, kWalk, kConstant, kNonFinite, kOffset}, 1e-6, 0},
      {2 * 4096 + 7, {kOffset, kHuge, kFewHuge, kSmooth}, 1e-3, 0},
      {5000, {kSmooth, kNoisy, kWalk, kDecimal}, 0.05, 0},
      {4096 * 2 + 1, {kSmooth, kNoisy, kWalk}, 0.01, KELVA_WRITE_MODELS_ONLY},
      {777, {kHuge, kNonFinite, kStepped}, 0, 0},
      {3 * 4096 + 5, {kSmooth, kDecimal, kWalk, kNonFinite}, 0, KELVA_WRITE_FAST_READS},
      {2 * 4096 + 9,
       {kSmooth, kDecimal, kWalk, kNoisy},
       1e-3,
       KELVA_WRITE_FAST_READS | KELVA_WRITE_MODELS_ONLY},
  };
  for (int extra = 0; extra < 4; ++extra) {
    Case k;
    k.rows = 1 + rng() % (4 * 4096);
    for (size_t c = 0, n = 1 + rng() % 5; c < n; ++c) {
      k.shapes.push_back(static_cast<Shape>(rng() % kNumShapes));
    }
    const double eps_choices[] = {0, 1e-6, 1e-4, 0.01, 0.5};
    k.eps = eps_choices[rng() % 5];
    k.flags = k.eps > 0 && rng() % 2 ? KELVA_WRITE_MODELS_ONLY : 0;
    cases.push_back(k);
  }
  for (size_t fi = 0; fi < cases.size(); ++fi) {
    const Case& k = cases[fi];
    File f;
    f.ts = make_timestamps(k.rows, rng);
    for (size_t c = 0; c < k.shapes.size(); ++c) {
      Column col;
      col.shape = k.shapes[c];
      // Now and then a column gets a bound of its own.
      col.eps = c == 1 && k.eps > 0 ? k.eps * 0.1 : k.eps;
      col.v = make_column(col.shape, k.rows, rng);
      f.cols.push_back(col);
      f.names.push_back(std::string(kShapeNames[col.shape]) + std::to_string(c));
    }
    SCOPED_TRACE("file " + std::to_string(fi) + " rows " + std::to_string(k.rows) + " eps " +
                 std::to_string(k.eps) + " flags " + std::to_string(k.flags));
    const std::string path = write(&f, k.flags, k.eps);
    if (HasFatalFailure()) return;
    kelva_reader_t* rd = kelva_reader_open(path.c_str());
    ASSERT_NE(rd, nullptr);
    const std::vector<std::vector<double>> rb = row_bounds(rd, f);
    check_rows(rd, f, rb, rng);
    for (size_t c = 0; c < f.cols.size(); ++c) {
      for (int w = 0; w < 10; ++w) {
        int64_t t0 = 0, t1 = 0;
        if (w > 0) random_window(f, rng, &t0, &t1);
        check_aggregates(rd, f, c, t0, t1);
        check_where(rd, f, rb, c, t0, t1, rng);
        if (w % 3 == 0) {
          check_downsample(rd, f, rb, c, t0, t1);
          check_buckets(rd, f, rb, c, t0, t1, rng);
        }
      }
    }
    EXPECT_EQ(kelva_reader_close(rd), KELVA_OK);
  }
  // The files hold grid columns of every frame layout.
  EXPECT_GT(grid_blocks_[0], 0u);
  EXPECT_GT(grid_blocks_[1], 0u);
  EXPECT_GT(grid_blocks_[2], 0u);
}

}  // namespace
