// The block decoder: turns stored blocks back into rows, all timestamps of a block or all
// values of one column, through the codecs. It sits on a format reader and reads (and
// checksums) the whole block record on every call; nothing is cached between calls.
#ifndef KELVA_CORE_DECODER_H
#define KELVA_CORE_DECODER_H

#include <cstdint>

#include "core/format/reader.h"
#include "kelva.h"

extern "C" {

struct decoder {
  fmt_reader reader;
  double epsilon_b;  // the file's global error bound
};

// Clears the record and opens the format reader over the callbacks (its failure is returned
// unchanged). KELVA_ERR_PARAM for a null decoder.
kelva_status_t decoder_init(decoder* dec, fmt_read_fn read, fmt_seek_fn seek, void* user,
                            uint64_t file_length);

// Writes the block's num_rows timestamps (row count from its index entry). PARAM for a null
// argument, NOTFOUND for a block past the last, MEMORY when capacity is below the row count
// or the block copy cannot be had, the reader's status (IO, FORMAT, CORRUPT) for a block that
// cannot be read, FORMAT for a timestamp section that leaves the block, else dod_decode's.
kelva_status_t decoder_read_timestamps(const decoder* dec, uint32_t block, int64_t* out,
                                       uint64_t capacity);

// Writes the block's num_rows values of column col. As decoder_read_timestamps, and PARAM
// for a column past the last, FORMAT for a column walk that leaves the block or an unknown
// codec identifier, else the codec's status. On failure out may hold partial results.
kelva_status_t decoder_read_column(const decoder* dec, uint32_t block, uint32_t col, double* out,
                                   uint64_t capacity);

// Decodes num_rows values of one column entry of a block already in memory, by its codec
// identifier. FORMAT for an unknown identifier, else the codec's status.
kelva_status_t decoder_decode_entry(const fmt_column_entry* column, uint32_t num_rows, double* out);

}  // extern "C"

#endif  // KELVA_CORE_DECODER_H
