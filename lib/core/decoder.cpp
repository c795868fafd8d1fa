// Decoding one block (its grammar is in core/format/layout.h) through the codec dispatch
// that the query engine uses too, so both accept and refuse the same payloads.
//
// The row count always comes from the footer's index entry, never from the record, so a
// damaged record cannot make a codec write more values than the caller made room for.
#include "core/decoder.h"

#include <cstring>

#include "core/codecs/codec.h"
#include "core/codecs/dod.h"
#include "core/common.h"

namespace {

// Reads the whole record of `block` into a fresh buffer, checksum checked.
kelva_status_t load_block(const decoder* dec, uint32_t block, uint64_t capacity,
                          kelva::HeapArray<uint8_t>* bytes, uint32_t* size) {
  const fmt_reader& reader = dec->reader;
  if (block >= reader.num_blocks) return KELVA_ERR_NOTFOUND;
  const block_index_entry& entry = reader.index[block];
  if (capacity < entry.num_rows) return KELVA_ERR_MEMORY;
  // A size the file cannot hold must not size an allocation.
  if (entry.offset > reader.file_length || entry.size > reader.file_length - entry.offset) {
    return KELVA_ERR_FORMAT;
  }
  *bytes = kelva::make_heap_array<uint8_t>(entry.size);
  if (!*bytes) return KELVA_ERR_MEMORY;
  return fmt_reader_read_block_raw(&reader, block, bytes->get(), entry.size, size);
}

}  // namespace

extern "C" {

kelva_status_t decoder_init(decoder* dec, fmt_read_fn read, fmt_seek_fn seek, void* user,
                            uint64_t file_length) {
  if (dec == nullptr) return KELVA_ERR_PARAM;
  // The reader clears its own record as far as the file needs it.
  dec->epsilon_b = 0;
  KELVA_TRY(fmt_reader_open(&dec->reader, read, seek, user, file_length));
  dec->epsilon_b = dec->reader.epsilon_b;
  return KELVA_OK;
}

kelva_status_t decoder_read_timestamps(const decoder* dec, uint32_t block, int64_t* out,
                                       uint64_t capacity) {
  if (dec == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  kelva::HeapArray<uint8_t> bytes;
  uint32_t size = 0;
  KELVA_TRY(load_block(dec, block, capacity, &bytes, &size));
  fmt_block_frame frame;
  KELVA_TRY(fmt_block_frame_parse(bytes.get(), size, &frame));
  return fmt_block_timestamps(&frame, dec->reader.index[block].num_rows, out);
}

kelva_status_t decoder_read_column(const decoder* dec, uint32_t block, uint32_t col, double* out,
                                   uint64_t capacity) {
  if (dec == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  if (block >= dec->reader.num_blocks) return KELVA_ERR_NOTFOUND;
  if (col >= dec->reader.num_cols) return KELVA_ERR_PARAM;
  kelva::HeapArray<uint8_t> bytes;
  uint32_t size = 0;
  KELVA_TRY(load_block(dec, block, capacity, &bytes, &size));
  fmt_block_frame frame;
  KELVA_TRY(fmt_block_frame_parse(bytes.get(), size, &frame));
  fmt_column_entry column;
  KELVA_TRY(fmt_block_find_column(bytes.get(), size, frame.col_offset, col, &column));
  return decoder_decode_entry(&column, dec->reader.index[block].num_rows, out);
}

kelva_status_t decoder_decode_entry(const fmt_column_entry* column, uint32_t num_rows,
                                    double* out) {
  if (column == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  return codec_decode(column->codec, column->payload, column->payload_len, column->aux,
                      column->aux_len, num_rows, out);
}

}  // extern "C"
