// The tiered store behind kelva_store_t: the newest rows in a hot row buffer, recent blocks
// compressed in memory (the warm tier, a memstore), older blocks in an optional cold file.
// Queries see every row pushed, through a composite provider that numbers the cold file's
// blocks first, then the warm blocks, then a block made from the hot rows.
//
// Choices that keep every pushed row, and count none twice:
// - Rows may arrive out of order within the hot buffer: the hot rows are sorted by timestamp
//   (stable) before they become a block. A row older than the newest row already in a block
//   is refused with KELVA_ERR_PARAM, so blocks ascend and do not overlap.
// - A query does not turn the hot rows into a warm block: it encodes them into a block it
//   serves last and keeps only until the next push, so interleaved pushes and queries do not
//   fill the store with small blocks. Hot rows become a warm block when 4096 are buffered and
//   another arrives, and at every sync and close.
// - With a cold file, a sync (and close) writes every warm block not yet in the file, oldest
//   first, then makes the file's footer list them (see cold_file.h: the file on disk is a
//   complete data file at every moment). Such blocks stay in the warm tier for queries; when
//   they later leave it nothing is written again. Blocks leaving the warm tier otherwise are
//   appended to the file, and are served from it at once.
// - A block whose append fails stays in the warm tier, and the push, sync or close that
//   needed the room fails with KELVA_ERR_IO, its rows kept (the pushed row is not taken).
// - A cold file holds at most 512 blocks. A push that would need a 513th block (counting the
//   file's blocks, the warm blocks not yet in it and the block the hot rows will make) is
//   refused with KELVA_ERR_FULL and keeps everything already pushed, so a sync or close can
//   always write every acknowledged row.
// - A store opened on an existing data file appends to it: new blocks follow the last one,
//   and the footer takes them in at the next sync or close.
// - Blocks are encoded as the file writer encodes them, with the codecs of format version 4
//   where they pay; a cold file of version 3 has its header raised to version 4 before the
//   first such block goes in (older versions get version-3 blocks only).
// - Memory: the hot buffer and the statistics tables are sized for the store's columns, and
//   the encoder and its output buffer (sized from the encoder's worst case for those columns)
//   are allocated at the first block and kept.
#ifndef KELVA_ADAPTERS_STORE_H
#define KELVA_ADAPTERS_STORE_H

#include <cstdint>

#include "adapters/cold_file.h"
#include "kelva.h"

extern "C" {

// kelva_store_create and kelva_store_open with the cold file's disk calls given (tests pass
// failing ones); null io means the POSIX calls.
kelva_store_t* store_create_with_io(const char* const* col_names, const kelva_coltype_t* col_types,
                                    uint32_t num_cols, const kelva_store_opts_t* opts,
                                    const cold_io* io);
kelva_store_t* store_open_with_io(const char* path, const kelva_store_opts_t* opts,
                                  const cold_io* io);

// Where a store's rows are, for tests and diagnostics.
struct store_state {
  uint32_t hot_rows;
  uint32_t warm_blocks;
  uint32_t warm_in_cold;  // oldest warm blocks that are also the newest blocks of the file
  uint32_t cold_blocks;   // blocks in the cold file (synced or not)
  uint32_t cold_synced;   // blocks the cold file's footer on disk lists
};

kelva_status_t store_get_state(const kelva_store_t* store, store_state* out);

}  // extern "C"

#endif  // KELVA_ADAPTERS_STORE_H
