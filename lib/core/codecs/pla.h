// Piecewise linear and cubic codec: segments whose models stay within eps of every value,
// plus one residual per row (units of 1e-6, see residuals.h) so decoding comes within
// 0.5e-6 of the input.
//
//   payload        := linear_record* | cubic_record*   (one record size per column)
//   linear_record  := slope:f64 intercept:f64 length:u16               18 bytes
//   cubic_record   := c0:f64 c1:f64 c2:f64 c3:f64 length:u16           34 bytes
//
// Linear model of row k of a segment: k*slope + intercept. Cubic model: cheb3_eval at
// cheb3_grid_x(k, length). In a column with cubic records, linear segments are stored as
// c0 = intercept + J, c1 = J, c2 = c3 = 0 with J = ((length - 1)*slope)*0.5 (0 for length 1).
// Residual of a row: (value - model)*1e6 rounded half away from zero; decoded value:
// residual*1e-6 + model.
#ifndef KELVA_CORE_CODECS_PLA_H
#define KELVA_CORE_CODECS_PLA_H

#include <cstddef>
#include <cstdint>

#include "core/codecs/chebyshev.h"
#include "core/codecs/residuals.h"
#include "kelva.h"

#define PLA_LINEAR_RECORD_SIZE 18
#define PLA_CUBIC_RECORD_SIZE 34

extern "C" {

struct pla_linear_segment {
  double slope;
  double intercept;
  uint16_t length;
};

struct pla_cubic_segment {
  cheb3_coeffs coeffs;
  uint16_t length;
};

// Record access: rec points at PLA_LINEAR_RECORD_SIZE / PLA_CUBIC_RECORD_SIZE bytes.
void pla_load_linear(const uint8_t* rec, pla_linear_segment* out);
void pla_store_linear(uint8_t* rec, const pla_linear_segment* seg);
void pla_load_cubic(const uint8_t* rec, pla_cubic_segment* out);
void pla_store_cubic(uint8_t* rec, const pla_cubic_segment* seg);

// Model value of row k (0 <= k < length) of a segment.
double pla_linear_model(const pla_linear_segment* seg, uint64_t k);
double pla_cubic_model(const pla_cubic_segment* seg, uint64_t k);

// How far a decoded value may lie from the value that was encoded: half a residual unit
// plus the rounding of the arithmetic, a few units in the last place of the value (and of
// eps, up to 1e6). pla_encode stores no row it cannot rebuild this closely.
double pla_max_decode_error(double value, double eps);

// The bound pla_encode keeps to when it is given none (eps <= 0), from the smallest and
// largest value of the column: 1e-6 when their range is below 1e-12, else 0.001 x range.
// The query engine reports the same bound for such blocks, so there is one rule.
double pla_auto_epsilon(double lo, double hi);

// The same bound estimated from the range of the fitted values when the written range is
// not known: widened so that it is never below what pla_auto_epsilon gave the block, whose
// values lie within that bound of the fitted ones.
double pla_fit_epsilon(double fit_lo, double fit_hi);

// The segment records of one column entry, checked to cover exactly num_rows rows.
struct pla_segments {
  const uint8_t* records;
  uint32_t count;
  uint32_t record_size;  // PLA_LINEAR_RECORD_SIZE or PLA_CUBIC_RECORD_SIZE
  bool cubic;
};

// Record i of an array of linear or cubic records.
inline const uint8_t* pla_record_at(const uint8_t* records, uint64_t i, bool cubic) {
  return records + i * (cubic ? PLA_CUBIC_RECORD_SIZE : PLA_LINEAR_RECORD_SIZE);
}

// Every whole record of a payload, whatever rows they cover (trailing bytes shorter than a
// record are ignored); count may be 0.
void pla_segments_view(const uint8_t* payload, uint64_t length, bool cubic, pla_segments* out);

// KELVA_ERR_FORMAT unless the payload holds at least one record and the records' lengths
// add up to num_rows; trailing bytes shorter than a record are ignored.
kelva_status_t pla_segments_open(const uint8_t* payload, uint64_t length, bool cubic,
                                 uint32_t num_rows, pla_segments* out);
// Record i (< count): its bytes, its row count, the fitted value of its local row k.
const uint8_t* pla_segment_record(const pla_segments* segs, uint32_t i);
uint16_t pla_segment_length(const pla_segments* segs, uint32_t i);
double pla_segment_value(const pla_segments* segs, uint32_t i, uint32_t k);

// Fitted values read row by row; rows cost least in ascending order. Once given the
// residual stream (pla_row_reader_restore), the values rebuilt from model and residual.
struct pla_row_reader {
  pla_segments segs;
  uint32_t segment;        // the segment that held the last row asked for
  uint64_t segment_first;  // its first row
  bool restore;            // add each row's residual to its fitted value
  residual_cursor residuals;
};

kelva_status_t pla_row_reader_open(const uint8_t* payload, uint64_t length, bool cubic,
                                   uint32_t num_rows, pla_row_reader* out);
// Makes the reader rebuild each row as residual * 1e-6 + fitted value, as the decoder
// does, from the residual stream aux of the entry's num_rows rows. KELVA_ERR_FORMAT (and
// the reader unchanged) for a stream that does not hold num_rows residuals.
kelva_status_t pla_row_reader_restore(pla_row_reader* reader, const uint8_t* aux, uint64_t aux_len,
                                      uint32_t num_rows);
// Row < num_rows of the opened reader.
double pla_row_value(pla_row_reader* reader, uint32_t row);
// Rows [first, first + count) (below num_rows) into out, bit for bit pla_row_value's, a
// segment at a time.
void pla_read_rows(pla_row_reader* reader, uint32_t first, uint32_t count, double* out);

// Encodes n values. cubic_limit 0 gives linear segments only; otherwise runs shorter than
// the limit are offered to the cubic search. eps <= 0 picks 0.001 * range (1e-6 for a
// constant column). On success *segment_count records are in segments (34 bytes each when
// *cubic_flag is 1, else 18) and the residual stream of *residual_len bytes in residuals.
// Every row's stored model lies within eps of its value, its residual fits int64 and it
// decodes within pla_max_decode_error: a linear segment is cut short before a row that
// would break one of these. KELVA_ERR_PARAM for a missing pointer (cubic_flag may be
// null); KELVA_ERR_CODEC for a column holding NaN or an infinity; KELVA_ERR_MEMORY for
// scratch space that cannot be had or an output that does not fit its capacity. A segment
// holds at most 65535 rows.
kelva_status_t pla_encode(const double* values, size_t n, uint32_t cubic_limit, uint8_t* segments,
                          size_t segment_capacity, size_t* segment_count, double eps,
                          uint8_t* cubic_flag, uint8_t* residuals, size_t residual_capacity,
                          size_t* residual_len);

// Decodes n rows. segments holds segment_count records of the kind's size (kind 0 =
// linear, otherwise cubic). Never writes past n. KELVA_ERR_PARAM for a missing pointer;
// KELVA_ERR_FORMAT for a malformed residual stream or for segments whose lengths do not
// add up to n (then nothing is written). Needs no scratch space.
kelva_status_t pla_decode(const uint8_t* segments, size_t segment_count, uint8_t kind,
                          const uint8_t* residuals, size_t residual_len, size_t n, double* out);

// Mean of the models of segment_count linear records; *error_bound (when given) gets eps.
// KELVA_ERR_PARAM for missing pointers, KELVA_ERR_NOTFOUND for no segments,
// KELVA_ERR_QUERY when the records cover no rows.
kelva_status_t pla_query_mean(const uint8_t* segments, size_t segment_count, double* mean,
                              double* error_bound, double eps);

}  // extern "C"

#endif  // KELVA_CORE_CODECS_PLA_H
