// Bucketed aggregates: a time window cut into equal-width buckets, each with its row count,
// mean, minimum and maximum and a bound on each, and the plot downsampler built on the same
// buckets that keeps each bucket's first, smallest, largest and last row.
//
// A block that lies wholly inside one bucket is answered from the provider's statistics
// without being read; an open block is split at the bucket boundaries that fall inside it
// (found through its seek index, decoding only the timestamps around each boundary), and
// every piece is answered from a statistics header when the piece is the whole block, from
// the column's summary index (column_summary.h: whole pieces of 64 rows at once, the piece at
// each edge read once, and only up to the edge where the piece's sum less those rows and the
// offsets of its extremes answer the side after it) where the reader keeps one, and
// otherwise in closed form from fitted segments, from runs, or from the rows read in place.
#ifndef KELVA_CORE_QUERY_QUERY_BUCKETS_H
#define KELVA_CORE_QUERY_QUERY_BUCKETS_H

#include <cstdint>

#include "core/query/engine.h"
#include "kelva.h"

extern "C" {

// The largest bucket count the downsampler takes: 4 points per bucket must index 32 bits.
#define ENGINE_M4_MAX_BUCKETS (1u << 30)

// Fills num_buckets buckets over [t_start, t_end] (0 on a side: the data's first or last
// timestamp). Bucket i covers [s + floor(i * w / B), s + floor((i + 1) * w / B) - 1] with
// s the start, w the window's width in nanoseconds (end - start + 1) and B num_buckets.
// KELVA_ERR_PARAM for a null engine, column or output, num_buckets 0, or t_end < t_start
// with both set; KELVA_ERR_NOTFOUND for an unknown column, or an open side over a data set
// without blocks; KELVA_ERR_MEMORY when the accumulators cannot be allocated. A block in the
// window that cannot be read fails the query with its status. Outputs are written only on
// success.
kelva_status_t engine_query_buckets(const engine* eng, const char* column, int64_t t_start,
                                    int64_t t_end, uint32_t num_buckets,
                                    kelva_bucket_t* out_buckets);

// Per bucket of engine_query_buckets with rows, its first, smallest, largest and last row
// (the values row reads serve: restored from model and residual on a segment column that
// keeps its residuals, fitted values on one that does not), in time order, a row that is
// several of these given once. Writes *out_points points to out_values and, when not null,
// their timestamps to out_ts; both need room for 4 * num_buckets. num_buckets above
// ENGINE_M4_MAX_BUCKETS or a null out_points is KELVA_ERR_PARAM; other statuses as for
// engine_query_buckets.
kelva_status_t engine_query_downsample_m4(const engine* eng, const char* column, int64_t t_start,
                                          int64_t t_end, uint32_t num_buckets, double* out_values,
                                          int64_t* out_ts, uint32_t* out_points);

}  // extern "C"

#endif  // KELVA_CORE_QUERY_QUERY_BUCKETS_H
