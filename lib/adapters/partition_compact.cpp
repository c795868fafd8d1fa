// Compaction: the finished partitions that overlap a window become one file (the choices
// made are listed in partition.h).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "adapters/file_io.h"
#include "adapters/last_error.h"
#include "adapters/partition.h"
#include "core/common.h"
#include "core/decoder.h"
#include "core/encoder.h"
#include "core/format/reader.h"
#include "core/format/writer.h"

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FileHolder = std::unique_ptr<FILE, FileCloser>;

template <typename T>
std::unique_ptr<T, kelva::FreeDeleter> zeroed() {
  return std::unique_ptr<T, kelva::FreeDeleter>(static_cast<T*>(kelva::mem_calloc(1, sizeof(T))));
}

// One input file opened through a format reader.
struct input {
  FileHolder file;
  file_io_cell cell = nullptr;
};

kelva_status_t open_input(const kelva_partition* h, const partition_entry& e, input* in,
                          fmt_reader* reader) {
  char path[kelva::kPathSize];
  KELVA_TRY(partition_entry_path(h, e.name, path));
  in->file.reset(std::fopen(path, "rb"));
  if (!in->file) return KELVA_ERR_IO;
  in->cell = in->file.get();
  return fmt_reader_open(reader, file_io_read, file_io_seek, &in->cell,
                         file_io_size(in->file.get()));
}

// An input the merged file can take: the configured columns, the rows its entry lists.
kelva_status_t check_input(const kelva_partition* h, const partition_entry& e,
                           const fmt_reader& r) {
  const kelva_partition_config_t& c = h->config;
  if (r.total_rows != e.rows) {
    return kelva_fail(KELVA_ERR_FORMAT, "'%s' holds %" PRIu64 " rows, the manifest lists %" PRIu64,
                      e.name, r.total_rows, e.rows);
  }
  bool same = r.num_cols == c.num_cols;
  for (uint32_t i = 0; same && i < c.num_cols; ++i) {
    same = std::strncmp(r.columns[i].name, c.columns[i].name, sizeof r.columns[i].name) == 0;
  }
  if (!same) return kelva_fail(KELVA_ERR_FORMAT, "'%s' has other columns than configured", e.name);
  return KELVA_OK;
}

double effective_bound(const fmt_reader& r, uint32_t col) {
  return r.columns[col].epsilon > 0.0 ? r.columns[col].epsilon : r.epsilon_b;
}

// Whether every column of a block record is stored exactly (raw or run-length), so that its
// decoded values are the values written and may be encoded again under the file's bound.
bool block_is_exact(const uint8_t* data, uint32_t size, uint32_t num_cols) {
  fmt_block_frame frame;
  if (fmt_block_frame_parse(data, size, &frame) != KELVA_OK) return false;
  uint64_t position = frame.col_offset;
  for (uint32_t c = 0; c < num_cols; ++c) {
    fmt_column_entry entry;
    if (fmt_block_find_column(data, size, position, 0, &entry) != KELVA_OK) return false;
    const uint32_t codec = entry.codec & 0xFFu;
    if (codec != KELVA_CODEC_RAW_STATS && codec != KELVA_CODEC_RLE) return false;
    position += entry.entry_size;
  }
  return true;
}

kelva_status_t memory_sink(const void* bytes, uint64_t length, void* user);

// Builds the merged file's blocks: records are copied unchanged, except that consecutive
// blocks shorter than 4096 rows whose values are all stored exactly, whose rows ascend from
// one to the next and which fit one block together are decoded and encoded again as one
// block (their values are the values written, so the new block's codecs keep the bound they
// report). A run of one block is copied as it is.
struct merger {
  fmt_writer* out;
  const column_descriptor* cols;
  uint32_t num_cols;
  kelva_opts_t opts;
  // The run being gathered.
  uint32_t run_blocks;
  uint32_t run_rows;
  int64_t run_last;
  uint8_t* first;  // the run's first record, kept whole
  uint32_t first_size;
  uint32_t first_capacity;
  block_index_entry first_entry;
  col_block_stats first_stats[KELVA_MAX_COLUMNS];
  int64_t ts[KELVA_BLOCK_ROWS];
  double values[KELVA_MAX_COLUMNS][KELVA_BLOCK_ROWS];
  double row[KELVA_MAX_COLUMNS];
  // Encoding a run into memory.
  encoder* enc;
  uint8_t* enc_buf;
  size_t enc_capacity;
  size_t enc_length;
};

struct MergerFree {
  void operator()(merger* m) const {
    kelva::mem_free(m->first);
    kelva::mem_free(m->enc);
    kelva::mem_free(m->enc_buf);
    kelva::mem_free(m);
  }
};
using Merger = std::unique_ptr<merger, MergerFree>;

kelva_status_t memory_sink(const void* bytes, uint64_t length, void* user) {
  merger* const m = static_cast<merger*>(user);
  if (length > m->enc_capacity - m->enc_length) return KELVA_ERR_MEMORY;
  std::memcpy(m->enc_buf + m->enc_length, bytes, length);
  m->enc_length += length;
  return KELVA_OK;
}

kelva_status_t flush_run(merger* m) {
  if (m->run_blocks == 0) return KELVA_OK;
  const uint32_t blocks = m->run_blocks;
  m->run_blocks = 0;
  if (blocks == 1) {
    const block_index_entry& e = m->first_entry;
    return fmt_writer_append_record(m->out, m->first, m->first_size, e.num_rows, e.ts_first,
                                    e.ts_last, m->first_stats, m->num_cols);
  }
  if (m->enc == nullptr) {
    // Zero-filled: pages of the large encoder that a run never touches cost nothing.
    m->enc = static_cast<encoder*>(kelva::mem_calloc(1, sizeof(encoder)));
    m->enc_capacity = kelva::encoder_block_record_worst(m->num_cols) + (size_t{64} << 10);
    m->enc_buf = static_cast<uint8_t*>(kelva::mem_alloc(m->enc_capacity));
    if (m->enc == nullptr || m->enc_buf == nullptr) return KELVA_ERR_MEMORY;
  }
  m->enc_length = 0;
  KELVA_TRY(encoder_init(m->enc, m->cols, m->num_cols, &m->opts, memory_sink, m));
  for (uint32_t r = 0; r < m->run_rows; ++r) {
    for (uint32_t c = 0; c < m->num_cols; ++c) m->row[c] = m->values[c][r];
    KELVA_TRY(encoder_add_row(m->enc, m->ts[r], m->row, m->num_cols));
  }
  KELVA_TRY(encoder_close(m->enc));
  const fmt_writer& w = m->enc->writer;
  if (w.num_blocks != 1) return KELVA_ERR_FORMAT;
  const block_index_entry& e = w.blocks[0];
  if (e.offset + e.size > m->enc_length) return KELVA_ERR_FORMAT;
  return fmt_writer_append_record(m->out, m->enc_buf + e.offset, e.size, e.num_rows, e.ts_first,
                                  e.ts_last, w.stats[0], m->num_cols);
}

// Decodes block b of dec into the run at its current end.
kelva_status_t decode_into_run(merger* m, const decoder* dec, uint32_t b, uint32_t rows) {
  KELVA_TRY(decoder_read_timestamps(dec, b, m->ts + m->run_rows, KELVA_BLOCK_ROWS - m->run_rows));
  for (uint32_t c = 0; c < m->num_cols; ++c) {
    KELVA_TRY(
        decoder_read_column(dec, b, c, m->values[c] + m->run_rows, KELVA_BLOCK_ROWS - m->run_rows));
  }
  m->run_rows += rows;
  return KELVA_OK;
}

// Takes every block of one input, checksums verified on the way.
kelva_status_t take_blocks(merger* m, const decoder* dec) {
  const fmt_reader& r = dec->reader;
  kelva::HeapArray<uint8_t> buffer;
  uint64_t capacity = 0;
  for (uint32_t b = 0; b < r.num_blocks; ++b) {
    const block_index_entry& e = r.index[b];
    if (e.size > capacity) {
      buffer = kelva::make_heap_array<uint8_t>(e.size);
      if (!buffer) return KELVA_ERR_MEMORY;
      capacity = e.size;
    }
    uint32_t length = 0;
    KELVA_TRY(fmt_reader_read_block_raw(&r, b, buffer.get(), capacity, &length));
    const bool small = e.num_rows > 0 && e.num_rows < KELVA_BLOCK_ROWS &&
                       block_is_exact(buffer.get(), length, r.num_cols);
    const bool joins = small && m->run_blocks > 0 && e.ts_first >= m->run_last &&
                       m->run_rows + e.num_rows <= KELVA_BLOCK_ROWS;
    if (!joins) KELVA_TRY(flush_run(m));
    if (!small) {
      KELVA_TRY(fmt_writer_append_record(m->out, buffer.get(), length, e.num_rows, e.ts_first,
                                         e.ts_last, fmt_reader_col_stats(&r, b, 0), r.num_cols));
      continue;
    }
    if (m->run_blocks == 0) {
      m->run_rows = 0;
      if (length > m->first_capacity) {
        kelva::mem_free(m->first);
        m->first = static_cast<uint8_t*>(kelva::mem_alloc(length));
        if (m->first == nullptr) return KELVA_ERR_MEMORY;
        m->first_capacity = length;
      }
      std::memcpy(m->first, buffer.get(), length);
      m->first_size = length;
      m->first_entry = e;
      std::memcpy(m->first_stats, fmt_reader_col_stats(&r, b, 0),
                  sizeof(col_block_stats) * r.num_cols);
    }
    KELVA_TRY(decode_into_run(m, dec, b, e.num_rows));
    ++m->run_blocks;
    m->run_last = e.ts_last;
  }
  return KELVA_OK;
}

void merge_stats(col_block_stats* into, const col_block_stats& s) {
  if (s.min < into->min) into->min = s.min;
  if (s.max > into->max) into->max = s.max;
  into->sum += s.sum;
  into->count += s.count;
}

// The manifest entry of the merged file, from the entries it replaces.
void merged_entry(const partition_entry* const* parts, uint32_t n, partition_entry* out) {
  const partition_entry& first = *parts[0];
  out->ts_min = first.ts_min;
  out->ts_max = first.ts_max;
  out->rows = first.rows;
  std::memcpy(out->stats, first.stats, sizeof out->stats);
  for (uint32_t i = 1; i < n; ++i) {
    const partition_entry& p = *parts[i];
    out->ts_min = std::min(out->ts_min, p.ts_min);
    out->ts_max = std::max(out->ts_max, p.ts_max);
    out->rows += p.rows;
    for (uint32_t c = 0; c < KELVA_MAX_COLUMNS; ++c) merge_stats(&out->stats[c], p.stats[c]);
  }
  for (col_block_stats& s : out->stats) s.num_segments = 0;
}

// Writes the merged file at path from the chosen inputs; nothing of it remains on failure.
kelva_status_t write_merged(const kelva_partition* h, const partition_entry* const* parts,
                            uint32_t n, const double* bounds, const char* path) {
  auto writer = zeroed<fmt_writer>();
  auto dec = zeroed<decoder>();
  Merger m(static_cast<merger*>(kelva::mem_calloc(1, sizeof(merger))));
  if (!writer || !dec || !m) return KELVA_ERR_MEMORY;
  FILE* out = std::fopen(path, "wb");
  if (out == nullptr) return kelva_fail_errno(KELVA_ERR_IO, errno, "cannot create '%s'", path);
  file_io_cell cell = out;
  const kelva_partition_config_t& c = h->config;
  column_descriptor cols[KELVA_MAX_COLUMNS];
  std::memset(cols, 0, sizeof cols);
  for (uint32_t i = 0; i < c.num_cols; ++i) {
    std::memcpy(cols[i].name, c.columns[i].name, sizeof cols[i].name);
    cols[i].name[kelva::kMaxNameLen] = '\0';
    cols[i].type = c.columns[i].type;
  }
  m->out = writer.get();
  m->cols = cols;
  m->num_cols = c.num_cols;
  m->opts.epsilon = c.epsilon;
  kelva_status_t s =
      fmt_writer_init(writer.get(), cols, c.num_cols, file_io_write, &cell, c.epsilon);
  if (s == KELVA_OK) {
    for (uint32_t i = 0; i < c.num_cols; ++i) writer->col_epsilon[i] = bounds[i];
    s = fmt_writer_write_header(writer.get());
  }
  for (uint32_t i = 0; s == KELVA_OK && i < n; ++i) {
    char input_path[kelva::kPathSize];
    s = partition_entry_path(h, parts[i]->name, input_path);
    FileHolder f(s == KELVA_OK ? std::fopen(input_path, "rb") : nullptr);
    if (s == KELVA_OK && !f)
      s = kelva_fail_errno(KELVA_ERR_IO, errno, "cannot open '%s'", input_path);
    file_io_cell input = f.get();
    if (s == KELVA_OK) {
      s = decoder_init(dec.get(), file_io_read, file_io_seek, &input, file_io_size(f.get()));
    }
    if (s == KELVA_OK) s = check_input(h, *parts[i], dec->reader);
    if (s == KELVA_OK) s = take_blocks(m.get(), dec.get());
  }
  if (s == KELVA_OK) s = flush_run(m.get());
  if (s == KELVA_OK) s = fmt_writer_write_footer(writer.get());
  if (s == KELVA_OK && std::fflush(out) != 0) s = KELVA_ERR_IO;
  const bool closed = std::fclose(out) == 0;
  if (s == KELVA_OK && !closed) s = KELVA_ERR_IO;
  if (s == KELVA_OK) s = partition_sync_file(path);
  if (s != KELVA_OK) std::remove(path);
  return s;
}

}  // namespace

extern "C" {

namespace {

kelva_status_t compact(kelva_partition_t* h, int64_t t_start, int64_t t_end) {
  if (h == nullptr) return KELVA_ERR_PARAM;
  manifest& m = h->man;
  if (m.num_parts < 2) return KELVA_OK;

  kelva::HeapArray<uint32_t> selected = kelva::make_heap_array<uint32_t>(m.num_parts);
  if (!selected) return KELVA_ERR_MEMORY;
  uint32_t n = 0;
  for (uint32_t i = 0; i < m.num_parts; ++i) {
    if (manifest_entry_overlaps(&m.parts[i], t_start, t_end)) selected[n++] = i;
  }
  if (n < 2) return KELVA_OK;
  const partition_entry* parts = m.parts;
  std::sort(selected.get(), selected.get() + n, [parts](uint32_t a, uint32_t b) {
    if (parts[a].ts_min != parts[b].ts_min) return parts[a].ts_min < parts[b].ts_min;
    if (parts[a].ts_max != parts[b].ts_max) return parts[a].ts_max < parts[b].ts_max;
    return a < b;
  });

  // Which inputs fit one file, and the bound of each column over them.
  auto reader = zeroed<fmt_reader>();
  if (!reader) return KELVA_ERR_MEMORY;
  double bounds[KELVA_MAX_COLUMNS] = {};
  uint32_t blocks = 0;
  uint32_t first = 0;  // the group: selected[first .. first + taken)
  uint32_t taken = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const partition_entry& e = parts[selected[i]];
    input in;
    KELVA_TRY(open_input(h, e, &in, reader.get()));
    KELVA_TRY(check_input(h, e, *reader));
    if (blocks + reader->num_blocks > KELVA_MAX_BLOCKS) {
      if (taken >= 2) break;
      // A lone partition that leaves no room for the next one stays; the group starts anew.
      first = i;
      taken = 0;
      blocks = 0;
      for (double& b : bounds) b = 0.0;
    }
    blocks += reader->num_blocks;
    ++taken;
    for (uint32_t c = 0; c < reader->num_cols; ++c) {
      bounds[c] = std::max(bounds[c], effective_bound(*reader, c));
    }
  }
  if (taken < 2) return KELVA_OK;
  for (uint32_t c = 0; c < h->config.num_cols; ++c) {
    if (bounds[c] == h->config.epsilon) bounds[c] = 0.0;  // the header's global bound serves
  }

  kelva::HeapArray<const partition_entry*> chosen =
      kelva::make_heap_array<const partition_entry*>(taken);
  auto saved = kelva::make_heap_array<partition_entry>(taken);
  kelva::HeapArray<uint32_t> positions = kelva::make_heap_array<uint32_t>(taken);
  auto merged = zeroed<partition_entry>();
  if (!chosen || !saved || !positions || !merged) return KELVA_ERR_MEMORY;
  for (uint32_t i = 0; i < taken; ++i) {
    chosen[i] = &parts[selected[first + i]];
    positions[i] = selected[first + i];
  }

  char path[kelva::kPathSize];
  KELVA_TRY(partition_new_path(h, chosen[0]->ts_min / 1000000000, path));
  KELVA_TRY(write_merged(h, chosen.get(), taken, bounds, path));
  merged_entry(chosen.get(), taken, merged.get());
  partition_entry_name(path, merged.get());  // formed by partition_new_path: it fits
  struct stat st;
  merged->bytes = stat(path, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;

  // The old paths, and the entries as they were (to put back if the save fails).
  std::sort(positions.get(), positions.get() + taken);
  auto old_paths = kelva::make_heap_array<char>(static_cast<size_t>(taken) * kelva::kPathSize);
  if (!old_paths) {
    std::remove(path);
    return KELVA_ERR_MEMORY;
  }
  for (uint32_t i = 0; i < taken; ++i) {
    saved[i] = m.parts[positions[i]];
    partition_entry_path(h, saved[i].name, &old_paths[static_cast<size_t>(i) * kelva::kPathSize]);
  }
  for (uint32_t i = taken; i-- > 0;) manifest_remove(&m, positions[i]);
  manifest_upsert(&m, merged.get());  // two entries were just removed: there is room
  h->manifest_dirty = true;
  const kelva_status_t save = partition_save_manifest(h);
  if (save != KELVA_OK) {
    manifest_remove(&m, m.num_parts - 1);
    for (uint32_t i = 0; i < taken; ++i) manifest_insert(&m, positions[i], &saved[i]);
    return save;
  }
  kelva_status_t status = KELVA_OK;
  for (uint32_t i = 0; i < taken; ++i) {
    if (std::remove(&old_paths[static_cast<size_t>(i) * kelva::kPathSize]) != 0) {
      status = KELVA_ERR_IO;
    }
  }
  return status;
}

}  // namespace

kelva_status_t kelva_partition_compact(kelva_partition_t* part, int64_t t_start, int64_t t_end) {
  return partition_report(compact(part, t_start, t_end), part, "compaction");
}

}  // extern "C"
