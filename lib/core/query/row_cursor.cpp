// The row cursor and the bound of served values.
#include "core/query/row_cursor.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <new>

#include "core/common.h"
#include "core/query/algebra.h"

// One kept reader: state 0 empty, 1 being filled by the thread that claimed it, 2 ready
// (the other fields are then written once and for all).
struct row_cache_slot {
  std::atomic<uint32_t> state{0};
  uint32_t codec = 0;
  uint32_t num_rows = 0;
  const uint8_t* payload = nullptr;
  uint64_t payload_len = 0;
  const uint8_t* aux = nullptr;
  uint64_t aux_len = 0;
  double bound = 0.0;
  engine_row_cursor cursor{};
  uint32_t* table = nullptr;  // the code table a grid reader of entropy-coded frames keeps
  uint64_t* seeks = nullptr;  // and the seek points inside its frames
};

// The slots of a column are allocated on its first read and published atomically.
struct engine_row_cache {
  uint32_t num_blocks = 0;
  uint32_t num_cols = 0;
  std::atomic<row_cache_slot*> cols[KELVA_MAX_COLUMNS] = {};
};

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

row_cache_slot* new_slots(uint32_t n) {
  void* const raw = kelva::mem_alloc(sizeof(row_cache_slot) * n);
  if (raw == nullptr) return nullptr;
  row_cache_slot* const slots = static_cast<row_cache_slot*>(raw);
  for (uint32_t i = 0; i < n; ++i) new (slots + i) row_cache_slot();
  return slots;
}

// The slot of block `block`, column col; null when the cache has none for it.
row_cache_slot* cache_slot(engine_row_cache* cache, uint32_t block, uint32_t col) {
  if (cache == nullptr || block >= cache->num_blocks || col >= cache->num_cols) return nullptr;
  row_cache_slot* slots = cache->cols[col].load(std::memory_order_acquire);
  if (slots == nullptr) {
    row_cache_slot* const fresh = new_slots(cache->num_blocks);
    if (fresh == nullptr) return nullptr;
    if (cache->cols[col].compare_exchange_strong(slots, fresh, std::memory_order_acq_rel)) {
      slots = fresh;
    } else {
      kelva::mem_free(fresh);  // another thread published first: slots holds theirs
    }
  }
  return slots + block;
}

bool slot_matches(const row_cache_slot& slot, const fmt_column_entry* entry, uint32_t num_rows) {
  return slot.codec == entry->codec && slot.num_rows == num_rows &&
         slot.payload == entry->payload && slot.payload_len == entry->payload_len &&
         slot.aux == entry->aux && slot.aux_len == entry->aux_len;
}

// Fitted extremes of a whole segment run, for blocks whose written range is unknown; the
// cubic extremes are those of the curve over its whole span, which enclose its grid values.
bool segment_fit_range(const pla_segments& segs, double* lo, double* hi) {
  if (segs.cubic) {
    return algebra_cheb_min_max(segs.records, segs.count, lo, hi, 0.0) == KELVA_OK;
  }
  kelva_result_t mn{};
  kelva_result_t mx{};
  if (algebra_min(segs.records, segs.count, &mn, 0.0) != KELVA_OK) return false;
  if (algebra_max(segs.records, segs.count, &mx, 0.0) != KELVA_OK) return false;
  *lo = mn.value;
  *hi = mx.value;
  return true;
}

}  // namespace

extern "C" {

kelva_status_t engine_row_cursor_open(const fmt_column_entry* entry, uint32_t num_rows,
                                      engine_row_cursor* out) {
  if (entry == nullptr || entry->payload == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  return codec_row_reader_open(entry->codec, entry->payload, entry->payload_len, num_rows, out);
}

double engine_row_cursor_value(engine_row_cursor* cursor, uint32_t row) {
  return codec_row_value(cursor, row);
}

kelva_status_t engine_row_cursor_read(engine_row_cursor* cursor, uint32_t first, uint32_t last,
                                      double* out) {
  return codec_read_rows(cursor, first, last, out);
}

kelva_status_t engine_segments_open(const fmt_column_entry* entry, uint32_t num_rows,
                                    pla_segments* out) {
  if (entry == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  if (!codec_is_segment(entry->codec)) return KELVA_ERR_FORMAT;
  return pla_segments_open(entry->payload, entry->payload_len,
                           (entry->codec & 0xFFu) == KELVA_CODEC_PLA_CHEB3, num_rows, out);
}

double engine_value_error_bound(const engine* eng, uint32_t block, uint32_t col,
                                const fmt_column_entry* entry) {
  const block_provider* provider = eng->provider;
  const double eps = col < KELVA_MAX_COLUMNS ? provider->col_epsilon[col] : 0.0;
  const uint32_t codec = entry->codec & 0xFFu;
  if (codec_is_segment(codec)) {
    if (eps > 0) return eps;
    col_block_stats stats;
    if (provider->get_col_stats != nullptr &&
        provider->get_col_stats(provider->ctx, block, col, &stats) == KELVA_OK) {
      return pla_auto_epsilon(stats.min, stats.max);
    }
    pla_segments segs;
    pla_segments_view(entry->payload, entry->payload_len, codec == KELVA_CODEC_PLA_CHEB3, &segs);
    double lo = 0.0;
    double hi = 0.0;
    if (!segment_fit_range(segs, &lo, &hi)) return kInf;
    return pla_fit_epsilon(lo, hi);
  }
  switch (codec) {
    case KELVA_CODEC_RAW_STATS:
    case KELVA_CODEC_RLE:
    case KELVA_CODEC_DECIMAL:
    case KELVA_CODEC_GRID:
      return codec_value_bound(codec, entry->payload, entry->payload_len);
    case KELVA_CODEC_QUANT8:
    case KELVA_CODEC_QUANT16: {
      // Quantisation is chosen under the column's bound, which then covers its codes too.
      const double own = codec_value_bound(codec, entry->payload, entry->payload_len);
      return own > eps ? own : eps;
    }
    default:
      return eps;
  }
}

}  // extern "C"

namespace {

kelva_status_t open_rows_fresh(const engine* eng, uint32_t block, uint32_t col,
                               const fmt_column_entry* entry, uint32_t num_rows,
                               engine_row_cursor* out, double* bound) {
  KELVA_TRY(engine_row_cursor_open(entry, num_rows, out));
  const double fitted = engine_value_error_bound(eng, block, col, entry);
  *bound = fitted;
  // A stream of zeros only is that of a column stored as its models (or of rows that all
  // lie on them): the fitted values are all it tells.
  if (!codec_is_segment(entry->codec) || entry->aux_len == 0 ||
      residual_stream_all_zero(entry->aux, static_cast<size_t>(entry->aux_len), num_rows)) {
    return KELVA_OK;
  }
  // The encoder kept a row against its model only when residual * 1e-6 + model came back
  // within pla_max_decode_error of the value: 0.5e-6 + 1e-15 + 2^-50 (|value| + min(eps,
  // 1e6)). The model as evaluated here may differ from the encoder's by a few units in the
  // last place of the values; 2^-46 covers both roundings with room to spare.
  const block_provider* provider = eng->provider;
  double magnitude = kInf;
  col_block_stats stats;
  if (provider->get_col_stats != nullptr &&
      provider->get_col_stats(provider->ctx, block, col, &stats) == KELVA_OK &&
      std::isfinite(stats.min) && std::isfinite(stats.max)) {
    magnitude = std::fmax(std::fabs(stats.min), std::fabs(stats.max));
  } else {
    pla_segments segs;
    pla_segments_view(entry->payload, entry->payload_len,
                      (entry->codec & 0xFFu) == KELVA_CODEC_PLA_CHEB3, &segs);
    double lo = 0.0;
    double hi = 0.0;
    if (segment_fit_range(segs, &lo, &hi)) {
      magnitude = std::fmax(std::fabs(lo), std::fabs(hi)) + fitted;
    }
  }
  const double eps_part = fitted < 1e6 ? fitted : 1e6;
  const double rebuilt = 0.5e-6 + 1e-15 + 0x1p-46 * (magnitude + eps_part);
  if (!(rebuilt < fitted)) return KELVA_OK;
  KELVA_TRY(pla_row_reader_restore(&out->segments, entry->aux, entry->aux_len, num_rows));
  *bound = rebuilt;
  return KELVA_OK;
}

}  // namespace

extern "C" {

engine_row_cache* engine_row_cache_create(uint32_t num_blocks, uint32_t num_cols) {
  if (num_blocks == 0 || num_cols == 0) return nullptr;
  void* const raw = kelva::mem_alloc(sizeof(engine_row_cache));
  if (raw == nullptr) return nullptr;
  engine_row_cache* const cache = new (raw) engine_row_cache();
  cache->num_blocks = num_blocks;
  cache->num_cols = num_cols < KELVA_MAX_COLUMNS ? num_cols : KELVA_MAX_COLUMNS;
  return cache;
}

void engine_row_cache_destroy(engine_row_cache* cache) {
  if (cache == nullptr) return;
  for (std::atomic<row_cache_slot*>& col : cache->cols) {
    row_cache_slot* const slots = col.load();
    if (slots == nullptr) continue;
    for (uint32_t b = 0; b < cache->num_blocks; ++b) {
      kelva::mem_free(slots[b].table);
      kelva::mem_free(slots[b].seeks);
    }
    kelva::mem_free(slots);
  }
  kelva::mem_free(cache);
}

kelva_status_t engine_row_cursor_open_rows(const engine* eng, uint32_t block, uint32_t col,
                                           const fmt_column_entry* entry, uint32_t num_rows,
                                           engine_row_cursor* out, double* bound) {
  if (eng == nullptr || eng->provider == nullptr || entry == nullptr || out == nullptr ||
      bound == nullptr) {
    return KELVA_ERR_PARAM;
  }
  row_cache_slot* const slot = cache_slot(eng->rows, block, col);
  if (slot != nullptr && slot->state.load(std::memory_order_acquire) == 2 &&
      slot_matches(*slot, entry, num_rows)) {
    *out = slot->cursor;
    *bound = slot->bound;
    return KELVA_OK;
  }
  KELVA_TRY(open_rows_fresh(eng, block, col, entry, num_rows, out, bound));
  // Only the readers whose opening walks their bytes are kept: those of grid payloads and
  // those that rebuild segment rows from a residual stream.
  const bool costly =
      out->codec == KELVA_CODEC_GRID || (codec_is_segment(out->codec) && out->segments.restore);
  uint32_t empty = 0;
  if (slot != nullptr && costly &&
      slot->state.compare_exchange_strong(empty, 1, std::memory_order_acquire)) {
    slot->codec = entry->codec;
    slot->num_rows = num_rows;
    slot->payload = entry->payload;
    slot->payload_len = entry->payload_len;
    slot->aux = entry->aux;
    slot->aux_len = entry->aux_len;
    slot->bound = *bound;
    // A grid reader of entropy-coded frames keeps its code table with the slot, built here
    // once, so that no read of the entry builds it again, and the seek points inside its
    // frames, so that a read decodes from the nearest one before its first row.
    const bool grid = out->codec == KELVA_CODEC_GRID;
    const size_t table_size = grid ? grid_row_reader_table_size(&out->grid) : 0;
    if (table_size != 0) {
      slot->table = static_cast<uint32_t*>(kelva::mem_alloc(table_size));
      if (slot->table != nullptr) grid_row_reader_keep_table(&out->grid, slot->table);
    }
    const size_t seek_size = grid ? grid_row_reader_seek_size(&out->grid) : 0;
    if (seek_size != 0) {
      slot->seeks = static_cast<uint64_t*>(kelva::mem_alloc(seek_size));
      if (slot->seeks != nullptr) grid_row_reader_keep_seeks(&out->grid, slot->seeks);
    }
    slot->cursor = *out;
    slot->state.store(2, std::memory_order_release);
  }
  return KELVA_OK;
}

}  // extern "C"
