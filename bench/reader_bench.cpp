// The read path on a full file (512 blocks, 2,097,152 rows, one smooth and one raw column):
// opening a reader through the mapping and through buffered reads, decoding every block's
// timestamps and values beside memcpy of the decoded bytes, and the memory an open reader
// keeps resident.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "adapters/c_api_reader.h"
#include "adapters/file_io.h"
#include "adapters/file_provider.h"
#include "adapters/mmap_provider.h"
#include "bench_baseline.h"
#include "core/codecs/dod.h"
#include "core/codecs/pla.h"
#include "core/decoder.h"
#include "core/query/block_access.h"
#include "core/query/engine.h"
#include "kelva.h"

namespace {

// Every benchmark here reads one data file, which bench_file() writes the first time it is asked
// and hands out by path afterwards. The decode benchmarks run over the same blocks and finish in
// report_decode, so their rates share one byte count and one memcpy baseline and can be compared
// directly. Two of them drive the block decoder with different read callbacks, and the third works
// on the engine's block views. A failed open ends an open benchmark with an error, while a failed
// decode aborts the process, so no rate comes from a partial pass.
constexpr uint64_t kRows = 512ull * KELVA_BLOCK_ROWS;
constexpr int kColumns = 2;
// Timestamps plus both columns, as 8-byte values.
constexpr uint64_t kDecodedBytes = kRows * 8 * (1 + kColumns);

// The empty static path marks the file as not yet written. The first caller pays for the writing,
// so callers ask for the path before their timed loop. The process id keeps concurrent runs from
// sharing a file.
const std::string& bench_file() {
  static std::string path;
  if (!path.empty()) return path;
  path = "/tmp/kelva_reader_bench_" + std::to_string(getpid()) + ".kelva";
  const char* names[] = {"smooth", "raw"};
  const kelva_coltype_t types[] = {KELVA_COL_FLOAT64, KELVA_COL_FLOAT64};
  kelva_opts_t opts{};
  opts.epsilon = 0.01;
  // One bit per column, counted from zero: column 1 is 1 << 1 = 2.
  opts.col_skip = 2;  // the second column is always stored raw
  kelva_writer_t* w = kelva_writer_open(path.c_str(), names, types, kColumns, &opts);
  if (w == nullptr) std::abort();
  // The fixed seed gives the same noise on each run with the same standard library.
  std::mt19937_64 rng(1);
  std::normal_distribution<double> noise(0, 1);
  int64_t ts = 1'700'000'000'000'000'000;
  for (uint64_t i = 0; i < kRows; ++i) {
    const double row[kColumns] = {20 + 5 * std::sin(i * 1e-4) + 2 * std::sin(i * 3e-3),
                                  100 * noise(rng)};
    // The timestamp is advanced before it is passed, so the first row lies one step after the
    // start value and timestamps rise strictly.
    if (kelva_writer_add_row(w, ts += 1'000'000, row, kColumns) != KELVA_OK) std::abort();
  }
  if (kelva_writer_close(w) != KELVA_OK) std::abort();
  // Registered after path is constructed, so the handler runs before path is destroyed. The lambda
  // can name path without a capture because it is static, and only a captureless lambda converts
  // to the function pointer atexit takes.
  std::atexit([] { std::remove(path.c_str()); });
  return path;
}

// Measured once, on the first report, which comes after that benchmark's timed loop has ended.
double memcpy_rate() {
  static const double rate = kelva_bench::memcpy_bytes_per_second(kDecodedBytes);
  return rate;
}

// The second field of statm is the resident size in pages; the first is read only to get past it.
// Returns 0 if the figure can't be read.
uint64_t resident_bytes() {
  long pages_total = 0, pages_resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
  std::fclose(f);
  return static_cast<uint64_t>(pages_resident) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

void BM_ReaderOpenMapped(benchmark::State& state) {
  const std::string& path = bench_file();
  for (auto _ : state) {
    kelva_reader_t* reader = kelva_reader_open(path.c_str());
    // An open can also succeed through buffered reads, so a non-null reader is not enough: without
    // the mapped test this could time the other path.
    if (reader == nullptr || reader->mapped == 0) {
      state.SkipWithError("mapping failed");
      break;
    }
    benchmark::DoNotOptimize(reader->eng.provider->num_blocks);
    kelva_reader_close(reader);
  }
}
BENCHMARK(BM_ReaderOpenMapped)->Unit(benchmark::kMicrosecond);

// What kelva_reader_open does when the mapping is refused.
void BM_ReaderOpenBuffered(benchmark::State& state) {
  const std::string& path = bench_file();
  for (auto _ : state) {
    kelva_reader_t* reader = kelva_reader_open_buffered(path.c_str());
    if (reader == nullptr) {
      state.SkipWithError("buffered open failed");
      break;
    }
    benchmark::DoNotOptimize(reader->eng.provider->num_blocks);
    kelva_reader_close(reader);
  }
}
BENCHMARK(BM_ReaderOpenBuffered)->Unit(benchmark::kMicrosecond);

// Call after the loop, since it uses the final iteration count. One iteration stands for 2,097,152
// * 3 = 6,291,456 values, or 50,331,648 bytes.
void report_decode(benchmark::State& state) {
  kelva_bench::report_vs_memcpy(state, kDecodedBytes, memcpy_rate());
  state.counters["values_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRows * (1 + kColumns)),
                         benchmark::Counter::kIsRate);
}

// Every block's timestamps and both columns through the block decoder (one block read and
// checksum per call).
void decode_all(benchmark::State& state, const decoder* dec) {
  std::vector<int64_t> ts(KELVA_BLOCK_ROWS);
  std::vector<double> values(KELVA_BLOCK_ROWS);
  for (auto _ : state) {
    for (uint32_t b = 0; b < dec->reader.num_blocks; ++b) {
      if (decoder_read_timestamps(dec, b, ts.data(), ts.size()) != KELVA_OK) std::abort();
      // Both columns decode into the same buffer, the second overwriting the first; only the work
      // counts.
      for (uint32_t c = 0; c < kColumns; ++c) {
        if (decoder_read_column(dec, b, c, values.data(), values.size()) != KELVA_OK) std::abort();
      }
      benchmark::DoNotOptimize(ts.data());
      benchmark::DoNotOptimize(values.data());
    }
  }
  report_decode(state);
}

void BM_DecodeAllBuffered(benchmark::State& state) {
  // The decoder gets the address of this handle for its callbacks, so it must stay in scope and
  // open until decode_all returns.
  file_io_cell cell = std::fopen(bench_file().c_str(), "rb");
  auto* dec = static_cast<decoder*>(std::calloc(1, sizeof(decoder)));
  if (decoder_init(dec, file_io_read, file_io_seek, &cell, file_io_size(cell)) != KELVA_OK) {
    std::abort();
  }
  decode_all(state, dec);
  std::free(dec);
  std::fclose(cell);
}
BENCHMARK(BM_DecodeAllBuffered)->Unit(benchmark::kMillisecond);

void BM_DecodeAllMapped(benchmark::State& state) {
  mmap_provider mp{};
  auto* reader = static_cast<fmt_reader*>(std::calloc(1, sizeof(fmt_reader)));
  if (mmap_provider_open(&mp, reader, bench_file().c_str()) != KELVA_OK) std::abort();
  // The cursor starts at offset 0 and reads out of the mapping, so the mapping is closed only
  // after decoding.
  mmap_cursor cursor{mp.map_base, mp.map_length, 0};
  auto* dec = static_cast<decoder*>(std::calloc(1, sizeof(decoder)));
  if (decoder_init(dec, mmap_io_read, mmap_io_seek, &cursor, mp.map_length) != KELVA_OK) {
    std::abort();
  }
  decode_all(state, dec);
  std::free(dec);
  mmap_provider_close(&mp);
  std::free(reader);
}
BENCHMARK(BM_DecodeAllMapped)->Unit(benchmark::kMillisecond);

// The engine's way through a mapped reader: one view per block, its timestamps and both
// columns decoded from it without copying the block.
void BM_DecodeAllEngineView(benchmark::State& state) {
  kelva_reader_t* reader = kelva_reader_open(bench_file().c_str());
  if (reader == nullptr) std::abort();
  const engine* eng = kelva_reader_engine(reader);
  std::vector<int64_t> ts(KELVA_BLOCK_ROWS);
  std::vector<double> values(KELVA_BLOCK_ROWS);
  for (auto _ : state) {
    for (uint32_t b = 0; b < eng->provider->num_blocks; ++b) {
      block_ctx ctx{};
      if (block_ctx_open(eng, b, &ctx) != KELVA_OK) std::abort();
      // Row bounds are inclusive: a full block of 4096 rows is 0 to 4095.
      if (block_ctx_decode_times(&ctx, 0, ctx.num_rows - 1, ts.data()) != KELVA_OK) {
        std::abort();
      }
      for (uint32_t c = 0; c < kColumns; ++c) {
        fmt_column_entry col;
        if (block_ctx_find_column(&ctx, c, &col) != KELVA_OK) std::abort();
        kelva_status_t status;
        // The PLA codecs decode into the caller's buffer, with the record count taken as payload
        // length over record size. Other codecs return a buffer of their own, which is freed here
        // before the status is tested.
        if (col.codec == KELVA_CODEC_PLA_LINEAR || col.codec == KELVA_CODEC_PLA_CHEB3) {
          const size_t record =
              col.codec == KELVA_CODEC_PLA_LINEAR ? PLA_LINEAR_RECORD_SIZE : PLA_CUBIC_RECORD_SIZE;
          status = pla_decode(col.payload, col.payload_len / record,
                              col.codec == KELVA_CODEC_PLA_LINEAR ? 0 : 1, col.aux, col.aux_len,
                              ctx.num_rows, values.data());
        } else {
          double* decoded = nullptr;
          status =
              get_block_values(col.payload, col.payload_len, col.codec, ctx.num_rows, &decoded);
          benchmark::DoNotOptimize(decoded);
          std::free(decoded);
        }
        if (status != KELVA_OK) std::abort();
      }
      benchmark::DoNotOptimize(ts.data());
      benchmark::DoNotOptimize(values.data());
      // The column payloads point into this view, so it is closed only after both columns are
      // decoded.
      block_ctx_close(&ctx);
    }
  }
  report_decode(state);
  kelva_reader_close(reader);
}
BENCHMARK(BM_DecodeAllEngineView)->Unit(benchmark::kMillisecond);

// Resident memory an open reader adds, right after opening and after reading every block
// through it (the mapped pages of the file then count too).
void BM_ReaderResidentMemory(benchmark::State& state) {
  const std::string& path = bench_file();
  // Large blocks then always come fresh from the system, so what the reader touches shows
  // up in the resident set instead of hiding in memory an earlier benchmark freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Overwritten on each iteration, so the counters show the last one.
  double opened_kib = 0, scanned_kib = 0, file_kib = 0;
  for (auto _ : state) {
    const uint64_t before = resident_bytes();
    kelva_reader_t* reader = kelva_reader_open(path.c_str());
    if (reader == nullptr) std::abort();
    const uint64_t opened = resident_bytes();
    const engine* eng = kelva_reader_engine(reader);
    uint64_t sum = 0;
    for (uint32_t b = 0; b < eng->provider->num_blocks; ++b) {
      block_ctx ctx{};
      if (block_ctx_open(eng, b, &ctx) != KELVA_OK) std::abort();
      // Reading one byte in every 512 touches each page, eight times for a 4096-byte page, which
      // brings it into the resident set. The sum keeps the loads from being optimized away.
      for (uint64_t i = 0; i < ctx.size; i += 512) sum += ctx.data[i];
      block_ctx_close(&ctx);
    }
    benchmark::DoNotOptimize(sum);
    const uint64_t scanned = resident_bytes();
    // Read before the close, while the reader still exists.
    file_kib = static_cast<double>(reader->mmap.map_length) / 1024;
    kelva_reader_close(reader);
    opened_kib = static_cast<double>(opened - before) / 1024;
    scanned_kib = static_cast<double>(scanned - before) / 1024;
  }
  state.counters["open_KiB"] = opened_kib;
  state.counters["after_scan_KiB"] = scanned_kib;
  state.counters["file_KiB"] = file_kib;
  state.counters["reader_record_KiB"] = static_cast<double>(sizeof(kelva_reader_t)) / 1024;
}
BENCHMARK(BM_ReaderResidentMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
