// A day of 1 Hz readings written with an error bound, then every kind of query answered
// from the compressed form, beside the exact answer computed from the values written.
//
//   demo [path]     (default: a file in $TMPDIR or /tmp, removed at the end)
//
// Columns: a smooth temperature with sensor noise (bound 0.05), a stepped machine state, a
// two-decimal price (bound 0.005) and a noisy raw signal (no bound of its own).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kelva.h"

namespace {

// Builds one day of four-column data in memory from a fixed seed, writes it through the library
// row by row, then times queries on the file and prints each answer beside one computed by brute
// force. The in-memory Day is the reference throughout: window_of turns a query's time range into
// a row range, exact_agg reduces those rows, and print_row judges the difference against the
// reported bound. The writer has to be closed before the file is inspected or opened for reading.
// main picks the path and deletes the file afterwards only if it chose the name itself.
constexpr int64_t kSecond = 1000000000LL;
constexpr int64_t kDayStart = 1772323200LL * kSecond;  // 2026-03-01 00:00:00 UTC
constexpr size_t kRows = 86400;
// The column index ties this list to Day::cols, col_epsilon, the row array and the scan bounds, so
// a reordering has to be made in all of them.
constexpr size_t kCols = 4;
const char* const kNames[kCols] = {"temperature", "state", "price", "signal"};

// Row i is ts[i] with cols[c][i] for each c, so all the vectors keep the same length. ts rises
// strictly, which the binary searches in window_of rely on.
struct Day {
  std::vector<int64_t> ts;
  std::vector<double> cols[kCols];
};

// All columns draw from one generator in turn, so adding, removing or moving a draw changes every
// random value after it.
Day make_day() {
  Day d;
  std::mt19937_64 rng(20260301);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  double state = 0;
  int64_t next_change = 1800;
  int64_t price_cents = 10125;
  for (size_t i = 0; i < kRows; ++i) {
    const double t = static_cast<double>(i);
    d.ts.push_back(kDayStart + static_cast<int64_t>(i) * kSecond);
    const double hour = t / 3600.0;
    // The daily sine crosses zero at hour 9 and peaks at hour 15, where the first two terms give
    // 24. The noise has a deviation of 0.012, well inside the 0.05 bound set in run.
    d.cols[0].push_back(18.0 + 6.0 * std::sin((hour - 9.0) / 24.0 * 2 * M_PI) +
                        0.8 * std::sin(hour * 1.7) + 0.012 * gauss(rng));
    // Equality is enough because i visits every row and next_change moves at least 1200 ahead. The
    // gap is 1200 to 5399 rows, and the new state, 0 to 3, may equal the old one.
    if (static_cast<int64_t>(i) == next_change) {
      state = static_cast<double>(static_cast<int>(unit(rng) * 4));
      next_change += 1200 + static_cast<int64_t>(unit(rng) * 4200);
    }
    d.cols[1].push_back(state);
    // The walk is kept in whole cents, so rounding errors do not build up: 10125 divides to
    // 101.25. The price can move only on every seventh row and is repeated in between.
    if (i % 7 == 0) price_cents += static_cast<int64_t>(std::lround(gauss(rng) * 3));
    d.cols[2].push_back(static_cast<double>(price_cents) / 100.0);
    d.cols[3].push_back(0.5 * std::sin(t / 60.0 * 2 * M_PI) + 0.3 * gauss(rng));
  }
  return d;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Mean time of one call in microseconds, repeating the call for at least 20 ms.
template <typename F>
double time_us(F&& call) {
  int reps = 0;
  const auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  // The body runs at least once, so results the callable stores by reference are set when this
  // returns. A call of 50 us repeats about 400 times to fill 20 ms; the repeat limit stops very
  // short calls.
  do {
    call();
    ++reps;
    elapsed = seconds_since(start);
  } while (elapsed < 0.02 && reps < 100000);
  return elapsed / reps * 1e6;
}

// Stored bytes of each column, as the file's summary estimates them.
void describe_columns(const std::string& path, const Day& day) {
  kelva_file_info_t info;
  if (kelva_inspect(path.c_str(), &info) != KELVA_OK) return;
  std::printf("\n%-12s %10s %12s\n", "column", "bytes", "bytes/value");
  // Both limits matter: the file decides how many columns are described, while kCols keeps the
  // listing to the columns this program wrote.
  for (uint32_t c = 0; c < info.num_cols && c < kCols; ++c) {
    const uint64_t bytes = info.col_compressed_bytes[c];
    std::printf("%-12s %10" PRIu64 " %12.3f\n", info.col_names[c], bytes,
                static_cast<double>(bytes) / static_cast<double>(day.ts.size()));
  }
}

// Returns 0 for a file that cannot be opened or measured as well as for an empty one; run tests
// for 0 before dividing by the size.
uint64_t file_size(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  const long size = std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : 0;
  std::fclose(f);
  return size > 0 ? static_cast<uint64_t>(size) : 0;
}

// t0 and t1 are passed to the queries as they are, with 0 meaning no limit on that side; lo and hi
// are the matching rows in Day.
struct Window {
  int64_t t0, t1;
  size_t lo, hi;  // rows [lo, hi)
};

// Both times are inclusive: lo is the first row at or after t0, hi the first row after t1. For
// 09:00:00.25 to 333 ns before 17:00, lo is 32401 and hi is 61200, which makes 28799 rows.
Window window_of(const Day& d, int64_t t0, int64_t t1) {
  Window w{t0, t1, 0, d.ts.size()};
  if (t0 != 0) w.lo = std::lower_bound(d.ts.begin(), d.ts.end(), t0) - d.ts.begin();
  if (t1 != 0) w.hi = std::upper_bound(d.ts.begin(), d.ts.end(), t1) - d.ts.begin();
  return w;
}

enum Agg { kMean, kSum, kMin, kMax, kVariance };

// Needs a non-empty window, since the first row seeds the minimum and maximum and the row count is
// a divisor. Sums are kept in long double so that rounding in the reference stays small beside the
// differences being shown.
double exact_agg(const std::vector<double>& v, const Window& w, Agg agg) {
  long double sum = 0;
  double lo = v[w.lo], hi = v[w.lo];
  for (size_t i = w.lo; i < w.hi; ++i) {
    sum += v[i];
    lo = std::min(lo, v[i]);
    hi = std::max(hi, v[i]);
  }
  const long double n = static_cast<long double>(w.hi - w.lo);
  const long double mean = sum / n;
  long double q = 0;
  // A second pass is needed because the squared distances are taken from the finished mean.
  for (size_t i = w.lo; i < w.hi; ++i) q += (v[i] - mean) * (v[i] - mean);
  switch (agg) {
    case kMean:
      return static_cast<double>(mean);
    case kSum:
      return static_cast<double>(sum);
    case kMin:
      return lo;
    case kMax:
      return hi;
    default:
      // This is the population variance, divided by n and not by n - 1.
      return static_cast<double>(q / n);
  }
}

std::string clock_of(int64_t ts) {
  if (ts == 0) return "--";
  const int64_t s = (ts - kDayStart) / kSecond;
  // Milliseconds are cut off, not rounded: a time 333 ns before 17:00 prints as 16:59:59.999. On a
  // whole second, or less than a millisecond past it, the fraction is left out.
  const int64_t frac_ms = ((ts - kDayStart) % kSecond) / 1000000;
  char buf[32];
  if (frac_ms != 0) {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", static_cast<int>(s / 3600),
                  static_cast<int>(s / 60 % 60), static_cast<int>(s % 60),
                  static_cast<int>(frac_ms));
  } else {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(s / 3600),
                  static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
  }
  return buf;
}

void print_rule() { std::printf("%s\n", std::string(131, '-').c_str()); }

// A negative pct_alg means the query reports no such share, and its column stays blank.
void print_row(const std::string& query, const std::string& window, double value, double bound,
               double exact, double pct_alg, double us) {
  // The verdict allows a small relative and absolute slack of 1e-9, so an answer with bound 0
  // still passes when it differs only by floating-point rounding. A NaN difference fails the
  // comparison and prints as !!.
  const double diff = std::fabs(value - exact);
  char pct[16] = "";
  if (pct_alg >= 0) std::snprintf(pct, sizeof pct, "%.1f", pct_alg);
  std::printf("%-30s %-26s %15.6f %11.3g %15.6f %10.3g %3s %7s %9.1f\n", query.c_str(),
              window.c_str(), value, bound, exact, diff,
              diff <= bound * (1 + 1e-9) + 1e-9 ? "ok" : "!!", pct, us);
}

// Returns 1 when the file cannot be written or opened. After that, a failed query or a !! row
// shows in the output but leaves the return value at 0.
int run(const std::string& path) {
  const Day day = make_day();
  kelva_opts_t opts;
  // Zeroing leaves the state and signal columns with no bound of their own; the scan check further
  // down compares those two against a bound of 0.
  std::memset(&opts, 0, sizeof opts);
  opts.col_epsilon[0] = 0.05;
  opts.col_epsilon[2] = 0.005;

  // The measured write time covers opening the writer, adding all the rows and closing it.
  auto start = std::chrono::steady_clock::now();
  kelva_coltype_t types[kCols] = {KELVA_COL_FLOAT64, KELVA_COL_FLOAT64, KELVA_COL_FLOAT64,
                                  KELVA_COL_FLOAT64};
  kelva_writer_t* w = kelva_writer_open(path.c_str(), kNames, types, kCols, &opts);
  if (w == nullptr) {
    std::fprintf(stderr, "cannot create %s\n", path.c_str());
    return 1;
  }
  double row[kCols];
  for (size_t i = 0; i < day.ts.size(); ++i) {
    // Day is stored by column but the writer takes whole rows, so each row is gathered here first.
    for (size_t c = 0; c < kCols; ++c) row[c] = day.cols[c][i];
    const kelva_status_t s = kelva_writer_add_row(w, day.ts[i], row, kCols);
    if (s != KELVA_OK) {
      std::fprintf(stderr, "add_row: %s\n", kelva_status_str(s));
      // The writer is closed on this path too; the add_row error has already been reported, so the
      // status of the close is not needed.
      kelva_writer_close(w);
      return 1;
    }
  }
  // A failed close counts as a failed write, and nothing below tries to read the file in that
  // case.
  kelva_status_t status = kelva_writer_close(w);
  if (status != KELVA_OK) {
    std::fprintf(stderr, "close: %s\n", kelva_status_str(status));
    return 1;
  }
  const double write_s = seconds_since(start);

  kelva_file_info_t info;
  status = kelva_inspect(path.c_str(), &info);
  const uint64_t file_bytes = file_size(path);
  // Eight bytes for the timestamp and for each of the four values: 86400 * 5 * 8 = 3456000 bytes.
  const uint64_t raw_bytes = day.ts.size() * (1 + kCols) * sizeof(double);
  std::printf("kelva demo: one day of 1 Hz readings, %zu rows x %zu columns\n", day.ts.size(),
              kCols);
  std::printf("error bounds: temperature 0.05, price 0.005, state and signal none given\n\n");
  std::printf("written in %.1f ms: %u blocks, %" PRIu64
              " bytes; as raw float64 (timestamps + values) "
              "%" PRIu64 " bytes: %.2fx smaller\n",
              write_s * 1e3, status == KELVA_OK ? info.num_blocks : 0u, file_bytes, raw_bytes,
              file_bytes > 0 ? static_cast<double>(raw_bytes) / file_bytes : 0.0);

  kelva_reader_t* reader = kelva_reader_open(path.c_str());
  if (reader == nullptr) {
    std::fprintf(stderr, "cannot open %s for reading\n", path.c_str());
    return 1;
  }
  describe_columns(path, day);

  // The exact answers are those over the values written, which every error bound covers.
  const Day& dec = day;
  std::printf("\nexact answers below are computed from the values written\n");
  std::printf("'ok': |kelva - exact| <= error bound\n\n");
  std::printf("%-30s %-26s %15s %11s %15s %10s %3s %7s %9s\n", "query", "window", "kelva",
              "error bound", "exact", "|diff|", "", "% alg", "time us");
  print_rule();

  const int64_t h = 3600 * kSecond;
  // Zero on both sides leaves the range open, so this window holds all 86400 rows.
  const Window whole = window_of(dec, 0, 0);
  // Working hours with ends that fall between rows.
  const Window work = window_of(dec, kDayStart + 9 * h + 250000000, kDayStart + 17 * h - 333);
  // Both ends fall exactly on rows and both are included: rows 64817 to 67620, 2804 in all.
  const Window evening =
      window_of(dec, kDayStart + 18 * h + 17 * kSecond, kDayStart + 18 * h + 47 * 60 * kSecond);
  // Entries point at the windows above, and the printing loop recognises the whole day by
  // comparing addresses, so an equal copy of whole would be labelled with clock times instead.
  const struct {
    const char* label;
    Agg agg;
    size_t col;
    const Window* w;
  } aggs[] = {
      {"mean temperature", kMean, 0, &whole},
      {"mean temperature", kMean, 0, &work},
      {"min temperature", kMin, 0, &work},
      {"max temperature", kMax, 0, &whole},
      {"variance temperature", kVariance, 0, &work},
      {"mean state", kMean, 1, &work},
      {"max state", kMax, 1, &evening},
      {"sum price", kSum, 2, &work},
      {"min price", kMin, 2, &whole},
      {"variance price", kVariance, 2, &evening},
      {"mean signal", kMean, 3, &work},
      {"variance signal", kVariance, 3, &evening},
  };

  uint64_t count = 0;
  for (const Window* wd : {&whole, &work}) {
    const double us = time_us([&] { kelva_query_count(reader, wd->t0, wd->t1, &count); });
    const std::string win = clock_of(wd->t0) + "-" + clock_of(wd->t1);
    // The count is held to a bound of 0, so it has to match the number of rows in the window
    // exactly.
    print_row("count", wd == &whole ? "whole day" : win, static_cast<double>(count), 0,
              static_cast<double>(wd->hi - wd->lo), -1, us);
  }
  for (const auto& a : aggs) {
    // The lambda below writes r and s by reference on each repetition, so after timing they hold
    // the outcome of the last call.
    kelva_result_t r{};
    kelva_status_t s = KELVA_OK;
    auto call = [&] {
      switch (a.agg) {
        case kMean:
          s = kelva_query_mean(reader, kNames[a.col], a.w->t0, a.w->t1, &r);
          break;
        case kSum:
          s = kelva_query_sum(reader, kNames[a.col], a.w->t0, a.w->t1, &r);
          break;
        case kMin:
          s = kelva_query_min(reader, kNames[a.col], a.w->t0, a.w->t1, &r);
          break;
        case kMax:
          s = kelva_query_max(reader, kNames[a.col], a.w->t0, a.w->t1, &r);
          break;
        default:
          s = kelva_query_variance(reader, kNames[a.col], a.w->t0, a.w->t1, &r);
          break;
      }
    };
    const double us = time_us(call);
    // A failed query leaves no usable result in r, so it gets its own line and the loop goes on to
    // the next entry.
    if (s != KELVA_OK) {
      std::printf("%-30s failed: %s\n", a.label, kelva_status_str(s));
      continue;
    }
    const std::string win =
        a.w == &whole ? "whole day" : clock_of(a.w->t0) + "-" + clock_of(a.w->t1);
    print_row(a.label, win, r.value, r.error_bound, exact_agg(dec.cols[a.col], *a.w, a.agg),
              r.pct_algebraic, us);
  }

  // Conditional mean: temperature above 22 during working hours.
  {
    kelva_result_t r{};
    kelva_status_t s = KELVA_OK;
    const double us = time_us([&] {
      s = kelva_query_mean_where(reader, "temperature", work.t0, work.t1, 22.0, KELVA_CMP_GT, &r);
    });
    long double sum = 0;
    size_t n = 0;
    for (size_t i = work.lo; i < work.hi; ++i) {
      // The reference filters on the values written, while the query may filter on fitted ones, so
      // a row close to 22 can be counted on one side and not on the other.
      if (dec.cols[0][i] > 22.0) {
        sum += dec.cols[0][i];
        ++n;
      }
    }
    // The test on n keeps the mean below from dividing by zero when no written row passes.
    if (s == KELVA_OK && n > 0) {
      print_row("mean temperature where > 22", clock_of(work.t0) + "-" + clock_of(work.t1), r.value,
                r.error_bound, static_cast<double>(sum / n), r.pct_algebraic, us);
      std::printf("%-30s %-26s %15" PRIu64
                  " %11s %15zu   (rows passing; near the threshold a "
                  "fitted value may fall on the other side)\n",
                  "  rows passing", "", r.rows_scanned, "", n);
    } else {
      std::printf("%-30s status %s\n", "mean temperature where > 22", kelva_status_str(s));
    }
  }

  // Point lookup of every column at noon.
  {
    // Null names with a count of 0 ask for every column, so both arrays need room for kCols
    // entries.
    double values[kCols], bounds[kCols];
    uint32_t covered = 0;
    const int64_t noon = kDayStart + 12 * h;
    kelva_status_t s = KELVA_OK;
    const double us = time_us(
        [&] { s = kelva_query_value_at(reader, nullptr, 0, noon, values, bounds, &covered); });
    // With one row per second, the first row at or after noon is noon itself, row 43200.
    const size_t noon_row = window_of(dec, noon, 0).lo;
    // The status is part of the loop condition so that the arrays are not read after a failed
    // lookup.
    for (size_t c = 0; s == KELVA_OK && c < kCols; ++c) {
      print_row(std::string("value_at ") + kNames[c], clock_of(noon), values[c], bounds[c],
                dec.cols[c][noon_row], -1, us);
    }
  }

  // Downsampling and a scan: the largest distance from the rows written.
  {
    const uint32_t points = 1000;
    std::vector<double> values(points);
    std::vector<int64_t> ts(points);
    kelva_status_t s = KELVA_OK;
    const double us = time_us([&] {
      s = kelva_query_downsample(reader, "temperature", 0, 0, points, values.data(), ts.data());
    });
    double worst = 0;
    for (uint32_t i = 0; s == KELVA_OK && i < points; ++i) {
      // A NaN marks a point without a value, which has nothing to be compared with.
      if (std::isnan(values[i])) continue;
      // The written row nearest the point's timestamp.
      size_t k = window_of(dec, ts[i], 0).lo;
      // A point later than the last row is compared with the last row.
      if (k >= dec.ts.size()) k = dec.ts.size() - 1;
      // Steps back when the earlier row is nearer; a tie keeps the later one. For a point at 10.3
      // s, k starts at 11 and becomes 10, since 0.3 is less than 0.7.
      if (k > 0 && ts[i] - dec.ts[k - 1] < dec.ts[k] - ts[i]) --k;
      worst = std::max(worst, std::fabs(values[i] - dec.cols[0][k]));
    }
    std::printf("%-30s %-26s %15s %11.3g %15s %10.3g %3s %7s %9.1f\n", "downsample temperature",
                "whole day, 1000 pts", s == KELVA_OK ? "1000 points" : kelva_status_str(s), 0.05,
                "rows at the pts", worst, worst <= 0.05 + 1e-9 ? "ok" : "!!", "", us);

    const uint32_t max_rows = 1000;
    // Cells are laid out row by row, so column c of row r is at r * kCols + c.
    std::vector<double> cells(max_rows * kCols);
    std::vector<int64_t> scan_ts(max_rows);
    uint32_t rows = 0;
    // The scan has no end time, so max_rows is what stops it, 1000 rows on from 08:00.
    const int64_t from = kDayStart + 8 * h;
    const double scan_us = time_us([&] {
      s = kelva_query_scan(reader, nullptr, 0, from, 0, cells.data(), scan_ts.data(), max_rows,
                           &rows, nullptr);
    });
    // Row 28800, the written row that the first scanned row is compared with.
    const size_t lo = window_of(dec, from, 0).lo;
    for (size_t c = 0; s == KELVA_OK && c < kCols; ++c) {
      double scan_worst = 0;
      for (uint32_t r = 0; r < rows; ++r) {
        scan_worst = std::max(scan_worst, std::fabs(cells[r * kCols + c] - dec.cols[c][lo + r]));
      }
      // Repeats the bounds given to the writer in opts; the two have to be changed together.
      const double bound = c == 0 ? 0.05 : (c == 2 ? 0.005 : 0.0);
      std::printf("%-30s %-26s %15s %11.3g %15s %10.3g %3s %7s %9.1f\n",
                  (std::string("scan ") + kNames[c]).c_str(), "08:00:00, 1000 rows",
                  (std::to_string(rows) + " rows").c_str(), bound, "rows written", scan_worst,
                  scan_worst <= bound + 1e-6 ? "ok" : "!!", "", scan_us);
    }
  }
  print_rule();
  std::printf(
      "segment columns answer from their fitted curves, so their values lie within the\n"
      "column's bound of what was written; the other codecs answer exactly.\n");
  kelva_reader_close(reader);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  bool remove_after = false;
  if (argc > 1) {
    path = argv[1];
  } else {
    const char* tmp = std::getenv("TMPDIR");
    // The process id in the name keeps runs at the same time from writing to one file. An empty
    // TMPDIR is treated like an unset one.
    path = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/kelva_demo_" +
           std::to_string(static_cast<long>(getpid())) + ".kelva";
    remove_after = true;
  }
  const int rc = run(path);
  // Runs even when run failed, so a partly written temporary file goes too. A path given on the
  // command line is kept.
  if (remove_after) std::remove(path.c_str());
  return rc;
}
