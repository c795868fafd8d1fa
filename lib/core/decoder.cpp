// Decoding one block:
//
//   block_record := reserved:u32 num_rows:u32 ts_first:i64 ts_last:i64
//                   T:u32 ts_section[T] column_entry* crc32c:u32
//   ts_section   := E:u16 seek_entry[E] L:u32 dod_stream[L]
//   column_entry := codec:u8 P:u32 payload[P] A:u32 aux[A]
//
// The row count always comes from the footer's index entry, never from the record, so a
// damaged record cannot make a codec write more values than the caller made room for.
#include "core/decoder.h"

#include <cstring>

#include "core/codecs/decimal.h"
#include "core/codecs/dod.h"
#include "core/codecs/grid.h"
#include "core/codecs/pla.h"
#include "core/codecs/quant.h"
#include "core/codecs/raw_stats.h"
#include "core/codecs/rle_codec.h"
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

kelva_status_t decode_payload(const fmt_column_entry& column, uint32_t num_rows, double* out) {
  const size_t length = static_cast<size_t>(column.payload_len);
  switch (column.codec) {
    case KELVA_CODEC_PLA_LINEAR:
      return pla_decode(column.payload, length / PLA_LINEAR_RECORD_SIZE, 0, column.aux,
                        static_cast<size_t>(column.aux_len), num_rows, out);
    case KELVA_CODEC_PLA_CHEB3:
      return pla_decode(column.payload, length / PLA_CUBIC_RECORD_SIZE, 1, column.aux,
                        static_cast<size_t>(column.aux_len), num_rows, out);
    case KELVA_CODEC_RAW_STATS:
      return raw_stats_decode(column.payload, length, out, num_rows);
    case KELVA_CODEC_RLE:
      return rle_decode(column.payload, length, out, num_rows);
    case KELVA_CODEC_DECIMAL:
      return decimal_decode(column.payload, length, out, num_rows);
    case KELVA_CODEC_QUANT8:
      return quant_decode(column.payload, length, 8, out, num_rows);
    case KELVA_CODEC_QUANT16:
      return quant_decode(column.payload, length, 16, out, num_rows);
    case KELVA_CODEC_GRID:
      return grid_decode(column.payload, length, out, num_rows);
    default:
      return KELVA_ERR_FORMAT;
  }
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
  return decode_payload(column, dec->reader.index[block].num_rows, out);
}

kelva_status_t decoder_decode_entry(const fmt_column_entry* column, uint32_t num_rows,
                                    double* out) {
  if (column == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  return decode_payload(*column, num_rows, out);
}

}  // extern "C"
