// The per-column summary index; see column_summary.h.
#include "core/query/column_summary.h"

#include <atomic>
#include <new>

#include "core/common.h"
#include "core/query/block_access.h"
#include "core/query/query_totals.h"
#include "core/query/row_summary.h"

struct column_summary {
  uint32_t num_blocks = 0;
  kelva::HeapArray<uint32_t> first_piece;  // num_blocks + 1
  kelva::HeapArray<uint32_t> rows;
  kelva::HeapArray<double> bound;
  kelva::HeapArray<uint8_t> ok;
  kelva::HeapArray<summary_piece> pieces;
};

namespace {

uint32_t pieces_of(uint32_t rows) { return (rows + SUMMARY_PIECE_ROWS - 1) / SUMMARY_PIECE_ROWS; }

bool known_codec(uint32_t codec) {
  return codec_is_segment(codec) || codec_has_stats_header(codec) || codec == KELVA_CODEC_RLE;
}

// The pieces of one block from its rows; false when the block cannot be read.
bool summarise_block(const engine* eng, uint32_t b, uint32_t col, double* scratch,
                     column_summary* s) {
  block_ctx ctx{};
  if (block_ctx_open(eng, b, &ctx) != KELVA_OK) return false;
  kelva::BlockGuard guard{&ctx};
  if (ctx.num_rows != s->rows[b]) return false;
  if (ctx.num_rows == 0) return true;
  fmt_column_entry entry;
  if (block_ctx_find_column(&ctx, col, &entry) != KELVA_OK || !known_codec(entry.codec & 0xFFu)) {
    return false;
  }
  engine_row_cursor cursor;
  double bound = 0.0;
  if (engine_row_cursor_open_rows(eng, b, col, &entry, ctx.num_rows, &cursor, &bound) != KELVA_OK ||
      engine_row_cursor_read(&cursor, 0, ctx.num_rows - 1, scratch) != KELVA_OK) {
    return false;
  }
  summary_piece* out = s->pieces.get() + s->first_piece[b];
  for (uint32_t first = 0; first < ctx.num_rows; first += SUMMARY_PIECE_ROWS) {
    const uint32_t n =
        ctx.num_rows - first < SUMMARY_PIECE_ROWS ? ctx.num_rows - first : SUMMARY_PIECE_ROWS;
    row_summary part;
    kelva::summarise(
        n, [&](uint32_t i) { return scratch[first + i]; }, &part);
    *out++ = summary_piece{part.sum, part.min, part.max};
  }
  s->bound[b] = bound;
  return true;
}

column_summary* build(const engine* eng, uint32_t col) {
  const block_provider* p = eng->provider;
  column_summary* s = new (std::nothrow) column_summary;
  if (s == nullptr) return nullptr;
  const uint32_t n = p->num_blocks;
  s->num_blocks = n;
  s->first_piece = kelva::make_heap_array<uint32_t>(static_cast<size_t>(n) + 1);
  s->rows = kelva::make_heap_array<uint32_t>(n);
  s->bound = kelva::make_heap_array<double>(n);
  s->ok = kelva::make_heap_array<uint8_t>(n);
  kelva::HeapArray<double> scratch = kelva::make_heap_array<double>(kelva::kBlockRows);
  if (!s->first_piece || !s->rows || !s->bound || !s->ok || !scratch) {
    delete s;
    return nullptr;
  }
  uint64_t total = 0;
  for (uint32_t b = 0; b < n; ++b) {
    block_index_entry entry;
    uint32_t rows = 0;
    if (p->get_block_index(p->ctx, b, &entry) == KELVA_OK && entry.num_rows <= kelva::kBlockRows) {
      rows = entry.num_rows;
    }
    s->first_piece[b] = static_cast<uint32_t>(total);
    s->rows[b] = rows;
    total += pieces_of(rows);
  }
  s->first_piece[n] = static_cast<uint32_t>(total);
  s->pieces = kelva::make_heap_array<summary_piece>(total > 0 ? total : 1);
  if (!s->pieces) {
    delete s;
    return nullptr;
  }
  for (uint32_t b = 0; b < n; ++b) {
    s->ok[b] = summarise_block(eng, b, col, scratch.get(), s) ? 1 : 0;
  }
  return s;
}

}  // namespace

extern "C" {

kelva_status_t column_summary_get(const engine* eng, uint32_t col, const column_summary** out) {
  if (eng == nullptr || eng->provider == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  *out = nullptr;
  if (eng->cache == nullptr || col >= KELVA_MAX_COLUMNS) return KELVA_OK;
  std::atomic<column_summary*>* slot = query_cache_summary_slot(eng->cache, col);
  column_summary* ready = slot->load(std::memory_order_acquire);
  if (ready == nullptr) {
    column_summary* built = build(eng, col);
    if (built == nullptr) return KELVA_OK;
    column_summary* expected = nullptr;
    if (slot->compare_exchange_strong(expected, built, std::memory_order_acq_rel)) {
      ready = built;
    } else {
      delete built;
      ready = expected;
    }
  }
  // A cache serves one data set; another one's blocks are read without it.
  if (ready->num_blocks == eng->provider->num_blocks) *out = ready;
  return KELVA_OK;
}

void column_summary_destroy(column_summary* summary) { delete summary; }

bool column_summary_block(const column_summary* summary, uint32_t block, double* bound,
                          const summary_piece** pieces, uint32_t* num_rows) {
  if (summary == nullptr || block >= summary->num_blocks || summary->ok[block] == 0) return false;
  *bound = summary->bound[block];
  *pieces = summary->pieces.get() + summary->first_piece[block];
  *num_rows = summary->rows[block];
  return true;
}

kelva_status_t column_summary_rows(const column_summary* summary, uint32_t block,
                                   engine_row_cursor* cursor, uint32_t first, uint32_t last,
                                   double* scratch, row_summary* out, uint32_t* min_row,
                                   uint32_t* max_row) {
  double bound = 0.0;
  const summary_piece* pieces = nullptr;
  uint32_t rows = 0;
  if (!column_summary_block(summary, block, &bound, &pieces, &rows) || first > last ||
      last >= rows || cursor == nullptr || out == nullptr) {
    return KELVA_ERR_PARAM;
  }
  const bool want_rows = min_row != nullptr && max_row != nullptr;
  double s0 = 0.0;
  double s1 = 0.0;
  double lo = 0.0;
  double hi = 0.0;
  bool seen = false;
  // Where the extremes were found: a row read, or a whole piece (row = its first, to be
  // looked for in it at the end).
  uint32_t lo_at = first;
  uint32_t hi_at = first;
  bool lo_in_piece = false;
  bool hi_in_piece = false;
  auto take = [&](double pmin, double pmax, uint32_t at, bool piece) {
    if (!seen || pmin < lo || (lo != lo && pmin == pmin)) {
      lo = pmin;
      lo_at = at;
      lo_in_piece = piece;
    }
    if (!seen || pmax > hi || (hi != hi && pmax == pmax)) {
      hi = pmax;
      hi_at = at;
      hi_in_piece = piece;
    }
    seen = true;
  };
  // Rows a ... b read and reduced.
  auto read = [&](uint32_t a, uint32_t b) -> kelva_status_t {
    KELVA_TRY(engine_row_cursor_read(cursor, a, b, scratch));
    const uint32_t n = b - a + 1;
    double part = 0.0;
    for (uint32_t i = 0; i < n; ++i) {
      part += scratch[i];
      take(scratch[i], scratch[i], a + i, false);
    }
    s1 += part;
    return KELVA_OK;
  };
  uint32_t row = first;
  while (row <= last) {
    const uint32_t piece = row / SUMMARY_PIECE_ROWS;
    const uint32_t piece_first = piece * SUMMARY_PIECE_ROWS;
    const uint32_t piece_end =
        piece_first + SUMMARY_PIECE_ROWS < rows ? piece_first + SUMMARY_PIECE_ROWS - 1 : rows - 1;
    const uint32_t end = piece_end < last ? piece_end : last;
    if (row == piece_first && end == piece_end) {
      const summary_piece& p = pieces[piece];
      s0 += p.sum;
      take(p.min, p.max, piece_first, true);
    } else {
      KELVA_TRY(read(row, end));
    }
    row = end + 1;
  }
  out->count = uint64_t{last} - first + 1;
  out->sum = s0 + s1;
  out->min = lo;
  out->max = hi;
  if (!want_rows) return KELVA_OK;
  // An extreme from a whole piece: its first row holding that value.
  auto find = [&](uint32_t at, double value, uint32_t* found) -> kelva_status_t {
    const uint32_t end = at + SUMMARY_PIECE_ROWS < rows ? at + SUMMARY_PIECE_ROWS - 1 : rows - 1;
    KELVA_TRY(engine_row_cursor_read(cursor, at, end, scratch));
    *found = at;
    for (uint32_t i = 0; i <= end - at; ++i) {
      const double v = scratch[i];
      if (v == value || (v != v && value != value)) {
        *found = at + i;
        break;
      }
    }
    return KELVA_OK;
  };
  *min_row = lo_at;
  *max_row = hi_at;
  if (lo_in_piece) KELVA_TRY(find(lo_at, lo, min_row));
  if (hi_in_piece) KELVA_TRY(find(hi_at, hi, max_row));
  return KELVA_OK;
}

}  // extern "C"
