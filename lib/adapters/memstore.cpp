/*
 * Holds blocks in a ring of slots and lends them out through a block_provider, numbered from 0 for
 * the oldest. A push evicts from the head until the new block fits both limits, hands each evicted
 * block to the callback first, then copies the new one in behind the newest. An eviction therefore
 * renumbers the blocks that stay and ends the life of pointers lent into the old one. The
 * provider's block and row totals change in the same steps as the ring, and nothing here locks.
 */
#include "adapters/memstore.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "core/common.h"

namespace {

constexpr uint32_t kDefaultMaxBlocks = 256;
constexpr uint32_t kDefaultMaxMemoryMb = 16;

// One held block. Its statistics (num_cols entries) and then its bytes share one allocation.
struct slot {
  uint8_t* data;  // null when the slot is free
  uint32_t size;
  block_index_entry entry;
  col_block_stats* stats;  // null when pushed without statistics
};

}  // namespace

struct memstore {
  block_provider provider;  // first, so the descriptor and the store share an address
  slot* slots;              // a ring of capacity slots; held blocks start at head
  uint32_t capacity;
  uint32_t head;
  uint32_t count;
  // Block bytes only: statistics and the slots themselves are not counted against max_bytes.
  uint64_t bytes_used;
  uint64_t max_bytes;
  column_descriptor columns[KELVA_MAX_COLUMNS];
  uint32_t num_cols;
  double epsilon_b;
  memstore_evict_fn on_evict;
  void* user_data;
};

namespace {

// Wraps around the ring: with capacity 4 and head 3, block 2 is slot 1. Passing count gives the
// next free slot while the ring is not full.
slot* slot_of(memstore* store, uint32_t block) {
  return &store->slots[(store->head + block) % store->capacity];
}

// The range check matters because slot_of wraps: in a full ring of 4, block 4 would come back as
// block 0.
const slot* held(void* ctx, uint32_t block) {
  memstore* const store = static_cast<memstore*>(ctx);
  if (store == nullptr || block >= store->count) return nullptr;
  return slot_of(store, block);
}

// Frees the address the allocation began at: the statistics when there are any, since they lie
// first, else the data.
void free_slot(slot* s) {
  kelva::mem_free(s->stats != nullptr ? static_cast<void*>(s->stats) : s->data);
  *s = slot{};
}

// Needs a held block. A refusal from the callback returns before anything changes, so the block
// stays the oldest.
kelva_status_t evict_oldest(memstore* store) {
  slot* const oldest = slot_of(store, 0);
  if (store->on_evict != nullptr) {
    const kelva_status_t status = store->on_evict(oldest->data, oldest->size, &oldest->entry,
                                                  oldest->stats, store->num_cols, store->user_data);
    if (status != KELVA_OK) return status;
  }
  // Both totals read the slot, so they come before free_slot clears it.
  store->bytes_used -= oldest->size;
  store->provider.total_rows -= oldest->entry.num_rows;
  free_slot(oldest);
  store->head = (store->head + 1) % store->capacity;
  store->count -= 1;
  store->provider.num_blocks = store->count;
  return KELVA_OK;
}

}  // namespace

extern "C" {

memstore* memstore_create(const column_descriptor* cols, uint32_t num_cols,
                          const memstore_opts_t* opts) {
  if (cols == nullptr || num_cols < 1 || num_cols > KELVA_MAX_COLUMNS) return nullptr;
  const memstore_opts_t none{};
  const memstore_opts_t& o = opts != nullptr ? *opts : none;
  // head, count and bytes_used are not set below; they start from zeroed memory.
  memstore* const store = static_cast<memstore*>(kelva::mem_calloc(1, sizeof(memstore)));
  if (store == nullptr) return nullptr;
  store->capacity = o.max_blocks != 0 ? o.max_blocks : kDefaultMaxBlocks;
  const uint64_t mb = o.max_memory_mb != 0 ? o.max_memory_mb : kDefaultMaxMemoryMb;
  store->max_bytes = mb << 20;
  store->slots = static_cast<slot*>(kelva::mem_calloc(store->capacity, sizeof(slot)));
  if (store->slots == nullptr) {
    kelva::mem_free(store);
    return nullptr;
  }
  std::memcpy(store->columns, cols, sizeof(column_descriptor) * num_cols);
  store->num_cols = num_cols;
  store->epsilon_b = o.epsilon_b;
  store->on_evict = o.on_evict;
  store->user_data = o.user_data;

  block_provider& p = store->provider;
  p.ctx = store;
  p.num_cols = num_cols;
  p.epsilon_b = o.epsilon_b;
  for (uint32_t c = 0; c < num_cols; ++c) {
    // A positive bound of the column's own wins; zero or less takes the store's.
    const double own = cols[c].epsilon;
    p.col_epsilon[c] = own > 0 ? own : o.epsilon_b;
  }
  p.columns = store->columns;
  p.get_block_index = ms_get_block_index;
  p.get_block_data = ms_get_block_data;
  p.release_block = ms_release_block;
  p.get_col_stats = ms_get_col_stats;
  return store;
}

// Drops the held blocks without calling on_evict.
void memstore_destroy(memstore* store) {
  if (store == nullptr) return;
  for (uint32_t b = 0; b < store->count; ++b) free_slot(slot_of(store, b));
  kelva::mem_free(store->slots);
  kelva::mem_free(store);
}

kelva_status_t memstore_push_block(memstore* store, const uint8_t* bytes, uint32_t size,
                                   const block_index_entry* entry, const col_block_stats* stats) {
  if (store == nullptr || bytes == nullptr || entry == nullptr) return KELVA_ERR_PARAM;
  // With a limit of 100 and blocks of 40 and 50 held, a push of 30 evicts the 40 and stops at 80.
  // An empty store takes a block of any size, which also ends the loop.
  for (;;) {
    const bool full = store->count == store->capacity;
    const bool over = store->count > 0 && store->bytes_used + size > store->max_bytes;
    if (!full && !over) break;
    KELVA_TRY(evict_oldest(store));
  }
  // Statistics go first so they keep the allocation's alignment; an empty block still asks for one
  // byte, so a null result means only that memory ran out.
  const size_t stats_bytes = stats != nullptr ? sizeof(col_block_stats) * store->num_cols : 0;
  uint8_t* const memory =
      static_cast<uint8_t*>(kelva::mem_alloc(stats_bytes + (size == 0 ? 1 : size)));
  if (memory == nullptr) return KELVA_ERR_MEMORY;
  slot* const s = slot_of(store, store->count);
  s->stats = stats != nullptr ? reinterpret_cast<col_block_stats*>(memory) : nullptr;
  if (stats != nullptr) std::memcpy(s->stats, stats, stats_bytes);
  s->data = memory + stats_bytes;
  std::memcpy(s->data, bytes, size);
  s->size = size;
  s->entry = *entry;
  store->count += 1;
  store->bytes_used += size;
  store->provider.total_rows += entry->num_rows;
  store->provider.num_blocks = store->count;
  return KELVA_OK;
}

const block_provider* memstore_provider(const memstore* store) {
  return store == nullptr ? nullptr : &store->provider;
}

kelva_status_t memstore_info(const memstore* store, memstore_info_t* info) {
  if (store == nullptr || info == nullptr) return KELVA_ERR_PARAM;
  info->num_blocks = store->count;
  info->bytes_used = store->bytes_used;
  // Marks an empty store, as 0 could be a real timestamp.
  info->ts_first = std::numeric_limits<int64_t>::min();
  info->ts_last = std::numeric_limits<int64_t>::min();
  if (store->count > 0) {
    memstore* const s = const_cast<memstore*>(store);
    info->ts_first = slot_of(s, 0)->entry.ts_first;
    info->ts_last = slot_of(s, store->count - 1)->entry.ts_last;
  }
  return KELVA_OK;
}

const col_block_stats* memstore_block_stats(const memstore* store, uint32_t block) {
  const slot* const s = held(const_cast<memstore*>(store), block);
  return s == nullptr ? nullptr : s->stats;
}

kelva_status_t ms_get_block_index(void* ctx, uint32_t block, block_index_entry* out) {
  if (out == nullptr) return KELVA_ERR_PARAM;
  const slot* const s = held(ctx, block);
  if (s == nullptr) return KELVA_ERR_NOTFOUND;
  *out = s->entry;
  return KELVA_OK;
}

// Lends the store's own bytes, good until the block is evicted or the store destroyed;
// ms_release_block has nothing to undo.
kelva_status_t ms_get_block_data(void* ctx, uint32_t block, const uint8_t** data,
                                 uint32_t* length) {
  if (data == nullptr || length == nullptr) return KELVA_ERR_PARAM;
  const slot* const s = held(ctx, block);
  if (s == nullptr) return KELVA_ERR_NOTFOUND;
  *data = s->data;
  *length = s->size;
  return KELVA_OK;
}

void ms_release_block(void*, uint32_t, const uint8_t*) {}

// A block pushed without statistics answers as an unknown one does.
kelva_status_t ms_get_col_stats(void* ctx, uint32_t block, uint32_t col, col_block_stats* out) {
  if (out == nullptr) return KELVA_ERR_PARAM;
  const slot* const s = held(ctx, block);
  if (s == nullptr || s->stats == nullptr) return KELVA_ERR_NOTFOUND;
  if (col >= static_cast<const memstore*>(ctx)->num_cols) return KELVA_ERR_NOTFOUND;
  *out = s->stats[col];
  return KELVA_OK;
}

}  // extern "C"
