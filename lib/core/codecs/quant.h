// Quantisation codec: every value of a block column mapped linearly onto an 8- or 16-bit
// code between the column's smallest and largest value.
//
//   payload := header base:f64 top:f64 code[n]         exactly 64 + n*w bytes
//   header  := the 48-byte statistics header of raw_stats.h over the n values
//   code    := u8 (w = 1, 255 levels) or u16 (w = 2, 65535 levels)
//
//   code of v     = clamp((v - base) * scale + 0.5, 0, levels), truncated;
//                   scale = levels / (top - base), or 0 for a constant column
//   value of code = code * ((top - base) / levels) + base
//
// Every decoded value lies within (top - base) / (2 * levels) of its input plus the
// rounding of that last multiply-add; a constant column decodes exactly (a column of -0.0
// as 0.0).
#ifndef KELVA_CORE_CODECS_QUANT_H
#define KELVA_CORE_CODECS_QUANT_H

#include <cstddef>
#include <cstdint>

#include "core/codecs/summary.h"
#include "kelva.h"

#define QUANT_HDR_SIZE 64
#define QUANT_LEVELS_8 255
#define QUANT_LEVELS_16 65535

extern "C" {

// Payload bytes for n values at the given code width (8 or 16 bits): 64 + n*w; 0 for any
// other width.
uint64_t quant_payload_size(uint64_t n, uint8_t bits);

// Encodes n values with codes of bits (8 or 16) into out (capacity bytes). Returns the
// payload length, or 0 with nothing written when n is 0, a pointer is missing, the width is
// neither 8 nor 16, the capacity is below 64 + n*w, a value is NaN or infinite, or the
// range cannot be stored within the error guarantee (it overflows, or it is nonzero but
// too small to scale).
size_t quant_encode(const double* values, uint32_t n, uint8_t bits, uint8_t* out, size_t capacity);

// Writes the n values of a payload of length bytes with codes of bits to out. The stored
// count is not consulted. KELVA_ERR_PARAM for a missing pointer or a width that is neither
// 8 nor 16 (n = 0 succeeds before the width is looked at); KELVA_ERR_FORMAT when length is
// below 64 + n*w.
kelva_status_t quant_decode(const uint8_t* payload, size_t length, uint8_t bits, double* out,
                            uint32_t n);

// Bound on |decoded - encoded| for every value of a payload: half a code step, widened for
// the rounding of the code and of code * step + base; infinite for a payload too short
// for its header or whose range is not a number.
double quant_value_bound(const uint8_t* payload, size_t length, uint8_t bits);

// Values read in place, bit for bit those of quant_decode, from a payload checked as
// quant_decode checks it for num_rows values (KELVA_ERR_FORMAT otherwise).
struct quant_row_reader {
  const uint8_t* codes;
  uint8_t bits;
  double base;
  double step;
};

kelva_status_t quant_row_reader_open(const uint8_t* payload, size_t length, uint8_t bits,
                                     uint32_t num_rows, quant_row_reader* out);
double quant_row_value(const quant_row_reader* reader, uint32_t row);
void quant_read_rows(const quant_row_reader* reader, uint32_t first, uint32_t count, double* out);

// Sum and extremes of count rows from first of an opened reader, from the codes: the
// extremes of the codes give those of the values, with the bits quant_row_value gives.
void quant_summarise_rows(const quant_row_reader* reader, uint32_t first, uint32_t count,
                          row_summary* out);

}  // extern "C"

#endif  // KELVA_CORE_CODECS_QUANT_H
