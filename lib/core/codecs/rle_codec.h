// Run-length codec: a column of at most 64 distinct values stored as a dictionary and runs,
// so that sums, extremes, variance and conditional counts follow from the runs alone.
//
//   payload := D:u8 dict:f64[D] R:u32 run[R]              D in 1..64, trailing bytes ignored
//   run     := varint(index) varint(length)               index < D, each varint <= 5 bytes
//
// Varints are unsigned LEB128 of 32-bit values. The dictionary holds the values in order of
// first appearance; values are equal when they compare equal as doubles, so -0.0 and 0.0
// share the entry of whichever came first. NaN equals nothing and is refused by the encoder.
// A run is a maximal stretch of equal rows; lengths add up to the block's row count.
#ifndef KELVA_CORE_CODECS_RLE_CODEC_H
#define KELVA_CORE_CODECS_RLE_CODEC_H

#include <cstddef>
#include <cstdint>

#include "kelva.h"

#define RLE_MAX_DICT 64
#define RLE_MAX_RUNS 65536
// Bytes the encoder needs at most for n values: 1 + 8*64 + 4 for the dictionary and R,
// then at most 10 per run plus the 10 free bytes it wants before each run.
#define RLE_CAPACITY(n) (12 * (size_t)(n) + 525)

extern "C" {

// Statistics of a run-length payload, from its runs.
struct rle_run_stats {
  double mean;      // sum / count; 0 when count is 0
  double sum;       // sum over runs, in order, of length * value
  double min;       // smallest run value; 0 when there is none
  double max;       // largest run value; 0 when there is none
  double variance;  // population variance when count >= 2; 0 otherwise
  uint64_t count;   // sum of the run lengths
};

// Encodes n values into out (capacity bytes) and sets *length. KELVA_ERR_PARAM for a
// missing pointer or n = 0; KELVA_ERR_CODEC for a NaN, more than 64 distinct values, or a
// buffer too small (below 8*D + 17 bytes, or fewer than 10 free bytes before a run).
// RLE_CAPACITY(n) bytes always suffice.
kelva_status_t rle_encode(const double* values, uint32_t n, uint8_t* out, size_t capacity,
                          size_t* length);

// Writes the rows of a payload of length bytes to out[0, n): each run's value copied bit for
// bit, runs cut at n, rows the runs do not reach left unwritten. KELVA_ERR_PARAM for a
// missing pointer or length 0; KELVA_ERR_FORMAT for a bad D, a payload shorter than its
// dictionary and R, a malformed varint, an index of D or more, or fewer than R runs.
kelva_status_t rle_decode(const uint8_t* payload, size_t length, double* out, uint32_t n);

// Reads the dictionary (room for 64) and the runs (room for RLE_MAX_RUNS each) of a payload.
// KELVA_ERR_PARAM for a missing pointer or length 0; KELVA_ERR_FORMAT as rle_decode, and for
// R above RLE_MAX_RUNS. Outputs may be partly written on failure.
kelva_status_t rle_parse(const uint8_t* payload, size_t length, double* dict, uint8_t* dict_size,
                         uint32_t* run_index, uint32_t* run_length, uint32_t* run_count);

// Statistics of a payload without expanding it. KELVA_ERR_PARAM for a missing pointer; the
// errors of rle_parse otherwise, the record untouched then.
kelva_status_t rle_query_stats(const uint8_t* payload, size_t length, rle_run_stats* out);

// Rows whose value v satisfies v op threshold (GT, GTE, LT, LTE, EQ); any other op counts
// nothing and NaN never satisfies. KELVA_ERR_PARAM for a missing pointer; the errors of
// rle_parse otherwise, *count untouched then.
kelva_status_t rle_query_count_where(const uint8_t* payload, size_t length, kelva_cmp_t op,
                                     uint64_t* count, double threshold);

// Values read in place by walking the runs, bit for bit those of rle_decode. Opening checks
// every run as rle_decode does (the same statuses) and that the runs cover at least
// num_rows rows: runs that stop short would leave rows without a value (KELVA_ERR_FORMAT);
// runs beyond them are cut at num_rows, as rle_decode cuts them. Rows cost least in
// ascending order; a lower row than the last restarts the walk.
struct rle_row_reader {
  const uint8_t* payload;
  uint64_t payload_len;
  const uint8_t* runs;      // the first run
  const uint8_t* run_next;  // the run after the current one
  uint64_t run_first;       // the current run covers rows [run_first, run_end)
  uint64_t run_end;
  uint32_t runs_left;  // runs after the current one
  uint32_t run_count;
  const uint8_t* run_value_at;  // the current run's dictionary value
};

kelva_status_t rle_row_reader_open(const uint8_t* payload, size_t length, uint32_t num_rows,
                                   rle_row_reader* out);
double rle_row_value(rle_row_reader* reader, uint32_t row);
// Rows [first, first + count) (below num_rows) into out, a run at a time.
void rle_read_rows(rle_row_reader* reader, uint32_t first, uint32_t count, double* out);

}  // extern "C"

#endif  // KELVA_CORE_CODECS_RLE_CODEC_H
