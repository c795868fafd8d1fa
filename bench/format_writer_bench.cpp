// Format writer throughput for a full 512-block file into a memory sink, beside memcpy of
// the same number of bytes into the same sink.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_baseline.h"
#include "core/format/writer.h"

namespace {

// Drives the format writer with prebuilt blocks, so that its own work is timed and no encoding is.
// write_file runs one complete file through init, header, blocks and footer, in that order, and
// the writer hands its bytes to sink_write, which appends them to a preallocated MemorySink. The
// second benchmark calls sink_write directly with records of about the same size.
constexpr uint32_t kColumns = 4;
constexpr uint32_t kRows = 4096;

struct MemorySink {
  std::vector<uint8_t> buffer;
  size_t used = 0;
};

kelva_status_t sink_write(const void* bytes, uint64_t length, void* user) {
  MemorySink* sink = static_cast<MemorySink*>(user);
  // used never exceeds the buffer size, so the subtraction cannot wrap. The buffer is not grown
  // here, which keeps reallocation out of the timings.
  if (length > sink->buffer.size() - sink->used) return KELVA_ERR_MEMORY;
  std::memcpy(sink->buffer.data() + sink->used, bytes, length);
  sink->used += length;
  return KELVA_OK;
}

// Raw-with-statistics sized payloads (48-byte header plus 8 bytes a row) and a small
// timestamp section: the writer treats both as opaque bytes.
struct Blocks {
  std::vector<uint8_t> ts_section = std::vector<uint8_t>(6 + 4096, 0x11);
  std::vector<uint8_t> payload = std::vector<uint8_t>(48 + 8 * kRows, 0x22);
  // Holds pointers into the two vectors above, so a copied Blocks would still point at the buffers
  // of the original; pass it by reference.
  encoded_block block{};
  Blocks() {
    block.num_rows = kRows;
    block.ts_section = ts_section.data();
    block.ts_section_len = static_cast<uint32_t>(ts_section.size());
    for (uint32_t c = 0; c < kColumns; ++c) {
      block.cols[c].codec = KELVA_CODEC_RAW_STATS;
      // All four columns share one payload buffer.
      block.cols[c].payload = payload.data();
      block.cols[c].payload_len = static_cast<uint32_t>(payload.size());
      block.cols[c].stats.count = kRows;
    }
  }
};

// Returns the file size in bytes, or 0 when any step fails. Rewinding the sink makes each call
// overwrite the previous file.
size_t write_file(fmt_writer* writer, const column_descriptor* cols, Blocks& blocks,
                  MemorySink& sink) {
  sink.used = 0;
  if (fmt_writer_init(writer, cols, kColumns, sink_write, &sink, 0.01) != KELVA_OK) return 0;
  if (fmt_writer_write_header(writer) != KELVA_OK) return 0;
  for (uint32_t b = 0; b < KELVA_MAX_BLOCKS; ++b) {
    // Consecutive blocks get adjoining, non-overlapping time ranges: block 0 covers 0 to 4095,
    // block 1 covers 4096 to 8191.
    blocks.block.ts_first = static_cast<int64_t>(b) * kRows;
    blocks.block.ts_last = blocks.block.ts_first + kRows - 1;
    if (fmt_writer_write_block(writer, &blocks.block) != KELVA_OK) return 0;
  }
  if (fmt_writer_write_footer(writer) != KELVA_OK) return 0;
  return sink.used;
}

void BM_FormatWriter512Blocks(benchmark::State& state) {
  auto writer = std::make_unique<fmt_writer>();
  column_descriptor cols[kColumns] = {};
  for (uint32_t c = 0; c < kColumns; ++c) cols[c].name[0] = static_cast<char>('a' + c);
  Blocks blocks;
  MemorySink sink;
  // A block carries 4 * 32816 + 4102 = 135366 bytes, so 512 of them take about 66 MiB and leave
  // room for the rest of the file. resize also writes every byte, so the pages are mapped before
  // timing starts.
  sink.buffer.resize(size_t{80} << 20);
  // This untimed run finds the size that the baseline has to copy and catches a failing writer
  // before the loop.
  const size_t file_size = write_file(writer.get(), cols, blocks, sink);
  if (file_size == 0) {
    state.SkipWithError("writer failed");
    return;
  }
  const double baseline = kelva_bench::memcpy_bytes_per_second(file_size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(write_file(writer.get(), cols, blocks, sink));
    benchmark::ClobberMemory();
  }
  state.counters["file_MiB"] = static_cast<double>(file_size) / (1 << 20);
  kelva_bench::report_vs_memcpy(state, file_size, baseline);
}

// The same bytes copied into the same sink in one call per block record, the least any
// streaming writer has to do.
void BM_MemcpySameBytes(benchmark::State& state) {
  Blocks blocks;
  MemorySink sink;
  sink.buffer.resize(size_t{80} << 20);
  std::vector<uint8_t> record(kColumns * blocks.payload.size() + blocks.ts_section.size() + 64,
                              0x33);
  size_t file_size = 0;
  for (auto _ : state) {
    sink.used = 0;
    for (uint32_t b = 0; b < KELVA_MAX_BLOCKS; ++b) {
      sink_write(record.data(), record.size(), &sink);
    }
    benchmark::ClobberMemory();
    file_size = sink.used;
  }
  kelva_bench::report_vs_memcpy(state, file_size, kelva_bench::memcpy_bytes_per_second(file_size));
}

BENCHMARK(BM_FormatWriter512Blocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
