// Timestamp codec: a delta-of-delta stream of signed 64-bit timestamps plus a seek index.
//
//   stream  := t0:i64                          (absent when there are no timestamps)
//              varint(zigzag(t1 - t0))         (when n >= 2)
//              varint(zigzag(dd_i))*           dd_i = (t_i - t_{i-1}) - (t_{i-1} - t_{i-2})
//   seek_entry := ts:i64 row:u32 offset:u32    16 bytes, little-endian
//
// Differences wrap in two's complement, so any int64 sequence (unsorted, huge steps)
// round-trips exactly. The row count is not in the stream; it comes from the block record.
// The index holds row 0 and then every row that is a multiple of 256, at most 32 entries;
// an entry's offset is where that row's own field begins (0 for row 0). Nothing here
// allocates or keeps state.
#ifndef KELVA_CORE_CODECS_DOD_H
#define KELVA_CORE_CODECS_DOD_H

#include <cstddef>
#include <cstdint>

#include "kelva.h"

#define DOD_MAX_SEEK_ENTRIES 32
#define DOD_SEEK_INTERVAL 256
#define DOD_SEEK_ENTRY_SIZE 16

extern "C" {

struct dod_seek_entry {
  int64_t ts;       // timestamp of the entry's row
  uint32_t row;     // row number within the block
  uint32_t offset;  // stream position of the row's own field
};

// Reads / writes one seek entry of DOD_SEEK_ENTRY_SIZE bytes at p.
void dod_seek_entry_load(const uint8_t* p, dod_seek_entry* out);
void dod_seek_entry_store(uint8_t* p, const dod_seek_entry* entry);

// Longest stream n timestamps can take: 8 + 10*(n - 1), 0 for n = 0.
uint64_t dod_max_stream_size(uint64_t n);

// Writes the stream of count timestamps into out (capacity bytes) and sets *stream_len.
// count 0 gives length 0 (timestamps may then be null). KELVA_ERR_PARAM for a missing
// pointer; KELVA_ERR_MEMORY when the stream would not fit, out-parameters untouched then.
kelva_status_t dod_encode(const int64_t* timestamps, uint64_t count, uint8_t* out, size_t capacity,
                          size_t* stream_len);

// As dod_encode, and fills index (room for DOD_MAX_SEEK_ENTRIES) and *entry_count.
kelva_status_t dod_encode_indexed(const int64_t* timestamps, uint64_t count, uint8_t* out,
                                  size_t capacity, size_t* stream_len, dod_seek_entry* index,
                                  uint16_t* entry_count);

// Writes count timestamps decoded from stream[0, length) to out. Bytes after the last
// needed varint are ignored. KELVA_ERR_PARAM for a missing pointer; KELVA_ERR_FORMAT for a
// stream that is too short or holds a malformed varint.
kelva_status_t dod_decode(const uint8_t* stream, size_t length, uint64_t count, int64_t* out);

// Candidate rows [*first_row, *last_row] (inclusive) of an ascending block of row_count
// rows that contain every timestamp in [t_start, t_end]; 0 leaves a side unbounded.
// Granularity is the seek interval: the range is not exact. Ties are allowed: the range
// starts at the last entry whose timestamp is below t_start, and a full index leaves the
// rows after its final entry unbounded. KELVA_ERR_PARAM for a missing out-parameter; index
// may be null when entry_count is 0.
kelva_status_t dod_find_range(const dod_seek_entry* index, uint16_t entry_count, uint32_t row_count,
                              int64_t t_start, int64_t t_end, uint32_t* first_row,
                              uint32_t* last_row);

// Writes the timestamps of rows first_row .. last_row (inclusive) to out[0 ..
// last_row - first_row], starting from the closest seek entry at or before first_row. The
// values equal those of dod_decode. KELVA_ERR_PARAM for row_count 0, a missing pointer or a
// bad row range (first_row > last_row or last_row >= row_count); KELVA_ERR_FORMAT for a
// stream shorter than 8 bytes, a malformed varint, a stream that ends before last_row, or
// a starting entry whose offset or timestamp does not match the stream (out may then hold
// partial data).
kelva_status_t dod_decode_range(const uint8_t* stream, size_t length, uint32_t row_count,
                                const dod_seek_entry* index, uint16_t entry_count,
                                uint32_t first_row, uint32_t last_row, int64_t* out);

// Whether the rows from seek entry k up to the next entry's row (the block's last row, whose
// timestamp is ts_last, after the final entry) are evenly spaced, as the stream shows when
// each of their varints (after row 1's, which is the step itself) is a single zero byte.
// Then row index[k].row + j has the timestamp *first_ts + j * *step and the rows need no
// decoding. Reads only the bytes between the two entries; false when anything does not fit.
bool dod_chunk_step(const uint8_t* stream, size_t length, uint32_t row_count, int64_t ts_last,
                    const dod_seek_entry* index, uint16_t entry_count, uint16_t k,
                    int64_t* first_ts, int64_t* step);

// Reads one unsigned LEB128 value of at most 10 bytes from p[0, available). Returns the
// bytes consumed (1 to 10), or 0 when no complete value could be read (input ends inside
// it, or a tenth byte has bit 7 set). Bits 1 to 6 of a tenth byte are ignored.
size_t kelva_varint_read_u64(const uint8_t* p, size_t available, uint64_t* value);

}  // extern "C"

#endif  // KELVA_CORE_CODECS_DOD_H
