// Sum and extremes of a run of rows of one column entry, read in place without copying the
// values out: raw values straight from the payload, quantised ones from their codes (the
// extremes of the codes give the extremes of the values), decimal ones from their scaled
// integers. The extremes have the bits the row cursor gives for their rows; the sum differs
// from adding those values one by one only by rounding.
#ifndef KELVA_CORE_QUERY_ROW_SUMMARY_H
#define KELVA_CORE_QUERY_ROW_SUMMARY_H

#include <cstdint>

#include "core/query/query_point.h"
#include "kelva.h"

struct row_summary {
  uint64_t count;
  double sum;
  double min;  // NaN rows are skipped, as a running extreme skips them
  double max;
};

extern "C" {

// Rows first ... last (first <= last < num_rows) of an opened cursor. Codecs other than raw,
// quantised and decimal are read row by row into scratch (room for the rows) and reduced.
kelva_status_t engine_row_cursor_summary(engine_row_cursor* cursor, uint32_t first, uint32_t last,
                                         double* scratch, row_summary* out);

}  // extern "C"

#endif  // KELVA_CORE_QUERY_ROW_SUMMARY_H
