// Downsampling: num_points evenly spaced sample points of one column over a time window.
// Each point takes the value of the row that its timestamp falls on when the rows of its
// block are taken as evenly spread between the block's first and last timestamp.
#ifndef KELVA_CORE_QUERY_QUERY_DOWNSAMPLE_H
#define KELVA_CORE_QUERY_QUERY_DOWNSAMPLE_H

#include <cstdint>

#include "core/query/engine.h"
#include "kelva.h"

extern "C" {

// out_values (and out_ts when not null) hold num_points entries. Points that no block
// covers are quiet NaN. KELVA_ERR_PARAM for num_points 0 or a null engine, column or
// out_values; KELVA_ERR_NOTFOUND for an unknown column or when neither the window nor any
// block gives the grid its ends. A block the grid needs that cannot be read or decoded
// fails the query with that status; the outputs may then be partly written.
kelva_status_t engine_query_downsample(const engine* eng, const char* column, int64_t t_start,
                                       int64_t t_end, uint32_t num_points, double* out_values,
                                       int64_t* out_ts);

}  // extern "C"

#endif  // KELVA_CORE_QUERY_QUERY_DOWNSAMPLE_H
