// The query engine's view of a data set: the block provider descriptor every data source
// fills, the engine record every query takes, and the block access all queries share
// (column resolution, block selection, opening a block, the column-entry walk, decoding a
// column's values and narrowing a block to the rows of a time window).
//
// The engine never opens files: it reads blocks only through the provider's operations, so
// a mapped file, a buffered file and the in-memory stores look alike to every query.
//
// Time windows are [t_start, t_end] in nanoseconds, both ends inclusive; a bound of 0 means
// unbounded on that side.
#ifndef KELVA_CORE_QUERY_ENGINE_H
#define KELVA_CORE_QUERY_ENGINE_H

#include <cstdint>

#include "core/codecs/dod.h"
#include "core/format/layout.h"
#include "core/format/reader.h"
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
  // block has none and is left out of the statistics path.
  kelva_status_t (*get_col_stats)(void* ctx, uint32_t block, uint32_t col, col_block_stats* out);
};

struct query_cache;

// What every query takes: the provider, which it does not own, and optionally a cache of
// running block totals that the data set's owner keeps across queries (query_totals.h);
// without one every query walks the blocks' statistics itself.
struct engine {
  const block_provider* provider;
  query_cache* cache = nullptr;
};

// One open block, owned by the query that opened it.
struct block_ctx {
  const uint8_t* data;  // the block record; null when no block is open
  uint64_t size;
  uint32_t block;
  const block_provider* provider;  // where data goes back to
  uint16_t seek_count;             // entries as stored; min(seek_count, 32) are kept in seek
  dod_seek_entry seek[DOD_MAX_SEEK_ENTRIES];
  const uint8_t* ts_stream;  // delta-of-delta stream, inside data
  uint32_t ts_stream_len;
  uint64_t col_offset;  // first column entry
  uint32_t num_rows;    // from the block's index entry
  // A block whose timestamps are in run form is served as the plain stream with a full
  // seek index, rebuilt when it is opened; this holds that stream until it is closed.
  uint8_t* owned_ts;
};

// KELVA_ERR_PARAM when either pointer is null.
kelva_status_t engine_init(engine* eng, const block_provider* provider);

// Column number of a name, comparing at most its first 63 characters; the first match
// wins. KELVA_ERR_NOTFOUND when no column matches (or there are none), KELVA_ERR_PARAM for
// a null argument.
kelva_status_t engine_resolve_column(const engine* eng, const char* name, uint32_t* col);

// Whether a block with this index entry overlaps [t_start, t_end] (signed comparisons).
bool block_in_window(const block_index_entry* entry, int64_t t_start, int64_t t_end);

// Fetches and frames a block: its index entry, its bytes, the kept seek entries and the
// timestamp stream. A failing get_block_index leaves ctx untouched; any other failure
// leaves ctx->data null with the block already given back. A block whose row count, seek
// index or timestamp section does not fit its bytes is KELVA_ERR_FORMAT.
kelva_status_t block_ctx_open(const engine* eng, uint32_t block, block_ctx* ctx);

// Gives an open block back to its provider (once) and marks the context closed. Safe on a
// context that is not open.
void block_ctx_close(block_ctx* ctx);

// Seek entries kept in ctx->seek: min(seek_count, 32). Hand this count to the dod_ range
// operations, never seek_count.
uint16_t block_ctx_seek_kept(const block_ctx* ctx);

// Walks the column entries of an open block to column col (fmt_column_entry: codec byte,
// payload, auxiliary stream, all inside the block). KELVA_ERR_FORMAT when the walk or any
// length it reads leaves the block; the block stays open.
kelva_status_t block_ctx_find_column(const block_ctx* ctx, uint32_t col, fmt_column_entry* out);

// Decodes num_rows values of a raw, run-length, decimal or quantised payload (the low 8 bits
// of codec select it) into a fresh malloc'd array the caller frees with free(). Segment and
// unknown codecs, a short raw payload, run-length runs that stop short of num_rows or more than
// 4096 rows are KELVA_ERR_FORMAT; other decoder failures are returned unchanged. Nothing is
// handed out on failure.
kelva_status_t get_block_values(const uint8_t* payload, uint64_t payload_len, uint32_t codec,
                                uint32_t num_rows, double** out_values);

// Trims the candidate range [*first, *last] of an open block to its rows inside
// [t_start, t_end], by their decoded timestamps. An empty result is *first = *last + 1.
// When the timestamps cannot be allocated or decoded, the status (KELVA_ERR_MEMORY or the
// decoder's) is returned and the range must not be used.
kelva_status_t refine_row_range(const block_ctx* ctx, int64_t t_start, int64_t t_end,
                                uint32_t* first, uint32_t* last);

// The exact rows of an open block inside [t_start, t_end]: the seek-index candidate range
// trimmed by refine_row_range. An empty range is *first = *last + 1, never an error.
kelva_status_t block_ctx_row_range(const block_ctx* ctx, int64_t t_start, int64_t t_end,
                                   uint32_t* first, uint32_t* last);

}  // extern "C"

#endif  // KELVA_CORE_QUERY_ENGINE_H
