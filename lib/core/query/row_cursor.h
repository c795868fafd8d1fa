// The row cursor: values of one located column entry read in place at chosen rows, so that
// a query needing a few rows of a block never decodes the whole block, and the bound on the
// distance of those values from the values written. The codecs read their own payloads
// (codec.h); the cursor adds what the engine knows: the column's bound and the provider's
// statistics of the block.
#ifndef KELVA_CORE_QUERY_ROW_CURSOR_H
#define KELVA_CORE_QUERY_ROW_CURSOR_H

#include <cstdint>

#include "core/codecs/codec.h"
#include "core/format/reader.h"
#include "core/query/engine.h"
#include "kelva.h"

extern "C" {

// Segment codecs give their fitted values, every other codec the values get_block_values
// hands out, bit for bit. Rows cost least in ascending order; a lower row than the last
// restarts the walk.
typedef codec_row_reader engine_row_cursor;

// Checks the entry as get_block_values (or the segment walk, for a segment codec) would
// and returns the same status on failure: then the cursor must not be used. num_rows of 0
// or above a block's rows is KELVA_ERR_FORMAT. Allocates nothing.
kelva_status_t engine_row_cursor_open(const fmt_column_entry* entry, uint32_t num_rows,
                                      engine_row_cursor* out);

// Value of row `row` (< num_rows; NaN for any other row) of an opened cursor.
double engine_row_cursor_value(engine_row_cursor* cursor, uint32_t row);

// Values of rows first ... last (first <= last < num_rows) of an opened cursor into
// out[0 ... last - first], each with the bits engine_row_cursor_value gives for its row;
// KELVA_ERR_PARAM for any other range (out untouched). Rows before first are read only
// where a value depends on them (the differences of a decimal payload).
kelva_status_t engine_row_cursor_read(engine_row_cursor* cursor, uint32_t first, uint32_t last,
                                      double* out);

// The cursor of a row-level read (scan, point lookup, downsampling) of column entry `entry`
// of block `block`: as engine_row_cursor_open, except that a segment entry which keeps its
// residuals rebuilds every row from model plus residual (as the decoder does) wherever that
// comes closer to the values written than the fitted value. *bound gets the bound on
// |served - written| of the rows the cursor serves: engine_value_error_bound, or for
// rebuilt rows half a residual unit (0.5e-6) plus the rounding of rebuilding them. With
// the engine's row cache, an entry opened before comes from the cache.
kelva_status_t engine_row_cursor_open_rows(const engine* eng, uint32_t block, uint32_t col,
                                           const fmt_column_entry* entry, uint32_t num_rows,
                                           engine_row_cursor* out, double* bound);

// Row readers opened on the column entries of a data set whose blocks never change (a
// reader handle's file), kept per block and column so that later row-level reads of the
// same entry start from the reader as opened, without checking its bytes again: a grid
// payload's frame walk and a residual stream's check then cost once per block and column.
// A kept reader serves only the very bytes it was opened on (same block, column, payload
// and auxiliary stream at the same place and length). Safe to use from several threads at
// once: the first to open an entry keeps it, the others use theirs. A kept grid reader of
// entropy-coded frames also keeps their code table, built once (544 + (1 << scale bits)
// bytes, 0.8 KB to 2.6 KB per block and column read) and room for the seek points inside its frames
// (48 to 216 bytes a frame, by the difference order), recorded by the first read of the whole
// block, or by one decoding of it on the first read of fewer rows; the table is read-only
// after, the seek points once recorded.
struct engine_row_cache;

// A cache for num_blocks blocks of num_cols columns; null when it cannot be allocated (or
// there are no blocks): reads then open their readers every time.
engine_row_cache* engine_row_cache_create(uint32_t num_blocks, uint32_t num_cols);
void engine_row_cache_destroy(engine_row_cache* cache);

// The segment records of a linear or cubic column entry, checked to cover exactly num_rows
// rows (KELVA_ERR_FORMAT otherwise, and for any other codec).
kelva_status_t engine_segments_open(const fmt_column_entry* entry, uint32_t num_rows,
                                    pla_segments* out);

// Bound on |served - written| for every value that this column entry of block `block`
// serves, the one rule of every query: for the segment codecs the column's bound, else the
// encoder's own choice from the block's written range (the provider's statistics), else
// from the range of the fitted values; for decoded values the codec's own bound
// (codec_value_bound: 0 for raw, run-length and decimal payloads, the grid's stated step),
// for quantised ones at least the column's bound; the column's bound for an unknown codec.
double engine_value_error_bound(const engine* eng, uint32_t block, uint32_t col,
                                const fmt_column_entry* entry);

}  // extern "C"

#endif  // KELVA_CORE_QUERY_ROW_CURSOR_H
