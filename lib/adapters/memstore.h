// The in-memory block store: finished block records held oldest first, each with its index
// entry and per-column statistics, bounded by a block count and a byte count, and served to
// the query engine as a block provider. The tiered store uses it as its warm tier.
//
// When a new block would exceed either bound, the oldest blocks leave, each first offered to
// the eviction callback. Departures from a plain bounded ring, chosen so that no block is
// ever lost on the way to a cold tier:
// - the callback returns a status. A block whose callback fails stays held, the push that
//   needed the room stops there and returns that status, and the new block is not taken
//   (blocks evicted before the failing one stay evicted: their callback succeeded);
// - statistics are held in an array of num_cols entries per block, allocated with the block's
//   bytes, rather than a fixed 64-column table in every slot.
#ifndef KELVA_ADAPTERS_MEMSTORE_H
#define KELVA_ADAPTERS_MEMSTORE_H

#include <cstdint>

#include "core/format/layout.h"
#include "core/query/engine.h"
#include "kelva.h"

extern "C" {

// Offered each block that leaves the store: its bytes (valid only during the call), the
// block's index entry, its statistics (num_cols of them) or null when it was pushed without,
// and user_data. A nonzero result keeps the block in the store.
typedef kelva_status_t (*memstore_evict_fn)(const uint8_t* bytes, uint32_t size,
                                            const block_index_entry* entry,
                                            const col_block_stats* stats, uint32_t num_cols,
                                            void* user_data);

// A null record means all fields zero.
struct memstore_opts_t {
  double epsilon_b;        // global error bound of the blocks that will be stored
  uint32_t max_blocks;     // 0 means 256
  uint32_t max_memory_mb;  // 0 means 16 (the limit is this times 2^20 bytes)
  memstore_evict_fn on_evict;
  void* user_data;
};

struct memstore_info_t {
  uint32_t num_blocks;
  uint64_t bytes_used;
  int64_t ts_first;  // oldest block's ts_first; INT64_MIN when empty
  int64_t ts_last;   // newest block's ts_last; INT64_MIN when empty
};

struct memstore;

// Null when cols is null, num_cols is not 1 to 64, or an allocation fails.
memstore* memstore_create(const column_descriptor* cols, uint32_t num_cols,
                          const memstore_opts_t* opts);
// Frees every held block without offering it to on_evict. Null does nothing.
void memstore_destroy(memstore* store);
// Copies the block in (bytes, entry and, when given, num_cols statistics), first evicting the
// oldest blocks while the store is full by count or the new block would pass the byte limit
// (a block larger than the limit is still taken into an empty store). KELVA_ERR_PARAM for a
// null store, bytes or entry; KELVA_ERR_MEMORY when the copy cannot be allocated (evictions
// already made stand); a failing eviction callback's status, the new block not taken.
kelva_status_t memstore_push_block(memstore* store, const uint8_t* bytes, uint32_t size,
                                   const block_index_entry* entry, const col_block_stats* stats);
// The embedded provider descriptor; block 0 is the oldest held block. Every push may evict
// and so renumber the blocks. Null for a null store.
const block_provider* memstore_provider(const memstore* store);
kelva_status_t memstore_info(const memstore* store, memstore_info_t* info);
// The num_cols statistics of held block b, or null when it has none or b is out of range.
const col_block_stats* memstore_block_stats(const memstore* store, uint32_t block);

// Provider operations; ctx is the store.
kelva_status_t ms_get_block_index(void* ctx, uint32_t block, block_index_entry* out);
// A view of the held bytes, valid until the next push; nothing is copied.
kelva_status_t ms_get_block_data(void* ctx, uint32_t block, const uint8_t** data, uint32_t* length);
void ms_release_block(void* ctx, uint32_t block, const uint8_t* data);
// KELVA_ERR_NOTFOUND for a block or column out of range, or a block pushed without statistics.
kelva_status_t ms_get_col_stats(void* ctx, uint32_t block, uint32_t col, col_block_stats* out);

}  // extern "C"

#endif  // KELVA_ADAPTERS_MEMSTORE_H
