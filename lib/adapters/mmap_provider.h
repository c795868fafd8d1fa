// The mmap provider: maps a whole data file read-only and serves block records as views
// into the mapping, with no copy. Each block's CRC-32C is verified the first time it is
// served and the outcome kept, so a damaged block is KELVA_ERR_CORRUPT on every fetch. The
// format reader runs once, at open, through a bounds-checked cursor: over the mapping for
// the header and descriptors, over a copy read from the descriptor for the footer, so that a
// file cut while it opens (a tiered store's cold file at a sync) fails with a short read
// instead of faulting on a page past its new end. Between open and close every operation
// may run from several threads at once.
#ifndef KELVA_ADAPTERS_MMAP_PROVIDER_H
#define KELVA_ADAPTERS_MMAP_PROVIDER_H

#include <cstdint>

#include "core/format/layout.h"
#include "core/format/reader.h"
#include "core/query/engine.h"
#include "kelva.h"

extern "C" {

// A read position over mapped bytes, the user data of mmap_io_read and mmap_io_seek.
struct mmap_cursor {
  const uint8_t* base;
  uint64_t length;
  uint64_t position;
};

struct mmap_provider {
  block_provider desc;      // its ctx is this record
  fmt_reader* reader;       // storage supplied by the caller, opened over the mapping
  const uint8_t* map_base;  // null when nothing is mapped
  uint64_t map_length;      // the file size at open time
  int32_t fd;               // -1 when none
  mmap_cursor cursor;       // kept here so the reader's user data never dangles
  fmt_block_checks checks;  // cleared by mmap_provider_open
};

// Copies length bytes at the position and advances it; KELVA_ERR_IO when they are not all
// there (the position stays).
kelva_status_t mmap_io_read(void* buffer, uint64_t length, void* cursor);
// whence 0: absolute, 1: from the position, other: from the end. A target below 0 or past
// the length is KELVA_ERR_IO and leaves the position; the length itself is a valid target.
kelva_status_t mmap_io_seek(int64_t offset, int whence, void* cursor);

// Maps the file at path and opens reader_storage over it. KELVA_ERR_PARAM for a missing
// argument (nothing touched), KELVA_ERR_IO when the file cannot be opened, examined or
// mapped (an empty file among them), else the format reader's status. After any failure
// the provider is closed: nothing mapped, fd -1, nothing leaked.
kelva_status_t mmap_provider_open(mmap_provider* provider, fmt_reader* reader_storage,
                                  const char* path);
// Unmaps and closes; safe on a null, closed or failed provider, and when called twice.
void mmap_provider_close(mmap_provider* provider);

kelva_status_t mp_get_block_index(void* ctx, uint32_t block, block_index_entry* out);
// A view into the mapping, valid until mmap_provider_close; KELVA_ERR_FORMAT for an index
// entry that reaches past the end of the mapping, KELVA_ERR_CORRUPT for a block whose
// checksum does not match.
kelva_status_t mp_get_block_data(void* ctx, uint32_t block, const uint8_t** data, uint32_t* length);
void mp_release_block(void* ctx, uint32_t block, const uint8_t* data);
kelva_status_t mp_get_col_stats(void* ctx, uint32_t block, uint32_t col, col_block_stats* out);

}  // extern "C"

#endif  // KELVA_ADAPTERS_MMAP_PROVIDER_H
