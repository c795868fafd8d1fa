// Decimal codec: a column whose values all have at most 7 decimal places, stored as scaled
// integers: the first in full, every further one as a zigzag difference of fixed width.
//
//   payload := header p:u8 w:u8 s0:i64 diff[n-1]        exactly 58 + (n-1)*w bytes
//   header  := the 48-byte statistics header of raw_stats.h over the n values
//   diff_i  := zigzag(s_i - s_(i-1)) in the low w bytes, w = 1, 2 or 4, least significant first
//
//   s_i     = v_i * 10^p rounded to the nearest int64, halves away from zero
//   value_i = double(s_i) / 10^p, correctly rounded (10^p is exact as a double up to 10^22)
//
// p is the smallest count of places at which every value comes back bit for bit, so decimal
// columns are lossless: the double nearest to a decimal of p <= 7 places is exactly what
// double(s) / 10^p gives (0.3 comes back as 0.3). Values that no p reproduces go elsewhere:
// -0.0 (which would come back as 0.0), subnormals, values with more places, NaN, infinities,
// values whose scaled integer leaves int64 and differences whose zigzag is 2^32 or more.
#ifndef KELVA_CORE_CODECS_DECIMAL_H
#define KELVA_CORE_CODECS_DECIMAL_H

#include <cstddef>
#include <cstdint>

#include "core/codecs/summary.h"
#include "kelva.h"

#define DECIMAL_HDR_SIZE 58
#define DECIMAL_MAX_PLACES 7

extern "C" {

// The divisor that turns a stored scaled integer back into its value: 10^places (places at
// most DECIMAL_MAX_PLACES), exact. Every reader of decimal payloads divides by it through
// decimal_value, so values read in place are bit for bit those of decimal_decode.
double decimal_divisor(uint8_t places);

// The value of a scaled integer: double(scaled) / divisor, correctly rounded.
inline double decimal_value(int64_t scaled, double divisor) {
  return static_cast<double>(scaled) / divisor;
}

// Payload bytes for n values with differences of w bytes: 58 + (n-1)*w (58 for n <= 1);
// 0 for a width other than 1, 2 or 4.
uint64_t decimal_payload_size(uint64_t n, uint8_t width);

// True when all n values fit some p in 0..7 and their differences fit 4 bytes; then *places
// is the smallest such p and *width the difference width (1 for n = 1). False, outputs
// untouched, for a missing pointer, n = 0 or values that do not fit.
bool decimal_detect(const double* values, uint32_t n, uint8_t* places, uint8_t* width);

// Encodes n values into out (capacity bytes) after detecting p and w over all of them.
// Returns the payload length, or 0 with nothing written when n is 0, a pointer is missing,
// decimal_detect refuses the values, or the capacity is below 58 + (n-1)*w. Allocates
// nothing.
size_t decimal_encode(const double* values, uint32_t n, uint8_t* out, size_t capacity);

// Writes the n values of a payload of length bytes to out. The stored count is not
// consulted. KELVA_ERR_PARAM for a missing pointer; n = 0 succeeds; KELVA_ERR_FORMAT when
// length is below 58, the stored p is above 7, w is not 1, 2 or 4, or length is below
// 58 + (n-1)*w. Differences add up in wrapping int64 arithmetic, so any bytes decode.
kelva_status_t decimal_decode(const uint8_t* payload, size_t length, double* out, uint32_t n);

// Values read in place, bit for bit those of decimal_decode, from a payload checked as
// decimal_decode checks it for num_rows values (KELVA_ERR_FORMAT otherwise). Row i needs
// the differences up to it, so rows cost least in ascending order.
struct decimal_row_reader {
  const uint8_t* diffs;
  uint8_t width;
  double divisor;
  int64_t first_scaled;
  int64_t scaled;  // the scaled integer of row scaled_row
  uint32_t scaled_row;
};

kelva_status_t decimal_row_reader_open(const uint8_t* payload, size_t length, uint32_t num_rows,
                                       decimal_row_reader* out);
double decimal_row_value(decimal_row_reader* reader, uint32_t row);
// Rows first ... last (first <= last) into out[0 ... last - first].
void decimal_read_rows(decimal_row_reader* reader, uint32_t first, uint32_t last, double* out);

// Sum and extremes of rows first ... last (first <= last) of an opened reader, from the
// scaled integers: the extremes have the bits decimal_row_value gives for their rows.
void decimal_summarise_rows(decimal_row_reader* reader, uint32_t first, uint32_t last,
                            row_summary* out);

}  // extern "C"

#endif  // KELVA_CORE_CODECS_DECIMAL_H
