// The block-walking driver of the one-column aggregates (mean, extremes, variance): it
// selects the blocks of a window, answers whole blocks from the provider's statistics when
// the query can use them, opens every other block, narrows it to its rows in the window and
// hands those rows to the query's visitor by where they come from: fitted segments in
// closed form, the runs of a run-length column, a statistics header, or values read in place.
#ifndef KELVA_CORE_QUERY_BLOCK_WALK_H
#define KELVA_CORE_QUERY_BLOCK_WALK_H

#include <cstdint>

#include "core/codecs/raw_stats.h"
#include "core/format/reader.h"
#include "core/query/block_access.h"
#include "core/query/engine.h"
#include "core/query/query_totals.h"
#include "core/query/row_summary.h"
#include "core/query/row_times.h"
#include "kelva.h"

extern "C" {

// Called for each fitted segment that overlaps the rows asked for: codec is the column's
// (KELVA_CODEC_PLA_LINEAR or KELVA_CODEC_PLA_CHEB3), record points at its 18- or 34-byte
// record, length is its row count, and local_first ... local_last the rows of the segment
// taken. A non-zero status ends the walk with it.
typedef kelva_status_t (*query_segment_visit)(void* user, uint32_t codec, const uint8_t* record,
                                              uint16_t length, uint32_t local_first,
                                              uint32_t local_last);

// Walks the segment records of a segment-codec column entry over block rows first ... last.
// KELVA_ERR_FORMAT when the payload holds no whole record or the segment lengths do not add
// up to num_rows; the walk happens only once the records are known to be sound.
kelva_status_t query_walk_segments(const fmt_column_entry* entry, uint32_t num_rows, uint32_t first,
                                   uint32_t last, query_segment_visit visit, void* user);

// Values of block rows first ... last (first <= last < num_rows) of a raw, decimal or
// quantised column into out[0 ... last - first], read in place: nothing is allocated and no
// row past last is read. A payload that decoding rows 0 ... last would refuse fails with the
// same status (a raw payload must hold all num_rows values).
kelva_status_t query_read_rows(const fmt_column_entry* entry, uint32_t num_rows, uint32_t first,
                               uint32_t last, double* out);

// The runs of a run-length column, parsed once per block into storage that lives for one
// query (query_runs_init / query_runs_release), or served from the runs a reader handle keeps
// (block_runs_cache): dict, index and length point at one or the other.
struct query_runs {
  const double* dict;
  uint8_t dict_size;
  const uint32_t* index;
  const uint32_t* length;
  uint32_t count;
  double own_dict[64];
  uint32_t* own_index;
  uint32_t* own_length;
};

kelva_status_t query_runs_init(query_runs* runs);
void query_runs_release(query_runs* runs);

// Parses the runs of a run-length column entry; KELVA_ERR_FORMAT when they cover fewer
// than num_rows rows (runs beyond them are cut by the walk).
kelva_status_t query_runs_parse(query_runs* runs, const fmt_column_entry* entry, uint32_t num_rows);

// The parsed runs of run-length columns, kept per block and column for a data set whose
// blocks never change (a reader handle's file), so that a block's run list is parsed once
// rather than on every open. Shared by threads: the first parse of a block's column publishes
// its runs (8 bytes a run and a dictionary value, plus 48), the others use them, or parse their
// own while they are not there. What is kept is bounded: a slot of 8 bytes a block, 8 bytes a
// column of each block read, and at most 32 MiB of runs a cache; past that, blocks are parsed
// on every open. Kept runs serve only a column whose payload lies where and as long as it did.
struct block_runs_cache;

// A cache for num_blocks blocks of num_cols columns; null when it cannot be allocated (runs
// are then parsed on every open).
block_runs_cache* block_runs_cache_create(uint32_t num_blocks, uint32_t num_cols);
void block_runs_cache_destroy(block_runs_cache* cache);

// query_runs_parse for column col of the block open in ctx (entry located in it), through
// the engine's kept runs when it has them.
kelva_status_t query_runs_parse_block(const engine* eng, const block_ctx* ctx, uint32_t col,
                                      const fmt_column_entry* entry, query_runs* runs);

// Calls visit with each run's value and the number of its rows inside first ... last.
typedef void (*query_run_visit)(void* user, double value, uint32_t rows);
void query_runs_walk(const query_runs* runs, uint32_t first, uint32_t last, query_run_visit visit,
                     void* user);

// Checks the arguments of a one-column query and finds its column and the column's bound.
// KELVA_ERR_PARAM for a null engine, column or result; KELVA_ERR_NOTFOUND for an unknown
// column or a data set without blocks.
kelva_status_t query_column_begin(const engine* eng, const char* column,
                                  const kelva_result_t* result, uint32_t* col, double* eps);

// Where the rows a block gave to a column query came from.
enum query_block_source {
  QUERY_FROM_NOTHING,   // no row in the window, or a codec the engine does not know
  QUERY_FROM_SEGMENTS,  // fitted segments, in closed form
  QUERY_FROM_RUNS,      // runs of a run-length column
  QUERY_FROM_HEADER,    // a statistics header, every row of the block taken
  QUERY_FROM_VALUES,    // values decoded from a statistics-header column
};

// What one column query makes of each block; every operation gets the query's user state,
// and all but block_stats must be given.
struct query_block_visitor {
  // A block's statistics from the provider, when the window is unbounded; null when the
  // query reads every block itself.
  void (*block_stats)(void* user, const col_block_stats* stats);
  query_segment_visit segment;
  query_run_visit run;
  // A statistics header of a block whose rows are all taken: true when it answers for the
  // block, false to have the block's values decoded instead.
  bool (*header)(void* user, const raw_stats_hdr* hdr);
  // The decoded values of the rows a statistics-header block gives (count of them).
  void (*values)(void* user, const double* values, uint32_t count);
  // After each block read, with where its rows came from, how many it gave and the bound
  // on the distance of its values from the values written (0 for exact sources).
  void (*block_done)(void* user, query_block_source source, uint64_t rows, double bound);
  // The statistics of a run of blocks wholly inside the window, from the running totals of
  // the engine's cache; null when the query reads every block itself.
  void (*range_totals)(void* user, const query_range_totals* totals);
  // The sum and extremes of the rows a raw, quantised or decimal block gives, read in place,
  // in place of their values; null to have the values handed over.
  void (*summary)(void* user, const row_summary* summary);
  // True for a query that takes only the extremes of the rows, which are exact where the
  // values are: the bound handed to block_done then leaves out the rounding of sums.
  bool extremes_only;
};

// Hands the rows of block ctx->block (open in ctx, `entry` its index entry) inside
// [t_start, t_end] to the visitor as query_column_blocks does for each block it opens, runs
// parsed into `runs` (query_runs_init), *bound raised as there. For a query that walks the
// blocks itself and answers some without the visitor.
kelva_status_t query_visit_block(const engine* eng, block_ctx* ctx, const block_index_entry* entry,
                                 uint32_t col, int64_t t_start, int64_t t_end,
                                 const query_block_visitor* visitor, void* user, query_runs* runs,
                                 double* bound);

// Runs a column query over every block in [t_start, t_end] (0 leaves an end open): with a
// cache of running totals and a visitor that takes them, the blocks wholly inside the window
// are answered at once from their statistics and only the blocks the window cuts are opened;
// without, the provider's statistics answer for whole blocks when the window is unbounded
// and the visitor takes them. Every other block is opened, narrowed to its rows in the
// window and handed to the visitor by codec. *bound is raised to the largest distance from the
// values written that any contribution may carry. A block that cannot be read or decoded ends the
// walk with its status.
kelva_status_t query_column_blocks(const engine* eng, uint32_t col, int64_t t_start, int64_t t_end,
                                   const query_block_visitor* visitor, void* user, double* bound);

}  // extern "C"

#endif  // KELVA_CORE_QUERY_BLOCK_WALK_H
