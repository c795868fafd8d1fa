// The per-column summary index: for every piece of 64 rows of every block, the sum and the
// extremes of the values the row-level reads serve (engine_row_cursor_open_rows: restored
// values on segment columns that keep residuals, decoded values otherwise), with each
// block's bound on |served - written|. Kept in the data set's query cache (query_totals.h)
// for every later query: created on first use per column, each block summarised from its
// rows the first time a query needs it, so a query pays only for the blocks it reads.
// Queries on one reader from several threads share it: the index is published atomically,
// and each block's pieces by the one query that summarises them (a query that finds a block
// being summarised waits for it, so that it answers as it would had it come first).
//
// A query that cuts a block (a window's ends, a bucket's edges, a threshold that the block's
// extremes straddle) then answers its whole pieces from the index and reads only the rows of
// the at most two pieces the range cuts. For the variance every piece and every block also
// keeps its moments (mean, to twice the precision of a double, and squared deviations).
// Memory: 72 bytes per 64 rows (sum, extremes, the offsets of the rows holding them, the
// first and last value, the moments: 1.125 bytes per row, 2.25 MiB for a column of 2,097,152
// rows) and 114 bytes per block (48 of them a copy of a quantised block's header).
#ifndef KELVA_CORE_QUERY_COLUMN_SUMMARY_H
#define KELVA_CORE_QUERY_COLUMN_SUMMARY_H

#include <cstdint>

#include "core/codecs/summary.h"
#include "core/query/engine.h"
#include "core/query/moments.h"
#include "core/query/row_cursor.h"
#include "kelva.h"

extern "C" {

#define SUMMARY_PIECE_ROWS 64u

// One piece: sum of its served values (four lanes in row order, as summarise adds them),
// and their extremes (NaN skipped; NaN only when every row is NaN).
struct summary_piece {
  double sum;
  double min;
  double max;
};

// The statistics header of a column entry (num_rows rows) when the variance answers the
// whole block from it: a header over the values written (exact values, or quantised ones
// that the rows serve only within a bound) whose moments can be trusted
// (moments_from_header), so that a whole block costs its header, not a pass over its rows.
bool summary_header_for_block(const fmt_column_entry* entry, uint32_t num_rows, raw_stats_hdr* out);

// What the index keeps for the variance of one block.
struct summary_block_moments {
  moments_part whole;             // of the whole block: its pieces merged
  double whole_rounding;          // bound on the rounding of whole.m2
  const summary_moments* pieces;  // one per piece, as column_summary_block's pieces
};

struct column_summary;

// The index of column col of the engine's data set, created when first asked for. *out is
// null when the engine keeps no cache, or the index cannot be had (a failed allocation, a
// cache of another data set): queries then read rows as they would without it.
kelva_status_t column_summary_get(const engine* eng, uint32_t col, column_summary** out);

void column_summary_destroy(column_summary* summary);

// Whether block b (num_rows rows, `entry` its column entry in the block a query holds open)
// is in the index, summarising it from entry when no query has yet; if so its bound on every
// served value and its pieces (SUMMARY_PIECE_ROWS rows each, the last one the rest). Never
// for a run-length block, nor one whose rows could not be read (the query meets the error
// when it reads them itself); a block another query is summarising is waited for.
bool column_summary_block(const engine* eng, column_summary* summary, uint32_t block,
                          const fmt_column_entry* entry, uint32_t num_rows, double* bound,
                          const summary_piece** pieces);

// Whether block b was found unfit for the index (a codec kept out, or rows that could not be
// read): queries read it as they would without the index.
bool column_summary_refused(const column_summary* summary, uint32_t block);

// What is known of block b's header (summary_header_for_block of its entry), kept by the
// query that summarised the block or noted it with column_summary_note_header: -1 not known
// yet, 0 the header does not answer, 1 it does, a copy in *hdr.
int column_summary_header(const column_summary* summary, uint32_t block, raw_stats_hdr* hdr);
void column_summary_note_header(column_summary* summary, uint32_t block,
                                const fmt_column_entry* entry, uint32_t num_rows);

// The moments of block b (num_rows rows) when the index holds it already, without
// summarising it: false while no query has (column_summary_block then summarises it).
bool column_summary_moments(const column_summary* summary, uint32_t block, uint32_t num_rows,
                            double* bound, summary_block_moments* out);

// Sum and extremes of a run of whole pieces of a block, and when `pieces` the first pieces
// holding them.
struct summary_full_pieces {
  double sum;
  double min;
  double max;
  uint32_t min_piece;
  uint32_t max_piece;
  bool pieces;
};

// The values of the last two pieces ranges cut, kept for the next ranges and rows that need
// them (the two sides of a bucket edge, a bucket's first and last row): set up with
// summary_piece_cache_init before first use; one per thread. A slot holds the first `rows`
// rows of its piece (a range that ends inside a piece reads no further), and the summary of
// the last run of them summarised there.
struct summary_piece_cache {
  struct slot {
    const column_summary* summary;
    uint32_t block;
    uint32_t piece;
    uint32_t rows;
    uint32_t summed_first;  // offsets in the piece of the rows summarised in `summed`
    uint32_t summed_last;
    row_summary summed;
    double values[SUMMARY_PIECE_ROWS];
  } slots[2];
  uint32_t next;  // the slot the next piece read goes to
  // The whole pieces [full_first, full_end) of a block last added up: their sum and extremes
  // (a range's, looked at ahead by the range before it).
  const column_summary* full_summary;
  uint32_t full_block;
  uint32_t full_first;
  uint32_t full_end;
  summary_full_pieces full;
};

inline void summary_piece_cache_init(summary_piece_cache* cache) {
  cache->slots[0].block = UINT32_MAX;
  cache->slots[1].block = UINT32_MAX;
  cache->next = 0;
  cache->full_block = UINT32_MAX;
}

// Summary of rows first ... last (first <= last < the block's rows) of block b, which must be
// in the index (column_summary_block true): whole pieces from it, the rows of the at most two
// pieces the range cuts read through cursor (opened by engine_row_cursor_open_rows over the
// block's column entry) into cache, as far as the range reaches in them. With extremes_only, a
// cut piece whose own extremes lie within those of the whole pieces is not read, and the sum
// is then NaN. With min_row and max_row not null (and not extremes_only), they get the first
// row of the range holding the smallest (largest) value; when the rows read no longer give
// what the index holds, KELVA_ERR_FORMAT.
//
// With rounding not null, a range that starts inside a piece and runs to its end (the right
// side of a bucket edge) may be summed as the piece's sum less that of the rows before it,
// which are then the only ones read, its extremes taken from where the index says the piece's
// stand, or left out where they cannot reach those of the rest of the range: *rounding then
// gets the bound on how far the sum may stand from adding the range's rows one by one beyond
// the m - 1 unit roundoffs of m values' magnitudes that any sum of m values may round by (0
// when the sum was added up from the rows). next_last, when the next range asked about is
// last + 1 ... next_last (UINT32_MAX when none), lets the piece that both cut be read once
// as far as that range will need it.
kelva_status_t column_summary_rows(const column_summary* summary, uint32_t block,
                                   engine_row_cursor* cursor, uint32_t first, uint32_t last,
                                   summary_piece_cache* cache, bool extremes_only, row_summary* out,
                                   uint32_t* min_row, uint32_t* max_row, double* rounding,
                                   uint32_t next_last);

// The served values of piece k of block b (in the index), read into cache unless held there;
// valid until the next piece read into cache.
kelva_status_t column_summary_piece_values(const column_summary* summary, uint32_t block,
                                           engine_row_cursor* cursor, summary_piece_cache* cache,
                                           uint32_t piece, const double** values);

// The served value of row `row` of block b (in the index): from the index for the first and
// last row of a piece, else from its piece, read into cache unless held there.
kelva_status_t column_summary_value(const column_summary* summary, uint32_t block,
                                    engine_row_cursor* cursor, summary_piece_cache* cache,
                                    uint32_t row, double* out);

}  // extern "C"

#endif  // KELVA_CORE_QUERY_COLUMN_SUMMARY_H
