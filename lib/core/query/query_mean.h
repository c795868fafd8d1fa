// Mean and count over a time window.
//
// Without a window the mean adds the per-block statistics of the provider and reads no
// block; blocks without statistics, and blocks under a window, are answered from their
// fitted segments in closed form, from their runs, from statistics headers when every row
// of the block is in the window, and from decoded values otherwise.
#ifndef KELVA_CORE_QUERY_QUERY_MEAN_H
#define KELVA_CORE_QUERY_QUERY_MEAN_H

#include <cstdint>

#include "core/query/engine.h"
#include "kelva.h"

extern "C" {

// KELVA_ERR_PARAM for a null engine, column or result; KELVA_ERR_NOTFOUND for an unknown
// column, no blocks or no row in the window. A block in the window that cannot be read or
// decoded fails the query with that status. The result is written only on success.
kelva_status_t engine_query_mean(const engine* eng, const char* column, int64_t t_start,
                                 int64_t t_end, kelva_result_t* result);

// Rows in [t_start, t_end]; 0 and KELVA_OK when none. KELVA_ERR_PARAM for a null engine or
// count; a block in the window that cannot be opened fails with that status (count untouched).
kelva_status_t engine_query_count(const engine* eng, int64_t t_start, int64_t t_end,
                                  uint64_t* count);

}  // extern "C"

#endif  // KELVA_CORE_QUERY_QUERY_MEAN_H
