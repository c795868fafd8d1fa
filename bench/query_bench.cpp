// Queries through the mapped reader on 512-block files (2,097,152 rows), one file per data
// shape, each against a baseline measured in the same run:
//   - whole-file mean, min, max and count against summing the decoded column in memory;
//   - windowed mean, sum, min, max and variance over 1, 10 and 50 % of the rows (ends between
//     rows) against decoding the window's blocks with decoder_read_column and summing its rows;
//   - downsampling to 1000 points against decoding the window (for the whole file also
//     against summing the decoded column in memory);
//   - value_at and a 1000-row scan: latency per call.
// Counter x_faster is baseline time / query time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_baseline.h"
#include "core/decoder.h"
#include "kelva.h"

namespace {

// Builds one data file per shape on first use and times queries on it against a plain computation
// of comparable scope. dataset() writes the file through the public writer, loads it into memory
// for the block decoder, decodes the whole column and opens the mapped reader. BM_Query then times
// a baseline on the decoded column or the decoder and runs the query through the reader, while
// BM_RowQueries reports latency alone. The data sets live until the process ends, and main deletes
// their files after the benchmarks have run.
constexpr size_t kRows = 512 * 4096;
constexpr int64_t kStart = 1700000000LL * 1000000000LL;
constexpr int64_t kStep = 1000000000LL;

// The values index kShapeNames and the cache in dataset() and arrive as benchmark arguments, so
// the order here must match the names.
enum Shape { kSegments, kQuantised, kDecimal, kRunLength, kRaw, kNumShapes };
const char* const kShapeNames[] = {"segments", "quantised", "decimal", "runlength", "raw"};

struct MemorySource {
  const std::vector<uint8_t>* bytes;
  uint64_t pos;
};

kelva_status_t mem_read(void* buffer, uint64_t length, void* user) {
  MemorySource* src = static_cast<MemorySource*>(user);
  // Testing the position first keeps the subtraction from wrapping after a seek past the end. A
  // read that does not fit fails whole and leaves the position unchanged.
  if (src->pos > src->bytes->size() || length > src->bytes->size() - src->pos) return KELVA_ERR_IO;
  std::memcpy(buffer, src->bytes->data() + src->pos, length);
  src->pos += length;
  return KELVA_OK;
}

kelva_status_t mem_seek(int64_t offset, int whence, void* user) {
  MemorySource* src = static_cast<MemorySource*>(user);
  // Only absolute offsets are accepted. An offset beyond the end passes here and is refused by the
  // next read.
  if (whence != 0 || offset < 0) return KELVA_ERR_IO;
  src->pos = static_cast<uint64_t>(offset);
  return KELVA_OK;
}

// source points at file, and the decoder is given the address of source, so a Dataset must stay
// where it was built; dataset() allocates it on the heap and hands out pointers.
struct Dataset {
  std::string path;
  std::vector<int64_t> ts;
  std::vector<double> decoded;  // the column as the decoder gives it back
  std::vector<uint8_t> file;    // for the baseline's decoder
  MemorySource source{nullptr, 0};
  std::unique_ptr<decoder> dec;
  kelva_reader_t* reader = nullptr;
};

std::vector<double> make_values(Shape shape) {
  // Each shape has a fixed seed of its own, so its values repeat from run to run and do not depend
  // on which other shapes were built.
  std::mt19937_64 rng(99 + shape);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> v(kRows);
  int64_t cents = 10000;
  for (size_t i = 0; i < kRows; ++i) {
    const double t = static_cast<double>(i);
    switch (shape) {
      case kSegments:
        v[i] = 20 + 5 * std::sin(t / 5000) + std::sin(t / 300) + 0.01 * gauss(rng);
        break;
      case kQuantised:
        v[i] = 100 * unit(rng);
        break;
      case kDecimal:
        // The walk moves in whole cents on every third row, so each value has at most two decimals
        // and appears three times in a row.
        if (i % 3 == 0) cents += static_cast<int64_t>(std::lround(gauss(rng) * 4));
        v[i] = static_cast<double>(cents) / 100.0;
        break;
      case kRunLength:
        // Gives runs of equal values: row 3699 yields 4 + 0 = 4, row 3700 yields 4 + 1 = 5, and
        // row 4500 yields 5 + 1 = 6, which wraps to 0.
        v[i] = static_cast<double>((i / 900 + i / 3700) % 6);
        break;
      default:
        v[i] = 1e3 * gauss(rng);
        break;
    }
  }
  return v;
}

Dataset* dataset(Shape shape) {
  static Dataset* sets[kNumShapes] = {};
  // The library may call a benchmark function several times while it settles on an iteration
  // count; only the first call for a shape pays for building the file.
  if (sets[shape] != nullptr) return sets[shape];
  Dataset* d = new Dataset;
  d->path = "/tmp/kelva_query_bench_" + std::to_string(static_cast<long>(getpid())) + "_" +
            kShapeNames[shape] + ".kelva";
  const std::vector<double> values = make_values(shape);
  kelva_opts_t opts;
  std::memset(&opts, 0, sizeof opts);
  // The error bound depends on the shape: 0.05 for segments, 0.5 for quantised and 0 for the rest.
  opts.epsilon = shape == kSegments ? 0.05 : (shape == kQuantised ? 0.5 : 0.0);
  const char* names[] = {"v"};
  const kelva_coltype_t types[] = {KELVA_COL_FLOAT64};
  kelva_writer_t* w = kelva_writer_open(d->path.c_str(), names, types, 1, &opts);
  d->ts.resize(kRows);
  for (size_t i = 0; i < kRows; ++i) {
    // Timestamps are slightly irregular: the offset cycles through 0 to 6000 ns. That is far below
    // the step of one second, so they still strictly increase.
    d->ts[i] = kStart + static_cast<int64_t>(i) * kStep + static_cast<int64_t>(i % 7) * 1000;
    if (w != nullptr) kelva_writer_add_row(w, d->ts[i], &values[i], 1);
  }
  if (w != nullptr) kelva_writer_close(w);
  FILE* f = std::fopen(d->path.c_str(), "rb");
  if (f != nullptr) {
    std::fseek(f, 0, SEEK_END);
    d->file.resize(static_cast<size_t>(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    if (std::fread(d->file.data(), 1, d->file.size(), f) != d->file.size()) d->file.clear();
    std::fclose(f);
  }
  d->source = MemorySource{&d->file, 0};
  d->dec = std::make_unique<decoder>();
  decoder_init(d->dec.get(), mem_read, mem_seek, &d->source, d->file.size());
  d->decoded.resize(kRows);
  for (uint32_t b = 0; b < d->dec->reader.num_blocks; ++b) {
    // Block b fills the rows from b * 4096 on, so the column comes out in file order.
    decoder_read_column(d->dec.get(), b, 0, d->decoded.data() + static_cast<size_t>(b) * 4096,
                        4096);
  }
  d->reader = kelva_reader_open(d->path.c_str());
  sets[shape] = d;
  return d;
}

struct Window {
  int64_t t0, t1;
  size_t lo, hi;  // rows [lo, hi)
};

// pct of the rows, starting 30 % into the file, both ends between two rows.
Window window_of(const Dataset& d, double pct) {
  // The extra 123 rows help put the start inside a block. For 1 % the window is rows 629268 to
  // 650238, that is from row 2580 of block 153 to row 3070 of block 158, so both edge blocks are
  // partly covered.
  const size_t lo = kRows * 3 / 10 + 123;
  const size_t hi = std::min(kRows, lo + static_cast<size_t>(kRows * pct / 100.0));
  // Neighbouring rows are almost a second apart, so moving each end outward by 1 ns selects the
  // same rows whether the ends count as inclusive or exclusive.
  return Window{d.ts[lo] - 1, d.ts[hi - 1] + 1, lo, hi};
}

// Decodes the window's blocks with the block decoder and sums the rows inside it.
double decode_window_and_sum(Dataset& d, const Window& w, std::vector<double>* scratch) {
  double sum = 0;
  // The window must hold at least one row, because hi - 1 would wrap at zero, and scratch needs
  // room for a full block of 4096 values.
  const uint32_t b0 = static_cast<uint32_t>(w.lo / 4096);
  const uint32_t b1 = static_cast<uint32_t>((w.hi - 1) / 4096);
  for (uint32_t b = b0; b <= b1; ++b) {
    decoder_read_column(d.dec.get(), b, 0, scratch->data(), scratch->size());
    // Clips the window to this block and makes it relative to the block's first row; blocks in the
    // middle run from 0 to 4096.
    const size_t first =
        std::max(w.lo, static_cast<size_t>(b) * 4096) - static_cast<size_t>(b) * 4096;
    const size_t last =
        std::min(w.hi, static_cast<size_t>(b + 1) * 4096) - static_cast<size_t>(b) * 4096;
    for (size_t i = first; i < last; ++i) sum += (*scratch)[i];
  }
  return sum;
}

using kelva_bench::seconds_per_call;

enum Query { kMean, kSum, kMin, kMax, kVariance, kCount, kDownsample };
const char* const kQueryNames[] = {"mean", "sum", "min", "max", "variance", "count", "downsample"};

// Gives all queries one signature. A count is stored in r->value, while downsampling fills points,
// whose size sets the number of points, and leaves r untouched.
kelva_status_t run_query(Dataset& d, Query q, int64_t t0, int64_t t1, kelva_result_t* r,
                         std::vector<double>* points) {
  uint64_t count = 0;
  switch (q) {
    case kMean:
      return kelva_query_mean(d.reader, "v", t0, t1, r);
    case kSum:
      return kelva_query_sum(d.reader, "v", t0, t1, r);
    case kMin:
      return kelva_query_min(d.reader, "v", t0, t1, r);
    case kMax:
      return kelva_query_max(d.reader, "v", t0, t1, r);
    case kVariance:
      return kelva_query_variance(d.reader, "v", t0, t1, r);
    case kCount: {
      const kelva_status_t s = kelva_query_count(d.reader, t0, t1, &count);
      r->value = static_cast<double>(count);
      return s;
    }
    default:
      return kelva_query_downsample(d.reader, "v", t0, t1, static_cast<uint32_t>(points->size()),
                                    points->data(), nullptr);
  }
}

// state.range(0): shape; range(1): query; range(2): window in tenths of a percent (0: whole file
// against the column in memory, -1: whole file against decoding it).
void BM_Query(benchmark::State& state) {
  const Shape shape = static_cast<Shape>(state.range(0));
  const Query query = static_cast<Query>(state.range(1));
  // An argument of 10 means 1 %. The argument -1 gives -0.1, which fails every pct > 0 test and so
  // selects the whole file, with decode_whole choosing the baseline.
  const double pct = static_cast<double>(state.range(2)) / 10.0;
  const bool decode_whole = state.range(2) < 0;
  Dataset& d = *dataset(shape);
  if (d.reader == nullptr) {
    state.SkipWithError("the data file could not be written or opened");
    return;
  }
  // Zero for both times asks for the whole file, and the row range 0 to kRows makes the decoding
  // baseline cover the same rows.
  Window w{0, 0, 0, kRows};
  if (pct > 0) w = window_of(d, pct);
  std::vector<double> scratch(4096);
  std::vector<double> points(1000);
  kelva_result_t r{};
  // An untimed first run stops the benchmark if the query fails, so the loop need not check the
  // status.
  if (run_query(d, query, w.t0, w.t1, &r, &points) != KELVA_OK) {
    state.SkipWithError("query failed");
    return;
  }
  // Whole-file answers compare with summing the column in memory; windows with decoding.
  double sink = 0;
  const double base = pct > 0 || decode_whole
                          ? seconds_per_call([&] { sink += decode_window_and_sum(d, w, &scratch); })
                          : seconds_per_call([&] {
                              double s = 0;
                              for (double v : d.decoded) s += v;
                              sink += s;
                            });
  benchmark::DoNotOptimize(sink);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    run_query(d, query, w.t0, w.t1, &r, &points);
    benchmark::DoNotOptimize(r);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  state.counters["query_us"] = seconds * 1e6;
  state.counters["baseline_us"] = base * 1e6;
  state.counters["x_faster"] = base / seconds;
  // Count and downsample pass no result struct to the library, so there is no percentage to report
  // for them.
  state.counters["pct_alg"] = query == kCount || query == kDownsample ? 0 : r.pct_algebraic;
  state.SetLabel(std::string(kShapeNames[shape]) + " " + kQueryNames[query] + " " +
                 (pct > 0 ? std::to_string(pct).substr(0, 4) + "%"
                          : (decode_whole ? "whole vs decoding" : "whole")));
}

// Registers 22 cases per shape: 4 on the whole file, 15 over windows and 3 for downsampling, whose
// argument -1 repeats the whole file against decoding.
void QueryArgs(benchmark::internal::Benchmark* b) {
  for (int shape = 0; shape < kNumShapes; ++shape) {
    for (int q : {kMean, kMin, kMax, kCount}) b->Args({shape, q, 0});
    for (int pct : {10, 100, 500}) {
      for (int q : {kMean, kSum, kMin, kMax, kVariance}) b->Args({shape, q, pct});
    }
    b->Args({shape, kDownsample, 0});
    b->Args({shape, kDownsample, 100});
    b->Args({shape, kDownsample, -1});
  }
}
BENCHMARK(BM_Query)->Apply(QueryArgs)->Unit(benchmark::kMicrosecond);

// Latency of one point lookup and of a 1000-row scan.
void BM_RowQueries(benchmark::State& state) {
  const Shape shape = static_cast<Shape>(state.range(0));
  const bool scan = state.range(1) != 0;
  Dataset& d = *dataset(shape);
  if (d.reader == nullptr) {
    state.SkipWithError("the data file could not be written or opened");
    return;
  }
  std::vector<double> cells(1000);
  std::vector<int64_t> ts(1000);
  double value = 0, bound = 0;
  uint32_t rows = 0;
  size_t k = 0;
  for (auto _ : state) {
    // The step 7919 is odd and kRows is a power of two, so all rows are visited before one
    // repeats. It also exceeds a block of 4096 rows, so consecutive lookups fall in different
    // blocks: rows 1000003 and 1007922 lie in blocks 244 and 246.
    const size_t row = (k++ * 7919 + 1000003) % kRows;
    if (scan) {
      kelva_query_scan(d.reader, nullptr, 0, d.ts[row], 0, cells.data(), ts.data(), 1000, &rows,
                       nullptr);
    } else {
      kelva_query_value_at(d.reader, nullptr, 0, d.ts[row], &value, &bound, nullptr);
    }
    benchmark::DoNotOptimize(cells.data());
    benchmark::DoNotOptimize(value);
  }
  state.SetLabel(std::string(kShapeNames[shape]) + (scan ? " scan 1000 rows" : " value_at"));
}
BENCHMARK(BM_RowQueries)
    ->ArgsProduct({{kSegments, kQuantised, kDecimal, kRunLength, kRaw}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// Written out in place of BENCHMARK_MAIN so that the data files can be deleted after the run. The
// paths must be built exactly as in dataset(); for a shape that was filtered out, remove fails
// without consequence.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int s = 0; s < kNumShapes; ++s) {
    const std::string path = "/tmp/kelva_query_bench_" +
                             std::to_string(static_cast<long>(getpid())) + "_" + kShapeNames[s] +
                             ".kelva";
    std::remove(path.c_str());
  }
  return 0;
}
