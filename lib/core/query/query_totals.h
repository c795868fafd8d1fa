// Running totals over the blocks of a data set, built from the provider's index entries and
// statistics on first use and kept for every later query on the same data set: block times
// and row counts once, and per column the running row counts and sums (as double-double
// pairs, so that the difference of two stays accurate however large the running sum grows)
// and sparse tables of the block extremes. The blocks wholly inside a window are then
// answered with two lookups for count and sum and two for each extreme, exactly as their
// statistics describe the values written.
//
// The cache belongs to whoever serves the data set for its lifetime (the reader handle);
// queries on it from several threads at once are safe (tables are published atomically).
#ifndef KELVA_CORE_QUERY_QUERY_TOTALS_H
#define KELVA_CORE_QUERY_QUERY_TOTALS_H

#include <atomic>
#include <cstdint>

#include "core/query/engine.h"
#include "kelva.h"

extern "C" {

struct query_cache;

// A fresh, empty cache; null when it cannot be allocated (queries then do without).
query_cache* query_cache_create(void);
void query_cache_destroy(query_cache* cache);

// What the statistics of blocks first ... last tell about one column.
struct query_range_totals {
  uint64_t count;
  double sum;
  double sum_bound;  // bound on |sum - exact sum of the values written|: rounding only
  double min;
  double max;
};

// Where a window falls on the blocks: those it overlaps, and those wholly inside it (a run
// within the first).
struct query_window_blocks {
  uint32_t overlap_first;  // overlap_first > overlap_last: no block overlaps
  uint32_t overlap_last;
  uint32_t inside_first;  // inside_first > inside_last: none lies wholly inside
  uint32_t inside_last;
};

// The blocks of [t_start, t_end] (0 leaves a side open; t_end < t_start holds no row, but a
// block may still overlap it). *usable is false when the cache cannot answer for this data
// set (index entries that fail, or blocks not in time order).
kelva_status_t query_totals_window(query_cache* cache, const block_provider* provider,
                                   int64_t t_start, int64_t t_end, bool* usable,
                                   query_window_blocks* out);

// Totals of column col over blocks first ... last (first <= last < num_blocks). *usable is
// false when some block of the column has no statistics, or statistics whose count is not
// the block's row count. KELVA_ERR_MEMORY when the tables cannot be allocated.
kelva_status_t query_totals_range(query_cache* cache, const block_provider* provider, uint32_t col,
                                  uint32_t first, uint32_t last, bool* usable,
                                  query_range_totals* out);

// Whether any block's statistics of column col hold a NaN minimum or maximum (such a
// block's extreme is known only from its values). *usable as for query_totals_range.
kelva_status_t query_totals_nan_extremes(query_cache* cache, const block_provider* provider,
                                         uint32_t col, bool* usable, bool* nan_min, bool* nan_max);

// Rows of blocks first ... last from the index (the cache must be usable for the data set).
uint64_t query_totals_rows(const query_cache* cache, uint32_t first, uint32_t last);

// Where the cache keeps the summary index of column col (col < KELVA_MAX_COLUMNS;
// column_summary.h), destroyed with the cache.
struct column_summary;
std::atomic<column_summary*>* query_cache_summary_slot(query_cache* cache, uint32_t col);

}  // extern "C"

#endif  // KELVA_CORE_QUERY_QUERY_TOTALS_H
