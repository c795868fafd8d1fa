// The format reader: opens a data file through read and seek callbacks, parses the header,
// loads the whole footer (block index and per-block column statistics) into fixed tables,
// and afterwards reads single block records, checking their CRC-32C.
//
// Also here, because the block decoder, the query engine and inspection all need them:
// the framing of a block record (timestamp section, first column entry) and the walk over
// its column entries, both checked against the record's length.
#ifndef KELVA_CORE_FORMAT_READER_H
#define KELVA_CORE_FORMAT_READER_H

#include <cstddef>
#include <cstdint>

#include "core/format/layout.h"
#include "kelva.h"

extern "C" {

// Delivers exactly `length` bytes into buffer and returns 0, or returns a nonzero status.
typedef kelva_status_t (*fmt_read_fn)(void* buffer, uint64_t length, void* user);
// Repositions the source; the reader only ever uses whence 0 (absolute).
typedef kelva_status_t (*fmt_seek_fn)(int64_t offset, int whence, void* user);
// Delivers exactly `length` bytes from `offset` into buffer and returns 0, or returns a
// nonzero status; leaves any position of the source alone, so several threads may call it.
typedef kelva_status_t (*fmt_read_at_fn)(void* buffer, uint64_t length, uint64_t offset,
                                         void* user);

// Fixed size; opening allocates nothing. Fields are plain so the providers and stores can
// publish them. Only index entries below num_blocks and the statistics of those blocks are
// defined after opening. The statistics are packed block by block with num_cols entries
// each (read them through fmt_reader_col_stats), so a file of few columns leaves most of
// the table untouched and never resident.
struct fmt_reader {
  fmt_read_fn read;
  fmt_seek_fn seek;
  void* user;
  // Optional, cleared by opening: when the owner sets it, block reads go through it instead
  // of seek and read, so they may overlap. Header and footer are always read sequentially.
  fmt_read_at_fn read_at;
  uint8_t version;  // 1 to 6
  uint32_t num_cols;
  uint32_t num_blocks;  // at most 512
  uint64_t total_rows;
  double epsilon_b;
  int64_t ts_first;      // smallest ts_first over all blocks
  int64_t ts_last;       // largest ts_last over all blocks
  uint64_t header_size;  // fixed part plus column descriptors: where block 0 starts
  uint64_t footer_offset;
  uint64_t file_length;
  column_descriptor columns[KELVA_MAX_COLUMNS];
  block_index_entry index[KELVA_MAX_BLOCKS];
  col_block_stats stats[KELVA_MAX_BLOCKS * KELVA_MAX_COLUMNS];
};

// Statistics of column col of block block; both must be below their counts.
inline const col_block_stats* fmt_reader_col_stats(const fmt_reader* reader, uint32_t block,
                                                   uint32_t col) {
  return &reader->stats[static_cast<size_t>(block) * reader->num_cols + col];
}

// Parses header and footer of a file of file_length bytes and checks the footer for what a
// sound one must be (see fmt_reader_entry_sound): every index entry sound, the blocks in file
// order without overlap. KELVA_ERR_PARAM for a null record or callback; KELVA_ERR_FORMAT for
// a file below 72 bytes (nothing is read then), a wrong magic, 0 or more than 64 columns, a
// name longer than 63 bytes, a footer offset that lies inside the header or past
// file_length - 8, a footer that is not exactly a whole number of block parts or describes
// more than 512 blocks, or an unsound index; KELVA_ERR_VERSION for a version byte of 0 or
// above 6; a failing callback's status unchanged. After a failure the record is unusable.
kelva_status_t fmt_reader_open(fmt_reader* reader, fmt_read_fn read, fmt_seek_fn seek, void* user,
                               uint64_t file_length);

// As fmt_reader_open without the checks of the single index entries and their order, for
// tools that report damaged blocks one by one instead of refusing the file.
kelva_status_t fmt_reader_open_index(fmt_reader* reader, fmt_read_fn read, fmt_seek_fn seek,
                                     void* user, uint64_t file_length);

// Whether the index entry and statistics of `block` (below num_blocks) can describe a block
// of this file: the record lies between the header and the footer and can hold the fixed
// head, an empty timestamp section, one empty entry per column and the checksum; 1 to 4096
// rows; for every column a count equal to the rows, no more segments than rows, and
// min <= max unless one of them is NaN.
bool fmt_reader_entry_sound(const fmt_reader* reader, uint32_t block);

// Whether one column's statistics can describe a block of num_rows rows: the count equals the
// rows, no more segments than rows, no flag bits but the known ones, and min <= max unless one
// of them is NaN. Whatever writes a footer keeps to this, or the file's readers refuse it.
bool fmt_stats_sound(const col_block_stats* stats, uint32_t num_rows);

// Whether statistics describe the values written exactly, as queries take them: not rebuilt
// from decoded values. Providers hand out no others.
inline bool fmt_stats_exact(const col_block_stats* stats) {
  return (stats->flags & kelva::kStatsFromDecodedValues) == 0;
}

// Reads block `block` (checksum word included) into buffer and sets *length. NOTFOUND for a
// block past the last, MEMORY for a capacity below the block's size, FORMAT for an index
// entry that reaches past the end of the file, CORRUPT (bytes and length still filled) when
// the checksum differs in a file of version 2 or later.
kelva_status_t fmt_reader_read_block_raw(const fmt_reader* reader, uint32_t block, uint8_t* buffer,
                                         uint64_t capacity, uint32_t* length);

// As fmt_reader_read_block_raw without comparing the checksum.
kelva_status_t fmt_reader_read_block_bytes(const fmt_reader* reader, uint32_t block,
                                           uint8_t* buffer, uint64_t capacity, uint32_t* length);

// Whether a block record of `size` bytes matches its trailing CRC-32C; always true for files
// before version 2, which carry none, and false for a record too short to hold one.
bool fmt_reader_checksum_ok(const fmt_reader* reader, const uint8_t* data, uint64_t size);

// What the queries of one reader know about its blocks' checksums: each block is checked
// the first time a query touches it and the outcome kept, so a block is checked once per
// reader. Safe to share between threads: the states are read and written atomically, and
// two threads that meet an unchecked block both compute the same outcome. All zero is the
// state of a reader that has checked nothing.
struct fmt_block_checks {
  uint8_t state[KELVA_MAX_BLOCKS];  // 0 not checked yet, 1 sound, 2 damaged
};

// KELVA_OK when the record of `block` (below 512) matches its checksum, KELVA_ERR_CORRUPT
// when it does not; computes the checksum only the first time.
kelva_status_t fmt_block_checks_verify(fmt_block_checks* checks, const fmt_reader* reader,
                                       uint32_t block, const uint8_t* data, uint64_t size);

// Where the parts of a block record lie; every range is inside the record.
struct fmt_block_frame {
  uint32_t flags;            // the record's first word: kBlockFlag* bits
  uint16_t seek_count;       // entries as stored
  const uint8_t* seek;       // the stored entries, 16 bytes each
  const uint8_t* ts_stream;  // delta-of-delta stream
  uint32_t ts_stream_len;
  uint64_t col_offset;  // first column entry; may equal size when the walk would leave
};

// Frames a block record of `size` bytes. KELVA_ERR_FORMAT when it is shorter than its fixed
// head or when the seek entries or the timestamp stream reach past the timestamp section
// or the record.
kelva_status_t fmt_block_frame_parse(const uint8_t* data, uint64_t size, fmt_block_frame* out);

// The n timestamps of a framed block, from its stream in the form its flags name.
kelva_status_t fmt_block_timestamps(const fmt_block_frame* frame, uint32_t n, int64_t* out);

// A column entry inside a block record.
struct fmt_column_entry {
  uint32_t codec;  // the stored identifier byte
  const uint8_t* payload;
  uint64_t payload_len;
  const uint8_t* aux;
  uint64_t aux_len;
  uint64_t entry_size;  // 9 + payload_len + aux_len: the bytes the column takes in the block
};

// Walks the column entries from col_offset to column `col`. KELVA_ERR_FORMAT when the walk,
// or any length it reads, leaves the record.
kelva_status_t fmt_block_find_column(const uint8_t* data, uint64_t size, uint64_t col_offset,
                                     uint32_t col, fmt_column_entry* out);

// The oldest format version whose readers know a column entry: 7 for a grid payload of
// banded frames, 5 for one of entropy-coded frames, 4 for the other grid payloads, else 3.
uint16_t fmt_column_version(uint32_t codec, const uint8_t* payload, uint64_t payload_len);

// The oldest format version whose readers know every part of a block record of num_cols
// columns: 4 at least when its first word has flags, else as its columns need. A record
// whose entries cannot be walked needs 3 (readers refuse it whatever the version).
uint16_t fmt_record_version(const uint8_t* data, uint64_t size, uint32_t num_cols);

}  // extern "C"

#endif  // KELVA_CORE_FORMAT_READER_H
