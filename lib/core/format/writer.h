// The format writer: streams a data file (header, block records, footer) through a write
// callback, keeping the block index and per-block statistics in fixed tables so that it
// never allocates and never seeks.
#ifndef KELVA_CORE_FORMAT_WRITER_H
#define KELVA_CORE_FORMAT_WRITER_H

#include <cstddef>
#include <cstdint>

#include "core/format/layout.h"
#include "kelva.h"

extern "C" {

// Appends all `length` bytes to a sequential sink and returns 0, or returns a nonzero status
// (handed on unchanged by the writer) when it could not. The first byte a writer emits is
// file position 0; the writer never repositions the sink.
typedef kelva_status_t (*fmt_write_fn)(const void* bytes, uint64_t length, void* user);

// Overwrites `length` bytes already written at `offset` and leaves the sink where it was
// (at its end); 0 on success. Only sinks that can be repositioned offer it.
typedef kelva_status_t (*fmt_patch_fn)(uint64_t offset, const void* bytes, uint64_t length,
                                       void* user);

// Plain and public on purpose: the tiered store appends finished block records itself and
// then updates the block table, the counts and the byte count as fmt_writer_write_block does
// (fmt_writer_append_record below does exactly that).
struct fmt_writer {
  fmt_write_fn write;
  void* user;
  uint32_t num_cols;
  column_descriptor cols[KELVA_MAX_COLUMNS];
  double epsilon;                         // global error bound, written into the header
  double col_epsilon[KELVA_MAX_COLUMNS];  // per-column bounds for the header; start at 0
  block_index_entry blocks[KELVA_MAX_BLOCKS];
  col_block_stats stats[KELVA_MAX_BLOCKS][KELVA_MAX_COLUMNS];
  uint32_t num_blocks;
  uint64_t total_rows;
  int64_t ts_min;          // smallest ts_first seen; INT64_MAX before any block
  int64_t ts_max;          // largest ts_last seen; INT64_MIN before any block
  uint64_t bytes_written;  // always the current file position
  uint32_t crc;            // raw CRC-32C register of the block record in progress
  bool crc_active;         // whether emitted bytes are folded into crc
  uint16_t version;        // written into the header; kFormatVersion unless changed
};

// Clears the writer, copies the descriptors (names cut to 63 bytes) and records the column
// count, the callback and the global bound. Writes nothing. KELVA_ERR_PARAM for a null
// writer, descriptor array or callback, or a column count outside 1 to 64.
kelva_status_t fmt_writer_init(fmt_writer* writer, const column_descriptor* cols, uint32_t num_cols,
                               fmt_write_fn write, void* user, double epsilon);
kelva_status_t fmt_writer_write_header(fmt_writer* writer);
// Emits one block record ending in its CRC-32C and enters it into the tables.
// KELVA_ERR_FULL, before any byte, once 512 blocks are written; KELVA_ERR_PARAM for a
// block whose row count is not 1 to 4096, whose pointers are missing for nonzero lengths,
// whose codec does not fit a byte or whose record would not fit a u32 size.
kelva_status_t fmt_writer_write_block(fmt_writer* writer, const encoded_block* block);
// Emits the footer and the footer offset; nothing may be written afterwards. KELVA_ERR_PARAM,
// before any byte, when some statistics carry flags the header's version cannot hold.
kelva_status_t fmt_writer_write_footer(fmt_writer* writer);
// The count word of one column's statistics in a footer of `version`: the count, and from
// version 6 the flags in its upper half. False for flags that version has no room for.
bool fmt_stats_count_word(const col_block_stats* stats, uint16_t version, uint64_t* word);
// Stores one column's statistics as a footer of `version` holds them (36 bytes at out);
// false, with nothing stored, for flags that version has no room for.
bool fmt_stats_store(uint8_t* out, const col_block_stats* stats, uint16_t version);
// Emits a finished block record byte for byte at the current position and enters it into
// the tables with `num_stats` (at most the column count) statistics, the rest zero; stats
// may be null. The record's own checksum is not recomputed. Same limits as write_block.
kelva_status_t fmt_writer_append_record(fmt_writer* writer, const uint8_t* record, uint32_t size,
                                        uint32_t num_rows, int64_t ts_first, int64_t ts_last,
                                        const col_block_stats* stats, uint32_t num_stats);

}  // extern "C"

#endif  // KELVA_CORE_FORMAT_WRITER_H
