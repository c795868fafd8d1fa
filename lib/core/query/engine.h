// The query engine's view of a data set: the block provider descriptor every data source
// fills, the engine record every query takes, and column resolution. Block access is in
// block_access.h.
//
// The engine never opens files: it reads blocks only through the provider's operations, so
// a mapped file, a buffered file and the in-memory stores look alike to every query.
//
// Time windows are [t_start, t_end] in nanoseconds, both ends inclusive; a bound of 0 means
// unbounded on that side.
#ifndef KELVA_CORE_QUERY_ENGINE_H
#define KELVA_CORE_QUERY_ENGINE_H

#include <cstdint>

#include "core/format/layout.h"
#include "kelva.h"

extern "C" {

// A data set as a provider serves it. The provider owns and fills the record; the engine
// reads the data fields and calls the operations, passing ctx first.
struct block_provider {
  void* ctx;
  uint32_t num_blocks;                    // blocks 0 .. num_blocks - 1, in time order
  uint32_t num_cols;                      // at most 64
  double epsilon_b;                       // global error bound, the default for col_epsilon
  double col_epsilon[KELVA_MAX_COLUMNS];  // effective bound of each column
  uint64_t total_rows;
  const column_descriptor* columns;  // num_cols records; only the names are read

  // KELVA_ERR_NOTFOUND for a block number >= num_blocks. Allocates nothing.
  kelva_status_t (*get_block_index)(void* ctx, uint32_t block, block_index_entry* out);
  // The whole block record, checksum word included. The bytes stay valid and unchanged
  // until release_block is called for them; on failure the out-parameters are not used.
  kelva_status_t (*get_block_data)(void* ctx, uint32_t block, const uint8_t** data,
                                   uint32_t* length);
  // Called exactly once for every successful get_block_data.
  void (*release_block)(void* ctx, uint32_t block, const uint8_t* data);
  // May be null: then queries never answer from statistics. A non-zero status means this
  // block has none and is left out of the statistics path. Statistics handed out describe
  // the values written exactly (fmt_stats_exact); a block whose footer holds others has none.
  kelva_status_t (*get_col_stats)(void* ctx, uint32_t block, uint32_t col, col_block_stats* out);
};

struct query_cache;
struct engine_row_cache;
struct block_times_cache;
struct block_runs_cache;

// What every query takes: the provider, which it does not own, and optionally a cache of
// running block totals that the data set's owner keeps across queries (query_totals.h);
// without one every query walks the blocks' statistics itself. rows, when set, keeps the
// row readers opened on the entries of blocks that never change (row_cursor.h).
struct engine {
  const block_provider* provider;
  query_cache* cache = nullptr;
  engine_row_cache* rows = nullptr;
  block_times_cache* times = nullptr;  // blocks' timestamp indexes (block_access.h)
  block_runs_cache* runs = nullptr;    // run-length columns' parsed runs (block_walk.h)
};

// KELVA_ERR_PARAM when either pointer is null.
kelva_status_t engine_init(engine* eng, const block_provider* provider);

// Column number of a name, comparing at most its first 63 characters; the first match
// wins. KELVA_ERR_NOTFOUND when no column matches (or there are none), KELVA_ERR_PARAM for
// a null argument.
kelva_status_t engine_resolve_column(const engine* eng, const char* name, uint32_t* col);

}  // extern "C"

#endif  // KELVA_CORE_QUERY_ENGINE_H
