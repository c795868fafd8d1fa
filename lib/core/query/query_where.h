// Conditional mean: the mean of the values of one column inside a time window that pass a
// comparison with a threshold. Linear segments answer in closed form, cubic segments by
// evaluating the fitted curve row by row, other codecs from their decoded values.
#ifndef KELVA_CORE_QUERY_QUERY_WHERE_H
#define KELVA_CORE_QUERY_QUERY_WHERE_H

#include <cstdint>

#include "core/query/engine.h"
#include "kelva.h"

extern "C" {

// KELVA_ERR_PARAM for a null engine, column or result; KELVA_ERR_NOTFOUND for an unknown
// column, no blocks or no passing row (an operator above KELVA_CMP_EQ passes none). Any
// block in the window that cannot be read or decoded fails the query with that status.
// The result is written only on success.
kelva_status_t engine_query_mean_where(const engine* eng, const char* column, int64_t t_start,
                                       int64_t t_end, double threshold, kelva_cmp_t op,
                                       kelva_result_t* result);

}  // extern "C"

#endif  // KELVA_CORE_QUERY_QUERY_WHERE_H
