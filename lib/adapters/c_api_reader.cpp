// Opening data files: the reader handle (memory mapping first, buffered reads otherwise),
// checksum verification of every block, and the file summary.
#include "adapters/c_api_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adapters/c_api_errors.h"
#include "adapters/last_error.h"
#include "core/common.h"
#include "core/query/block_access.h"
#include "core/query/block_walk.h"
#include "core/query/query_totals.h"
#include "core/query/row_cursor.h"

namespace {

struct ReaderCloser {
  void operator()(kelva_reader_t* reader) const { kelva_reader_close(reader); }
};
using ReaderHolder = std::unique_ptr<kelva_reader_t, ReaderCloser>;

struct FileCloser {
  void operator()(FILE* stream) const { std::fclose(stream); }
};
using FileHolder = std::unique_ptr<FILE, FileCloser>;

void close_source(kelva_reader_t* reader) {
  if (reader->source.fd >= 0) close(reader->source.fd);
  reader->source.fd = -1;
}

// Opens the buffered path of a zero-filled handle; on failure nothing stays open. Blocks are
// read at their offsets, so queries from several threads never share a file position.
bool open_buffered(kelva_reader_t* reader, const char* path) {
  reader->source = file_io_fd{open(path, O_RDONLY | O_CLOEXEC), 0};
  if (reader->source.fd < 0) return false;
  struct stat status;
  if (fstat(reader->source.fd, &status) != 0 || status.st_size < 0) {
    close_source(reader);
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(status.st_size);
  if (decoder_init(&reader->dec, file_io_fd_read, file_io_fd_seek, &reader->source, size) !=
          KELVA_OK ||
      file_provider_init(&reader->file, &reader->dec.reader) != KELVA_OK) {
    close_source(reader);
    return false;
  }
  reader->dec.reader.read_at = file_io_fd_read_at;
  reader->eng.provider = &reader->file.desc;
  // The same running totals as the mapped path: both answer the blocks wholly inside a
  // window from their statistics, so the two give the same answers on the same file.
  reader->eng.cache = query_cache_create();  // null: queries do without
  reader->eng.rows =
      engine_row_cache_create(reader->file.desc.num_blocks, reader->file.desc.num_cols);
  reader->eng.times = block_times_cache_create(reader->file.desc.num_blocks);
  reader->eng.runs =
      block_runs_cache_create(reader->file.desc.num_blocks, reader->file.desc.num_cols);
  return true;
}

kelva_reader_t* new_reader() {
  kelva_reader_t* const reader =
      static_cast<kelva_reader_t*>(kelva::mem_calloc(1, sizeof(kelva_reader_t)));
  if (reader == nullptr) return nullptr;
  reader->mmap.fd = -1;
  reader->source.fd = -1;
  return reader;
}

// What the blocks of a file say about each column: the bytes its entries take and how many
// blocks use each codec. Blocks that cannot be fetched or walked leave the columns they do
// not reach unknown.
struct column_census {
  uint64_t bytes[KELVA_MAX_COLUMNS];
  bool bytes_unknown[KELVA_MAX_COLUMNS];
  uint32_t codec_blocks[KELVA_MAX_COLUMNS][256];
};

void take_census(const block_provider& provider, uint32_t num_cols, column_census* census) {
  std::memset(census, 0, sizeof *census);
  for (uint32_t b = 0; b < provider.num_blocks; ++b) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    uint32_t walked = 0;
    if (provider.get_block_data(provider.ctx, b, &data, &size) == KELVA_OK) {
      fmt_block_frame frame;
      if (fmt_block_frame_parse(data, size, &frame) == KELVA_OK) {
        uint64_t position = frame.col_offset;
        // Each entry is found from the one before, so the walk stays linear in the columns.
        for (; walked < num_cols; ++walked) {
          fmt_column_entry entry;
          if (fmt_block_find_column(data, size, position, 0, &entry) != KELVA_OK) break;
          census->bytes[walked] += entry.entry_size;
          ++census->codec_blocks[walked][entry.codec & 0xFFu];
          position += entry.entry_size;
        }
      }
      provider.release_block(provider.ctx, b, data);
    }
    for (uint32_t c = walked; c < num_cols; ++c) census->bytes_unknown[c] = true;
  }
}

// The codec most of the column's readable blocks use (the lower identifier on a tie),
// KELVA_CODEC_UNKNOWN when none could be read.
uint8_t usual_codec(const column_census& census, uint32_t col) {
  uint32_t best = 0;
  uint8_t codec = KELVA_CODEC_UNKNOWN;
  for (uint32_t id = 0; id < 256; ++id) {
    if (census.codec_blocks[col][id] > best) {
      best = census.codec_blocks[col][id];
      codec = static_cast<uint8_t>(id);
    }
  }
  return codec;
}

void copy_name(const column_descriptor& column, char* out) {
  const size_t length = strnlen(column.name, KELVA_MAX_NAME_LEN);
  std::memcpy(out, column.name, length);
  out[length] = '\0';
}

uint32_t held_columns(const fmt_reader& format) {
  return format.num_cols < KELVA_MAX_COLUMNS ? format.num_cols : KELVA_MAX_COLUMNS;
}

// Whether the file at path is another file, or of another size, than `before` describes.
bool file_changed(const char* path, const struct stat& before) {
  struct stat now;
  if (stat(path, &now) != 0) return false;
  return now.st_dev != before.st_dev || now.st_ino != before.st_ino ||
         now.st_size != before.st_size;
}

// Opens `path` through the memory map when `try_mapped` is set and the map succeeds, and through
// the buffered reader otherwise; null when neither opens it.
kelva_reader_t* open_once(const char* path, bool try_mapped) {
  kelva_reader_t* const reader = new_reader();
  if (reader == nullptr) {
    kelva_fail(KELVA_ERR_MEMORY, "out of memory for a reader (%zu bytes)", sizeof(kelva_reader_t));
    return nullptr;
  }
  if (try_mapped && mmap_provider_open(&reader->mmap, &reader->dec.reader, path) == KELVA_OK) {
    reader->mapped = 1;
    reader->dec.epsilon_b = reader->dec.reader.epsilon_b;
    reader->eng.provider = &reader->mmap.desc;
    reader->eng.cache = query_cache_create();  // null: queries do without
    reader->eng.rows =
        engine_row_cache_create(reader->mmap.desc.num_blocks, reader->mmap.desc.num_cols);
    reader->eng.times = block_times_cache_create(reader->mmap.desc.num_blocks);
    reader->eng.runs =
        block_runs_cache_create(reader->mmap.desc.num_blocks, reader->mmap.desc.num_cols);
    return reader;
  }
  if (!open_buffered(reader, path)) {
    kelva::mem_free(reader);
    kelva_fail_open(path);
    return nullptr;
  }
  return reader;
}

// A file that changes while it is opened (a tiered store's cold file is cut at every sync
// and replaced when it grows, a complete file each time) is opened again, a few times at most.
kelva_reader_t* open_reader(const char* path, bool try_mapped) {
  if (path == nullptr) {
    kelva_fail(KELVA_ERR_PARAM, "path is NULL");
    return nullptr;
  }
  constexpr int kTries = 4;
  for (int attempt = 1;; ++attempt) {
    struct stat before;
    const bool known = stat(path, &before) == 0;
    kelva_reader_t* const reader = open_once(path, try_mapped);
    if (reader != nullptr || attempt == kTries || !known || !file_changed(path, before)) {
      return reader;
    }
  }
}

}  // namespace

extern "C" {

kelva_reader_t* kelva_reader_open(const char* path) { return open_reader(path, true); }

kelva_reader_t* kelva_reader_open_buffered(const char* path) { return open_reader(path, false); }

kelva_status_t kelva_reader_close(kelva_reader_t* reader) {
  if (reader == nullptr) return kelva_fail(KELVA_ERR_PARAM, "reader is NULL");
  if (reader->mapped != 0) {
    mmap_provider_close(&reader->mmap);
  } else {
    close_source(reader);
  }
  query_cache_destroy(reader->eng.cache);
  engine_row_cache_destroy(reader->eng.rows);
  block_times_cache_destroy(reader->eng.times);
  block_runs_cache_destroy(reader->eng.runs);
  kelva::mem_free(reader);
  return KELVA_OK;
}

kelva_status_t kelva_reader_info(kelva_reader_t* reader, kelva_reader_info_t* info) {
  if (reader == nullptr || reader->eng.provider == nullptr || info == nullptr) {
    return kelva_fail(KELVA_ERR_PARAM, "reader or info is NULL");
  }
  const fmt_reader& format = *kelva_reader_format(reader);
  const uint32_t cols = held_columns(format);
  kelva::HeapArray<column_census> census = kelva::make_heap_array<column_census>(1);
  if (!census) return kelva_fail(KELVA_ERR_MEMORY, "out of memory for the column census");
  take_census(*reader->eng.provider, cols, census.get());
  std::memset(info, 0, sizeof *info);
  info->num_cols = format.num_cols;
  info->num_blocks = format.num_blocks;
  info->total_rows = format.total_rows;
  info->ts_min = format.ts_first;
  info->ts_max = format.ts_last;
  info->epsilon_b = format.epsilon_b;
  for (uint32_t c = 0; c < cols; ++c) {
    copy_name(format.columns[c], info->col_names[c]);
    info->col_types[c] = static_cast<int32_t>(format.columns[c].type);
    info->col_codec[c] = usual_codec(census[0], c);
  }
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
  // Index entries are judged one by one here, so one damaged entry is one corrupt block.
  const kelva_status_t opened =
      fmt_reader_open_index(reader.get(), file_io_read, file_io_seek, &cell, size);
  if (opened != KELVA_OK) {
    // The description reads the file again; its status is the one the open gave.
    stream.reset();
    kelva_fail_open(path);
    return kelva_fail_restate(opened);
  }
  const fmt_reader& format = reader[0];

  uint32_t checked = 0;
  uint32_t corrupt = 0;
  uint64_t end_of_previous = 0;
  for (uint32_t b = 0; b < format.num_blocks; ++b) {
    const block_index_entry& entry = format.index[b];
    // A block outside the block area, too short for its checksum or overlapping the one
    // before cannot be what was written; its size must not size an allocation either.
    if (!fmt_reader_entry_sound(&format, b) || entry.offset < end_of_previous) {
      ++checked;
      ++corrupt;
      continue;
    }
    end_of_previous = entry.offset + entry.size;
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
  const uint32_t cols = held_columns(format);
  kelva::HeapArray<column_census> census = kelva::make_heap_array<column_census>(1);
  if (!census) return kelva_fail(KELVA_ERR_MEMORY, "out of memory inspecting '%s'", path);
  // Damaged blocks leave some byte counts unknown; everything the footer gives is filled.
  take_census(*reader->eng.provider, cols, census.get());

  info->num_blocks = format.num_blocks;
  info->total_rows = format.total_rows;
  info->num_cols = format.num_cols;
  info->epsilon_b = format.epsilon_b;
  info->ts_min = format.ts_first;
  info->ts_max = format.ts_last;
  for (uint32_t c = 0; c < cols; ++c) {
    copy_name(format.columns[c], info->col_names[c]);
    info->col_codec[c] = usual_codec(census[0], c);
    info->col_compressed_bytes[c] =
        census[0].bytes_unknown[c] ? KELVA_BYTES_UNKNOWN : census[0].bytes[c];
  }
  return KELVA_OK;
}

}  // extern "C"
