// Timestamps in runs: the delta-of-delta stream with every run of equal steps (zero
// delta-of-deltas) written as a marker and its length, as the residual stream does, so a
// regularly sampled block takes a few bytes instead of one a row. Used by blocks of format
// version 4 whose record flags say so (kBlockFlagTimestampRuns); the encoder picks it only
// when it is smaller than the plain stream.
//
//   stream := t0:i64 [varint(zigzag(t1 - t0)) item*]
//   item   := varint(zigzag(dd))      dd != 0, so the first byte is never 0x00
//           | 0x00 varint(run)        run >= 1 rows whose delta-of-delta is 0
//
// Arithmetic wraps as in the plain stream; any timestamps round-trip.
#ifndef KELVA_CORE_CODECS_TS_RUNS_H
#define KELVA_CORE_CODECS_TS_RUNS_H

#include <cstddef>
#include <cstdint>

#include "core/codecs/dod.h"
#include "kelva.h"

extern "C" {

// Bytes the run form of n timestamps takes.
size_t ts_runs_size(const int64_t* ts, size_t n);

// Writes the run form of n timestamps into out and sets *len. KELVA_ERR_PARAM for null
// pointers, KELVA_ERR_MEMORY when it does not fit capacity.
kelva_status_t ts_runs_encode(const int64_t* ts, size_t n, uint8_t* out, size_t capacity,
                              size_t* len);

// Decodes exactly n timestamps. Bytes after them are ignored; a stream that ends first, a
// malformed varint or a run reaching past n is KELVA_ERR_FORMAT.
kelva_status_t ts_runs_decode(const uint8_t* stream, size_t length, size_t n, int64_t* out);

// Writes the plain delta-of-delta stream of the same n timestamps (dod.h) into out, with its
// seek index, without materialising the timestamps: the bytes and entries are exactly those
// dod_encode_indexed gives for ts_runs_decode's timestamps (a run becomes as many zero
// bytes). Statuses as for ts_runs_decode, and KELVA_ERR_MEMORY when capacity is too small.
kelva_status_t ts_runs_to_dod(const uint8_t* stream, size_t length, size_t n, uint8_t* out,
                              size_t capacity, size_t* out_len, dod_seek_entry* index,
                              uint16_t* entry_count);

// Decodes the timestamps of rows first ... last (first <= last < n) into out[0 ... last - first],
// a run's rows by arithmetic. Reads the stream only as far as row last; statuses as for
// ts_runs_decode, and KELVA_ERR_PARAM for a bad row range.
kelva_status_t ts_runs_decode_range(const uint8_t* stream, size_t length, size_t n, uint32_t first,
                                    uint32_t last, int64_t* out);

// Checks the run form of n timestamps whole (statuses as for ts_runs_decode) and fills the
// seek index dod_encode_indexed gives for them, without its offsets (0: the run form has no
// field per row), in index[0 ... *entry_count - 1]. Bit k of *even is set when the rows of
// seek chunk k (entry k up to the next entry's row, or the last row) all repeat one step,
// steps[k], without overflowing: row index[k].row + j then lies at index[k].ts + j * steps[k].
kelva_status_t ts_runs_index(const uint8_t* stream, size_t length, size_t n, dod_seek_entry* index,
                             uint16_t* entry_count, uint32_t* even, int64_t* steps);

}  // extern "C"

#endif  // KELVA_CORE_CODECS_TS_RUNS_H
