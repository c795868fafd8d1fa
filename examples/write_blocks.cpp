// Writes a small data file with the format writer from two hand-made blocks, then reads the
// file back and prints its size and each block's checksum.
//
//   write_blocks [path]     (default: write_blocks.kelva in the current directory)
//
// Each block holds a timestamp section (a delta-of-delta stream of evenly spaced
// timestamps with one seek entry) and, per column, a raw-with-statistics payload: a
// 48-byte statistics header followed by the values.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/bytes.h"
#include "core/format/writer.h"
#include "kelva.h"

namespace {

// Encodes two blocks by hand, passes them to the format writer through a stdio callback, then
// rereads each block's record and checks its checksum. timestamp_section and raw_payload build the
// bytes, and HandMadeBlock keeps them alive while its encoded_block points at them. The writer
// calls go in a fixed order: init, header, blocks, footer. Its block index is used afterwards to
// find the records.
constexpr uint32_t kColumns = 2;

// user is the FILE pointer given to fmt_writer_init. A short write is reported as an I/O error.
kelva_status_t file_write(const void* bytes, uint64_t length, void* user) {
  FILE* file = static_cast<FILE*>(user);
  return std::fwrite(bytes, 1, length, file) == length ? KELVA_OK : KELVA_ERR_IO;
}

// t0, then the first step, then one zero delta-of-delta per further row; a single seek
// entry for row 0 at stream offset 0.
std::vector<uint8_t> timestamp_section(int64_t t0, int64_t step, uint32_t rows) {
  // Needs at least 2 rows, because rows - 2 is unsigned. For 200 rows the stream is the 8-byte
  // start, the varint of the step and 198 zero bytes.
  std::vector<uint8_t> stream(8);
  kelva::store_i64_le(stream.data(), t0);
  uint8_t varint[kelva::kMaxVarintBytes];
  const size_t n = kelva::varint_put_u64(varint, kelva::zigzag_encode(step));
  stream.insert(stream.end(), varint, varint + n);
  stream.insert(stream.end(), rows - 2, 0);

  // Two bytes for the number of seek entries, 16 for the single entry (timestamp, row, offset) and
  // 4 for the stream length, with the stream following.
  std::vector<uint8_t> section(2 + 16 + 4);
  kelva::store_u16_le(&section[0], 1);
  kelva::store_i64_le(&section[2], t0);
  kelva::store_u32_le(&section[10], 0);  // row
  kelva::store_u32_le(&section[14], 0);  // offset
  kelva::store_u32_le(&section[18], static_cast<uint32_t>(stream.size()));
  section.insert(section.end(), stream.begin(), stream.end());
  return section;
}

// One reduction feeds both the header inside the payload and *stats, so the two agree. 200 values
// take 48 + 8 * 200 = 1648 bytes.
std::vector<uint8_t> raw_payload(const std::vector<double>& values, col_block_stats* stats) {
  double sum, min, max, sum_sq;
  uint64_t nonzero;
  kelva_stats_reduce(values.data(), values.size(), &sum, &min, &max, &sum_sq, &nonzero);
  std::vector<uint8_t> payload(48 + 8 * values.size());
  kelva::store_f64_le(&payload[0], sum);
  kelva::store_f64_le(&payload[8], min);
  kelva::store_f64_le(&payload[16], max);
  kelva::store_f64_le(&payload[24], sum_sq);
  kelva::store_u64_le(&payload[32], values.size());
  kelva::store_u64_le(&payload[40], nonzero);
  for (size_t i = 0; i < values.size(); ++i) kelva::store_f64_le(&payload[48 + 8 * i], values[i]);
  *stats = col_block_stats{min, max, sum, values.size(), 0};
  return payload;
}

// block holds raw pointers into the vectors of the same object, so these must not be resized once
// set and must outlive the write. A copy's block would still point at the source's buffers.
struct HandMadeBlock {
  std::vector<uint8_t> ts_section;
  std::vector<uint8_t> payloads[kColumns];
  encoded_block block{};

  HandMadeBlock(int64_t t0, int64_t step, uint32_t rows) {
    ts_section = timestamp_section(t0, step, rows);
    block.ts_first = t0;
    // The last timestamp is that of the last row, not one step past it: 200 rows at one second end
    // 199 s after t0.
    block.ts_last = t0 + step * (rows - 1);
    block.num_rows = rows;
    block.ts_section = ts_section.data();
    block.ts_section_len = static_cast<uint32_t>(ts_section.size());
    std::vector<double> temp(rows), load(rows);
    for (uint32_t i = 0; i < rows; ++i) {
      const double t = static_cast<double>(t0 + step * i) * 1e-9;
      temp[i] = 20.0 + 2.0 * std::sin(t / 600.0);
      load[i] = static_cast<double>(i % 7);
    }
    const std::vector<double>* columns[kColumns] = {&temp, &load};
    for (uint32_t c = 0; c < kColumns; ++c) {
      encoded_column& col = block.cols[c];
      payloads[c] = raw_payload(*columns[c], &col.stats);
      col.codec = KELVA_CODEC_RAW_STATS;
      col.payload = payloads[c].data();
      col.payload_len = static_cast<uint32_t>(payloads[c].size());
    }
  }
};

int fail(const char* what, kelva_status_t status) {
  std::fprintf(stderr, "write_blocks: %s: %s\n", what, kelva_status_str(status));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "write_blocks.kelva";
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return fail(path, KELVA_ERR_IO);

  column_descriptor cols[kColumns] = {{"temp", KELVA_COL_FLOAT64, 0, 0.0},
                                      {"load", KELVA_COL_FLOAT64, 0, 0.0}};
  auto writer = std::make_unique<fmt_writer>();  // fixed tables: about 1.3 MiB
  // Each later step runs only while status is still OK, so the first error skips the rest and is
  // the one reported.
  kelva_status_t status = fmt_writer_init(writer.get(), cols, kColumns, file_write, file, 0.01);
  if (status == KELVA_OK) status = fmt_writer_write_header(writer.get());
  const int64_t second = 1000000000;
  // The second block starts one step after the first one's last row: 1700000199 s, then 1700000200
  // s.
  HandMadeBlock blocks[] = {HandMadeBlock(1700000000 * second, second, 200),
                            HandMadeBlock(1700000200 * second, second, 150)};
  for (HandMadeBlock& b : blocks) {
    if (status == KELVA_OK) status = fmt_writer_write_block(writer.get(), &b.block);
  }
  if (status == KELVA_OK) status = fmt_writer_write_footer(writer.get());
  // fclose flushes what stdio still buffers, so a write error may show up only here. It runs after
  // a failure as well, and does not replace an earlier error.
  if (std::fclose(file) != 0 && status == KELVA_OK) status = KELVA_ERR_IO;
  if (status != KELVA_OK) return fail("writing", status);

  // Read the records back and check each checksum against its bytes.
  file = std::fopen(path, "rb");
  if (file == nullptr) return fail(path, KELVA_ERR_IO);
  std::printf("%s: %" PRIu64 " bytes, %u blocks, %" PRIu64 " rows\n", path, writer->bytes_written,
              writer->num_blocks, writer->total_rows);
  int bad = 0;
  for (uint32_t b = 0; b < writer->num_blocks; ++b) {
    // The writer object outlives the closed file, and its index gives the offset and size of each
    // record.
    const block_index_entry& entry = writer->blocks[b];
    std::vector<uint8_t> record(entry.size);
    if (std::fseek(file, static_cast<long>(entry.offset), SEEK_SET) != 0 ||
        std::fread(record.data(), 1, record.size(), file) != record.size()) {
      std::fclose(file);
      return fail("reading back", KELVA_ERR_IO);
    }
    // The last 4 bytes of a record hold its checksum, which covers all the bytes before them, so
    // both steps leave those 4 out.
    const uint32_t stored = kelva::load_u32_le(&record[record.size() - 4]);
    const uint32_t computed = kelva_crc32c(0, record.data(), record.size() - 4);
    std::printf("block %u: offset %" PRIu64 ", %u bytes, %u rows, crc32c 0x%08X %s\n", b,
                entry.offset, entry.size, entry.num_rows, stored,
                stored == computed ? "(ok)" : "(MISMATCH)");
    // Adds 1 for each mismatch, so one bad block makes the exit code 1 while the remaining blocks
    // are still checked.
    bad += stored != computed;
  }
  std::fclose(file);
  return bad == 0 ? 0 : 1;
}
