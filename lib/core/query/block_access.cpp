// Block access shared by every query; the rules are in block_access.h.
#include "core/query/block_access.h"

#include <atomic>
#include <cassert>
#include <cstring>
#include <new>

#include "core/bytes.h"
#include "core/codecs/codec.h"
#include "core/codecs/dod.h"
#include "core/codecs/ts_runs.h"
#include "core/common.h"
#include "core/query/kept_slots.h"

namespace {

// Seek entries must point at rows of this block in ascending order and into its stream, so
// the range lookups can rely on them.
bool seek_entries_valid(const block_ctx& ctx, uint16_t kept) {
  for (uint16_t i = 0; i < kept; ++i) {
    const dod_seek_entry& entry = ctx.seek[i];
    if (entry.row >= ctx.num_rows || entry.offset > ctx.ts_stream_len) return false;
    // Equal rows are refused too, so the order is strict.
    if (i > 0 && entry.row <= ctx.seek[i - 1].row) return false;
  }
  return true;
}

// Rows 1 .. last each need one varint after the 8-byte first timestamp; a stream with fewer
// varint ends cannot reach row `last`.
bool stream_reaches(const block_ctx& ctx, uint32_t last) {
  // Row 0 needs these 8 bytes as well, so the test also matters when last is 0.
  if (ctx.ts_stream_len < 8) return false;
  uint64_t ends = 0;
  for (uint32_t i = 8; i < ctx.ts_stream_len && ends < last; ++i) {
    // A clear high bit marks the last byte of a varint: the bytes 05 80 01 07 hold three of them,
    // enough for rows 1 to 3.
    if ((ctx.ts_stream[i] & 0x80) == 0) ++ends;
  }
  return ends >= last;
}

}  // namespace

// One block's timestamp index, as ts_runs_index gives it: `count` seek entries, then as many
// chunk steps.
struct kept_times {
  uint64_t ts_offset;  // of the timestamp stream in the block record
  uint32_t ts_len;
  uint32_t num_rows;
  uint32_t even_chunks;
  uint16_t count;
  dod_seek_entry* seek() { return reinterpret_cast<dod_seek_entry*>(this + 1); }
  int64_t* steps() { return reinterpret_cast<int64_t*>(seek() + count); }
};

struct block_times_cache {
  uint32_t num_blocks;
  std::atomic<kept_times*>* blocks;
};

namespace {

// The index kept for ctx's block when it fits the stream the block holds now; null otherwise.
kept_times* kept_index(const block_times_cache* cache, const block_ctx* ctx) {
  if (cache == nullptr || ctx->block >= cache->num_blocks) return nullptr;
  kept_times* kept = cache->blocks[ctx->block].load(std::memory_order_acquire);
  if (kept == nullptr || kept->ts_offset != static_cast<uint64_t>(ctx->ts_stream - ctx->data) ||
      kept->ts_len != ctx->ts_stream_len || kept->num_rows != ctx->num_rows) {
    return nullptr;
  }
  return kept;
}

// Publishes ctx's index for its block unless one is there (a failed allocation keeps none).
void keep_index(block_times_cache* cache, const block_ctx* ctx) {
  if (cache == nullptr || ctx->block >= cache->num_blocks ||
      cache->blocks[ctx->block].load(std::memory_order_relaxed) != nullptr) {
    return;
  }
  const uint16_t count = ctx->seek_count;
  void* const raw =
      kelva::mem_alloc(sizeof(kept_times) + count * (sizeof(dod_seek_entry) + sizeof(int64_t)));
  if (raw == nullptr) return;
  kept_times* const kept =
      new (raw) kept_times{static_cast<uint64_t>(ctx->ts_stream - ctx->data), ctx->ts_stream_len,
                           ctx->num_rows, ctx->even_chunks, count};
  std::memcpy(kept->seek(), ctx->seek, count * sizeof(dod_seek_entry));
  std::memcpy(kept->steps(), ctx->chunk_step, count * sizeof(int64_t));
  kelva::kept_slot_publish(cache->blocks + ctx->block, kept);
}

kelva_status_t frame_block(block_ctx* ctx, block_times_cache* times) {
  if (ctx->size < kelva::kBlockRecordFixedSize) return KELVA_ERR_FORMAT;
  // Row counts size the value arrays of every query, so only a block's possible ones pass.
  if (ctx->num_rows == 0 || ctx->num_rows > kelva::kBlockRows) return KELVA_ERR_FORMAT;
  fmt_block_frame frame;
  KELVA_TRY(fmt_block_frame_parse(ctx->data, ctx->size, &frame));
  ctx->seek_count = frame.seek_count;
  ctx->ts_stream = frame.ts_stream;
  ctx->ts_stream_len = frame.ts_stream_len;
  ctx->col_offset = frame.col_offset;
  if ((frame.flags & kelva::kBlockFlagTimestampRuns) != 0) {
    // The seek index is rebuilt from the runs (or kept from the first open), so the stored
    // one is not read.
    ctx->ts_runs = true;
    if (kept_times* index = kept_index(times, ctx)) {
      ctx->seek_count = index->count;
      ctx->even_chunks = index->even_chunks;
      std::memcpy(ctx->seek, index->seek(), index->count * sizeof(dod_seek_entry));
      std::memcpy(ctx->chunk_step, index->steps(), index->count * sizeof(int64_t));
      return KELVA_OK;
    }
    KELVA_TRY(ts_runs_index(ctx->ts_stream, ctx->ts_stream_len, ctx->num_rows, ctx->seek,
                            &ctx->seek_count, &ctx->even_chunks, ctx->chunk_step));
    keep_index(times, ctx);
    return KELVA_OK;
  }
  const uint16_t kept = block_ctx_seek_kept(ctx);
  for (uint16_t i = 0; i < kept; ++i) {
    dod_seek_entry_load(frame.seek + static_cast<size_t>(i) * DOD_SEEK_ENTRY_SIZE, &ctx->seek[i]);
  }
  if (!seek_entries_valid(*ctx, kept)) return KELVA_ERR_FORMAT;
  return KELVA_OK;
}

}  // namespace

extern "C" {

block_times_cache* block_times_cache_create(uint32_t num_blocks) {
  if (num_blocks == 0) return nullptr;
  void* const raw = kelva::mem_alloc(sizeof(block_times_cache));
  std::atomic<kept_times*>* const slots = kelva::kept_slots_new<kept_times>(num_blocks);
  if (raw == nullptr || slots == nullptr) {
    kelva::mem_free(raw);
    kelva::mem_free(slots);
    return nullptr;
  }
  block_times_cache* const cache = static_cast<block_times_cache*>(raw);
  cache->num_blocks = num_blocks;
  cache->blocks = slots;
  return cache;
}

void block_times_cache_destroy(block_times_cache* cache) {
  if (cache == nullptr) return;
  for (uint32_t b = 0; b < cache->num_blocks; ++b) kelva::mem_free(cache->blocks[b].load());
  kelva::mem_free(cache->blocks);
  kelva::mem_free(cache);
}

// Tests two closed intervals for overlap, so touching at one end is enough. A yes does not promise
// a row inside: a block with rows only at 100 and 200 passes for the window 120 to 130, and
// refine_row_range then finds none.
bool block_in_window(const block_index_entry* entry, int64_t t_start, int64_t t_end) {
  if (entry == nullptr) return false;
  if (t_end != 0 && entry->ts_first > t_end) return false;
  if (t_start != 0 && entry->ts_last < t_start) return false;
  return true;
}

kelva_status_t block_ctx_open(const engine* eng, uint32_t block, block_ctx* ctx) {
  if (eng == nullptr || eng->provider == nullptr || ctx == nullptr) return KELVA_ERR_PARAM;
  block_index_entry entry;
  KELVA_TRY(eng->provider->get_block_index(eng->provider->ctx, block, &entry));
  return block_ctx_open_entry(eng, block, &entry, ctx);
}

kelva_status_t block_ctx_open_entry(const engine* eng, uint32_t block,
                                    const block_index_entry* entry, block_ctx* ctx) {
  if (eng == nullptr || eng->provider == nullptr || entry == nullptr || ctx == nullptr) {
    return KELVA_ERR_PARAM;
  }
  const block_provider* const provider = eng->provider;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  const kelva_status_t fetched = provider->get_block_data(provider->ctx, block, &data, &length);
  if (fetched != KELVA_OK) {
    ctx->data = nullptr;
    return fetched;
  }
  ctx->data = data;
  ctx->size = length;
  ctx->block = block;
  ctx->provider = provider;
  ctx->num_rows = entry->num_rows;
  ctx->seek_count = 0;
  ctx->ts_stream = nullptr;
  ctx->ts_stream_len = 0;
  ctx->col_offset = 0;
  ctx->ts_runs = false;
  ctx->even_chunks = 0;
  const kelva_status_t framed = frame_block(ctx, eng->times);
  if (framed != KELVA_OK) {
    block_ctx_close(ctx);
    return framed;
  }
  // What the queries rely on from here without checking again.
  assert(ctx->num_rows >= 1 && ctx->num_rows <= kelva::kBlockRows);
  assert(ctx->ts_stream >= ctx->data &&
         ctx->ts_stream + ctx->ts_stream_len <= ctx->data + ctx->size);
  assert(ctx->col_offset <= ctx->size);
  return KELVA_OK;
}

void block_ctx_close(block_ctx* ctx) {
  if (ctx == nullptr) return;
  if (ctx->data != nullptr && ctx->provider != nullptr) {
    ctx->provider->release_block(ctx->provider->ctx, ctx->block, ctx->data);
  }
  // Makes a second close do nothing. The other fields keep their values, but ts_stream then points
  // into bytes that have gone back to the provider.
  ctx->data = nullptr;
}

uint16_t block_ctx_seek_kept(const block_ctx* ctx) {
  if (ctx == nullptr) return 0;
  return ctx->seek_count < DOD_MAX_SEEK_ENTRIES ? ctx->seek_count
                                                : static_cast<uint16_t>(DOD_MAX_SEEK_ENTRIES);
}

kelva_status_t block_ctx_decode_times(const block_ctx* ctx, uint32_t first, uint32_t last,
                                      int64_t* out) {
  if (ctx == nullptr || ctx->data == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  if (ctx->ts_runs) {
    return ts_runs_decode_range(ctx->ts_stream, ctx->ts_stream_len, ctx->num_rows, first, last,
                                out);
  }
  return dod_decode_range(ctx->ts_stream, ctx->ts_stream_len, ctx->num_rows, ctx->seek,
                          block_ctx_seek_kept(ctx), first, last, out);
}

kelva_status_t block_ctx_find_column(const block_ctx* ctx, uint32_t col, fmt_column_entry* out) {
  if (ctx == nullptr || ctx->data == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  // The entry's payload points into ctx->data, so it can be used only while the block is open.
  return fmt_block_find_column(ctx->data, ctx->size, ctx->col_offset, col, out);
}

kelva_status_t get_block_values(const uint8_t* payload, uint64_t payload_len, uint32_t codec,
                                uint32_t num_rows, double** out_values) {
  if (payload == nullptr || out_values == nullptr) return KELVA_ERR_PARAM;
  // The segment codecs are answered from their segments, never decoded here.
  if (codec_is_segment(codec)) return KELVA_ERR_FORMAT;
  if (num_rows == 0 || num_rows > kelva::kBlockRows) return KELVA_ERR_FORMAT;
  // The holder frees the array if decoding fails and KELVA_TRY returns; release() passes it to the
  // caller only after success.
  kelva::HeapArray<double> values = kelva::make_heap_array<double>(num_rows);
  if (!values) return KELVA_ERR_MEMORY;
  KELVA_TRY(codec_decode(codec, payload, payload_len, nullptr, 0, num_rows, values.get()));
  *out_values = values.release();
  return KELVA_OK;
}

kelva_status_t refine_row_range(const block_ctx* ctx, int64_t t_start, int64_t t_end,
                                uint32_t* first, uint32_t* last) {
  if (ctx == nullptr || ctx->data == nullptr || first == nullptr || last == nullptr) {
    return KELVA_ERR_PARAM;
  }
  if (t_start == 0 && t_end == 0) return KELVA_OK;
  const uint32_t in_first = *first;
  const uint32_t in_last = *last;
  if (in_last >= ctx->num_rows) return KELVA_ERR_PARAM;
  // An empty candidate range is brought into the one agreed form: 7 to 3 becomes 4 to 3. The check
  // above keeps in_last below num_rows, so adding 1 cannot wrap.
  if (in_first > in_last) {
    *first = in_last + 1;
    return KELVA_OK;
  }
  // Only the plain stream needs this count; a run list was checked whole when the block was
  // opened.
  if (!ctx->ts_runs && !stream_reaches(*ctx, in_last)) return KELVA_ERR_FORMAT;
  const uint32_t n = in_last - in_first + 1;
  // Zero-filled, so a stream that ends before in_last can leave no position unset.
  kelva::HeapArray<int64_t> ts = kelva::make_zeroed_heap_array<int64_t>(n);
  if (!ts) return KELVA_ERR_MEMORY;
  const kelva_status_t decoded = block_ctx_decode_times(ctx, in_first, in_last, ts.get());
  if (decoded != KELVA_OK) return decoded;
  bool none = false;
  uint32_t new_first = in_first;
  uint32_t new_last = in_last;
  if (t_start != 0) {
    // Stops at the first row not before t_start, so repeats of that time stay in. With rows at 0,
    // 10, 20 a start of 15 stops at row 2.
    uint32_t i = 0;
    while (i < n && ts[i] < t_start) ++i;
    if (i < n) {
      new_first = in_first + i;
    } else {
      // No return yet: t_end may still move new_last, which decides where the empty range is
      // placed.
      none = true;
    }
  }
  if (t_end != 0) {
    uint32_t k = n;
    while (k > 0 && ts[k - 1] > t_end) --k;
    if (k > 0) {
      new_last = in_first + (k - 1);
    } else {
      none = true;
    }
  }
  // The second test catches a window that falls between two rows: with rows at 0, 10, 20 the
  // window 12 to 18 gives new_first 2 and new_last 1.
  if (none || new_first > new_last) {
    // new_last is the input last unless the upper bound found a row.
    *first = new_last + 1;
    *last = new_last;
    return KELVA_OK;
  }
  *first = new_first;
  *last = new_last;
  return KELVA_OK;
}

kelva_status_t block_ctx_row_range(const block_ctx* ctx, int64_t t_start, int64_t t_end,
                                   uint32_t* first, uint32_t* last) {
  if (ctx == nullptr || ctx->data == nullptr || first == nullptr || last == nullptr) {
    return KELVA_ERR_PARAM;
  }
  // Keeps num_rows - 1 below from wrapping.
  if (ctx->num_rows == 0) return KELVA_ERR_FORMAT;
  uint32_t lo = 0;
  uint32_t hi = ctx->num_rows - 1;
  if (t_start != 0 || t_end != 0) {
    // The seek index gives a coarse range cheaply, so that refine_row_range decodes only those
    // rows. Both work on lo and hi, which leaves the caller's range alone if either fails.
    KELVA_TRY(dod_find_range(ctx->seek, block_ctx_seek_kept(ctx), ctx->num_rows, t_start, t_end,
                             &lo, &hi));
    KELVA_TRY(refine_row_range(ctx, t_start, t_end, &lo, &hi));
  }
  *first = lo;
  *last = hi;
  return KELVA_OK;
}

kelva_status_t engine_locate_column(const block_ctx* ctx, uint32_t col, fmt_column_entry* out,
                                    bool* missing) {
  if (ctx == nullptr || ctx->data == nullptr || out == nullptr || missing == nullptr) {
    return KELVA_ERR_PARAM;
  }
  *missing = false;
  const kelva_status_t status = block_ctx_find_column(ctx, col, out);
  // Only a format error can mean that the column is absent; success and other failures go straight
  // back.
  if (status != KELVA_ERR_FORMAT) return status;
  // Where the entries before col end; only the checksum word may follow them.
  uint64_t end = ctx->col_offset;
  if (col > 0) {
    fmt_column_entry prev;
    if (block_ctx_find_column(ctx, col - 1, &prev) != KELVA_OK) return KELVA_ERR_FORMAT;
    end = static_cast<uint64_t>(prev.payload - ctx->data) + prev.payload_len + 4 + prev.aux_len;
  }
  // end > size is tested first, because the unsigned difference would wrap otherwise. More bytes
  // left over than a checksum takes mean a damaged entry, not an absent column.
  if (end > ctx->size || ctx->size - end > kelva::kBlockCrcSize) return KELVA_ERR_FORMAT;
  *missing = true;
  return KELVA_OK;
}

kelva_status_t engine_decode_values(const fmt_column_entry* entry, uint32_t num_rows,
                                    double** out_values) {
  if (entry == nullptr || out_values == nullptr) return KELVA_ERR_PARAM;
  return get_block_values(entry->payload, entry->payload_len, entry->codec, num_rows, out_values);
}

}  // extern "C"
