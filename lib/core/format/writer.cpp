// Format writer. A file is written in one forward pass, in the layout of layout.h; the
// header's total_rows, ts_first and ts_last stay 0 (readers take them from the footer).
//
// The CRC of a block record covers every byte before it and is folded in as the bytes are
// emitted. The byte count only advances for bytes the sink accepted, so after a failure it
// is still the true file position, and a block enters the index only once fully written.
#include "core/format/writer.h"

#include <cstddef>
#include <cstring>
#include <limits>

#include "core/bytes.h"
#include "core/codecs/crc32.h"
#include "core/common.h"

namespace {

using kelva::kMaxBlocks;
using kelva::kMaxColumns;
using kelva::kMaxNameLen;

size_t name_length(const char* name) {
  size_t n = 0;
  while (n < kMaxNameLen && name[n] != '\0') ++n;
  return n;
}

// One callback call each; on success the byte count advances by the length and, while
// crc_active is set, the bytes are folded into crc. On failure nothing changes.
kelva_status_t emit(fmt_writer* writer, const void* bytes, size_t length) {
  if (writer == nullptr || (bytes == nullptr && length > 0)) return KELVA_ERR_PARAM;
  if (length == 0) return KELVA_OK;
  const kelva_status_t status = writer->write(bytes, length, writer->user);
  if (status != KELVA_OK) return status;
  writer->bytes_written += length;
  if (writer->crc_active) writer->crc = kelva_crc32c_update(writer->crc, bytes, length);
  return KELVA_OK;
}

kelva_status_t emit_u8(fmt_writer* writer, uint8_t value) { return emit(writer, &value, 1); }

// Emits value in its little-endian form of Size bytes.
template <size_t Size, typename T>
kelva_status_t emit_stored(fmt_writer* writer, T value, void (*store)(uint8_t*, T)) {
  uint8_t bytes[Size];
  store(bytes, value);
  return emit(writer, bytes, Size);
}

kelva_status_t emit_u32(fmt_writer* writer, uint32_t value) {
  return emit_stored<4>(writer, value, kelva::store_u32_le);
}

kelva_status_t emit_u64(fmt_writer* writer, uint64_t value) {
  return emit_stored<8>(writer, value, kelva::store_u64_le);
}

kelva_status_t emit_i64(fmt_writer* writer, int64_t value) {
  return emit_stored<8>(writer, value, kelva::store_i64_le);
}

kelva_status_t emit_f64(fmt_writer* writer, double value) {
  return emit_stored<8>(writer, value, kelva::store_f64_le);
}

kelva_status_t emit_u16(fmt_writer* writer, uint16_t value) {
  return emit_stored<2>(writer, value, kelva::store_u16_le);
}

kelva_status_t check_record_room(const fmt_writer* writer) {
  return writer->num_blocks >= kMaxBlocks ? KELVA_ERR_FULL : KELVA_OK;
}

bool valid_row_count(uint32_t num_rows) { return num_rows >= 1 && num_rows <= kelva::kBlockRows; }

// Checks everything write_block relies on before any byte goes out, so a refused block
// leaves the file as it was.
kelva_status_t check_block(const fmt_writer* writer, const encoded_block* block) {
  if (!valid_row_count(block->num_rows)) return KELVA_ERR_PARAM;
  if (block->ts_section_len > 0 && block->ts_section == nullptr) return KELVA_ERR_PARAM;
  uint64_t size = kelva::kBlockRecordFixedSize + block->ts_section_len + kelva::kBlockCrcSize;
  for (uint32_t c = 0; c < writer->num_cols; ++c) {
    const encoded_column& col = block->cols[c];
    if (col.codec > 0xFFu) return KELVA_ERR_PARAM;
    if (col.payload_len > 0 && col.payload == nullptr) return KELVA_ERR_PARAM;
    if (col.aux_len > 0 && col.aux == nullptr) return KELVA_ERR_PARAM;
    size += kelva::kColumnEntryFixedSize + static_cast<uint64_t>(col.payload_len) + col.aux_len;
  }
  return size <= std::numeric_limits<uint32_t>::max() ? KELVA_OK : KELVA_ERR_PARAM;
}

// Enters a fully written record into the index; the caller fills its statistics row, which
// starts zeroed for the columns it does not fill.
col_block_stats* enter_block(fmt_writer* writer, uint64_t offset, uint32_t num_rows,
                             int64_t ts_first, int64_t ts_last) {
  const uint32_t b = writer->num_blocks;
  block_index_entry& entry = writer->blocks[b];
  entry.offset = offset;
  entry.size = static_cast<uint32_t>(writer->bytes_written - offset);
  entry.num_rows = num_rows;
  entry.ts_first = ts_first;
  entry.ts_last = ts_last;
  for (col_block_stats& s : writer->stats[b]) s = col_block_stats{};
  writer->num_blocks = b + 1;
  writer->total_rows += num_rows;
  if (ts_first < writer->ts_min) writer->ts_min = ts_first;
  if (ts_last > writer->ts_max) writer->ts_max = ts_last;
  return writer->stats[b];
}

// Everything of a block record that its checksum covers.
kelva_status_t emit_block_body(fmt_writer* writer, const encoded_block* block) {
  KELVA_TRY(emit_u32(writer, block->flags));
  KELVA_TRY(emit_u32(writer, block->num_rows));
  KELVA_TRY(emit_i64(writer, block->ts_first));
  KELVA_TRY(emit_i64(writer, block->ts_last));
  KELVA_TRY(emit_u32(writer, block->ts_section_len));
  KELVA_TRY(emit(writer, block->ts_section, block->ts_section_len));
  for (uint32_t c = 0; c < writer->num_cols; ++c) {
    const encoded_column& col = block->cols[c];
    KELVA_TRY(emit_u8(writer, static_cast<uint8_t>(col.codec)));
    KELVA_TRY(emit_u32(writer, col.payload_len));
    KELVA_TRY(emit(writer, col.payload, col.payload_len));
    KELVA_TRY(emit_u32(writer, col.aux_len));
    KELVA_TRY(emit(writer, col.aux, col.aux_len));
  }
  return KELVA_OK;
}

}  // namespace

extern "C" {

kelva_status_t fmt_writer_init(fmt_writer* writer, const column_descriptor* cols, uint32_t num_cols,
                               fmt_write_fn write, void* user, double epsilon) {
  if (writer == nullptr || cols == nullptr || write == nullptr) return KELVA_ERR_PARAM;
  if (num_cols < 1 || num_cols > kMaxColumns) return KELVA_ERR_PARAM;
  // The block tables are not cleared: a block's entry and its statistics row are written
  // in full when it is entered, and nothing reads past num_blocks. Clearing 1.3 MB would
  // cost more than encoding a small block (the tiered store runs a writer per block).
  uint8_t* const base = reinterpret_cast<uint8_t*>(writer);
  std::memset(base, 0, offsetof(fmt_writer, blocks));
  std::memset(base + offsetof(fmt_writer, num_blocks), 0,
              sizeof *writer - offsetof(fmt_writer, num_blocks));
  for (uint32_t c = 0; c < num_cols; ++c) {
    column_descriptor& dst = writer->cols[c];
    const size_t len = name_length(cols[c].name);
    std::memcpy(dst.name, cols[c].name, len);
    dst.type = cols[c].type;
    dst.codec = cols[c].codec;
    dst.epsilon = cols[c].epsilon;
  }
  writer->num_cols = num_cols;
  writer->epsilon = epsilon;
  writer->write = write;
  writer->user = user;
  writer->version = kelva::kFormatVersion;
  writer->ts_min = std::numeric_limits<int64_t>::max();
  writer->ts_max = std::numeric_limits<int64_t>::min();
  return KELVA_OK;
}

kelva_status_t fmt_writer_write_header(fmt_writer* writer) {
  if (writer == nullptr) return KELVA_ERR_PARAM;
  writer->crc_active = false;
  const uint8_t zeros[18] = {};
  KELVA_TRY(emit(writer, kelva::kMagic, sizeof kelva::kMagic));
  KELVA_TRY(emit_u16(writer, writer->version));
  KELVA_TRY(emit_u16(writer, static_cast<uint16_t>(writer->num_cols)));
  KELVA_TRY(emit_u32(writer, 0));  // reserved
  KELVA_TRY(emit_u64(writer, 0));  // total rows: readers sum the footer
  KELVA_TRY(emit_f64(writer, writer->epsilon));
  KELVA_TRY(emit_i64(writer, 0));  // first and last timestamps: not known yet
  KELVA_TRY(emit_i64(writer, 0));
  KELVA_TRY(emit(writer, zeros, sizeof zeros));
  for (uint32_t c = 0; c < writer->num_cols; ++c) {
    const column_descriptor& col = writer->cols[c];
    const size_t len = name_length(col.name);
    KELVA_TRY(emit_u8(writer, static_cast<uint8_t>(len)));
    KELVA_TRY(emit(writer, col.name, len));
    KELVA_TRY(emit_u8(writer, static_cast<uint8_t>(col.type)));
    KELVA_TRY(emit_u8(writer, static_cast<uint8_t>(col.codec)));
    KELVA_TRY(emit_f64(writer, writer->col_epsilon[c]));
  }
  return KELVA_OK;
}

kelva_status_t fmt_writer_write_block(fmt_writer* writer, const encoded_block* block) {
  if (writer == nullptr || block == nullptr) return KELVA_ERR_PARAM;
  KELVA_TRY(check_record_room(writer));
  KELVA_TRY(check_block(writer, block));
  const uint64_t offset = writer->bytes_written;
  writer->crc = 0xFFFFFFFFu;
  writer->crc_active = true;
  const kelva_status_t status = emit_block_body(writer, block);
  writer->crc_active = false;
  KELVA_TRY(status);
  KELVA_TRY(emit_u32(writer, ~writer->crc));

  col_block_stats* stats =
      enter_block(writer, offset, block->num_rows, block->ts_first, block->ts_last);
  for (uint32_t c = 0; c < writer->num_cols; ++c) stats[c] = block->cols[c].stats;
  return KELVA_OK;
}

kelva_status_t fmt_writer_append_record(fmt_writer* writer, const uint8_t* record, uint32_t size,
                                        uint32_t num_rows, int64_t ts_first, int64_t ts_last,
                                        const col_block_stats* stats, uint32_t num_stats) {
  if (writer == nullptr || record == nullptr) return KELVA_ERR_PARAM;
  KELVA_TRY(check_record_room(writer));
  if (!valid_row_count(num_rows)) return KELVA_ERR_PARAM;
  if (size < kelva::kBlockRecordFixedSize + kelva::kBlockCrcSize) return KELVA_ERR_PARAM;
  const uint64_t offset = writer->bytes_written;
  writer->crc_active = false;
  KELVA_TRY(emit(writer, record, size));
  col_block_stats* row = enter_block(writer, offset, num_rows, ts_first, ts_last);
  const uint32_t kept = num_stats < writer->num_cols ? num_stats : writer->num_cols;
  for (uint32_t c = 0; stats != nullptr && c < kept; ++c) row[c] = stats[c];
  return KELVA_OK;
}

bool fmt_stats_count_word(const col_block_stats* stats, uint16_t version, uint64_t* word) {
  if (stats->flags == 0) {
    *word = stats->count;
    return true;
  }
  if (version < kelva::kStatsFlagsFormatVersion || stats->count > UINT32_MAX) return false;
  *word = stats->count | uint64_t{stats->flags} << 32;
  return true;
}

bool fmt_stats_store(uint8_t* out, const col_block_stats* stats, uint16_t version) {
  uint64_t word = 0;
  if (!fmt_stats_count_word(stats, version, &word)) return false;
  kelva::store_f64_le(out, stats->min);
  kelva::store_f64_le(out + 8, stats->max);
  kelva::store_f64_le(out + 16, stats->sum);
  kelva::store_u64_le(out + 24, word);
  kelva::store_u32_le(out + 32, stats->num_segments);
  return true;
}

kelva_status_t fmt_writer_write_footer(fmt_writer* writer) {
  if (writer == nullptr) return KELVA_ERR_PARAM;
  writer->crc_active = false;
  // Flags the header's version cannot hold are refused before any byte goes out.
  uint64_t word = 0;
  for (uint32_t b = 0; b < writer->num_blocks; ++b) {
    for (uint32_t c = 0; c < writer->num_cols; ++c) {
      if (!fmt_stats_count_word(&writer->stats[b][c], writer->version, &word)) {
        return KELVA_ERR_PARAM;
      }
    }
  }
  const uint64_t footer_offset = writer->bytes_written;
  for (uint32_t b = 0; b < writer->num_blocks; ++b) {
    const block_index_entry& entry = writer->blocks[b];
    KELVA_TRY(emit_u64(writer, entry.offset));
    KELVA_TRY(emit_u32(writer, entry.size));
    KELVA_TRY(emit_u32(writer, entry.num_rows));
    KELVA_TRY(emit_i64(writer, entry.ts_first));
    KELVA_TRY(emit_i64(writer, entry.ts_last));
    for (uint32_t c = 0; c < writer->num_cols; ++c) {
      const col_block_stats& s = writer->stats[b][c];
      (void)fmt_stats_count_word(&s, writer->version, &word);
      KELVA_TRY(emit_f64(writer, s.min));
      KELVA_TRY(emit_f64(writer, s.max));
      KELVA_TRY(emit_f64(writer, s.sum));
      KELVA_TRY(emit_u64(writer, word));
      KELVA_TRY(emit_u32(writer, s.num_segments));
    }
  }
  return emit_u64(writer, footer_offset);
}

}  // extern "C"
