// Block access shared by every query: block selection, opening a block into a block
// context, the column-entry walk, decoding a column's values and narrowing a block to the
// rows of a time window. Everything a provider hands out is untrusted bytes: a block's
// framing is checked once when it is opened, so the queries can then use the context's
// pointers and counts without checking them again.
//
// Time windows are [t_start, t_end] in nanoseconds, both ends inclusive; a bound of 0 means
// unbounded on that side.
#ifndef KELVA_CORE_QUERY_BLOCK_ACCESS_H
#define KELVA_CORE_QUERY_BLOCK_ACCESS_H

#include <cstdint>

#include "core/codecs/dod.h"
#include "core/format/layout.h"
#include "core/format/reader.h"
#include "core/query/engine.h"
#include "kelva.h"

extern "C" {

// One open block, owned by the query that opened it.
struct block_ctx {
  const uint8_t* data;  // the block record; null when no block is open
  uint64_t size;
  uint32_t block;
  const block_provider* provider;  // where data goes back to
  uint16_t seek_count;             // entries as stored; min(seek_count, 32) are kept in seek
  dod_seek_entry seek[DOD_MAX_SEEK_ENTRIES];
  const uint8_t* ts_stream;  // timestamp stream, inside data
  uint32_t ts_stream_len;
  uint64_t col_offset;  // first column entry
  uint32_t num_rows;    // from the block's index entry
  // Timestamps in run form (ts_runs.h) stay as they are: the run list is checked whole when
  // the block is opened, which fills seek (offsets 0) from it, and bit k of even_chunks says
  // that the rows of seek chunk k lie at seek[k].ts + j * chunk_step[k]. Otherwise ts_stream
  // is the delta-of-delta stream and even_chunks is 0.
  bool ts_runs;
  uint32_t even_chunks;
  int64_t chunk_step[DOD_MAX_SEEK_ENTRIES];
};

// The timestamp indexes of blocks whose timestamps are in run form, kept per block for a data
// set whose blocks never change (a reader handle's file), so that the run list is walked for
// the seek index and each chunk's step once per block rather than on every open. Shared by
// threads: the first open of a block publishes its index (about 24 bytes a seek chunk, 400
// bytes a block of 4096 rows), the others use it, or build their own while it is not there.
// A kept index serves only a block whose timestamp stream lies where and as long as it did.
struct block_times_cache;

// A cache for num_blocks blocks; null when it cannot be allocated (opens then walk the runs).
block_times_cache* block_times_cache_create(uint32_t num_blocks);
void block_times_cache_destroy(block_times_cache* cache);

// Whether a block with this index entry overlaps [t_start, t_end] (signed comparisons).
bool block_in_window(const block_index_entry* entry, int64_t t_start, int64_t t_end);

// Fetches and frames a block: its index entry, its bytes, the kept seek entries and the
// timestamp stream. A failing get_block_index leaves ctx untouched; any other failure
// leaves ctx->data null with the block already given back. A block whose row count, seek
// index or timestamp section does not fit its bytes is KELVA_ERR_FORMAT.
kelva_status_t block_ctx_open(const engine* eng, uint32_t block, block_ctx* ctx);

// block_ctx_open for a block whose index entry the caller has just fetched (the provider's
// entry for `block`, unchanged), which is not fetched again.
kelva_status_t block_ctx_open_entry(const engine* eng, uint32_t block,
                                    const block_index_entry* entry, block_ctx* ctx);

// Gives an open block back to its provider (once) and marks the context closed. Safe on a
// context that is not open.
void block_ctx_close(block_ctx* ctx);

// Seek entries kept in ctx->seek: min(seek_count, 32). Hand this count to the dod_ range
// operations, never seek_count.
uint16_t block_ctx_seek_kept(const block_ctx* ctx);

// Timestamps of rows first ... last (first <= last < num_rows) of an open block into
// out[0 ... last - first], from either form of its stream. KELVA_ERR_FORMAT when the stream
// does not hold them (out may then hold partial data).
kelva_status_t block_ctx_decode_times(const block_ctx* ctx, uint32_t first, uint32_t last,
                                      int64_t* out);

// Walks the column entries of an open block to column col (fmt_column_entry: codec byte,
// payload, auxiliary stream, all inside the block). KELVA_ERR_FORMAT when the walk or any
// length it reads leaves the block; the block stays open.
kelva_status_t block_ctx_find_column(const block_ctx* ctx, uint32_t col, fmt_column_entry* out);

// Decodes num_rows values of a raw, run-length, decimal or quantised payload (the low 8 bits
// of codec select it) through codec_decode into a fresh array the caller frees with
// kelva_free(). Segment codecs (answered from their segments, never decoded here) and
// everything codec_decode refuses are errors; nothing is handed out on failure.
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

// Locates column col of an open block. When the block's column entries end cleanly (only
// the checksum word follows them) before col, *missing is set and KELVA_OK returned; an
// entry walk that leaves the block is KELVA_ERR_FORMAT.
kelva_status_t engine_locate_column(const block_ctx* ctx, uint32_t col, fmt_column_entry* out,
                                    bool* missing);

// get_block_values for a located entry.
kelva_status_t engine_decode_values(const fmt_column_entry* entry, uint32_t num_rows,
                                    double** out_values);

}  // extern "C"

namespace kelva {

// Gives an open block back on every path out of a block loop.
struct BlockGuard {
  block_ctx* ctx;
  ~BlockGuard() { block_ctx_close(ctx); }
};

}  // namespace kelva

#endif  // KELVA_CORE_QUERY_BLOCK_ACCESS_H
