// Smallest and largest value of one column over a time window. Without a window the
// provider's per-block statistics answer without reading a block; otherwise each block gives
// its extreme from its fitted segments (exactly, over the grid rows taken), its runs, its
// statistics header when all its rows are in the window, or its decoded values.
#ifndef KELVA_CORE_QUERY_QUERY_MINMAX_H
#define KELVA_CORE_QUERY_QUERY_MINMAX_H

#include <cstdint>

#include "core/query/engine.h"
#include "kelva.h"

extern "C" {

// Among equal extremes the first stays; NaN values are skipped, so the answer is NaN only
// when every value taken is NaN. rows_scanned is the data set's row count. KELVA_ERR_PARAM for a
// null engine, column or result; KELVA_ERR_NOTFOUND for an unknown column, no blocks or no row in
// the window. A block in the window that cannot be read or decoded fails the query with that
// status. The result is written only on success.
kelva_status_t engine_query_min(const engine* eng, const char* column, int64_t t_start,
                                int64_t t_end, kelva_result_t* result);
kelva_status_t engine_query_max(const engine* eng, const char* column, int64_t t_start,
                                int64_t t_end, kelva_result_t* result);

}  // extern "C"

#endif  // KELVA_CORE_QUERY_QUERY_MINMAX_H
