// The residual stream of a segment-coded column: one signed integer per row, in units of
// 1e-6, packed by the largest magnitude m.
//
//   stream  := form:u8 item*          (empty when there are no residuals)
//   form    := 0x10 (m <= 127) | 0x20 (m <= 32767) | 0x00 (otherwise)
//   item    := residual | 00 varint(run)        form 0x10: residual is a nonzero i8
//            | residual | 00 00 varint(run)     form 0x20: residual is a nonzero i16
//            | varint(zigzag(residual)) | 00 varint(run)        form 0x00
//
// A run stands for that many consecutive zero residuals. Varints are unsigned LEB128 of at
// most 10 bytes; a nonzero residual never starts with the 0x00 run marker.
#ifndef KELVA_CORE_CODECS_RESIDUALS_H
#define KELVA_CORE_CODECS_RESIDUALS_H

#include <cstddef>
#include <cstdint>

#include "kelva.h"

extern "C" {

enum residuals_form : uint8_t {
  RESIDUALS_FORM_VARINT = 0x00,
  RESIDUALS_FORM_I8 = 0x10,
  RESIDUALS_FORM_I16 = 0x20,
};

// Encodes n residuals into out (capacity bytes) and sets *out_len. n = 0 writes nothing
// and sets 0. KELVA_ERR_MEMORY for a null buffer, a capacity below 2, scratch space that
// cannot be had or a stream that does not fit; KELVA_ERR_PARAM for null residuals or a
// null out_len.
kelva_status_t residuals_encode_auto(const int64_t* residuals, size_t n, uint8_t* out,
                                     size_t capacity, size_t* out_len);

// Decodes exactly n residuals from stream[0, length) into out. Run lengths beyond what is
// owed are cut; bytes after the n-th residual are ignored. KELVA_ERR_FORMAT for a null or
// empty stream with n > 0, an unknown form byte, a truncated item or fewer than n
// residuals; KELVA_ERR_PARAM for a null out with n > 0.
kelva_status_t residuals_decode(const uint8_t* stream, size_t length, int64_t* out, size_t n);

// Writes only the body of the varint form straight into out, checking the capacity before
// every byte (KELVA_ERR_MEMORY when it runs out), and sets *out_len to the body length.
kelva_status_t residuals_encode_rle(const int64_t* residuals, size_t n, uint8_t* out,
                                    size_t capacity, size_t* out_len);

// Writes the stream of n zero residuals (form 0x10, one run: 4 bytes for a full block),
// the stream of a segment column stored as its models only. KELVA_ERR_PARAM for a null
// out_len, KELVA_ERR_MEMORY when it does not fit.
kelva_status_t residuals_encode_zeros(size_t n, uint8_t* out, size_t capacity, size_t* out_len);

// Rows between the places a residual cursor notes on opening, so that any row is found
// by walking fewer rows than this from one of them.
#define RESIDUAL_CURSOR_SPACING 256
#define RESIDUAL_CURSOR_PLACES 16  // a block's 4096 rows; rows past them walk further

// Where the walk of a stream stands at row k * RESIDUAL_CURSOR_SPACING: the next item's
// offset in the stream and the zeros of a run across that row still owed from it.
struct residual_place {
  uint32_t offset;
  uint32_t pending_zeros;
};

// A residual stream read at chosen rows in place: rows cost least in ascending order; a
// row far after the last one asked for, or below it, starts from the nearest place noted
// on opening. Plain data, so it may sit in the codecs' row readers; allocates nothing.
struct residual_cursor {
  const uint8_t* stream;
  const uint8_t* end;
  const uint8_t* pos;      // the next item
  uint64_t next_row;       // row of the next residual produced
  uint64_t pending_zeros;  // zeros of the current run still owed
  uint32_t num_rows;
  uint8_t form;
  uint8_t num_places;
  residual_place places[RESIDUAL_CURSOR_PLACES];
};

// Checks that stream[0, length) holds n residuals as residuals_decode reads them (the same
// status on failure: then the cursor must not be used), noting the places on the way.
kelva_status_t residual_cursor_open(const uint8_t* stream, size_t length, uint32_t n,
                                    residual_cursor* out);
// Residual of row `row` (< n) of an opened cursor.
int64_t residual_cursor_at(residual_cursor* cursor, uint32_t row);
// Residuals of rows [first, first + count) (below n) into out, runs of zeros at a time.
void residual_cursor_read(residual_cursor* cursor, uint32_t first, uint32_t count, int64_t* out);
// True when the stream is one run of zeros: the stream of a column stored as its models
// only (every row exactly its model, as far as the file says).
bool residual_stream_all_zero(const uint8_t* stream, size_t length, uint32_t n);

}  // extern "C"

namespace kelva {

// Reads a residual stream piece by piece, so a caller can decode a block in chunks without
// room for every residual at once. residuals_decode is init followed by one read.
class ResidualReader {
 public:
  // KELVA_ERR_FORMAT for a null or empty stream or an unknown form byte.
  kelva_status_t init(const uint8_t* stream, size_t length);
  // Produces exactly count residuals into out, or KELVA_ERR_FORMAT when the stream is
  // malformed or ends first.
  kelva_status_t read(int64_t* out, size_t count);

 private:
  const uint8_t* pos_ = nullptr;
  const uint8_t* end_ = nullptr;
  uint8_t form_ = 0;
  uint64_t pending_zeros_ = 0;
};

}  // namespace kelva

#endif  // KELVA_CORE_CODECS_RESIDUALS_H
