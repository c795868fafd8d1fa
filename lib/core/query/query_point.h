// Row-level queries over several columns: the values of the row at one timestamp, and the
// rows of a time window copied out row by row. Segment-codec columns give their fitted
// values, the other codecs their decoded ones; the bounds are engine_value_error_bound's.
#ifndef KELVA_CORE_QUERY_QUERY_POINT_H
#define KELVA_CORE_QUERY_QUERY_POINT_H

#include <cstdint>

#include "core/query/engine.h"
#include "kelva.h"

extern "C" {

// Values of the first row whose timestamp equals ts (ts 0: row 0 of the first block), for
// the num_cols column numbers in cols, in their order (repeats allowed). out_error_bounds,
// when not null, gets per value a bound on its distance from the value written: 0 for
// raw and run-length columns, the decimal codec's guarantee for decimal ones, the block's
// segment or code-step bound or the column's bound otherwise, -1.0 (value NaN) when the
// column is missing from the block.
// KELVA_ERR_PARAM for a null engine, cols or out_values, num_cols 0 or a column number
// outside the data set; KELVA_ERR_NOTFOUND when no row has the timestamp (outputs
// untouched). A block holding ts that cannot be read or decoded fails with that status.
kelva_status_t engine_query_value_at(const engine* eng, const uint32_t* cols, uint32_t num_cols,
                                     int64_t ts, double* out_values, double* out_error_bounds);

// Copies the rows of [t_start, t_end] (at most max_rows) into out_values, row-major with
// num_cols values per row (cell r * num_cols + j), and their timestamps into out_ts when
// not null; a column missing from a block gives NaN cells. *out_rows, when not null, gets
// the number of rows written, also when a block fails the query.
// KELVA_ERR_PARAM for a null engine, cols or out_values, num_cols or max_rows 0,
// max_rows * num_cols of 2^32 or more, or a column number outside the data set;
// KELVA_ERR_NOTFOUND when the window holds no row. A block in the window that cannot be
// read or decoded fails the query with that status.
kelva_status_t engine_query_scan(const engine* eng, const uint32_t* cols, uint32_t num_cols,
                                 int64_t t_start, int64_t t_end, double* out_values,
                                 int64_t* out_ts, uint32_t max_rows, uint32_t* out_rows);

}  // extern "C"

#endif  // KELVA_CORE_QUERY_QUERY_POINT_H
