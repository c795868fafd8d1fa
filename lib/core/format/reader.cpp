// Reading a data file:
//
//   file        := header block_record* footer footer_offset:u64
//   header      := "KELVA" any:u8 version:u8 any:u8 num_cols:u16 reserved:u32 total_rows:u64
//                  epsilon:f64 ts_first:i64 ts_last:i64 reserved[18] column_descriptor*
//   column_descriptor := L:u8 name[L] type:u8 codec:u8 [epsilon:f64, version 3 on]
//   footer      := (block_index_entry col_block_stats[num_cols])*
//   col_block_stats := min:f64 max:f64 sum:f64 count:u64 num_segments:u32
//                      (from version 6: count:u32 stats_flags:u32 in place of count:u64)
//
// The block count is what lies between the footer offset and the last 8 bytes, which must
// be whole block parts. Only the low byte of the version field counts; version 1 files carry
// no usable checksums.
#include "core/format/reader.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "core/bytes.h"
#include "core/codecs/crc32.h"
#include "core/codecs/dod.h"
#include "core/codecs/grid.h"
#include "core/codecs/ts_runs.h"
#include "core/common.h"

namespace {

using kelva::load_f64_le;
using kelva::load_i64_le;
using kelva::load_u16_le;
using kelva::load_u32_le;
using kelva::load_u64_le;

// With 64 columns this is 32 + 36 * 64 = 2336 bytes, small enough for read_footer to hold one
// block part on the stack. The buffer fits only because num_cols is checked against kMaxColumns
// before the footer is read.
constexpr size_t kMaxFooterBlockSize = kelva::footer_block_size(kelva::kMaxColumns);

// Moves the stream position that the seek and read callbacks share, so a plain read afterwards
// continues behind the bytes fetched here. The cast keeps its value only for offsets up to
// INT64_MAX; callers pass offsets within the file length, which is capped at that on opening.
kelva_status_t read_at(const fmt_reader* reader, uint64_t offset, void* buffer, uint64_t length) {
  KELVA_TRY(reader->seek(static_cast<int64_t>(offset), 0, reader->user));
  return reader->read(buffer, length, reader->user);
}

// Has no seek of its own: it must run straight after the fixed header was read, while the stream
// stands at byte 64. The position is counted alongside, since names vary in length and the
// callbacks do not report where they are.
kelva_status_t read_descriptors(fmt_reader* reader) {
  uint64_t position = kelva::kHeaderFixedSize;
  for (uint32_t c = 0; c < reader->num_cols; ++c) {
    column_descriptor* const col = &reader->columns[c];
    uint8_t name_length = 0;
    KELVA_TRY(reader->read(&name_length, 1, reader->user));
    // The length byte can say up to 255, but name has 64 bytes. At the limit of 63 the closing
    // zero lands in the last one.
    if (name_length > kelva::kMaxNameLen) return KELVA_ERR_FORMAT;
    KELVA_TRY(reader->read(col->name, name_length, reader->user));
    col->name[name_length] = '\0';
    uint8_t type_codec[2];
    KELVA_TRY(reader->read(type_codec, sizeof type_codec, reader->user));
    col->type = type_codec[0];
    col->codec = type_codec[1];
    // The 3 covers the length, type and codec bytes. A column with a 5-character name takes 8
    // bytes before version 3 and 16 from then on, with its epsilon.
    position += 3 + name_length;
    if (reader->version >= 3) {
      uint8_t epsilon[8];
      KELVA_TRY(reader->read(epsilon, sizeof epsilon, reader->user));
      col->epsilon = load_f64_le(epsilon);
      position += sizeof epsilon;
    }
  }
  // From here on this is the lowest offset at which the footer or a block may begin.
  reader->header_size = position;
  return KELVA_OK;
}

void parse_footer_block(fmt_reader* reader, uint32_t block, const uint8_t* p) {
  block_index_entry* const entry = &reader->index[block];
  entry->offset = load_u64_le(p);
  entry->size = load_u32_le(p + 8);
  entry->num_rows = load_u32_le(p + 12);
  entry->ts_first = load_i64_le(p + 16);
  entry->ts_last = load_i64_le(p + 24);
  p += kelva::kBlockIndexEntrySize;
  for (uint32_t c = 0; c < reader->num_cols; ++c, p += kelva::kColBlockStatsSize) {
    col_block_stats* const stats =
        &reader->stats[static_cast<size_t>(block) * reader->num_cols + c];
    stats->min = load_f64_le(p);
    stats->max = load_f64_le(p + 8);
    stats->sum = load_f64_le(p + 16);
    // Before version 6 the whole word is the count (a count above the rows is unsound).
    if (reader->version >= kelva::kStatsFlagsFormatVersion) {
      stats->count = load_u32_le(p + 24);
      stats->flags = load_u32_le(p + 28);
    } else {
      stats->count = load_u64_le(p + 24);
      stats->flags = 0;
    }
    stats->num_segments = load_u32_le(p + 32);
  }
}

// Works from the end of the file: the last 8 bytes give the footer's start, and the distance
// between the two gives the block count. It needs num_cols and header_size, so the descriptors
// have to be read first.
kelva_status_t read_footer(fmt_reader* reader) {
  uint8_t word[8];
  const uint64_t offset_position = reader->file_length - kelva::kFooterOffsetSize;
  KELVA_TRY(read_at(reader, offset_position, word, sizeof word));
  const uint64_t footer = load_u64_le(word);
  // A footer starting inside the header would overlap the descriptors just parsed.
  if (footer > offset_position || footer < reader->header_size) return KELVA_ERR_FORMAT;
  reader->footer_offset = footer;
  // One seek is enough, as the block parts follow each other and are read in sequence.
  KELVA_TRY(reader->seek(static_cast<int64_t>(footer), 0, reader->user));

  // A footer of any other size was cut, overwritten or belongs to other columns.
  const size_t block_size = kelva::footer_block_size(reader->num_cols);
  const uint64_t footer_bytes = offset_position - footer;
  // With 2 columns a block part is 32 + 72 = 104 bytes, so 312 bytes are 3 blocks and 300 are
  // refused. An empty footer passes and means a file without blocks.
  if (footer_bytes % block_size != 0) return KELVA_ERR_FORMAT;
  const uint64_t blocks = footer_bytes / block_size;
  // Has to come before the narrowing to 32 bits and before the loop, which writes one table entry
  // per block.
  if (blocks > kelva::kMaxBlocks) return KELVA_ERR_FORMAT;
  reader->num_blocks = static_cast<uint32_t>(blocks);
  uint8_t buffer[kMaxFooterBlockSize];
  for (uint32_t b = 0; b < reader->num_blocks; ++b) {
    KELVA_TRY(reader->read(buffer, block_size, reader->user));
    parse_footer_block(reader, b, buffer);
  }
  return KELVA_OK;
}

// The index overrides the header: rows and time range are recomputed from the block entries.
// Without blocks the row count becomes 0, while ts_first and ts_last keep what the header said.
void derive_totals(fmt_reader* reader) {
  if (reader->num_blocks == 0) {
    reader->total_rows = 0;
    return;
  }
  reader->total_rows = 0;
  reader->ts_first = reader->index[0].ts_first;
  reader->ts_last = reader->index[0].ts_last;
  for (uint32_t b = 0; b < reader->num_blocks; ++b) {
    const block_index_entry& entry = reader->index[b];
    reader->total_rows += entry.num_rows;
    // Compares every block instead of taking the first start and the last end, so the range also
    // holds when blocks are not in time order.
    if (entry.ts_first < reader->ts_first) reader->ts_first = entry.ts_first;
    if (entry.ts_last > reader->ts_last) reader->ts_last = entry.ts_last;
  }
}

// The smallest record a block of num_cols columns can have: the fixed head, a timestamp
// section with no seek entries and an empty stream, one empty column entry per column and
// the checksum.
uint64_t smallest_block_record(uint32_t num_cols) {
  // The 6 is the u16 seek count plus the u32 stream length. One column gives 28 + 6 + 9 + 4 = 47
  // bytes.
  return kelva::kBlockRecordFixedSize + 6 + kelva::kColumnEntryFixedSize * uint64_t{num_cols} +
         kelva::kBlockCrcSize;
}

}  // namespace

extern "C" {

// Judges one index entry without reading the block itself. The offset is compared with the footer
// first, so the subtraction that limits the size cannot wrap around.
bool fmt_reader_entry_sound(const fmt_reader* reader, uint32_t block) {
  if (reader == nullptr || block >= reader->num_blocks) return false;
  const block_index_entry& entry = reader->index[block];
  // Blocks lie between the header and the footer.
  if (entry.offset < reader->header_size || entry.offset > reader->footer_offset ||
      entry.size > reader->footer_offset - entry.offset) {
    return false;
  }
  if (entry.size < smallest_block_record(reader->num_cols)) return false;
  // Blocks without rows are refused too, so code behind this check can count on at least one row.
  if (entry.num_rows == 0 || entry.num_rows > kelva::kBlockRows) return false;
  for (uint32_t c = 0; c < reader->num_cols; ++c) {
    if (!fmt_stats_sound(fmt_reader_col_stats(reader, block, c), entry.num_rows)) return false;
  }
  return true;
}

bool fmt_stats_sound(const col_block_stats* stats, uint32_t num_rows) {
  if (stats == nullptr) return false;
  if (stats->count != num_rows || stats->num_segments > num_rows) return false;
  if ((stats->flags & ~kelva::kStatsKnownFlags) != 0) return false;
  // NaN extremes are a column of NaN values (or a block written before they were skipped).
  return std::isnan(stats->min) || std::isnan(stats->max) || stats->min <= stats->max;
}

// The strict way to open: after fmt_reader_open_index it checks every entry, and one bad entry
// refuses the whole file.
kelva_status_t fmt_reader_open(fmt_reader* reader, fmt_read_fn read, fmt_seek_fn seek, void* user,
                               uint64_t file_length) {
  KELVA_TRY(fmt_reader_open_index(reader, read, seek, user, file_length));
  uint64_t end_of_previous = 0;
  for (uint32_t b = 0; b < reader->num_blocks; ++b) {
    if (!fmt_reader_entry_sound(reader, b)) return KELVA_ERR_FORMAT;
    const block_index_entry& entry = reader->index[b];
    // Blocks must be stored in index order without overlap, though gaps are allowed: after a block
    // at 100 of size 50 the next may start at 150 or later. The sum below cannot overflow, because
    // a sound entry ends at or before the footer.
    if (entry.offset < end_of_previous) return KELVA_ERR_FORMAT;
    end_of_previous = entry.offset + entry.size;
  }
  return KELVA_OK;
}

// Parses the header and index but does not judge the block entries, so one damaged entry does not
// keep the other blocks from being read. Callers should ask fmt_reader_entry_sound about a block
// before relying on its entry.
kelva_status_t fmt_reader_open_index(fmt_reader* reader, fmt_read_fn read, fmt_seek_fn seek,
                                     void* user, uint64_t file_length) {
  if (reader == nullptr || read == nullptr || seek == nullptr) return KELVA_ERR_PARAM;
  if (file_length < kelva::kMinFileSize) return KELVA_ERR_FORMAT;
  // Positions are handed to the seek callback as signed values.
  if (file_length > static_cast<uint64_t>(INT64_MAX)) return KELVA_ERR_FORMAT;
  // The tables are left as they are: the footer fills every entry that counts, and a
  // reader of a small file then touches little of its 1.3 MB record.
  std::memset(reader, 0, offsetof(fmt_reader, index));
  // The callbacks must be in place before the first read_at, which takes them from the reader.
  reader->read = read;
  reader->seek = seek;
  reader->user = user;
  reader->file_length = file_length;

  uint8_t header[kelva::kHeaderFixedSize];
  KELVA_TRY(read_at(reader, 0, header, sizeof header));
  if (std::memcmp(header, kelva::kMagic, 5) != 0) return KELVA_ERR_FORMAT;
  const uint8_t version = header[6];
  if (version < kelva::kMinFormatVersion || version > kelva::kMaxFormatVersion) {
    return KELVA_ERR_VERSION;
  }
  reader->version = version;
  reader->num_cols = load_u16_le(header + 8);
  // The tables hold 64 columns; a wider file cannot be served, and no file has none.
  if (reader->num_cols == 0 || reader->num_cols > kelva::kMaxColumns) return KELVA_ERR_FORMAT;
  // Offset 14 follows from the packed fields: magic 6, version 2, num_cols 2, reserved 4. The row
  // count is provisional, as derive_totals replaces it.
  reader->total_rows = load_u64_le(header + 14);
  reader->epsilon_b = load_f64_le(header + 22);
  reader->ts_first = load_i64_le(header + 30);
  reader->ts_last = load_i64_le(header + 38);

  // The order matters: the descriptors continue where the header read stopped, the footer check
  // needs their end, and the totals need the index.
  KELVA_TRY(read_descriptors(reader));
  KELVA_TRY(read_footer(reader));
  derive_totals(reader);
  return KELVA_OK;
}

// Fetches the record as stored, without comparing its checksum. A buffer that is too small gives
// KELVA_ERR_MEMORY, and length is set only on success.
kelva_status_t fmt_reader_read_block_bytes(const fmt_reader* reader, uint32_t block,
                                           uint8_t* buffer, uint64_t capacity, uint32_t* length) {
  if (reader == nullptr || buffer == nullptr || length == nullptr) return KELVA_ERR_PARAM;
  if (block >= reader->num_blocks) return KELVA_ERR_NOTFOUND;
  const block_index_entry& entry = reader->index[block];
  if (capacity < entry.size) return KELVA_ERR_MEMORY;
  // Checked again here because fmt_reader_open_index lets unjudged entries through. In a file of
  // 1000 bytes, offset 900 with size 101 is refused, since only 100 remain.
  if (entry.offset > reader->file_length || entry.size > reader->file_length - entry.offset) {
    return KELVA_ERR_FORMAT;
  }
  // A positional callback gets the offset with the call, so no separate seek is needed.
  if (reader->read_at != nullptr) {
    KELVA_TRY(reader->read_at(buffer, entry.size, entry.offset, reader->user));
  } else {
    KELVA_TRY(read_at(reader, entry.offset, buffer, entry.size));
  }
  *length = entry.size;
  return KELVA_OK;
}

// Takes the whole record, checksum included. Version 1 records pass without a comparison, so true
// does not prove that their bytes are intact.
bool fmt_reader_checksum_ok(const fmt_reader* reader, const uint8_t* data, uint64_t size) {
  if (reader == nullptr || data == nullptr) return false;
  if (reader->version < 2) return true;
  if (size < kelva::kBlockCrcSize) return false;
  // The checksum covers everything before itself: for a 47-byte record, bytes 0 to 42, with the
  // stored value at 43.
  const uint64_t body = size - kelva::kBlockCrcSize;
  return kelva_crc32c_of(data, body) == load_u32_le(data + body);
}

// On KELVA_ERR_CORRUPT the buffer and length are already filled with the damaged record.
kelva_status_t fmt_reader_read_block_raw(const fmt_reader* reader, uint32_t block, uint8_t* buffer,
                                         uint64_t capacity, uint32_t* length) {
  KELVA_TRY(fmt_reader_read_block_bytes(reader, block, buffer, capacity, length));
  // A record too short for a checksum has nothing to compare (such an entry is unsound).
  if (*length < kelva::kBlockCrcSize) return KELVA_OK;
  return fmt_reader_checksum_ok(reader, buffer, *length) ? KELVA_OK : KELVA_ERR_CORRUPT;
}

// Computes a block's checksum once and remembers the verdict, good or bad. It is kept by block
// number, not by data, so a checks table must serve a single file and data must be that block's
// full record.
kelva_status_t fmt_block_checks_verify(fmt_block_checks* checks, const fmt_reader* reader,
                                       uint32_t block, const uint8_t* data, uint64_t size) {
  if (checks == nullptr || reader == nullptr || data == nullptr) return KELVA_ERR_PARAM;
  if (block >= kelva::kMaxBlocks) return KELVA_ERR_NOTFOUND;
  constexpr uint8_t kSound = 1;
  constexpr uint8_t kDamaged = 2;
  std::atomic_ref<uint8_t> state(checks->state[block]);
  uint8_t known = state.load(std::memory_order_acquire);
  // Zero means not yet checked, so the table has to start zeroed. Two threads may both find 0 and
  // both compute; given the same bytes they store the same verdict.
  if (known == 0) {
    known = fmt_reader_checksum_ok(reader, data, size) ? kSound : kDamaged;
    state.store(known, std::memory_order_release);
  }
  return known == kSound ? KELVA_OK : KELVA_ERR_CORRUPT;
}

// Finds the parts of a record without copying: the pointers in out refer into data and last only
// as long as it does. Nothing is written to out unless all lengths fit.
kelva_status_t fmt_block_frame_parse(const uint8_t* data, uint64_t size, fmt_block_frame* out) {
  if (data == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  if (size < kelva::kBlockRecordFixedSize) return KELVA_ERR_FORMAT;
  // T stands at byte 24, after flags, num_rows and the two timestamps. The size check above also
  // keeps the subtraction below from wrapping.
  const uint64_t section_len = load_u32_le(data + 24);
  const uint64_t section = kelva::kBlockRecordFixedSize;
  if (section_len > size - section) return KELVA_ERR_FORMAT;
  // E:u16, E entries, L:u32, then L stream bytes, all inside the section.
  if (section_len < 6) return KELVA_ERR_FORMAT;
  const uint64_t seek_count = load_u16_le(data + section);
  const uint64_t seek_bytes = seek_count * kelva::kSeekEntrySize;
  // With a section of 50 bytes and 2 seek entries, 32 of the 44 bytes beyond the two length fields
  // are taken, leaving at most 12 for the stream.
  if (seek_bytes > section_len - 6) return KELVA_ERR_FORMAT;
  const uint64_t stream_len = load_u32_le(data + section + 2 + seek_bytes);
  if (stream_len > section_len - 6 - seek_bytes) return KELVA_ERR_FORMAT;
  out->flags = load_u32_le(data);
  out->seek_count = static_cast<uint16_t>(seek_count);
  out->seek = data + section + 2;
  out->ts_stream = data + section + 6 + seek_bytes;
  out->ts_stream_len = static_cast<uint32_t>(stream_len);
  // Columns start where T says the section ends, not where the stream ends, so unused bytes after
  // the stream are skipped.
  out->col_offset = section + section_len;
  return KELVA_OK;
}

// The frame does not carry the row count, so the caller supplies n. The flag must be consulted
// because the stream itself is passed on without any mark of its form.
kelva_status_t fmt_block_timestamps(const fmt_block_frame* frame, uint32_t n, int64_t* out) {
  if (frame == nullptr) return KELVA_ERR_PARAM;
  if ((frame->flags & kelva::kBlockFlagTimestampRuns) != 0) {
    return ts_runs_decode(frame->ts_stream, frame->ts_stream_len, n, out);
  }
  return dod_decode(frame->ts_stream, frame->ts_stream_len, n, out);
}

// Entries have no directory, so reaching column k means stepping over the k entries before it.
// Each step advances at least 9 bytes, so the walk ends. Asking for a column past the last one of
// a well-formed record leaves just the 4 checksum bytes, which fail the 5-byte test.
kelva_status_t fmt_block_find_column(const uint8_t* data, uint64_t size, uint64_t col_offset,
                                     uint32_t col, fmt_column_entry* out) {
  if (data == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  uint64_t p = col_offset;
  for (uint32_t k = 0;; ++k) {
    // codec:u8 P:u32 payload[P] A:u32 aux[A]; p < size holds on entry, so no sum overflows.
    if (p >= size || size - p < 5) return KELVA_ERR_FORMAT;
    const uint64_t payload_len = load_u32_le(data + p + 1);
    // Also reserves 4 bytes for A before it is read. With 20 bytes left and a payload of 10, 5
    // remain, so A can be read and aux may hold 1 byte.
    if (payload_len > size - p - 5 || size - p - 5 - payload_len < 4) return KELVA_ERR_FORMAT;
    const uint64_t aux_len = load_u32_le(data + p + 5 + payload_len);
    if (aux_len > size - p - 9 - payload_len) return KELVA_ERR_FORMAT;
    const uint64_t entry_size = kelva::kColumnEntryFixedSize + payload_len + aux_len;
    if (k == col) {
      out->codec = data[p];
      out->payload = data + p + 5;
      out->payload_len = payload_len;
      out->aux = data + p + 9 + payload_len;
      out->aux_len = aux_len;
      out->entry_size = entry_size;
      return KELVA_OK;
    }
    p += entry_size;
  }
}

uint16_t fmt_column_version(uint32_t codec, const uint8_t* payload, uint64_t payload_len) {
  if ((codec & 0xFFu) < KELVA_CODEC_GRID) return kelva::kFormatVersion;
  if ((codec & 0xFFu) == KELVA_CODEC_GRID && payload != nullptr) {
    if (grid_is_banded(payload, static_cast<size_t>(payload_len))) {
      return kelva::kBandedGridFormatVersion;
    }
    if (grid_is_coded(payload, static_cast<size_t>(payload_len))) {
      return kelva::kCodedGridFormatVersion;
    }
  }
  return kelva::kNewCodecsFormatVersion;
}

// Gives the version a file needs in order to hold this record, the highest demand of its flags and
// columns. A record that cannot be parsed to the end yields what was found up to that point, not
// an error.
uint16_t fmt_record_version(const uint8_t* data, uint64_t size, uint32_t num_cols) {
  if (data == nullptr || size < 4) return kelva::kFormatVersion;
  uint16_t version =
      load_u32_le(data) != 0 ? kelva::kNewCodecsFormatVersion : kelva::kFormatVersion;
  fmt_block_frame frame;
  if (fmt_block_frame_parse(data, size, &frame) != KELVA_OK) return version;
  uint64_t at = frame.col_offset;
  for (uint32_t c = 0; c < num_cols; ++c) {
    fmt_column_entry entry;
    // Asks for column 0 at a moving offset, so every entry is visited once; asking for column c
    // from the start would walk the earlier entries again each time.
    if (fmt_block_find_column(data, size, at, 0, &entry) != KELVA_OK) return version;
    const uint16_t needed = fmt_column_version(entry.codec, entry.payload, entry.payload_len);
    if (needed > version) version = needed;
    at += entry.entry_size;
  }
  return version;
}

}  // extern "C"
