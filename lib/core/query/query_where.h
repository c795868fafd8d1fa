// Conditional mean: the mean of the values of one column inside a time window that pass a
// comparison with a threshold. Blocks, segments and runs whose extremes decide them answer
// at once; the other rows are compared on their decoded values (on segment columns that keep
// residuals, the values restored from model and residual; without, lines in closed form).
// A mean of finite values is finite even where their sum overflows.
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
