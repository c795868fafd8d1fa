// The one dispatch from a codec identifier (the byte stored with every column entry of a
// block) to its codec, shared by the block decoder and the query engine, so that every path
// accepts and refuses the same payloads. Only the low 8 bits of an identifier count.
#ifndef KELVA_CORE_CODECS_CODEC_H
#define KELVA_CORE_CODECS_CODEC_H

#include <cstdint>

#include "core/codecs/decimal.h"
#include "core/codecs/grid.h"
#include "core/codecs/pla.h"
#include "core/codecs/quant.h"
#include "core/codecs/raw_stats.h"
#include "core/codecs/rle_codec.h"
#include "kelva.h"

extern "C" {

// Codecs 0 and 1: fitted linear or cubic segments, answered in closed form where they can be.
bool codec_is_segment(uint32_t codec);
// Codecs 3, 7, 8, 9 and 10: payloads that begin with the statistics header of raw_stats.h.
bool codec_has_stats_header(uint32_t codec);

// All num_rows (1 to 4096) values of a column entry into out. Segment codecs rebuild their
// values from the segments and the residual stream in aux; the others ignore aux.
// KELVA_ERR_FORMAT for an unknown codec, a row count outside 1 to 4096, and a payload that
// does not describe num_rows values (run-length runs covering fewer rows included; runs
// beyond them are cut); otherwise the codec's status. On failure out may hold partial results.
kelva_status_t codec_decode(uint32_t codec, const uint8_t* payload, uint64_t payload_len,
                            const uint8_t* aux, uint64_t aux_len, uint32_t num_rows, double* out);

// Values of a column entry read in place, row by row: the fitted values of the segment
// codecs (their residuals are not read), bit for bit the codec_decode values of the others.
struct codec_row_reader {
  uint32_t codec;
  uint32_t num_rows;
  union {
    raw_stats_row_reader raw;
    quant_row_reader quant;
    decimal_row_reader decimal;
    rle_row_reader rle;
    pla_row_reader segments;
    grid_row_reader grid;
  };
};

// Checks the payload as codec_decode would and fails with the same status; then the reader
// must not be used. Allocates nothing.
kelva_status_t codec_row_reader_open(uint32_t codec, const uint8_t* payload, uint64_t payload_len,
                                     uint32_t num_rows, codec_row_reader* out);
// Value of row `row` of an opened reader; NaN for a row >= num_rows.
double codec_row_value(codec_row_reader* reader, uint32_t row);
// Rows first ... last (first <= last < num_rows) into out[0 ... last - first], each with
// the bits codec_row_value gives; KELVA_ERR_PARAM for any other range (out untouched).
kelva_status_t codec_read_rows(codec_row_reader* reader, uint32_t first, uint32_t last,
                               double* out);

// Bound on |decoded - encoded| for the values of a payload of a codec that is not a segment
// codec: 0 for the lossless raw, run-length and decimal payloads, the quantisation and grid
// codecs' own bounds. Infinite for the segment codecs, whose bound is the column's (see
// pla_auto_epsilon and pla_fit_epsilon), and for unknown codecs.
double codec_value_bound(uint32_t codec, const uint8_t* payload, uint64_t payload_len);

// Sum and extremes of rows first ... last (first <= last < num_rows) reduced in place by the
// codecs that can (raw, quantised, decimal, grid): true with *out filled; false for the others,
// whose rows are to be read (codec_read_rows) and reduced.
bool codec_summarise_rows(codec_row_reader* reader, uint32_t first, uint32_t last,
                          row_summary* out);

}  // extern "C"

#endif  // KELVA_CORE_CODECS_CODEC_H
