// Population variance of one column over a time window, built from summaries (rows, mean,
// squared deviations) merged pairwise: with the column's summary index, those of its whole
// blocks and pieces of 64 rows, reading only the rows of the pieces the window cuts; without
// it, or for blocks it does not hold, those of segments, runs and statistics headers, every
// block narrowed to its rows in the window and only statistics-header blocks cut by it
// decoded.
#ifndef KELVA_CORE_QUERY_QUERY_VARIANCE_H
#define KELVA_CORE_QUERY_QUERY_VARIANCE_H

#include <cstdint>

#include "core/query/engine.h"
#include "kelva.h"

extern "C" {

// error_bound bounds the distance from the variance of the values written: with every value
// within e of the one written and s the answer's standard deviation, 2 (s + e) e + e^2,
// plus the rounding a block's statistics header and the merging of summaries can carry.
// KELVA_ERR_PARAM for a null engine, column or result; KELVA_ERR_NOTFOUND for an unknown column, no
// blocks or no row in the window. A block in the window that cannot be read or decoded fails the
// query with that status. The result is written only on success.
kelva_status_t engine_query_variance(const engine* eng, const char* column, int64_t t_start,
                                     int64_t t_end, kelva_result_t* result);

}  // extern "C"

#endif  // KELVA_CORE_QUERY_QUERY_VARIANCE_H
