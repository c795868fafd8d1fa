// Raw-with-statistics codec: the values of a column copied bit for bit behind a 48-byte
// statistics header. The same header opens quantised and decimal payloads, so sums,
// extremes and counts of a block are read without decoding values.
//
//   payload := header value:f64[n]                     exactly 48 + 8n bytes
//   header  := sum:f64 min:f64 max:f64 sum_sq:f64 count:u64 nonzero_count:u64
//
// The header holds what kelva_stats_reduce computes over the values in row order.
#ifndef KELVA_CORE_CODECS_RAW_STATS_H
#define KELVA_CORE_CODECS_RAW_STATS_H

#include <cstddef>
#include <cstdint>

#include "core/codecs/summary.h"
#include "kelva.h"

#define RAW_STATS_HDR_SIZE 48

extern "C" {

struct raw_stats_hdr {
  double sum;
  double min;
  double max;
  double sum_sq;
  uint64_t count;
  uint64_t nonzero_count;  // values that compare unequal to 0 (NaN counts, -0 does not)
};

// Computes the header of n values with kelva_stats_reduce (count = n) and writes its
// RAW_STATS_HDR_SIZE bytes at out. For the quantisation and decimal encoders too.
void raw_stats_write_hdr(const double* values, uint64_t n, uint8_t* out);

// Writes / reads a header record of RAW_STATS_HDR_SIZE bytes at p.
void raw_stats_store_hdr(uint8_t* p, const raw_stats_hdr* hdr);
void raw_stats_load_hdr(const uint8_t* p, raw_stats_hdr* out);

// Payload bytes for n values: 48 + 8n.
uint64_t raw_stats_payload_size(uint64_t n);

// Encodes n values into out (capacity bytes). Returns the payload length, or 0 (nothing
// written) when n is 0, a pointer is missing or the capacity is below 48 + 8n.
size_t raw_stats_encode(const double* values, uint32_t n, uint8_t* out, size_t capacity);

// Copies the n values of a payload of length bytes into out; the stored count is not
// consulted. KELVA_ERR_PARAM for a missing pointer; KELVA_ERR_FORMAT when length is below
// 48 + 8n.
kelva_status_t raw_stats_decode(const uint8_t* payload, size_t length, double* out, uint32_t n);

// Reads the statistics header of a raw, decimal or quantised payload. KELVA_ERR_PARAM for a
// missing pointer; KELVA_ERR_FORMAT when length is below 48.
kelva_status_t raw_stats_parse_hdr(const uint8_t* payload, size_t length, raw_stats_hdr* out);

// Values read in place from a payload checked, as raw_stats_decode checks it, to hold
// num_rows values (KELVA_ERR_FORMAT otherwise).
struct raw_stats_row_reader {
  const uint8_t* values;
};

kelva_status_t raw_stats_row_reader_open(const uint8_t* payload, size_t length, uint32_t num_rows,
                                         raw_stats_row_reader* out);
// Row < num_rows of the opened reader; count rows from first into out.
double raw_stats_row_value(const raw_stats_row_reader* reader, uint32_t row);
void raw_stats_read_rows(const raw_stats_row_reader* reader, uint32_t first, uint32_t count,
                         double* out);

// Sum and extremes of count rows from first of an opened reader.
void raw_stats_summarise_rows(const raw_stats_row_reader* reader, uint32_t first, uint32_t count,
                              row_summary* out);

}  // extern "C"

#endif  // KELVA_CORE_CODECS_RAW_STATS_H
