#include "adapters/mmap_provider.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "adapters/file_provider.h"
#include "core/common.h"

namespace {

mmap_provider* provider_of(void* ctx) { return static_cast<mmap_provider*>(ctx); }

void release_mapping(mmap_provider* provider) {
  if (provider->map_base != nullptr) {
    munmap(const_cast<uint8_t*>(provider->map_base), static_cast<size_t>(provider->map_length));
    provider->map_base = nullptr;
  }
  if (provider->fd >= 0) {
    close(provider->fd);
    provider->fd = -1;
  }
}

}  // namespace

extern "C" {

kelva_status_t mmap_io_read(void* buffer, uint64_t length, void* cursor) {
  mmap_cursor* const c = static_cast<mmap_cursor*>(cursor);
  if (c == nullptr || c->position > c->length || length > c->length - c->position) {
    return KELVA_ERR_IO;
  }
  if (length == 0) return KELVA_OK;
  if (buffer == nullptr) return KELVA_ERR_IO;
  std::memcpy(buffer, c->base + c->position, static_cast<size_t>(length));
  c->position += length;
  return KELVA_OK;
}

kelva_status_t mmap_io_seek(int64_t offset, int whence, void* cursor) {
  mmap_cursor* const c = static_cast<mmap_cursor*>(cursor);
  if (c == nullptr) return KELVA_ERR_IO;
  // Computed in unsigned arithmetic so no offset can overflow; positions fit below 2^63.
  const uint64_t origin = whence == 0 ? 0 : whence == 1 ? c->position : c->length;
  if (offset < 0) {
    const uint64_t back = static_cast<uint64_t>(-(offset + 1)) + 1;
    if (back > origin) return KELVA_ERR_IO;
    c->position = origin - back;
    return KELVA_OK;
  }
  const uint64_t forward = static_cast<uint64_t>(offset);
  if (origin > c->length || forward > c->length - origin) return KELVA_ERR_IO;
  c->position = origin + forward;
  return KELVA_OK;
}

kelva_status_t mmap_provider_open(mmap_provider* provider, fmt_reader* reader_storage,
                                  const char* path) {
  if (provider == nullptr || reader_storage == nullptr || path == nullptr) {
    return KELVA_ERR_PARAM;
  }
  std::memset(provider, 0, sizeof *provider);
  provider->fd = -1;
  provider->reader = reader_storage;

  provider->fd = open(path, O_RDONLY | O_CLOEXEC);
  if (provider->fd < 0) {
    provider->fd = -1;
    return KELVA_ERR_IO;
  }
  struct stat status;
  if (fstat(provider->fd, &status) != 0 || status.st_size <= 0 ||
      static_cast<uint64_t>(status.st_size) > SIZE_MAX) {
    release_mapping(provider);
    return KELVA_ERR_IO;
  }
  const size_t length = static_cast<size_t>(status.st_size);
  void* const base = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, provider->fd, 0);
  if (base == MAP_FAILED) {
    release_mapping(provider);
    return KELVA_ERR_IO;
  }
  provider->map_base = static_cast<const uint8_t*>(base);
  provider->map_length = length;

  provider->cursor = mmap_cursor{provider->map_base, provider->map_length, 0};
  const kelva_status_t status_open = fmt_reader_open(reader_storage, mmap_io_read, mmap_io_seek,
                                                     &provider->cursor, provider->map_length);
  if (status_open != KELVA_OK) {
    release_mapping(provider);
    return status_open;
  }
  file_provider_describe(&provider->desc, reader_storage);
  provider->desc.ctx = provider;
  provider->desc.get_block_index = mp_get_block_index;
  provider->desc.get_block_data = mp_get_block_data;
  provider->desc.release_block = mp_release_block;
  provider->desc.get_col_stats = mp_get_col_stats;
  return KELVA_OK;
}

void mmap_provider_close(mmap_provider* provider) {
  if (provider == nullptr) return;
  release_mapping(provider);
}

kelva_status_t mp_get_block_index(void* ctx, uint32_t block, block_index_entry* out) {
  const mmap_provider* const provider = provider_of(ctx);
  if (provider == nullptr || provider->reader == nullptr || out == nullptr) {
    return KELVA_ERR_PARAM;
  }
  if (block >= provider->reader->num_blocks) return KELVA_ERR_NOTFOUND;
  *out = provider->reader->index[block];
  return KELVA_OK;
}

kelva_status_t mp_get_block_data(void* ctx, uint32_t block, const uint8_t** data,
                                 uint32_t* length) {
  mmap_provider* const provider = provider_of(ctx);
  if (provider == nullptr || provider->reader == nullptr || data == nullptr || length == nullptr) {
    return KELVA_ERR_PARAM;
  }
  if (provider->map_base == nullptr) return KELVA_ERR_IO;
  if (block >= provider->reader->num_blocks) return KELVA_ERR_NOTFOUND;
  const block_index_entry& entry = provider->reader->index[block];
  // The footer may claim more than the file holds; touching such bytes would fault.
  if (entry.offset > provider->map_length || entry.size > provider->map_length - entry.offset) {
    return KELVA_ERR_FORMAT;
  }
  const uint8_t* const bytes = provider->map_base + entry.offset;
  KELVA_TRY(fmt_block_checks_verify(&provider->checks, provider->reader, block, bytes, entry.size));
  *data = bytes;
  *length = entry.size;
  return KELVA_OK;
}

void mp_release_block(void*, uint32_t, const uint8_t*) {}

kelva_status_t mp_get_col_stats(void* ctx, uint32_t block, uint32_t col, col_block_stats* out) {
  const mmap_provider* const provider = provider_of(ctx);
  if (provider == nullptr || provider->reader == nullptr || out == nullptr) {
    return KELVA_ERR_PARAM;
  }
  if (block >= provider->reader->num_blocks || col >= provider->reader->num_cols) {
    return KELVA_ERR_NOTFOUND;
  }
  const col_block_stats* const stats = fmt_reader_col_stats(provider->reader, block, col);
  if (!fmt_stats_exact(stats)) return KELVA_ERR_NOTFOUND;
  *out = *stats;
  return KELVA_OK;
}

}  // extern "C"
