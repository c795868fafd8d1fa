// The file provider: serves a data file to the query engine through a format reader. Every
// block fetch copies the record into a fresh buffer; its CRC-32C is verified the first time
// the block is fetched and the outcome kept, so a damaged block is KELVA_ERR_CORRUPT on
// every fetch rather than wrong answers, and a sound one is checksummed once.
//
// Fetches may overlap (several threads querying one reader) when the reader reads blocks
// at an offset (its read_at is set); through seek and read they must not.
#ifndef KELVA_ADAPTERS_FILE_PROVIDER_H
#define KELVA_ADAPTERS_FILE_PROVIDER_H

#include <cstdint>

#include "core/format/layout.h"
#include "core/format/reader.h"
#include "core/query/engine.h"
#include "kelva.h"

extern "C" {

struct file_provider {
  block_provider desc;       // its ctx is this record
  const fmt_reader* reader;  // not owned
  fmt_block_checks checks;   // cleared by file_provider_init
};

// Fills the descriptor from an open reader (its block and column counts, bounds, totals and
// descriptors) and records the reader. The reader and its byte source must outlive the
// provider. KELVA_ERR_PARAM when either pointer is null.
kelva_status_t file_provider_init(file_provider* provider, const fmt_reader* reader);

// The descriptor fields both file providers share, taken from an open reader: counts,
// global bound, totals, descriptors, and each column's own bound when it is above 0
// (otherwise the global one). Entries from num_cols on are left as they are.
void file_provider_describe(block_provider* desc, const fmt_reader* reader);

kelva_status_t fp_get_block_index(void* ctx, uint32_t block, block_index_entry* out);
// A malloc'd copy of the record, checksum verified (KELVA_ERR_CORRUPT on a mismatch); give it
// back with fp_release_block.
kelva_status_t fp_get_block_data(void* ctx, uint32_t block, const uint8_t** data, uint32_t* length);
void fp_release_block(void* ctx, uint32_t block, const uint8_t* data);
kelva_status_t fp_get_col_stats(void* ctx, uint32_t block, uint32_t col, col_block_stats* out);

}  // extern "C"

#endif  // KELVA_ADAPTERS_FILE_PROVIDER_H
