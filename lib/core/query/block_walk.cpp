// The block-walking driver; what it hands to a visitor is described in block_walk.h.
#include "core/query/block_walk.h"

#include <atomic>
#include <cassert>
#include <cmath>
#include <cstring>
#include <new>

#include "core/codecs/codec.h"
#include "core/codecs/residuals.h"
#include "core/codecs/rle_codec.h"
#include "core/common.h"
#include "core/query/column_summary.h"
#include "core/query/kept_slots.h"
#include "core/query/row_cursor.h"

namespace {

constexpr double kUnitRoundoff = 0x1p-53;

void raise(double* bound, double by) {
  if (by > *bound) *bound = by;
}

// Reads the rows a block gives into a buffer on the stack, kept out of visit_open_block so
// that blocks answered without values do not carry its frame.
// Summary of the rows a window leaves out of a block (those before first and after last)
// from the block's header: the header's sum less theirs, and its extremes when the rows left
// out hold neither. False when that cannot be told (NaN, an extreme among them, or more rows
// left out than taken), the rows then to be read.
bool summary_by_complement(engine_row_cursor* cursor, const raw_stats_hdr& hdr, uint32_t num_rows,
                           const query_block_rows& rows, double e, double* scratch,
                           row_summary* out) {
  const uint64_t taken = uint64_t{rows.last} - rows.first + 1;
  if (2 * taken <= num_rows || !std::isfinite(hdr.sum) || !(hdr.min <= hdr.max)) return false;
  row_summary left{0, 0.0, 0.0, 0.0};
  bool any = false;
  auto add = [&](uint32_t a, uint32_t b) {
    row_summary part;
    if (engine_row_cursor_summary(cursor, a, b, scratch, &part) != KELVA_OK) return false;
    if (!any) {
      left = part;
    } else {
      left.count += part.count;
      left.sum += part.sum;
      left.min = part.min < left.min ? part.min : left.min;
      left.max = part.max > left.max ? part.max : left.max;
    }
    any = true;
    return true;
  };
  if (rows.first > 0 && !add(0, rows.first - 1)) return false;
  if (rows.last + 1 < num_rows && !add(rows.last + 1, num_rows - 1)) return false;
  // The rows left out were written within e of what they serve: beyond e inside the
  // header's extremes, they cannot hold either.
  if (!any || !std::isfinite(left.sum) || !(left.min - e > hdr.min) || !(left.max + e < hdr.max)) {
    return false;
  }
  out->count = taken;
  out->sum = hdr.sum - left.sum;
  out->min = hdr.min;
  out->max = hdr.max;
  return true;
}

[[gnu::noinline]] kelva_status_t visit_rows(const fmt_column_entry* ref, uint32_t num_rows,
                                            const query_block_rows& rows, const raw_stats_hdr& hdr,
                                            double e, const query_block_visitor* visitor,
                                            void* user, double* extra_bound) {
  double scratch[kelva::kBlockRows];
  if (visitor->summary == nullptr) {
    KELVA_TRY(query_read_rows(ref, num_rows, rows.first, rows.last, scratch));
    visitor->values(user, scratch, rows.last - rows.first + 1);
    return KELVA_OK;
  }
  // Opened over every row: the same checks as reading the rows (a raw payload must hold
  // every row of the block) and room for the rows a window leaves out.
  engine_row_cursor cursor;
  KELVA_TRY(engine_row_cursor_open(ref, num_rows, &cursor));
  row_summary summary;
  // A window that takes most of a block: its header less the few rows left out. The
  // header's sum was added in row order over the whole block, a rounding the rows taken
  // carry beside the bound of the rows left out.
  if (summary_by_complement(&cursor, hdr, num_rows, rows, e, scratch, &summary)) {
    const double n = static_cast<double>(num_rows);
    const double m = std::fmax(std::fabs(hdr.min), std::fabs(hdr.max));
    *extra_bound = (n - 1) * n * kUnitRoundoff * m / static_cast<double>(summary.count);
    visitor->summary(user, &summary);
    return KELVA_OK;
  }
  KELVA_TRY(engine_row_cursor_summary(&cursor, rows.first, rows.last, scratch, &summary));
  visitor->summary(user, &summary);
  return KELVA_OK;
}

// The rows of a block that a window cuts, from the column's summary index when it holds the
// block: its whole pieces at once, the rows of the at most two pieces the window cuts read.
// *done is false when the index does not serve (no cache, or the block is not in it).
[[gnu::noinline]] kelva_status_t visit_indexed_rows(const engine* eng, const block_ctx* ctx,
                                                    uint32_t col, const fmt_column_entry* ref,
                                                    const query_block_rows& rows,
                                                    const query_block_visitor* visitor, void* user,
                                                    double* bound, bool* done) {
  *done = false;
  column_summary* index = nullptr;
  KELVA_TRY(column_summary_get(eng, col, &index));
  double index_bound = 0.0;
  const summary_piece* pieces = nullptr;
  if (!column_summary_block(eng, index, ctx->block, ref, ctx->num_rows, &index_bound, &pieces)) {
    return KELVA_OK;
  }
  engine_row_cursor cursor;
  double cursor_bound = 0.0;
  KELVA_TRY(engine_row_cursor_open_rows(eng, ctx->block, col, ref, ctx->num_rows, &cursor,
                                        &cursor_bound));
  summary_piece_cache cache;
  summary_piece_cache_init(&cache);
  row_summary summary;
  KELVA_TRY(column_summary_rows(index, ctx->block, &cursor, rows.first, rows.last, &cache,
                                visitor->extremes_only, &summary, nullptr, nullptr, nullptr,
                                UINT32_MAX));
  visitor->summary(user, &summary);
  raise(bound, index_bound);
  visitor->block_done(user, QUERY_FROM_VALUES, summary.count, index_bound);
  *done = true;
  return KELVA_OK;
}

// Whether a whole block is better read through the summary index than summed from its
// segments: it has no statistics of its own (a repaired file's), and its column keeps
// residuals, which bound its restored rows far more tightly than the models bound theirs.
bool whole_block_reads_rows(const engine* eng, uint32_t block, uint32_t col,
                            const fmt_column_entry& ref, uint32_t num_rows) {
  if (!codec_is_segment(ref.codec) || ref.aux_len == 0) return false;
  const block_provider* p = eng->provider;
  col_block_stats stats;
  if (p->get_col_stats != nullptr && p->get_col_stats(p->ctx, block, col, &stats) == KELVA_OK) {
    return false;
  }
  return !residual_stream_all_zero(ref.aux, static_cast<size_t>(ref.aux_len), num_rows);
}

// Hands the rows of an open block in the window to the visitor, by the column's codec.
kelva_status_t visit_open_block(const engine* eng, block_ctx* ctx, const block_index_entry& entry,
                                uint32_t col, int64_t t_start, int64_t t_end,
                                const query_block_visitor* visitor, void* user, query_runs* runs,
                                double* bound) {
  fmt_column_entry ref;
  KELVA_TRY(block_ctx_find_column(ctx, col, &ref));
  query_block_rows rows;  // none for a block without rows
  KELVA_TRY(query_block_rows_in_window(ctx, &entry, t_start, t_end, &rows));
  if (rows.first > rows.last) {
    visitor->block_done(user, QUERY_FROM_NOTHING, 0, 0.0);
    return KELVA_OK;
  }
  assert(rows.last < ctx->num_rows);
  const uint32_t codec = ref.codec & 0xFFu;
  const uint64_t taken = static_cast<uint64_t>(rows.last) - rows.first + 1;
  if (visitor->summary != nullptr &&
      (!rows.whole || whole_block_reads_rows(eng, ctx->block, col, ref, ctx->num_rows))) {
    bool done = false;
    KELVA_TRY(visit_indexed_rows(eng, ctx, col, &ref, rows, visitor, user, bound, &done));
    if (done) return KELVA_OK;
  }
  query_block_source source = QUERY_FROM_NOTHING;  // a codec the engine does not know
  double block_bound = 0.0;

  if (codec_is_segment(codec)) {
    KELVA_TRY(
        query_walk_segments(&ref, ctx->num_rows, rows.first, rows.last, visitor->segment, user));
    block_bound = engine_value_error_bound(eng, ctx->block, col, &ref);
    source = QUERY_FROM_SEGMENTS;
  } else if (codec_has_stats_header(codec)) {
    raw_stats_hdr hdr;
    KELVA_TRY(raw_stats_parse_hdr(ref.payload, ref.payload_len, &hdr));
    if (hdr.count != ctx->num_rows) return KELVA_ERR_FORMAT;
    if (rows.whole && visitor->header(user, &hdr)) {
      source = QUERY_FROM_HEADER;
    } else {
      const double value_bound = codec_value_bound(codec, ref.payload, ref.payload_len);
      double extra_bound = 0.0;
      KELVA_TRY(
          visit_rows(&ref, ctx->num_rows, rows, hdr, value_bound, visitor, user, &extra_bound));
      block_bound = value_bound + (visitor->extremes_only ? 0.0 : extra_bound);
      source = QUERY_FROM_VALUES;
    }
  } else if (codec == KELVA_CODEC_RLE) {
    KELVA_TRY(query_runs_parse_block(eng, ctx, col, &ref, runs));
    query_runs_walk(runs, rows.first, rows.last, visitor->run, user);
    source = QUERY_FROM_RUNS;
  }
  raise(bound, block_bound);
  visitor->block_done(user, source, source == QUERY_FROM_NOTHING ? 0 : taken, block_bound);
  return KELVA_OK;
}

kelva_status_t column_blocks(const engine* eng, uint32_t col, int64_t t_start, int64_t t_end,
                             const query_block_visitor* visitor, void* user, query_runs* runs,
                             double* bound) {
  const block_provider* p = eng->provider;
  const bool unbounded = t_start == 0 && t_end == 0;
  uint32_t from = 0;
  uint32_t to = p->num_blocks;
  uint32_t totals_first = 1;  // blocks answered by the running totals
  uint32_t totals_last = 0;
  if (eng->cache != nullptr && visitor->range_totals != nullptr && p->get_col_stats != nullptr) {
    bool usable = false;
    query_window_blocks w;
    KELVA_TRY(query_totals_window(eng->cache, p, t_start, t_end, &usable, &w));
    if (usable) {
      // Only the blocks the window overlaps are looked at.
      from = w.overlap_first;
      to = w.overlap_first <= w.overlap_last ? w.overlap_last + 1 : from;
      query_range_totals totals;
      bool have = false;
      if (w.inside_first <= w.inside_last) {
        KELVA_TRY(
            query_totals_range(eng->cache, p, col, w.inside_first, w.inside_last, &have, &totals));
      }
      if (have) {
        visitor->range_totals(user, &totals);
        totals_first = w.inside_first;
        totals_last = w.inside_last;
      }
    }
  }
  for (uint32_t b = from; b < to; ++b) {
    if (b >= totals_first && b <= totals_last) {
      b = totals_last;
      continue;
    }
    block_index_entry entry;
    KELVA_TRY(p->get_block_index(p->ctx, b, &entry));
    if (!block_in_window(&entry, t_start, t_end)) continue;
    if (unbounded && visitor->block_stats != nullptr && p->get_col_stats != nullptr) {
      col_block_stats stats;
      if (p->get_col_stats(p->ctx, b, col, &stats) == KELVA_OK) {
        visitor->block_stats(user, &stats);
        continue;
      }
    }
    block_ctx ctx;
    KELVA_TRY(block_ctx_open_entry(eng, b, &entry, &ctx));
    const kelva_status_t status =
        visit_open_block(eng, &ctx, entry, col, t_start, t_end, visitor, user, runs, bound);
    block_ctx_close(&ctx);
    KELVA_TRY(status);
  }
  return KELVA_OK;
}

}  // namespace

extern "C" {

kelva_status_t query_walk_segments(const fmt_column_entry* entry, uint32_t num_rows, uint32_t first,
                                   uint32_t last, query_segment_visit visit, void* user) {
  if (entry == nullptr || visit == nullptr) return KELVA_ERR_PARAM;
  pla_segments segs;
  KELVA_TRY(engine_segments_open(entry, num_rows, &segs));
  if (first > last) return KELVA_OK;
  const uint32_t codec = entry->codec & 0xFFu;
  uint64_t cursor = 0;
  for (uint32_t s = 0; s < segs.count; ++s) {
    const uint16_t n = pla_segment_length(&segs, s);
    if (n == 0) continue;
    if (cursor + n - 1 < first) {
      cursor += n;
      continue;
    }
    if (last < cursor) break;
    const uint32_t local_first = first >= cursor ? static_cast<uint32_t>(first - cursor) : 0;
    const uint32_t local_last =
        cursor + n - 1 <= last ? n - 1u : static_cast<uint32_t>(last - cursor);
    KELVA_TRY(visit(user, codec, pla_segment_record(&segs, s), n, local_first, local_last));
    cursor += n;
  }
  return KELVA_OK;
}

kelva_status_t query_read_rows(const fmt_column_entry* entry, uint32_t num_rows, uint32_t first,
                               uint32_t last, double* out) {
  if (entry == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  if (first > last || last >= num_rows) return KELVA_ERR_PARAM;
  const uint32_t codec = entry->codec & 0xFFu;
  if (!codec_has_stats_header(codec)) return KELVA_ERR_PARAM;
  // A cursor over rows 0 ... last checks the payload as decoding those rows would; raw
  // values are read only from a payload that holds every row.
  engine_row_cursor cursor;
  KELVA_TRY(
      engine_row_cursor_open(entry, codec == KELVA_CODEC_RAW_STATS ? num_rows : last + 1, &cursor));
  return engine_row_cursor_read(&cursor, first, last, out);
}

}  // extern "C"

// One column's parsed runs: the dictionary (dict_size values), then `count` dictionary
// indexes and as many lengths.
struct kept_runs {
  uint64_t payload_offset;  // of the column's payload in the block record
  uint64_t payload_len;
  uint32_t num_rows;
  uint32_t count;
  uint64_t bytes;  // of the whole record, counted against the cache's budget
  uint8_t dict_size;
  double* dict() { return reinterpret_cast<double*>(this + 1); }
  uint32_t* index() { return reinterpret_cast<uint32_t*>(dict() + dict_size); }
  uint32_t* length() { return index() + count; }
};

// A block's slots, one a column, allocated when the block's runs are first kept.
typedef std::atomic<kept_runs*> runs_slot;

struct block_runs_cache {
  uint32_t num_blocks;
  uint32_t num_cols;
  std::atomic<runs_slot*>* blocks;
  std::atomic<uint64_t> bytes;  // kept runs and slot arrays
};

namespace {

constexpr uint64_t kKeptRunsBudget = uint64_t{32} << 20;

// Takes `bytes` from the cache's budget; false (nothing taken) when they do not fit.
bool take_budget(block_runs_cache* cache, uint64_t bytes) {
  if (cache->bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes <= kKeptRunsBudget) {
    return true;
  }
  cache->bytes.fetch_sub(bytes, std::memory_order_relaxed);
  return false;
}

// The slot of block `block`, column `col`, the block's slots made when `make`; null when there
// are none.
runs_slot* find_slot(block_runs_cache* cache, uint32_t block, uint32_t col, bool make) {
  if (cache == nullptr || block >= cache->num_blocks || col >= cache->num_cols) return nullptr;
  runs_slot* slots = cache->blocks[block].load(std::memory_order_acquire);
  if (slots != nullptr || !make) return slots == nullptr ? nullptr : slots + col;
  const uint64_t bytes = sizeof(runs_slot) * cache->num_cols;
  if (!take_budget(cache, bytes)) return nullptr;
  runs_slot* const made = kelva::kept_slots_new<kept_runs>(cache->num_cols);
  if (made == nullptr) {
    cache->bytes.fetch_sub(bytes, std::memory_order_relaxed);
    return nullptr;
  }
  if (!kelva::kept_slot_publish(cache->blocks + block, made)) {
    cache->bytes.fetch_sub(bytes, std::memory_order_relaxed);
  }
  return cache->blocks[block].load(std::memory_order_acquire) + col;
}

// Publishes the runs just parsed into `runs` for their slot unless some are there (nothing
// is kept past the budget or on a failed allocation).
void keep_runs(block_runs_cache* cache, const block_ctx* ctx, uint32_t col,
               const fmt_column_entry* entry, const query_runs* runs) {
  runs_slot* const slot = find_slot(cache, ctx->block, col, true);
  if (slot == nullptr || slot->load(std::memory_order_relaxed) != nullptr) return;
  const uint64_t bytes = sizeof(kept_runs) + sizeof(double) * runs->dict_size +
                         uint64_t{2} * sizeof(uint32_t) * runs->count;
  if (!take_budget(cache, bytes)) return;
  void* const raw = kelva::mem_alloc(bytes);
  if (raw == nullptr) {
    cache->bytes.fetch_sub(bytes, std::memory_order_relaxed);
    return;
  }
  kept_runs* const kept = new (raw) kept_runs{static_cast<uint64_t>(entry->payload - ctx->data),
                                              entry->payload_len,
                                              ctx->num_rows,
                                              runs->count,
                                              bytes,
                                              runs->dict_size};
  std::memcpy(kept->dict(), runs->dict, sizeof(double) * runs->dict_size);
  std::memcpy(kept->index(), runs->index, sizeof(uint32_t) * runs->count);
  std::memcpy(kept->length(), runs->length, sizeof(uint32_t) * runs->count);
  if (!kelva::kept_slot_publish(slot, kept)) {
    cache->bytes.fetch_sub(bytes, std::memory_order_relaxed);
  }
}

}  // namespace

extern "C" {

block_runs_cache* block_runs_cache_create(uint32_t num_blocks, uint32_t num_cols) {
  if (num_blocks == 0 || num_cols == 0) return nullptr;
  void* const raw = kelva::mem_alloc(sizeof(block_runs_cache));
  std::atomic<runs_slot*>* const slots = kelva::kept_slots_new<runs_slot>(num_blocks);
  if (raw == nullptr || slots == nullptr) {
    kelva::mem_free(raw);
    kelva::mem_free(slots);
    return nullptr;
  }
  block_runs_cache* const cache = new (raw) block_runs_cache;
  cache->num_blocks = num_blocks;
  cache->num_cols = num_cols;
  cache->blocks = slots;
  cache->bytes.store(0, std::memory_order_relaxed);
  return cache;
}

void block_runs_cache_destroy(block_runs_cache* cache) {
  if (cache == nullptr) return;
  for (uint32_t b = 0; b < cache->num_blocks; ++b) {
    runs_slot* const slots = cache->blocks[b].load();
    if (slots == nullptr) continue;
    for (uint32_t c = 0; c < cache->num_cols; ++c) kelva::mem_free(slots[c].load());
    kelva::mem_free(slots);
  }
  kelva::mem_free(cache->blocks);
  cache->~block_runs_cache();
  kelva::mem_free(cache);
}

kelva_status_t query_runs_parse_block(const engine* eng, const block_ctx* ctx, uint32_t col,
                                      const fmt_column_entry* entry, query_runs* runs) {
  if (eng == nullptr || ctx == nullptr || ctx->data == nullptr || entry == nullptr ||
      runs == nullptr) {
    return KELVA_ERR_PARAM;
  }
  if (runs_slot* const slot = find_slot(eng->runs, ctx->block, col, false)) {
    kept_runs* const kept = slot->load(std::memory_order_acquire);
    if (kept != nullptr &&
        kept->payload_offset == static_cast<uint64_t>(entry->payload - ctx->data) &&
        kept->payload_len == entry->payload_len && kept->num_rows == ctx->num_rows) {
      runs->dict = kept->dict();
      runs->dict_size = kept->dict_size;
      runs->index = kept->index();
      runs->length = kept->length();
      runs->count = kept->count;
      return KELVA_OK;
    }
  }
  KELVA_TRY(query_runs_parse(runs, entry, ctx->num_rows));
  keep_runs(eng->runs, ctx, col, entry, runs);
  return KELVA_OK;
}

kelva_status_t query_runs_init(query_runs* runs) {
  if (runs == nullptr) return KELVA_ERR_PARAM;
  runs->dict = runs->own_dict;
  runs->dict_size = 0;
  runs->index = nullptr;
  runs->length = nullptr;
  runs->count = 0;
  runs->own_index = nullptr;
  runs->own_length = nullptr;
  return KELVA_OK;
}

void query_runs_release(query_runs* runs) {
  if (runs == nullptr) return;
  kelva::mem_free(runs->own_index);
  kelva::mem_free(runs->own_length);
  runs->own_index = nullptr;
  runs->own_length = nullptr;
  runs->dict = runs->own_dict;
  runs->index = nullptr;
  runs->length = nullptr;
  runs->count = 0;
}

kelva_status_t query_runs_parse(query_runs* runs, const fmt_column_entry* entry,
                                uint32_t num_rows) {
  if (runs == nullptr || entry == nullptr) return KELVA_ERR_PARAM;
  if (runs->own_index == nullptr) {
    runs->own_index = static_cast<uint32_t*>(kelva::mem_alloc(sizeof(uint32_t) * RLE_MAX_RUNS));
    runs->own_length = static_cast<uint32_t*>(kelva::mem_alloc(sizeof(uint32_t) * RLE_MAX_RUNS));
    if (runs->own_index == nullptr || runs->own_length == nullptr) {
      query_runs_release(runs);
      return KELVA_ERR_MEMORY;
    }
  }
  runs->dict = runs->own_dict;
  runs->index = runs->own_index;
  runs->length = runs->own_length;
  runs->count = 0;
  uint32_t count = 0;
  KELVA_TRY(rle_parse(entry->payload, entry->payload_len, runs->own_dict, &runs->dict_size,
                      runs->own_index, runs->own_length, &count));
  uint64_t total = 0;
  for (uint32_t r = 0; r < count; ++r) total += runs->own_length[r];
  // Runs that stop short leave rows without a value; runs beyond the rows are cut by the walk.
  if (total < num_rows) return KELVA_ERR_FORMAT;
  runs->count = count;
  return KELVA_OK;
}

void query_runs_walk(const query_runs* runs, uint32_t first, uint32_t last, query_run_visit visit,
                     void* user) {
  if (runs == nullptr || visit == nullptr || first > last) return;
  uint64_t cursor = 0;
  for (uint32_t r = 0; r < runs->count && cursor <= last; ++r) {
    const uint64_t len = runs->length[r];
    const uint64_t run_last = cursor + len - 1;
    if (len > 0 && run_last >= first) {
      const uint64_t lo = cursor > first ? cursor : first;
      const uint64_t hi = run_last < last ? run_last : last;
      visit(user, runs->dict[runs->index[r]], static_cast<uint32_t>(hi - lo + 1));
    }
    cursor += len;
  }
}

kelva_status_t query_column_begin(const engine* eng, const char* column,
                                  const kelva_result_t* result, uint32_t* col, double* eps) {
  if (eng == nullptr || eng->provider == nullptr || column == nullptr || result == nullptr ||
      col == nullptr || eps == nullptr) {
    return KELVA_ERR_PARAM;
  }
  KELVA_TRY(engine_resolve_column(eng, column, col));
  *eps = eng->provider->col_epsilon[*col];
  return eng->provider->num_blocks == 0 ? KELVA_ERR_NOTFOUND : KELVA_OK;
}

kelva_status_t query_visit_block(const engine* eng, block_ctx* ctx, const block_index_entry* entry,
                                 uint32_t col, int64_t t_start, int64_t t_end,
                                 const query_block_visitor* visitor, void* user, query_runs* runs,
                                 double* bound) {
  if (eng == nullptr || ctx == nullptr || entry == nullptr || visitor == nullptr ||
      runs == nullptr || bound == nullptr) {
    return KELVA_ERR_PARAM;
  }
  return visit_open_block(eng, ctx, *entry, col, t_start, t_end, visitor, user, runs, bound);
}

kelva_status_t query_column_blocks(const engine* eng, uint32_t col, int64_t t_start, int64_t t_end,
                                   const query_block_visitor* visitor, void* user, double* bound) {
  if (eng == nullptr || eng->provider == nullptr || visitor == nullptr || bound == nullptr) {
    return KELVA_ERR_PARAM;
  }
  query_runs runs;
  query_runs_init(&runs);
  const kelva_status_t status =
      column_blocks(eng, col, t_start, t_end, visitor, user, &runs, bound);
  query_runs_release(&runs);
  return status;
}

}  // extern "C"
