// Sum and extremes of a run of rows of one column entry: reduced in place by the codecs that
// can (raw values, quantised codes, decimal scaled integers; codec_summarise_rows), read
// through the row cursor and reduced otherwise. The extremes have the bits the row cursor
// gives for their rows; the sum differs from adding those values one by one only by rounding.
#ifndef KELVA_CORE_QUERY_ROW_SUMMARY_H
#define KELVA_CORE_QUERY_ROW_SUMMARY_H

#include <cstdint>

#include "core/codecs/summary.h"
#include "core/query/row_cursor.h"
#include "kelva.h"

extern "C" {

// kelva::summarise of n values in memory (n >= 1), bit for bit, in vector lanes where the
// target has them (its four lanes are two pairs of SSE2 lanes, whose min and max
// instructions take `x < lo ? x : lo` and `x > hi ? x : hi` as its plain comparisons do).
void summarise_values(const double* values, uint32_t n, row_summary* out);

// Rows first ... last (first <= last < num_rows) of an opened cursor. Codecs other than raw,
// quantised and decimal are read row by row into scratch (room for the rows) and reduced.
kelva_status_t engine_row_cursor_summary(engine_row_cursor* cursor, uint32_t first, uint32_t last,
                                         double* scratch, row_summary* out);

}  // extern "C"

#endif  // KELVA_CORE_QUERY_ROW_SUMMARY_H
