/*
 * Presents an opened format reader as a block provider: a table of callbacks plus a description of
 * the data, with the provider itself as the callback context. Initialisation must come first,
 * because each query finds the reader through that context. Index entries and statistics are
 * copied out of the reader, while block bytes are read into a fresh buffer that the caller holds
 * until it is released.
 */
#include "adapters/file_provider.h"

#include <cstdlib>
#include <cstring>

#include "core/common.h"

namespace {

file_provider* provider_of(void* ctx) { return static_cast<file_provider*>(ctx); }

const fmt_reader* reader_of(void* ctx) {
  return ctx == nullptr ? nullptr : provider_of(ctx)->reader;
}

}  // namespace

extern "C" {

// Fills only the descriptive fields; the context and callbacks stay as they were, and `columns`
// points into the reader, so the reader must outlive the description.
void file_provider_describe(block_provider* desc, const fmt_reader* reader) {
  desc->num_blocks = reader->num_blocks;
  desc->num_cols = reader->num_cols;
  desc->epsilon_b = reader->epsilon_b;
  const uint32_t cols = reader->num_cols < KELVA_MAX_COLUMNS ? reader->num_cols : KELVA_MAX_COLUMNS;
  for (uint32_t c = 0; c < cols; ++c) {
    const double own = reader->columns[c].epsilon;
    // A bound of 0, below 0 or NaN means the column has none of its own.
    desc->col_epsilon[c] = own > 0 ? own : reader->epsilon_b;
  }
  desc->total_rows = reader->total_rows;
  desc->columns = reader->columns;
}

kelva_status_t file_provider_init(file_provider* provider, const fmt_reader* reader) {
  if (provider == nullptr || reader == nullptr) return KELVA_ERR_PARAM;
  file_provider_describe(&provider->desc, reader);
  // The context is the provider's own address, so a provider copied or moved after this call would
  // still lead its callbacks to the old object.
  provider->desc.ctx = provider;
  provider->desc.get_block_index = fp_get_block_index;
  provider->desc.get_block_data = fp_get_block_data;
  provider->desc.release_block = fp_release_block;
  provider->desc.get_col_stats = fp_get_col_stats;
  provider->reader = reader;
  std::memset(&provider->checks, 0, sizeof provider->checks);
  return KELVA_OK;
}

kelva_status_t fp_get_block_index(void* ctx, uint32_t block, block_index_entry* out) {
  const fmt_reader* const reader = reader_of(ctx);
  if (reader == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  if (block >= reader->num_blocks) return KELVA_ERR_NOTFOUND;
  *out = reader->index[block];
  return KELVA_OK;
}

kelva_status_t fp_get_block_data(void* ctx, uint32_t block, const uint8_t** data,
                                 uint32_t* length) {
  const fmt_reader* const reader = reader_of(ctx);
  if (reader == nullptr || data == nullptr || length == nullptr) return KELVA_ERR_PARAM;
  if (block >= reader->num_blocks) return KELVA_ERR_NOTFOUND;
  const uint32_t size = reader->index[block].size;
  // The stored size is checked against the file before anything is read into the buffer.
  if (reader->index[block].offset > reader->file_length ||
      size > reader->file_length - reader->index[block].offset) {
    // Testing the offset first keeps the subtraction from wrapping. With a file of 1000 bytes and
    // an offset of 900, 100 bytes remain, so a size of 200 is refused.
    return KELVA_ERR_FORMAT;
  }
  // An empty block still gets one byte, so a null buffer can only mean that allocation failed.
  uint8_t* const buffer = static_cast<uint8_t*>(kelva::mem_alloc(size == 0 ? 1 : size));
  if (buffer == nullptr) return KELVA_ERR_MEMORY;
  uint32_t got = 0;
  kelva_status_t status = fmt_reader_read_block_bytes(reader, block, buffer, size, &got);
  if (status == KELVA_OK) {
    status = fmt_block_checks_verify(&provider_of(ctx)->checks, reader, block, buffer, got);
  }
  if (status != KELVA_OK) {
    // On failure the buffer is freed here and the outputs stay unset, so the caller has nothing to
    // release.
    kelva::mem_free(buffer);
    return status;
  }
  *data = buffer;
  *length = got;
  return KELVA_OK;
}

void fp_release_block(void*, uint32_t, const uint8_t* data) {
  kelva::mem_free(const_cast<uint8_t*>(data));
}

kelva_status_t fp_get_col_stats(void* ctx, uint32_t block, uint32_t col, col_block_stats* out) {
  const fmt_reader* const reader = reader_of(ctx);
  if (reader == nullptr || out == nullptr) return KELVA_ERR_PARAM;
  if (block >= reader->num_blocks || col >= reader->num_cols) return KELVA_ERR_NOTFOUND;
  const col_block_stats* const stats = fmt_reader_col_stats(reader, block, col);
  // Inexact statistics are reported as not found, just like an index out of range.
  if (!fmt_stats_exact(stats)) return KELVA_ERR_NOTFOUND;
  *out = *stats;
  return KELVA_OK;
}

}  // extern "C"
