// Rebuilding a complete data file from the intact block records of a damaged or unfinished
// one: the temporary file of a writer that hit a full disk or was killed has a header and
// block records but no footer; a finished file may have a damaged block or footer.
//
// A block record is intact when it lies wholly inside the file, its CRC-32C matches (files of
// version 2 on), its timestamps and every column decode to its row count, and its first and
// last timestamps are those its head names. Blocks are found two ways, and the way that finds
// more is kept: walking the records one after another from the end of the header up to the
// first that is not intact, and through the footer's index when the file has a readable one.
#ifndef KELVA_CORE_REPAIR_H
#define KELVA_CORE_REPAIR_H

#include <cstdint>

#include "core/format/layout.h"
#include "core/format/reader.h"
#include "core/format/writer.h"
#include "kelva.h"

extern "C" {

// The header of the file being repaired and the callbacks it is read through.
struct repair_source {
  fmt_read_fn read;
  fmt_seek_fn seek;
  void* user;
  uint64_t file_length;
  uint8_t version;
  uint32_t num_cols;
  double epsilon_b;
  uint64_t header_size;
  column_descriptor columns[KELVA_MAX_COLUMNS];
};

// The blocks a repaired file keeps, in order: where each lies in the source and the
// statistics its footer entry gets.
struct repair_plan {
  uint32_t num_blocks;
  uint64_t total_rows;
  block_index_entry index[KELVA_MAX_BLOCKS];
  col_block_stats stats[KELVA_MAX_BLOCKS][KELVA_MAX_COLUMNS];
};

// Parses the header. KELVA_ERR_FORMAT for a file that does not begin with the magic, has no
// columns or more than 64, or whose header is cut short or malformed; KELVA_ERR_VERSION for a
// version byte of 0 or above kelva::kMaxFormatVersion (7); a failing callback's status.
kelva_status_t repair_open(repair_source* source, fmt_read_fn read, fmt_seek_fn seek, void* user,
                           uint64_t file_length);

// Finds the intact blocks. Statistics come from the source's footer when it has one that
// matches the block, otherwise from the block itself: from the statistics header of raw,
// decimal, quantised and grid columns, from the decoded values of the others. Run-length and
// raw values decode exactly; segment columns only to within their bound (0.5e-6 with
// residuals, the column's bound with models only), so their statistics are flagged
// kStatsFromDecodedValues and queries answer those blocks from their segments instead.
// KELVA_ERR_MEMORY when the buffers cannot be had; a read failure ends the walk like a
// damaged record.
kelva_status_t repair_plan_blocks(const repair_source* source, repair_plan* plan);

// The intact records that follow each other from offset, up to the first that is not
// (statistics from the blocks themselves, as above): the blocks a growing file wrote after
// the ones its footer lists. KELVA_ERR_MEMORY when the buffers cannot be had.
kelva_status_t repair_plan_walk(const repair_source* source, uint64_t offset, repair_plan* plan);

// Writes the repaired file through write: the source's header, the planned records byte for
// byte, and a footer. The header says version 3, or the source's version when that is 4 or
// more (its records may need it), raised to 6 when some statistics are flagged, so that
// readers that do not know the flag refuse the file. The first failure is returned.
kelva_status_t repair_write(const repair_source* source, const repair_plan* plan,
                            fmt_write_fn write, void* user);

}  // extern "C"

#endif  // KELVA_CORE_REPAIR_H
