// Opening data files: the reader handle (memory mapping first, buffered reads otherwise),
// checksum verification of every block, and the file summary.
#include "adapters/c_api_reader.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adapters/c_api_errors.h"
#include "adapters/last_error.h"
#include "core/common.h"

namespace {

struct ReaderCloser {
  void operator()(kelva_reader_t* reader) const { kelva_reader_close(reader); }
};
using ReaderHolder = std::unique_ptr<kelva_reader_t, ReaderCloser>;

struct FileCloser {
  void operator()(FILE* stream) const { std::fclose(stream); }
};
using FileHolder = std::unique_ptr<FILE, FileCloser>;

// Opens the buffered path of a zero-filled handle; on failure nothing stays open.
bool open_buffered(kelva_reader_t* reader, const char* path) {
  reader->cell = std::fopen(path, "rb");
  if (reader->cell == nullptr) return false;
  const uint64_t size = file_io_size(reader->cell);
  if (decoder_init(&reader->dec, file_io_read, file_io_seek, &reader->cell, size) != KELVA_OK ||
      file_provider_init(&reader->file, &reader->dec.reader) != KELVA_OK) {
    std::fclose(reader->cell);
    reader->cell = nullptr;
    return false;
  }
  reader->eng.provider = &reader->file.desc;
  return true;
}

// Bytes each column takes in the blocks, from the lengths of its column entries.
kelva_status_t stored_column_bytes(const block_provider& provider, uint32_t num_cols,
                                   uint64_t* bytes) {
  for (uint32_t b = 0; b < provider.num_blocks; ++b) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    KELVA_TRY(provider.get_block_data(provider.ctx, b, &data, &size));
    fmt_block_frame frame;
    kelva_status_t status = fmt_block_frame_parse(data, size, &frame);
    uint64_t position = frame.col_offset;
    for (uint32_t c = 0; status == KELVA_OK && c < num_cols; ++c) {
      // Each entry is found from the one before, so the walk stays linear in the columns.
      fmt_column_entry entry;
      status = fmt_block_find_column(data, size, position, 0, &entry);
      if (status == KELVA_OK) {
        bytes[c] += entry.entry_size;
        position += entry.entry_size;
      }
    }
    provider.release_block(provider.ctx, b, data);
    KELVA_TRY(status);
  }
  return KELVA_OK;
}

}  // namespace

extern "C" {

kelva_reader_t* kelva_reader_open(const char* path) {
  if (path == nullptr) {
    kelva_fail(KELVA_ERR_PARAM, "path is NULL");
    return nullptr;
  }
  kelva_reader_t* const reader =
      static_cast<kelva_reader_t*>(kelva::mem_calloc(1, sizeof(kelva_reader_t)));
  if (reader == nullptr) {
    kelva_fail(KELVA_ERR_MEMORY, "out of memory for a reader (%zu bytes)", sizeof(kelva_reader_t));
    return nullptr;
  }
  reader->mmap.fd = -1;
  if (mmap_provider_open(&reader->mmap, &reader->dec.reader, path) == KELVA_OK) {
    reader->mapped = 1;
    reader->dec.epsilon_b = reader->dec.reader.epsilon_b;
    reader->eng.provider = &reader->mmap.desc;
    return reader;
  }
  if (!open_buffered(reader, path)) {
    kelva::mem_free(reader);
    kelva_fail_open(path);
    return nullptr;
  }
  return reader;
}

kelva_status_t kelva_reader_close(kelva_reader_t* reader) {
  if (reader == nullptr) return kelva_fail(KELVA_ERR_PARAM, "reader is NULL");
  if (reader->mapped != 0) {
    mmap_provider_close(&reader->mmap);
  } else if (reader->cell != nullptr) {
    std::fclose(reader->cell);
  }
  kelva::mem_free(reader);
  return KELVA_OK;
}

kelva_status_t kelva_verify(const char* path, uint32_t* blocks_checked, uint32_t* blocks_corrupt) {
  if (path == nullptr) return kelva_fail(KELVA_ERR_PARAM, "path is NULL");
  FileHolder stream(std::fopen(path, "rb"));
  if (!stream) return kelva_fail_errno(KELVA_ERR_IO, errno, "cannot open '%s'", path);
  file_io_cell cell = stream.get();
  const uint64_t size = file_io_size(cell);
  kelva::HeapArray<fmt_reader> reader = kelva::make_heap_array<fmt_reader>(1);
  if (!reader) return kelva_fail(KELVA_ERR_MEMORY, "out of memory verifying '%s'", path);
  const kelva_status_t opened =
      fmt_reader_open(reader.get(), file_io_read, file_io_seek, &cell, size);
  if (opened != KELVA_OK) {
    // The description reads the file again; its status is the one the open gave.
    stream.reset();
    kelva_fail_open(path);
    return kelva_fail_restate(opened);
  }
  const fmt_reader& format = reader[0];

  uint32_t checked = 0;
  uint32_t corrupt = 0;
  for (uint32_t b = 0; b < format.num_blocks; ++b) {
    const block_index_entry& entry = format.index[b];
    // A block the file cannot hold is unreadable; its size must not size an allocation.
    if (entry.offset > size || entry.size > size - entry.offset) continue;
    kelva::HeapArray<uint8_t> buffer = kelva::make_heap_array<uint8_t>(entry.size);
    if (!buffer) {
      return kelva_fail(KELVA_ERR_MEMORY, "out of memory for block %u of '%s' (%u bytes)", b, path,
                        entry.size);
    }
    uint32_t length = 0;
    const kelva_status_t status =
        fmt_reader_read_block_raw(&format, b, buffer.get(), entry.size, &length);
    if (status == KELVA_ERR_CORRUPT) {
      ++checked;
      ++corrupt;
    } else if (status == KELVA_OK) {
      ++checked;
    }
  }
  if (blocks_checked != nullptr) *blocks_checked = checked;
  if (blocks_corrupt != nullptr) *blocks_corrupt = corrupt;
  return KELVA_OK;
}

kelva_status_t kelva_inspect(const char* path, kelva_file_info_t* info) {
  if (path == nullptr || info == nullptr) {
    return kelva_fail(KELVA_ERR_PARAM, "%s is NULL", path == nullptr ? "path" : "info");
  }
  ReaderHolder reader(kelva_reader_open(path));
  // Any failure to open is an I/O error here; the message says what it was.
  if (!reader) return kelva_fail_restate(KELVA_ERR_IO);
  const fmt_reader& format = *kelva_reader_format(reader.get());
  const uint32_t cols = format.num_cols < KELVA_MAX_COLUMNS ? format.num_cols : KELVA_MAX_COLUMNS;
  uint64_t bytes[KELVA_MAX_COLUMNS] = {};
  const kelva_status_t measured = stored_column_bytes(*reader->eng.provider, cols, bytes);
  if (measured != KELVA_OK) {
    return kelva_fail(measured, "cannot read the blocks of '%s': %s", path,
                      kelva_status_str(measured));
  }

  info->num_blocks = format.num_blocks;
  info->total_rows = format.total_rows;
  info->num_cols = format.num_cols;
  info->epsilon_b = format.epsilon_b;
  info->ts_min = format.ts_first;
  info->ts_max = format.ts_last;
  for (uint32_t c = 0; c < cols; ++c) {
    const size_t length = strnlen(format.columns[c].name, KELVA_MAX_NAME_LEN);
    std::memcpy(info->col_names[c], format.columns[c].name, length);
    info->col_names[c][length] = '\0';
    info->col_codec[c] = static_cast<uint8_t>(format.columns[c].codec);
    info->col_compressed_bytes[c] = bytes[c];
  }
  return KELVA_OK;
}

}  // extern "C"
