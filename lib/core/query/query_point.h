// Row-level queries over several columns: the values of the row at one timestamp, and the
// rows of a time window copied out row by row. Segment-codec columns give their fitted
// values, the other codecs their decoded ones.
#ifndef KELVA_CORE_QUERY_QUERY_POINT_H
#define KELVA_CORE_QUERY_QUERY_POINT_H

#include <cstdint>

#include "core/query/engine.h"
#include "kelva.h"

extern "C" {

// ---- Row access shared by the row-level queries ---------------------------------------

// Locates column col of an open block. When the block's column entries end cleanly (only
// the checksum word follows them) before col, *missing is set and KELVA_OK returned; an
// entry walk that leaves the block is KELVA_ERR_FORMAT.
kelva_status_t engine_locate_column(const block_ctx* ctx, uint32_t col, fmt_column_entry* out,
                                    bool* missing);

// The segment records of a linear or cubic column entry.
struct engine_segment_run {
  const uint8_t* records;
  uint32_t count;
  uint32_t record_size;
  bool cubic;
};

// KELVA_ERR_FORMAT unless the entry is of a segment codec and its records cover exactly
// num_rows rows (a payload shorter than one record covers none).
kelva_status_t engine_segment_run_open(const fmt_column_entry* entry, uint32_t num_rows,
                                       engine_segment_run* out);

// Length of record i of the run and the fitted value of its local row k (k < length).
uint16_t engine_segment_length(const engine_segment_run* run, uint32_t i);
double engine_segment_value(const engine_segment_run* run, uint32_t i, uint32_t k);

// get_block_values for a located entry.
kelva_status_t engine_decode_values(const fmt_column_entry* entry, uint32_t num_rows,
                                    double** out_values);

// Value of row `row` of a raw payload of num_rows values, read in place instead of copying
// the block: the same bits get_block_values hands out, and the same KELVA_ERR_FORMAT for a
// payload too short for num_rows values or more rows than a block holds.
kelva_status_t engine_raw_row_value(const fmt_column_entry* entry, uint32_t num_rows, uint32_t row,
                                    double* out);

// Values of one located column entry read in place at chosen rows, so that a query
// needing a few rows of a block never decodes the whole block: raw and quantised values
// straight from their row, decimal values by adding the differences up to the row,
// run-length values by walking the runs, segment values from the segment holding the row.
// Every value has the bits get_block_values (or engine_segment_value) gives for its row.
// Rows cost least in ascending order; a lower row than the last restarts the walk.
struct engine_row_cursor {
  const uint8_t* payload;
  uint64_t payload_len;
  uint32_t codec;
  uint32_t num_rows;
  // Quantised: value = code * step + base.
  double base;
  double step;
  // Decimal: `scaled` is the scaled integer of row `scaled_row`; value = scaled / divisor.
  double divisor;
  int64_t first_scaled;
  int64_t scaled;
  uint32_t scaled_row;
  uint8_t width;
  // Run-length: run `run_value_at` covers rows [run_first, run_end); the next run is read
  // at run_next, runs_left runs remain after it.
  const uint8_t* runs;
  const uint8_t* run_next;
  uint64_t run_first;
  uint64_t run_end;
  uint32_t runs_left;
  uint32_t run_count;
  const uint8_t* run_value_at;
  // Segment codecs: segment `segment` starts at row segment_first.
  engine_segment_run segments;
  uint32_t segment;
  uint64_t segment_first;
};

// Checks the entry exactly as get_block_values (or engine_segment_run_open for a segment
// codec) would and returns the same status on failure: then the cursor must not be used.
// num_rows of 0 or above a block's rows is KELVA_ERR_FORMAT. Allocates nothing.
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

// Bound on |served - written| for every value that this column entry of block `block`
// serves: 0 for raw, run-length and decimal payloads (all lossless); the bound the segments
// kept to (the
// column's, else the encoder's choice from the block's footer range, else from the range
// of the fitted values); for quantised payloads the larger of the column's bound and half
// a code step of the block; the column's bound for anything else.
double engine_value_error_bound(const engine* eng, uint32_t block, uint32_t col,
                                const fmt_column_entry* entry);

// Values of the first row whose timestamp equals ts (ts 0: row 0 of the first block), for
// the num_cols column numbers in cols, in their order (repeats allowed). out_error_bounds,
// when not null, gets per value a bound on its distance from the value written: 0 for
// raw, run-length and decimal columns, the block's segment or code-step bound or the column's bound
// otherwise, -1.0 (value NaN) when the column is missing from the block. KELVA_ERR_PARAM for a null
// engine, cols or out_values, num_cols 0 or a column number outside the data set;
// KELVA_ERR_NOTFOUND when no row has the timestamp (outputs untouched). A block holding ts that
// cannot be read or decoded fails with that status.
kelva_status_t engine_query_value_at(const engine* eng, const uint32_t* cols, uint32_t num_cols,
                                     int64_t ts, double* out_values, double* out_error_bounds);

// Copies the rows of [t_start, t_end] (at most max_rows) into out_values, row-major with
// num_cols values per row (cell r * num_cols + j), and their timestamps into out_ts when
// not null; a column missing from a block gives NaN cells. *out_rows, when not null, gets
// the number of rows written, also when a block fails the query.
// KELVA_ERR_PARAM for a null engine, cols or out_values, num_cols or max_rows 0,
// max_rows * num_cols of 2^32 or more, or a column number outside the data set;
// KELVA_ERR_NOTFOUND when the window holds no row. A block in the window that cannot be
// read or decoded fails the query with that status.
kelva_status_t engine_query_scan(const engine* eng, const uint32_t* cols, uint32_t num_cols,
                                 int64_t t_start, int64_t t_end, double* out_values,
                                 int64_t* out_ts, uint32_t max_rows, uint32_t* out_rows);

}  // extern "C"

#endif  // KELVA_CORE_QUERY_QUERY_POINT_H
