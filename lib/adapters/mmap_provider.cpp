#include "adapters/mmap_provider.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "adapters/file_io.h"
#include "adapters/file_provider.h"
#include "core/bytes.h"
#include "core/common.h"

namespace {

mmap_provider* provider_of(void* ctx) { return static_cast<mmap_provider*>(ctx); }

// Each resource is marked as gone once it is released, so a second call finds nothing to do. It
// also serves a half-finished open, where the file is open but not yet mapped.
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

// What the format reader reads at open: the bytes below tail_at through the mapping, the
// rest from tail, a copy read from the descriptor.
struct open_source {
  mmap_cursor map;  // the reader's position, over the whole mapping
  const uint8_t* tail;
  uint64_t tail_at;
};

kelva_status_t open_read(void* buffer, uint64_t length, void* user) {
  open_source* const s = static_cast<open_source*>(user);
  mmap_cursor& c = s->map;
  if (c.position > c.length || length > c.length - c.position) return KELVA_ERR_IO;
  if (length == 0) return KELVA_OK;
  if (buffer == nullptr) return KELVA_ERR_IO;
  uint8_t* const out = static_cast<uint8_t*>(buffer);
  const uint64_t at = c.position;
  const uint64_t mapped = at >= s->tail_at           ? 0
                          : length < s->tail_at - at ? length
                                                     : s->tail_at - at;
  if (mapped > 0) std::memcpy(out, c.base + at, static_cast<size_t>(mapped));
  if (mapped < length) {
    std::memcpy(out + mapped, s->tail + (at + mapped - s->tail_at),
                static_cast<size_t>(length - mapped));
  }
  c.position += length;
  return KELVA_OK;
}

kelva_status_t open_seek(int64_t offset, int whence, void* user) {
  return mmap_io_seek(offset, whence, &static_cast<open_source*>(user)->map);
}

// The footer and its offset word, read from the descriptor rather than through the mapping:
// a file cut while it opens (a tiered store's cold file is cut after its new footer at every
// sync) then gives a short read here instead of a fault on a page past its new end, and the
// blocks of a footer read whole lie before any later cut. *tail_at is where the copy starts:
// at the footer when the word leads to one of a size a footer can have, else at the word
// (the format reader then refuses the file before it reads a footer).
kelva_status_t read_tail(int fd, uint64_t length, kelva::HeapArray<uint8_t>* tail,
                         uint64_t* tail_at) {
  *tail_at = length;
  if (length < kelva::kMinFileSize) return KELVA_OK;  // refused before anything is read
  file_io_fd source{fd, 0};
  uint8_t word[kelva::kFooterOffsetSize];
  const uint64_t word_at = length - sizeof word;
  KELVA_TRY(file_io_fd_read_at(word, sizeof word, word_at, &source));
  constexpr uint64_t kMaxFooterBytes =
      uint64_t{kelva::kMaxBlocks} * kelva::footer_block_size(kelva::kMaxColumns);
  const uint64_t footer = kelva::load_u64_le(word);
  const uint64_t start =
      footer <= word_at && word_at - footer <= kMaxFooterBytes ? footer : word_at;
  *tail = kelva::make_heap_array<uint8_t>(static_cast<size_t>(length - start));
  if (!*tail) return KELVA_ERR_MEMORY;
  KELVA_TRY(file_io_fd_read_at(tail->get(), word_at - start, start, &source));
  std::memcpy(tail->get() + (word_at - start), word, sizeof word);
  *tail_at = start;
  return KELVA_OK;
}

}  // namespace

extern "C" {

kelva_status_t mmap_io_read(void* buffer, uint64_t length, void* cursor) {
  mmap_cursor* const c = static_cast<mmap_cursor*>(cursor);
  // The position is checked first so that the subtraction cannot wrap. Adding instead would let a
  // huge length through: position 4 plus 2^64 - 1 wraps to 3.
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
    // Negating INT64_MIN directly would overflow. Adding 1 first gives 2^63 - 1 after negation,
    // and the final unsigned 1 makes it 2^63.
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

  kelva::HeapArray<uint8_t> tail;
  uint64_t tail_at = 0;
  kelva_status_t status_open = read_tail(provider->fd, provider->map_length, &tail, &tail_at);
  open_source source{mmap_cursor{provider->map_base, provider->map_length, 0}, tail.get(), tail_at};
  if (status_open == KELVA_OK) {
    status_open =
        fmt_reader_open(reader_storage, open_read, open_seek, &source, provider->map_length);
  }
  if (status_open != KELVA_OK) {
    release_mapping(provider);
    return status_open;
  }
  // Nothing reads through the reader's callbacks after open; they are left on the mapping so
  // that their user data never dangles.
  provider->cursor = mmap_cursor{provider->map_base, provider->map_length, 0};
  reader_storage->read = mmap_io_read;
  reader_storage->seek = mmap_io_seek;
  reader_storage->user = &provider->cursor;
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
  // After a close the reader pointer is still set, so this is the check that stops a fetch from a
  // mapping that is gone.
  if (provider->map_base == nullptr) return KELVA_ERR_IO;
  if (block >= provider->reader->num_blocks) return KELVA_ERR_NOTFOUND;
  // The range test below subtracts instead of adding, since an offset near 2^64 plus the size
  // would wrap to a small number and pass.
  const block_index_entry& entry = provider->reader->index[block];
  // The footer may claim more than the file holds; touching such bytes would fault.
  if (entry.offset > provider->map_length || entry.size > provider->map_length - entry.offset) {
    return KELVA_ERR_FORMAT;
  }
  const uint8_t* const bytes = provider->map_base + entry.offset;
  // Verification comes before the outputs are written, so a refused block leaves the caller's data
  // and length as they were.
  KELVA_TRY(fmt_block_checks_verify(&provider->checks, provider->reader, block, bytes, entry.size));
  *data = bytes;
  *length = entry.size;
  return KELVA_OK;
}

// Nothing to release: the views belong to the mapping and last until the provider is closed.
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
