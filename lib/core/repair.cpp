// Repairing a file:
//
//   source := header block_record* [anything: a record cut short, a footer, garbage]
//   block_record := reserved:u32 num_rows:u32 ts_first:i64 ts_last:i64 T:u32 ts_section[T]
//                   (codec:u8 P:u32 payload[P] A:u32 aux[A])^num_cols crc32c:u32
//
// A record's length is only known by walking its lengths, so the walk reads it piece by
// piece, each length checked against what the file still holds before it is used.
#include "core/repair.h"

#include <cstdlib>
#include <cstring>

#include "core/bytes.h"
#include "core/codecs/crc32.h"
#include "core/codecs/dod.h"
#include "core/codecs/pla.h"
#include "core/codecs/raw_stats.h"
#include "core/common.h"
#include "core/decoder.h"

namespace {

using kelva::load_f64_le;
using kelva::load_i64_le;
using kelva::load_u16_le;
using kelva::load_u32_le;

constexpr uint64_t kRecordHead = kelva::kBlockRecordFixedSize;
constexpr uint64_t kMinRecord = kRecordHead + kelva::kBlockCrcSize;

// A byte buffer that grows to the largest record seen.
class Buffer {
 public:
  uint8_t* data() { return bytes_.get(); }
  bool reserve(uint64_t size) {
    if (size <= capacity_) return true;
    if (size > SIZE_MAX) return false;
    uint64_t grown = capacity_ * 2 > size ? capacity_ * 2 : size;
    if (grown < 65536) grown = 65536;
    void* const p = kelva::mem_realloc(bytes_.get(), static_cast<size_t>(grown));
    if (p == nullptr) return false;
    (void)bytes_.release();
    bytes_.reset(static_cast<uint8_t*>(p));
    capacity_ = grown;
    return true;
  }

 private:
  kelva::HeapArray<uint8_t> bytes_;
  uint64_t capacity_ = 0;
};

// Decoding room for one block, shared by every record checked.
struct Scratch {
  Buffer record;
  kelva::HeapArray<int64_t> ts;
  kelva::HeapArray<double> values;
};

kelva_status_t read_at(const repair_source* s, uint64_t offset, void* buffer, uint64_t length) {
  if (offset > s->file_length || length > s->file_length - offset) return KELVA_ERR_FORMAT;
  KELVA_TRY(s->seek(static_cast<int64_t>(offset), 0, s->user));
  return s->read(buffer, length, s->user);
}

// Reads `length` more bytes of the record at `*filled`, within the `room` the file holds.
kelva_status_t read_more(const repair_source* s, Buffer* buffer, uint64_t room, uint64_t length,
                         uint64_t* filled) {
  if (length > room - *filled) return KELVA_ERR_FORMAT;
  if (!buffer->reserve(*filled + length)) return KELVA_ERR_MEMORY;
  KELVA_TRY(s->read(buffer->data() + *filled, length, s->user));
  *filled += length;
  return KELVA_OK;
}

// Reads the record that starts at offset by walking its lengths.
kelva_status_t read_record_walk(const repair_source* s, uint64_t offset, Buffer* buffer,
                                uint32_t* size) {
  if (offset > s->file_length || s->file_length - offset < kMinRecord) return KELVA_ERR_FORMAT;
  const uint64_t room = s->file_length - offset;
  KELVA_TRY(s->seek(static_cast<int64_t>(offset), 0, s->user));
  uint64_t filled = 0;
  KELVA_TRY(read_more(s, buffer, room, kRecordHead, &filled));
  KELVA_TRY(read_more(s, buffer, room, load_u32_le(buffer->data() + 24), &filled));
  for (uint32_t c = 0; c < s->num_cols; ++c) {
    KELVA_TRY(read_more(s, buffer, room, 5, &filled));
    KELVA_TRY(read_more(s, buffer, room, load_u32_le(buffer->data() + filled - 4), &filled));
    KELVA_TRY(read_more(s, buffer, room, 4, &filled));
    KELVA_TRY(read_more(s, buffer, room, load_u32_le(buffer->data() + filled - 4), &filled));
  }
  KELVA_TRY(read_more(s, buffer, room, kelva::kBlockCrcSize, &filled));
  if (filled > UINT32_MAX) return KELVA_ERR_FORMAT;
  *size = static_cast<uint32_t>(filled);
  return KELVA_OK;
}

// Statistics as the encoder gathers them: min and max replaced only by strictly smaller or
// larger values, the sum in row order.
col_block_stats summarise(const double* v, uint32_t n) {
  col_block_stats s{};
  s.min = v[0];
  s.max = v[0];
  double sum = 0.0;
  for (uint32_t i = 0; i < n; ++i) {
    if (v[i] < s.min) s.min = v[i];
    if (v[i] > s.max) s.max = v[i];
    sum += v[i];
  }
  s.sum = sum;
  s.count = n;
  return s;
}

// Checks that a record in memory is intact and fills its index entry (offset left alone)
// and its column statistics.
kelva_status_t check_record(const repair_source* s, const uint8_t* record, uint32_t size,
                            Scratch* scratch, block_index_entry* entry, col_block_stats* stats) {
  if (size < kMinRecord) return KELVA_ERR_FORMAT;
  const uint32_t n = load_u32_le(record + 4);
  if (n == 0 || n > kelva::kBlockRows) return KELVA_ERR_FORMAT;
  entry->size = size;
  entry->num_rows = n;
  entry->ts_first = load_i64_le(record + 8);
  entry->ts_last = load_i64_le(record + 16);
  if (s->version >= 2 && kelva_crc32c_of(record, size - kelva::kBlockCrcSize) !=
                             load_u32_le(record + size - kelva::kBlockCrcSize)) {
    return KELVA_ERR_CORRUPT;
  }
  fmt_block_frame frame;
  KELVA_TRY(fmt_block_frame_parse(record, size, &frame));
  KELVA_TRY(fmt_block_timestamps(&frame, n, scratch->ts.get()));
  if (scratch->ts[0] != entry->ts_first || scratch->ts[n - 1] != entry->ts_last) {
    return KELVA_ERR_FORMAT;
  }
  uint64_t position = frame.col_offset;
  for (uint32_t c = 0; c < s->num_cols; ++c) {
    fmt_column_entry column;
    KELVA_TRY(fmt_block_find_column(record, size, position, 0, &column));
    double* const values = scratch->values.get();
    KELVA_TRY(decoder_decode_entry(&column, n, values));
    col_block_stats& st = stats[c];
    st = summarise(values, n);
    // Segments decode only to within their bound: their statistics are flagged as such.
    switch (column.codec) {
      case KELVA_CODEC_PLA_LINEAR:
        st.num_segments = static_cast<uint32_t>(column.payload_len / PLA_LINEAR_RECORD_SIZE);
        st.flags = kelva::kStatsFromDecodedValues;
        break;
      case KELVA_CODEC_PLA_CHEB3:
        st.num_segments = static_cast<uint32_t>(column.payload_len / PLA_CUBIC_RECORD_SIZE);
        st.flags = kelva::kStatsFromDecodedValues;
        break;
      case KELVA_CODEC_DECIMAL:
      case KELVA_CODEC_QUANT8:
      case KELVA_CODEC_QUANT16:
      case KELVA_CODEC_GRID: {
        // Lossy codecs keep the statistics of the values as written.
        raw_stats_hdr hdr;
        KELVA_TRY(raw_stats_parse_hdr(column.payload, column.payload_len, &hdr));
        st.min = hdr.min;
        st.max = hdr.max;
        st.sum = hdr.sum;
        break;
      }
      default:
        break;
    }
    // Statistics the file's readers would refuse (a lossy header's min above its max, more
    // segments than rows) make the block unusable.
    if (!fmt_stats_sound(&st, n)) return KELVA_ERR_FORMAT;
    position += column.entry_size;
  }
  return position == size - kelva::kBlockCrcSize ? KELVA_OK : KELVA_ERR_FORMAT;
}

void keep_block(repair_plan* plan, uint64_t offset, const block_index_entry& entry,
                const col_block_stats* stats, uint32_t num_cols) {
  const uint32_t b = plan->num_blocks;
  plan->index[b] = entry;
  plan->index[b].offset = offset;
  std::memcpy(plan->stats[b], stats, sizeof(col_block_stats) * num_cols);
  plan->num_blocks = b + 1;
  plan->total_rows += entry.num_rows;
}

// Record after record from offset, up to the first that is not intact.
kelva_status_t plan_by_walk(const repair_source* s, uint64_t offset, Scratch* scratch,
                            repair_plan* plan) {
  col_block_stats stats[KELVA_MAX_COLUMNS];
  while (plan->num_blocks < kelva::kMaxBlocks) {
    uint32_t size = 0;
    kelva_status_t status = read_record_walk(s, offset, &scratch->record, &size);
    block_index_entry entry{};
    if (status == KELVA_OK) {
      status = check_record(s, scratch->record.data(), size, scratch, &entry, stats);
    }
    if (status == KELVA_ERR_MEMORY) return status;
    if (status != KELVA_OK) break;
    keep_block(plan, offset, entry, stats, s->num_cols);
    offset += size;
  }
  return KELVA_OK;
}

// The footer's own statistics (with their flags) are kept when they describe the block as it
// decodes and a reader would accept them.
bool footer_stats_fit(const col_block_stats& footer, const col_block_stats& decoded) {
  return footer.count == decoded.count && footer.num_segments == decoded.num_segments &&
         fmt_stats_sound(&footer, static_cast<uint32_t>(decoded.count));
}

// Through the footer's index, when the file has a footer the format reader can frame; its
// entries are judged one by one below, so one damaged entry costs only its block.
kelva_status_t plan_by_footer(const repair_source* s, Scratch* scratch, repair_plan* plan) {
  kelva::HeapArray<fmt_reader> reader = kelva::make_heap_array<fmt_reader>(1);
  if (!reader) return KELVA_ERR_MEMORY;
  if (fmt_reader_open_index(reader.get(), s->read, s->seek, s->user, s->file_length) != KELVA_OK) {
    return KELVA_OK;
  }
  const fmt_reader& r = reader[0];
  if (r.num_cols != s->num_cols) return KELVA_OK;
  uint64_t next_free = s->header_size;
  col_block_stats stats[KELVA_MAX_COLUMNS];
  for (uint32_t b = 0; b < r.num_blocks; ++b) {
    const block_index_entry& listed = r.index[b];
    // Records may not overlap the header, each other or the footer.
    if (listed.offset < next_free || listed.offset > r.footer_offset ||
        listed.size > r.footer_offset - listed.offset || listed.size < kMinRecord) {
      continue;
    }
    if (!scratch->record.reserve(listed.size)) return KELVA_ERR_MEMORY;
    if (read_at(s, listed.offset, scratch->record.data(), listed.size) != KELVA_OK) continue;
    block_index_entry entry{};
    const kelva_status_t status =
        check_record(s, scratch->record.data(), listed.size, scratch, &entry, stats);
    if (status == KELVA_ERR_MEMORY) return status;
    if (status != KELVA_OK || entry.num_rows != listed.num_rows ||
        entry.ts_first != listed.ts_first || entry.ts_last != listed.ts_last) {
      continue;
    }
    for (uint32_t c = 0; c < s->num_cols; ++c) {
      const col_block_stats& footer = *fmt_reader_col_stats(&r, b, c);
      if (footer_stats_fit(footer, stats[c])) stats[c] = footer;
    }
    keep_block(plan, listed.offset, entry, stats, s->num_cols);
    next_free = listed.offset + listed.size;
  }
  return KELVA_OK;
}

bool plan_has_flagged_stats(const repair_plan* plan, uint32_t num_cols) {
  for (uint32_t b = 0; b < plan->num_blocks; ++b) {
    for (uint32_t c = 0; c < num_cols; ++c) {
      if (plan->stats[b][c].flags != 0) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" {

kelva_status_t repair_open(repair_source* source, fmt_read_fn read, fmt_seek_fn seek, void* user,
                           uint64_t file_length) {
  if (source == nullptr || read == nullptr || seek == nullptr) return KELVA_ERR_PARAM;
  std::memset(source, 0, sizeof *source);
  source->read = read;
  source->seek = seek;
  source->user = user;
  source->file_length = file_length;
  uint8_t fixed[kelva::kHeaderFixedSize];
  if (file_length < sizeof fixed) return KELVA_ERR_FORMAT;
  KELVA_TRY(read_at(source, 0, fixed, sizeof fixed));
  if (std::memcmp(fixed, kelva::kMagic, sizeof kelva::kMagic) != 0) return KELVA_ERR_FORMAT;
  const uint8_t version = fixed[6];
  if (version < kelva::kMinFormatVersion || version > kelva::kMaxFormatVersion) {
    return KELVA_ERR_VERSION;
  }
  const uint16_t num_cols = load_u16_le(fixed + 8);
  if (num_cols < 1 || num_cols > kelva::kMaxColumns) return KELVA_ERR_FORMAT;
  source->version = version;
  source->num_cols = num_cols;
  source->epsilon_b = load_f64_le(fixed + 22);
  uint64_t position = sizeof fixed;
  const uint64_t tail = version >= 3 ? 10 : 2;  // type, codec and (from version 3) the bound
  for (uint32_t c = 0; c < num_cols; ++c) {
    column_descriptor* const col = &source->columns[c];
    uint8_t length = 0;
    KELVA_TRY(read_at(source, position, &length, 1));
    if (length > kelva::kMaxNameLen) return KELVA_ERR_FORMAT;
    uint8_t bytes[kelva::kMaxNameLen + 10];
    KELVA_TRY(read_at(source, position + 1, bytes, length + tail));
    std::memcpy(col->name, bytes, length);
    col->name[length] = '\0';
    col->type = bytes[length];
    col->codec = bytes[length + 1];
    col->epsilon = version >= 3 ? load_f64_le(bytes + length + 2) : 0.0;
    position += 1 + length + tail;
  }
  source->header_size = position;
  return KELVA_OK;
}

kelva_status_t repair_plan_blocks(const repair_source* source, repair_plan* plan) {
  if (source == nullptr || plan == nullptr) return KELVA_ERR_PARAM;
  Scratch scratch;
  scratch.ts = kelva::make_heap_array<int64_t>(kelva::kBlockRows);
  scratch.values = kelva::make_heap_array<double>(kelva::kBlockRows);
  kelva::HeapArray<repair_plan> by_footer = kelva::make_heap_array<repair_plan>(1);
  if (!scratch.ts || !scratch.values || !by_footer) return KELVA_ERR_MEMORY;
  plan->num_blocks = 0;
  plan->total_rows = 0;
  by_footer[0].num_blocks = 0;
  by_footer[0].total_rows = 0;
  KELVA_TRY(plan_by_walk(source, source->header_size, &scratch, plan));
  KELVA_TRY(plan_by_footer(source, &scratch, by_footer.get()));
  // On a tie the footer's plan wins: it carries the statistics of the values as written.
  if (by_footer[0].num_blocks >= plan->num_blocks && by_footer[0].num_blocks > 0) {
    std::memcpy(plan, by_footer.get(), sizeof *plan);
  }
  return KELVA_OK;
}

kelva_status_t repair_plan_walk(const repair_source* source, uint64_t offset, repair_plan* plan) {
  if (source == nullptr || plan == nullptr) return KELVA_ERR_PARAM;
  Scratch scratch;
  scratch.ts = kelva::make_heap_array<int64_t>(kelva::kBlockRows);
  scratch.values = kelva::make_heap_array<double>(kelva::kBlockRows);
  if (!scratch.ts || !scratch.values) return KELVA_ERR_MEMORY;
  plan->num_blocks = 0;
  plan->total_rows = 0;
  return plan_by_walk(source, offset, &scratch, plan);
}

kelva_status_t repair_write(const repair_source* source, const repair_plan* plan,
                            fmt_write_fn write, void* user) {
  if (source == nullptr || plan == nullptr || write == nullptr) return KELVA_ERR_PARAM;
  kelva::HeapArray<fmt_writer> writer = kelva::make_heap_array<fmt_writer>(1);
  if (!writer) return KELVA_ERR_MEMORY;
  KELVA_TRY(fmt_writer_init(writer.get(), source->columns, source->num_cols, write, user,
                            source->epsilon_b));
  for (uint32_t c = 0; c < source->num_cols; ++c) {
    writer[0].col_epsilon[c] = source->columns[c].epsilon;
  }
  // Records are copied as they are: codecs that only versions 4 and 5 have keep the version.
  if (source->version >= kelva::kNewCodecsFormatVersion) writer[0].version = source->version;
  // Statistics rebuilt from decoded values need readers that know their flag; a file whose
  // statistics are all exact keeps the version it would have had without it.
  if (plan_has_flagged_stats(plan, source->num_cols) &&
      writer[0].version < kelva::kStatsFlagsFormatVersion) {
    writer[0].version = kelva::kStatsFlagsFormatVersion;
  }
  KELVA_TRY(fmt_writer_write_header(writer.get()));
  Buffer record;
  for (uint32_t b = 0; b < plan->num_blocks; ++b) {
    const block_index_entry& entry = plan->index[b];
    if (!record.reserve(entry.size)) return KELVA_ERR_MEMORY;
    KELVA_TRY(read_at(source, entry.offset, record.data(), entry.size));
    if (source->version < 2) {
      // Version 1 records carry no usable checksum; the repaired file is version 3.
      const uint32_t crc = kelva_crc32c_of(record.data(), entry.size - kelva::kBlockCrcSize);
      kelva::store_u32_le(record.data() + entry.size - kelva::kBlockCrcSize, crc);
    }
    KELVA_TRY(fmt_writer_append_record(writer.get(), record.data(), entry.size, entry.num_rows,
                                       entry.ts_first, entry.ts_last, plan->stats[b],
                                       source->num_cols));
  }
  return fmt_writer_write_footer(writer.get());
}

}  // extern "C"
