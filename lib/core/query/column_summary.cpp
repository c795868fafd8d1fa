// The per-column summary index; see column_summary.h.
#include "core/query/column_summary.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <thread>

#include "core/codecs/codec.h"
#include "core/common.h"
#include "core/query/block_access.h"
#include "core/query/query_totals.h"
#include "core/query/row_summary.h"

// Offsets in a piece of the first rows holding its smallest and largest value, and the
// values of its first and last rows (bucket edges and blocks start and end at pieces).
struct piece_rows {
  double first;
  double last;
  uint8_t min;
  uint8_t max;
};

// What is known of a block: its pieces are written by the one query that moves it from
// kUnread to kBuilding, and read by any query once it is kReady or kReadyNaN (acquire).
enum header_state : uint8_t {
  kHeaderUnknown = 0,
  kHeaderWriting = 1,
  kHeaderNo = 2,
  kHeaderYes = 3,
};

enum block_state : uint8_t {
  kUnread = 0,
  kBuilding = 1,
  kReady = 2,     // summarised
  kReadyNaN = 3,  // summarised, with a piece of NaN only
  kUnusable = 4,  // not summarised: a codec kept out, or rows that could not be read
};

struct column_summary {
  uint32_t col = 0;
  uint32_t num_blocks = 0;
  kelva::HeapArray<uint32_t> first_piece;  // num_blocks + 1
  kelva::HeapArray<uint32_t> rows;
  kelva::HeapArray<double> bound;
  kelva::HeapArray<std::atomic<uint8_t>> state;  // block_state, per block
  kelva::HeapArray<summary_piece> pieces;
  kelva::HeapArray<piece_rows> at;               // per piece: where its extremes first stand
  kelva::HeapArray<summary_moments> moments;     // per piece
  kelva::HeapArray<moments_part> block_moments;  // per block, its pieces merged
  kelva::HeapArray<double> block_rounding;       // per block, on its squared deviations
  // Per block, whether its header answers the variance of the whole block: header_state,
  // moved from kHeaderUnknown once by one query, and the header itself.
  kelva::HeapArray<std::atomic<uint8_t>> header_state;
  kelva::HeapArray<raw_stats_hdr> header;
};

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool value_is_nan(double v) { return v != v; }

bool same_value(double a, double b) { return a == b || (a != a && b != b); }

// The first of n values equal to v (NaN matching NaN).
uint8_t first_holding(const double* values, uint32_t n, double v) {
  for (uint32_t i = 0; i < n; ++i) {
    if (same_value(values[i], v)) return static_cast<uint8_t>(i);
  }
  return 0;
}

uint32_t pieces_of(uint32_t rows) { return (rows + SUMMARY_PIECE_ROWS - 1) / SUMMARY_PIECE_ROWS; }

// Run-length blocks stay out: their runs already answer any range in a few steps.
bool indexed_codec(uint32_t codec) {
  return codec_is_segment(codec) || codec_has_stats_header(codec);
}

// The pieces of block b from the rows of its column entry (num_rows of them); false when
// they cannot be read.
[[gnu::noinline]] bool summarise_block(const engine* eng, uint32_t b, const fmt_column_entry* entry,
                                       uint32_t num_rows, column_summary* s) {
  if (num_rows != s->rows[b] || !indexed_codec(entry->codec & 0xFFu)) return false;
  if (num_rows == 0) return true;
  double scratch[kelva::kBlockRows];
  engine_row_cursor cursor;
  double bound = 0.0;
  if (engine_row_cursor_open_rows(eng, b, s->col, entry, num_rows, &cursor, &bound) != KELVA_OK ||
      engine_row_cursor_read(&cursor, 0, num_rows - 1, scratch) != KELVA_OK) {
    return false;
  }
  summary_piece* out = s->pieces.get() + s->first_piece[b];
  piece_rows* at = s->at.get() + s->first_piece[b];
  for (uint32_t first = 0; first < num_rows; first += SUMMARY_PIECE_ROWS) {
    const uint32_t n =
        num_rows - first < SUMMARY_PIECE_ROWS ? num_rows - first : SUMMARY_PIECE_ROWS;
    row_summary part;
    summarise_values(scratch + first, n, &part);
    *out++ = summary_piece{part.sum, part.min, part.max};
    *at++ = piece_rows{scratch[first], scratch[first + n - 1],
                       first_holding(scratch + first, n, part.min),
                       first_holding(scratch + first, n, part.max)};
  }
  s->bound[b] = bound;
  // The block's moments from its pieces': their merging rounds far less than one pass over
  // its rows.
  const summary_piece* piece = s->pieces.get() + s->first_piece[b];
  summary_moments* moments = s->moments.get() + s->first_piece[b];
  moments_part whole{0, 0.0, 0.0, 0.0, 0.0};
  double rounding = 0.0;
  for (uint32_t first = 0; first < num_rows; first += SUMMARY_PIECE_ROWS, ++piece, ++moments) {
    const uint32_t n =
        num_rows - first < SUMMARY_PIECE_ROWS ? num_rows - first : SUMMARY_PIECE_ROWS;
    *moments = summary_moments_of(scratch + first, n);
    const double magnitude = std::fmax(std::fabs(piece->min), std::fabs(piece->max));
    moments_merge(&whole, moments_part_of(*moments, n, magnitude, &rounding), &rounding);
  }
  s->block_moments[b] = whole;
  s->block_rounding[b] = rounding;
  column_summary_note_header(s, b, entry, num_rows);
  return true;
}

// Whether some piece of block b holds only NaN (its extremes are NaN).
bool nan_piece(const column_summary* s, uint32_t b) {
  for (uint32_t k = s->first_piece[b]; k < s->first_piece[b + 1]; ++k) {
    if (s->pieces[k].min != s->pieces[k].min) return true;
  }
  return false;
}

// An index with no block read yet: the blocks are summarised as queries first need them.
column_summary* build(const engine* eng, uint32_t col) {
  const block_provider* p = eng->provider;
  column_summary* s = new (std::nothrow) column_summary;
  if (s == nullptr) return nullptr;
  const uint32_t n = p->num_blocks;
  s->col = col;
  s->num_blocks = n;
  s->first_piece = kelva::make_heap_array<uint32_t>(static_cast<size_t>(n) + 1);
  s->rows = kelva::make_heap_array<uint32_t>(n);
  s->bound = kelva::make_heap_array<double>(n);
  s->state = kelva::make_heap_array<std::atomic<uint8_t>>(n > 0 ? n : 1);
  s->block_moments = kelva::make_heap_array<moments_part>(n > 0 ? n : 1);
  s->block_rounding = kelva::make_heap_array<double>(n > 0 ? n : 1);
  s->header_state = kelva::make_heap_array<std::atomic<uint8_t>>(n > 0 ? n : 1);
  s->header = kelva::make_heap_array<raw_stats_hdr>(n > 0 ? n : 1);
  if (!s->first_piece || !s->rows || !s->bound || !s->state || !s->block_moments ||
      !s->block_rounding || !s->header_state || !s->header) {
    delete s;
    return nullptr;
  }
  for (uint32_t b = 0; b < n; ++b) {
    new (&s->state[b]) std::atomic<uint8_t>(kUnread);
    new (&s->header_state[b]) std::atomic<uint8_t>(kHeaderUnknown);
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
  s->at = kelva::make_heap_array<piece_rows>(total > 0 ? total : 1);
  s->moments = kelva::make_heap_array<summary_moments>(total > 0 ? total : 1);
  if (!s->pieces || !s->at || !s->moments) {
    delete s;
    return nullptr;
  }
  return s;
}

// The block's state once it is known, summarising it when no query has. A query that finds
// another one summarising the block waits for it (a few microseconds), so that every query
// answers the same whichever thread came first.
uint8_t block_ready(const engine* eng, column_summary* s, uint32_t b, const fmt_column_entry* entry,
                    uint32_t num_rows) {
  uint8_t state = s->state[b].load(std::memory_order_acquire);
  if (state == kUnread) {
    uint8_t expected = kUnread;
    if (s->state[b].compare_exchange_strong(expected, kBuilding, std::memory_order_acq_rel)) {
      state = summarise_block(eng, b, entry, num_rows, s) ? (nan_piece(s, b) ? kReadyNaN : kReady)
                                                          : kUnusable;
      s->state[b].store(state, std::memory_order_release);
      return state;
    }
    state = expected;
  }
  while (state == kBuilding) {
    std::this_thread::yield();
    state = s->state[b].load(std::memory_order_acquire);
  }
  return state;
}

bool is_ready(uint8_t state) { return state == kReady || state == kReadyNaN; }

using cache_slot = summary_piece_cache::slot;

// The first `need` rows of piece k of block b in cache: the slot holding the
// piece, read further when it holds fewer, or the next slot.
kelva_status_t load_rows(const column_summary* summary, uint32_t block, engine_row_cursor* cursor,
                         uint32_t k, uint32_t need, summary_piece_cache* cache, cache_slot** out) {
  const uint32_t first = k * SUMMARY_PIECE_ROWS;
  for (cache_slot& held : cache->slots) {
    if (held.block == block && held.piece == k && held.summary == summary) {
      if (held.rows < need) {
        held.block = UINT32_MAX;
        KELVA_TRY(engine_row_cursor_read(cursor, first + held.rows, first + need - 1,
                                         held.values + held.rows));
        held.block = block;
        held.rows = need;
      }
      *out = &held;
      return KELVA_OK;
    }
  }
  cache_slot& slot = cache->slots[cache->next];
  cache->next ^= 1;
  slot.block = UINT32_MAX;
  KELVA_TRY(engine_row_cursor_read(cursor, first, first + need - 1, slot.values));
  slot.summary = summary;
  slot.block = block;
  slot.piece = k;
  slot.rows = need;
  slot.summed_first = UINT32_MAX;
  slot.summed_last = 0;
  *out = &slot;
  return KELVA_OK;
}

// Rows a ... b of a piece (offsets, b below the rows held), summarised once for every range
// that asks for the same rows (the two sides of one edge).
const row_summary& summed_rows(cache_slot* slot, uint32_t a, uint32_t b) {
  if (slot->summed_first != a || slot->summed_last != b) {
    summarise_values(slot->values + a, b - a + 1, &slot->summed);
    slot->summed_first = a;
    slot->summed_last = b;
  }
  return slot->summed;
}

uint32_t piece_size(uint32_t rows, uint32_t k) {
  const uint32_t first = k * SUMMARY_PIECE_ROWS;
  return rows - first < SUMMARY_PIECE_ROWS ? rows - first : SUMMARY_PIECE_ROWS;
}

// yes ? a : b in bit operations, which compilers keep free of branches (a new extreme comes
// at no pattern a branch could learn).
inline uint32_t pick(bool yes, uint32_t a, uint32_t b) {
  return b ^ ((a ^ b) & (0u - static_cast<uint32_t>(yes)));
}

// Sum and extremes of whole pieces [lo, end) (lo < end), and with kPieces the first pieces
// holding the extremes.
template <bool kPieces>
summary_full_pieces add_pieces(const summary_piece* pieces, bool no_nan_piece, uint32_t lo,
                               uint32_t end) {
  double plo = pieces[lo].min;
  double phi = pieces[lo].max;
  uint32_t at_lo = lo;
  uint32_t at_hi = lo;
  double s0 = 0.0;
  double s1 = 0.0;
  uint32_t k = lo;
  if (no_nan_piece) {
    // Plain comparisons, which become min, max and conditional moves.
    for (; k + 2 <= end; k += 2) {
      s0 += pieces[k].sum;
      s1 += pieces[k + 1].sum;
      const double a = pieces[k].min;
      const double b = pieces[k + 1].min;
      const double c = pieces[k].max;
      const double d = pieces[k + 1].max;
      if constexpr (kPieces) {
        at_lo = pick(a < plo, k, at_lo);
        at_hi = pick(c > phi, k, at_hi);
      }
      plo = a < plo ? a : plo;
      phi = c > phi ? c : phi;
      if constexpr (kPieces) {
        at_lo = pick(b < plo, k + 1, at_lo);
        at_hi = pick(d > phi, k + 1, at_hi);
      }
      plo = b < plo ? b : plo;
      phi = d > phi ? d : phi;
    }
  }
  if (no_nan_piece) {
    // The piece left after the pairs, as they are taken.
    for (; k < end; ++k) {
      s0 += pieces[k].sum;
      const double a = pieces[k].min;
      const double c = pieces[k].max;
      if constexpr (kPieces) {
        at_lo = pick(a < plo, k, at_lo);
        at_hi = pick(c > phi, k, at_hi);
      }
      plo = a < plo ? a : plo;
      phi = c > phi ? c : phi;
    }
  }
  for (; k < end; ++k) {
    s0 += pieces[k].sum;
    const double a = pieces[k].min;
    const double c = pieces[k].max;
    // As kelva::lower and kelva::higher take them.
    if (a < plo || plo != plo) plo = a, at_lo = k;
    if (c > phi || phi != phi) phi = c, at_hi = k;
  }
  return summary_full_pieces{s0 + s1, plo, phi, at_lo, at_hi, kPieces};
}

// add_pieces over block b, once for the range that looks ahead at the pieces and the range
// itself; the first pieces holding the extremes when with_pieces.
void full_pieces(const column_summary* summary, uint32_t block, bool no_nan_piece, uint32_t lo,
                 uint32_t end, bool with_pieces, summary_piece_cache* cache,
                 summary_full_pieces* out) {
  if (cache->full_block == block && cache->full_summary == summary && cache->full_first == lo &&
      cache->full_end == end && (cache->full.pieces || !with_pieces)) {
    *out = cache->full;
    return;
  }
  const summary_piece* pieces = summary->pieces.get() + summary->first_piece[block];
  *out = with_pieces ? add_pieces<true>(pieces, no_nan_piece, lo, end)
                     : add_pieces<false>(pieces, no_nan_piece, lo, end);
  cache->full_summary = summary;
  cache->full_block = block;
  cache->full_first = lo;
  cache->full_end = end;
  cache->full = *out;
}

// Whether a piece extreme outside the head cannot reach the extreme of the rest of the range
// (seen: whether it has rows): then the head's own is left out. An equal one cannot either
// where only the value is asked for (equal values, zeros apart, have the same bits), but
// would hold the first row.
bool beaten(double piece_extreme, bool seen, double rest, bool is_min, bool want_rows) {
  const bool beyond = is_min ? piece_extreme > rest : piece_extreme < rest;
  const bool equal = !want_rows & (piece_extreme == rest) & (piece_extreme != 0.0);
  return seen & (rest == rest) & (beyond | equal);
}

// Whether the extremes of the rows from offset c of piece k (the piece's sum finite) are
// known from the index, or cannot reach those of the rest of the range, so that the piece
// less the rows before c gives the head: *min_known and *max_known say which are known.
bool head_settles(const column_summary* summary, uint32_t block, uint32_t k, uint32_t c,
                  bool rest_seen, double rest_lo, double rest_hi, bool want_rows, bool* min_known,
                  bool* max_known) {
  const summary_piece& p = summary->pieces[summary->first_piece[block] + k];
  const piece_rows& at = summary->at[summary->first_piece[block] + k];
  // Bit operations on the conditions: where the extremes lie follows no pattern that
  // branches could learn.
  *min_known = (at.min >= c) & (p.min != 0.0);
  *max_known = (at.max >= c) & (p.max != 0.0);
  const bool min_beaten = beaten(p.min, rest_seen, rest_lo, true, want_rows);
  const bool max_beaten = beaten(p.max, rest_seen, rest_hi, false, want_rows);
  return (*min_known | min_beaten) & (*max_known | max_beaten);
}

}  // namespace

extern "C" {

kelva_status_t column_summary_get(const engine* eng, uint32_t col, column_summary** out) {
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

bool column_summary_block(const engine* eng, column_summary* summary, uint32_t block,
                          const fmt_column_entry* entry, uint32_t num_rows, double* bound,
                          const summary_piece** pieces) {
  if (summary == nullptr || block >= summary->num_blocks || num_rows != summary->rows[block] ||
      !is_ready(block_ready(eng, summary, block, entry, num_rows))) {
    return false;
  }
  *bound = summary->bound[block];
  *pieces = summary->pieces.get() + summary->first_piece[block];
  return true;
}

bool summary_header_for_block(const fmt_column_entry* entry, uint32_t num_rows,
                              raw_stats_hdr* out) {
  const uint32_t codec = entry->codec & 0xFFu;
  if (!codec_has_stats_header(codec) ||
      raw_stats_parse_hdr(entry->payload, entry->payload_len, out) != KELVA_OK ||
      out->count != num_rows) {
    return false;
  }
  double mean = 0.0;
  double m2 = 0.0;
  double rounding = 0.0;
  return moments_from_header(out, &mean, &m2, &rounding);
}

int column_summary_header(const column_summary* summary, uint32_t block, raw_stats_hdr* hdr) {
  if (summary == nullptr || block >= summary->num_blocks) return -1;
  const uint8_t state = summary->header_state[block].load(std::memory_order_acquire);
  if (state == kHeaderNo) return 0;
  if (state != kHeaderYes) return -1;
  *hdr = summary->header[block];
  return 1;
}

void column_summary_note_header(column_summary* summary, uint32_t block,
                                const fmt_column_entry* entry, uint32_t num_rows) {
  if (summary == nullptr || block >= summary->num_blocks) return;
  uint8_t expected = kHeaderUnknown;
  if (!summary->header_state[block].compare_exchange_strong(expected, kHeaderWriting,
                                                            std::memory_order_acq_rel)) {
    return;  // known, or being noted by another query
  }
  const bool answers = summary_header_for_block(entry, num_rows, &summary->header[block]);
  summary->header_state[block].store(answers ? kHeaderYes : kHeaderNo, std::memory_order_release);
}

bool column_summary_refused(const column_summary* summary, uint32_t block) {
  return summary != nullptr && block < summary->num_blocks &&
         summary->state[block].load(std::memory_order_acquire) == kUnusable;
}

bool column_summary_moments(const column_summary* summary, uint32_t block, uint32_t num_rows,
                            double* bound, summary_block_moments* out) {
  if (summary == nullptr || block >= summary->num_blocks || num_rows != summary->rows[block] ||
      !is_ready(summary->state[block].load(std::memory_order_acquire))) {
    return false;
  }
  *bound = summary->bound[block];
  out->whole = summary->block_moments[block];
  out->whole_rounding = summary->block_rounding[block];
  out->pieces = summary->moments.get() + summary->first_piece[block];
  return true;
}

kelva_status_t column_summary_piece_values(const column_summary* summary, uint32_t block,
                                           engine_row_cursor* cursor, summary_piece_cache* cache,
                                           uint32_t piece, const double** values) {
  if (summary == nullptr || block >= summary->num_blocks ||
      !is_ready(summary->state[block].load(std::memory_order_acquire)) || cursor == nullptr ||
      cache == nullptr || values == nullptr ||
      piece >= summary->first_piece[block + 1] - summary->first_piece[block]) {
    return KELVA_ERR_PARAM;
  }
  cache_slot* slot = nullptr;
  KELVA_TRY(load_rows(summary, block, cursor, piece, piece_size(summary->rows[block], piece), cache,
                      &slot));
  *values = slot->values;
  return KELVA_OK;
}

kelva_status_t column_summary_value(const column_summary* summary, uint32_t block,
                                    engine_row_cursor* cursor, summary_piece_cache* cache,
                                    uint32_t row, double* out) {
  if (summary == nullptr || block >= summary->num_blocks ||
      !is_ready(summary->state[block].load(std::memory_order_acquire)) ||
      row >= summary->rows[block] || cursor == nullptr || cache == nullptr || out == nullptr) {
    return KELVA_ERR_PARAM;
  }
  const uint32_t rows = summary->rows[block];
  const uint32_t k = row / SUMMARY_PIECE_ROWS;
  const piece_rows& at = summary->at[summary->first_piece[block] + k];
  if (row == k * SUMMARY_PIECE_ROWS) {
    *out = at.first;
    return KELVA_OK;
  }
  if (row + 1 == rows || row % SUMMARY_PIECE_ROWS == SUMMARY_PIECE_ROWS - 1) {
    *out = at.last;
    return KELVA_OK;
  }
  cache_slot* slot = nullptr;
  KELVA_TRY(load_rows(summary, block, cursor, k, row % SUMMARY_PIECE_ROWS + 1, cache, &slot));
  *out = slot->values[row % SUMMARY_PIECE_ROWS];
  return KELVA_OK;
}

kelva_status_t column_summary_rows(const column_summary* summary, uint32_t block,
                                   engine_row_cursor* cursor, uint32_t first, uint32_t last,
                                   summary_piece_cache* cache, bool extremes_only, row_summary* out,
                                   uint32_t* min_row, uint32_t* max_row, double* rounding,
                                   uint32_t next_last) {
  if (summary == nullptr || block >= summary->num_blocks || cursor == nullptr || out == nullptr ||
      cache == nullptr) {
    return KELVA_ERR_PARAM;
  }
  const uint8_t state = summary->state[block].load(std::memory_order_acquire);
  const uint32_t rows = summary->rows[block];
  if (!is_ready(state) || first > last || last >= rows) return KELVA_ERR_PARAM;
  if (rounding != nullptr) *rounding = 0.0;
  const summary_piece* pieces = summary->pieces.get() + summary->first_piece[block];
  const piece_rows* at = summary->at.get() + summary->first_piece[block];
  constexpr uint32_t kPiece = SUMMARY_PIECE_ROWS;
  const uint32_t num_pieces = pieces_of(rows);
  const bool want_rows = min_row != nullptr && max_row != nullptr && !extremes_only;
  auto piece_last = [&](uint32_t k) {
    return k + 1 < num_pieces ? (k + 1) * kPiece - 1 : rows - 1;
  };
  // The rows of piece k up to offset `to`, read once for every range that cuts it; with the
  // rows asked for, one more, the first of the next range (a bucket's first row).
  auto load = [&](uint32_t k, uint32_t to, cache_slot** slot) {
    uint32_t need = to + 1;
    if (want_rows && need < piece_size(rows, k)) ++need;
    return load_rows(summary, block, cursor, k, need, cache, slot);
  };
  // Rows a ... b of one piece, from its values.
  auto part = [&](uint32_t a, uint32_t b, row_summary* sm) -> kelva_status_t {
    const uint32_t k = a / kPiece;
    cache_slot* slot = nullptr;
    KELVA_TRY(load(k, b - k * kPiece, &slot));
    *sm = summed_rows(slot, a - k * kPiece, b - k * kPiece);
    return KELVA_OK;
  };
  const uint32_t first_piece = first / kPiece;
  const uint32_t last_piece = last / kPiece;
  // The piece of first and that of last when the range cuts them; the pieces between
  // (and those two when wholly inside) from the index.
  const bool has_head = first != first_piece * kPiece ||
                        (first_piece == last_piece && last != piece_last(last_piece));
  const uint32_t head_last = first_piece == last_piece ? last : piece_last(first_piece);
  const bool has_tail = last_piece != first_piece && last != piece_last(last_piece);
  const uint32_t tail_first = last_piece * kPiece;
  const uint32_t full_lo = has_head ? first_piece + 1 : first_piece;
  uint32_t full_end = has_tail ? last_piece : last_piece + 1;
  if (full_end < full_lo) full_end = full_lo;
  // The whole pieces first: when only the extremes are asked for, a cut piece whose own
  // extremes (those of all its rows) lie inside theirs cannot change them and is not read.
  bool any_full = false;
  summary_full_pieces full{};
  double full_sum = 0.0;
  double full_lo_value = 0.0;
  double full_hi_value = 0.0;
  if (full_lo < full_end) {
    full_pieces(summary, block, state == kReady, full_lo, full_end, want_rows, cache, &full);
    full_sum = full.sum;
    full_lo_value = full.min;
    full_hi_value = full.max;
    any_full = true;
  }
  auto inside_full = [&](uint32_t k) {
    return extremes_only && any_full && full_lo_value == full_lo_value &&
           full_hi_value == full_hi_value && !(pieces[k].min < full_lo_value) &&
           !(pieces[k].max > full_hi_value);
  };
  const bool read_tail = has_tail && !inside_full(last_piece);
  row_summary head{0, 0.0, 0.0, 0.0};
  row_summary tail{0, 0.0, 0.0, 0.0};
  if (read_tail) {
    // The rows of the tail's piece as far as the next range will need them: those it takes
    // when it ends in the piece, none more when the piece less them will give its head, the
    // whole piece otherwise.
    uint32_t reach = last;
    if (rounding != nullptr && next_last != UINT32_MAX && next_last > last && next_last < rows) {
      const uint32_t piece_end = piece_last(last_piece);
      if (next_last <= piece_end) {
        reach = next_last;
      } else if (!std::isfinite(pieces[last_piece].sum)) {
        reach = piece_end;
      } else {
        const uint32_t next_piece = next_last / kPiece;
        const uint32_t next_end = next_last == piece_last(next_piece) ? next_piece + 1 : next_piece;
        const bool seen = last_piece + 1 < next_end;
        summary_full_pieces next{0.0, 0.0, 0.0, 0, 0, false};
        if (seen) {
          full_pieces(summary, block, state == kReady, last_piece + 1, next_end, want_rows, cache,
                      &next);
        }
        bool min_known = false;
        bool max_known = false;
        if (!head_settles(summary, block, last_piece, last + 1 - tail_first, seen, next.min,
                          next.max, want_rows, &min_known, &max_known)) {
          reach = piece_end;
        }
      }
    }
    cache_slot* slot = nullptr;
    KELVA_TRY(load(last_piece, reach - tail_first, &slot));
    tail = summed_rows(slot, 0, last - tail_first);
  }

  // A head running to its piece's end may be the piece less the rows before it. Its extremes
  // are then the piece's where they stand in the head (first rows holding them, at or after
  // its first); otherwise they matter only if the piece's could reach those of the rest of the
  // range, and the head is then read whole.
  const uint32_t head_base = first_piece * kPiece;
  const summary_piece& hp = pieces[first_piece];
  bool head_by_difference = rounding != nullptr && has_head && !extremes_only &&
                            first != head_base && head_last == piece_last(first_piece) &&
                            std::isfinite(hp.sum);
  // With the head taken by difference: whether its extremes are known, and where.
  bool head_min_known = false;
  bool head_max_known = false;
  bool read_head = has_head && !inside_full(first_piece);
  if (head_by_difference) {
    const uint32_t c = first - head_base;
    const uint32_t n = piece_size(rows, first_piece);
    // The rest of the range, in row order (the head comes first).
    const bool rest_seen = any_full || read_tail;
    double rest_lo = any_full ? full_lo_value : tail.min;
    double rest_hi = any_full ? full_hi_value : tail.max;
    if (any_full && read_tail) {
      rest_lo = kelva::lower(rest_lo, tail.min);
      rest_hi = kelva::higher(rest_hi, tail.max);
    }
    cache_slot* slot = nullptr;
    if (head_settles(summary, block, first_piece, c, rest_seen, rest_lo, rest_hi, want_rows,
                     &head_min_known, &head_max_known)) {
      KELVA_TRY(load(first_piece, c - 1, &slot));
    }
    if (slot != nullptr && slot->rows < n) {
      const row_summary& before = summed_rows(slot, 0, c - 1);
      head.count = n - c;
      head.sum = hp.sum - before.sum;
      // An extreme that cannot win stands in as the rest's, which leaves the merge as it is.
      // Picked by index: whether the piece's extremes are known follows no pattern.
      const double mins[2] = {rest_lo, hp.min};
      const double maxes[2] = {rest_hi, hp.max};
      head.min = mins[head_min_known];
      head.max = maxes[head_max_known];
      const double magnitude = std::fmax(std::fabs(hp.min), std::fabs(hp.max));
      // The piece's sum and that of the rows before the head each round by m - 1 unit
      // roundoffs of their m values' magnitudes, the difference by one of its own.
      const double units = static_cast<double>(n - 1) * n + static_cast<double>(c - 1) * c +
                           static_cast<double>(n - c);
      *rounding = units * 0x1p-53 * magnitude * (1.0 + 1e-9);
      read_head = false;
    } else {
      // Unsettled, or the whole piece is held anyway: its rows give the head exactly.
      head_by_difference = false;
    }
  }
  if (read_head) KELVA_TRY(part(first, head_last, &head));
  // Merged in row order, so that the first of equal extremes is the one kept.
  bool seen = false;
  double lo = 0.0;
  double hi = 0.0;
  double sum = 0.0;
  auto merge = [&](double s, double pmin, double pmax) {
    sum += s;
    if (!seen) {
      lo = pmin;
      hi = pmax;
      seen = true;
      return;
    }
    lo = kelva::lower(lo, pmin);
    hi = kelva::higher(hi, pmax);
  };
  const bool head_taken = read_head || head_by_difference;
  if (head_taken) merge(head.sum, head.min, head.max);
  if (any_full) merge(full_sum, full_lo_value, full_hi_value);
  if (read_tail) merge(tail.sum, tail.min, tail.max);
  out->count = uint64_t{last} - first + 1;
  // Rows not read leave the sum unknown; only the extremes were asked for.
  out->sum = head_taken == has_head && read_tail == has_tail ? sum : kNaN;
  out->min = lo;
  out->max = hi;
  if (min_row == nullptr || max_row == nullptr) return KELVA_OK;

  // The first row of the range holding an extreme: in the head, the first whole piece
  // holding it, or the tail, in that order.
  auto scan = [&](uint32_t a, uint32_t b, double value, uint32_t* found) -> kelva_status_t {
    const uint32_t k = a / kPiece;
    cache_slot* slot = nullptr;
    KELVA_TRY(load(k, b - k * kPiece, &slot));
    for (uint32_t r = a; r <= b; ++r) {
      if (same_value(slot->values[r - k * kPiece], value)) {
        *found = r;
        return KELVA_OK;
      }
    }
    return KELVA_ERR_FORMAT;  // the rows no longer give what the index holds
  };
  // value is not NaN: an extreme equals it as a plain comparison does.
  auto find = [&](double value, bool want_min, uint32_t* found) -> kelva_status_t {
    if (head_by_difference) {
      // Only a known extreme of the head can be the range's; one standing in is not.
      if ((want_min ? head_min_known : head_max_known) &&
          same_value(want_min ? head.min : head.max, value)) {
        *found = head_base + (want_min ? at[first_piece].min : at[first_piece].max);
        return KELVA_OK;
      }
    } else if (has_head && same_value(want_min ? head.min : head.max, value)) {
      return scan(first, head_last, value, found);
    }
    // The whole pieces' extreme was found with the first piece holding it.
    if (any_full && (want_min ? full.min : full.max) == value) {
      const uint32_t k = want_min ? full.min_piece : full.max_piece;
      *found = k * kPiece + (want_min ? at[k].min : at[k].max);
      return KELVA_OK;
    }
    if (!has_tail) return KELVA_ERR_FORMAT;
    return scan(tail_first, last, value, found);
  };
  if (value_is_nan(lo)) {
    *min_row = first;
  } else {
    KELVA_TRY(find(lo, true, min_row));
  }
  if (value_is_nan(hi)) {
    *max_row = first;
  } else {
    KELVA_TRY(find(hi, false, max_row));
  }
  return KELVA_OK;
}

}  // extern "C"
