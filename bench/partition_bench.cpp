// The partitioned store beside single files, each figure against a baseline run in the same
// iteration on the same rows:
//   push:    kelva_partition_push into daily partitions (30 days, then close) beside
//            kelva_writer_add_row of the same rows into one file (vs_writer: its throughput
//            over the writer's; 1.0 is parity).
//   mean:    kelva_partition_query_mean over 30 daily partitions beside open + mean + close of
//            one file holding the same rows (vs_one_file), unbounded and over 15 days.
//   compact: kelva_partition_compact of the 30 daily partitions into one file: rows/s, and
//            vs_writer against writing those rows afresh.
// Directories live in /dev/shm when it exists, so the disk's sync latency does not swamp the
// figures (both sides sync the same way).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kelva.h"

namespace {

// Times the partitioned store and the single-file writer or reader on one shared set of 600,000
// rows. rows() builds that set once, and write_one_file and push_partitions turn it into a file or
// a directory of partitions and return the seconds taken. Each benchmark adds up both sides' times
// over its iterations and reports their quotient, while SetIterationTime passes only the partition
// side to the library as the measured time.
constexpr int64_t kDay = 86400000000000ll;
constexpr int kDays = 30;
constexpr int kRowsPerDay = 20000;
constexpr uint32_t kCols = 4;
constexpr size_t kRows = static_cast<size_t>(kDays) * kRowsPerDay;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Rows {
  std::vector<int64_t> ts;
  std::vector<double> values;  // row-major
};

// The rows are built on the first call and shared afterwards, so both sides of a comparison store
// identical data.
const Rows& rows() {
  static const Rows r = [] {
    Rows d;
    d.ts.resize(kRows);
    d.values.resize(kRows * kCols);
    for (size_t i = 0; i < kRows; ++i) {
      // Timestamps start exactly on a day boundary and advance by 86400 s / 20000 = 4.32 s, which
      // divides evenly, so every day gets exactly 20000 rows and the set fills 30 daily
      // partitions.
      d.ts[i] = 19000 * kDay + static_cast<int64_t>(i) * (kDay / kRowsPerDay);
      const double x = static_cast<double>(i);
      d.values[i * kCols + 0] = 20.0 + 10.0 * std::sin(x * 0.001);
      d.values[i * kCols + 1] = std::round(50.0 + 30.0 * std::cos(x * 0.0003));
      d.values[i * kCols + 2] = static_cast<double>((i / 500) % 5);
      d.values[i * kCols + 3] = std::fmod(x * 0.37, 17.0);
    }
    return d;
  }();
  return r;
}

// Returns a path without creating anything there, after deleting what an earlier run may have
// left. The process id keeps simultaneous runs apart.
std::string scratch_dir(const char* name) {
  const char* root = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string dir = std::string(root) + "/kelva_bench_" + name + "_" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  return dir;
}

const char* const kNames[kCols] = {"smooth", "integer", "steps", "saw"};

kelva_partition_config_t config_for(const std::string& dir) {
  kelva_partition_config_t c;
  // Fields that are not set below stay zero.
  std::memset(&c, 0, sizeof c);
  // snprintf cuts an overlong path to fit and still terminates it.
  std::snprintf(c.dir, sizeof c.dir, "%s", dir.c_str());
  c.granularity = KELVA_PARTITION_DAY;
  c.num_cols = kCols;
  for (uint32_t i = 0; i < kCols; ++i) std::snprintf(c.columns[i].name, 64, "%s", kNames[i]);
  c.epsilon = 0.01;
  return c;
}

double write_one_file(const std::string& path) {
  const kelva_coltype_t types[kCols] = {};
  kelva_opts_t opts{};
  opts.epsilon = 0.01;
  // Fetched before the clock starts, so building the rows on first use is not charged to the
  // writer.
  const Rows& r = rows();
  const auto start = Clock::now();
  kelva_writer_t* w = kelva_writer_open(path.c_str(), kNames, types, kCols, &opts);
  for (size_t i = 0; i < kRows; ++i) kelva_writer_add_row(w, r.ts[i], &r.values[i * kCols], kCols);
  kelva_writer_close(w);
  return seconds_since(start);
}

// Returns the seconds from open to the end of close, or -1 if the store cannot be opened.
double push_partitions(const std::string& dir) {
  const kelva_partition_config_t c = config_for(dir);
  const Rows& r = rows();
  const auto start = Clock::now();
  kelva_partition_t* p = nullptr;
  if (kelva_partition_open(&p, &c) != KELVA_OK) return -1;
  for (size_t i = 0; i < kRows; ++i) kelva_partition_push(p, r.ts[i], &r.values[i * kCols], kCols);
  kelva_partition_close(p);
  return seconds_since(start);
}

void BM_PartitionPush(benchmark::State& state) {
  const std::string dir = scratch_dir("push");
  const std::string file = scratch_dir("push_file") + ".kelva";
  double partition_s = 0, writer_s = 0;
  for (auto _ : state) {
    writer_s += write_one_file(file);
    // Each iteration pushes the same timestamps, so it has to start from an empty directory rather
    // than add to the partitions of the one before.
    std::filesystem::remove_all(dir);
    const double s = push_partitions(dir);
    if (s < 0) state.SkipWithError("open failed");
    partition_s += s;
    state.SetIterationTime(s);
  }
  std::filesystem::remove_all(dir);
  std::remove(file.c_str());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
  // Both sides handle the same rows, so the writer's time over the partitions' time equals the
  // ratio of their throughputs; 2 s against 4 s gives 0.5.
  state.counters["vs_writer"] = writer_s / partition_s;
}
BENCHMARK(BM_PartitionPush)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Mean over the partitions beside the same rows in one file; arg 0: no window, 1: 15 days.
void BM_PartitionMean(benchmark::State& state) {
  const std::string dir = scratch_dir("mean");
  const std::string file = scratch_dir("mean_file") + ".kelva";
  write_one_file(file);
  push_partitions(dir);
  const kelva_partition_config_t c = config_for(dir);
  kelva_partition_t* p = nullptr;
  // The store is opened once, outside the timing, whereas the single file is opened and closed
  // inside each iteration.
  if (kelva_partition_open(&p, &c) != KELVA_OK) {
    state.SkipWithError("open failed");
    return;
  }
  // The window runs from just after midnight of day 19007 to just before midnight of day 19022,
  // touching 15 partitions. Its start lies 12345 ns past the first row of day 19007 and so leaves
  // that row out, which means the first partition is only partly covered. The last row of day
  // 19021 is 4.32 s before midnight and stays inside.
  const int64_t t0 = state.range(0) == 0 ? 0 : 19007 * kDay + 12345;
  const int64_t t1 = state.range(0) == 0 ? 0 : 19022 * kDay - 999;
  double partition_s = 0, file_s = 0, sink = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    kelva_reader_t* r = kelva_reader_open(file.c_str());
    kelva_result_t one{};
    kelva_query_mean(r, "smooth", t0, t1, &one);
    kelva_reader_close(r);
    file_s += seconds_since(start);
    start = Clock::now();
    kelva_result_t all{};
    kelva_partition_query_mean(p, "smooth", t0, t1, &all);
    const double s = seconds_since(start);
    partition_s += s;
    state.SetIterationTime(s);
    // Adding up both answers and handing the sum to DoNotOptimize keeps the results in use.
    sink += all.value + one.value;
  }
  benchmark::DoNotOptimize(sink);
  kelva_partition_close(p);
  std::filesystem::remove_all(dir);
  std::remove(file.c_str());
  state.counters["vs_one_file"] = file_s / partition_s;
}
BENCHMARK(BM_PartitionMean)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_PartitionCompact(benchmark::State& state) {
  const std::string dir = scratch_dir("compact");
  const std::string file = scratch_dir("compact_file") + ".kelva";
  const kelva_partition_config_t c = config_for(dir);
  double compact_s = 0, writer_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Compaction changes the store, so every iteration rebuilds the 30 daily partitions first.
    // Neither that nor writing the comparison file counts towards compact_s.
    std::filesystem::remove_all(dir);
    push_partitions(dir);
    writer_s += write_one_file(file);
    kelva_partition_t* p = nullptr;
    kelva_partition_open(&p, &c);
    state.ResumeTiming();
    const auto start = Clock::now();
    if (kelva_partition_compact(p, 0, 0) != KELVA_OK) state.SkipWithError("compaction failed");
    const double s = seconds_since(start);
    compact_s += s;
    state.SetIterationTime(s);
    kelva_partition_close(p);
  }
  std::filesystem::remove_all(dir);
  std::remove(file.c_str());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
  state.counters["vs_writer"] = writer_s / compact_s;
}
// The fixed count bounds the total run time, since the untimed rebuilding in each iteration would
// not enter the library's own choice of a count.
BENCHMARK(BM_PartitionCompact)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
