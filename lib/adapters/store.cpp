/*
 * Keeps timestamped rows in three tiers and answers range queries over all of them at once. Rows
 * gather in a hot buffer of one block's size. A full buffer is sorted, encoded and pushed to the
 * warm tier in memory, whose evicted blocks go on to the cold file if there is one. Queries see
 * one numbered sequence of blocks, cold then warm then hot, through a provider rebuilt by
 * prepare_query before each query. A warm block may also be in the cold file, and warm_in_cold
 * counts that overlap so that no block is served or written twice.
 */
#include "adapters/store.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "adapters/c_api_errors.h"
#include "adapters/cold_file.h"
#include "adapters/last_error.h"
#include "adapters/memstore.h"
#include "core/common.h"
#include "core/encoder.h"
#include "core/format/layout.h"
#include "core/format/reader.h"
#include "core/query/engine.h"
#include "core/query/query_mean.h"
#include "core/query/query_minmax.h"
#include "core/query/query_totals.h"

namespace {

constexpr uint32_t kHotRows = KELVA_BLOCK_ROWS;
// A refused push for a full cold file; see store.h.
constexpr kelva_status_t kStatusColdFull = KELVA_ERR_FULL;
// Sized for KELVA_MAX_COLUMNS columns whatever the store has, so the encoder buffer has room for
// the header of any column count.
constexpr size_t kMaxHeaderSize =
    kelva::kHeaderFixedSize + KELVA_MAX_COLUMNS * (kelva::kColumnDescriptorFixedSize + 63);

}  // namespace

// Owns the hot arrays, the warm tier, the cold file record, the encoder with its buffer, and the
// query cache; store_free releases them all. It is allocated zero-filled, so a pointer not yet set
// is null and a flag not yet set is false.
struct kelva_store {
  engine eng;                // points at composite
  block_provider composite;  // cold blocks, then warm blocks, then the hot block
  uint32_t num_cols;
  double epsilon_b;
  column_descriptor columns[KELVA_MAX_COLUMNS];

  int64_t* hot_ts;     // kHotRows
  // Row-major: the value of row r in column c is at r * num_cols + c. With 3 columns, row 2 starts
  // at index 6.
  double* hot_values;  // kHotRows rows of num_cols
  // Rows in the buffer, 0 to kHotRows. A full buffer is not flushed when its last row arrives but
  // by the next push, so check_row and kelva_store_push_rows must reckon with a flush still due.
  uint32_t hot_count;
  bool hot_sorted;     // hot_ts ascends
  int64_t hot_max_ts;  // largest hot timestamp
  bool any_flushed;
  // Rows older than this are refused, equal ones accepted. Meaningful only while any_flushed is
  // true, since a timestamp may be zero or negative.
  int64_t newest_flushed;  // largest timestamp in any block

  memstore* warm;
  // Grows as persist_warm writes blocks and shrinks as store_evict lets already written ones go.
  // It never exceeds the number of warm blocks, and the subtractions in refresh_composite and
  // blocks_pending depend on that.
  uint32_t warm_in_cold;  // oldest warm blocks that are also the newest cold blocks
  cold_file* cold;        // null without a cold file

  // The encoder writes a one-block file into enc_buf; the block stays there as the hot block
  // until the hot rows change.
  encoder* enc;
  uint8_t* enc_buf;
  size_t enc_capacity;
  size_t enc_length;
  bool hot_block_valid;
  // Points into enc_buf and owns nothing. The next encoder run overwrites the bytes, so they may
  // be used only while hot_block_valid is true.
  const uint8_t* hot_block;
  uint32_t hot_block_size;
  block_index_entry hot_entry;
  col_block_stats hot_stats[KELVA_MAX_COLUMNS];

  // This count and warm_served are a snapshot taken by refresh_composite. Pushes can move blocks
  // between tiers without updating it, so block numbers hold only until the next change to the
  // store.
  uint32_t cold_served;  // cold blocks the composite serves from the file
  uint32_t warm_served;

  // Running block totals for queries, valid while nothing was pushed or synced: every push
  // and sync changes the data set (a new version), and the next query starts a fresh cache.
  query_cache* cache;
  uint64_t version;
  // The value of version when the cache was created; a difference tells prepare_query to discard
  // the cache.
  uint64_t cache_version;
};

namespace {

// ---- composite provider ---------------------------------------------------------------

enum class tier { cold, warm, hot, none };

// Finds the tier of a composite block number and rewrites *block into the index within that tier.
// With 7 cold and 4 warm blocks served, block 9 becomes warm block 2, and block 11 is the hot
// block when that is valid, otherwise tier::none.
tier locate(const kelva_store* store, uint32_t* block) {
  if (*block < store->cold_served) return tier::cold;
  *block -= store->cold_served;
  if (*block < store->warm_served) return tier::warm;
  if (*block == store->warm_served && store->hot_block_valid) return tier::hot;
  return tier::none;
}

kelva_status_t smp_get_block_index(void* ctx, uint32_t block, block_index_entry* out) {
  const kelva_store* const store = static_cast<const kelva_store*>(ctx);
  if (out == nullptr) return KELVA_ERR_PARAM;
  switch (locate(store, &block)) {
    case tier::cold:
      *out = store->cold->entries[block];
      return KELVA_OK;
    case tier::warm:
      return ms_get_block_index(memstore_provider(store->warm)->ctx, block, out);
    case tier::hot:
      *out = store->hot_entry;
      return KELVA_OK;
    default:
      return KELVA_ERR_NOTFOUND;
  }
}

// Hands out bytes with different owners: a cold block is read into a buffer the caller must give
// back through smp_release_block, while warm and hot blocks are lent from the store's own memory.
kelva_status_t smp_get_block_data(void* ctx, uint32_t block, const uint8_t** data,
                                  uint32_t* length) {
  const kelva_store* const store = static_cast<const kelva_store*>(ctx);
  if (data == nullptr || length == nullptr) return KELVA_ERR_PARAM;
  switch (locate(store, &block)) {
    case tier::cold: {
      uint8_t* bytes = nullptr;
      KELVA_TRY(cold_file_read_block(store->cold, block, &bytes, length));
      *data = bytes;
      return KELVA_OK;
    }
    case tier::warm:
      return ms_get_block_data(memstore_provider(store->warm)->ctx, block, data, length);
    case tier::hot:
      *data = store->hot_block;
      *length = store->hot_block_size;
      return KELVA_OK;
    default:
      return KELVA_ERR_NOTFOUND;
  }
}

void smp_release_block(void* ctx, uint32_t block, const uint8_t* data) {
  const kelva_store* const store = static_cast<const kelva_store*>(ctx);
  // Only cold reads own their buffer; freeing a warm or hot pointer would corrupt the store. The
  // tier is worked out again from the block number, so the composite must not be refreshed between
  // fetching a block and releasing it.
  if (locate(store, &block) == tier::cold) kelva::mem_free(const_cast<uint8_t*>(data));
}

kelva_status_t smp_get_col_stats(void* ctx, uint32_t block, uint32_t col, col_block_stats* out) {
  const kelva_store* const store = static_cast<const kelva_store*>(ctx);
  if (out == nullptr) return KELVA_ERR_PARAM;
  if (col >= store->num_cols) return KELVA_ERR_NOTFOUND;
  switch (locate(store, &block)) {
    case tier::cold:
      // Footer statistics that fmt_stats_exact rejects are reported as not found instead of being
      // passed on as exact values. Warm and hot statistics come from the encoder or the warm tier
      // and skip this test.
      if (!fmt_stats_exact(cold_file_stats(store->cold, block, col))) return KELVA_ERR_NOTFOUND;
      *out = *cold_file_stats(store->cold, block, col);
      return KELVA_OK;
    case tier::warm:
      return ms_get_col_stats(memstore_provider(store->warm)->ctx, block, col, out);
    case tier::hot:
      *out = store->hot_stats[col];
      return KELVA_OK;
    default:
      return KELVA_ERR_NOTFOUND;
  }
}

// Rebuilds the provider from the present state of the tiers and starts the engine on it again. It
// does not encode anything, so hot rows appear only if encode_hot has run since the last push.
void refresh_composite(kelva_store* store) {
  block_provider& p = store->composite;
  const block_provider* const warm = memstore_provider(store->warm);
  // Blocks held by both tiers are served from memory, so the file's newest warm_in_cold blocks are
  // left out. With 10 cold blocks, 4 warm and 3 of those in the file, 7 come from the file and 4
  // from memory: 11 distinct blocks.
  store->cold_served = store->cold != nullptr ? store->cold->num_blocks - store->warm_in_cold : 0;
  store->warm_served = warm->num_blocks;
  uint64_t rows = warm->total_rows;
  for (uint32_t b = 0; b < store->cold_served; ++b) rows += store->cold->entries[b].num_rows;
  if (store->hot_block_valid) rows += store->hot_entry.num_rows;
  p.ctx = store;
  p.num_blocks = store->cold_served + store->warm_served + (store->hot_block_valid ? 1 : 0);
  p.num_cols = store->num_cols;
  p.epsilon_b = store->epsilon_b;
  for (uint32_t c = 0; c < store->num_cols; ++c) {
    // A column's own bound counts only when positive; zero means that the store's global bound
    // applies.
    const double own = store->columns[c].epsilon;
    p.col_epsilon[c] = own > 0 ? own : store->epsilon_b;
  }
  p.total_rows = rows;
  p.columns = store->columns;
  p.get_block_index = smp_get_block_index;
  p.get_block_data = smp_get_block_data;
  p.release_block = smp_release_block;
  p.get_col_stats = smp_get_col_stats;
  engine_init(&store->eng, &store->composite);
}

// ---- encoding the hot rows --------------------------------------------------------------

kelva_status_t memory_write(const void* bytes, uint64_t length, void* user) {
  kelva_store* const store = static_cast<kelva_store*>(user);
  // Comparing with the space left, rather than adding to enc_length, keeps a huge length from
  // wrapping past the test; enc_length never exceeds enc_capacity.
  if (length > store->enc_capacity - store->enc_length) return KELVA_ERR_MEMORY;
  std::memcpy(store->enc_buf + store->enc_length, bytes, length);
  store->enc_length += length;
  return KELVA_OK;
}

// The header of the one-block file in enc_buf; the encoder raises its version there.
kelva_status_t memory_patch(uint64_t offset, const void* bytes, uint64_t length, void* user) {
  kelva_store* const store = static_cast<kelva_store*>(user);
  // The offset is tested first so that the subtraction cannot wrap. A patch may only replace bytes
  // already written, never extend the file.
  if (offset > store->enc_length || length > store->enc_length - offset) return KELVA_ERR_IO;
  std::memcpy(store->enc_buf + offset, bytes, length);
  return KELVA_OK;
}

// Allocates the encoder and its buffer on first use; later runs reuse both until store_free.
kelva_status_t ensure_encoder(kelva_store* store) {
  if (store->enc != nullptr) return KELVA_OK;
  // Zero-filled: the encoder is large, and pages it never touches cost nothing.
  encoder* const enc = static_cast<encoder*>(kelva::mem_calloc(1, sizeof(encoder)));
  if (enc == nullptr) return KELVA_ERR_MEMORY;
  const size_t capacity = kMaxHeaderSize + kelva::encoder_block_record_worst(store->num_cols) +
                          kelva::footer_block_size(store->num_cols) + kelva::kFooterOffsetSize;
  uint8_t* const buffer = static_cast<uint8_t*>(kelva::mem_alloc(capacity));
  if (buffer == nullptr) {
    kelva::mem_free(enc);
    return KELVA_ERR_MEMORY;
  }
  // The fields are set only after both allocations succeed, so a non-null enc implies a buffer,
  // which is what the early return above relies on.
  store->enc = enc;
  store->enc_buf = buffer;
  store->enc_capacity = capacity;
  return KELVA_OK;
}

// Encodes the hot rows, in timestamp order (ties in push order), into the hot block, through
// a fresh encoder run, so that every block is routed on its own rows.
kelva_status_t encode_hot(kelva_store* store) {
  // Repeated queries without a push in between reuse the block, and a flush retried after a failed
  // warm push does too. Past this point at least one hot row is required, since the encoder must
  // yield exactly one block; every caller checks hot_count first.
  if (store->hot_block_valid) return KELVA_OK;
  KELVA_TRY(ensure_encoder(store));
  const uint32_t n = store->hot_count;
  // Sorting 16-bit indices leaves the timestamps and the wide value rows where they are, so the
  // buffer keeps its push order and more rows can be added after a query.
  uint16_t order[kHotRows];
  for (uint32_t i = 0; i < n; ++i) order[i] = static_cast<uint16_t>(i);
  if (!store->hot_sorted) {
    const int64_t* const ts = store->hot_ts;
    // std::sort is not stable, so equal timestamps are ordered by index. Rows pushed at times 5,
    // 3, 5 come out as indices 1, 0, 2.
    std::sort(order, order + n,
              [ts](uint16_t a, uint16_t b) { return ts[a] < ts[b] || (ts[a] == ts[b] && a < b); });
  }
  kelva_opts_t opts{};
  opts.epsilon = store->epsilon_b;
  for (uint32_t c = 0; c < store->num_cols; ++c) opts.col_epsilon[c] = store->columns[c].epsilon;
  encoder* const enc = store->enc;
  store->enc_length = 0;
  KELVA_TRY(encoder_init(enc, store->columns, store->num_cols, &opts, memory_write, store));
  // The codecs of format version 4, as the file writer uses them, wherever the blocks can go:
  // memory, and cold files of version 3 on.
  if (store->cold == nullptr || cold_file_takes_new_codecs(store->cold)) {
    encoder_allow_new_codecs(enc, memory_patch, store);
  }
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t row = order[i];
    KELVA_TRY(encoder_add_row(enc, store->hot_ts[row],
                              store->hot_values + static_cast<size_t>(row) * store->num_cols,
                              store->num_cols));
  }
  KELVA_TRY(encoder_close(enc));
  if (enc->writer.num_blocks != 1) return KELVA_ERR_FORMAT;
  const block_index_entry& entry = enc->writer.blocks[0];
  // The entry's offset is a position in enc_buf, not in the cold file. Its first and last
  // timestamps are the smallest and largest of the hot rows, because the rows were added in
  // ascending order.
  store->hot_entry = entry;
  store->hot_block = store->enc_buf + entry.offset;
  store->hot_block_size = entry.size;
  for (uint32_t c = 0; c < store->num_cols; ++c) store->hot_stats[c] = enc->writer.stats[0][c];
  store->hot_block_valid = true;
  return KELVA_OK;
}

// Turns the hot rows into a warm block. On failure the hot rows stay.
kelva_status_t flush_hot(kelva_store* store) {
  if (store->hot_count == 0) return KELVA_OK;
  KELVA_TRY(encode_hot(store));
  KELVA_TRY(memstore_push_block(store->warm, store->hot_block, store->hot_block_size,
                                &store->hot_entry, store->hot_stats));
  // A late hot row may not be older than the newest block, but the maximum is still taken
  // explicitly, with the first flush handled apart because newest_flushed has no meaning before
  // it.
  if (!store->any_flushed || store->hot_entry.ts_last > store->newest_flushed) {
    store->newest_flushed = store->hot_entry.ts_last;
  }
  store->any_flushed = true;
  // The buffer is emptied only once the warm tier has accepted the block. hot_max_ts is left
  // alone, as push_row sets it again with the first row of the next buffer.
  store->hot_count = 0;
  store->hot_sorted = true;
  store->hot_block_valid = false;
  return KELVA_OK;
}

// Writes every warm block that is not yet in the cold file into it, oldest first.
kelva_status_t persist_warm(kelva_store* store) {
  if (store->cold == nullptr) return KELVA_OK;
  const block_provider* const warm = memstore_provider(store->warm);
  while (store->warm_in_cold < warm->num_blocks) {
    const uint32_t b = store->warm_in_cold;
    block_index_entry entry;
    const uint8_t* bytes = nullptr;
    uint32_t size = 0;
    KELVA_TRY(ms_get_block_index(warm->ctx, b, &entry));
    KELVA_TRY(ms_get_block_data(warm->ctx, b, &bytes, &size));
    KELVA_TRY(
        cold_file_append(store->cold, bytes, size, &entry, memstore_block_stats(store->warm, b)));
    // Advanced after each successful append, so if the third of five blocks fails, a later call
    // starts at that third block and does not write the first two again.
    store->warm_in_cold = b + 1;
  }
  return KELVA_OK;
}

// The warm tier's eviction callback: a block leaving it goes to the cold file unless it is
// there already; without a cold file it is dropped.
kelva_status_t store_evict(const uint8_t* bytes, uint32_t size, const block_index_entry* entry,
                           const col_block_stats* stats, uint32_t, void* user) {
  kelva_store* const store = static_cast<kelva_store*>(user);
  if (store->cold == nullptr) return KELVA_OK;
  // Relies on the warm tier evicting its oldest block first. If any warm block is in the file, the
  // oldest is, so lowering the overlap is enough: the file's copy then falls into the range
  // refresh_composite serves from the file.
  if (store->warm_in_cold > 0) {
    store->warm_in_cold -= 1;
    return KELVA_OK;
  }
  return cold_file_append(store->cold, bytes, size, entry, stats);
}

// Blocks the cold file will hold once everything pushed so far is in it: its own, the warm
// blocks not yet in it and the block the hot rows will make. 0 without a cold file.
uint64_t blocks_pending(const kelva_store* store) {
  if (store->cold == nullptr) return 0;
  const uint32_t warm_blocks = memstore_provider(store->warm)->num_blocks;
  // With 10 cold blocks, 4 warm of which 3 are in the file, and some hot rows, this gives 10 + 1 +
  // 1 = 12. Evictions and syncs move blocks between the terms without changing the sum.
  return uint64_t{store->cold->num_blocks} + (warm_blocks - store->warm_in_cold) +
         (store->hot_count > 0 ? 1 : 0);
}

// Also takes a store that store_new could build only in part. It does not write pending rows or a
// footer; kelva_store_close does that before calling it.
void store_free(kelva_store* store) {
  if (store == nullptr) return;
  query_cache_destroy(store->cache);
  memstore_destroy(store->warm);
  if (store->cold != nullptr) {
    cold_file_close(store->cold);
    kelva::mem_free(store->cold);
  }
  kelva::mem_free(store->enc);
  kelva::mem_free(store->enc_buf);
  kelva::mem_free(store->hot_ts);
  kelva::mem_free(store->hot_values);
  kelva::mem_free(store);
}

// Builds a store without a cold file; the callers attach one afterwards. Null opts leave both warm
// limits at 0. On failure everything allocated is released and null returned.
kelva_store* store_new(const column_descriptor* cols, uint32_t num_cols, double epsilon,
                       const kelva_store_opts_t* opts) {
  kelva_store* const store = static_cast<kelva_store*>(kelva::mem_calloc(1, sizeof(kelva_store)));
  if (store == nullptr) return nullptr;
  std::memcpy(store->columns, cols, sizeof(column_descriptor) * num_cols);
  store->num_cols = num_cols;
  store->epsilon_b = epsilon;
  store->hot_sorted = true;
  // The hot arrays get their full size here, so storing a row needs no allocation unless it first
  // flushes a full buffer.
  store->hot_ts = static_cast<int64_t*>(kelva::mem_alloc(sizeof(int64_t) * kHotRows));
  store->hot_values = static_cast<double*>(
      kelva::mem_alloc(sizeof(double) * kHotRows * static_cast<size_t>(num_cols)));
  memstore_opts_t warm_opts{};
  warm_opts.epsilon_b = epsilon;
  warm_opts.max_blocks = opts != nullptr ? opts->warm_max_blocks : 0;
  warm_opts.max_memory_mb = opts != nullptr ? opts->warm_max_memory_mb : 0;
  warm_opts.on_evict = store_evict;
  warm_opts.user_data = store;
  store->warm = memstore_create(store->columns, num_cols, &warm_opts);
  if (store->hot_ts == nullptr || store->hot_values == nullptr || store->warm == nullptr) {
    store_free(store);
    return nullptr;
  }
  return store;
}

kelva_status_t check_store(const kelva_store* store) {
  return store == nullptr ? kelva_fail(KELVA_ERR_PARAM, "the store handle is null") : KELVA_OK;
}

// A store over a file it may not write serves queries only: a row it took could never reach
// the file.
kelva_status_t check_writable(const kelva_store* store) {
  if (store->cold == nullptr || store->cold->writable) return KELVA_OK;
  return kelva_fail(KELVA_ERR_IO,
                    "the cold file %s cannot be written; the store only answers queries",
                    store->cold->path);
}

kelva_status_t refuse_late_row(int64_t ts, int64_t newest) {
  return kelva_fail(KELVA_ERR_PARAM,
                    "row at %lld is older than %lld, the newest row already in a block",
                    static_cast<long long>(ts), static_cast<long long>(newest));
}

kelva_status_t refuse_full() {
  return kelva_fail(kStatusColdFull,
                    "the cold file would need more than 512 blocks for this row; close the store "
                    "and continue in a new file");
}

// Whether a row with timestamp ts may come next, given a flush of a full hot buffer first.
kelva_status_t check_row(const kelva_store* store, int64_t ts) {
  const bool flush_first = store->hot_count == kHotRows;
  bool flushed = store->any_flushed;
  int64_t newest = store->newest_flushed;
  // The pending flush would raise the limit to the newest hot row. With a limit of 500 and a full
  // buffer reaching 900, a row at 700 is refused, although it would be accepted if the buffer
  // still had room.
  if (flush_first && (!flushed || store->hot_max_ts > newest)) newest = store->hot_max_ts;
  flushed = flushed || flush_first;
  if (flushed && ts < newest) return refuse_late_row(ts, newest);
  // A new block begins when the buffer is empty or is about to be flushed.
  const bool new_block = flush_first || store->hot_count == 0;
  // A row joining a partly filled buffer adds no block, as that block is already counted as
  // pending. With 512 pending, rows are still taken until the hot buffer is full; the row after
  // that would need block 513.
  if (store->cold != nullptr && new_block && blocks_pending(store) + 1 > KELVA_MAX_BLOCKS) {
    return refuse_full();
  }
  return KELVA_OK;
}

// Stores a row that check_row, or the batch check, has already accepted. If the flush fails, the
// new row is not stored and the old hot rows stay.
kelva_status_t push_row(kelva_store* store, int64_t ts, const double* values) {
  if (store->hot_count == kHotRows) KELVA_TRY(flush_hot(store));
  const uint32_t row = store->hot_count;
  // Comparing with the previous row is enough, because the flag stays false until the buffer is
  // flushed. Equal timestamps keep it true: push order is already the order wanted for ties.
  if (row > 0 && ts < store->hot_ts[row - 1]) store->hot_sorted = false;
  // The first row replaces the maximum outright, so a value left from the flushed buffer cannot
  // carry over.
  if (row == 0 || ts > store->hot_max_ts) store->hot_max_ts = ts;
  store->hot_ts[row] = ts;
  std::memcpy(store->hot_values + static_cast<size_t>(row) * store->num_cols, values,
              sizeof(double) * store->num_cols);
  store->hot_count = row + 1;
  // The encoded block no longer matches the rows, so a query after this push encodes the whole
  // buffer again.
  store->hot_block_valid = false;
  return KELVA_OK;
}

// The hot block is encoded and the composite describes every row pushed.
kelva_status_t prepare_query(kelva_store* store) {
  // The hot rows are encoded for the query but not flushed: they stay in the buffer, the limit for
  // late rows does not move, and later rows still join the same block.
  if (store->hot_count > 0) KELVA_TRY(encode_hot(store));
  refresh_composite(store);
  if (store->cache != nullptr && store->cache_version != store->version) {
    query_cache_destroy(store->cache);
    store->cache = nullptr;
  }
  if (store->cache == nullptr) {
    store->cache = query_cache_create();  // null: queries do without
    store->cache_version = store->version;
  }
  // Assigned after refresh_composite, which initialises the engine anew each time.
  store->eng.cache = store->cache;
  return KELVA_OK;
}

typedef kelva_status_t (*column_query_fn)(const engine* eng, const char* column, int64_t t_start,
                                          int64_t t_end, kelva_result_t* result);

// Shared path of the mean, minimum and maximum queries. The store cannot be const here, because
// preparing a query may encode the hot block and replace the cache.
kelva_status_t column_query(column_query_fn query, const char* what, kelva_store_t* store,
                            const char* column, int64_t t_start, int64_t t_end,
                            kelva_result_t* result) {
  KELVA_TRY(check_store(store));
  if (result == nullptr) return kelva_fail(KELVA_ERR_PARAM, "the result record is null");
  KELVA_TRY(prepare_query(store));
  // The engine fills a local record, so the caller's result is untouched when the query fails.
  kelva_result_t local = {0.0, 0.0, 0, 0.0, 0.0};
  const kelva_status_t status = query(&store->eng, column, t_start, t_end, &local);
  if (status != KELVA_OK) {
    return kelva_fail_query(&store->eng, status, what, column, t_start, t_end);
  }
  *result = local;
  return KELVA_OK;
}

}  // namespace

extern "C" {

// Checks the columns, builds the store in memory, then creates the cold file if opts names one.
// Failure at any step returns null with nothing left allocated. Null opts give a bound of 0 and no
// cold file.
kelva_store_t* store_create_with_io(const char* const* col_names, const kelva_coltype_t* col_types,
                                    uint32_t num_cols, const kelva_store_opts_t* opts,
                                    const cold_io* io) {
  if (col_names == nullptr || col_types == nullptr) {
    kelva_fail(KELVA_ERR_PARAM, "the column names or types array is null");
    return nullptr;
  }
  if (num_cols < 1 || num_cols > KELVA_MAX_COLUMNS) {
    kelva_fail(KELVA_ERR_PARAM, "a store has 1 to 64 columns, not %u", num_cols);
    return nullptr;
  }
  column_descriptor cols[KELVA_MAX_COLUMNS];
  std::memset(cols, 0, sizeof cols);
  for (uint32_t c = 0; c < num_cols; ++c) {
    if (col_names[c] == nullptr) {
      kelva_fail(KELVA_ERR_PARAM, "column name %u is null", c);
      return nullptr;
    }
    // Names longer than KELVA_MAX_NAME_LEN are cut to that length; the zeroed descriptor fills the
    // rest.
    const size_t len = strnlen(col_names[c], KELVA_MAX_NAME_LEN);
    std::memcpy(cols[c].name, col_names[c], len);
    cols[c].type = static_cast<uint32_t>(col_types[c]);
  }
  const double epsilon = opts != nullptr ? opts->epsilon_b : 0.0;
  kelva_store* const store = store_new(cols, num_cols, epsilon, opts);
  if (store == nullptr) {
    kelva_fail(KELVA_ERR_MEMORY, "no memory for a store of %u columns", num_cols);
    return nullptr;
  }
  refresh_composite(store);
  if (opts == nullptr || opts->cold_path == nullptr) return store;
  store->cold = static_cast<cold_file*>(kelva::mem_alloc(sizeof(cold_file)));
  if (store->cold == nullptr ||
      cold_file_create(store->cold, opts->cold_path, cols, num_cols, epsilon, io) != KELVA_OK) {
    store_free(store);
    return nullptr;
  }
  refresh_composite(store);
  return store;
}

// Columns and error bound come from the file. Of opts, only the warm tier's limits are used; its
// epsilon_b and cold_path have no effect here.
kelva_store_t* store_open_with_io(const char* path, const kelva_store_opts_t* opts,
                                  const cold_io* io) {
  if (path == nullptr) {
    kelva_fail(KELVA_ERR_PARAM, "the path is null");
    return nullptr;
  }
  cold_file* const cold = static_cast<cold_file*>(kelva::mem_alloc(sizeof(cold_file)));
  if (cold == nullptr) return nullptr;
  column_descriptor cols[KELVA_MAX_COLUMNS];
  uint32_t num_cols = 0;
  double epsilon = 0;
  if (cold_file_open(cold, path, io, cols, &num_cols, &epsilon) != KELVA_OK) {
    cold_file_close(cold);
    kelva::mem_free(cold);
    return nullptr;
  }
  kelva_store* const store = store_new(cols, num_cols, epsilon, opts);
  if (store == nullptr) {
    cold_file_close(cold);
    kelva::mem_free(cold);
    return nullptr;
  }
  // The store owns the cold file only from here on, which is why the failure path above closes and
  // frees it separately.
  store->cold = cold;
  // Restores the limit for late rows from the file's index, so a reopened store refuses the same
  // rows as before. The maximum is taken over all blocks rather than from the last one.
  for (uint32_t b = 0; b < cold->num_blocks; ++b) {
    const int64_t last = cold->entries[b].ts_last;
    if (!store->any_flushed || last > store->newest_flushed) store->newest_flushed = last;
    store->any_flushed = true;
  }
  refresh_composite(store);
  return store;
}

// Blocks in both tiers are counted in both totals; the number of distinct blocks is cold_blocks +
// warm_blocks - warm_in_cold, plus one if there are hot rows.
kelva_status_t store_get_state(const kelva_store_t* store, store_state* out) {
  if (store == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  out->hot_rows = store->hot_count;
  out->warm_blocks = memstore_provider(store->warm)->num_blocks;
  out->warm_in_cold = store->warm_in_cold;
  out->cold_blocks = store->cold != nullptr ? store->cold->num_blocks : 0;
  out->cold_synced = store->cold != nullptr ? store->cold->synced_blocks : 0;
  return KELVA_OK;
}

kelva_store_t* kelva_store_create(const char* const* col_names, const kelva_coltype_t* col_types,
                                  uint32_t num_cols, const kelva_store_opts_t* opts) {
  return store_create_with_io(col_names, col_types, num_cols, opts, nullptr);
}

kelva_store_t* kelva_store_open(const char* path, const kelva_store_opts_t* opts) {
  return store_open_with_io(path, opts, nullptr);
}

kelva_status_t kelva_store_push(kelva_store_t* store, int64_t ts, const double* values,
                                size_t num_values) {
  KELVA_TRY(check_store(store));
  if (values == nullptr) return kelva_fail(KELVA_ERR_PARAM, "the values array is null");
  if (num_values != store->num_cols) {
    return kelva_fail(KELVA_ERR_PARAM, "row has %zu values, the store has %u columns", num_values,
                      store->num_cols);
  }
  KELVA_TRY(check_writable(store));
  KELVA_TRY(check_row(store, ts));
  // Raised before the row is stored, because a push that fails may already have changed the tiers
  // during its flush.
  store->version += 1;
  return push_row(store, ts, values);
}

// Stores a batch after checking all of it, so a refused row leaves the store unchanged. A flush
// can still fail while storing; rows_stored then gives the length of the prefix that went in.
kelva_status_t kelva_store_push_rows(kelva_store_t* store, const int64_t* ts, const double* values,
                                     size_t num_rows, size_t num_cols, size_t* rows_stored) {
  if (rows_stored != nullptr) *rows_stored = 0;
  KELVA_TRY(check_store(store));
  if (num_rows == 0) return KELVA_OK;
  if (ts == nullptr || values == nullptr) {
    return kelva_fail(KELVA_ERR_PARAM, "the timestamp or values array is null");
  }
  if (num_cols != store->num_cols) {
    return kelva_fail(KELVA_ERR_PARAM, "rows have %zu values, the store has %u columns", num_cols,
                      store->num_cols);
  }

  KELVA_TRY(check_writable(store));
  // Every row is checked, on a copy of what decides its fate, before any is stored.
  uint32_t hot = store->hot_count;
  int64_t hot_max = store->hot_max_ts;
  bool flushed = store->any_flushed;
  int64_t newest = store->newest_flushed;
  // Already counts a partly filled hot buffer, so only blocks begun by this batch are added. With
  // 4095 hot rows, a batch of 4098 adds two: the first row fills the buffer, 4096 fill the next,
  // and the last begins another.
  uint64_t blocks = blocks_pending(store);
  for (size_t i = 0; i < num_rows; ++i) {
    if (hot == kHotRows) {
      // These steps must mirror flush_hot and push_row. If the simulation drifted from them, a
      // batch could pass the check and then store rows older than a finished block.
      if (!flushed || hot_max > newest) newest = hot_max;
      flushed = true;
      hot = 0;
    }
    if (flushed && ts[i] < newest) {
      refuse_late_row(ts[i], newest);
      kelva_fail_append(" (row %zu of the batch; no row stored)", i);
      return KELVA_ERR_PARAM;
    }
    if (hot == 0) {
      blocks += 1;
      if (store->cold != nullptr && blocks > KELVA_MAX_BLOCKS) {
        refuse_full();
        kelva_fail_append(" (row %zu of the batch; no row stored)", i);
        return kStatusColdFull;
      }
      hot_max = ts[i];
    }
    if (ts[i] > hot_max) hot_max = ts[i];
    hot += 1;
  }

  store->version += 1;
  for (size_t i = 0; i < num_rows; ++i) {
    KELVA_TRY(push_row(store, ts[i], values + i * num_cols));
    if (rows_stored != nullptr) *rows_stored = i + 1;
  }
  return KELVA_OK;
}

// Turns the hot rows into a block however few they are, so each sync with new rows uses up one of
// the cold file's 512 blocks and raises the limit for late rows. Without a cold file it only moves
// the rows to the warm tier.
kelva_status_t kelva_store_sync(kelva_store_t* store) {
  KELVA_TRY(check_store(store));
  store->version += 1;
  KELVA_TRY(flush_hot(store));
  // Must follow the flush, which makes the hot rows a warm block, and precede the file sync, which
  // covers only blocks already appended.
  KELVA_TRY(persist_warm(store));
  if (store->cold != nullptr) KELVA_TRY(cold_file_sync(store->cold));
  refresh_composite(store);
  return KELVA_OK;
}

// The handle is freed whatever status is returned, unless it was null, so a failed close cannot be
// retried.
kelva_status_t kelva_store_close(kelva_store_t* store) {
  KELVA_TRY(check_store(store));
  if (store->cold == nullptr) {
    store_free(store);
    return KELVA_OK;
  }
  // The hot rows go straight into the file after the warm blocks, without passing through
  // the warm tier (whose evictions could fail on their own). A block that cannot be written
  // stops the blocks after it, so the file's rows stay a prefix of those pushed; the footer
  // still takes in every block written, and the first failure is the result.
  kelva_status_t status = KELVA_OK;
  if (store->hot_count > 0) status = encode_hot(store);
  if (status == KELVA_OK) status = persist_warm(store);
  if (status == KELVA_OK && store->hot_count > 0) {
    status = cold_file_append(store->cold, store->hot_block, store->hot_block_size,
                              &store->hot_entry, store->hot_stats);
  }
  const kelva_status_t finished = cold_file_finish(store->cold);
  if (status == KELVA_OK) status = finished;
  store_free(store);
  return status;
}

kelva_status_t kelva_store_query_mean(kelva_store_t* store, const char* column, int64_t t_start,
                                      int64_t t_end, kelva_result_t* result) {
  return column_query(engine_query_mean, "mean", store, column, t_start, t_end, result);
}

kelva_status_t kelva_store_query_min(kelva_store_t* store, const char* column, int64_t t_start,
                                     int64_t t_end, kelva_result_t* result) {
  return column_query(engine_query_min, "min", store, column, t_start, t_end, result);
}

kelva_status_t kelva_store_query_max(kelva_store_t* store, const char* column, int64_t t_start,
                                     int64_t t_end, kelva_result_t* result) {
  return column_query(engine_query_max, "max", store, column, t_start, t_end, result);
}

// Unlike the column queries, the engine writes straight into the caller's count, and
// kelva_fail_query receives the status even on success.
kelva_status_t kelva_store_query_count(kelva_store_t* store, int64_t t_start, int64_t t_end,
                                       uint64_t* count) {
  KELVA_TRY(check_store(store));
  if (count == nullptr) return kelva_fail(KELVA_ERR_PARAM, "the count pointer is null");
  KELVA_TRY(prepare_query(store));
  return kelva_fail_query(&store->eng, engine_query_count(&store->eng, t_start, t_end, count),
                          "count", nullptr, t_start, t_end);
}

}  // extern "C"
