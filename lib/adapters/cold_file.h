// The tiered store's cold file: a data file that grows block by block while it is served,
// and that is a complete, readable data file at every moment, whatever kills the process.
//
//   file := header block_record* gap footer footer_offset:u64
//
// The gap is space no footer refers to. Blocks are written into its start; a sync writes the
// new footer (and its offset) into its end, just before the footer on disk, and then cuts the
// file right after the new offset. Until that cut the old footer is the one the file ends
// with, and the cut itself is a single truncation: a reader sees either the old or the new
// footer, never a torn one, and a block that failed halfway lies in space nothing refers to,
// so the next attempt simply writes it again at the same place. Finishing the file (at close)
// writes the footer right after the last block and cuts the gap away the same way.
//
// When the gap cannot take the next block plus two footers (one for a sync, one to finish),
// the file is rebuilt with a gap about as large as its content: a new file in the same
// directory ("<path>.tmp.<pid>.<n>") takes the header, the blocks and a footer, is synced and
// renamed over the path, and the directory is synced. Growth doubles, so the copying costs a
// constant factor over the file's life; a file that is only queried is never rewritten. A
// killed process may leave such a temporary file behind; the path itself always holds the
// last complete file.
//
// While the store runs, the file's length includes the gap (sparse where the file system
// allows), so it can be up to about twice the size of its content.
#ifndef KELVA_ADAPTERS_COLD_FILE_H
#define KELVA_ADAPTERS_COLD_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "core/format/layout.h"
#include "kelva.h"

extern "C" {

// The calls through which the cold file changes its bytes on disk; tests replace them to
// inject failures. Each has the contract of the POSIX call of the same name.
struct cold_io {
  ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t length);
};

// The POSIX calls themselves.
extern const cold_io cold_io_posix;

struct cold_file {
  int fd;
  bool writable;  // false for a file that could only be opened for reading
  uint8_t version;
  char* path;
  const cold_io* io;
  uint32_t num_cols;
  uint32_t num_blocks;     // blocks written in full, in `entries`
  uint32_t synced_blocks;  // blocks the footer on disk lists
  uint64_t total_rows;     // rows of the num_blocks blocks
  uint64_t header_size;
  uint64_t blocks_end;  // first byte after the last block: where the next one goes
  uint64_t footer_pos;  // where the footer on disk starts
  uint64_t file_end;    // the file's length
  block_index_entry entries[KELVA_MAX_BLOCKS];
  col_block_stats* stats;  // KELVA_MAX_BLOCKS rows of num_cols
};

// Creates the file at path (replacing any file there only once the new one is complete) with
// the header of cols and epsilon, no blocks and an initial gap. KELVA_ERR_IO when it cannot be
// written, KELVA_ERR_MEMORY, KELVA_ERR_PARAM for null arguments or a bad column count.
kelva_status_t cold_file_create(cold_file* file, const char* path, const column_descriptor* cols,
                                uint32_t num_cols, double epsilon, const cold_io* io);

// Opens an existing data file for serving and appending, filling cols[0 .. *num_cols) and
// *epsilon from its header. Intact blocks that follow the listed ones in the gap, in time
// order (written by a store that did not reach its next sync), are listed too, and synced to
// disk when the file is writable, so that new blocks go after them. A file that cannot be opened
// for writing is served read-only (appends then fail with KELVA_ERR_IO). KELVA_ERR_IO for an
// unreadable file; KELVA_ERR_FORMAT (or the reader's status) for a file that is not a valid data
// file, including one whose footer size is not exactly what its block count needs or whose blocks
// lie outside the block area.
kelva_status_t cold_file_open(cold_file* file, const char* path, const cold_io* io,
                              column_descriptor* cols, uint32_t* num_cols, double* epsilon);

// Writes a finished block record after the last block and lists it (it is on disk, and is
// served, but the footer on disk takes it in only at the next sync). The statistics are
// num_cols entries or null (then zero). KELVA_ERR_FULL when 512 blocks are listed (nothing
// written); KELVA_ERR_IO when a write fails (the block is not listed, and the file is as it
// was); KELVA_ERR_PARAM for a record too short to be one; KELVA_ERR_FORMAT for a block of
// format version 4 into a file older than version 3.
kelva_status_t cold_file_append(cold_file* file, const uint8_t* record, uint32_t size,
                                const block_index_entry* entry, const col_block_stats* stats);

// Makes every listed block part of the file on disk: the new footer into the gap, fsync, the
// cut, fsync. Nothing to do when no block was added since the last sync. KELVA_ERR_IO when any
// step fails; until the cut the file keeps its previous footer.
kelva_status_t cold_file_sync(cold_file* file);

// As sync, and leaves the file compact (no gap) when the gap holds the footer.
kelva_status_t cold_file_finish(cold_file* file);

// Whether blocks in the codecs of format version 4 may go into the file: a file of version 3
// takes them (its header is raised to version 4 before the first such block is written),
// older ones do not.
bool cold_file_takes_new_codecs(const cold_file* file);

// Closes the descriptor and frees what the file holds. Safe on a file whose create or open
// failed.
void cold_file_close(cold_file* file);

// Reads block b into a fresh malloc'd buffer (the caller frees it) and checks its CRC-32C
// (files of version 2 on). KELVA_ERR_NOTFOUND past the last block, KELVA_ERR_MEMORY,
// KELVA_ERR_IO, KELVA_ERR_CORRUPT.
kelva_status_t cold_file_read_block(const cold_file* file, uint32_t block, uint8_t** data,
                                    uint32_t* length);

// Statistics of column col of block b.
inline const col_block_stats* cold_file_stats(const cold_file* file, uint32_t block, uint32_t col) {
  return &file->stats[static_cast<size_t>(block) * file->num_cols + col];
}

}  // extern "C"

#endif  // KELVA_ADAPTERS_COLD_FILE_H
